// InstallMachinery.h — this platform's install machinery (Deployra): the list
// of installed items, their install step log, and the install data of a
// wrapped bundle.
//
// The machinery's state is one SQLite database at
// "<root>/private/var/db/Deployra/InstalledItems.sqlite3"
// (DeployraDatabasePath()), written only by root: a row per installed item
// and a row per logged install step. Readers open it read-only.
//
// What it guarantees:
// - A missing database is the machinery's library not being there:
//   DeployraIsAvailable() answers false and every call fails with the POSIX
//   error 78 (function not implemented), as a library that cannot be loaded.
// - Items are read defensively: a column whose stored value is not of its
//   key's type is an absent key, never an error; store metadata and
//   entitlements are property lists kept as bytes and are absent unless they
//   parse as a dictionary. A database that cannot be read (damaged, or
//   another layout) is an enumeration error; the items already handed out
//   stay handed out.
// - An item's dictionary holds, each when present: "ApplicationType",
//   "KRBundleIdentifier", "Path", "IsPlaceholder" (Boolean),
//   "ParallelPlaceholderPath", "PluginOwnerBundleID", "QBInstallType"
//   (integer), "PlaceholderFailureReason" (integer), "Entitlements"
//   (dictionary) and "StoreMetadata" (dictionary).
// - A database not owned by root, or writable by its group or others, is
//   not the machinery's: it is refused as damaged (EPERM).
// - Thread-safe: every call opens its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"

// Where the database lies under the platform root.
KR_EXPORT std::string DeployraDatabasePath();
// Whether the machinery is there (its database exists).
KR_EXPORT bool DeployraIsAvailable();

// Calls block once per installed item, in the order they were recorded, with
// the item's dictionary and no error, after the list was read and the
// database closed (so the block may log steps). Answers null when every item was read,
// else the error (POSIX 78 without the machinery, the platform's error of a
// database that cannot be read). options is reserved (pass null).
using DeployraItemBlock = std::function<void(KRDictionaryRef item, const RZError* error)>;
KR_EXPORT kr::Ref<const RZError> DeployraEnumerateAllInstalledItemDictionaries(KRDictionaryRef options,
                                                                              const DeployraItemBlock& block);

// The install step log.
class KR_EXPORT DQTransactionLog {
 public:
  // Records one step (phase 1 start, 2 finish). Answers false, recording
  // nothing, when the machinery is absent or its log cannot be written (a
  // caller that is not root).
  static bool logStep(uint32_t step, uint32_t party, uint32_t phase, bool success, KRStringRef bundleIdentifier,
                      KRStringRef description);
};

// The workspace side of the machinery.
class KR_EXPORT HZVWorkspace {
 public:
  // The install dictionary of the item whose "Path" is the wrapper's path and
  // whose identifier is the given one; null with an error (POSIX 78 without
  // the machinery, POSIX 2 when it lists no such item).
  static kr::Ref<KRDictionaryRef> infoForQuaybellWithWrapperURL(KRURLRef wrapperURL, KRStringRef bundleIdentifier,
                                                                 kr::Ref<const RZError>* error);
};

// The current install data of a containerized application: {"Items": the
// item dictionaries whose "KRBundleIdentifier" is bundleID or whose
// "PluginOwnerBundleID" names it, in recorded order}. Null without an error
// when the machinery lists no such item (the application is not installed);
// null with an error when it cannot say (POSIX 78 without the machinery, the
// enumeration's error). options is reserved (pass null).
KR_EXPORT kr::Ref<KRDictionaryRef> DeployraCopyContainerizedAppInfoForQuaybell(KRStringRef bundleID,
                                                                               KRDictionaryRef options,
                                                                               kr::Ref<const RZError>* error);

namespace sys::installmachinery {

// One installed item as the writer records it; unset fields are absent keys.
struct InstalledItem {
  std::string applicationType;
  std::string bundleIdentifier;
  std::string path;
  std::optional<bool> isPlaceholder;
  std::optional<std::string> parallelPlaceholderPath;
  std::optional<std::string> pluginOwnerBundleID;
  std::optional<int64_t> installType;
  std::optional<int64_t> placeholderFailureReason;
  std::string entitlements;   // property-list bytes; empty for none
  std::string storeMetadata;  // property-list bytes; empty for none
};

// One logged step as read back.
struct LoggedStep {
  uint32_t step = 0;
  uint32_t party = 0;
  uint32_t phase = 0;
  bool success = false;
  std::string bundleIdentifier;
  std::optional<std::string> description;
};

// The writer through which root (and tests) fill the database. Each call
// opens the database read-write, making it (mode 0644, its folders 0755)
// when missing. Answers 0 or an errno value.
class KR_EXPORT Writer {
 public:
  static int create();
  static int add(const InstalledItem& item);
  // Stores raw values (SQLite literals) in the named item columns of a new
  // row (tests of defensive reading); its other columns are null. EINVAL
  // for a name that is not an item column.
  static int addRaw(const std::vector<std::pair<std::string, std::string>>& columnsAndLiterals);
  // The item columns, in the order of the keys above.
  static std::vector<std::string> columns();
  // Removes every item of the identifier.
  static int remove(const std::string& bundleIdentifier);
  static int clear();
  static std::vector<LoggedStep> steps();
};

}  // namespace sys::installmachinery
