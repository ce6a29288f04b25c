// QBInstallMachinerySync.h — bringing the daemon's database in step with the
// install machinery's list of installed items.
//
// _QBServer_SyncWithDeployra(visitor) enumerates every item the machinery
// lists (System/InstallMachinery.h) and:
// - "User", "System", "VPNPlugin": registers the application at "Path" (and
//   its parallel placeholder at "ParallelPlaceholderPath" as a placeholder)
//   when its unit is missing or its node changed since it was recorded;
// - "Stratabase", "Internal": counts the item as seen, never registers it;
// - "HookwellPlugin": registers the plug-in when it has no unit or its
//   content changed after the unit was recorded (whole seconds);
// - other types are ignored.
// The visitor (may be empty) is called with each listed application and
// plug-in URL. Only when the whole list was read without an error are the
// containerized application and VPN plug-in units that it does not list
// unregistered (placeholders with options 1, applications with 2): a
// partial list never removes anything. The database is then saved at once.
//
// One run at a time: a caller that finds a run going returns at once. Every
// caller enters and leaves the synchronisation group; the body runs under the
// register-install-results lock once the installing group is empty. Each
// decision is made in a read and each registration or removal in a write of
// the daemon's execution context; the caller must hold no database access.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBContext.h"

#include "Kelvane/KRURL.h"

namespace Quaybell::Registration {

// One (identifier, placeholder) pair the machinery listed.
struct QBEnumeratedBundleInfo {
  std::string bundleID;
  bool isPlaceholder = false;
  bool operator==(const QBEnumeratedBundleInfo&) const = default;
};
struct QBEnumeratedBundleInfoHash {
  size_t operator()(const QBEnumeratedBundleInfo& info) const noexcept {
    return (std::hash<std::string>()(info.bundleID) * 2) ^ size_t(info.isPlaceholder);
  }
};

using SyncVisitor = std::function<void(KRURLRef bundleURL)>;

// What the synchronisation makes of one item of the machinery's list.
struct InstalledItemPlan {
  enum Kind { ignored, application, keptUnregistered, plugin } kind = ignored;
  kr::Ref<KRStringRef> identifier;        // "KRBundleIdentifier" when a string
  std::vector<QBEnumeratedBundleInfo> seen;  // what the item adds to the seen set
  kr::Ref<KRURLRef> url;                  // of "Path"
  kr::Ref<KRURLRef> parallelURL;          // of "ParallelPlaceholderPath"
  kr::Ref<KRDictionaryRef> parallelItem;  // the item as its parallel placeholder's
};
class InstalledPathResolver;
InstalledItemPlan planInstalledItem(KRDictionaryRef item);
InstalledItemPlan planInstalledItem(KRDictionaryRef item, InstalledPathResolver& paths);

// The directory URL of an item's path: only an absolute path whose resolved
// form lies under the platform root counts (null otherwise); the URL is of
// the resolved path.
kr::Ref<KRURLRef> installedItemURL(KRStringRef path);

// installedItemURL for the many items of one synchronisation: the platform
// root and each folder that holds items are resolved once, and an item's own
// name costs one lstat (a full resolution only when it is a symbolic link,
// ".", ".." or empty). The answers are installedItemURL's as long as the
// folders already resolved do not change; an instance lives for one run.
class InstalledPathResolver {
 public:
  kr::Ref<KRURLRef> url(KRStringRef path);
  // The resolved form of an absolute path (kr::paths::resolvePath's).
  std::string resolve(const std::string& path);

 private:
  std::optional<std::string> root_;
  std::unordered_map<std::string, std::string> folders_;  // given folder → resolved
};

// The containerized application and VPN plug-in units of the database whose
// (identifier, placeholder) the seen set does not hold, in unit order.
using SeenSet = std::unordered_set<QBEnumeratedBundleInfo, QBEnumeratedBundleInfoHash>;
std::vector<QBEnumeratedBundleInfo> unlistedContainerizedApplications(QBContext* context, const SeenSet& seen);

}  // namespace Quaybell::Registration

void _QBServer_SyncWithDeployra(const Quaybell::Registration::SyncVisitor& visitor);
