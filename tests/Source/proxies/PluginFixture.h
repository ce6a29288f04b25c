// PluginFixture.h — what the plug-in query and proxy tests share: plug-ins
// registered into a scratch database (real folders under a temporary
// directory, on a mounted local volume, their extension points declared),
// types declared where a test needs them, served by a read service in this process so that the queries' own
// contexts map it; and small makers of values.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRUUID.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "Quaybell/proxies/QBPlugInQuery.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "Source/tables/PlistTestSupport.h"
#include "Source/types/TypeTestSupport.h"

namespace proxiestest {

inline kr::Ref<KRStringRef> str(const std::string& text) { return kr::makeString(text); }

inline kr::Ref<KRNumberRef> num(int64_t value) {
  return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
}

inline const kr::Object* obj(KRTypeRef value) { return static_cast<const kr::Object*>(value); }

// A dictionary of the pairs, in order.
inline kr::Ref<KRDictionaryRef> dict(std::vector<std::pair<std::string, kr::Ref<const kr::Object>>> pairs) {
  kr::Ref<KRMutableDictionaryRef> out = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (auto& [key, value] : pairs) KRDictionarySetValue(out.get(), str(key).get(), value.get());
  return kr::adopt(KRDictionaryCreateCopy(nullptr, out.get()));
}

inline kr::Ref<const kr::Object> value(KRTypeRef v) { return kr::Ref<const kr::Object>(obj(v)); }

inline kr::Ref<const kr::Object> array(std::vector<kr::Ref<const kr::Object>> elements) {
  kr::Ref<KRMutableArrayRef> out = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (auto& element : elements) KRArrayAppendValue(out.get(), element.get());
  kr::Ref<KRArrayRef> frozen = kr::adopt(KRArrayCreateCopy(nullptr, out.get()));
  return kr::Ref<const kr::Object>(obj(frozen.get()));
}

inline std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "(none)"; }

// One plug-in to register.
struct Plugin {
  std::string identifier;
  std::string point = "com.example.share";
  uint32_t platform = 1;
  uint32_t major = 1;               // the version
  QBDirectoryClass directoryClass = 0;
  QBPluginFlags flags = 0;
  std::string effective;            // an override's
  QBBundleID parent = 0;
  std::string info;                 // the Info dictionary as text, or none
  QBSliceMask slices = kQBSliceMaskX86_64 | kQBSliceMaskARM64;
  bool mounted = true;
  bool trashed = false;
};

class Registered : public ::testing::Test {
 protected:
  Registered() {
    (void)_QBContainerAdd(db, &mounted, QBContainerData{kQBContainerFlagLocal, kQBContainerStateMounted, 0, 700000000, 1, 0, 0});
    (void)_QBContainerAdd(db, &unmounted,
                          QBContainerData{kQBContainerFlagLocal, kQBContainerStateNotMounted, 0, 700000000, 0, 0, 0});
    for (const char* point : {"com.example.share", "com.example.widget"})
      for (uint32_t platform : {1u, 6u}) {
        QBExtensionPointData data{};
        data.identifier = db.string(point);
        data.platform = platform;
        (void)_QBExtensionPointAdd(db, data);
      }
  }

  QBPluginID add(const Plugin& p) {
    const std::string folder = (dir.path() / (p.trashed ? ".Trash" : "Plugins") / (p.identifier + std::to_string(++count) + ".appex")).string();
    std::filesystem::create_directories(folder);
    QBPluginData data{};
    data.base.exactIdentifier = data.identifier = db.string(p.identifier);
    data.base.platform = p.platform;
    data.base.version = _QBMakeVersionNumber(p.major, 0, 0);
    data.base.containingDirectoryClass = p.directoryClass;
    data.base._sliceMask = p.slices;
    data.base.container = p.mounted ? mounted : unmounted;
    data.base.bookmark = recordstest::pathAlias(db, folder);
    data.pluginFlags = p.flags;
    if (!p.effective.empty()) data.effectiveIdentifier = db.string(p.effective);
    data.rawExtensionPointIdentifier = db.string(p.point);
    data.extensionPointName = db.string(p.point);
    data.uuid = db.string(uuidText(count));
    data.parent = p.parent;
    if (!p.info.empty()) data.base.infoDictionary = _QBPlistAdd(db, plisttest::dictionary(p.info).get());
    const QBPluginID unit = _QBPluginAdd(db, data);
    EXPECT_NE(unit, 0u) << p.identifier;
    paths[unit] = folder;
    return unit;
  }
  // A bundle of the class (an application unless told), with a signing team
  // and bundle flags when given.
  QBBundleID application(const std::string& identifier, const std::string& team = {}, QBBundleFlags flags = 0,
                         QBBundleClass bundleClass = kQBBundleClassApplication) {
    QBBundleData app{};
    app._clas = bundleClass;
    app._bundleFlags = flags;
    app.base.container = mounted;
    app.base.exactIdentifier = db.string(identifier);
    if (!team.empty()) app.base.teamID = db.string(team);
    const std::string folder = (dir.path() / (identifier + ".app")).string();
    std::filesystem::create_directories(folder);
    app.base.bookmark = recordstest::pathAlias(db, folder);
    app.identifier = db.string(identifier);
    const QBBundleID unit = db.addUnit(db.schema().bundleTable, app);
    // Bound under its identifier, as registration binds it, so that lookups
    // by identifier find it.
    EXPECT_EQ(_QBBindableActivate(db, unit, kQBBindingMapBundleID, app.identifier, nullptr, 0), 0) << identifier;
    return unit;
  }
  static std::string uuidText(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "8A3C2B7E-0F61-4C9B-9D27-%012d", n);
    return buffer;
  }
  // Serves the database as it is now; every query after this maps it. A
  // database this process mapped before (the program's qbd world's) is
  // forgotten first.
  void serve() {
    _QBContextInvalidate();
    QBResetDatabaseKnownAvailable(nullptr);
    Quaybell::MapDB::ReadClient::forDomain(nullptr).dropConnection(nullptr);
    served.start(db);
  }

  // The plug-in identifiers a query yields, in order, and its error code (0
  // for none).
  struct Outcome {
    std::vector<std::string> identifiers;
    int64_t error = 0;
    std::string description;
  };
  static Outcome run(const QBPlugInQuery* query) {
    Outcome out;
    enumeratePluginsMatchingQuery(query, [&](const QBHookwellProxy* proxy, const RZError* error, bool*) {
      if (proxy) out.identifiers.push_back(text(proxy->pluginIdentifier()));
      if (error) {
        out.error = error->code();
        const kr::Object* description = error->userInfo()
                                            ? static_cast<const kr::Object*>(KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey))
                                            : nullptr;
        if (description) out.description = text(static_cast<KRStringRef>(static_cast<const void*>(description)));
      }
    });
    return out;
  }

  // The program's qbd world (ProxyWorld.h) sets a platform root and feature
  // flags for the whole process; these tests' database and volumes are of
  // their own making, under neither.
  testsupport::ScopedEnv noRoot{"QB_ROOT", nullptr};
  testsupport::ScopedEnv noFlags{"QB_FEATURE_FLAGS", nullptr};
  testsupport::TempDir dir;
  typestest::TypeDatabase db;
  nodeextras::ServedDatabase served;
  QBContainerID mounted = 0, unmounted = 0;
  std::map<QBPluginID, std::string> paths;
  int count = 0;
};

}  // namespace proxiestest
