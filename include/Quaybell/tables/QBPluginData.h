// QBPluginData.h — plug-in units: one per app extension or plug-in bundle
// that registration finds (inside an application, inside a framework, or on
// its own), with its identifiers, extension point, UUID and parent bundle.
//
// A plug-in unit of the "Plugin" table is a 208-byte store format
// (QBUnitLayout.h) whose first 144 bytes are the bundle unit's head
// (QBBundleBaseData, same meanings). It is bound in three binding maps, each
// in the order of _QBPluginComparePriority_BindableComparitor: map 11
// ("PluginBundleIDBinding") under its identifier and its effective
// identifier, map 12 ("PluginProtocolBinding") under its extension-point
// name and raw extension-point identifier, map 13 ("PluginUUIDBinding")
// under its UUID. The unit owns everything it references except its
// container and its parent; it is never changed in place except for the flag
// word of an overridden plug-in, which its override's removal clears.
//
// Adding, removing and unregistering run in the daemon's writes (or in a
// process that owns its database); look-ups, validity and the payloads read
// the store from any thread. A pointer from the store stays valid until the
// store changes. Notifications are posted on the concurrent queue
// "QB plugin notifications/icon cache queue", never while the database is not
// seeded and never with an empty payload.
#pragma once

#include <functional>

#include "Dispatch/Queue.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "Quaybell/tables/QBUnitLayout.h"
#include "VXStore/VXStoreBase.h"

class FSNode;
class _QBDatabase;

// The unit identifier of a plug-in unit; 0 is none.
typedef uint32_t QBPluginID;

// The plug-in flag word (other bits have no meaning).
typedef uint32_t QBPluginFlags;
enum : QBPluginFlags {
  kQBPluginFlagIsInFramework = 0x2,   // "is-in-framework"
  kQBPluginFlagIsOverride = 0x4,      // "is-override": it stands in for the plug-in its effective identifier names
  kQBPluginFlagHasOverride = 0x8,     // "has-override": another plug-in stands in for it
  kQBPluginFlagIsLegacyPlugin = 0x20, // "is-legacy-plugin"
};

// The option bits of a look-up.
typedef uint32_t QBPluginFindOptions;
enum : QBPluginFindOptions {
  kQBPluginFindAcceptOverrides = 0x1,          // accept overriding plug-ins, and prefer them
  kQBPluginFindRegisteredExtensionPoint = 0x2,  // its extension point must be registered for its platform
  kQBPluginFindValid = 0x4,                     // it must pass the validity test without filter
};

// The option of the validity test: a parent application with a parallel
// placeholder is accepted.
enum : uint32_t { kQBPluginValidityAllowParallelPlaceholder = 0x1 };

struct QB_UNIT_PACKED QBPluginData {
  QBBundleBaseData base;
  QBPluginFlags pluginFlags;
  VXStringID identifier;           // the plug-in identifier
  VXStringID effectiveIdentifier;  // an override's: the identifier of the plug-in it overrides; 0 when none
  VXStringID rawExtensionPointIdentifier;  // "RZExtensionPointIdentifier" as the Info dictionary states it
  VXStringID extensionPointName;           // "RZExtensionPointName"
  QBVersionNumber extensionPointVersion;   // "RZExtensionPointVersion"; the null version when none
  VXStringID uuid;                         // the UUID in text form
  QBBundleID parent;                       // the containing application or framework; 0 when stand-alone
  VXArrayID types;                         // the type units it declares; 0 when none
};
QB_ASSERT_UNIT_FIELD(QBPluginData, base, 0, 144);
QB_ASSERT_UNIT_FIELD(QBPluginData, pluginFlags, 144, 4);
QB_ASSERT_UNIT_FIELD(QBPluginData, identifier, 148, 4);
QB_ASSERT_UNIT_FIELD(QBPluginData, effectiveIdentifier, 152, 4);
QB_ASSERT_UNIT_FIELD(QBPluginData, rawExtensionPointIdentifier, 156, 4);
QB_ASSERT_UNIT_FIELD(QBPluginData, extensionPointName, 160, 4);
QB_ASSERT_UNIT_FIELD(QBPluginData, extensionPointVersion, 164, 32);
QB_ASSERT_UNIT_FIELD(QBPluginData, uuid, 196, 4);
QB_ASSERT_UNIT_FIELD(QBPluginData, parent, 200, 4);
QB_ASSERT_UNIT_FIELD(QBPluginData, types, 204, 4);
QB_ASSERT_UNIT_SIZE(QBPluginData, 208);

// The filter of the validity test: (the effective identifier, else the
// identifier; the plug-in's entitlements, or NULL) → whether it may be
// offered. It may do file I/O.
using QBPluginFilter = std::function<bool(KRStringRef identifier, KRDictionaryRef entitlements)>;

QB_EXTERN_C_BEGIN

// The unit's data, or NULL (unit 0, no database, no such unit, a unit of
// another size).
QB_EXPORT const QBPluginData* _QBGetPlugin(_QBDatabase* db, QBPluginID unit);
// The new unit with the data (its registration time set now), bound in
// maps 11, 12 and 13 until a binding fails; 0 without a database or store or
// when it cannot be allocated.
QB_EXPORT QBPluginID _QBPluginAdd(_QBDatabase* db, QBPluginData data);
// Gives back everything the data references and a unit would own (strings,
// arrays, type units, property lists, aliases, localized strings): for data
// that was never stored, or whose unit goes. Nothing for NULL data.
QB_EXPORT void _QBPluginDataReleaseContents(_QBDatabase* db, const QBPluginData* data);
// Removes the unit, its bindings and everything it owns; an override's
// removal gives the plug-in it overrode back its validity. Nothing for unit
// 0, no database or no such unit.
QB_EXPORT void _QBPluginRemove(_QBDatabase* db, QBPluginID unit);
// Takes the unit out of its parent's plug-in list (the parent's list goes
// with its last plug-in), removes it and posts
// "com.orvane.Quaybell.pluginsunregistered" with its payload. 0.
[[nodiscard]] QB_EXPORT OSStatus _QBPluginUnregister(_QBDatabase* db, QBPluginID unit);

// The plug-in with the UUID or identifier (a string; anything else counts as
// none), else the one whose bookmark records the node's path, for the
// platform (0 or 0xFFFFFFFF: any); its data and *outUnit, or NULL and, when
// asked, -10814 "Unable to find this application extension record in the
// Quaybell database.". A null database is an assertion failure.
QB_EXPORT const QBPluginData* _QBPluginFindWithPlatformInfo(_QBDatabase* db, KRTypeRef uuid, KRTypeRef identifier,
                                                            QBPluginFindOptions options, const FSNode* node,
                                                            uint32_t platform, QBPluginID* outUnit,
                                                            kr::Ref<const RZError>* outError);
QB_EXPORT const QBPluginData* _QBPluginFindWithInfo(_QBDatabase* db, KRTypeRef uuid, KRTypeRef identifier,
                                                    QBPluginFindOptions options, const FSNode* node,
                                                    QBPluginID* outUnit, kr::Ref<const RZError>* outError);
// Whether the plug-in may be offered; when not, the reason (a new string)
// in *outReason when given. The filter may be empty.
QB_EXPORT Boolean _QBPluginIsValid(_QBDatabase* db, QBPluginID unit, const QBPluginData* data,
                                   const QBPluginFilter& filter, uint32_t options, kr::Ref<KRStringRef>* outReason);
// Whether the plug-in's extension point is registered for its platform (2
// looks for 6); NO with -10814 otherwise.
[[nodiscard]] QB_EXPORT Boolean _QBPluginCheckExtensionPoint(_QBDatabase* db, QBPluginID unit,
                                                             const QBPluginData* data,
                                                             kr::Ref<const RZError>* outError);
// The SDK-dictionary unit of the plug-in's extension point, or 0 (data may
// be NULL: the unit's is read).
QB_EXPORT QBPlistID _QBPluginGetSDKDictionaryDataUnit(_QBDatabase* db, QBPluginID unit, const QBPluginData* data);
// The plug-in bundle's node (owned), or NULL with the error of resolving its
// bookmark.
QB_EXPORT FSNode* _QBPluginCopyNode(_QBDatabase* db, QBPluginID unit, kr::Ref<const RZError>* outError);

// Adds the plug-in's entry to a notification payload, under its UUID:
// "_QBBundlePath", "KRBundleIdentifier", "RZExtensionIdentifier",
// "QBEffectiveIdentifier" and "KRBundleVersion", each when present. With
// skipTrashed nothing is added for a plug-in in the trash, with
// skipRestricted nothing for the news widget when its extension is
// restricted.
QB_EXPORT void QBPluginAddInfoToPayloadDict(_QBDatabase* db, KRMutableDictionaryRef payload, QBPluginID unit,
                                            Boolean skipTrashed, Boolean skipRestricted);
// Commits the database and posts the named notification with the payload on
// the plug-in notification queue, when the payload has an entry and the
// database is seeded.
QB_EXPORT void QBPluginSendNotification(_QBDatabase* db, KRStringRef name, KRDictionaryRef payload);
// Whether the identifier is "com.orvane.news.widget", without regard to case.
QB_EXPORT Boolean _QBIsNewsWidgetBundleIdentifier(KRStringRef identifier);

// The comparator of the plug-in binding maps: 1 when A ranks above B, -1
// below, 0 equal.
QB_EXPORT int8_t _QBPluginComparePriority_BindableComparitor(_QBDatabase* db, uint32_t a, uint32_t b);

QB_EXPORT _QBDatabaseTableVisualizationFunctions _QBPluginGetVisualizationFunctions(void);

QB_EXTERN_C_END

// "QB plugin notifications/icon cache queue", made once. A C++ function: it
// hands out a queue object.
QB_EXPORT dispatch::Queue _QBGetPluginNotificationAndIconCacheQueue(void);
