// Entering bindable values into the binding maps at their priority position
// and taking them out, the priority of bindable identifiers, their
// generation stamp, and the dump of a binding map's table.
#include "tables/QBBindable.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Kelvane/KRArray.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBClaimData.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"
#include "database/QBDatabase.h"
#include "tables/QBClaimData.h"
#include "tables/QBTypeServices.h"
#include "tables/QBBodies.h"

namespace {

using Quaybell::Database::kBindableKindClaim;
using Quaybell::Database::kBindableKindMask;
using Quaybell::Database::kBindableKindType;

constexpr uint32_t kNoIndex = 0xFFFFFFFF;

const VXStringBindingStore* bindingMap(const _QBDatabase* db, QBBindingMapID mapID) noexcept {
  return db && mapID < kQBBindingMapCount ? &db->schema()->bindingMaps[mapID] : nullptr;
}

// The type table's generation is the second word of its unit, read through
// the types subsystem; the claim table's is its own field.
uint32_t typeGeneration(const _QBDatabase* db, uint32_t unit) {
  const void* bytes = Quaybell::typeServices()._JWTypeGet(const_cast<_QBDatabase*>(db), unit);
  if (!bytes) return 0;
  uint32_t generation;
  std::memcpy(&generation, static_cast<const uint8_t*>(bytes) + Quaybell::TypeServices::kGenerationOffset,
              sizeof generation);
  return generation;
}
uint32_t claimGeneration(const _QBDatabase* db, uint32_t unit) {
  return _QBClaimGetGeneration(const_cast<_QBDatabase*>(db), unit);
}

// _QBBindableGetGeneration reads both kinds through these from the start.
void installGenerationGetters() {
  Quaybell::Database::setBindableGenerationGetters(typeGeneration, claimGeneration);
}

// A list's values read in place, without a look-up per value. Valid until
// the store changes: a walk that may change it reads the list again.
class ListValues {
 public:
  ListValues(VXStoreRef store, VXArrayID list) noexcept : store_(store), list_(list) { reread(); }
  void reread() noexcept { bytes_ = static_cast<const uint8_t*>(_VXArrayGetValuesNoCopy(store_, list_, &count_)); }
  uint32_t count() const noexcept { return count_; }
  uint32_t operator[](uint32_t index) const noexcept {
    uint32_t value;
    std::memcpy(&value, bytes_ + 4 * size_t(index), sizeof value);
    return value;
  }

 private:
  VXStoreRef store_;
  VXArrayID list_;
  const uint8_t* bytes_ = nullptr;
  uint32_t count_ = 0;
};

// Stamps every value of the list with the generation, a stretch at a time:
// the claims of a stretch in one change of the store, the types one by one
// through the types subsystem. Nothing is allocated.
void stampValues(_QBDatabase* db, VXArrayID list, uint32_t generation) {
  constexpr uint32_t kStretch = 256;
  VXStoreUnitID claims[kStretch];
  uint32_t others[kStretch];
  for (uint32_t index = 0;;) {
    const ListValues values(db->store(), list);  // the stamps of the last stretch changed the store
    if (index >= values.count()) return;
    const uint32_t end = std::min(values.count(), index + kStretch);
    uint32_t claimCount = 0, otherCount = 0;
    for (; index < end; ++index) {
      const uint32_t value = values[index];
      if ((value & kBindableKindMask) == kBindableKindClaim)
        claims[claimCount++] = value & ~kBindableKindMask;
      else
        others[otherCount++] = value;
    }
    Quaybell::Claims::setGenerations(db, claims, claimCount, generation);
    for (uint32_t i = 0; i < otherCount; ++i) _QBBindableSetGeneration(db, others[i], generation);
  }
}

}  // namespace

OSStatus _QBBindableActivate(_QBDatabase* db, uint32_t value, QBBindingMapID mapID, VXStringID string,
                             QBBindableComparator comparator, uint32_t flags) {
  const VXStringBindingStore* map = bindingMap(db, mapID);
  if (!value || !map) return kVXStoreErrParam;
  VXStoreRef store = db->store();
  const VXArrayID list = _VXStringBindingGetBindings(store, map, string);
  if (!list) {
    OSStatus status = 0;
    const VXArrayID created = _VXArrayCreate(store, &value, 1, &status);
    if (!created) return status ? status : kVXStoreErrCannotAllocate;
    status = VXStringBindingSetBindings(store, map, string, created);
    if (status) (void)_VXArrayDispose(store, created);
    return status;
  }

  // The value goes to the first index where it already stands or that it
  // outranks; where it stands further on, it moves from there, so that the
  // list keeps it once. The walk reads the list in place; every value it
  // holds is stamped afterwards, before the list changes.
  const bool stamp = flags & kQBBindableStampGeneration;
  const uint32_t generation = stamp ? VXStoreGetGeneration(store) + 1 : 0;
  uint32_t insertion = kNoIndex;
  uint32_t present = kNoIndex;
  ListValues values(store, list);
  uint32_t readAt = VXStoreGetGeneration(store);
  for (uint32_t index = 0; index < values.count(); ++index) {
    const uint32_t existing = values[index];
    if (existing == value) {
      present = index;
      if (insertion == kNoIndex) insertion = index;
      if (!stamp) break;
    } else if (insertion == kNoIndex && comparator) {
      // A comparator that changed the store leaves the view stale.
      const bool outranks = comparator(db, value, existing) == 1;
      if (const uint32_t now = VXStoreGetGeneration(store); now != readAt) {
        values.reread();
        readAt = now;
      }
      if (outranks) insertion = index;
    }
  }
  if (stamp) stampValues(db, list, generation);
  if (insertion == kNoIndex) return _VXArrayAppendValue(store, list, value);
  if (insertion == present) return 0;
  if (present != kNoIndex)
    if (OSStatus status = _VXArrayRemoveValueAtIndex(store, list, present)) return status;
  return _VXArrayInsertValueAtIndex(store, list, insertion, value);
}

OSStatus _QBBindableDeactivate(_QBDatabase* db, uint32_t value, QBBindingMapID mapID, VXStringID string,
                               uint32_t flags) {
  const VXStringBindingStore* map = bindingMap(db, mapID);
  if (!value || !map) return kVXStoreErrParam;
  VXStoreRef store = db->store();
  const VXArrayID list = _VXStringBindingGetBindings(store, map, string);
  if (!list) return kVXStoreErrMissing;

  const bool stamp = flags & kQBBindableStampGeneration;
  const uint32_t generation = stamp ? VXStoreGetGeneration(store) + 1 : 0;
  const ListValues values(store, list);
  const uint32_t count = values.count();
  uint32_t found = kNoIndex;
  for (uint32_t index = 0; index < count; ++index)
    if (values[index] == value) found = index;
  if (stamp) stampValues(db, list, generation);
  if (found == kNoIndex) return 0;
  if (count > 1) return _VXArrayRemoveValueAtIndex(store, list, found);
  const OSStatus status = VXStringBindingRemoveBindings(store, map, string);
  if (status == 0) (void)_VXArrayDispose(store, list);
  return status;
}

int8_t _QBBindableComparePriority(_QBDatabase* db, uint32_t a, uint32_t b) {
  const uint32_t kindA = a & kBindableKindMask;
  const uint32_t kindB = b & kBindableKindMask;
  if (kindA != kindB) return kindA < kindB ? 1 : 0;
  if (kindA != kBindableKindType) return 0;
  const Quaybell::TypeServices& types = Quaybell::typeServices();
  const VXStoreUnitID unitA = a & ~kBindableKindMask;
  const VXStoreUnitID unitB = b & ~kBindableKindMask;
  const bool hasA = types._JWTypeGet(db, unitA) != nullptr;
  const bool hasB = types._JWTypeGet(db, unitB) != nullptr;
  if (hasA && hasB) return types._JWTypeComparePriority(db, unitA, db, unitB);
  if (hasA) return 1;
  if (hasB) return -1;
  return 0;
}

void _QBBindableSetGeneration(_QBDatabase* db, uint32_t bindable, uint32_t generation) {
  const VXStoreUnitID unit = bindable & ~kBindableKindMask;
  switch (bindable & kBindableKindMask) {
    case kBindableKindType: Quaybell::typeServices()._JWTypeSetGeneration(db, unit, generation); break;
    case kBindableKindClaim: _QBClaimSetGeneration(db, unit, generation); break;
    default: break;
  }
}

// ---- The dump of a binding map ----------------------------------------------------------

namespace Quaybell::BindingMaps {
namespace {

constexpr uint32_t kBindableKindHandlerPref = 1;

// "<prefix><link> (0x<value>)".
kr::Ref<RZMutableAttributedString> valueText(const DumpWriter& writer, const char* prefix, VXStoreTableID table,
                                             VXStoreUnitID unit, uint32_t value) {
  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  if (*prefix) text->appendString(kr::makeString(prefix).get());
  text->appendAttributedString(writer.link(table, unit, nullptr).get());
  char number[24];
  std::snprintf(number, sizeof number, " (0x%" PRIx32 ")", value);
  text->appendString(kr::makeString(number).get());
  return text;
}

}  // namespace

bool display(QBContext* context, VXStoreTableID table, VXStoreUnitID, DumpWriter& writer) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBBindingMapID index = _QBDatabaseFindBindingMapIndexWithTargetTable(db, table);
  if (index == kQBBindingMapNotFound) return false;
  const VXStoreTableID target = _QBDatabaseFindBindingMapTargetTable(db, index);
  const QBSchema& schema = *db->schema();
  VXStoreRef store = db->store();
  _VXStringBindingEnumerateAllBindings(store, &schema.bindingMaps[index], [&](VXStringID key, VXArrayID array,
                                                                              bool*) {
    kr::Ref<KRStringRef> title = kr::adopt(_VXStringCopyKRString(store, key));
    if (!title) {
      char text[64];
      std::snprintf(text, sizeof text, "unknown bindable key string (0x%" PRIx32 "):", key);
      title = kr::makeString(text);
    }
    kr::Ref<KRMutableArrayRef> values = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    _VXArrayEnumerateAllValues(store, array, [&](uint32_t, uint32_t value, bool*) {
      kr::Ref<RZMutableAttributedString> text;
      const VXStoreUnitID unit = value & ~kBindableKindMask;
      if (target) {
        text = valueText(writer, "", target, value, value);
      } else {
        switch (value & kBindableKindMask) {
          case kBindableKindHandlerPref:
            text = valueText(writer, "handler pref ", schema.handlerPrefTable, unit, value);
            break;
          case kBindableKindClaim: text = valueText(writer, "", schema.claimTable, unit, value); break;
          default: text = valueText(writer, "", schema.utypeTable, unit, value); break;
        }
      }
      KRArrayAppendValue(values.get(), text.get());
    });
    writer.array(title.get(), values.get());
  });
  return true;
}

}  // namespace Quaybell::BindingMaps

_QBDatabaseTableVisualizationFunctions _QBBindingMapGetVisualizationFunctions(void) {
  return {nullptr, Quaybell::BindingMaps::display, nullptr};
}

void Quaybell::Installation::installBindable() {
  ::installGenerationGetters();
}
