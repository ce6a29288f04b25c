// A database over a store image from outside: the bytes are handed over as a
// sealed memfd, and a database object is made around the store (binding the
// schema, which reads the header and every catalogue table). A database that
// is made is then read through the header, seeding, description, binding-map
// and string-array operations, and changed once (the private copy validates
// the image first and refuses every change of a damaged one). Nothing may
// read outside the image, hang, or trap.
#include <cstring>
#include <vector>

#include "Quaybell/database/QBDatabaseStrings.h"
#include "StoreFuzzing.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStringBinding.h"
#include "database/QBDatabase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OSStatus status = 0;
  kr::Ref<VXStoreRef> store = openStoreBytes(data, size, &status);
  if (!store) return 0;
  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, store.get(), &error));
  if (!db) return 0;

  QBDBHeader header = _QBDatabaseGetHeader(db.get());
  (void)db->isSeeded();
  kr::Ref<KRStringRef> text = kr::adopt(KRCopyDescription(db.get()));
  text = kr::adopt(_QBDatabaseCopySeededSystemVersion(db.get()));
  text = kr::adopt(_QBDatabaseCopySeededModelCode(db.get()));
  text = db->quellselVersion();

  // Every bound string of every map, its values, and the arrays behind them
  // read as string arrays.
  VXStoreRef s = db->store();
  for (QBBindingMapID index = 0; index < kQBBindingMapCount; ++index) {
    const VXStringBindingStore* map = &db->schema()->bindingMaps[index];
    (void)_QBDatabaseFindBindingMapIndex(db.get(), map->bindingClass);
    (void)_QBDatabaseFindBindingMapIndexWithTargetTable(db.get(), map->map.table);
    int budget = 64;
    _VXStringBindingEnumerateAllBindings(s, map, [&](VXStringID string, VXArrayID array, bool* stop) {
      uint32_t sum = 0;
      _QBDatabaseEnumeratingBindingMap(db.get(), index, string, [&](uint32_t value, bool*) {
        sum += value;
        (void)_QBBindableGetGeneration(db.get(), value);
      });
      kr::Ref<KRArrayRef> texts = kr::adopt(_QBDatabaseGetStringArray(db.get(), array));
      std::vector<kr::Ref<KRStringRef>> withNulls;
      _QBDatabaseGetStringArrayWithNullValues(db.get(), array, &withNulls, nullptr);
      text = kr::adopt(_QBDatabaseGetRZStringFromArray(db.get(), array, sum % 4));
      if (--budget == 0) *stop = true;
    });
  }
  for (uint32_t key = 0; key < 8; ++key) (void)_QBBindableGetBindableIDForBindableKey(db.get(), key);

  // One change: refused for a damaged image, applied to a sound one.
  header.sequenceNumber += 1;
  _QBDatabaseSetHeader(db.get(), &header);
  db->setSeeded(true);
  return 0;
}
