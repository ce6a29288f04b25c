// Extension-point units: adding and removing them (each with a commit),
// their priority, finding the declaration of an identifier, enumerating one
// declaration of each (identifier, platform, parent), and their dump.
#include "tables/QBExtensionPointData.h"

#include <unordered_map>

#include "Kelvane/KRDate.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"
#include "VXStore/VXStoreTable.h"
#include "tables/QBPluginServices.h"
#include "tables/QBUnitLayout.h"
#include "tables/QBBodies.h"

namespace Quaybell::ExtensionPoints {

namespace {

// Manages the units that declare extension points: adds and removes them, ranks them by version,
// finds them and describes them for dumps. A unit lives in the extension-point table and is also
// bound under its identifier in a binding map, whose order comes from the priority comparison
// defined here. Lookups go through that map first and fall back to a scan of the table, while the
// enumeration reads the map alone. Adding and removing therefore have to change unit and binding
// together, and each ends with a commit.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

VXStoreTableID table(const _QBDatabase* db) { return db->schema()->extensionPointTable; }

// A version of 0.0.0 counts as no version at all.
bool hasVersion(const QBVersionNumber& version) { return version.major || version.minor || version.bugFix; }

// Parent 0 in the query accepts any parent, but the platform must be equal: a query for platform 1
// and parent 0 takes a unit with platform 1 and parent 7, and refuses one with platform 2.
bool matches(const QBExtensionPointData& data, uint32_t platform, uint32_t parent) {
  return data.platform == platform && (parent == 0 || data.parent == parent);
}

// The three values that tell declarations of one identifier apart.
struct Declaration {
  VXStringID identifier;
  uint32_t platform, parent;
  bool operator==(const Declaration&) const = default;
};
struct DeclarationHash {
  // The hash may collide, as platform 1 with parent 2 and platform 2 with parent 1 do under one
  // identifier; the equality above keeps such declarations apart.
  size_t operator()(const Declaration& d) const noexcept { return d.identifier ^ d.platform ^ d.parent; }
};

// Values without a case of their own read "internal", so a new type needs a case here to show up
// in the dump.
const char* typeName(uint32_t type) {
  switch (type) {
    case kQBExtensionPointTypePublic:
      return "public";
    case kQBExtensionPointTypeThirdParty:
      return "3rd party";
    default:
      return "internal";
  }
}

// Policies without a case of their own read "deny".
const char* consentName(uint32_t policy) {
  switch (policy) {
    case kQBExtensionPointConsentPromptContainerPersonality:
      return "prompt-container-personality";
    case kQBExtensionPointConsentPromptHostPersonality:
      return "prompt-host-personality";
    default:
      return "deny";
  }
}

}  // namespace

// The string is a copy that the caller must release. A null context ends as null data, because the
// getter accepts a null database.
KRStringRef getSummary(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBExtensionPointData* data = _QBGetExtensionPointData(db, unit);
  if (!data) return nullptr;
  const VXStringID string = data->identifier ? data->identifier : data->name;
  return string ? _VXStringCopyKRString(db->store(), string) : nullptr;
}

bool display(QBContext* context, VXStoreTableID, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBExtensionPointData* found = _QBGetExtensionPointData(db, unit);
  if (!found) return false;
  // Works on a copy, so that the fields stay as first read while the writer looks up linked units
  // in other tables.
  const QBExtensionPointData data = *found;
  const QBSchema& schema = *db->schema();
  writer.string(KRSTR("Extension Point ID"), data.identifier);
  writer.platform(KRSTR("Platform"), data.platform);
  writer.string(KRSTR("Type"), kr::constantString(typeName(data.type)));
  writer.string(KRSTR("Name"), data.name);
  if (data.parent)
    writer.string(KRSTR("Parent Bundle ID"), writer.link(schema.bundleTable, data.parent, nullptr).get());
  else
    writer.string(KRSTR("Parent Bundle ID"), KRSTR("no parent provided"));
  writer.string(KRSTR("declaringFramework"), writer.link(schema.aliasTable, data.declaringFramework, nullptr).get());
  writer.string(KRSTR("QVD Policy"), kr::constantString(consentName(data.privacyConsentPolicy)));
  writer.timestamp(KRSTR("reg date"), data.registrationTime);
  writer.beginFlags(KRSTR("extension point flags"), data.flags);
  writer.flag(kQBExtensionPointFlagDiscoverFromHiddenApps, KRSTR("discover-from-hidden-apps"));
  writer.endFlags();
  writer.childUnit(KRSTR("SDKDict"), schema.propertyListTable, data.sdkDictionary);
  return true;
}

}  // namespace Quaybell::ExtensionPoints

using namespace Quaybell;
using namespace Quaybell::ExtensionPoints;

// Accepts a null database and answers null, which the comparison, the lookup and the dump hooks
// rely on. The result is a pointer to the unit's data, not a copy, so it should not be held across
// changes to the store.
const QBExtensionPointData* _QBGetExtensionPointData(_QBDatabase* db, QBExtensionPointID unit) {
  return db ? unitData<QBExtensionPointData>(db, table(db), unit) : nullptr;
}

// Takes the data by value, so the registration time set here does not reach the caller's record.
// The strings are not retained here, yet removal releases them: their references pass to the unit.
QBExtensionPointID _QBExtensionPointAdd(_QBDatabase* db, QBExtensionPointData data) {
  if (!db || !db->store()) return 0;
  // The cast drops the fraction, leaving whole seconds.
  data.registrationTime = static_cast<int32_t>(KRAbsoluteTimeGetCurrent());
  const QBExtensionPointID unit = VXStoreAllocUnitWithData(db->store(), table(db), sizeof data, &data);
  if (!unit) {
    QB_LOG_DEFAULT(log(), "Failed to allocate store unit with extension point data");
    return 0;
  }
  // A failed binding does not undo the unit: it is logged, and the unit is still committed and its
  // number returned.
  if (_QBBindableActivate(db, unit, kQBBindingMapExtensionPointID, data.identifier,
                          &_QBExtensionPointComparePriority_BindableComparitor, 0) != 0)
    QB_LOG_DEFAULT(log(), "Failed to activate binding for extension point data, this extension point will not be found");
  _QBDatabaseCommit(db);
  return unit;
}

// Unit 0 or a missing database returns at once; a unit number that the table does not hold changes
// nothing but still commits.
void _QBExtensionPointRemove(_QBDatabase* db, QBExtensionPointID unit) {
  if (!unit || !db || !db->store()) return;
  if (const QBExtensionPointData* found = _QBGetExtensionPointData(db, unit)) {
    const QBExtensionPointData data = *found;  // the unit goes below
    VXStoreRef store = db->store();
    // A unit whose binding failed has none to take back.
    (void)_QBBindableDeactivate(db, unit, kQBBindingMapExtensionPointID, data.identifier, 0);
    // The strings are released only after the binding is taken back, since that step looks the
    // binding up by the identifier.
    if (data.identifier) _VXStringRelease(store, data.identifier);
    if (data.name) _VXStringRelease(store, data.name);
    _QBPlistRemove(db, data.sdkDictionary);
    if (data.declaringFramework) (void)_QBAliasRemove(db, data.declaringFramework);
    (void)VXStoreFreeUnit(store, table(db), unit);
  }
  _QBDatabaseCommit(db);
}

int8_t _QBExtensionPointComparePriority(_QBDatabase*, const QBExtensionPointData* a, const QBExtensionPointData* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  const QBVersionNumber va = a->version, vb = b->version;
  if (!hasVersion(va)) return -1;
  if (!hasVersion(vb)) return 1;
  switch (_QBVersionNumberCompare(va, vb)) {
    case kKRCompareGreaterThan:
      return 1;
    case kKRCompareLessThan:
      return -1;
    default:
      return 0;
  }
}

// Turns unit numbers into data for the comparison above; a number without a unit becomes null and
// so ranks lowest.
int8_t _QBExtensionPointComparePriority_BindableComparitor(_QBDatabase* db, uint32_t a, uint32_t b) {
  return _QBExtensionPointComparePriority(db, _QBGetExtensionPointData(db, a), _QBGetExtensionPointData(db, b));
}

// Searches the units bound to the identifier first, then the whole table. A null database or
// identifier 0 counts as not found, and on failure neither output is written.
OSStatus _QBExtensionPointFindWithStringID(_QBDatabase* db, VXStringID identifier, uint32_t platform, uint32_t parent,
                                           QBExtensionPointID* outUnit, const QBExtensionPointData** outData) {
  QBExtensionPointID found = 0;
  const QBExtensionPointData* foundData = nullptr;
  if (db && identifier) {
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapExtensionPointID, identifier, [&](uint32_t unit, bool* stop) {
      const QBExtensionPointData* data = _QBGetExtensionPointData(db, unit);
      // The map is keyed by identifier alone, so platform and parent still have to be checked for
      // each unit.
      if (!data || !matches(*data, platform, parent)) return;
      if (!parent)
        QB_LOG_DEBUG(log(), "No extension point parent specified, returning first extension point found id: %u", unit);
      found = unit;
      foundData = data;
      *stop = true;
    });
    if (!found) {
      kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(db->store(), identifier));
      QB_LOG_DEFAULT(log(), "Extension point %@ not in the binding map, scanning all extension points", text.get());
      _VXStoreEnumerateUnits(db->store(), table(db), [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool* stop) {
        if (length != sizeof(QBExtensionPointData)) return;
        const QBExtensionPointData* data = static_cast<const QBExtensionPointData*>(bytes);
        // The scan compares the name, not the identifier, so a text that is bound to nothing can
        // still find a unit that carries it as its name. The first match in table order wins,
        // without regard to version.
        if (data->name != identifier || !matches(*data, platform, parent)) return;
        found = unit;
        // Points at the bytes that the enumeration handed over, not at a copy.
        foundData = data;
        *stop = true;
      });
    }
  }
  if (!found) return kQBApplicationNotFoundErr;
  if (outUnit) *outUnit = found;
  if (outData) *outData = foundData;
  return 0;
}

OSStatus _QBExtensionPointFindWithIdentifier(_QBDatabase* db, KRStringRef identifier, uint32_t platform, uint32_t parent,
                                             QBExtensionPointID* outUnit, const QBExtensionPointData** outData) {
  // A text that yields no string ID becomes 0, which the search answers with the not-found error.
  const VXStringID string = identifier ? _QBDatabaseGetStringForKRString(db, identifier, false) : 0;
  return _QBExtensionPointFindWithStringID(db, string, platform, parent, outUnit, outData);
}

// Works in two passes: the first collects one unit per declaration from the binding map, the
// second calls the visitor, so the visitor never runs inside the store's enumeration.
void _QBEnumerateExtensionPoints(_QBDatabase* db, const QBExtensionPointVisitor& block) {
  if (!db || !block) return;
  // The first unit met of each declaration is its highest-priority one.
  std::unordered_map<Declaration, QBExtensionPointID, DeclarationHash> kept;
  VXStoreRef store = db->store();
  _VXStringBindingEnumerateAllBindings(
      store, &db->schema()->bindingMaps[kQBBindingMapExtensionPointID], [&](VXStringID, VXArrayID array, bool*) {
        // With versions 2.0 and 1.0 of one declaration bound in that order, 2.0 is stored first
        // and try_emplace ignores 1.0; plain assignment would keep the last one instead.
        _VXArrayEnumerateAllValues(store, array, [&](uint32_t, uint32_t unit, bool*) {
          if (const QBExtensionPointData* data = _QBGetExtensionPointData(db, unit))
            kept.try_emplace(Declaration{data->identifier, data->platform, data->parent}, unit);
        });
      });
  bool stop = false;
  // The hash map gives no particular order, so visitors must not depend on one.
  for (const auto& [declaration, unit] : kept) {
    // The data is read again because an earlier visitor call may have removed the unit; such a
    // unit is skipped.
    if (const QBExtensionPointData* data = _QBGetExtensionPointData(db, unit)) block(unit, data, &stop);
    if (stop) return;
  }
}

_QBDatabaseTableVisualizationFunctions _QBExtensionPointGetVisualizationFunctions(void) {
  return {&ExtensionPoints::getSummary, &ExtensionPoints::display, nullptr};
}

namespace {

void installExtensionPoints() {
  // Starts from the set now installed, since install() replaces the whole set and a fresh one
  // would reset the other entries to their absent bodies.
  PluginServices bodies = Hooks<PluginServices>::get();
  bodies._QBExtensionPointRemove = &_QBExtensionPointRemove;
  Hooks<PluginServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installExtensionPointData() {
  ::installExtensionPoints();
}
