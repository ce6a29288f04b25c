// What the security assessments share.
#include "security/QBSecuritySupport.h"

#include <cstdint>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPropertyList.h"

namespace Quaybell::security {

// A null value or one of another type is turned away by asURL before the scheme is copied, and a
// URL without a scheme also answers false.
bool isFileURL(KRURLRef url) {
  if (!asURL(url)) return false;
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url));
  return scheme && KRStringCompare(scheme.get(), KRSTR("file"), kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

const Log::Handle& securityLog() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "security");
  return handle;
}

kr::Ref<KRDictionaryRef> readDictionaryFile(const std::string& path, size_t maxSize) {
  std::vector<uint8_t> bytes;
  // An empty path is turned away before the file system is asked; a nonzero result from the
  // bounded read ends here too, so the parser sees only complete reads.
  if (path.empty() || kr::readPathBounded(path, maxSize, bytes) != 0) return nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  kr::Ref<KRPropertyListRef> list =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  // A list with another root type, such as an array, becomes null here. The reference takes its
  // own hold on the dictionary, because list gives up its hold on return.
  return kr::Ref<KRDictionaryRef>(asDictionary(list.get()));
}

}  // namespace Quaybell::security
