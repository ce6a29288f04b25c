// Electing the active declaration of an identifier, the priority rule that
// orders the declarations of one identifier, and the declaring bundles that
// break its ties.
#include <cstddef>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "VXStore/VXStoreTable.h"
#include "tables/QBBindingServices.h"
#include "types/JWTypeCaches.h"
#include "types/JWTypeData.h"

using namespace Quaybell;
using namespace Quaybell::Types;

namespace {

QB_NODISCARD OSStatus writeFlags(_QBDatabase* db, JWTypeID unit, JWTypeFlags flags) {
  return _VXStoreWriteToUnit(db->store(), db->schema()->utypeTable, unit, offsetof(_JWTypeData, flags),
                             sizeof flags, &flags);
}

// What an election did to one unit, so that a failure can take it back.
struct Change {
  JWTypeID unit = 0;
  JWTypeFlags originalFlags = 0;
  VXStoreUnitID tags = 0;
  VXStoreUnitID conformsTo = 0;
  bool tagsChanged = false;
  bool conformancesChanged = false;
  bool flagsWritten = false;
};

// Binds (or unbinds) the unit's tags and then its conformances and writes its
// new flags, recording each step; the first failing status.
QB_NODISCARD OSStatus apply(_QBDatabase* db, Change& change, bool bind, JWTypeFlags newFlags) {
  auto lists = [&](VXStoreUnitID list, uint32_t bindable) {
    return bind ? _QBBindingListActivate(db, list, bindable) : _QBBindingListDeactivate(db, list, bindable);
  };
  if (change.tags) {
    change.tagsChanged = true;
    if (OSStatus status = lists(change.tags, change.unit)) return status;
  }
  if (!typeData(db, change.unit)) return kQBUnknownTypeErr;
  if (change.conformsTo) {
    change.conformancesChanged = true;
    if (OSStatus status = lists(change.conformsTo, _JWTypeData::conformanceIdentifier(change.unit))) return status;
  }
  change.flagsWritten = true;
  return writeFlags(db, change.unit, newFlags);
}

// Takes back what apply() did with bind, as far as the store lets it: each
// step undone is the reverse of a step that was made.
void undo(_QBDatabase* db, const Change& change, bool wasBind) {
  auto lists = [&](VXStoreUnitID list, uint32_t bindable) {
    return wasBind ? _QBBindingListDeactivate(db, list, bindable) : _QBBindingListActivate(db, list, bindable);
  };
  // Undoing can fail only where the store is out of room; what could be
  // restored is, and the election reports the first failure.
  if (change.conformancesChanged)
    (void)lists(change.conformsTo, _JWTypeData::conformanceIdentifier(change.unit));
  if (change.tagsChanged) (void)lists(change.tags, change.unit);
  if (change.flagsWritten || change.tagsChanged) (void)writeFlags(db, change.unit, change.originalFlags);
}

Change changeOf(JWTypeID unit, const _JWTypeData& data) {
  Change change;
  change.unit = unit;
  change.originalFlags = data.flags;
  change.tags = data.tags;
  change.conformsTo = data.conformsTo;
  return change;
}

QB_NODISCARD OSStatus elect(_QBDatabase* db, VXStringID identifier) {
  JWTypeID winner = 0;
  JWTypeID active = 0;
  bool hasCore = false;
  _JWEnumerateTypesForIdentifier(db, identifier, [&](JWTypeID unit, const _JWTypeData* data, bool* stop) {
    const JWTypeFlags flags = data->flags;
    if (!winner) winner = unit;
    if (!active && (flags & kJWTypeFlagActive)) active = unit;
    if (flags & kJWTypeFlagCore) hasCore = true;
    if (winner && active && hasCore) *stop = true;
  });
  if (!winner) return 0;

  const _JWTypeData* winnerData = typeData(db, winner);
  if (!winnerData) return kQBUnknownTypeErr;
  const _JWTypeData winnerBefore = *winnerData;
  JWTypeFlags winnerFlags = winnerBefore.flags;
  // A declaration that wins over a core one compares as core-like from now on.
  const bool overrides = hasCore && !(winnerFlags & kJWTypeFlagsCoreLike);
  if (overrides) {
    winnerFlags |= kJWTypeFlagOverridesPellmark;
    if (OSStatus status = writeFlags(db, winner, winnerFlags)) return status;
  }
  if (winner == active) return 0;

  Change activation = changeOf(winner, winnerBefore);
  if (!(winnerFlags & kJWTypeFlagActive)) {
    if (OSStatus status = apply(db, activation, true, winnerFlags | kJWTypeFlagActive)) {
      undo(db, activation, true);
      if (overrides) (void)writeFlags(db, winner, winnerBefore.flags);  // takes back the mark with the rest
      return status;
    }
  }
  if (!active) return 0;

  auto fail = [&](OSStatus status, const Change* deactivation) {
    if (deactivation) undo(db, *deactivation, false);
    undo(db, activation, true);
    if (overrides) (void)writeFlags(db, winner, winnerBefore.flags);
    return status;
  };
  const _JWTypeData* previous = typeData(db, active);
  if (!previous) return fail(kQBUnknownTypeErr, nullptr);
  if (!previous->isActive()) return 0;
  Change deactivation = changeOf(active, *previous);
  if (OSStatus status = apply(db, deactivation, false, previous->flags & ~kJWTypeFlagActive))
    return fail(status, &deactivation);
  return 0;
}

}  // namespace

OSStatus _JWUpdateActiveTypeForIdentifier(_QBDatabase* db, VXStringID identifier) {
  if (!db || !db->store()) return kQBParamErr;
  const OSStatus status = elect(db, identifier);
  // Whatever the outcome, lookups walk the lists again.
  clearTypeCaches(db);
  return status;
}

// ---- Priority ---------------------------------------------------------------------------------

namespace {

bool hasFlag(const _JWTypeData& unit, JWTypeFlags flag) { return (unit.flags & flag) != 0; }

// 1 when only A has the flag, -1 when only B has it, 0 when both or neither.
int8_t preferFlag(const _JWTypeData& a, const _JWTypeData& b, JWTypeFlags flag) {
  const bool inA = hasFlag(a, flag);
  const bool inB = hasFlag(b, flag);
  return inA == inB ? 0 : (inA ? 1 : -1);
}

bool sameIdentifier(_QBDatabase* db1, const _JWTypeData& a, _QBDatabase* db2, const _JWTypeData& b) {
  if (db1 == db2) return a.identifier == b.identifier;
  kr::Ref<KRStringRef> textA = stringText(db1, a.identifier);
  kr::Ref<KRStringRef> textB = stringText(db2, b.identifier);
  return textA && textB && kr::utf8(textA.get()) == kr::utf8(textB.get());  // both interned lower-cased
}

}  // namespace

int8_t _JWTypeComparePriority(_QBDatabase* db1, const _JWTypeData* a, _QBDatabase* db2, const _JWTypeData* b) {
  if (!a || !b || a == b) return 0;
  const _JWTypeData unitA = *a;
  const _JWTypeData unitB = *b;
  // An invalid redeclaration loses to a valid one; a trusted one wins.
  if (int8_t order = preferFlag(unitB, unitA, kJWTypeFlagInvalidRedeclaration)) return order;
  if (int8_t order = preferFlag(unitA, unitB, kJWTypeFlagTrusted)) return order;
  // Exported against imported: an imported core-like declaration yields only
  // to an exporter that declares all its tags.
  if (hasFlag(unitA, kJWTypeFlagExported) != hasFlag(unitB, kJWTypeFlagExported) &&
      sameIdentifier(db1, unitA, db2, unitB)) {
    const bool aExports = hasFlag(unitA, kJWTypeFlagExported);
    const _JWTypeData& exported = aExports ? unitA : unitB;
    const _JWTypeData& imported = aExports ? unitB : unitA;
    const int8_t exporterWins = aExports ? 1 : -1;
    if (!(imported.flags & kJWTypeFlagsCoreLike)) return exporterWins;
    if (_JWTypeTagsAreSuperset(db1, &exported, &imported)) return exporterWins;
  }
  const bool coreA = (unitA.flags & kJWTypeFlagsCoreLike) != 0;
  const bool coreB = (unitB.flags & kJWTypeFlagsCoreLike) != 0;
  if (coreA != coreB) return coreA ? 1 : -1;
  if (int8_t order = preferFlag(unitA, unitB, kJWTypeFlagPublic)) return order;
  if (int8_t order = preferFlag(unitA, unitB, kJWTypeFlagOrvaneInternal)) return order;
  if (hasFlag(unitA, kJWTypeFlagDeclaredByExtension) == hasFlag(unitB, kJWTypeFlagDeclaredByExtension) &&
      unitA.declaringUnit == unitB.declaringUnit)
    return 0;

  QBBundleID bundleA = 0;
  QBBundleID bundleB = 0;
  const QBBundleData* dataA = _JWTypeGetUltimateDeclaringBundle(db1, &unitA, &bundleA);
  const QBBundleData* dataB = _JWTypeGetUltimateDeclaringBundle(db2, &unitB, &bundleB);
  if (dataA && dataB) {
    QBContext context{kr::Ref<_QBDatabase>(db1)};
    const int8_t order = bindingServices().BindingEvaluator_compareBundles(&context, bundleA, dataA, bundleB, dataB);
    return order > 0 ? 1 : (order < 0 ? -1 : 0);
  }
  if (dataA) return 1;
  if (dataB) return -1;
  return 0;
}

Boolean _JWTypeTagsAreSuperset(_QBDatabase* db, const _JWTypeData* a, const _JWTypeData* b) {
  if (!db || !a || !b) return false;
  const VXStoreUnitID tagsA = a->tags;
  bool covered = true;
  // Both lists keep each class once; strings compare by identity, which
  // compares case-insensitive classes without case (they are interned
  // lower-cased).
  _QBBindingListEnumerate(db, b->tags, [&](VXStringID classString, VXStringID tag, bool* stop) {
    const QBBindingListEntry* entry = _QBBindingListGetEntryWithClass(db, tagsA, classString);
    bool found = false;
    for (uint32_t i = 0, count = entry ? entry->stringCount : 0; i < count && !found; ++i)
      found = entry->bindingString(i) == tag;
    if (!found) {
      covered = false;
      *stop = true;
    }
  });
  return covered;
}

// ---- Declaring bundles ---------------------------------------------------------------------------

const QBBundleData* _JWTypeGetUltimateDeclaringBundle(_QBDatabase* db, const _JWTypeData* data,
                                                      QBBundleID* outBundle) {
  if (outBundle) *outBundle = 0;
  if (!db || !data) return nullptr;
  QBBundleID bundle = data->declaringUnit;
  if (data->flags & kJWTypeFlagDeclaredByExtension)
    if (!pluginBaseData(db, data->declaringUnit, &bundle)) return nullptr;
  if (outBundle) *outBundle = bundle;
  return bundleData(db, bundle);
}

const QBBundleBaseData* _JWTypeGetBundleBaseData(_QBDatabase* db, const _JWTypeData* data) {
  if (!db || !data) return nullptr;
  if (data->flags & kJWTypeFlagDeclaredByExtension) return pluginBaseData(db, data->declaringUnit, nullptr);
  const QBBundleData* bundle = bundleData(db, data->declaringUnit);
  return bundle ? &bundle->base : nullptr;
}
