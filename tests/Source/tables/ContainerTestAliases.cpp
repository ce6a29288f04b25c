// The alias operations the container tests need, for as long as this program
// is linked without the alias table: each is a weak definition, so the alias
// table's own definitions take their place once its code is linked in.
// Units of the alias table hold the bookmark bytes, as the alias table's do.
#include "Quaybell/tables/QBAlias.h"

#include "Kelvane/KRData.h"
#include "Quaybell/database/QBDatabase.h"
#include "VXStore/VXStoreTable.h"
#include "filesystem/FSNodeBookmark.h"
#include "filesystem/QBAliasMatching.h"

#define QB_TEST_STAND_IN __attribute__((weak))

QB_TEST_STAND_IN QBAliasID _QBAliasAdd(_QBDatabase* db, KRDataRef bookmarkData, kr::Ref<const RZError>*) {
  if (!db || !bookmarkData) return 0;
  return VXStoreAllocUnitWithData(db->store(), db->schema()->aliasTable, uint32_t(KRDataGetLength(bookmarkData)),
                                  KRDataGetBytePtr(bookmarkData));
}

QB_TEST_STAND_IN OSStatus _QBAliasRemove(_QBDatabase* db, QBAliasID unit) {
  return db ? VXStoreFreeUnit(db->store(), db->schema()->aliasTable, unit) : -50;
}

QB_TEST_STAND_IN KRDataRef _QBAliasGet(_QBDatabase* db, QBAliasID unit) {
  return db && unit ? _VXStoreCreateDataWithUnitNoCopy(db->store(), db->schema()->aliasTable, unit) : nullptr;
}

QB_TEST_STAND_IN KRStringRef _QBAliasGetPath(_QBDatabase* db, QBAliasID unit) {
  kr::Ref<KRDataRef> data = kr::adopt(_QBAliasGet(db, unit));
  return data ? FSNodeBookmarks::pathForBookmarkData(data.get(), nullptr).leak() : nullptr;
}

QB_TEST_STAND_IN Boolean _QBAliasCompareToNode(_QBDatabase* db, QBAliasID unit, uint64_t volumeIdentifier,
                                               uint64_t inodeNumber, const FSNodePropertyProviding* node) {
  kr::Ref<KRDataRef> data = kr::adopt(_QBAliasGet(db, unit));
  return data && node && Quaybell::aliasDataStillRefersToNode(data.get(), volumeIdentifier, inodeNumber, *node);
}
