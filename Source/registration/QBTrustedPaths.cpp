// Trusted locations of bundles.
#include "Quaybell/registration/QBTrustedPaths.h"

#include <string>
#include <string_view>

#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "filesystem/FSNodeSupport.h"

namespace {

// The trusted folders, in order; a closing "/" trusts only what lies below.
constexpr std::string_view kTrustedFolders[] = {
    "/Applications/",
    "/System/Applications",
    "/System/Sealpacks/App/System/Applications",
    "/System/Sealpacks/App/System/Library/Stratabase",
    "/System/Volumes/Preboot/Sealpacks/App/System/Applications",
    "/System/Volumes/Preboot/Sealpacks/App/System/Library/Stratabase",
    "/System/Library/",
    "/Developer/Applications/",
    "/Network/Applications/",
    "/Library/Printers/",
    "/Library/Glimmerbay/Devices/",
};

// The platform's path length limit (with its terminator).
constexpr size_t kPathBufferSize = 1024;

}  // namespace

// Both sides are resolved before they are compared, so the answer depends on where the path leads
// and not on how it is spelled. Null, empty and unresolvable paths give false.
Boolean _QBPathIsTrusted(const char* path) {
  if (!path || !*path) return false;
  const std::string resolved = kr::paths::resolvePath(path);
  if (resolved.empty()) return false;
  for (std::string_view folder : kTrustedFolders) {
    // The slash is turned into a flag before it is cut off: "/Library/Printers/" is compared as
    // "/Library/Printers" with the folder itself excluded, while "/System/Applications" also
    // matches itself.
    const bool below = folder.ends_with('/');
    if (below) folder.remove_suffix(1);
    const std::string trusted = kr::paths::resolvePath(kr::places::rooted(folder));
    if (!trusted.empty() && kr::paths::isInsideResolved(trusted, resolved, !below)) return true;
  }
  return false;
}

Boolean _QBURLIsAlwaysTrusted(KRURLRef url) {
  if (!url || !Quaybell::fsnode::isFileURL(url)) return false;
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  if (!path) return false;
  const std::string_view text = kr::utf8(path.get());
  // 1023 bytes pass and 1024 do not, which leaves room for the terminator. An embedded null is
  // refused because the C string made below would end there and a shorter path would be judged.
  if (text.empty() || text.size() >= kPathBufferSize || text.find('\0') != std::string_view::npos) return false;
  return _QBPathIsTrusted(std::string(text).c_str());
}
