// The names of the daemon's services, the library's files and the change
// notifications.
#include "base/QBNames.h"

#include <cstdio>

#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"

namespace Quaybell::names {

namespace {

// Builds service, file and notification names from fixed texts, two environment variables and the
// caller's numbers. This table is indexed by connection type, so its order must match the type
// numbers; serviceName reaches it through connectionTypeName, whose bounds check also decides
// whether there is a service at all. Nothing is cached, so a changed variable shows in the next
// name asked for.
constexpr const char* kConnectionTypeNames[kQBConnectionTypeCount] = {
    "mapdb",
    "modifydb",
    "openurl",
    "open",
    "plugin",
    "dwq",
    "installation",
    "advertisingidentifiers",
    "trustedsignatures",
    "diagnostics",
    "icons",
    "dissemination",
    "encryption",
    "rebuild",
    "appprotection",
};

constexpr const char* kDefaultNamePrefix = "com.orvane.Quaybell";

// A prefix begins the name of a file in the data vault: one that holds a
// folder separator, or is the parent folder's name, would put the store file
// in another folder.
bool isFileNamePrefix(std::string_view prefix) { return prefix.find('/') == std::string_view::npos && prefix != ".."; }

}  // namespace

KRStringRef unremappableStoreExtension() noexcept { return KRSTR("unremappable"); }

KRStringRef databaseNotification() noexcept { return KRSTR("com.orvane.Quaybell.database"); }
KRStringRef settingsNotification() noexcept { return KRSTR("com.orvane.Quaybell.settings"); }
KRStringRef preferencesNotification() noexcept { return KRSTR("com.orvane.Quaybell.prefs"); }
KRStringRef preferencesFileNotification() noexcept { return KRSTR("com.orvane.Quaybell.prefsFile"); }

// The unsigned parameter lets one comparison cover the whole range: a negative number converted by
// a caller arrives as a huge value and gets null.
const char* connectionTypeName(uint32_t type) noexcept {
  return type < kQBConnectionTypeCount ? kConnectionTypeNames[type] : nullptr;
}

kr::Ref<KRStringRef> serviceName(uint32_t type, bool lightweightSystemService) {
  const char* name = connectionTypeName(type);
  if (!name) return nullptr;
  std::string text;
  // An empty variable counts as unset. With the base "test", type 0 gives "test.system.mapdb" for
  // the lightweight system service and "test.mapdb" otherwise.
  if (const char* base = kr::environment::value("QBD_SERVICE_BASE"); base && *base) {
    text = base;
    if (lightweightSystemService) text += ".system";
    text += ".";
  } else {
    text = lightweightSystemService ? "com.orvane.qbd.system." : "com.orvane.qbd.";
  }
  return kr::makeString(text + name);
}

std::string storeFileName(uint32_t schemaVersion) {
  const char* prefix = kr::environment::value("QB_NAME_PREFIX");
  if (prefix && !isFileNamePrefix(prefix)) {
    QB_LOG_ERROR(_QBDefaultLog(),
                 "QB_NAME_PREFIX \"%{public}s\" refused: a name prefix may hold no \"/\" and may not be \"..\"; "
                 "using %{public}s",
                 prefix, kDefaultNamePrefix);
    // Null selects the default prefix below, so a refused value and an unset variable give the
    // same file name.
    prefix = nullptr;
  }
  char name[1024];
  // The version is padded to at least three digits and never cut to three: 7 gives
  // "-007-v2.vxstore" and 1234 gives "-1234-v2.vxstore".
  snprintf(name, sizeof name, "%s-%03llu-v2.vxstore", prefix ? prefix : kDefaultNamePrefix,
           static_cast<unsigned long long>(schemaVersion));
  return name;
}

std::string systemContentStoreFileName(std::string_view storeFileName) {
  return "SystemDataOnly-" + std::string(storeFileName);
}

std::string trustedSignatureDatabaseName(uint32_t uid) {
  char name[96];
  // The longest 32-bit uid has ten digits, which makes 51 characters, so the buffer holds every
  // result.
  snprintf(name, sizeof name, "com.orvane.Quaybell.trustedsignatures-%llu.db", static_cast<unsigned long long>(uid));
  return name;
}

kr::Ref<KRStringRef> notificationNameForUser(KRStringRef baseName, uint32_t uid) {
  if (uid == 0) return kr::Ref<KRStringRef>(baseName);
  char prefix[40];
  // User 501 turns "com.orvane.Quaybell.prefs" into "user.uid.501.com.orvane.Quaybell.prefs".
  // Poster and observer must pass the same uid to meet on one name.
  snprintf(prefix, sizeof prefix, "user.uid.%llu.", static_cast<unsigned long long>(uid));
  return kr::makeString(std::string(prefix) + std::string(kr::utf8(baseName)));
}

}  // namespace Quaybell::names
