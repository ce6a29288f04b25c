// The names of the daemon's services, the library's files and the change
// notifications.
#include "base/QBNames.h"

#include <cstdio>
#include <cstdlib>

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBDefaults.h"

namespace Quaybell::names {

namespace {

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

}  // namespace

KRStringRef unremappableStoreExtension() noexcept { return KRSTR("unremappable"); }

KRStringRef databaseNotification() noexcept { return KRSTR("com.orvane.Quaybell.database"); }
KRStringRef settingsNotification() noexcept { return KRSTR("com.orvane.Quaybell.settings"); }
KRStringRef preferencesNotification() noexcept { return KRSTR("com.orvane.Quaybell.prefs"); }
KRStringRef preferencesFileNotification() noexcept { return KRSTR("com.orvane.Quaybell.prefsFile"); }

const char* connectionTypeName(uint32_t type) noexcept {
  return type < kQBConnectionTypeCount ? kConnectionTypeNames[type] : nullptr;
}

kr::Ref<KRStringRef> serviceName(uint32_t type, bool lightweightSystemService) {
  const char* name = connectionTypeName(type);
  if (!name) return nullptr;
  std::string text;
  if (const char* base = getenv("QBD_SERVICE_BASE"); base && *base) {
    text = base;
    if (lightweightSystemService) text += ".system";
    text += ".";
  } else {
    text = lightweightSystemService ? "com.orvane.qbd.system." : "com.orvane.qbd.";
  }
  return kr::makeString(text + name);
}

std::string storeFileName(uint32_t schemaVersion) {
  const char* prefix = getenv("QB_NAME_PREFIX");
  char name[1024];
  snprintf(name, sizeof name, "%s-%03llu-v2.vxstore", prefix ? prefix : "com.orvane.Quaybell",
           static_cast<unsigned long long>(schemaVersion));
  return name;
}

std::string systemContentStoreFileName(std::string_view storeFileName) {
  return "SystemDataOnly-" + std::string(storeFileName);
}

std::string trustedSignatureDatabaseName(uint32_t uid) {
  char name[96];
  snprintf(name, sizeof name, "com.orvane.Quaybell.trustedsignatures-%llu.db", static_cast<unsigned long long>(uid));
  return name;
}

kr::Ref<KRStringRef> notificationNameForUser(KRStringRef baseName, uint32_t uid) {
  if (uid == 0) return kr::Ref<KRStringRef>(baseName);
  char prefix[40];
  snprintf(prefix, sizeof prefix, "user.uid.%llu.", static_cast<unsigned long long>(uid));
  return kr::makeString(std::string(prefix) + std::string(kr::utf8(baseName)));
}

}  // namespace Quaybell::names
