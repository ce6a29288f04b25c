// UpdatableApplication.h — what the bundle record updater works on, for its
// tests and its fuzz target: an installed, containerized application of a
// scratch database with store values, distributor information, an
// enterprise persona, the redactible flag and plug-ins bound under their
// UUIDs; and persona values that stand for themselves. Free of GoogleTest.
#pragma once

#include <string>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Source/tables/BundleFixtures.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "bundlereading/QBRecordBuilder.h"
#include "bundlereading/QBRecordBuilderServices.h"

namespace bundlereadingtest {

// Persona values here: a dictionary is one, its "type" its persona type and
// its "unique" (a string) its unique string.
inline Quaybell::RecordBuilderServices personaValueServices() {
  Quaybell::RecordBuilderServices services;
  services.getPersonaType = [](KRTypeRef value, uint32_t* type) {
    if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) return false;
    *type = uint32_t(_QB_integerForKey(static_cast<KRDictionaryRef>(value), KRSTR("type")));
    return true;
  };
  services.copyPersonaUniqueString = [](KRTypeRef value) -> kr::Ref<KRStringRef> {
    if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) return nullptr;
    KRTypeRef unique = KRDictionaryGetValue(static_cast<KRDictionaryRef>(value), KRSTR("unique"));
    return unique && KRGetTypeID(unique) == KRStringGetTypeID() ? kr::Ref<KRStringRef>(static_cast<KRStringRef>(unique))
                                                                 : nullptr;
  };
  return services;
}

struct UpdatableApplication {
  QBBundleID unit = 0;  // 0 when the store refused it
  std::vector<QBPluginID> plugins;
  std::vector<std::string> uuids;  // the plug-ins' UUIDs, in order
};

// The application "com.example.Viewer" of tablestest::BundleFactory with its
// vendor "Old Vendor", item "Old Item", source application, rating 300
// "12+", purchaser 77, install type 5, failure reason 9, distributor
// information, persona "old-persona" of type 2, the redactible flag, an
// application container and pluginCount plug-ins
// "com.example.Viewer.ext<i>", each bound under its UUID.
inline UpdatableApplication addUpdatableApplication(tablestest::ScratchDatabase& db, int pluginCount,
                                                    QBBundleFlags flags = 0) {
  UpdatableApplication app;
  tablestest::BundleFactory make(db);
  tablestest::BundleSpec spec;
  spec.flags = flags;
  const QBBundleID unit = make.add(spec);
  if (!unit) return app;
  QBBundleData data = *_QBBundleGet(db, unit);
  (void)_VXStringRelease(db.store(), data.vendorName);  // the factory's, replaced here
  data.vendorName = db.string("Old Vendor");
  data.itemName = db.string("Old Item");
  data.sourceAppBundleID = db.string("com.example.OldStore");
  data.ratingRank = 300;
  data.ratingLabel = db.string("12+");
  data.purchaserZQID = 77;
  data.installType = 5;
  data.installFailureReason = 9;
  data.distributorInfo = make.plist({{"distributor", "old"}});
  data.bundlePersonas = make.strings({"old-persona"});
  data.bundlePersonaTypes = make.numbers({2});
  data.base.flags |= kQBBundleBaseFlagRedactible;
  data.appContainerAlias = make.alias("/home/user/.local/share/containers/com.example.Viewer");
  for (int i = 0; i < pluginCount; ++i) {
    const std::string id = "com.example.Viewer.ext" + std::to_string(i);
    const std::string uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    QBPluginData plugin{};
    plugin.base.exactIdentifier = db.string(id);
    plugin.identifier = db.string(id);
    plugin.rawExtensionPointIdentifier = db.string("com.example.share");
    plugin.extensionPointName = db.string("com.example.share");
    plugin.uuid = db.string(uuid);
    plugin.parent = unit;
    plugin.base.flags = kQBBundleBaseFlagRedactible;
    const QBPluginID p = _QBPluginAdd(db, plugin);
    if (!p) return app;
    app.plugins.push_back(p);
    app.uuids.push_back(uuid);
  }
  if (!app.plugins.empty()) data.plugins = make.numbers(app.plugins);
  if (_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof data, &data) != 0) return app;
  app.unit = unit;
  return app;
}

// The units bound under the string in the plug-in UUID map.
inline std::vector<uint32_t> pluginsBoundUnder(_QBDatabase* db, VXStringID uuid) {
  std::vector<uint32_t> units;
  if (uuid)
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapPluginUUID, uuid,
                                     [&](uint32_t value, bool*) { units.push_back(value); });
  return units;
}

}  // namespace bundlereadingtest
