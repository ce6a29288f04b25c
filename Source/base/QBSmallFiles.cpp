// Reading small files whole.
#include "base/QBSmallFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"

namespace Quaybell {

std::optional<std::string> readSmallFile(const std::string& path, size_t maxSize) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  bool failed = false;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > maxSize) {
      failed = true;
      break;
    }
  }
  close(fd);
  if (failed) return std::nullopt;
  return bytes;
}

kr::Ref<KRDictionaryRef> readDictionaryFile(const std::string& path, size_t maxSize) {
  const std::optional<std::string> bytes = readSmallFile(path, maxSize);
  if (!bytes || bytes->empty()) return nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes->data()), static_cast<KRIndex>(bytes->size())));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return nullptr;
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<const void*>(plist.get())));
}

}  // namespace Quaybell
