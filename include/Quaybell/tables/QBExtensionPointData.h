// QBExtensionPointData.h — extension-point units: one per declaration of a
// named place where plug-ins attach (by a framework or an application), with
// the SDK dictionary that its plug-ins inherit.
//
// An extension-point unit of the "ExtensionPoint" table is a 76-byte store
// format (QBUnitLayout.h), bound under its identifier in binding map 14
// ("ExtensionPointIDBinding"), where the declarations of one identifier stand
// in priority order (a declared version before none, a newer version before
// an older one). The unit owns its identifier and name strings, its SDK
// dictionary and its declaring framework's alias; it is never changed in
// place. Adding and removing run in the daemon's writes and each ends with a
// commit of the database; look-ups and the enumeration read the store from
// any thread and allocate nothing but the enumeration's set. A pointer from
// _QBGetExtensionPointData stays valid until the store changes.
#pragma once

#include <functional>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBUnitLayout.h"
#include "VXStore/VXStoreBase.h"

class _QBDatabase;

// The unit identifier of an extension-point unit; 0 is none.
typedef uint32_t QBExtensionPointID;

// Who may attach to an extension point.
enum : uint32_t {
  kQBExtensionPointTypeInternal = 0,
  kQBExtensionPointTypePublic = 1,
  kQBExtensionPointTypeThirdParty = 2,
};

// The privacy-consent policy of an extension point's plug-ins.
enum : uint32_t {
  kQBExtensionPointConsentDeny = 0,
  kQBExtensionPointConsentPromptContainerPersonality = 1,
  kQBExtensionPointConsentPromptHostPersonality = 2,
};

// Extension-point flags.
enum : uint64_t {
  kQBExtensionPointFlagDiscoverFromHiddenApps = 0x1,  // plug-ins may be discovered from hidden applications
};

struct QB_UNIT_PACKED QBExtensionPointData {
  int32_t registrationTime;  // seconds since 2001, set when the unit is added
  VXStringID identifier;     // the unit's key in map 14
  QBVersionNumber version;   // all zero when the declaration gives none
  VXStringID name;
  uint32_t platform;            // as plug-ins record it (System/LoaderPlatform.h)
  QBPlistID sdkDictionary;      // inherited by the point's plug-ins
  QBAliasID declaringFramework;  // 0 when none
  uint32_t parent;              // the declaring bundle unit; 0 when none
  uint32_t type;                // kQBExtensionPointType…
  uint32_t privacyConsentPolicy;  // kQBExtensionPointConsent…
  uint64_t flags;
};
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, registrationTime, 0, 4);
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, identifier, 4, 4);
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, version, 8, 32);
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, name, 40, 4);
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, platform, 44, 4);
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, sdkDictionary, 48, 4);
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, declaringFramework, 52, 4);
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, parent, 56, 4);
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, type, 60, 4);
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, privacyConsentPolicy, 64, 4);
QB_ASSERT_UNIT_FIELD(QBExtensionPointData, flags, 68, 8);
QB_ASSERT_UNIT_SIZE(QBExtensionPointData, 76);

// The block of _QBEnumerateExtensionPoints.
using QBExtensionPointVisitor = std::function<void(QBExtensionPointID unit, const QBExtensionPointData* data, bool* stop)>;

QB_EXTERN_C_BEGIN

// The new unit with the data (its registration time set now), bound in map
// 14 and committed; 0 without a database or when it cannot be allocated.
QB_EXPORT QBExtensionPointID _QBExtensionPointAdd(_QBDatabase* db, QBExtensionPointData data);
// Removes the unit and what it owns, then commits (also for a unit that
// does not exist); nothing for unit 0 or no database.
QB_EXPORT void _QBExtensionPointRemove(_QBDatabase* db, QBExtensionPointID unit);
// The unit's data, or NULL (unit 0, no database, a unit of another size).
QB_EXPORT const QBExtensionPointData* _QBGetExtensionPointData(_QBDatabase* db, QBExtensionPointID unit);
// The highest-priority declaration of the identifier for exactly that
// platform and parent (any parent for 0): 0 with the unit and data (either
// out-parameter may be NULL), else -10814. The identifier is looked up
// without adding it to the store's strings.
[[nodiscard]] QB_EXPORT OSStatus _QBExtensionPointFindWithIdentifier(_QBDatabase* db, KRStringRef identifier,
                                                                     uint32_t platform, uint32_t parent,
                                                                     QBExtensionPointID* outUnit,
                                                                     const QBExtensionPointData** outData);
[[nodiscard]] QB_EXPORT OSStatus _QBExtensionPointFindWithStringID(_QBDatabase* db, VXStringID identifier,
                                                                   uint32_t platform, uint32_t parent,
                                                                   QBExtensionPointID* outUnit,
                                                                   const QBExtensionPointData** outData);
// 1 when A ranks above B, -1 below, 0 equal: the same data 0, a missing one
// below, a declaration without version below one with, then the newer
// version.
QB_EXPORT int8_t _QBExtensionPointComparePriority(_QBDatabase* db, const QBExtensionPointData* a,
                                                  const QBExtensionPointData* b);
// The same for units: the comparator of map 14.
QB_EXPORT int8_t _QBExtensionPointComparePriority_BindableComparitor(_QBDatabase* db, uint32_t a, uint32_t b);
// Calls block with the highest-priority declaration of each (identifier,
// platform, parent), in no particular order, until it sets stop.
QB_EXPORT void _QBEnumerateExtensionPoints(_QBDatabase* db, const QBExtensionPointVisitor& block);
QB_EXPORT _QBDatabaseTableVisualizationFunctions _QBExtensionPointGetVisualizationFunctions(void);

QB_EXTERN_C_END
