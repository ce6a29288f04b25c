// Property-list bytes registered as a bundle's document and URL types under
// a bundle unit of a scratch database. Whatever the declarations hold, every
// claim stored must be owned by the bundle, name it, have a binding list that
// validates and, for a bundle that may be offered, be bound under each of its
// tags, and no other; removing the bundle must give the store back exactly as
// it was before the bundle was added.
//
// Input: byte 0 shapes the bundle (bits 0-1: application, framework, system
// placeholder, importer; bit 2 the maker's own build; bit 3 secured system
// content; bit 4 platform 2; bit 5 in the trash; bit 6 a snaplet; bit 7
// platform 6). The rest is a property list (binary, XML or OpenStep) whose
// root dictionary holds "KRBundleDocumentTypes", "KRBundleURLTypes" and the
// localizations of type names under "Localizations".
#include <cstdint>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "NotifyFolderFuzzing.h"
#include "PropertyListFuzzing.h"
#include "ScratchBundleFuzzing.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/registration/QBClaimRegistration.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "VXStore/VXArray.h"

namespace {

// Removal commits the database, which posts a notification: into a folder of
// the fuzzer's own.
QB_FUZZ_PRIVATE_NOTIFY_FOLDER("claims");

QBBundleData bundleShapedBy(uint8_t shape) {
  static const QBBundleClass kClasses[] = {kQBBundleClassApplication, kQBBundleClassFramework,
                                           kQBBundleClassSystemPlaceholder, kQBBundleClassQZImporter};
  QBBundleData record{};
  record.revision = kQBBundleDataRevision;
  record._clas = kClasses[shape & 0x3];
  record.base.flags = QBBundleBaseFlags(((shape & 0x4) ? kQBBundleBaseFlagOrvaneInternal : 0) |
                                        ((shape & 0x8) ? kQBBundleBaseFlagIsSecuredSystemContent : 0));
  record.base.platform = (shape & 0x80) ? 6 : (shape & 0x10) ? 2 : 1;
  if (shape & 0x20) record._bundleFlags |= kQBBundleFlagInTrash;
  if (shape & 0x40) record._bundleFlags |= kQBBundleFlagSnaplet;
  return record;
}

template <class T>
T valueOf(KRDictionaryRef root, KRStringRef key, KRTypeID type) {
  KRTypeRef value = KRDictionaryGetValue(root, key);
  return static_cast<T>(value && KRGetTypeID(value) == type ? value : nullptr);
}

// Every stored claim is the bundle's, its list validates, and each tag of an
// offered bundle finds the claim in its class's map.
void checkClaims(_QBDatabase* db, QBBundleID unit, VXArrayID claims, bool offered) {
  _VXArrayEnumerateAllValues(db->store(), claims, [&](uint32_t, uint32_t claimUnit, bool*) {
    const QBClaimData* claim = _QBClaimGet(db, claimUnit);
    check(claim != nullptr);
    check(claim->bundle == unit);
    check((claim->flags & (kQBClaimFlagDocumentType | kQBClaimFlagURLType)) != 0);
    const VXStoreUnitID list = claim->bindingList;
    if (!list) return;
    const char* reason = nullptr;
    check(_QBBindingListValidate(db, list, &reason));
    _QBBindingListEnumerate(db, list, [&](VXStringID tagClass, VXStringID tag, bool*) {
      const QBBindingMapID map = _QBDatabaseFindBindingMapIndex(db, tagClass);
      check(map != kQBBindingMapNotFound);
      bool bound = false;
      _QBDatabaseEnumeratingBindingMap(db, map, tag, [&](uint32_t value, bool* stop) {
        bound = value == QBClaimData::bindableIdentifier(claimUnit);
        *stop = bound;
      });
      check(bound == offered);
    });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  kr::Ref<KRPropertyListRef> plist = qbfuzz::rootDictionaryOf(data + 1, size - 1);
  if (!plist) return 0;
  KRDictionaryRef root = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get()));

  qbfuzz::ScratchBundle scratch;
  _QBDatabase* db = scratch.db();

  QBBundleData record = bundleShapedBy(data[0]);
  record.claims = scratch.emptyArray();
  const QBBundleID unit = scratch.add(record);

  KRTypeRef documentTypes = KRDictionaryGetValue(root, KRSTR("KRBundleDocumentTypes"));
  KRTypeRef urlTypes = KRDictionaryGetValue(root, KRSTR("KRBundleURLTypes"));
  KRDictionaryRef localizations =
      valueOf<KRDictionaryRef>(root, KRSTR("Localizations"), KRDictionaryGetTypeID());
  const OSStatus documents = _QBRegisterDocumentTypes(db, unit, &record, static_cast<KRArrayRef>(documentTypes),
                                                      localizations, 0);
  check(documents == 0 || documents == -10817);
  (void)_QBRegisterURLTypes(db, unit, &record, static_cast<KRArrayRef>(urlTypes));

  const QBBundleData* stored = _QBBundleGet(db, unit);
  check(stored != nullptr);
  check(stored->claims == record.claims);
  // Claims enter the binding maps only for a bundle that may be offered.
  const bool offered = !_QBBundleDataIsInUnsupportedLocation(db, &record) &&
                       _QBBundleDataGetUnsupportedFormatFlag(db, &record) == 0;
  checkClaims(db, unit, record.claims, offered);

  scratch.removeGivesTheStoreBack();
  return 0;
}
