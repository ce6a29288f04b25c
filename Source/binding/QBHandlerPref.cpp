// Handler preference units: adding, finding and removing them, the role
// rules of reading and setting a handler, validation, loading and saving
// "QBHandlers", and the unit's dump.
#include "binding/QBHandlerPref.h"

#include <array>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/settings/QBPreferences.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXMap.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBAssertions.h"
#include "binding/BindingEvaluator.h"
#include "tables/QBBindingServices.h"
#include "database/QBDatabaseSave.h"
#include "database/QBDatabaseStore.h"
#include "tables/QBUnitLayout.h"
#include "binding/QBBodies.h"

namespace {

using kr::Ref;

// Keeps each tag's chosen handlers in one database unit, with a slot for each role and one more
// for all roles, and finds that unit through the binding map of its tag class. A change is made on
// a copy of the unit, which is then written back whole; each filled slot holds its own reference
// to the handler's string. Setters that work by tag also renew the generation of everything bound
// to the tag. Loading throws away all units and rebuilds them from an array of dictionaries, and
// saving builds the same kind of array from the units. At the end of the file, loading, saving and
// removal are hooked into the database.
constexpr uint32_t kKindHandlerPref = 1;
constexpr const char* kHandlersKey = "QBHandlers";
constexpr const char* kURLSchemeTagClass = "public.url-scheme";
constexpr const char* kContentTypeTagClass = "com.orvane.uniform-type-identifier";

// Role keys by slot.
constexpr std::array<const char*, kQBHandlerPrefSlotCount> kRoleKeys = {
    "QBHandlerRoleNone",  "QBHandlerRoleViewer",   "QBHandlerRoleEditor",
    "QBHandlerRoleShell", "QBHandlerRoleImporter", "QBHandlerRoleAll"};

const Log::Handle& log() { return *_QBBindingLog(); }

// The constant string of a key (made once per text, kept for the process).
KRStringRef key(const char* text) { return kr::constantString(text); }

bool isNull(const QBVersionNumber& v) noexcept { return !v.major && !v.minor && !v.bugFix; }
bool sameVersion(const QBVersionNumber& a, const QBVersionNumber& b) noexcept {
  return a.major == b.major && a.minor == b.minor && a.bugFix == b.bugFix;
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }
// A value of another type is treated like a missing one, so malformed preferences never reach a
// string function.
KRStringRef stringValue(KRDictionaryRef dict, const char* name) {
  KRTypeRef value = KRDictionaryGetValue(dict, key(name));
  return isString(value) ? static_cast<KRStringRef>(value) : nullptr;
}
// True for a value of any type. The key alone decides what kind of entry this is, and a value that
// isn't a string is then rejected by the code for that kind.
bool hasKey(KRDictionaryRef dict, const char* name) { return KRDictionaryGetValue(dict, key(name)) != nullptr; }

std::string folded(std::string_view text) {
  std::string out(text);
  // Only the ASCII letters A to Z change. The bytes of other UTF-8 characters lie outside that
  // range and pass through untouched.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

VXStoreTableID table(const _QBDatabase* db) { return db->schema()->handlerPrefTable; }

// Writes the whole record from offset 0, so the copy must hold every field and not just the
// changed ones.
bool write(_QBDatabase* db, VXStoreUnitID unit, const QBHandlerPrefData& data) {
  return _VXStoreWriteToUnit(db->store(), table(db), unit, 0, sizeof data, &data) == 0;
}

// Empties slot k of the copy, dropping its reference.
void emptySlot(_QBDatabase* db, QBHandlerPrefData& data, uint32_t k) {
  // This gives back the unit's reference, so the copy must be written afterwards; otherwise the
  // stored unit would still name a string it no longer holds.
  if (data.handlers[k]) (void)_VXStringRelease(db->store(), data.handlers[k]);
  data.handlers[k] = 0;
  data.versions[k] = _kQBVersionNumberNull;
}
// Slot k of the copy names handler with version, holding its own reference.
void fillSlot(_QBDatabase* db, QBHandlerPrefData& data, uint32_t k, VXStringID handler, QBVersionNumber version) {
  // The new string is retained before the old one is released. When both are the same string and
  // only the version changes, its count therefore can't drop to zero in between.
  if (handler) (void)_VXStringRetain(db->store(), handler);
  if (data.handlers[k]) (void)_VXStringRelease(db->store(), data.handlers[k]);
  data.handlers[k] = handler;
  // An empty slot always has the null version, which lets versions be compared without first
  // asking whether the slot is filled.
  data.versions[k] = handler ? version : _kQBVersionNumberNull;
}

bool hasRoleSlot(const QBHandlerPrefData& data) {
  for (uint32_t k = 0; k < kQBHandlerPrefRoleSlots; ++k)
    if (data.handlers[k]) return true;
  return false;
}
bool hasAnySlot(const QBHandlerPrefData& data) { return hasRoleSlot(data) || data.handlers[kQBHandlerPrefAllRolesSlot]; }

// The units are collected before they are used, so callers can remove or rewrite them without
// disturbing a running enumeration. Callers still look each unit up again with Get before using
// its data.
std::vector<VXStoreUnitID> allUnits(_QBDatabase* db) {
  std::vector<VXStoreUnitID> units;
  _VXStoreEnumerateUnits(db->store(), table(db),
                         [&](VXStoreUnitID unit, const void*, uint32_t, bool*) { units.push_back(unit); });
  return units;
}

// The map isn't stored in the unit but found from its tag class, so the result can be
// kQBBindingMapNotFound.
QBBindingMapID mapOf(const _QBDatabase* db, const QBHandlerPrefData& data) {
  return _QBDatabaseFindBindingMapIndex(db, data.tagClass);
}

Ref<KRStringRef> copyText(const _QBDatabase* db, VXStringID string) {
  return string ? kr::adopt(_VXStringCopyKRString(db->store(), string)) : Ref<KRStringRef>();
}

}  // namespace

// ---- Units ---------------------------------------------------------------------------

VXStoreUnitID QBHandlerPref::Add(_QBDatabase* db, VXStringID tag, QBBindingMapID map) {
  // The unit takes its own reference to the tag, and the caller keeps the one it has. No existing
  // unit is looked for here; GetOrAddHandlerPref does that, which keeps one unit to a tag and map.
  if (!db || !db->store() || !tag || map >= kQBBindingMapCount) return 0;
  VXStoreRef store = db->store();
  const QBSchema& schema = *db->schema();
  const VXStringID tagClass = schema.bindingMaps[map].bindingClass;
  QBHandlerPrefData data{};
  data.key = VXBindableKeyMapNextKey(store, &schema.bindableKeyMap);
  data.generation = 1;
  data.tag = tag;
  data.tagClass = tagClass;
  const VXStoreUnitID unit = VXStoreAllocUnitWithData(store, schema.handlerPrefTable, sizeof data, &data);
  if (!unit) return 0;
  const uint32_t bindable = QBHandlerPrefData::bindableIdentifier(unit);
  // A nonzero result is a failure. No string has been retained at this point, so freeing the unit
  // is all that has to be undone.
  if (VXMapSetValue(store, &schema.bindableKeyMap, data.key, &bindable)) {
    // Without its key nothing could find or remove the unit.
    (void)VXStoreFreeUnit(store, schema.handlerPrefTable, unit);
    return 0;
  }
  (void)_VXStringRetain(store, tag);
  if (tagClass) (void)_VXStringRetain(store, tagClass);
  // Activation puts the unit into the binding map under its tag, where GetOrAddHandlerPref later
  // finds it. It comes last, so when it fails Remove can undo the key, the string references and
  // the unit together.
  if (_QBBindableActivate(db, bindable, map, tag, _QBBindableComparePriority, 0)) {
    Remove(db, unit);
    return 0;
  }
  return unit;
}

// Undoes Add and gives back what the slots hold as well. An unknown unit is ignored.
void QBHandlerPref::Remove(_QBDatabase* db, VXStoreUnitID unit) {
  const QBHandlerPrefData* found = Get(db, unit);
  if (!found) return;
  const QBHandlerPrefData data = *found;  // the unit's bytes move as the store changes
  VXStoreRef store = db->store();
  (void)VXMapRemoveValue(store, &db->schema()->bindableKeyMap, data.key);
  // When the tag class matches no binding map there is no map to take the unit out of, but its
  // references and the unit itself are still released.
  if (const QBBindingMapID map = mapOf(db, data); map != kQBBindingMapNotFound)
    (void)_QBBindableDeactivate(db, QBHandlerPrefData::bindableIdentifier(unit), map, data.tag, 0);
  if (data.tag) (void)_VXStringRelease(store, data.tag);
  if (data.tagClass) (void)_VXStringRelease(store, data.tagClass);
  for (VXStringID handler : data.handlers)
    if (handler) (void)_VXStringRelease(store, handler);
  (void)VXStoreFreeUnit(store, table(db), unit);
}

// The result points at the unit's bytes in the store, so callers that go on to change the store
// copy the record first.
const QBHandlerPrefData* QBHandlerPref::Get(_QBDatabase* db, VXStoreUnitID unit) {
  return db ? Quaybell::unitData<QBHandlerPrefData>(db, table(db), unit) : nullptr;
}

// Returns null when there is no unit and create is false, or when adding one fails. outUnit is
// nonzero only together with a returned record.
const QBHandlerPrefData* QBHandlerPref::GetOrAddHandlerPref(_QBDatabase* db, VXStringID tag, QBBindingMapID map,
                                                            bool create, VXStoreUnitID* outUnit) {
  if (outUnit) *outUnit = 0;
  if (!db || !tag || map >= kQBBindingMapCount) return nullptr;
  VXStoreUnitID unit = 0;
  _QBDatabaseEnumeratingBindingMap(db, map, tag, [&](uint32_t value, bool* stop) {
    // The map holds other kinds of bindables under the same tag, and the low two bits tell the
    // kind. For example, 0x141 & 3 is 1, a handler preference, and clearing those bits gives unit
    // 0x140. The first match ends the search.
    if ((value & 3) == kKindHandlerPref) {
      unit = value & ~3u;
      *stop = true;
    }
  });
  if (!unit && create) unit = Add(db, tag, map);
  const QBHandlerPrefData* data = Get(db, unit);
  if (outUnit && data) *outUnit = unit;
  return data;
}

const QBHandlerPrefData* QBHandlerPref::GetHandlerPref(_QBDatabase* db, VXStringID tag, QBBindingMapID map,
                                                       VXStoreUnitID* outUnit) {
  return GetOrAddHandlerPref(db, tag, map, false, outUnit);
}

// ---- Tags of content types -----------------------------------------------------------

VXStringID QBHandlerPref::GetOrCreateTagForContentType(_QBDatabase* db, KRStringRef contentType, bool create,
                                                       QBBindingMapID* outMap) {
  if (outMap) *outMap = kQBBindingMapNotFound;
  if (!db || !contentType || !_JWTypeIdentifierIsValid(contentType)) return 0;
  auto string = [&](KRStringRef text, bool lowerCase) {
    return create ? _QBDatabaseCreateStringForKRString(db, text, lowerCase)
                  : _QBDatabaseGetStringForKRString(db, text, lowerCase);
  };
  // A dynamic identifier carries the tag it was made from, and the handler is kept under that tag
  // instead of the identifier. One that carries the extension "foo" is therefore stored as "foo"
  // in the extension map.
  if (JWTypeIsDynamic(contentType)) {
    struct Tried {
      const char* tagClass;
      QBBindingMapID map;
    };
    static constexpr Tried kTried[] = {{"public.filename-extension", kQBBindingMapExtension},
                                       {"com.orvane.ostype", kQBBindingMapOSType},
                                       {"public.mime-type", kQBBindingMapMIME},
                                       {"com.orvane.rzpboard-type", kQBBindingMapRZPasteboard}};
    // The first tag class the identifier has decides the result, in the order of the table. If its
    // string isn't in the database the answer is 0, and the later classes are not tried.
    for (const Tried& tried : kTried) {
      Ref<KRStringRef> tag = kr::adopt(_JWDynamicGetFirstTag(contentType, key(tried.tagClass)));
      if (!tag) continue;
      const VXStringID found = string(tag.get(), false);
      if (found && outMap) *outMap = tried.map;
      return found;
    }
    return 0;
  }
  // Declared identifiers are lower-cased, as entryTag does when loading, so both reach the same
  // unit. Tags of dynamic types keep their spelling.
  const VXStringID found = string(contentType, true);
  if (found && outMap) *outMap = kQBBindingMapJWX;
  return found;
}

VXStringID QBHandlerPref::GetTagForContentType(_QBDatabase* db, KRStringRef contentType, QBBindingMapID* outMap) {
  return GetOrCreateTagForContentType(db, contentType, false, outMap);
}

VXStringID QBHandlerPref::CreateTagForContentType(_QBDatabase* db, KRStringRef contentType, QBBindingMapID* outMap) {
  return GetOrCreateTagForContentType(db, contentType, true, outMap);
}

// ---- Handlers ------------------------------------------------------------------------

VXStringID QBHandlerPref::roleHandler(const QBHandlerPrefData* unit, uint32_t roles, QBVersionNumber* outVersion) {
  if (!unit) {
    if (outVersion) *outVersion = _kQBVersionNumberNull;
    return 0;
  }
  // The all-roles slot is the fallback: it answers whenever no requested role has a handler of its
  // own. If it is empty too, the result is 0.
  uint32_t slot = kQBHandlerPrefAllRolesSlot;
  if (roles != kQBHandlerPrefAllRoles || !unit->handlers[kQBHandlerPrefAllRolesSlot]) {
    // Roles are bits numbered by slot, and the highest filled slot among those asked for wins.
    // With roles 0x6 (slots 1 and 2), slot 1 holding A and slot 2 holding B, the answer is B. If
    // both are empty it is the all-roles handler.
    for (uint32_t k = kQBHandlerPrefRoleSlots; k-- > 0;)
      if ((roles & (1u << k)) && unit->handlers[k]) {
        slot = k;
        break;
      }
  }
  if (outVersion) *outVersion = unit->versions[slot];
  return unit->handlers[slot];
}

// The caller must hold its own reference to handler during the call. If the string is already in a
// role slot and is now set for all roles, that slot is emptied before the all-roles slot retains
// it. A handler of 0 clears the given roles.
void QBHandlerPref::SetRoleHandler(_QBDatabase* db, VXStoreUnitID unit, uint32_t roles, VXStringID handler,
                                   QBVersionNumber version) {
  const QBHandlerPrefData* found = Get(db, unit);
  if (!found) return;
  QBHandlerPrefData data = *found;
  if (!handler) version = _kQBVersionNumberNull;
  const uint32_t all = kQBHandlerPrefAllRolesSlot;
  // Role slots take precedence over the all-roles slot when a single role is read, so they are
  // emptied here. Otherwise a role chosen earlier would go on answering with its old handler.
  if (roles == kQBHandlerPrefAllRoles) {
    for (uint32_t k = kQBHandlerPrefRoleSlots; k-- > 0;)
      if (data.handlers[k]) emptySlot(db, data, k);
    if (data.handlers[all] != handler || !sameVersion(data.versions[all], version))
      fillSlot(db, data, all, handler, version);
  } else {
    // The slots are visited from the highest down, and this order matters because handler may be
    // set to 0 on the way, which changes what happens to the lower roles.
    for (uint32_t k = kQBHandlerPrefRoleSlots; k-- > 0;) {
      // Bits beyond the role slots are never looked at.
      if (!(roles & (1u << k))) continue;
      const bool set = data.handlers[k] != 0;
      if (!handler) {
        if (set) emptySlot(db, data, k);
      } else if (data.handlers[k] == handler && sameVersion(data.versions[k], version)) {
        // already so
      } else if (set && handler == data.handlers[all]) {
        // The role falls back to the all-roles handler, and so do the lower
        // roles asked for.
        emptySlot(db, data, k);
        handler = 0;
        version = _kQBVersionNumberNull;
      } else if (!set && handler == data.handlers[all] && sameVersion(version, data.versions[k])) {
        // The fall-back already answers this.
      } else {
        fillSlot(db, data, k, handler, version);
      }
    }
  }
  // The unit is stamped and written even when no slot changed.
  data.generation = VXStoreGetGeneration(db->store()) + 1;
  (void)write(db, unit, data);
}

// A missing unit is created first. The setting is silently dropped if that fails, as there is no
// status to return.
void QBHandlerPref::SetRoleHandlerForTag(_QBDatabase* db, VXStringID tag, QBBindingMapID map, uint32_t roles,
                                         VXStringID handler, QBVersionNumber version) {
  VXStoreUnitID unit = 0;
  if (!GetOrAddHandlerPref(db, tag, map, true, &unit)) return;
  SetRoleHandler(db, unit, roles, handler, version);
  UpdateBindingGenerationForTag(db, tag, map);
}

// Renews the generation of everything bound to the tag, not only the handler unit.
void QBHandlerPref::UpdateBindingGenerationForTag(_QBDatabase* db, VXStringID tag, QBBindingMapID map) {
  if (!db || !tag || map >= kQBBindingMapCount) return;
  const uint32_t generation = VXStoreGetGeneration(db->store()) + 1;
  // The bindables are collected first, because setting a generation changes the database and must
  // not happen while the map is being enumerated.
  std::vector<uint32_t> bound;
  _QBDatabaseEnumeratingBindingMap(db, map, tag, [&](uint32_t value, bool*) { bound.push_back(value); });
  for (uint32_t bindable : bound) _QBBindableSetGeneration(db, bindable, generation);
}

void QBHandlerPref::RemoveHandlersForTag(_QBDatabase* db, VXStringID tag, QBBindingMapID map) {
  VXStoreUnitID unit = 0;
  if (!GetHandlerPref(db, tag, map, &unit)) return;
  // The slots are emptied but the unit stays bound to its tag. copyEntry leaves out a unit without
  // handlers, so nothing is saved for it.
  SetRoleHandler(db, unit, kQBHandlerPrefAllRoles, 0, _kQBVersionNumberNull);
  UpdateBindingGenerationForTag(db, tag, map);
}

void QBHandlerPref::RemoveRoleHandlerForTag(_QBDatabase* db, VXStringID tag, QBBindingMapID map, uint32_t roles) {
  VXStoreUnitID unit = 0;
  const QBHandlerPrefData* found = GetHandlerPref(db, tag, map, &unit);
  if (!found) return;
  // The all-roles choice is the user's too: the unit goes only when nothing
  // is left in it (Remove then gives back every reference it holds).
  bool kept = found->handlers[kQBHandlerPrefAllRolesSlot] != 0;
  // A role counts as kept when it has a handler and its bit is not being removed. With handlers in
  // slots 1 and 2, roles 0x2 leaves slot 2 and the unit stays; roles 0x6 leaves nothing, and the
  // unit is removed unless the all-roles slot is filled.
  for (uint32_t k = 0; k < kQBHandlerPrefRoleSlots; ++k) kept = kept || (found->handlers[k] && !(roles & (1u << k)));
  if (!kept) {
    Remove(db, unit);
    return;
  }
  QBHandlerPrefData data = *found;
  for (uint32_t k = kQBHandlerPrefRoleSlots; k-- > 0;)
    if (roles & (1u << k)) emptySlot(db, data, k);
  if (write(db, unit, data)) UpdateBindingGenerationForTag(db, tag, map);
}

// Handlers are compared by string ID, so bundleIdentifier must be the ID under which this database
// stores the name. The all-roles slot is searched along with the role slots.
void QBHandlerPref::RemoveRoleHandlersMatchingBundleID(_QBDatabase* db, VXStringID bundleIdentifier) {
  if (!db || !bundleIdentifier) return;
  for (VXStoreUnitID unit : allUnits(db)) {
    const QBHandlerPrefData* found = Get(db, unit);
    if (!found) continue;
    QBHandlerPrefData data = *found;
    uint32_t named = 0;
    for (uint32_t k = 0; k < kQBHandlerPrefSlotCount; ++k)
      if (data.handlers[k] == bundleIdentifier) {
        emptySlot(db, data, k);
        ++named;
      }
    // Units that never named the bundle are not written.
    if (!named) continue;
    (void)write(db, unit, data);
    if (named == kQBHandlerPrefSlotCount) SetRoleHandler(db, unit, kQBHandlerPrefAllRoles, 0, _kQBVersionNumberNull);
  }
}

void QBHandlerPref::RemoveAll(_QBDatabase* db) {
  if (!db) return;
  for (VXStoreUnitID unit : allUnits(db)) Remove(db, unit);
}

// Tells whether a handler may be kept for a tag. Only URL schemes and content types have rules
// here; every other tag class is accepted.
bool QBHandlerPref::ValidateHandler(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag, KRStringRef handler) {
  // Schemes, content types and handlers are judged as the store keeps them,
  // lower-cased, so that no spelling slips past and a choice kept once is
  // judged alike when it is read again.
  bool valid = true;
  const std::string stored = folded(kr::utf8(tag));
  if (tagClass && JWTypeEqual(tagClass, key(kURLSchemeTagClass))) {
    // A scheme is refused only in combination with the one handler compared below. "OTPAuth" folds
    // to "otpauth" and matches, yet any other handler for it is still valid.
    static constexpr std::array<std::string_view, 4> kRefusedSchemes = {
        "otpauth", "orvane-otpauth", "otpauth-migration", "orvane-otpauth-migration"};
    bool refused = false;
    for (std::string_view s : kRefusedSchemes) refused = refused || (tag && stored == s);
    valid = !(refused && handler && folded(kr::utf8(handler)) == "com.orvane.systempreferences");
  } else if (tag && tagClass && JWTypeEqual(tagClass, key(kContentTypeTagClass))) {
    Ref<KRStringRef> type = kr::makeString(stored);
    // The context is built around the given database, so the type is judged against the database
    // being loaded or changed.
    QBContext context{Ref<_QBDatabase>(db)};
    valid = !type || Quaybell::BindingEvaluator::ContentTypeBindingAllowsOverride(&context, type.get());
  }
  if (!valid)
    QB_LOG_DEFAULT(log(), "handler preference for %{public}@ for %{public}@ %{public}@ failed validation", handler,
                   tagClass, tag);
  return valid;
}

// ---- The stored form -----------------------------------------------------------------

KRArrayRef QBHandlerPref::CopyHandlers() {
  KRArrayRef result = nullptr;
  _QBWithSecurePreferences([&](KRDictionaryRef preferences) {
    KRTypeRef value = preferences ? KRDictionaryGetValue(preferences, key(kHandlersKey)) : nullptr;
    if (value) {
      // The value belongs to the preferences dictionary, so it is retained to outlive the
      // callback.
      result = static_cast<KRArrayRef>(KRRetain(value));
      // The stored value may not be an array, and its count is read only after the type has been
      // checked.
      const long count = KRGetTypeID(value) == KRArrayGetTypeID() ? long(KRArrayGetCount(result)) : 0;
      QB_LOG_DEBUG(log(), "Handler prefs found; uid = %d; count = %ld;\n", int(geteuid()), count);
    }
  });
  // Missing preferences become an empty array, so Load treats them like a user who has made no
  // choices.
  if (!result) {
    QB_LOG_DEFAULT(log(), "Handler prefs NOT found, will use empty array; uid = %d\n", int(geteuid()));
    result = KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks);
  }
  return result;
}

namespace {

// The tag class and tag an entry is validated with (either may be null).
struct ValidationTag {
  KRStringRef tagClass = nullptr;
  KRStringRef tag = nullptr;
};
ValidationTag validationTag(KRDictionaryRef entry) {
  if (hasKey(entry, "QBHandlerURLScheme")) return {key(kURLSchemeTagClass), stringValue(entry, "QBHandlerURLScheme")};
  if (hasKey(entry, "QBHandlerContentType"))
    return {key(kContentTypeTagClass), stringValue(entry, "QBHandlerContentType")};
  return {stringValue(entry, "QBHandlerContentTagClass"), stringValue(entry, "QBHandlerContentTag")};
}

bool entryIsValid(_QBDatabase* db, KRDictionaryRef entry) {
  const ValidationTag v = validationTag(entry);
  // Without both a class and a tag there is nothing to judge. The entry passes here, and entryTag
  // decides whether it can be loaded.
  if (!v.tagClass || !v.tag) return true;
  // Every slot's handler must pass. One refused handler rejects the whole entry, including its
  // other roles.
  for (size_t k = kQBHandlerPrefSlotCount; k-- > 0;)
    if (KRStringRef handler = stringValue(entry, kRoleKeys[k]))
      if (!QBHandlerPref::ValidateHandler(db, v.tagClass, v.tag, handler)) return false;
  return true;
}

// The entry's tag (interned, owned by the caller) and map, or 0.
VXStringID entryTag(_QBDatabase* db, KRDictionaryRef entry, QBBindingMapID* outMap) {
  if (hasKey(entry, "QBHandlerContentType")) {
    KRStringRef text = stringValue(entry, "QBHandlerContentType");
    *outMap = kQBBindingMapJWX;
    // Types are stored lower-cased, so entries that differ only in letter case share one unit.
    return text ? _QBDatabaseCreateStringForKRString(db, text, true) : 0;
  }
  if (hasKey(entry, "QBHandlerContentTag")) {
    KRStringRef tagClass = stringValue(entry, "QBHandlerContentTagClass");
    KRStringRef text = stringValue(entry, "QBHandlerContentTag");
    // The class is only looked up, not created: a class whose string the database doesn't hold
    // can't belong to one of its binding maps.
    const VXStringID classString = tagClass ? _QBDatabaseGetStringForKRString(db, tagClass, true) : 0;
    const QBBindingMapID map = _QBDatabaseFindBindingMapIndex(db, classString);
    if (!text || map == kQBBindingMapNotFound) return 0;
    *outMap = map;
    // The map decides whether its tags are folded, so that the stored tag matches the spelling
    // other bindings in that map use.
    return _QBDatabaseCreateStringForKRString(db, text, db->schema()->bindingMaps[map].isCaseInsensitive != 0);
  }
  if (hasKey(entry, "QBHandlerURLScheme")) {
    KRStringRef text = stringValue(entry, "QBHandlerURLScheme");
    *outMap = kQBBindingMapURLScheme;
    return text ? _QBDatabaseCreateStringForKRString(db, text, true) : 0;
  }
  return 0;
}

// An entry that is invalid or has no usable tag is skipped, and the rest of the array still loads.
void loadEntry(_QBDatabase* db, KRDictionaryRef entry) {
  if (!entryIsValid(db, entry)) return;
  QBBindingMapID map = kQBBindingMapNotFound;
  const VXStringID tag = entryTag(db, entry, &map);
  if (!tag) return;
  VXStoreUnitID unit = 0;
  if (QBHandlerPref::GetOrAddHandlerPref(db, tag, map, true, &unit)) {
    // A slot whose version is missing, or not a string, keeps the zero version set here.
    std::array<QBVersionNumber, kQBHandlerPrefSlotCount> versions{};
    KRTypeRef stored = KRDictionaryGetValue(entry, key("QBHandlerPreferredVersions"));
    if (stored && KRGetTypeID(stored) == KRDictionaryGetTypeID())
      for (size_t k = 0; k < kQBHandlerPrefSlotCount; ++k)
        if (KRStringRef text = stringValue(static_cast<KRDictionaryRef>(stored), kRoleKeys[k]))
          versions[k] = _QBGetVersionFromString(text);
    // A scheme's unit keeps only the all-roles handler, whichever key named
    // the scheme map: it is how such a unit is written back.
    const size_t lowest = map == kQBBindingMapURLScheme ? kQBHandlerPrefAllRolesSlot : 0;
    // The all-roles slot has the highest index and must be set first, because setting it empties
    // the role slots; set last, it would wipe the roles just loaded. For a scheme the lower bound
    // equals that slot's index, so the loop runs once, for that slot alone.
    for (size_t k = kQBHandlerPrefSlotCount; k-- > lowest;) {
      KRStringRef text = stringValue(entry, kRoleKeys[k]);
      // This creates a reference for the loop itself. SetRoleHandler retains its own, so this one
      // is released after each slot.
      const VXStringID handler = text ? _QBDatabaseCreateStringForKRString(db, text, true) : 0;
      if (!handler) continue;  // a name that cannot be stored clears nothing
      // The slot index becomes the form SetRoleHandler expects: slot 2 gives the bit 4, and the
      // last slot gives the all-roles value.
      const uint32_t roles = k == kQBHandlerPrefAllRolesSlot ? kQBHandlerPrefAllRoles : 1u << k;
      QBHandlerPref::SetRoleHandler(db, unit, roles, handler, versions[k]);
      (void)_VXStringRelease(db->store(), handler);
    }
  }
  (void)_VXStringRelease(db->store(), tag);
}

// The entry of one unit (owned), or null when it has no handler or a string
// cannot be read.
KRDictionaryRef copyEntry(_QBDatabase* db, const QBHandlerPrefData& data) {
  if (!hasAnySlot(data)) return nullptr;
  const QBBindingMapID map = mapOf(db, data);
  Ref<KRStringRef> tag = copyText(db, data.tag);
  // Content types and schemes are saved under keys of their own that already tell the class. The
  // other maps need the class text for entryTag to find the map again.
  Ref<KRStringRef> tagClass = map == kQBBindingMapJWX || map == kQBBindingMapURLScheme ? Ref<KRStringRef>()
                                                                                       : copyText(db, data.tagClass);
  if (!tag || (map != kQBBindingMapJWX && map != kQBBindingMapURLScheme && !tagClass)) return nullptr;
  Ref<KRMutableDictionaryRef> entry = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  Ref<KRMutableDictionaryRef> versions = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (map == kQBBindingMapURLScheme) {
    KRDictionarySetValue(entry.get(), key("QBHandlerURLScheme"), tag.get());
  } else if (map == kQBBindingMapJWX) {
    KRDictionarySetValue(entry.get(), key("QBHandlerContentType"), tag.get());
  } else {
    KRDictionarySetValue(entry.get(), key("QBHandlerContentTag"), tag.get());
    KRDictionarySetValue(entry.get(), key("QBHandlerContentTagClass"), tagClass.get());
  }
  for (size_t k = 0; k < kQBHandlerPrefSlotCount; ++k) {
    if (!data.handlers[k]) continue;
    Ref<KRStringRef> handler = copyText(db, data.handlers[k]);
    // A handler whose text can't be read drops the whole entry, so an incomplete set of roles is
    // never saved as if it were the user's choice.
    if (!handler) return nullptr;
    KRDictionarySetValue(entry.get(), key(kRoleKeys[k]), handler.get());
    // The null version is written as "-", so each saved handler has a matching entry in the
    // versions dictionary.
    Ref<KRStringRef> version = isNull(data.versions[k])
                                   ? Ref<KRStringRef>(KRSTR("-"))
                                   : kr::adopt(_QBVersionNumberCopyStringRepresentation(data.versions[k]));
    KRDictionarySetValue(versions.get(), key(kRoleKeys[k]), version ? version.get() : KRSTR("-"));
  }
  if (KRDictionaryGetCount(versions.get()))
    KRDictionarySetValue(entry.get(), key("QBHandlerPreferredVersions"), versions.get());
  // The local reference is released when the function returns, and this extra one passes to the
  // caller.
  return static_cast<KRDictionaryRef>(KRRetain(entry.get()));
}

}  // namespace

OSStatus QBHandlerPref::Load(_QBDatabase* db, KRArrayRef array) {
  if (!db) return 0;
  // The old units go before the array is checked, so a null or malformed array leaves no handler
  // preferences at all.
  RemoveAll(db);
  if (!array || KRGetTypeID(array) != KRArrayGetTypeID()) return 0;
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(array, i);
    // Elements that aren't dictionaries are skipped, and the status is 0 in every case.
    if (element && KRGetTypeID(element) == KRDictionaryGetTypeID())
      loadEntry(db, static_cast<KRDictionaryRef>(element));
  }
  return 0;
}

// The caller owns the array. It is empty for a null database and null only when the array can't be
// created. Units without handlers, or with strings that can't be read, are left out.
KRArrayRef QBHandlerPref::CopyStoredHandlers(_QBDatabase* db) {
  KRMutableArrayRef array = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  if (!array || !db) return array;
  for (VXStoreUnitID unit : allUnits(db)) {
    const QBHandlerPrefData* data = Get(db, unit);
    if (!data) continue;
    Ref<KRDictionaryRef> entry = kr::adopt(copyEntry(db, *data));
    if (entry) KRArrayAppendValue(array, entry.get());
  }
  return array;
}

// Replaces the units and renews the generation for the tags of both the old and the new set. A tag
// that had a handler before but has none in the array has changed too, and Load alone would leave
// its other bindings with their old generation.
OSStatus QBHandlerPref::Restore(_QBDatabase* db, KRArrayRef array) {
  // The tags of the units as they are now, kept alive through the load.
  std::vector<std::pair<VXStringID, QBBindingMapID>> tags;
  // Load frees these units and with them possibly the last reference to a tag. Each tag is
  // therefore retained here and released after the final update.
  for (VXStoreUnitID unit : allUnits(db))
    if (const QBHandlerPrefData* data = Get(db, unit); data && _VXStringRetain(db->store(), data->tag) == 0)
      tags.emplace_back(data->tag, mapOf(db, *data));
  const OSStatus status = Load(db, array);
  for (VXStoreUnitID unit : allUnits(db))
    if (const QBHandlerPrefData* data = Get(db, unit)) UpdateBindingGenerationForTag(db, data->tag, mapOf(db, *data));
  for (const auto& [tag, map] : tags) {
    UpdateBindingGenerationForTag(db, tag, map);
    (void)_VXStringRelease(db->store(), tag);
  }
  return status;
}

namespace {

// Writes the units' stored form with write (given the key and the array):
// 0 or the status of the write's failure.
OSStatus saveStoredHandlers(_QBDatabase* db, int (*write)(KRStringRef, KRArrayRef)) {
  Ref<KRArrayRef> array = kr::adopt(QBHandlerPref::CopyStoredHandlers(db));
  if (!array) Quaybell::raiseAssertionFailure("OSStatus QBHandlerPref::Save(_QBDatabase *)", "QBPrefs",
                                              "Failed to create empty KRArray.");
  const int failure = write(key(kHandlersKey), array.get());
  if (!failure) return 0;
  QB_LOG_ERROR(log(), "The handler preferences could not be written: %{public}s", std::strerror(failure));
  // The errno value is first translated to the platform's own POSIX error code, because the two
  // numberings differ for some errors.
  return _QBGetOSStatusFromPOSIXErrorCode(RZPOSIXErrorFromLinuxErrno(failure));
}

}  // namespace

// Differs from SaveToJournal only in where the array goes: here it is set in the secure
// preferences, there it is handed to the journal.
OSStatus QBHandlerPref::Save(_QBDatabase* db) {
  return saveStoredHandlers(db, [](KRStringRef name, KRArrayRef array) {
    return _QBWithMutableSecurePreferences(
        [&](KRMutableDictionaryRef preferences) { KRDictionarySetValue(preferences, name, array); });
  });
}

OSStatus QBHandlerPref::SaveToJournal(_QBDatabase* db) {
  return saveStoredHandlers(db, [](KRStringRef name, KRArrayRef array) { return _QBJournalSecurePreference(name, array); });
}

// ---- Dump ----------------------------------------------------------------------------

_QBDatabaseTableVisualizationFunctions QBHandlerPref::GetVisualizationFunctions() {
  return {&Quaybell::HandlerPrefs::getSummary, &Quaybell::HandlerPrefs::display, nullptr};
}

// The summary is the unit's tag as a new string that the caller must release.
KRStringRef Quaybell::HandlerPrefs::getSummary(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBHandlerPrefData* data = QBHandlerPref::Get(db, unit);
  return data ? _VXStringCopyKRString(db->store(), data->tag) : nullptr;
}

bool Quaybell::HandlerPrefs::display(QBContext* context, VXStoreTableID, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBHandlerPrefData* found = QBHandlerPref::Get(db, unit);
  if (!found) return false;
  // The record is copied because looking up types and writing strings goes on while it is in use.
  const QBHandlerPrefData data = *found;
  const QBBindingMapID map = mapOf(db, data);
  if (map == kQBBindingMapJWX) {
    JWTypeID type = 0;
    (void)_JWGetActiveTypeForIdentifier(db, data.tag, &type);
    // A type that no declaration binds has no unit to link to: its tag shows as text.
    if (type) {
      Ref<KRStringRef> tag = copyText(db, data.tag);
      writer.string(KRSTR("content type"), writer.link(db->schema()->utypeTable, type, tag.get()).get());
    } else {
      writer.string(KRSTR("content type"), data.tag);
    }
  } else {
    // The labels are indexed by binding map number, and a number past the end of the table shows
    // as "unknown".
    static constexpr std::array<const char*, 8> kKindLabels = {
        "content type", "extension", "OSType", "MIME type", "RZPboard type", "model", "unknown", "URL scheme"};
    writer.string(key(map < kKindLabels.size() ? kKindLabels[map] : "unknown"), data.tag);
  }
  // The primary handler is the all-roles one or, without it, that of the highest filled role slot.
  // It is printed once at the end under "all roles".
  uint32_t primarySlot = kQBHandlerPrefAllRolesSlot;
  if (!data.handlers[primarySlot])
    for (uint32_t k = kQBHandlerPrefRoleSlots; k-- > 0;)
      if (data.handlers[k]) {
        primarySlot = k;
        break;
      }
  const VXStringID primary = data.handlers[primarySlot];
  static constexpr std::array<const char*, kQBHandlerPrefRoleSlots> kRoleLabels = {"none", "viewer", "editor",
                                                                                   "shell", "importer"};
  for (uint32_t k = 0; k < kQBHandlerPrefRoleSlots; ++k) {
    QBVersionNumber version{};
    const VXStringID handler = QBHandlerPref::roleHandler(&data, 1u << k, &version);
    // A role is listed only if its handler differs from the primary, which also hides roles that
    // merely fall back. With A for all roles and B for the editor, the dump shows "editor" B and
    // then "all roles" A.
    if (!handler || handler == primary) continue;
    writer.string(key(kRoleLabels[k]), handler);
    if (!isNull(version))
      writer.string(kr::makeString(std::string(kRoleLabels[k]) + " (bundle ver)").get(),
                    Ref<KRStringRef>(kr::adopt(_QBVersionNumberCopyStringRepresentation(version))).get());
  }
  if (primary) {
    writer.string(KRSTR("all roles"), primary);
    if (!isNull(data.versions[primarySlot]))
      writer.string(KRSTR("all roles (bundle ver)"),
                    Ref<KRStringRef>(kr::adopt(_QBVersionNumberCopyStringRepresentation(data.versions[primarySlot])))
                        .get());
  }
  return true;
}

// ---- Installation --------------------------------------------------------------------

namespace {

// Loading and saving join the database's cleaning and saving when the library installs its bodies.
void installBodies() {
  // Each set of hooks is read, changed in one member and stored again, so that members installed
  // by other code stay as they are.
  Quaybell::Database::CleaningHooks cleaning = Quaybell::Database::cleaningHooks();
  cleaning.loadHandlerPreferences = [](_QBDatabase* db) {
    Ref<KRArrayRef> stored = kr::adopt(QBHandlerPref::CopyHandlers());
    (void)QBHandlerPref::Load(db, stored.get());
    // Reports whether stored preferences were found: true only for an array with at least one
    // element, even if Load rejected its entries.
    return stored && KRGetTypeID(stored.get()) == KRArrayGetTypeID() && KRArrayGetCount(stored.get()) > 0;
  };
  Quaybell::Database::setCleaningHooks(std::move(cleaning));
  Quaybell::Database::SaveHooks save = Quaybell::Database::saveHooks();
  save.saveHandlerPreferences = [](_QBDatabase* db) -> int32_t { return QBHandlerPref::Save(db); };
  Quaybell::Database::setSaveHooks(std::move(save));
  Quaybell::BindingServices bodies = Quaybell::Hooks<Quaybell::BindingServices>::get();
  // Remove returns nothing, so this service answers 0 even for a unit that doesn't exist.
  bodies.QBHandlerPref_Remove = [](_QBDatabase* db, VXStoreUnitID unit) -> OSStatus {
    QBHandlerPref::Remove(db, unit);
    return 0;
  };
  Quaybell::Hooks<Quaybell::BindingServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installHandlerPref() {
  ::installBodies();
}
