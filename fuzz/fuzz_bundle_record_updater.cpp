// Property-list bytes as the store metadata, placeholder metadata and
// personas of an installed application of a scratch database, handed to the
// bundle record updater. Whatever they hold: a written update leaves a unit
// that names only units the store has, with every plug-in bound under its
// UUID alone; an update never written leaves the store exactly as it was;
// and removing the application afterwards gives the store back as it was
// before the application was added.
//
// Input: byte 0 (bit 0: write the update; bit 1: the application has two
// plug-ins; bit 2: pass personas; bit 3: the application uses the system
// persona). The rest is a property list (binary, XML or OpenStep) whose root
// dictionary holds "MelodeckMetadata" and "PlaceholderMetadata" (handed over
// whatever their class) and "Personas", an array of persona values (a
// dictionary with "type" and "unique", UpdatableApplication.h).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "NotifyFolderFuzzing.h"
#include "PropertyListFuzzing.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Source/bundlereading/UpdatableApplication.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStore.h"
#include "bundlereading/QBBundleRecordUpdater.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The write commits the database, which posts a notification: into a folder
// of the fuzzer's own.
QB_FUZZ_PRIVATE_NOTIFY_FOLDER("bundle_record_updater");

KRTypeRef valueOf(KRDictionaryRef root, const char* key) {
  return KRDictionaryGetValue(root, kr::makeString(key).get());
}

const bool kPersonaValuesInstalled = [] {
  static const Quaybell::RecordBuilderServices services = bundlereadingtest::personaValueServices();
  (void)Quaybell::Hooks<Quaybell::RecordBuilderServices>::install(services);
  return true;
}();

// Every reference the unit and its plug-ins hold is there, and the store's
// contents validate.
void checkNamesLiveUnits(tablestest::ScratchDatabase& db, QBBundleID unit, const std::vector<QBPluginID>& plugins) {
  check(_VXStoreValidate(db.store(), kVXStoreValidateContents));
  const QBBundleData* d = _QBBundleGet(db, unit);
  check(d != nullptr);
  for (VXStringID s : {d->vendorName, d->itemName, d->sourceAppBundleID, d->appVariant,
                       d->managementDeclarationIdentifier, d->ratingLabel})
    if (s) check(kr::adopt(_VXStringCopyKRString(db.store(), s)));
  for (QBPlistID p : {d->distributorInfo, d->base.infoDictionary})
    if (p) check(kr::adopt(_QBPlistGet(db, p)));
  for (VXArrayID a : {d->bundlePersonas, d->bundlePersonaTypes}) {
    uint32_t count = 0;
    if (a) check(_VXArrayGetValuesNoCopy(db.store(), a, &count) != nullptr);
  }
  for (QBPluginID p : plugins) {
    const QBPluginData* plugin = _QBGetPlugin(db, p);
    check(plugin != nullptr && plugin->uuid != 0);
    check(kr::adopt(_VXStringCopyKRString(db.store(), plugin->uuid)));
    check(bundlereadingtest::pluginsBoundUnder(db, plugin->uuid) == std::vector<uint32_t>{p});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(kPersonaValuesInstalled);
  if (size < 2) return 0;
  kr::Ref<KRPropertyListRef> plist = qbfuzz::rootDictionaryOf(data + 1, size - 1);
  if (!plist) return 0;
  KRDictionaryRef root = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get()));
  const uint8_t shape = data[0];
  const bool write = shape & 0x1, withPlugins = shape & 0x2, withPersonas = shape & 0x4;

  tablestest::ScratchDatabase scratch;
  _QBDatabase* db = scratch;
  const tablestest::StoreCensus empty = tablestest::StoreCensus::of(scratch.store());
  const bundlereadingtest::UpdatableApplication app = bundlereadingtest::addUpdatableApplication(
      scratch, withPlugins ? 2 : 0, (shape & 0x8) ? QBBundleFlags(kQBBundleFlagUsesSystemPersona) : QBBundleFlags(0));
  check(app.unit != 0);
  const QBBundleID unit = app.unit;
  const std::vector<QBPluginID>& plugins = app.plugins;
  const QBBundleData before = *_QBBundleGet(db, unit);
  const tablestest::StoreCensus added = tablestest::StoreCensus::of(scratch.store());
  const uint64_t sequence = _QBDatabaseGetSequenceNumber(db);

  {
    Quaybell::QBBundleRecordUpdater updater(db, unit, before);
    KRTypeRef store = valueOf(root, "MelodeckMetadata");
    KRTypeRef placeholder = valueOf(root, "PlaceholderMetadata");
    const bool dictionaries = (!store || KRGetTypeID(store) == KRDictionaryGetTypeID()) &&
                              (!placeholder || KRGetTypeID(placeholder) == KRDictionaryGetTypeID());
    if (dictionaries) {
      (void)updater.checkNeedsUpdateForMelodeckMetadata(static_cast<KRDictionaryRef>(store),
                                                        static_cast<KRDictionaryRef>(placeholder));
      updater.parsePlaceholderMetadata(static_cast<KRDictionaryRef>(placeholder));
    }
    updater.parseMelodeckMetadata(store);
    KRTypeRef personas = valueOf(root, "Personas");
    if (withPersonas && personas && KRGetTypeID(personas) == KRArrayGetTypeID())
      (void)updater.parsePersonas(static_cast<KRArrayRef>(personas), nullptr);
    // Until the write the stored unit is untouched.
    check(std::memcmp(_QBBundleGet(db, unit), &before, sizeof before) == 0);
    checkNamesLiveUnits(scratch, unit, plugins);
    if (write) {
      check(updater.updateBundleRecord(nullptr));
      check(_QBDatabaseGetSequenceNumber(db) == sequence + 1);
      check(std::memcmp(_QBBundleGet(db, unit), &updater.bundleData(), sizeof before) == 0);
    }
  }
  if (write) {
    checkNamesLiveUnits(scratch, unit, plugins);
  } else {
    check(std::memcmp(_QBBundleGet(db, unit), &before, sizeof before) == 0);
    check(_QBDatabaseGetSequenceNumber(db) == sequence);
    check(tablestest::StoreCensus::of(scratch.store()) == added);
  }
  check(_QBBundleRemove(db, unit, false) == 0);
  check(tablestest::StoreCensus::of(scratch.store()) == empty);
  return 0;
}
