// The bundle table: fetching, adding and rewriting bundle units, removing a
// unit with everything it owns and announcing the removal, the registration
// notification's payload, and marking web browsers and mail clients.
#include "tables/QBBundleTable.h"

#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Ostrabase/RZNotification.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBPlist.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleNodeIndex.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBPluginServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBService.h"
#include "tables/QBTypeServices.h"

namespace {

using kr::Ref;

constexpr const char* kUnregisteredNotification = "com.orvane.Quaybell.applicationUnregistered";
constexpr const char* kPluginsUnregisteredNotification = "com.orvane.Quaybell.pluginsunregistered";

using Quaybell::bundleUnit;

// The removals below change the store (and may free the arrays) while the
// values are visited: they walk copies.
std::vector<uint32_t> valuesOf(VXStoreRef store, VXArrayID array) { return Quaybell::arrayValues(store, array); }

// This and the helpers below take 0 as "nothing stored", so releaseContents can pass fields
// without testing them first. Statuses are dropped: one failed release does not stop the others.
void releaseString(VXStoreRef store, VXStringID string) {
  if (string) (void)_VXStringRelease(store, string);
}

void disposeArray(VXStoreRef store, VXArrayID array) {
  if (array) (void)_VXArrayDispose(store, array);
}

void removeAlias(_QBDatabase* db, QBAliasID alias) {
  if (alias) (void)_QBAliasRemove(db, alias);
}

void removePlist(_QBDatabase* db, QBPlistID plist) {
  if (plist) _QBPlistRemove(db, plist);
}

void removeLocalizedString(_QBDatabase* db, _QBLocalizedStringID string) {
  if (string) Quaybell::LocalizedString::Remove(db, string);
}

// Every other bundle marked wrapped whose recorded path lies at or below the
// wrapper's, by whole path components: removing "/X/Foo.app" keeps the
// wrapped applications of "/X/Foo.app2".
std::vector<QBBundleID> wrappedBundles(_QBDatabase* db, QBBundleID wrapper, const QBBundleData& data) {
  std::vector<QBBundleID> wrapped;
  // Only a wrapper pays for the walk over the whole table; other bundles answer an empty list at
  // once.
  if (!(data.moreFlags & kQBBundleMoreFlagIsWrapper)) return wrapped;
  Ref<KRStringRef> path = kr::adopt(_QBAliasGetPath(db, data.base.bookmark));
  if (!path) return wrapped;
  // Units are only collected here. Their removal changes this same table, so _QBBundleRemove does
  // it after the enumeration has ended.
  _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable,
                         [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
                           const QBBundleData* other = bundleUnit(db, unit);
                           // The wrapper is left out because its own path also matches "at or
                           // below", and it is already being removed.
                           if (unit == wrapper || !other || !(other->moreFlags & kQBBundleMoreFlagIsWrapped)) return;
                           if (_QBAliasMatchesPath_NoIO(db, other->base.bookmark, path.get(),
                                                        kQBAliasPathMatchAliasAtOrBelowPath))
                             wrapped.push_back(unit);
                         });
  return wrapped;
}

// Removing a placeholder: the other bundles of its identifier no longer
// have a parallel placeholder.
void clearParallelPlaceholders(_QBDatabase* db, QBBundleID placeholder, VXStringID identifier) {
  // The units are collected first and rewritten afterwards, so the store is not written while the
  // binding map is being enumerated.
  std::vector<QBBundleID> others;
  _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleID, identifier, [&](uint32_t value, bool*) {
    if (value != placeholder) others.push_back(value);
  });
  for (QBBundleID other : others) {
    const QBBundleData* data = bundleUnit(db, other);
    // A value without a readable record is passed over, and a bundle without the flag needs no
    // write.
    if (!data || !(data->_bundleFlags & kQBBundleFlagHasParallelPlaceholder)) continue;
    (void)_QBBundleSetFlags(db, other, data->_bundleFlags & ~kQBBundleFlagHasParallelPlaceholder);
  }
}

// The test of the unit lets _QBBundleDataRelease use the same code for a record under which no
// name was ever bound.
void deactivateName(_QBDatabase* db, QBBundleID unit, VXStringID name) {
  if (unit && name) (void)_QBBindableDeactivate(db, unit, kQBBindingMapBundleName, name, 0);
}

// Releases every reference the record owns, in the order the table has
// always released them; numbers, times, flags and the shared container stay.
// Unit 0 is a record that was never added: nothing is bound under it.
// Answers the plug-ins payload when the bundle had plug-ins.
Ref<KRMutableDictionaryRef> releaseContents(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) {
  VXStoreRef store = db->store();
  // The plug-ins of a placeholder are removed like others, but their information is not put in the
  // payload.
  const bool placeholder = (data._bundleFlags & kQBBundleFlagPlaceholder) != 0;

  _QBDatabaseDisposeStringArray(db, data.libraryItems);
  // Each owned claim is removed before the array that lists it; services, types, plug-ins and
  // extension points follow the same pattern. Disposing of the array alone would leave their units
  // in the store with no owner.
  for (uint32_t claim : valuesOf(store, data.claims)) (void)_QBClaimRemove(db, claim);
  disposeArray(store, data.claims);
  for (uint32_t service : valuesOf(store, data.services)) Quaybell::Service::Remove(db, service);
  disposeArray(store, data.services);
  for (uint32_t type : valuesOf(store, data.types)) (void)Quaybell::typeServices()._JWTypeRemove(db, type);
  disposeArray(store, data.types);

  Ref<KRMutableDictionaryRef> pluginPayload;
  // The payload exists whenever the record has a plug-in array. _QBBundleRemove takes a payload
  // that is not null as the sign to commit and to send the plug-ins notification.
  if (data.plugins) {
    pluginPayload = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    const Quaybell::PluginServices& plugins = Quaybell::pluginServices();
    for (uint32_t plugin : valuesOf(store, data.plugins)) {
      // The information has to be gathered first, because the next call removes the plug-in it is
      // read from.
      if (!placeholder) plugins.QBPluginAddInfoToPayloadDict(db, pluginPayload.get(), plugin, false, false);
      plugins._QBPluginRemove(db, plugin);
    }
    disposeArray(store, data.plugins);
  }
  for (uint32_t point : valuesOf(store, data.extensionPoints))
    Quaybell::pluginServices()._QBExtensionPointRemove(db, point);
  disposeArray(store, data.extensionPoints);

  // Bindings are filed under string IDs, so they are taken out while the record still holds its
  // references. The identifier, file name and bundle name are released further down.
  if (unit && data.identifier) (void)_QBBindableDeactivate(db, unit, kQBBindingMapBundleID, data.identifier, 0);
  deactivateName(db, unit, data.filename);
  deactivateName(db, unit, data.base.bundleName);
  if (data.activityTypes) {
    // This is handed the whole record, so it has to run before the activity types array is
    // disposed of.
    if (unit) Quaybell::bindingServices()._QBBundleDeactivateBindingsForUserActivityTypes(db, unit, &data);
    // The record builder stores activity types as a string array, which
    // holds a reference of each string.
    _QBDatabaseDisposeStringArray(db, data.activityTypes);
  }
  _QBDatabaseDisposeStringArray(db, data.trustedCodeHashes);

  // One reference is given back for each field. If two fields hold the same ID, it is released
  // twice, once for each. A new string field in the record needs an entry here or in one of the
  // calls below, or its reference is never returned.
  for (VXStringID string :
       {data.identifier, data.base.exactIdentifier, data.base.bundleName, data.base.displayName, data.filename,
        data.vendorName, data.itemName, data.sourceAppBundleID, data.appVariant,
        data.managementDeclarationIdentifier, data.bundleVersion, data.shortVersionString, data.categoryType,
        data.secondaryCategoryType})
    releaseString(store, string);

  _QBDatabaseDisposeStringArray(db, data.driverExtensions);
  releaseString(store, data.base.teamID);
  releaseString(store, data.ratingLabel);
  releaseString(store, data.genre);
  removePlist(db, data.distributorInfo);
  releaseString(store, data.primaryIconName);
  _QBDatabaseDisposeStringArray(db, data.counterpartIdentifiers);
  _QBDatabaseDisposeStringArray(db, data.equivalentBundleIdentifiers);

  // Drops the node cached for the unit, so a later look-up under this number cannot be given the
  // node of a bundle that is gone.
  _QBSchemaCacheWrite(db->schema(), [&](_QBSchemaCache& cache) { cache.bundleNodes.erase(unit); });

  _QBDatabaseDisposeStringArray(db, data.iconFileNames);
  _QBDatabaseDisposeStringArray(db, data.base.hxoUUIDs);
  releaseString(store, data.base.execPath);
  releaseString(store, data.libraryPath);

  // The alternate names are unbound one by one while their array still holds the strings; the
  // array and its references go next.
  for (uint32_t name : valuesOf(store, data.alternateNames)) deactivateName(db, unit, name);
  _QBDatabaseDisposeStringArray(db, data.alternateNames);

  // Disposed of as a plain array, without releasing its values as strings, unlike the string
  // arrays around it.
  disposeArray(store, data.deviceFamilies);
  for (QBPlistID plist : {data.iconsDict, data.base.infoDictionary, data.base.entitlements, data.base.groupContainers,
                          data.sandboxEnvironmentVariables, data.base.intentDefinitionURLs, data.deployraIDs})
    removePlist(db, plist);
  releaseString(store, data.applicationManagementDomain);
  _QBDatabaseDisposeStringArray(db, data.bgPermittedIDs);

  removeLocalizedString(db, data.base.localizedDisplayName);
  removeLocalizedString(db, data.base.localizedShortDisplayName);
  removeLocalizedString(db, data.base.localizedMicrophoneUsageDescription);

  // The bookmark goes late, and the wrapper's path cannot be read from it afterwards. That is why
  // wrappedBundles has to run before this function.
  removeAlias(db, data.base.bookmark);
  removeAlias(db, data.appContainerAlias);
  removeAlias(db, data.base.dataContainerAlias);

  _QBDatabaseDisposeStringArray(db, data.bundlePersonas);
  disposeArray(store, data.bundlePersonaTypes);
  releaseString(store, data.wrappedRelativePath);
  return pluginPayload;
}

Ref<KRMutableDictionaryRef> newDictionary() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// The array keeps its own references through the type callbacks, so the caller may let go of the
// values once it has the array.
Ref<KRArrayRef> arrayOf(std::initializer_list<KRTypeRef> values) {
  Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRTypeRef value : values) KRArrayAppendValue(array.get(), value);
  return array;
}

// The synthesized claim of a default application: one document-type
// declaration naming the default-application types it qualifies for.
QB_NODISCARD OSStatus addDefaultAppsClaim(_QBDatabase* db, QBBundleID unit, QBBundleData* record, bool browser, bool mail) {
  Ref<KRMutableArrayRef> types = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  if (browser) KRArrayAppendValue(types.get(), KRSTR("com.orvane.default-app.web-browser"));
  if (mail) KRArrayAppendValue(types.get(), KRSTR("com.orvane.default-app.mail-client"));
  Ref<KRMutableDictionaryRef> declaration = newDictionary();
  KRDictionarySetValue(declaration.get(), KRSTR("QBItemContentTypes"), types.get());
  KRDictionarySetValue(declaration.get(), KRSTR("KRBundleTypeRole"), KRSTR("Viewer"));
  KRDictionarySetValue(declaration.get(), KRSTR("KRBundleTypeName"), KRSTR("Default Apps Claim"));
  QB_LOG_DEFAULT(_QBRegistrationLog(), "adding claim for default app types %@ for bundle %llx", types.get(),
                 static_cast<unsigned long long>(unit));
  Ref<KRDictionaryRef> extra = newDictionary();
  return Quaybell::registrationServices()._QBRegisterDocumentTypes(
      db, unit, record, arrayOf({declaration.get()}).get(), extra.get(),
      kQBClaimFlagDefaultAppsClaim | kQBClaimFlagRelaxedDefaultAppsClaim);
}

}  // namespace

const QBBundleData* _QBBundleGet(_QBDatabase* db, QBBundleID unit) {
  if (!db || !unit) return nullptr;
  const QBBundleData* data = bundleUnit(db, unit);
  if (data) return data;
  // A unit that does not exist (yet, or any more: a process's older copy of
  // the store, a unit another process just made) is a lookup that found
  // nothing, which the caller answers; only a unit of the bundle table that
  // is no bundle record is a fault of the store.
  uint32_t length = 0;
  if (VXStoreGetUnit(db->store(), db->schema()->bundleTable, unit, &length))
    QB_LOG_ERROR(_QBRegistrationLog(), "Failed to get unit %{public}d from store %{private}@", int(unit),
                 static_cast<KRTypeRef>(db->store()));
  else
    QB_LOG_DEBUG(_QBRegistrationLog(), "No unit %{public}d in store %{private}@", int(unit),
                 static_cast<KRTypeRef>(db->store()));
  return nullptr;
}

// The record's references pass to the new unit as they are; none is taken here. If this fails,
// they still belong to the caller, who can give them back with _QBBundleDataRelease.
OSStatus _QBBundleAdd(_QBDatabase* db, QBBundleData record, QBBundleID* outUnit) {
  if (!db || !db->store()) return kQBParamErr;
  const QBBundleID unit = VXStoreAllocUnitWithData(db->store(), db->schema()->bundleTable, sizeof record, &record);
  if (!unit) return kQBStoreCannotAllocateErr;
  // Has to follow the allocation, which supplies the unit number. An index built in the meantime
  // may already hold the unit, and filing it again adds no duplicate.
  Quaybell::BundleNodeIndex::noteAdded(db, unit, record);
  db->setApplicationsChanged(true);
  if (outUnit) *outUnit = unit;
  return 0;
}

// For a record that was never added. Unit 0 makes releaseContents skip the bindings, but the
// claims, types, plug-ins and strings the record owns are still removed. The plug-ins payload is
// dropped, so nothing is announced.
void _QBBundleDataRelease(_QBDatabase* db, const QBBundleData* data) {
  if (db && db->store() && data) (void)releaseContents(db, 0, *data);
}

// Replaces the whole flag word and touches no other field. To change one flag, pass the current
// flags with that bit altered, as clearParallelPlaceholders does.
OSStatus _QBBundleSetFlags(_QBDatabase* db, QBBundleID unit, QBBundleFlags flags) {
  if (!db || !db->store()) return kQBParamErr;
  return _VXStoreWriteToUnit(db->store(), db->schema()->bundleTable, unit, offsetof(QBBundleData, _bundleFlags),
                             sizeof flags, &flags);
}

// A unit the table does not hold (or one of another size) changes nothing
// and answers -9499, rather than reading a record that is not there.
OSStatus _QBBundleRemove(_QBDatabase* db, QBBundleID unit, Boolean notify) {
  const QBBundleData* found = bundleUnit(db, unit);
  if (!found) return kQBStoreMissingErr;
  const QBBundleData data = *found;  // the unit moves as the store changes
  // The index removes the unit by the keys it recorded itself, so this step does not depend on the
  // bookmark.
  Quaybell::BundleNodeIndex::noteRemoved(db, unit);
  db->setApplicationsChanged(true);

  // Everything read from the unit or its strings comes before releaseContents: the wrapper's path
  // here, the names for the payload, and the identifier for the placeholder search.
  const std::vector<QBBundleID> wrapped = wrappedBundles(db, unit, data);
  Ref<KRDictionaryRef> payload;
  if (notify) payload = kr::adopt(_QBBundleCreateRegistrationNotificationPayload(db, unit, 0));
  if (data._bundleFlags & kQBBundleFlagPlaceholder) clearParallelPlaceholders(db, unit, data.identifier);

  // The contents go before the unit, and they are released from the copy, since the stored record
  // may move with each change to the store.
  Ref<KRMutableDictionaryRef> pluginPayload = releaseContents(db, unit, data);
  (void)VXStoreFreeUnit(db->store(), db->schema()->bundleTable, unit);
  // Wrapped bundles get no unregistered notification of their own, though their plug-ins are still
  // announced. The recursion also takes in bundles wrapped by these. One that is already gone
  // answers kQBStoreMissingErr, which is ignored here.
  for (QBBundleID inner : wrapped) (void)_QBBundleRemove(db, inner, false);

  // The commit precedes both notifications, so a process that reacts to one finds the removal
  // already committed. With neither plug-ins nor notify, this call does not commit, and that is
  // left to the caller.
  if (pluginPayload || notify) _QBDatabaseCommit(db);
  if (pluginPayload)
    Quaybell::pluginServices().QBPluginSendNotification(db, kr::constantString(kPluginsUnregisteredNotification),
                                                        pluginPayload.get());
  if (payload) {
    const uint32_t status = RZDistributedNotificationCenter::defaultCenter()->postNotificationName(
        kr::constantString(kUnregisteredNotification), nullptr, payload.get(),
        RZDistributedNotificationDeliverImmediately);
    // A failed post is only logged. The unit is gone by now, so the function still answers 0.
    if (status) QB_LOG_ERROR(_QBRegistrationLog(), "Could not post %{public}s: %u", kUnregisteredNotification, status);
  }
  return 0;
}

// Has to run while the unit exists: it reads the record and its strings, and a missing unit gives
// null. The caller must release the result.
KRDictionaryRef _QBBundleCreateRegistrationNotificationPayload(_QBDatabase* db, QBBundleID unit, uint32_t options) {
  const QBBundleData* data = bundleUnit(db, unit);
  if (!data) return nullptr;
  Ref<KRMutableDictionaryRef> payload = newDictionary();
  // An identifier or display name that cannot be read leaves its key out, so receivers must not
  // count on either. The placeholder key is set in both cases.
  if (Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->store(), data->base.exactIdentifier)))
    KRDictionarySetValue(payload.get(), KRSTR("bundleIDs"), arrayOf({identifier.get()}).get());
  if (Ref<KRStringRef> name = kr::adopt(_VXStringCopyKRString(db->store(), data->base.displayName)))
    KRDictionarySetValue(payload.get(), KRSTR("KRBundleDisplayName"), name.get());
  KRDictionarySetValue(payload.get(), KRSTR("isPlaceholder"),
                       (data->_bundleFlags & kQBBundleFlagPlaceholder) ? kKRBooleanTrue : kKRBooleanFalse);
  // Bit 0 of the options marks a forced update; without it the key is left out and not set to
  // false. _QBBundleRemove passes 0, so its payload does not have the key.
  if (options & 0x1) KRDictionarySetValue(payload.get(), KRSTR("isForcedUpdate"), kKRBooleanTrue);
  return payload.leak();
}

// Wraps the same payload in a notification under the caller's name, without posting it. The caller
// must release the result; null means that the unit was not found.
RZNotification* _QBBundleGetRegistrationNotification(_QBDatabase* db, QBBundleID unit, uint32_t options,
                                                     KRStringRef name) {
  Ref<KRDictionaryRef> payload = kr::adopt(_QBBundleCreateRegistrationNotificationPayload(db, unit, options));
  if (!payload) return nullptr;
  Ref<const RZNotification> notification = RZNotification::notificationWithName(name, nullptr, payload.get());
  return const_cast<RZNotification*>(notification.leak());
}

void _QBBundleSetLegacySpecialApplicationTypes(_QBDatabase* db, QBBundleID unit, Boolean addClaim,
                                               Boolean updateRecord) {
  const QBBundleData* found = _QBBundleGet(db, unit);
  const Quaybell::BindingServices& binding = Quaybell::bindingServices();
  if (!found || !binding.QBBundleMeetsBasicDefaultAppRequirements(db, unit, found)) return;
  // Category 1 is asked for the browser and 2 for the mail client. The last argument is the
  // opposite of addClaim.
  const bool browser = binding.QBGetDefaultAppCategoryInfoForCategory_test(1, db, unit, found, !addClaim);
  const bool mail = binding.QBGetDefaultAppCategoryInfoForCategory_test(2, db, unit, found, !addClaim);
  // When neither category fits, the function ends before any write, and the stored record stays as
  // it was.
  if (!browser && !mail) return;

  // Works on a copy because registering a claim changes the store, after which the pointer may be
  // stale. The whole copy is written back at the end, so any other change to the unit in between
  // has to be made in the copy as well, or it is overwritten.
  QBBundleData record = *found;
  QBBundleMoreFlags more = record.moreFlags;
  // Both marks are cleared before the new ones are set. A record marked as a mail client that now
  // qualifies only as a browser loses the first mark and gains the second; the other bits stay.
  more = QBBundleMoreFlags((more & ~(kQBBundleMoreFlagIsWebBrowser | kQBBundleMoreFlagIsMailClient)) |
                           (browser ? kQBBundleMoreFlagIsWebBrowser : 0) | (mail ? kQBBundleMoreFlagIsMailClient : 0));
  record.moreFlags = more;
  // Without updateRecord only the two marks change: no claim is added, even when addClaim is set,
  // and the sequence number and modification time stay.
  if (updateRecord) {
    // A bundle that already has its default-apps claim gets no second one. If adding the claim
    // fails, this is logged and the marks are still written.
    if (addClaim && !binding.QBGetDefaultAppsClaimUnitIDForBundle(db, unit))
      if (OSStatus status = addDefaultAppsClaim(db, unit, &record, browser, mail))
        QB_LOG_ERROR(_QBRegistrationLog(), "Could not add the default-apps claim of bundle %llx: %d",
                     static_cast<unsigned long long>(unit), int(status));
    // The record and the database end up with the same new number: if the database stands at 41,
    // both are set to 42.
    const uint64_t sequence = _QBDatabaseGetSequenceNumber(db) + 1;
    record.sequenceNumber = sequence;
    // The conversion to a 32-bit integer drops the fraction of a second.
    record.recordModificationTime = int32_t(KRAbsoluteTimeGetCurrent());
    _QBDatabaseSetSequenceNumber(db, sequence);
  }
  (void)_VXStoreWriteToUnit(db->store(), db->schema()->bundleTable, unit, 0, sizeof record, &record);
}
