// Plug-in units: adding, removing and unregistering them, their priority,
// finding them by identifier, UUID or location, their validity with the
// reason, their extension point, the payloads and notifications that tell
// other processes about removed plug-ins, and their dump.
#include "tables/QBPluginData.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "Quaybell/tables/QBPlist.h"
#include "System/LoaderPlatform.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStringBinding.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBInvalidParameter.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundlePredicates.h"
#include "tables/QBLocalization.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBPluginServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBSecurityServices.h"
#include "tables/QBSettingsServices.h"
#include "tables/QBTypeServices.h"
#include "tables/QBUnitLayout.h"
#include "tables/QBBodies.h"

namespace Quaybell::Plugins {

namespace {

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// Stands for no platform test. _QBPluginFindWithPlatformInfo turns a platform of 0 into this
// value, so its callers may pass either to search without regard to platform.
constexpr uint32_t kAnyPlatform = 0xFFFFFFFF;
// The platform that wins a tie in the priority comparison, and the base platform that invalidity()
// demands of a plug-in with a parent, unless its platform is 0, 1, 2 or 6.
constexpr uint32_t kHaldenOS = 1;

VXStoreTableID pluginTable(const _QBDatabase* db) { return db->schema()->pluginTable; }

// Gives NULL for a NULL database as well as for a unit that is not there. The pointer leads into
// the store, so take what is needed from it before a call that may move or free units.
const QBBundleData* bundleData(_QBDatabase* db, QBBundleID unit) {
  return db ? unitData<QBBundleData>(db, db->schema()->bundleTable, unit) : nullptr;
}

// An ID of 0 gives an empty reference without touching the database; for any other ID the database
// must not be NULL. The string is a copy that the reference owns, so it outlives the release of
// the stored string.
kr::Ref<KRStringRef> text(_QBDatabase* db, VXStringID string) {
  return string ? kr::adopt(_VXStringCopyKRString(db->store(), string)) : nullptr;
}

// A look-up argument as text (borrowed from it): anything but a string is
// none.
std::string_view argumentText(KRTypeRef value) {
  // The type is tested before the cast, which would be invalid for another kind of object. The
  // finder takes an empty result as "not asked for", so an argument of the wrong type has the same
  // effect as leaving it out.
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return {};
  return kr::utf8(static_cast<KRStringRef>(value));
}

// Extension points of WenOS plug-ins are registered for platform 6.
uint32_t extensionPointPlatform(uint32_t platform) { return platform == 2 ? 6 : platform; }

// The bindings of a unit, in the order they are made: map 11 under the
// identifier and the effective identifier, map 12 under the extension-point
// name and raw identifier, map 13 under the UUID.
struct Binding {
  // The map in which the unit is found under the string. Two strings may share one map, as the
  // identifier and the effective identifier do.
  QBBindingMapID map;
  // The ID of the string, not a reference of its own: the unit's data keeps the string alive, so a
  // binding must be undone before the unit's contents are released.
  VXStringID string;
  bool optional;  // made only when the string is not 0
};
// Adding and removing both walk this one list, so a binding added here is made and undone without
// a further change. The result holds plain IDs and does not depend on where the unit lies
// afterwards.
std::array<Binding, 5> bindingsOf(const QBPluginData& data) {
  return {{{kQBBindingMapPluginBundleID, data.identifier, false},
           {kQBBindingMapPluginBundleID, data.effectiveIdentifier, true},
           {kQBBindingMapPluginProtocol, data.extensionPointName, false},
           {kQBBindingMapPluginProtocol, data.rawExtensionPointIdentifier, false},
           {kQBBindingMapPluginUUID, data.uuid, false}}};
}

// The container of a plug-in when it is mounted, with its data.
enum class Mount { NoContainer, NoData, Unreadable, NotMounted, Mounted };
// Stops at the first obstacle, and the outputs show how far it got: without a container none is
// written, without container data only outData is (as NULL), and status and state follow once the
// check has run. Callers therefore set their variables beforehand. Each output may be NULL.
Mount mountOf(_QBDatabase* db, QBContainerID container, const QBContainerData** outData, OSStatus* outStatus,
              QBContainerState* outState) {
  if (!container) return Mount::NoContainer;
  const QBContainerData* data = _QBContainerGet(db, container);
  // Written before the test for NULL, so that with NoData the caller sees NULL and not an old
  // pointer.
  if (outData) *outData = data;
  if (!data) return Mount::NoData;
  QBContainerState state = kQBContainerStateUnknown;
  const OSStatus status = _QBContainerCheckState(db, container, data, &state, nullptr);
  if (outStatus) *outStatus = status;
  if (outState) *outState = state;
  // The status is judged before the state, since after a failed check the state may still be the
  // unknown one set above.
  if (status != 0) return Mount::Unreadable;
  return state == kQBContainerStateMounted ? Mount::Mounted : Mount::NotMounted;
}

// The arguments travel as long long, so the format has to use ll conversions such as %lli or %llx.
// A format with one conversion leaves b unused. Text beyond 127 characters is cut off by snprintf.
kr::Ref<KRStringRef> formatted(const char* format, long long a, long long b = 0) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return kr::makeString(buffer);
}

// The reason a plug-in may not be offered, or none.
kr::Ref<KRStringRef> invalidity(_QBDatabase* db, QBPluginID unit, const QBPluginData* data,
                                const QBPluginFilter& filter, uint32_t options) {
  // An empty result means valid, and the first test that fails supplies the reason, so the order
  // decides which reason is reported when several apply. This test has to be first because the
  // rest reads the data.
  if (!data) return kr::makeString("No plugin data pointer");
  const QBContainerData* container = nullptr;
  OSStatus status = 0;
  QBContainerState state = kQBContainerStateUnknown;
  // Anything but a mounted container ends the search here. Status and state are filled only in the
  // cases that print them.
  switch (mountOf(db, data->base.container, &container, &status, &state)) {
    case Mount::NoContainer:
      QB_LOG_DEFAULT(log(), "ERROR: No container set for plugin");
      return kr::makeString("No container set for plugin");
    case Mount::NoData:
      return kr::makeString("No container data for plugin");
    case Mount::Unreadable:
      return formatted("_QBContainerCheckState() returned %lli", status);
    case Mount::NotMounted:
      return formatted("Container state is %lli", state);
    case Mount::Mounted:
      break;
  }
  // The container pointer cannot be NULL here: mountOf reports Mounted only after it has found the
  // data.
  if (container->flags & kQBContainerFlagTranslocationMount) return kr::makeString("Plugin container is translocation mount");
  // This flag makes the overridden plug-in invalid for as long as it is set. _QBPluginRemove
  // clears it when the override goes.
  if (data->pluginFlags & kQBPluginFlagHasOverride) return kr::makeString("Has override");
  if (data->base.flags & kQBBundleBaseFlagRequiresObjCGarbageCollection) return kr::makeString("Requires GC");
  // An empty filter accepts everything. It is asked before the parent is looked at, so it also
  // judges plug-ins without a parent. It gets the effective identifier if there is one, else the
  // plain identifier, and NULL entitlements when none are stored or their list cannot be made.
  if (filter) {
    kr::Ref<KRStringRef> identifier = text(db, data->effectiveIdentifier ? data->effectiveIdentifier : data->identifier);
    kr::Ref<KRDictionaryRef> entitlements;
    if (data->base.entitlements)
      if (_QBLazyPropertyList::ListRef list =
              _QBLazyPropertyList::lazyPropertyListWithDatabase(db, data->base.entitlements))
        entitlements = list->propertyList();
    if (!filter(identifier.get(), entitlements.get())) return kr::makeString("Rejected by filter block");
  }
  // The remaining tests concern the parent app, so a plug-in that stands alone is valid at this
  // point.
  if (!data->parent) return nullptr;

  const QBBundleData* parent = bundleData(db, data->parent);
  // A parent ID of 0 was dealt with above. This is the other case: an ID is stored but leads to no
  // bundle, which makes the plug-in invalid instead of parentless.
  if (!parent) {
    QB_LOG_ERROR(log(), "Plugin %llx has invalid parent app %llx", static_cast<unsigned long long>(unit),
                 static_cast<unsigned long long>(data->parent));
    return formatted("Invalid parent app %llx", data->parent);
  }
  if (_QBBundleDataIsInUnsupportedLocation(db, parent)) return kr::makeString("Parent app is in an unsupported location");
  if (parent->_bundleFlags & kQBBundleFlagPlaceholder) return kr::makeString("Parent app is a placeholder");
  // The only test that the options can switch off. With 0 as options, a parallel placeholder of
  // the parent makes the plug-in invalid.
  if (!(options & kQBPluginValidityAllowParallelPlaceholder) && (parent->_bundleFlags & kQBBundleFlagHasParallelPlaceholder))
    return kr::makeString("Parent app has a parallel placeholder");
  const uint32_t platform = data->base.platform;
  // Platforms 0 and 1 pass by the first comparison, 2 and 6 by the next two. For any other, say 7,
  // the loader is asked for its base platform, and the plug-in passes only if the answer is 1.
  if (platform >= 2 && platform != 2 && platform != 6 && dyld_get_base_platform(platform) != kHaldenOS)
    return formatted("Plugin invalid plugin platform %lld on platform %lld", platform, kHaldenOS);
  if (!_QBBundleDataIsRegionSupported(db, parent, nullptr)) return kr::makeString("Current region is not supported by parent app");
  // The evaluator runs only for parents whose flags say they carry such a predicate. It has three
  // outcomes: false rejects the plug-in, true goes on, and no value means the check itself failed,
  // which is logged and does not reject.
  if (parent->_plistContentFlags & kQBPlistContentHasInstallOrUninstallPredicate) {
    kr::Ref<const RZError> error;
    const std::optional<bool> eligible = BundlePredicates::evaluateEligibility(
        *QBEligibilityPredicateEvaluator::sharedCachingEligibilityPredicateEvaluator(), data->parent, parent, db, &error);
    if (!eligible)
      QB_LOG_ERROR(*_QBBindingLog(), "Couldn't check eligibility of parent app %llx: %@",
                   static_cast<unsigned long long>(data->parent), error.get());
    else if (!*eligible)
      return kr::makeString("Parent app is ineligible");
  }
  // Works like the eligibility check above with the evaluator for feature flags: only a definite
  // false rejects, while a failed check is logged and the tests go on.
  if (parent->_plistContentFlags & kQBPlistContentHasFeatureFlagPredicate) {
    kr::Ref<const RZError> error;
    const std::optional<bool> enabled = BundlePredicates::evaluateFeatureFlags(
        *QBFeatureFlagPredicateEvaluator::defaultEvaluator(), data->parent, parent, db, &error);
    if (!enabled)
      QB_LOG_ERROR(*_QBBindingLog(), "Couldn't check feature flag of parent app %llx: %@",
                   static_cast<unsigned long long>(data->parent), error.get());
    else if (!*enabled)
      return kr::makeString("Parent app is disabled by feature flag");
  }
  // Only parents with the capability flag are asked for the property. No answer counts as not
  // hidden.
  if (parent->systemHiddenFlags & kQBBundleCapabilityCapable) {
    const std::optional<bool> hidden = settingsServices().Capability_getValueForURLPropertyForBundle(
        KRSTR("_kQBURLApplicationShouldBeHiddenBySystemPreferenceKey"), db, parent, data->parent, nullptr);
    if (hidden.value_or(false)) return kr::makeString("Parent app is hidden by system preference");
  }
  // Spares the plug-in only the rating and restriction tests that follow. The tests above have
  // already been applied to it, so moving this line up would widen the exemption.
  if (parent->_bundleFlags & kQBBundleFlagAlwaysAvailable) return nullptr;
  const SecurityServices& security = securityServices();
  kr::Ref<KRStringRef> parentIdentifier = text(db, parent->base.exactIdentifier);
  // Either answer is enough to block. The restriction is asked only when the rating is allowed,
  // because the || stops at the first true.
  if (!security.QBApplicationRestrictionsManager_isRatingAllowed(parent->ratingRank) ||
      security.QBApplicationRestrictionsManager_isApplicationRestricted(parentIdentifier.get(), parent->_bundleFlags))
    return kr::makeString("Blocked by Ruleforge");
  return nullptr;
}

// Whether a bound unit passes the tests of a look-up.
struct LookUp {
  // One look-up's question, fixed before the walk through the bound units, so that passes() can be
  // asked about one unit after another without changing anything here.
  _QBDatabase* db;
  // Both texts are borrowed from the caller's arguments, so a LookUp must not outlive them. An
  // empty text means that the test belonging to it is left out.
  std::string_view identifierText;
  std::string_view uuidText;
  // The stored string's ID for each text. It stays 0 when the text was not asked for or no such
  // string was found.
  VXStringID identifier;
  VXStringID uuid;
  QBPluginFindOptions options;
  uint32_t platform;  // kAnyPlatform: any

  // What the logs name: the identifier, else the UUID.
  std::string_view asked() const { return identifierText.empty() ? uuidText : identifierText; }

  // The comparisons that need no further look-up are mixed with the mount test, while the
  // extension point and the full validity come late. A unit has to pass each test that applies.
  // The unit number serves the logs and is handed on to the checks; the data pointer must belong
  // to it.
  bool passes(QBPluginID unit, const QBPluginData* data) const {
    if (!data) {
      QB_LOG_ERROR(log(), "Quaybell: Failed to find pluginData for plugin %.*s <unitID:%d>", int(asked().size()),
                   asked().data(), int(unit));
      return false;
    }
    if (platform != kAnyPlatform && data->base.platform != platform) return false;
    const QBContainerData* container = nullptr;
    const Mount mount = mountOf(db, data->base.container, &container, nullptr, nullptr);
    // Missing container data is logged as an error because the unit should have some. A container
    // that is merely unmounted or cannot be checked fails quietly below.
    if (mount == Mount::NoContainer || mount == Mount::NoData) {
      QB_LOG_ERROR(log(), "Quaybell: Failed to find containerData for plugin %.*s <unitID:%d>", int(asked().size()),
                   asked().data(), int(unit));
      return false;
    }
    if (mount != Mount::Mounted) return false;
    // Compares string IDs, not texts, and accepts any of the three identifiers. The test matters
    // most when a UUID was given too: the bound list then comes from the UUID alone, and only this
    // line still holds the unit to the identifier.
    if (!identifierText.empty() && identifier != data->base.exactIdentifier && identifier != data->identifier &&
        identifier != data->effectiveIdentifier)
      return false;
    if (!uuidText.empty() && uuid != data->uuid) return false;
    if ((options & kQBPluginFindRegisteredExtensionPoint) && !_QBPluginCheckExtensionPoint(db, unit, data, nullptr))
      return false;
    if (container->flags & kQBContainerFlagTranslocationMount) return false;
    // No filter and no options are passed, so this is the strictest form of the check. It also
    // rejects a unit flagged as having an override, which is why a search for an overridden
    // plug-in must leave this option out.
    if ((options & kQBPluginFindValid) && !_QBPluginIsValid(db, unit, data, {}, 0, nullptr)) return false;
    return true;
  }
};

}  // namespace

// Takes the first name it can get: the localized short name, then the identifier, then the path of
// the bookmark. NULL comes back if the unit is missing or has none of them.
KRStringRef getSummary(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  // A NULL context gives a NULL database, for which _QBGetPlugin finds nothing. Past the test of
  // the data the database is therefore known to be there.
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBPluginData* data = _QBGetPlugin(db, unit);
  if (!data) return nullptr;
  // A localized name that yields no summary does not end the search; the identifier is tried next.
  if (data->base.localizedShortDisplayName)
    if (KRStringRef name = Localization::getSummaryOfLocalizedString(context, db->schema()->localizedStringTable,
                                                                     data->base.localizedShortDisplayName))
      return name;
  if (data->identifier) return _VXStringCopyKRString(db->store(), data->identifier);
  return data->base.bookmark ? _QBAliasGetPath(db, data->base.bookmark) : nullptr;
}

// Writes one plug-in to the dump and answers false, with nothing written, if there is no such
// unit. An invalid plug-in is still dumped in full after a warning line.
bool display(QBContext* context, VXStoreTableID, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  const QBPluginData* found = _QBGetPlugin(db, unit);
  if (!found) return false;
  // Works on a copy, so the many calls below do not depend on the unit staying where it was found.
  const QBPluginData data = *found;
  const QBSchema& schema = *db->schema();

  kr::Ref<KRStringRef> reason;
  // Judged without filter and options, so the dump also warns about a parent with a parallel
  // placeholder, which some callers may choose to allow.
  if (!_QBPluginIsValid(db, unit, &data, {}, 0, &reason))
    writer.withWarningColors([&] { writer.format(nullptr, KRSTR("** invalid plugin! %@**"), reason.get()); });

  writer.string(KRSTR("container"), writer.link(schema.containerTable, data.base.container, nullptr).get());
  // The link above is written in any case, the mount state and the two container flags only if the
  // container's data exists.
  if (const QBContainerData* container = _QBContainerGet(db, data.base.container)) {
    kr::Ref<KRStringRef> state = kr::adopt(_QBContainerStateGetDescription(container->state));
    writer.string(KRSTR("mount state"), state.get());
    writer.format(KRSTR("isOnRootVolume"), KRSTR("%@"),
                  (container->flags & kQBContainerFlagRoot) ? kKRBooleanTrue : kKRBooleanFalse);
    writer.format(KRSTR("isSystemManaged"), KRSTR("%@"),
                  (container->flags & kQBContainerFlagSystemManaged) ? kKRBooleanTrue : kKRBooleanFalse);
  }
  writer.stringArray(KRSTR("HXO UUIDs"), data.base.hxoUUIDs);
  writer.platform(KRSTR("platform"), data.base.platform);
  _QBSliceMaskWriteDescription(writer, data.base._sliceMask);
  _QBBundleBaseFlagsWriteDescription(writer, data.base.flags);
  writer.string(KRSTR("identifier"), data.identifier);
  writer.string(KRSTR("bundleID"), data.base.exactIdentifier);
  writer.string(KRSTR("effectiveID"), data.effectiveIdentifier);
  writer.string(KRSTR("teamID"), data.base.teamID);
  writer.string(KRSTR("name"), data.base.bundleName);
  writer.string(KRSTR("displayName"), data.base.displayName);

  writer.childUnit(KRSTR("localizedNames"), schema.localizedStringTable, data.base.localizedDisplayName);
  writer.childUnit(KRSTR("localizedShortNames"), schema.localizedStringTable, data.base.localizedShortDisplayName);
  writer.childUnit(KRSTR("localizedMicrophoneUsage"), schema.localizedStringTable,
                   data.base.localizedMicrophoneUsageDescription);
  writer.string(KRSTR("parent"), writer.link(schema.bundleTable, data.parent, nullptr).get());
  writer.string(KRSTR("path"), writer.link(schema.aliasTable, data.base.bookmark, nullptr).get());
  writer.directoryClass(KRSTR("directory"), data.base.containingDirectoryClass);
  writer.string(KRSTR("dataContainer"), writer.link(schema.aliasTable, data.base.dataContainerAlias, nullptr).get());

  // These start as 0 and NULL, so that a failed search leaves an ID of 0 for the link below. The
  // data may be read only when hasExtensionPoint is true.
  QBExtensionPointID extensionPoint = 0;
  const QBExtensionPointData* extensionPointData = nullptr;
  // A status of 0 means found. The platform goes through the same translation as in
  // _QBPluginCheckExtensionPoint, so a plug-in for platform 2 is looked up under 6 in both places.
  const bool hasExtensionPoint =
      _QBExtensionPointFindWithStringID(db, data.rawExtensionPointIdentifier, extensionPointPlatform(data.base.platform),
                                        0, &extensionPoint, &extensionPointData) == 0;
  writer.string(KRSTR("extension point ID"), writer.link(schema.extensionPointTable, extensionPoint, nullptr).get());
  writer.string(KRSTR("raw extension point ID"), data.rawExtensionPointIdentifier);
  writer.string(KRSTR("extension point name"), data.extensionPointName);

  writer.version(KRSTR("version"), data.base.version);
  writer.version(KRSTR("sdkVersion"), data.base.execSDKVersion);
  writer.string(KRSTR("UUID"), data.uuid);

  writer.beginFlags(KRSTR("flags"), data.pluginFlags);
  writer.flag(kQBPluginFlagIsInFramework, KRSTR("is-in-framework"));
  writer.flag(kQBPluginFlagIsOverride, KRSTR("is-override"));
  writer.flag(kQBPluginFlagHasOverride, KRSTR("has-override"));
  writer.flag(kQBPluginFlagIsLegacyPlugin, KRSTR("is-legacy-plugin"));
  writer.endFlags();

  // A state of 0 writes no line, and neither does a state for which there is no description.
  if (data.base.profileValidationState)
    if (KRStringRef validation =
            registrationServices()._QBProfileValidationStateGetVisualizationDescription(data.base.profileValidationState))
      writer.string(KRSTR("validation"), validation);
  writer.timestamp(KRSTR("reg date"), data.base.registrationTime);

  if (data.base.entitlements) writer.childUnit(KRSTR("entitlements"), schema.propertyListTable, data.base.entitlements);
  if (data.base.groupContainers)
    writer.childUnit(KRSTR("grpContainers"), schema.propertyListTable, data.base.groupContainers);
  if (data.base.infoDictionary) writer.childUnit(KRSTR("HKDict"), schema.propertyListTable, data.base.infoDictionary);
  // A plug-in that names an extension point gets an SDKData entry either way: the extension
  // point's dictionary if it was found, else an empty string. Without a name the entry is missing
  // altogether.
  if (data.rawExtensionPointIdentifier) {
    if (hasExtensionPoint)
      writer.childUnit(KRSTR("SDKData"), schema.propertyListTable, extensionPointData->sdkDictionary);
    else
      writer.string(KRSTR("SDKData"), KRSTR(""));
  }
  return true;
}

}  // namespace Quaybell::Plugins

using namespace Quaybell;
using namespace Quaybell::Plugins;

// Gives NULL for a NULL database or a missing unit. The pointer is borrowed from the store, so
// code that goes on to change the store copies what it needs first, as _QBPluginRemove does.
const QBPluginData* _QBGetPlugin(_QBDatabase* db, QBPluginID unit) {
  return db ? unitData<QBPluginData>(db, pluginTable(db), unit) : nullptr;
}

// Takes the data by value, since it sets the registration time in its own copy before storing it.
// The unit must exist before the bindings, which refer to it by number. Returns 0 if there is no
// store or no unit could be made.
QBPluginID _QBPluginAdd(_QBDatabase* db, QBPluginData data) {
  if (!db || !db->store()) return 0;
  // The cast drops the fraction of a second: 700000000.9 is stored as 700000000.
  data.base.registrationTime = static_cast<int32_t>(KRAbsoluteTimeGetCurrent());
  const QBPluginID unit = VXStoreAllocUnitWithData(db->store(), pluginTable(db), sizeof data, &data);
  if (!unit) return 0;
  // The bindings are made in the list's order, and only the optional one is left out when its
  // string is 0. The first failure ends the loop, and the unit is returned with the bindings made
  // up to then.
  for (const Binding& binding : bindingsOf(data)) {
    if (binding.optional && !binding.string) continue;
    // The comparison function handed over here ranks units that are bound under the same string.
    if (_QBBindableActivate(db, unit, binding.map, binding.string, &_QBPluginComparePriority_BindableComparitor, 0) != 0)
      break;
  }
  return unit;
}

// Gives up what the unit refers to, but neither its bindings nor the unit itself. Afterwards the
// stored unit still carries the old IDs, so the caller has to free it, as _QBPluginRemove does
// right after this call.
void _QBPluginDataReleaseContents(_QBDatabase* db, const QBPluginData* plugin) {
  if (!db || !db->store() || !plugin) return;
  const QBPluginData data = *plugin;  // the store moves as references go
  VXStoreRef store = db->store();
  // The types go one by one before the array, because the array is the only list of them used
  // here.
  if (data.types) {
    const TypeServices& types = typeServices();
    _VXArrayEnumerateAllValues(store, data.types, [&](uint32_t, uint32_t type, bool*) { (void)types._JWTypeRemove(db, type); });
    (void)_VXArrayDispose(store, data.types);
  }
  // Each field gives up its own reference. If identifier and effectiveIdentifier hold the same
  // string, it is released twice, once for each field. A new string field in the data has to be
  // added to this list.
  for (VXStringID string : {data.base.exactIdentifier, data.base.teamID, data.identifier, data.effectiveIdentifier,
                            data.base.bundleName, data.base.displayName, data.extensionPointName,
                            data.rawExtensionPointIdentifier, data.uuid, data.base.execPath})
    if (string) (void)_VXStringRelease(store, string);
  _QBPlistRemove(db, data.base.entitlements);
  _QBPlistRemove(db, data.base.groupContainers);
  if (data.base.hxoUUIDs) _QBDatabaseDisposeStringArray(db, data.base.hxoUUIDs);
  _QBPlistRemove(db, data.base.infoDictionary);
  if (data.base.bookmark) (void)_QBAliasRemove(db, data.base.bookmark);
  if (data.base.dataContainerAlias) (void)_QBAliasRemove(db, data.base.dataContainerAlias);
  for (_QBLocalizedStringID string : {data.base.localizedDisplayName, data.base.localizedShortDisplayName,
                                      data.base.localizedMicrophoneUsageDescription})
    if (string) LocalizedString::Remove(db, string);
  _QBPlistRemove(db, data.base.intentDefinitionURLs);
}

// The order matters: copy the data, undo the bindings, release the contents, free the unit, and
// only then look for the plug-in it had overridden. By that time the removed unit can no longer be
// found in its own place. A missing unit is ignored.
void _QBPluginRemove(_QBDatabase* db, QBPluginID unit) {
  if (!unit || !db || !db->store()) return;
  const QBPluginData* found = _QBGetPlugin(db, unit);
  if (!found) return;
  const QBPluginData data = *found;  // the unit goes below
  // Taken as text of its own because the search at the end needs it after the stored string has
  // been released.
  kr::Ref<KRStringRef> effectiveIdentifier = text(db, data.effectiveIdentifier);
  VXStoreRef store = db->store();

  // Comes before the contents are released, since a binding is undone by naming its string ID,
  // which has to be valid still.
  for (const Binding& binding : bindingsOf(data))
    if (binding.string) (void)_QBBindableDeactivate(db, unit, binding.map, binding.string, 0);
  // Gets the local copy, whose IDs stay readable while the store changes.
  _QBPluginDataReleaseContents(db, &data);
  (void)VXStoreFreeUnit(store, pluginTable(db), unit);

  // The plug-in it stood in for may be offered again.
  if ((data.pluginFlags & kQBPluginFlagIsOverride) && effectiveIdentifier) {
    // Searches by the effective identifier on any platform. The option for valid plug-ins must
    // stay out: the one sought still has its has-override flag, which makes it invalid. With
    // overrides accepted, another remaining override is returned first, and the test below then
    // leaves the flags as they are.
    QBPluginID overridden = 0;
    const QBPluginData* other = _QBPluginFindWithInfo(db, nullptr, effectiveIdentifier.get(),
                                                      kQBPluginFindAcceptOverrides, nullptr, &overridden, nullptr);
    // Only a plug-in that is marked as overridden and is no override itself gets its flag back to
    // normal. If another override turned up, the original stays hidden behind it.
    if (other && (other->pluginFlags & kQBPluginFlagHasOverride) && !(other->pluginFlags & kQBPluginFlagIsOverride)) {
      // The new flags are worked out from the pointer before the write, and only this one field is
      // written back, so the rest of the unit keeps its contents.
      const QBPluginFlags flags = other->pluginFlags & ~(kQBPluginFlagHasOverride | kQBPluginFlagIsOverride);
      (void)_VXStoreWriteToUnit(store, pluginTable(db), overridden, offsetof(QBPluginData, pluginFlags), sizeof flags,
                                &flags);
    }
  }
}

// Takes the plug-in out of its parent's list, describes it, removes it and tells other processes,
// in that order. A unit that does not exist counts as done and gives 0.
OSStatus _QBPluginUnregister(_QBDatabase* db, QBPluginID unit) {
  const QBPluginData* found = _QBGetPlugin(db, unit);
  if (!found) return 0;
  // Kept as a value because the found pointer is not to be relied on once the parent's array
  // changes.
  const QBBundleID parent = found->parent;
  kr::Ref<KRMutableDictionaryRef> payload =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Skipped for a plug-in without a parent, a parent that is gone or one without a list; the
  // plug-in itself is still removed below.
  if (const QBBundleData* parentData = bundleData(db, parent); parentData && parentData->plugins) {
    VXStoreRef store = db->store();
    const VXArrayID plugins = parentData->plugins;
    const uint32_t count = _VXArrayGetCount(store, plugins);
    // Removes the first entry for the unit and stops at once, since the removal shifts the later
    // indexes and makes the count taken above too high.
    for (uint32_t i = 0; i < count; ++i) {
      if (_VXArrayGetValueAtIndex(store, plugins, i) != unit) continue;
      (void)_VXArrayRemoveValueAtIndex(store, plugins, i);
      break;
    }
    // An empty list is not kept. The parent's field is set to 0 after the disposal, or the parent
    // would go on naming an array that no longer exists.
    if (_VXArrayGetCount(store, plugins) == 0) {
      (void)_VXArrayDispose(store, plugins);
      const VXArrayID none = 0;
      (void)_VXStoreWriteToUnit(store, db->schema()->bundleTable, parent, offsetof(QBBundleData, plugins), sizeof none,
                                &none);
    }
  }
  // Has to come before the removal, because the entry is read from the unit. Both flags are false,
  // so a plug-in in the trash or under restriction is reported too.
  QBPluginAddInfoToPayloadDict(db, payload.get(), unit, false, false);
  _QBPluginRemove(db, unit);
  // Sent after the removal, so the commit made by the sender includes it. A plug-in without UUID
  // left the payload empty, and then nothing is sent.
  QBPluginSendNotification(db, KRSTR("com.orvane.Quaybell.pluginsunregistered"), payload.get());
  return 0;
}

// Returns 1 when a ranks above b, -1 when below and 0 for a tie. Directory class, version, parents
// and platform are asked in turn, and a later one counts only if the earlier ones do not decide. A
// missing unit ranks lowest; with both missing the result is -1.
int8_t _QBPluginComparePriority_BindableComparitor(_QBDatabase* db, uint32_t a, uint32_t b) {
  const QBPluginData* first = _QBGetPlugin(db, a);
  const QBPluginData* second = _QBGetPlugin(db, b);
  if (!first) return -1;
  if (!second) return 1;
  // The smaller class value ranks higher: with 1 for a and 3 for b the result is 1, whatever their
  // versions are.
  if (first->base.containingDirectoryClass != second->base.containingDirectoryClass)
    return first->base.containingDirectoryClass < second->base.containingDirectoryClass ? 1 : -1;
  switch (_QBVersionNumberCompare(first->base.version, second->base.version)) {
    case kKRCompareGreaterThan:
      return 1;
    case kKRCompareLessThan:
      return -1;
    default:
      break;
  }
  // With two different parents whose data exists, the comparison of the parents is final, even if
  // it gives 0. With the same parent, or when a parent's data is missing, the platform below
  // decides.
  if (first->parent && second->parent) {
    if (first->parent != second->parent) {
      const QBBundleData* firstParent = bundleData(db, first->parent);
      const QBBundleData* secondParent = bundleData(db, second->parent);
      if (firstParent && secondParent) {
        QBContext context{kr::Ref<_QBDatabase>(db)};
        return bindingServices().BindingEvaluator_compareBundles(&context, first->parent, firstParent, second->parent,
                                                                 secondParent);
      }
    }
  } else if (first->parent) {
    // When only one of the two has a parent, the other wins if it lies in a framework. If it does
    // not, or if neither has a parent, the platform decides.
    if (second->pluginFlags & kQBPluginFlagIsInFramework) return -1;
  } else if (second->parent) {
    if (first->pluginFlags & kQBPluginFlagIsInFramework) return 1;
  }
  // Equal platforms tie, so that the order is consistent both ways round.
  if (first->base.platform == second->base.platform) return 0;
  // Platform 1 beats any other. Two different platforms that are both not 1, such as 2 and 6, tie.
  if (first->base.platform == kHaldenOS) return 1;
  return second->base.platform == kHaldenOS ? -1 : 0;
}

// Finds one plug-in either through the units bound to the UUID or identifier or, when that gives
// no list, by comparing paths. The database must not be NULL. The result is borrowed from the
// store. On failure NULL is returned, outUnit is left alone, and an error is made if the caller
// wants one.
const QBPluginData* _QBPluginFindWithPlatformInfo(_QBDatabase* db, KRTypeRef uuid, KRTypeRef identifier,
                                                  QBPluginFindOptions options, const FSNode* node, uint32_t platform,
                                                  QBPluginID* outUnit, kr::Ref<const RZError>* outError) {
  QB_REQUIRE_PARAMETER(db != nullptr, "inDB != NULL", "QBPluginBundle");
  const std::string_view identifierText = argumentText(identifier);
  const std::string_view uuidText = argumentText(uuid);
  kr::Ref<KRStringRef> path = node ? node->pathWithError(nullptr) : nullptr;
  // From here on only kAnyPlatform means any, which is the value that the scan below and LookUp
  // test for.
  if (platform == 0) platform = kAnyPlatform;

  VXStoreRef store = db->store();
  const QBSchema& schema = *db->schema();
  VXStringID identifierString = 0, uuidString = 0;
  VXArrayID bound = 0;
  // Yields both the string's ID, which LookUp compares, and the list of units bound under it.
  if (!identifierText.empty())
    (void)VXStringBindingFindStringAndBindings(store, &schema.bindingMaps[kQBBindingMapPluginBundleID],
                                               identifierText.data(), uint32_t(identifierText.size()),
                                               &identifierString, &bound);
  if (!uuidText.empty()) {
    // A given UUID decides which list is walked. The identifier's list is dropped first, so that
    // an unknown UUID leaves no list at all instead of the identifier's units. The identifier's ID
    // is kept and still tested for each unit.
    bound = 0;
    (void)VXStringBindingFindStringAndBindings(store, &schema.bindingMaps[kQBBindingMapPluginUUID], uuidText.data(),
                                               uint32_t(uuidText.size()), &uuidString, &bound);
  }

  QBPluginID result = 0;
  const QBPluginData* resultData = nullptr;
  // The path is used only without a bound list. This scan compares neither identifier nor UUID,
  // and of the options it looks only at the one for valid plug-ins. The first unit that fits ends
  // it.
  if (!bound && path) {
    _VXStoreEnumerateUnits(store, pluginTable(db), [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool* stop) {
      // The size has to match before the bytes may be read as plug-in data.
      if (length != sizeof(QBPluginData)) return;
      const QBPluginData* data = static_cast<const QBPluginData*>(bytes);
      if (!data->base.container) return;
      if (platform != kAnyPlatform && data->base.platform != platform) return;
      if (mountOf(db, data->base.container, nullptr, nullptr, nullptr) != Mount::Mounted) return;
      if (!_QBAliasMatchesPath_NoIO(db, data->base.bookmark, path.get(), kQBAliasPathMatchEqual)) return;
      // Left until the path has matched, so the long validity check runs only for units that lie
      // at the place asked for.
      if ((options & kQBPluginFindValid) && !_QBPluginIsValid(db, unit, data, {}, 0, nullptr)) return;
      result = unit;
      resultData = data;
      *stop = true;
    });
  } else if (bound) {
    const LookUp lookUp{db, identifierText, uuidText, identifierString, uuidString, options, platform};
    // The first passing unit that is no override, kept in reserve while the walk goes on to look
    // for an override. It is used only with kQBPluginFindAcceptOverrides.
    QBPluginID candidate = 0;
    _VXArrayEnumerateAllValues(store, bound, [&](uint32_t, uint32_t unit, bool* stop) {
      const QBPluginData* data = _QBGetPlugin(db, unit);
      if (!lookUp.passes(unit, data)) return;
      const bool isOverride = (data->pluginFlags & kQBPluginFlagIsOverride) != 0;
      // Suppose units 5 (plain) and 9 (override) both pass, in this order. Without the option 5 is
      // taken at once and 9 would be skipped. With it 5 becomes the candidate, the walk goes on,
      // and 9 is taken. If only plain units pass, both ways give the first.
      if (!(options & kQBPluginFindAcceptOverrides)) {
        if (isOverride) return;
        result = unit;
        *stop = true;
      } else if (isOverride) {
        result = unit;
        *stop = true;
      } else if (!candidate) {
        candidate = unit;
      }
    });
    if (!result) result = candidate;
    // Fetched anew from the chosen number, as the walk kept only numbers. With nothing found the
    // value goes unused, because the next test returns.
    resultData = _QBGetPlugin(db, result);
  }

  if (!result) {
    // Nothing is put together for a caller that does not ask for the error.
    if (outError) {
      // Names what was sought, in the order identifier, UUID, path, and "UNKNOWN" if there is none
      // of them. The casts hold because a text that is not empty can only have come from a string.
      kr::Ref<KRStringRef> key = !identifierText.empty() ? kr::Ref<KRStringRef>(static_cast<KRStringRef>(identifier))
                                 : !uuidText.empty()     ? kr::Ref<KRStringRef>(static_cast<KRStringRef>(uuid))
                                 : path                  ? path
                                                         : kr::makeString("UNKNOWN");
      kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      KRDictionarySetValue(info.get(), RZDebugDescriptionErrorKey,
                           KRSTR("Unable to find this application extension record in the Quaybell database."));
      KRDictionarySetValue(info.get(), KRSTR("SK"), key.get());
      // Records whether the search ran in the server process.
      KRDictionarySetValue(info.get(), KRSTR("IS"),
                           __QBDefaultsGetSharedInstance()->isServer() ? kKRBooleanTrue : kKRBooleanFalse);
      *outError = makeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, "_QBPluginFindWithPlatformInfo",
                              __LINE__, info.get());
    }
    return nullptr;
  }
  if (outUnit) *outUnit = result;
  return resultData;
}

// The form for callers that do not care about the platform. Everything else is passed on
// unchanged, including the rules for the outputs.
const QBPluginData* _QBPluginFindWithInfo(_QBDatabase* db, KRTypeRef uuid, KRTypeRef identifier,
                                          QBPluginFindOptions options, const FSNode* node, QBPluginID* outUnit,
                                          kr::Ref<const RZError>* outError) {
  return _QBPluginFindWithPlatformInfo(db, uuid, identifier, options, node, kAnyPlatform, outUnit, outError);
}

// Turns the reason from invalidity() into a yes or no. The reason is written only for an invalid
// plug-in, so outReason keeps its old content when the answer is true. The unit number serves only
// a log message; the judgement rests on the data, and NULL data is invalid.
Boolean _QBPluginIsValid(_QBDatabase* db, QBPluginID unit, const QBPluginData* data, const QBPluginFilter& filter,
                         uint32_t options, kr::Ref<KRStringRef>* outReason) {
  kr::Ref<KRStringRef> reason = invalidity(db, unit, data, filter, options);
  if (!reason) return true;
  if (outReason) *outReason = std::move(reason);
  return false;
}

// The data may be NULL and is then looked up by the unit. If there is still none, the status for
// "not found" is used and the extension-point table is not asked.
Boolean _QBPluginCheckExtensionPoint(_QBDatabase* db, QBPluginID unit, const QBPluginData* data,
                                     kr::Ref<const RZError>* outError) {
  if (!data) data = _QBGetPlugin(db, unit);
  const OSStatus status =
      data ? _QBExtensionPointFindWithStringID(db, data->rawExtensionPointIdentifier,
                                               extensionPointPlatform(data->base.platform), 0, nullptr, nullptr)
           : kQBApplicationNotFoundErr;
  // On success no error is made and outError stays untouched.
  if (status == 0) return true;
  kr::Ref<const RZError> error = makeRZError(RZOSStatusErrorDomain, status, "_QBPluginCheckExtensionPoint", __LINE__);
  // Logged only if the plug-in carries the internal flag and the defaults report an internal
  // system as well. Otherwise the caller learns of it only through the result and the error.
  if (data && (data->base.flags & kQBBundleBaseFlagOrvaneInternal) && __QBDefaultsGetSharedInstance()->isOrvaneInternal())
    QB_LOG_ERROR(log(), "Plugin %{private}@ (0x%llx) has a bad extension point identifier specified in its Info.plist: %@",
                 text(db, data->identifier).get(), static_cast<unsigned long long>(unit), error.get());
  // Moved out last, because the log message above still reads the error.
  if (outError) *outError = std::move(error);
  return false;
}

// Gives the ID of the dictionary that belongs to the extension point, not to the plug-in, so the
// caller must not remove it along with the plug-in. 0 stands for a missing plug-in or extension
// point and also for an extension point without dictionary.
QBPlistID _QBPluginGetSDKDictionaryDataUnit(_QBDatabase* db, QBPluginID unit, const QBPluginData* data) {
  if (!data) data = _QBGetPlugin(db, unit);
  if (!data) return 0;
  const QBExtensionPointData* extensionPoint = nullptr;
  if (_QBExtensionPointFindWithStringID(db, data->rawExtensionPointIdentifier,
                                        extensionPointPlatform(data->base.platform), 0, nullptr, &extensionPoint) != 0)
    return 0;
  return extensionPoint->sdkDictionary;
}

// Tries the stored path first and resolves the bookmark only if there is no path or no reachable
// node at it. The caller owns the node. Only the second attempt can report an error; for a missing
// unit NULL comes back and outError is not written.
FSNode* _QBPluginCopyNode(_QBDatabase* db, QBPluginID unit, kr::Ref<const RZError>* outError) {
  const QBPluginData* data = _QBGetPlugin(db, unit);
  if (!data) return nullptr;
  const QBAliasID bookmark = data->base.bookmark;
  if (kr::Ref<KRStringRef> path = kr::adopt(_QBAliasGetPath(db, bookmark)))
    if (kr::Ref<FSNode> node = FSNode::nodeWithPath(path.get(), kFSNodeFlagCheckReachable, nullptr))
      return node.leak();
  return _QBAliasCopyResolvedNode(db, bookmark, nullptr, nullptr, outError);
}

// Adds one entry to the payload, with the plug-in's UUID as key and a dictionary of its path,
// identifiers and version as value. It may be called for several plug-ins with the same payload;
// an equal UUID replaces the earlier entry. A NULL payload or a missing unit leaves everything as
// it is.
void QBPluginAddInfoToPayloadDict(_QBDatabase* db, KRMutableDictionaryRef payload, QBPluginID unit,
                                  Boolean skipTrashed, Boolean skipRestricted) {
  const QBPluginData* found = payload ? _QBGetPlugin(db, unit) : nullptr;
  if (!found) return;
  const QBPluginData data = *found;
  if (skipTrashed && data.base.bookmark) {
    kr::Ref<FSNode> node = kr::adopt(_QBAliasCopyResolvedNode(db, data.base.bookmark, nullptr, nullptr, nullptr));
    // Only a node that was found to be in the trash leaves the plug-in out. If the bookmark cannot
    // be resolved, the plug-in is still reported.
    if (node && node->isInTrash()) return;
  }
  kr::Ref<KRStringRef> bundleIdentifier = text(db, data.base.exactIdentifier);
  // The restriction is asked only for the one identifier that the helper knows, and only at the
  // caller's wish. Any other plug-in goes into the payload without this question.
  if (skipRestricted && _QBIsNewsWidgetBundleIdentifier(bundleIdentifier.get()) &&
      securityServices().QBApplicationRestrictionsManager_isAppExtensionRestricted(bundleIdentifier.get())) {
    QB_LOG_DEFAULT(log(), "plugin %@ is restricted for notifications", bundleIdentifier.get());
    return;
  }
  kr::Ref<KRStringRef> uuid = text(db, data.uuid);
  // The UUID is the key of the entry, so a plug-in without one cannot be reported.
  if (!uuid) return;
  kr::Ref<KRMutableDictionaryRef> entry =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Leaves out keys that have no value, so a receiver must be ready for any of them to be missing.
  const auto put = [&](KRStringRef key, KRStringRef value) {
    if (value) KRDictionarySetValue(entry.get(), key, value);
  };
  // The adopted path is a temporary that lives until the end of the whole statement, and so until
  // after the entry has been given the value.
  put(KRSTR("_QBBundlePath"), kr::adopt(data.base.bookmark ? _QBAliasGetPath(db, data.base.bookmark) : nullptr).get());
  put(KRSTR("KRBundleIdentifier"), bundleIdentifier.get());
  put(KRSTR("RZExtensionIdentifier"), text(db, data.identifier).get());
  put(KRSTR("QBEffectiveIdentifier"), text(db, data.effectiveIdentifier).get());
  // The null version means that none is known, and the key is then left out.
  if (_QBVersionNumberCompare(data.base.version, _kQBVersionNumberNull) != kKRCompareEqualTo)
    put(KRSTR("KRBundleVersion"), kr::adopt(_QBVersionNumberCopyStringRepresentation(data.base.version)).get());
  KRDictionarySetValue(payload, uuid.get(), entry.get());
}

// Returns without commit or notification if an argument is NULL, the payload is empty or the
// database is not seeded. The posting itself happens later on the queue, so it may not have taken
// place when this returns.
void QBPluginSendNotification(_QBDatabase* db, KRStringRef name, KRDictionaryRef payload) {
  if (!db || !name || !payload || KRDictionaryGetCount(payload) == 0 || !_QBDatabaseIsSeeded(db)) return;
  // Comes before the block is queued, so that the change is committed by the time another process
  // hears of it.
  _QBDatabaseCommit(db);
  // The block posts a copy of its own: the caller may go on changing a
  // mutable payload.
  kr::Ref<KRStringRef> notification(name);
  kr::Ref<KRDictionaryRef> userInfo = kr::adopt(KRDictionaryCreateCopy(nullptr, payload));
  // The block captures both references by value, which keeps the name and the copied payload alive
  // until it has run.
  _QBGetPluginNotificationAndIconCacheQueue().async([notification, userInfo] {
    QB_LOG_INFO(log(), "sending plugin notification %@ with %@", notification.get(), userInfo.get());
    (void)RZDistributedNotificationCenter::defaultCenter()->postNotificationName(
        notification.get(), nullptr, userInfo.get(),
        RZDistributedNotificationDeliverImmediately | RZDistributedNotificationPostToAllSessions);
  });
}

// The queue is made on the first call, once even if several threads call together, and then
// shared. As it is concurrent, two notifications queued one after the other may be posted in
// either order.
dispatch::Queue _QBGetPluginNotificationAndIconCacheQueue(void) {
  static const dispatch::Queue queue = dispatch::Queue::concurrent("QB plugin notifications/icon cache queue");
  return queue;
}

// Ignores case and compares the whole identifier, so a longer one that merely begins the same does
// not match. NULL gives false and is not passed to the comparison.
Boolean _QBIsNewsWidgetBundleIdentifier(KRStringRef identifier) {
  return identifier && KRStringCompare(identifier, KRSTR("com.orvane.news.widget"), kKRCompareCaseInsensitive) ==
                           kKRCompareEqualTo;
}

// The third function is left NULL; the table offers a summary and a dump.
_QBDatabaseTableVisualizationFunctions _QBPluginGetVisualizationFunctions(void) {
  return {&Plugins::getSummary, &Plugins::display, nullptr};
}

namespace {

void installPlugins() {
  PluginServices bodies = Hooks<PluginServices>::get();
  bodies.QBPluginAddInfoToPayloadDict = &QBPluginAddInfoToPayloadDict;
  bodies._QBPluginRemove = &_QBPluginRemove;
  bodies.QBPluginSendNotification = &QBPluginSendNotification;
  bodies._QBGetPlugin = [](_QBDatabase* db, VXStoreUnitID unit) -> const void* { return _QBGetPlugin(db, unit); };
  bodies._QBPluginFindWithInfo = [](_QBDatabase* db, KRStringRef uuid, KRStringRef identifier, uint32_t options,
                                    FSNode* node, VXStoreUnitID* outUnit,
                                    kr::Ref<const RZError>* outError) -> const void* {
    return _QBPluginFindWithInfo(db, uuid, identifier, QBPluginFindOptions(options), node, outUnit, outError);
  };
  Hooks<PluginServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installPluginData() {
  ::installPlugins();
}
