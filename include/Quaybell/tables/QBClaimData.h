// QBClaimData.h — claim units: one document-type or URL-type declaration of
// a bundle (the types or schemes it opens, in which role, at which rank),
// their flags, roles and handler ranks.
//
// A claim unit of the "Claim" table is a 44-byte store format
// (QBUnitLayout.h). It owns its localized names, strings, string array and
// binding list, and is owned by its bundle (the bundle unit's claims array).
// Its identifier has the low 2 bits clear, so that its bindable identifier is
// the unit with kind 2 (unit | 2); its key maps back to it in the bindable
// key map. A pointer from _QBClaimGet stays valid until the store changes.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "Quaybell/tables/QBUnitLayout.h"
#include "VXStore/VXStoreBase.h"

class _QBDatabase;

// Claim flags.
typedef uint32_t QBClaimFlags;
enum : QBClaimFlags {
  kQBClaimFlagDefaultHandler = 0x1,            // the maker's default handler
  kQBClaimFlagUnoverridableDefault = 0x2,      // …that the user may not override
  kQBClaimFlagOrvaneInternal = 0x4,            // from the maker's own build
  kQBClaimFlagPackage = 0x8,                   // the claimed items are packages
  kQBClaimFlagLegacyWildcard = 0x10,           // claims every type
  kQBClaimFlagDocumentType = 0x20,
  kQBClaimFlagURLType = 0x40,
  kQBClaimFlagPrivateURLScheme = 0x80,
  kQBClaimFlagAlwaysAvailable = 0x100,
  kQBClaimFlagResolvesCloudConflicts = 0x200,
  kQBClaimFlagTypeIdentifierWildcard = 0x400,
  kQBClaimFlagSupportsCollaboration = 0x800,
  kQBClaimFlagIconPathIsRelative = 0x1000,
  kQBClaimFlagDefaultAppsClaim = 0x2000,       // synthesized for default applications
  kQBClaimFlagRelaxedDefaultAppsClaim = 0x4000,
};

// Roles.
typedef uint16_t QBRolesMask;
enum : QBRolesMask {
  kQBRolesNone = 0x1,
  kQBRolesViewer = 0x2,
  kQBRolesEditor = 0x4,
  kQBRolesShell = 0x8,
  kQBRolesImporter = 0x10,   // search-metadata importer
  kQBRolesGenerator = 0x20,  // preview generator
  kQBRolesAll = 0x3F,
};

// Handler ranks, named by _QBHandlerRankNone … _QBHandlerRankOwner.
typedef uint16_t QBHandlerRank;
enum : QBHandlerRank {
  kQBHandlerRankNone = 0,
  kQBHandlerRankAlternate = 1,
  kQBHandlerRankDefault = 2,
  kQBHandlerRankOwner = 3,
};

struct QB_UNIT_PACKED QBClaimData {
  uint32_t key;         // the bindable key in the bindable key map
  uint32_t generation;  // the binding generation; 1 when added
  QBClaimFlags flags;
  QBHandlerRank rank;
  QBRolesMask roles;
  QBBundleID bundle;                     // the claiming bundle (it owns the claim)
  _QBLocalizedStringID localizedNames;   // the declaration's type names
  VXArrayID requiredCapabilities;        // string array
  VXStringID iconFiles;                  // one string, shown as a list of one
  VXStringID iconName;
  VXStringID delegate;
  VXStoreUnitID bindingList;             // the tags by tag class

  // The kind of a claim among bindable identifiers (the low 2 bits).
  static constexpr uint32_t kBindableKind = 2;
  static constexpr uint32_t bindableIdentifier(VXStoreUnitID unit) noexcept { return unit | kBindableKind; }
  bool isDocumentType() const noexcept { return (flags & kQBClaimFlagDocumentType) != 0; }
  bool isURLType() const noexcept { return (flags & kQBClaimFlagURLType) != 0; }
};
QB_ASSERT_UNIT_FIELD(QBClaimData, key, 0, 4);
QB_ASSERT_UNIT_FIELD(QBClaimData, generation, 4, 4);
QB_ASSERT_UNIT_FIELD(QBClaimData, flags, 8, 4);
QB_ASSERT_UNIT_FIELD(QBClaimData, rank, 12, 2);
QB_ASSERT_UNIT_FIELD(QBClaimData, roles, 14, 2);
QB_ASSERT_UNIT_FIELD(QBClaimData, bundle, 16, 4);
QB_ASSERT_UNIT_FIELD(QBClaimData, localizedNames, 20, 4);
QB_ASSERT_UNIT_FIELD(QBClaimData, requiredCapabilities, 24, 4);
QB_ASSERT_UNIT_FIELD(QBClaimData, iconFiles, 28, 4);
QB_ASSERT_UNIT_FIELD(QBClaimData, iconName, 32, 4);
QB_ASSERT_UNIT_FIELD(QBClaimData, delegate, 36, 4);
QB_ASSERT_UNIT_FIELD(QBClaimData, bindingList, 40, 4);
QB_ASSERT_UNIT_SIZE(QBClaimData, 44);

QB_EXTERN_C_BEGIN

// "None", "Alternate", "Default", "Owner".
QB_EXPORT extern const KRStringRef _QBHandlerRankNone;
QB_EXPORT extern const KRStringRef _QBHandlerRankAlternate;
QB_EXPORT extern const KRStringRef _QBHandlerRankDefault;
QB_EXPORT extern const KRStringRef _QBHandlerRankOwner;

// The operations of the claim table. Add stores the record with the next
// bindable key and generation 1, maps the key to the claim's bindable
// identifier and marks the document or URL types changed: -50 without
// database, record or store; -9493 when the unit cannot be allocated; the
// store's status when a write fails, and then no unit is left behind. The
// record's binding list passes to the unit, not yet activated. Remove takes
// the key out, releases what the unit names, deactivates and destroys its
// binding list and frees the unit: -9499 for a missing unit (nothing
// changes), else the status of deactivating its list (0 without one).
[[nodiscard]] QB_EXPORT OSStatus _QBClaimAdd(_QBDatabase* db, const QBClaimData* claimData, VXStoreUnitID* outUnit);
[[nodiscard]] QB_EXPORT OSStatus _QBClaimRemove(_QBDatabase* db, VXStoreUnitID unit);
// Releases what a claim record names but its binding list (its localized
// names, icon and delegate strings, capabilities array): for a record that
// was filled but never stored. Nothing happens without database or record.
QB_EXPORT void _QBClaimDataReleaseContents(_QBDatabase* db, const QBClaimData* claim);
// The unit's address, or NULL (also for a unit whose length is not 44).
QB_EXPORT const QBClaimData* _QBClaimGet(_QBDatabase* db, VXStoreUnitID unit);
// The generation, 0 for a missing unit; the setter writes it into the unit
// in place and does nothing for a missing unit.
QB_EXPORT uint32_t _QBClaimGetGeneration(_QBDatabase* db, VXStoreUnitID unit);
QB_EXPORT void _QBClaimSetGeneration(_QBDatabase* db, VXStoreUnitID unit, uint32_t generation);
QB_EXPORT Boolean _QBClaimFlagsAreWildcard(QBClaimFlags flags);
// 5 shell, 4 editor, 3 viewer, 2 importer or generator, 1 none, else 0.
QB_EXPORT uint32_t _QBGetRoleScore(QBRolesMask roles);
// 0 to 3 for "None" … "Owner" compared without case, 0 for any other string.
QB_EXPORT QBHandlerRank _QBNumericHandlerRankFromHandlerRankString(KRStringRef rank);
// The rank's string, "# (<rank>)" past 3 with the rank taken as a signed
// 16-bit number, so 65535 is "# (-1)" (owned).
QB_EXPORT KRStringRef _QBCopyHandlerRankStringFromNumericHandlerRank(QBHandlerRank rank);
// A new set of the four rank strings (owned).
QB_EXPORT KRSetRef _QBCopyAllHandlerRankStrings(void);

// The "Claim" table's dump hooks: the localized type name, the fields, the
// claim's icon.
QB_EXPORT _QBDatabaseTableVisualizationFunctions _QBClaimGetVisualizationFunctions(void);

QB_EXTERN_C_END
