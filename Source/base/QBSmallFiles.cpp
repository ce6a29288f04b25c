// Reading small files whole.
#include "base/QBSmallFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPropertyList.h"

namespace Quaybell {

// Reads size-limited files into memory and, on request, parses the bytes as a property-list
// dictionary. Failures give an empty result without saying why.
std::optional<std::string> readSmallFile(const std::string& path, size_t maxSize) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  const int rc = kr::readDescriptorBounded(fd, maxSize, bytes);
  close(fd);
  if (rc != 0) return std::nullopt;
  return bytes;
}

kr::Ref<KRDictionaryRef> readDictionaryFile(const std::string& path, size_t maxSize) {
  const std::optional<std::string> bytes = readSmallFile(path, maxSize);
  if (!bytes || bytes->empty()) return nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes->data()), static_cast<KRIndex>(bytes->size())));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, nullptr));
  // A property list may also have an array or a string at its root, so the type is checked before
  // the cast.
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return nullptr;
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get())));
}

}  // namespace Quaybell
