// Icon paths that a bundle's author writes (claim and bundle icon files
// relative to the bundle): whatever the bytes, an accepted path gives a URL
// inside the bundle, and a refused one gives none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "icons/IconResourceSupport.h"

namespace {

std::string pathOf(KRURLRef url) {
  kr::Ref<KRURLRef> standardized = kr::adopt(KRURLCreateCopyStandardizedPath(nullptr, url));
  uint8_t buffer[4096] = {};
  if (!standardized || !KRURLGetFileSystemRepresentation(standardized.get(), true, buffer, sizeof buffer)) return {};
  return reinterpret_cast<const char*>(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  kr::Ref<KRStringRef> path =
      kr::adopt(KRStringCreateWithBytes(nullptr, data, static_cast<KRIndex>(size), kKRStringEncodingUTF8, false));
  if (!path) return 0;
  static const KRURLRef base =
      KRURLCreateWithFileSystemPath(nullptr, KRSTR("/fuzz/Bundle.app"), kKRURLPOSIXPathStyle, true);
  const bool inside = Quaybell::Icons::iconPathStaysInside(path.get());
  kr::Ref<KRURLRef> url = Quaybell::Icons::copyRelativeIconURL(base, path.get());
  if (!inside) {
    check(!url);
    return 0;
  }
  if (url) {
    const std::string resolved = pathOf(url.get());
    check(resolved.empty() || std::string_view(resolved).substr(0, 17) == "/fuzz/Bundle.app/" ||
          resolved == "/fuzz/Bundle.app");
  }
  return 0;
}
