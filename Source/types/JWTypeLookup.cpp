// Type lookups by identifier and by tag, the well-known types, inherited
// icons and descriptions, known-tag tests and four-character code strings.
#include "types/JWTypeLookup.h"

#include <array>
#include <cstring>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBFourCharCodes.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"
#include "VXStore/VXStoreTable.h"
#include "base/ZKRBuf.h"
#include "database/QBSchema.h"
#include "tables/QBLocalizedString.h"
#include "types/JWNeighbourServices.h"
#include "types/JWTypeCaches.h"
#include "types/JWTypeData.h"

namespace Quaybell::Types {

namespace {

// Texts shorter than this are folded in a stack array by existingString; from 128 bytes on a
// buffer object is used.
constexpr uint32_t kStackFoldCapacity = 128;

// Plain ASCII ranges, independent of the locale; bytes of multi-byte UTF-8 characters are 0x80 or
// more and so never match.
bool isUpperASCII(char c) noexcept { return c >= 'A' && c <= 'Z'; }
char lowerASCII(char c) noexcept { return isUpperASCII(c) ? char(c + ('a' - 'A')) : c; }

// The index of the first ASCII upper-case letter, or the length: eight bytes
// a step, each byte's low seven bits compared with 'A' and 'Z' by adding
// (no carry leaves a byte), bytes with the high bit set never counted; the
// last few bytes one by one.
size_t firstUpperASCII(std::string_view text) noexcept {
  // kOnes repeats a small number in all eight bytes when multiplied by it; kHigh picks the top bit
  // of each byte, where the comparisons below leave their answers.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    // memcpy lets the text start at any address; reading it through a uint64_t pointer would break
    // alignment and aliasing rules.
    std::memcpy(&word, text.data() + i, 8);
    // With the top bits cleared a byte is at most 127, and the larger addend is 63, so a sum
    // reaches at most 190 and cannot carry into its neighbour.
    const uint64_t low = word & ~kHigh;
    // The addends are 63 and 37. 'A' (65) gives 128 and 102: the first sets the top bit, the
    // second does not, so it counts. 'Z' (90) gives 153 and 127 and counts too. '@' (64) gives
    // only 127 in the first sum, and '[' (91) gives 128 in the second, so both are left out. ~word
    // drops bytes that had their top bit set. The break leaves i at the start of the word, and the
    // loop below finds the exact byte.
    if ((low + (0x80 - 'A') * kOnes) & ~(low + (0x80 - 'Z' - 1) * kOnes) & ~word & kHigh) break;
  }
  while (i < text.size() && !isUpperASCII(text[i])) ++i;
  // Equals the length when no capital was found, which is what hasUpperASCII and existingString
  // test for.
  return i;
}

// Whether text, its ASCII letters lower-cased, equals lower (already lower
// case).
bool equalsFolded(std::string_view text, std::string_view lower) noexcept {
  // ASCII folding never changes the number of bytes, so different lengths settle it at once.
  if (text.size() != lower.size()) return false;
  if (text == lower) return true;  // the common case: text already in lower case
  for (size_t i = 0; i < text.size(); ++i)
    if (lowerASCII(text[i]) != lower[i]) return false;
  return true;
}

// The bindable type unit that a binding value names, or null: claims,
// conformance entries and units gone are not types of a tag.
const _JWTypeData* boundType(const _QBDatabase* db, uint32_t value) noexcept {
  // The two low bits of a unit number carry its kind, and 0 is no unit at all; both are tested
  // before the number is used to read the database.
  if (!value || (value & 3) != _JWTypeData::kBindableKind) return nullptr;
  return typeData(db, value);
}

}  // namespace

bool hasUpperASCII(std::string_view bytes) noexcept { return firstUpperASCII(bytes) != bytes.size(); }

// Answers 0 for a null database, for empty or overlong text, when folding fails, and when the
// store lacks the string. Callers treat 0 as "no such type or tag", since nothing can be bound to
// a string that is not stored.
VXStringID existingString(const _QBDatabase* db, std::string_view bytes, bool fold) {
  // Longer texts are never in the store; the check also keeps the length
  // from being cut to 32 bits.
  if (!db || bytes.empty() || bytes.size() > kVXStringMaxLength) return 0;
  const auto length = static_cast<uint32_t>(bytes.size());
  // Without folding the index is set to the length, so the text counts as having nothing to
  // change.
  const size_t firstUpper = fold ? firstUpperASCII(bytes) : bytes.size();
  // Text already in lower case is looked up as it stands.
  if (!fold || firstUpper == bytes.size()) return _VXGetStringForCharacters(db->store(), bytes.data(), length);
  // The bound keeps the copy inside the array. No terminator is written, as the length is passed
  // along.
  if (length < kStackFoldCapacity) {
    char folded[kStackFoldCapacity];
    // The part before the first capital is copied whole and only the rest is folded: for "txT" the
    // first two bytes are copied and the loop starts at index 2.
    std::memcpy(folded, bytes.data(), firstUpper);
    for (size_t i = firstUpper; i < bytes.size(); ++i) folded[i] = lowerASCII(bytes[i]);
    return _VXGetStringForCharacters(db->store(), folded, length);
  }
  ZKRBuf buffer;
  // The last argument asks for the folded form; a buffer that cannot be filled counts as a string
  // not found.
  if (!ZKRBufInitWithBytes(&buffer, bytes.data(), length, true)) return 0;
  return _VXGetStringForCharacters(db->store(), buffer.data(), buffer.length());
}

// Only the caller's text is folded in the comparison, so the class names in the schema table must
// be in lower case to be found. A map whose class is not bound in this database is passed over
// even if its name matches.
QBBindingMapID tagClassMap(const _QBDatabase* db, std::string_view tagClass) noexcept {
  if (!db || tagClass.empty()) return kQBBindingMapNotFound;
  // The schema binds each map's class to the store string of its class name
  // when it opens, and store strings are unique by their bytes: comparing the
  // names answers what comparing the strings would.
  static const std::array<std::string_view, kQBBindingMapCount> names = [] {
    // Maps without a class name keep an empty view, which the search below skips.
    std::array<std::string_view, kQBBindingMapCount> made{};
    for (QBBindingMapID map = 0; map < kQBBindingMapCount; ++map)
      if (const char* name = Schema::kQBBindingInfo[map].tagClass) made[map] = name;
    return made;
  }();
  for (QBBindingMapID map = 0; map < kQBBindingMapCount; ++map)
    if (!names[map].empty() && equalsFolded(tagClass, names[map]) && db->schema()->bindingMaps[map].bindingClass)
      return map;
  return kQBBindingMapNotFound;
}

bool tagClassFolds(_QBDatabase* db, KRStringRef tagClass) {
  auto conforms = [&] {
    // A class that is not an active type in this database does not fold, and neither does one that
    // is active but does not conform to case-insensitive text.
    JWTypeID classUnit = 0;
    return _JWGetActiveTypeForKRStringIdentifier(db, tagClass, &classUnit) &&
           _JWTypeConformsTo(db, classUnit, _JWTypeGetTypeCaseInsensitiveText(db));
  };
  // A class that names a map is the identifier of that map's class name:
  // its answer depends on the map alone.
  const bool named = tagClass && KRGetTypeID(tagClass) == KRStringGetTypeID();
  // Only classes that name a map have a slot in the cache; for others the conformance question is
  // worked out on every call.
  const QBBindingMapID map = named ? tagClassMap(db, kr::utf8(tagClass)) : kQBBindingMapNotFound;
  TypeCaches* caches = map == kQBBindingMapNotFound ? nullptr : typeCaches(db);
  if (!caches) return conforms();
  std::atomic<uint8_t>& slot = caches->tagClassFoldSlot(map);
  // A slot has three states: 0 for not asked yet, and one value each for yes and no, so a "no" is
  // remembered as well. Relaxed order is enough because the byte stands alone and guards no other
  // data.
  if (const uint8_t known = slot.load(std::memory_order_relaxed)) return known == TypeCaches::kFoldYes;
  const bool folds = conforms();
  // Two threads may both answer; they store the same.
  slot.store(folds ? TypeCaches::kFoldYes : TypeCaches::kFoldNo, std::memory_order_relaxed);
  return folds;
}

// Passes on every bound type unit, active or not; callers that want only active ones must test for
// it or use activeTypeForTag.
void enumerateTypesForTag(_QBDatabase* db, QBBindingMapID map, VXStringID tag,
                          VXBlock<void(JWTypeID unit, const _JWTypeData* data, bool* stop)> block) {
  // The map number indexes the schema's array, so it is checked against the count before use.
  if (!db || !tag || map >= kQBBindingMapCount) return;
  _QBDatabaseEnumeratingBindingMap(db, map, tag, [&](uint32_t value, bool* stop) {
    if (const _JWTypeData* data = boundType(db, value)) block(value, data, stop);
  });
}

// The first binding that is a type, conforms to the constraint and is active wins, so the order of
// the bindings decides between several claimants. A constraint of 0 accepts any type.
const _JWTypeData* activeTypeForTag(_QBDatabase* db, QBBindingMapID map, VXStringID tag, JWTypeID conformingTo,
                                    JWTypeID* outUnit) {
  if (!db || !tag || map >= kQBBindingMapCount) return nullptr;
  VXStoreRef store = db->store();
  // The bindings are read in place: nothing below changes the store.
  uint32_t count = 0;
  // The pointer leads into the mapped store and has no alignment promise here, so it is kept as
  // bytes; it is null when the tag has no bindings.
  const auto* values = static_cast<const uint8_t*>(
      _VXArrayGetValuesNoCopy(store, _VXStringBindingGetBindings(store, &db->schema()->bindingMaps[map], tag), &count));
  for (uint32_t i = 0; values && i < count; ++i) {
    const uint8_t* v = values + size_t(i) * 4;
    // Puts the four bytes together with the lowest first, which works at any address and on any
    // byte order: 04 01 00 00 gives 0x104, that is 260.
    const uint32_t unit = uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
    const _JWTypeData* data = boundType(db, unit);
    if (!data || (conformingTo && !_JWTypeConformsTo(db, unit, conformingTo)) || !data->isActive()) continue;
    // Written only on success; after a null return the caller's variable still holds what it held
    // before.
    if (outUnit) *outUnit = unit;
    return data;
  }
  return nullptr;
}

const _JWTypeData* activeTypeForExtension(_QBDatabase* db, std::string_view extension, JWTypeID conformingTo,
                                          JWTypeID* outUnit) {
  // The extension is folded whatever its case, so "TXT" and "txt" give the same type. An extension
  // the store does not hold becomes 0 and ends as null in activeTypeForTag.
  return activeTypeForTag(db, kQBBindingMapExtension, existingString(db, extension, true), conformingTo, outUnit);
}

namespace {

bool isASCIILetterOrDigit(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Recognises a known extension followed by a dash and a random tail: "pdf-a1B2c3D4" has 12 units,
// its last dash is at index 3, the tail has 8 letters and digits, and so the answer rests on
// whether "pdf" has an active type.
bool extensionLooksLikeAppendedRandomness(_QBDatabase* db, std::string_view extension, size_t utf16Length) {
  // The limits are in UTF-16 units and the view is in UTF-8 bytes, which is why the length comes
  // in separately: the two differ for text beyond ASCII.
  if (utf16Length < 12 || utf16Length > 128) return false;
  // The last dash is taken, so an extension that itself contains dashes stays whole in front of
  // the tail. A dash at index 0 would leave no extension to look up.
  const size_t dash = extension.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  const std::string_view random = extension.substr(dash + 1);
  if (random.empty() || random.size() > 20) return false;
  for (char c : random)
    if (!isASCIILetterOrDigit(c)) return false;
  return activeTypeForExtension(db, extension.substr(0, dash), 0, nullptr) != nullptr;
}

}  // namespace Quaybell::Types

using namespace Quaybell;
using namespace Quaybell::Types;

namespace {

// The null test must come first, as the type of a null object cannot be asked.
bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

_QBDatabase* databaseOf(QBContext* context) { return context ? context->db.get() : nullptr; }

}  // namespace

// ---- By identifier ------------------------------------------------------------------

const _JWTypeData* _JWGetActiveTypeForIdentifier(_QBDatabase* db, VXStringID identifier, JWTypeID* outUnit) {
  // Cleared before anything else, so a failed lookup gives 0 and not an old value.
  if (outUnit) *outUnit = 0;
  if (!db || !identifier) return nullptr;
  TypeCaches* caches = typeCaches(db);
  if (caches) {
    // The cache answers 0 for an identifier it does not hold. A cached unit is still read from the
    // database, and one that no longer gives data falls through to the full search.
    if (const JWTypeID cached = caches->activeType(identifier)) {
      if (const _JWTypeData* data = typeData(db, cached)) {
        if (outUnit) *outUnit = cached;
        return data;
      }
    }
  }
  const _JWTypeData* found = nullptr;
  JWTypeID foundUnit = 0;
  // Several units may share an identifier; the first active one is taken, and returning without
  // setting stop moves on to the next.
  _JWEnumerateTypesForIdentifier(db, identifier, [&](JWTypeID unit, const _JWTypeData* data, bool* stop) {
    if (!data->isActive()) return;
    found = data;
    foundUnit = unit;
    *stop = true;
  });
  // Only a hit is cached, so an identifier without an active type is searched for again on each
  // call.
  if (found && caches) caches->setActiveType(identifier, foundUnit);
  if (outUnit) *outUnit = foundUnit;
  return found;
}

const _JWTypeData* _JWGetActiveTypeForKRStringIdentifier(_QBDatabase* db, KRStringRef identifier,
                                                         JWTypeID* outUnit) {
  // This return and the one below leave outUnit unwritten, unlike _JWGetActiveTypeForIdentifier,
  // so callers that read the unit without testing the result must set it to 0 first.
  if (!isString(identifier)) return nullptr;
  // Folded before the lookup, so "Public.JPEG" finds the type stored as "public.jpeg".
  const VXStringID string = existingString(db, kr::utf8(identifier), true);
  if (!string) return nullptr;
  return _JWGetActiveTypeForIdentifier(db, string, outUnit);
}

void _JWEnumerateTypesForKRStringIdentifier(_QBDatabase* db, KRStringRef identifier,
                                            VXBlock<void(JWTypeID unit, const _JWTypeData* data, bool* stop)> block) {
  if (!isString(identifier)) return;
  // Inactive types are passed to the block as well; a text the store lacks means no call at all.
  if (const VXStringID string = existingString(db, kr::utf8(identifier), true))
    _JWEnumerateTypesForIdentifier(db, string, block);
}

void _JWEnumerateActiveTypes(_QBDatabase* db, VXBlock<void(JWTypeID unit, const _JWTypeData* data, bool* stop)> block) {
  if (!db) return;
  _VXStoreEnumerateUnits(db->store(), db->schema()->utypeTable,
                         [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool* stop) {
                           // A unit of any other size is not this structure and is skipped before
                           // the cast, which would otherwise read past its end.
                           if (length != sizeof(_JWTypeData)) return;
                           const auto* data = static_cast<const _JWTypeData*>(bytes);
                           // The block gets the store's own stop flag, so setting it ends the
                           // whole enumeration.
                           if (data->isActive()) block(unit, data, stop);
                         });
}

// ---- By tag ---------------------------------------------------------------------------

namespace {

// The map of a tag class and the store string of the tag in it; false when
// the store knows neither.
// The map of a tag class: by the address of a map's class name as a
// constant string first (constant strings are unique by their text, so the
// exported class constants are these), then by the name's text.
QBBindingMapID mapOfClass(const _QBDatabase* db, KRStringRef tagClass) {
  static const std::array<KRStringRef, kQBBindingMapCount> constants = [] {
    // Maps without a class name stay null here. They cannot match by address, because tagInMap has
    // already refused a null class.
    std::array<KRStringRef, kQBBindingMapCount> made{};
    for (QBBindingMapID map = 0; map < kQBBindingMapCount; ++map)
      if (const char* name = Schema::kQBBindingInfo[map].tagClass) made[map] = kr::constantString(name);
    return made;
  }();
  for (QBBindingMapID map = 0; map < kQBBindingMapCount; ++map)
    if (constants[map] == tagClass && db->schema()->bindingMaps[map].bindingClass) return map;
  // Reached by class strings built at run time or written in another case, which have a different
  // address from the constant.
  return tagClassMap(db, kr::utf8(tagClass));
}

bool tagInMap(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag, QBBindingMapID* outMap, VXStringID* outTag) {
  // Both arguments are proved to be strings here, which mapOfClass and the text conversions below
  // rely on.
  if (!db || !isString(tagClass) || !isString(tag)) return false;
  const QBBindingMapID map = mapOfClass(db, tagClass);
  if (map == kQBBindingMapNotFound) return false;
  *outMap = map;
  *outTag = existingString(db, kr::utf8(tag), db->schema()->bindingMaps[map].isCaseInsensitive);
  // A tag the store does not hold cannot be bound, so 0 ends the search. outMap has been written
  // by then, so callers may use the outputs only after true.
  return *outTag != 0;
}

}  // namespace

void _JWEnumerateTypesForTag(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag,
                             VXBlock<void(JWTypeID unit, const _JWTypeData* data, bool* stop)> block) {
  QBBindingMapID map = 0;
  VXStringID string = 0;
  // An unknown class or tag makes no call to the block; otherwise inactive types are included, as
  // in enumerateTypesForTag.
  if (tagInMap(db, tagClass, tag, &map, &string)) enumerateTypesForTag(db, map, string, block);
}

const _JWTypeData* _JWTypeGetActiveIdentifierForTag(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag,
                                                    JWTypeID conformingTo, JWTypeID* outUnit) {
  QBBindingMapID map = 0;
  VXStringID string = 0;
  // A miss leaves outUnit as it was, here as in activeTypeForTag.
  if (!tagInMap(db, tagClass, tag, &map, &string)) return nullptr;
  return activeTypeForTag(db, map, string, conformingTo, outUnit);
}

// ---- Well-known types -----------------------------------------------------------------

JWTypeID _JWTypeGetCachedType(_QBDatabase* db, KRStringRef identifier, JWWellKnownType slot) {
  // The slot indexes the cache, so an out-of-range value is refused first.
  if (slot >= kJWWellKnownTypeCount) return 0;
  TypeCaches* caches = typeCaches(db);
  // Without caches the answer is 0 even for a type that exists; no lookup is made.
  if (!caches) return 0;
  std::atomic<uint32_t>& cached = caches->wellKnownSlot(slot);
  // A filled slot answers without looking at the identifier, so a slot must always be used with
  // the same identifier. 0 means not found yet: a missing type is looked up again on each call.
  if (const JWTypeID unit = cached.load(std::memory_order_relaxed)) return unit;
  JWTypeID unit = 0;
  (void)_JWGetActiveTypeForKRStringIdentifier(db, identifier, &unit);
  // Two threads may both look it up; they store the same unit.
  if (unit) cached.store(unit, std::memory_order_relaxed);
  return unit;
}

// Ties each getter to one slot and one identifier. Giving two getters the same slot would let the
// first lookup answer for both.
#define JW_WELL_KNOWN_TYPE(getter, slot, identifier) \
  JWTypeID getter(_QBDatabase* db) { return _JWTypeGetCachedType(db, KRSTR(identifier), slot); }

JW_WELL_KNOWN_TYPE(_JWTypeGetTypeApplication, kJWWellKnownApplication, "com.orvane.application")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeUnixExecutable, kJWWellKnownUnixExecutable, "public.unix-executable")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeWindowsExecutable, kJWWellKnownWindowsExecutable, kJWTypeWindowsExecutableIdentifier)
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeLocalizableNameBundle, kJWWellKnownLocalizableNameBundle,
                   "com.orvane.localizable-name-bundle")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeData, kJWWellKnownData, "public.data")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeFolder, kJWWellKnownFolder, "public.folder")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypePackage, kJWWellKnownPackage, "com.orvane.package")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeResolvable, kJWWellKnownResolvable, "com.orvane.resolvable")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeDirectory, kJWWellKnownDirectory, "public.directory")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeAVCHDCollection, kJWWellKnownAVCHDCollection, "public.avchd-collection")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeCaseInsensitiveText, kJWWellKnownCaseInsensitiveText, "public.case-insensitive-text")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeVolume, kJWWellKnownVolume, "public.volume")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeSymbolicLink, kJWWellKnownSymbolicLink, "public.symlink")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeAliasFile, kJWWellKnownAliasFile, "com.orvane.alias-file")
JW_WELL_KNOWN_TYPE(_JWTypeGetTypeDataContainer, kJWWellKnownDataContainer, "com.orvane.data-container")

#undef JW_WELL_KNOWN_TYPE

// ---- Inherited values -------------------------------------------------------------------

namespace {

bool typeHasIconFile(const JWTypeSearchInfo* info) { return info->data->iconFile != 0; }

// The unit itself when it has an icon file, else its nearest ancestor that has.
const _JWTypeData* nearestWithIcon(_QBDatabase* db, JWTypeID unit, const _JWTypeData* data, JWTypeID* outUnit) {
  // The type's own icon is preferred, so the search through ancestors runs only when it has none.
  if (data->iconFile) {
    *outUnit = unit;
    return data;
  }
  // Null when no type in the hierarchy has an icon file; the caller must test for that before it
  // uses the unit.
  return _JWTypeSearchConformsToTypes(db, unit, typeHasIconFile, nullptr, outUnit);
}

}  // namespace

const _JWTypeData* _JWGetActiveTypeWithIconForRZStringIdentifier(_QBDatabase* db, KRStringRef identifier,
                                                                 JWTypeID* outUnit) {
  JWTypeID unit = 0;
  const _JWTypeData* found = nullptr;
  if (const _JWTypeData* active = _JWGetActiveTypeForKRStringIdentifier(db, identifier, &unit)) {
    // unit goes in by value as the starting point and is overwritten through the pointer with the
    // type that owns the icon, which may be an ancestor.
    found = nearestWithIcon(db, unit, active, &unit);
  } else if (JWTypeIsDynamic(identifier)) {
    (void)_JWDynamicEnumerateParentIdentifiers(identifier, [&](KRStringRef parent, bool* stop) {
      JWTypeID parentUnit = 0;
      const _JWTypeData* declared = _JWGetActiveTypeForKRStringIdentifier(db, parent, &parentUnit);
      // A parent with no active type is passed over and the enumeration goes on.
      if (!declared) return;
      found = nearestWithIcon(db, parentUnit, declared, &unit);
      // Stops only once an icon is found; a declared parent without one, in itself or its
      // ancestors, leaves the next parent to be tried.
      if (found) *stop = true;
    });
  }
  if (!found || !found->iconFile) return nullptr;
  // Filled in only on success, and with the unit that has the icon, not the one that was asked
  // about.
  if (outUnit) *outUnit = unit;
  return found;
}

KRMutableArrayRef _JWTypeGetIconNames(_QBDatabase* db, const _JWTypeData* data) {
  if (!db || !data) return nullptr;
  // A type without an icon file gives an empty array, while null is kept for missing arguments.
  // The caller owns the array.
  KRMutableArrayRef names = KRArrayCreateMutable(nullptr, 1, &kKRTypeArrayCallBacks);
  if (kr::Ref<KRStringRef> file = stringText(db, data->iconFile)) KRArrayAppendValue(names, file.get());
  return names;
}

KRStringRef _JWTypeGetIconName(_QBDatabase* db, const _JWTypeData* data) {
  // The reference is handed to the caller to release; a null database or type gives null.
  return db && data ? stringText(db, data->iconName).leak() : nullptr;
}

KRStringRef _JWTypeGetGlyphName(_QBDatabase* db, const _JWTypeData* data) {
  return db && data ? stringText(db, data->glyphName).leak() : nullptr;
}

namespace {

// Carries the answer out of the search callback, which can return only true or false; it travels
// as the search's untyped context.
struct DescriptionSearch {
  _QBLocalizedStringID found = 0;
};

bool _JWGetLocalizedDescriptionImpl(const JWTypeSearchInfo* info) {
  const _QBLocalizedStringID description = info->data->localizedDescription;
  // A description number alone is not enough: if its localized string cannot be read, false sends
  // the search on to the next type up.
  if (!description || !LocalizedString::Get(info->db, description)) return false;
  // The cast checks nothing, so this callback may be used only with a DescriptionSearch as the
  // context.
  static_cast<DescriptionSearch*>(info->context)->found = description;
  return true;
}

}  // namespace

_QBLocalizedStringID _JWGetLocalizedDescription(_QBDatabase* db, JWTypeID unit) {
  DescriptionSearch search;
  (void)_JWTypeSearchConformsToTypes(db, unit, _JWGetLocalizedDescriptionImpl, &search, nullptr);
  // Still 0 when no type on the way had a readable description.
  return search.found;
}

// ---- Known tags ----------------------------------------------------------------------

namespace {

// The map binds a string with exactly these bytes (a case-insensitive map
// finds its key by the folded text; the key itself must match).
bool mapBindsExactly(_QBDatabase* db, QBBindingMapID map, const char* bytes, uint32_t length) {
  // Empty text is never bound, and a null database comes from a null context by way of databaseOf.
  if (!db || !length) return false;
  VXStringID key = 0;
  VXArrayID list = 0;
  if (!VXStringBindingFindStringAndBindings(db->store(), &db->schema()->bindingMaps[map], bytes, length, &key, &list))
    return false;
  uint32_t keyLength = 0;
  const char* keyBytes = _VXStringGetCharacters(db->store(), key, &keyLength);
  // The stored key is compared byte by byte, so "Public.Data" is refused when the key is
  // "public.data", even though the map's lookup may have found it.
  return list && keyBytes && keyLength == length && std::string_view(keyBytes, keyLength) == std::string_view(bytes, length);
}

}  // namespace

Boolean _QBIsKnownJWX(QBContext* context, KRStringRef text) {
  if (!isString(text)) return false;
  const std::string_view bytes = kr::utf8(text);
  // Identifiers must match exactly, case included; extensions below are matched in folded form.
  return mapBindsExactly(databaseOf(context), kQBBindingMapJWX, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Boolean _QBIsKnownExtensionKRString(QBContext* context, KRStringRef extension) {
  if (!isString(extension)) return false;
  KRStringInlineBuffer buffer;
  // The range covers the whole string, so the buffer form below sees all of the extension.
  KRStringInitInlineBuffer(extension, &buffer, KRRangeMake(0, KRStringGetLength(extension)));
  return _QBIsKnownExtensionInlineBuffer(context, &buffer);
}

Boolean _QBIsKnownExtensionInlineBuffer(QBContext* context, KRStringInlineBuffer* buffer) {
  _QBDatabase* db = databaseOf(context);
  // An empty range is refused here, before a text buffer is made.
  if (!db || !buffer || buffer->rangeToBuffer.length <= 0) return false;
  ZKRBuf text;
  if (!ZKRBufInitWithKRStringInlineBuffer(&text, buffer, true)) return false;
  // The null outputs say that only the presence of the key matters; the bindings are not read and
  // no type needs to be active.
  return VXStringBindingFindStringAndBindings(db->store(), &db->schema()->bindingMaps[kQBBindingMapExtension],
                                              text.data(), text.length(), nullptr, nullptr);
}

Boolean _JWExtensionLooksLikeAppendedRandomness(QBContext* context, KRStringRef extension) {
  if (!isString(extension)) return false;
  // Passes the UTF-8 text for parsing and the string's own length for the limits, which are
  // counted in UTF-16 units.
  return extensionLooksLikeAppendedRandomness(databaseOf(context), kr::utf8(extension),
                                              static_cast<size_t>(KRStringGetLength(extension)));
}

// ---- Four-character codes --------------------------------------------------------------

OSType JWGetOSTypeFromString(KRStringRef text) { return _QBGetRawOSTypeForPossibleString(text); }

KRStringRef JWCreateStringForOSType(OSType code) {
  ZKRBuf buffer;
  ZKRBufInitWithOSType(&buffer, code);
  return KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(buffer.data()), buffer.length(),
                                 kKRStringEncodingUTF8, false);
}

KRStringRef _QBCopyStringForOSType(OSType code) {
  if (!code) return KRStringCreateCopy(nullptr, KRSTR("????"));
  // The highest byte comes first whatever the machine's byte order, so 0x54455854 becomes "TEXT".
  const uint8_t bytes[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
  // Mac Roman gives a character to each of the 256 byte values, so codes with bytes of 0x80 and
  // above convert too; as UTF-8 many of them would be malformed.
  return KRStringCreateWithBytes(nullptr, bytes, 4, kKRStringEncodingMacRoman, false);
}

// ---- Validators ----------------------------------------------------------------------

namespace {

// Runs test with a context of the default service domain; false when none opens.
template <class Test>
bool withDefaultContext(Test&& test) {
  QBContext context;
  // A non-zero status means the context was not set up, so the function leaves without destroying
  // it.
  if (_QBContextInit(&context)) return false;
  // The answer is taken as a plain bool before the context goes away; a test must not keep
  // anything that points into the context.
  const bool answer = test(&context);
  _QBContextDestroy(&context);
  return answer;
}

}  // namespace

bool QBTypeValidator::ValidateFileType(OSType code) {
  if (!code || code == 0x3F3F3F3F) return false;
  return withDefaultContext([&](QBContext* context) {
    ZKRBuf text;
    ZKRBufInitWithOSType(&text, code);
    return neighbourServices()._QBIsKnownFileTypeCode(context, &text) != 0;
  });
}

bool QBTypeValidator::ValidateExtension(KRStringRef extension) {
  if (!extension) return false;
  // The test for being a string is made inside the called function, which answers false for other
  // objects.
  return withDefaultContext([&](QBContext* context) { return _QBIsKnownExtensionKRString(context, extension) != 0; });
}

bool QBTypeValidator::ValidateMIMEType(KRTypeRef type) {
  if (!isString(type)) return false;
  return withDefaultContext([&](QBContext* context) {
    ZKRBuf text;
    // The view points into the string's text, so the string has to outlive it; the caller's
    // reference covers the whole call.
    const std::string_view bytes = kr::utf8(static_cast<KRStringRef>(type));
    (void)ZKRBufInitWithBytes(&text, bytes.data(), static_cast<uint32_t>(bytes.size()), false);
    return neighbourServices()._QBIsKnownMIMEType(context, &text) != 0;
  });
}

// Accepts any object and answers false for one that is not a string. The match is exact, as in
// _QBIsKnownJWX, so an identifier in another case is not valid here.
bool QBTypeValidator::ValidateJWX(KRTypeRef identifier) {
  if (!isString(identifier)) return false;
  return withDefaultContext(
      [&](QBContext* context) { return _QBIsKnownJWX(context, static_cast<KRStringRef>(identifier)) != 0; });
}
