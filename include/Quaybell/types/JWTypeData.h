// JWTypeData.h — type units: one declaration of a type identifier (by a
// bundle's Info dictionary, a plug-in, the built-in types bundle or a client),
// its declaration flags, the syntax of declarable identifiers, adding a unit
// from a declaration dictionary, removing one, electing the active declaration
// of an identifier and the priority rule that orders the declarations of one
// identifier.
//
// What a type unit guarantees:
// - It is a 64-byte store format of the "Type" table (Quaybell/tables/
//   QBUnitLayout.h), read in place; a unit of any other length reads as
//   missing. A pointer from the store stays valid until the store changes.
// - It owns one reference to each string it names and its binding-list,
//   property-list and localized-string units; removal releases them.
// - Every unit stands under its identifier in binding map 0 (kind 0), the
//   list in priority order. Exactly one unit of an identifier, the first of
//   that list, is active after each election: only its tags stand in the tag
//   maps and only its conformances (its unit | 3) under its parents in map 0.
//
// Writers (add, remove, election, generation writes) run where the store is
// writable and the caller holds write access (the daemon's execution-context
// writes, or a process that owns its database). Readers run anywhere a
// database is mapped. A nil database, or one without a store, gives -50 where
// a status is returned and nothing otherwise.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBUnitLayout.h"
#include "VXStore/VXStoreBase.h"

class _QBDatabase;

// The unit identifier of a type unit; 0 is none.
typedef uint32_t JWTypeID;

// Declaration flags (the word at offset 8).
typedef uint32_t JWTypeFlags;
enum : JWTypeFlags {
  kJWTypeFlagActive = 0x0001,                 // the active declaration of its identifier
  kJWTypeFlagPublic = 0x0002,                 // the identifier begins with "public."
  kJWTypeFlagOrvaneInternal = 0x0004,         // declared by one of the maker's own bundles
  kJWTypeFlagRelativeIconPath = 0x0008,       // the icon file is the declaration's "_QBIconPath"
  kJWTypeFlagExported = 0x0010,               // exported, else imported
  kJWTypeFlagCore = 0x0020,                   // a built-in declaration of the types bundle
  kJWTypeFlagTrusted = 0x0040,                // the declaring bundle is trusted
  kJWTypeFlagKEXTIcon = 0x0080,               // the icon is a kernel extension's
  kJWTypeFlagHasVersion = 0x0100,             // a numeric "JWTypeVersion"
  kJWTypeFlagWildcard = 0x0200,               // a core declaration's "JWTypeIsWildcard"
  kJWTypeFlagSynthesizedConformance = 0x0400, // set by nothing here; the dump shows it
  kJWTypeFlagOverridesPellmark = 0x0800,      // won an election over a core declaration
  kJWTypeFlagInvalidRedeclaration = 0x1000,   // a foreign namespace's identifier
  kJWTypeFlagDeclaredByExtension = 0x2000,    // the declaring unit is a plug-in unit

  // "core" or "overrides-pellmark".
  kJWTypeFlagsCoreLike = kJWTypeFlagCore | kJWTypeFlagOverridesPellmark,
  // The flags a caller of _JWTypeAddWithDeclarationDictionary may give.
  kJWTypeFlagsOfCaller = kJWTypeFlagOrvaneInternal | kJWTypeFlagExported | kJWTypeFlagCore | kJWTypeFlagTrusted |
                         kJWTypeFlagDeclaredByExtension,
};

struct QB_UNIT_PACKED _JWTypeData {
  uint32_t key;                           // the bindable key in the bindable key map
  uint32_t generation;                    // the binding generation; 1 when added
  JWTypeFlags flags;
  VXStringID identifier;                  // interned lower-cased
  int32_t version;                        // 0 when absent
  VXStoreUnitID declaringUnit;            // bundle unit, or plug-in unit with "declared-by-extension"
  _QBLocalizedStringID localizedDescription;
  VXStringID iconFile;                    // the relative icon path with "rel-icon-path"
  VXStringID iconName;
  VXStringID glyphName;
  QBPlistID icons;                        // the declared icons dictionary
  VXStringID libraryDelegate;
  VXStringID kextIdentifier;              // the kernel extension whose icon the type uses
  VXStoreUnitID tags;                     // binding list: tag class → tags
  VXStoreUnitID conformsTo;               // binding list: the type-identifier class → parents
  VXStringID referenceURL;

  // The kinds of a type unit among bindable identifiers (the low 2 bits).
  static constexpr uint32_t kBindableKind = 0;
  static constexpr uint32_t kConformanceKind = 3;
  static constexpr uint32_t conformanceIdentifier(JWTypeID unit) noexcept { return unit | kConformanceKind; }
  bool isActive() const noexcept { return (flags & kJWTypeFlagActive) != 0; }
};
QB_ASSERT_UNIT_FIELD(_JWTypeData, key, 0, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, generation, 4, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, flags, 8, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, identifier, 12, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, version, 16, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, declaringUnit, 20, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, localizedDescription, 24, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, iconFile, 28, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, iconName, 32, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, glyphName, 36, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, icons, 40, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, libraryDelegate, 44, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, kextIdentifier, 48, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, tags, 52, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, conformsTo, 56, 4);
QB_ASSERT_UNIT_FIELD(_JWTypeData, referenceURL, 60, 4);
QB_ASSERT_UNIT_SIZE(_JWTypeData, 64);

QB_EXTERN_C_BEGIN

// ---- Identifiers ------------------------------------------------------------------

// Components of ASCII letters, digits and "-" separated by ".", at least two,
// each beginning with a letter or digit and not ending in "-"; at least 3
// characters in all. A nil or non-string identifier is invalid.
QB_EXPORT Boolean _JWTypeIdentifierIsValid(KRStringRef identifier);
// At least 5 characters and "dyn." in any letter case first.
QB_EXPORT Boolean _JWTypeIdentifierIsDynamic(KRStringRef identifier);
// Valid and not dynamic.
QB_EXPORT Boolean _JWTypeIdentifierIsDeclarable(KRStringRef identifier);

// ---- Adding and removing -------------------------------------------------------------

// Stores a filled unit as a new unit with a fresh bindable key and
// generation 1 and marks the type declarations changed: 0 with the unit; -50
// without a database; -9493 when the store cannot allocate it.
[[nodiscard]] QB_EXPORT OSStatus _JWTypeAdd(_QBDatabase* db, JWTypeID* outUnit, _JWTypeData data);
// Builds a unit from one declaration dictionary, adds it, binds it under its
// identifier and elects the identifier's active declaration. localizations
// maps a description text to its localizations (may be nil); flags are the
// caller's (kJWTypeFlagsOfCaller, others ignored); declaringUnit is the bundle
// or plug-in unit. 0 and unit 0 for a missing or non-dictionary declaration;
// -10817 for an identifier that is missing, not text or not declarable, or a
// tag or parent list that does not fit; -9493 when the store is full; the
// election's status otherwise. *outUnit receives the unit made (0 when none
// stands); a failed add leaves nothing behind: the unit, its strings and its
// lists are released, and so is every binding made for it.
[[nodiscard]] QB_EXPORT OSStatus _JWTypeAddWithDeclarationDictionary(_QBDatabase* db, KRDictionaryRef declaration,
                                                                   KRDictionaryRef localizations, JWTypeFlags flags,
                                                                   VXStoreUnitID declaringUnit, JWTypeID* outUnit);
// Removes the unit with its bindings, strings and sub-units and elects again
// when it was active: -9499 for a missing unit, else the status of the last
// unbinding step that ran (0 when none ran).
[[nodiscard]] QB_EXPORT OSStatus _JWTypeRemove(_QBDatabase* db, JWTypeID unit);

// ---- Elections and priority ----------------------------------------------------------------

// Elects the active declaration of an identifier (a store string): the first
// unit of its list in map 0. 0, or -10815 when a unit vanished during the
// election, or the store's status of a failed write. A failing election
// leaves the previous active unit and its bindings in place.
[[nodiscard]] QB_EXPORT OSStatus _JWUpdateActiveTypeForIdentifier(_QBDatabase* db, VXStringID identifier);
// 1 when A comes first, -1 when B comes first, 0 when neither.
QB_EXPORT int8_t _JWTypeComparePriority(_QBDatabase* db1, const _JWTypeData* a, _QBDatabase* db2,
                                        const _JWTypeData* b);
// Every (tag class, tag) pair of B is one of A's.
QB_EXPORT Boolean _JWTypeTagsAreSuperset(_QBDatabase* db, const _JWTypeData* a, const _JWTypeData* b);

// ---- Declaring bundles ----------------------------------------------------------------------

// The declaring bundle, or for a plug-in's declaration the bundle holding the
// plug-in; *outBundle receives its unit (0 when none).
QB_EXPORT const QBBundleData* _JWTypeGetUltimateDeclaringBundle(_QBDatabase* db, const _JWTypeData* data,
                                                                QBBundleID* outBundle);
// The plug-in's base data with "declared-by-extension", else the declaring
// bundle's (both begin with the common bundle base); NULL when missing.
QB_EXPORT const QBBundleBaseData* _JWTypeGetBundleBaseData(_QBDatabase* db, const _JWTypeData* data);

// ---- Reading --------------------------------------------------------------------------------

// The unit's bytes, or NULL when the type table has no such unit.
QB_EXPORT const _JWTypeData* _JWTypeGet(_QBDatabase* db, JWTypeID unit);
// Calls block with each type unit of the identifier (a store string) in the
// order of its list, best first, skipping conformance entries, claims and
// units that no longer exist, until the block sets stop. Nothing happens for
// a nil block, a zero string or a nil database.
QB_EXPORT void _JWEnumerateTypesForIdentifier(
    _QBDatabase* db, VXStringID identifier,
    VXBlock<void(JWTypeID unit, const _JWTypeData* data, bool* stop)> block);
QB_EXPORT void _JWTypeSetGeneration(_QBDatabase* db, JWTypeID unit, uint32_t generation);
// 0 for a missing unit.
QB_EXPORT uint32_t _JWTypeGetGeneration(_QBDatabase* db, JWTypeID unit);

// The type table's dump hooks: Quaybell::JWXs::getSummary, display and
// copyBindingForVisualization.
QB_EXPORT void _JWTypeGetVisualizationFunctions(_QBDatabaseTableVisualizationFunctions* outFunctions);

QB_EXTERN_C_END
