// One registration in a database: the bundle driver, its wrapped and plug-in
// forms and the in-process form that makes the registration data first.
#include "bundlereading/QBServerBundleRegistration.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/registration/QBPluginRegistration.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "bundlereading/QBBundleProvider.h"
#include "bundlereading/QBBundleRecordBuilder.h"
#include "bundlereading/QBInstallDictionary.h"
#include "bundlereading/QBRegistrationData.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "registration/QBBundleReadingServices.h"
#include "registration/QBPluginsRegistration.h"
#include "bundlereading/QBBodies.h"

namespace {

constexpr OSStatus kIncompleteRequestErr = kQBDataErr;
constexpr OSStatus kUntrustedOverTrustedErr = kQBUntrustedReplacementErr;
constexpr OSStatus kNoBundleErr = kQBApplicationNotFoundErr;
// The retry count kept in a bundle record stops here: an old value of 59 becomes 60, and 60 is
// carried over as 60. The cap also keeps the sum inside the uint8_t it is cast to.
constexpr uint32_t kRetriesLimit = 60;

// Tests for null before asking the type, so callers can pass an absent dictionary value or an
// absent argument straight in.
bool isDictionary(KRTypeRef value) { return value && KRGetTypeID(value) == KRDictionaryGetTypeID(); }

// Whether the bookmark data and a unit's bookmark name the same item: the
// platform says so, or cannot tell while both record the same path and the
// unit lies on the request's container.
bool sameItem(_QBDatabase* db, KRDataRef bookmark, const QBBundleData& data, QBContainerID container) {
  KRDataRef recorded = _QBAliasGet(db, data.base.bookmark);
  if (!recorded) return false;
  kr::Ref<KRDataRef> held = kr::adopt(recorded);
  // A definite answer from the bookmark comparison ends the matter. Any other result falls through
  // to the weaker test by container and path below.
  switch (FSNodeBookmarks::compareBookmarkData(bookmark, held.get())) {
    case kFSNodeBookmarkSameItem:
      return true;
    case kFSNodeBookmarkDifferentItems:
      return false;
    default:
      break;
  }
  // An equal path proves nothing across containers, so the unit must lie on the given container
  // before the paths are read from the bookmarks.
  if (container != data.base.container) return false;
  kr::Ref<KRStringRef> a = FSNodeBookmarks::pathForBookmarkData(bookmark, nullptr);
  kr::Ref<KRStringRef> b = FSNodeBookmarks::pathForBookmarkData(held.get(), nullptr);
  // Both paths must be present: two bookmarks that record no path do not count as the same item.
  return a && b && KRStringCompare(a, b, 0) == kKRCompareEqualTo;
}

// The unit registered for the item the request names: its bundle unit when
// the table holds it, else the first unit (by identifier, as the table
// lists them) bound under the item's file name that records the same item
// on the request's container. The bundle-name map holds every registered
// unit under its file name, so no unit is read that could not match.
QBBundleID existingRegistration(_QBDatabase* db, const QBRegistrationInfo& request, KRDataRef bookmark) {
  uint32_t length = 0;
  // The unit number in the request is accepted only if the bundle table holds it with the exact
  // size of a bundle record. Otherwise the number is ignored and the search by file name decides.
  if (request.bundleUnit &&
      VXStoreGetUnit(db->store(), db->schema()->bundleTable, request.bundleUnit, &length) &&
      length == sizeof(QBBundleData))
    return request.bundleUnit;
  kr::Ref<KRStringRef> name = FSNodeBookmarks::nameForBookmarkData(bookmark, nullptr);
  const VXStringID filename = name ? _QBDatabaseGetStringForKRString(db, name.get(), true) : 0;
  if (!filename) return 0;
  QBBundleID found = 0;
  // Keeps the lowest matching unit whatever order the map delivers. With matches 40, 12 and 25,
  // found becomes 40, then 12, and 25 is dropped by the first test, before its record is read or
  // its bookmark compared.
  _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleName, filename, [&](uint32_t unit, bool*) {
    if (found && unit >= found) return;
    const QBBundleData* data = _QBBundleGet(db, unit);
    if (!data || data->filename != filename) return;
    // A request without a container unit (0) skips this filter. sameItem then gets container 0
    // too, so its path test can match only a unit whose own container is 0; for the others the
    // bookmark comparison must say that the items are the same.
    if (request.containerUnit && data->base.container != request.containerUnit) return;
    if (sameItem(db, bookmark, *data, request.containerUnit)) found = unit;
  });
  return found;
}

// The install dictionary simulated from the bundle's signature, or none for
// a template application or a bookmark that does not resolve.
kr::Ref<KRDictionaryRef> simulatedInstallDictionary(KRDataRef bookmark, KRDictionaryRef registrationData) {
  kr::Ref<FSNode> node = FSNodeBookmarks::nodeByResolvingBookmarkData(bookmark, nullptr, nullptr, nullptr);
  if (!node) return nullptr;
  // The caller has not yet checked the registration data at this point, hence the type test. The
  // flag is compared by identity with the boolean true object, so a number or a string under the
  // key does not mark a template.
  if (isDictionary(registrationData) &&
      KRDictionaryGetValue(registrationData, KRSTR("QBTemplateApplication")) == kKRBooleanTrue)
    return nullptr;
  Quaybell::QBBundleProvider provider(node->URL(), true);
  return _QBSimulateInstallationDictionaryWithWyrCode(&provider);
}

// The containerized application (placeholder or installed) registered under
// the identifier, found without file access.
QBBundleID containerizedApplication(QBContext* context, KRStringRef identifier, uint64_t options,
                                    const QBBundleData** outData) {
  QBBundleID unit = 0;
  // The filter keeps units that have an app container alias. It captures nothing and reads only
  // the record it is handed.
  const QBBundleFilter containerized = [](QBContext*, QBBundleID, const QBBundleData* data) -> Boolean {
    return data->appContainerAlias != 0;
  };
  if (!_QBBundleFindWithInfoAndNo_IOFilter(context, 0, identifier, false, kQBBundleClassApplication, options,
                                           _kQBVersionNumberNull, KRSTR("only containerized bundles"), containerized,
                                           &unit, outData, nullptr))
    return 0;
  return unit;
}

// Option 0x10: the identifier's earlier placeholder goes, and its installed
// application goes too unless a placeholder (that is no downgrade) is
// registered beside it. The status of the last removal.
QB_NODISCARD OSStatus replaceByIdentifier(QBContext* context, KRStringRef identifier, bool isPlaceholder, bool isDowngrade,
                             Quaybell::QBBundleRecordBuilder& builder) {
  _QBDatabase* db = context->db.get();
  const QBBundleData* installedData = nullptr;
  const QBBundleData* placeholderData = nullptr;
  // The two lookups differ in one option bit: 0x80 finds the installed application, and 0x480,
  // which adds 0x400, finds the placeholder. Each record is copied as soon as it is found, so the
  // flags and install types used below are those from before any removal or flag change.
  const QBBundleID installed = containerizedApplication(context, identifier, 0x80, &installedData);
  const QBBundleData installedRecord = installed ? *installedData : QBBundleData{};
  const QBBundleID placeholder = containerizedApplication(context, identifier, 0x480, &placeholderData);
  const QBBundleData placeholderRecord = placeholder ? *placeholderData : QBBundleData{};
  const Log::Handle* log = _QBInstallLog();
  if (!installed && !placeholder) QB_LOG_DEFAULT(log, "No bundles to remove for %@", identifier);

  OSStatus status = 0;
  if (placeholder) {
    builder.setPreviousInstallType(placeholderRecord.installType);
    // Only the update flag passes from the old placeholder to the new record. A placeholder that
    // stood for an update thus hands that fact on to whatever replaces it; its other flags are
    // dropped.
    builder.addBundleFlag(placeholderRecord._bundleFlags & kQBBundleFlagApplicationUpdate);
    status = _QBBundleRemove(db, placeholder, false);
    QB_LOG_DEFAULT(log, "Removed existing registered placeholder for %@", identifier);
  }
  // Both lookups can answer the same unit. It has then been removed above as the placeholder and
  // must not be removed a second time.
  if (installed && installed != placeholder) {
    // A full install, or a placeholder for a downgrade, removes the installed application. A plain
    // placeholder leaves it registered: the new record is flagged as an update and the installed
    // one as having a parallel placeholder, so the two units refer to each other's presence
    // through their flags.
    if (!isPlaceholder || isDowngrade) {
      builder.setPreviousInstallType(installedRecord.installType);
      status = _QBBundleRemove(db, installed, isDowngrade);
      QB_LOG_DEFAULT(log, "Removed existing registered bundle for %@", identifier);
    } else {
      builder.addBundleFlag(kQBBundleFlagApplicationUpdate);
      (void)_QBBundleSetFlags(db, installed, installedRecord._bundleFlags | kQBBundleFlagHasParallelPlaceholder);
    }
  }
  return status;
}

// Registers one plug-in by itself. The bookmark gives its path, the plug-in's dictionary is
// wrapped in a one-entry dictionary under its identifier, and the containing bundle comes from the
// plug-in's old record or, failing that, from its path. Older units for the same plug-in are
// unregistered before _QBRegisterPlugins adds the new one.
OSStatus registerPlugin(QBContext* context, const QBRegistrationInfo* request, KRDataRef bookmark,
                        KRDictionaryRef plugin, KRDictionaryRef installationDictionary) {
  if (!context || !bookmark || !request || request->action != kQBRegistrationActionRegisterPlugin)
    return kIncompleteRequestErr;
  _QBDatabase* db = context->db.get();
  if (!db || !db->store()) return kIncompleteRequestErr;
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNodeBookmarks::nodeByResolvingBookmarkData(bookmark, nullptr, nullptr, &error);
  if (!node) return error ? _QBGetOSStatusFromRZError(error.get()) : 0;
  kr::Ref<KRStringRef> path = node->pathWithError(nullptr);
  if (!path) return 0;
  const std::string pathText(kr::utf8(path.get()));

  KRTypeRef identifier = isDictionary(plugin) ? KRDictionaryGetValue(plugin, KRSTR("KRBundleIdentifier")) : nullptr;
  kr::Ref<KRDictionaryRef> plugins;
  if (!identifier || KRGetTypeID(identifier) != KRStringGetTypeID()) {
    // A path too long for the bookmark path buffer is logged as an empty string.
    QB_LOG_ERROR(_QBDefaultLog(), "Quaybell: Asked to register a plugin at path %s with no KRBundleIdentifier in their plist.",
                 pathText.size() < kFSNodeBookmarkPathBufferSize ? pathText.c_str() : "");
  } else {
    // The identifier can be set only if plugin passed the dictionary test above, so the value
    // stored here is a real dictionary.
    const void* keys[] = {identifier};
    const void* values[] = {plugin};
    plugins = kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                           &kKRTypeDictionaryValueCallBacks));
  }

  QBBundleID containingBundle = 0;
  if (const QBPluginData* registered = request->bundleUnit ? _QBGetPlugin(db, request->bundleUnit) : nullptr) {
    // The parent must be read before the unregistration below, which takes away the record it
    // stands in.
    containingBundle = registered->parent;
    (void)_QBUnregisterBundle(context, request->bundleUnit, kQBUnregisterPluginUnit);
    // Other plug-in units recorded for the same URL go as well, so that the new registration does
    // not stand beside older ones. A missing array counts as empty, and elements that are not
    // numbers are passed over.
    kr::Ref<KRArrayRef> others = kr::adopt(_QBCopyPluginsWithURL(context, node->URL(), 1));
    for (KRIndex i = 0, count = others ? KRArrayGetCount(others) : 0; i < count; ++i) {
      KRTypeRef unit = KRArrayGetValueAtIndex(others, i);
      if (!unit || KRGetTypeID(unit) != KRNumberGetTypeID()) continue;
      int64_t value = 0;
      KRNumberGetValue(static_cast<KRNumberRef>(unit), kKRNumberSInt64Type, &value);
      (void)_QBUnregisterBundle(context, static_cast<uint32_t>(value), kQBUnregisterPluginUnit);
    }
  } else if (const size_t at = pathText.rfind(".app/"); at != std::string::npos) {
    // Without an old record the innermost enclosing application is taken from the path. For
    // "/Applications/Foo.app/PlugIns/Bar.appex" the last ".app/" starts at 17, so the first 22
    // characters, "/Applications/Foo.app/", name the application. The ".appex" ending does not
    // match, because the slash is part of the search text.
    kr::Ref<FSNode> application =
        FSNode::nodeWithPath(kr::makeString(pathText.substr(0, at + 5)).get(), kFSNodeFlagIsDirectory, nullptr);
    // A failed lookup resets the unit to 0, so a value left in the out parameter is not taken for
    // a containing bundle.
    if (application && _QBBundleFindWithNode(context, application.get(), &containingBundle, nullptr) != 0)
      containingBundle = 0;
  }
  return _QBRegisterPlugins(db, request->containerUnit, containingBundle, plugins.get(), installationDictionary, 0);
}

}  // namespace

// The steps depend on their order. An existing unit for the same item is judged and removed first,
// then a wrapped bundle is registered, then units with the same identifier are replaced, and only
// then is the new record parsed and written. An error after the first removal does not bring the
// old unit back.
OSStatus _QBServerBundleRegistration(QBContext* context, const QBRegistrationInfo* request, KRDataRef bookmark,
                                     KRDictionaryRef registrationData, KRDictionaryRef installationDictionary,
                                     uint32_t* unitOut, uint32_t* wrappedBundleUnitOut, Boolean* registeredNewOut,
                                     Boolean* childItemsTrustedOut) {
  auto builder = std::make_unique<Quaybell::QBBundleRecordBuilder>();
  kr::Ref<KRDictionaryRef> install(installationDictionary);
  // This runs before the arguments are checked, so simulatedInstallDictionary has to cope with
  // registration data that is null or no dictionary.
  if (!install && bookmark) install = simulatedInstallDictionary(bookmark, registrationData);

  if (!context || !request) return kIncompleteRequestErr;
  if (request->action != kQBRegistrationActionRegisterBundle &&
      request->action != kQBRegistrationActionRegisterSystemLibrary)
    return kIncompleteRequestErr;
  _QBDatabase* db = context->db.get();
  if (!bookmark || !db || !db->store() || !isDictionary(registrationData)) return kIncompleteRequestErr;
  KRDictionaryRef D = registrationData;
  builder->setRegistrationInfo(request, bookmark);
  builder->setDatabase(db);

  const bool isPlaceholder = install && _QBGetBooleanFromDict(install, KRSTR("IsPlaceholder"));
  const bool isDowngrade = install && _QBGetBooleanFromDict(install, KRSTR("QBAppDowngrade"));
  const Log::Handle* log = _QBInstallLog();

  if (const QBBundleID existing = existingRegistration(db, *request, bookmark)) {
    // The record is copied because its fields are still needed while the database is being
    // changed.
    const QBBundleData old = *_QBBundleGet(db, existing);
    // An item read without its Info dictionary or executable does not displace a record that had
    // both. If the old record already carries either flag, replacing it loses nothing and
    // registration goes on. Placeholders are exempt from the skip.
    const bool skip = !isPlaceholder &&
                      (_QBGetBooleanFromDict(D, KRSTR("_QBInfoPlistIsMissing")) ||
                       _QBGetBooleanFromDict(D, KRSTR("_QBNoExecutableInfo"))) &&
                      !(old._bundleFlags & (kQBBundleFlagNoExecutable | kQBBundleFlagNoInfoDictionary));
    if (skip) QB_LOG_DEFAULT(log, "skipping registration of an incomplete bundle");
    // Applies when the old unit is not launch-disabled and the request lacks kQBRegisterTrusted;
    // wrapped bundles are exempt. It stands before the skip return, so an incomplete bundle can
    // get this error instead of the existing unit.
    if (!(old._bundleFlags & kQBBundleFlagLaunchDisabled) && !(request->options & kQBRegisterTrusted) &&
        !_QB_BoolForKey(D, KRSTR("QBIsWrappedBundle"))) {
      QB_LOG_DEFAULT(log, "refusing to replace a trusted bundle with an untrusted one at the same path");
      return kUntrustedOverTrustedErr;
    }
    if (_QBBundleDataIsIncomplete(db, &old))
      builder->setRetries(old.retries < kRetriesLimit ? static_cast<uint8_t>(old.retries + 1) : old.retries);
    if (skip) {
      // Skipping counts as success: the caller gets the existing unit and is told that nothing new
      // was registered. The old record stays as it was.
      if (unitOut) *unitOut = existing;
      if (registeredNewOut) *registeredNewOut = false;
      return 0;
    }
    builder->setPreviousInstallType(old.installType);
    if (OSStatus status = _QBBundleRemove(db, existing, false)) return status;
  }

  // The wrapped bundle goes first, through a nested call of this same function, and its failure
  // stops the wrapper. Both calls share registeredNewOut and childItemsTrustedOut, so the
  // wrapper's later values overwrite those of the wrapped bundle.
  if (KRDictionaryGetValue(D, KRSTR("QBWrappedBundleInfo")))
    if (OSStatus status = _QBServerWrappedBundleRegistration(context, D, install.get(), wrappedBundleUnitOut,
                                                             registeredNewOut, childItemsTrustedOut))
      return status;
  // Tested before the replacement by identifier, so a request with an unknown container does not
  // cost the identifier its other units.
  if (!_QBContainerGet(db, request->containerUnit)) return kQBStoreMissingErr;

  KRTypeRef identifierValue = KRDictionaryGetValue(D, KRSTR("KRBundleIdentifier"));
  KRStringRef identifier = identifierValue && KRGetTypeID(identifierValue) == KRStringGetTypeID()
                               ? static_cast<KRStringRef>(identifierValue)
                               : nullptr;
  _QBLogStepStart(5, true, identifier, "Building bundle record for app");

  if ((request->options & kQBRegisterInstallation) && identifier) {
    // An answer of "no such bundle" is accepted, since the aim is that the earlier unit is gone.
    // Any other failure ends the registration before a record is built.
    const OSStatus removal = replaceByIdentifier(context, identifier, isPlaceholder, isDowngrade, *builder);
    if (removal != 0 && removal != kNoBundleErr) return removal;
  }

  uint64_t sequence = _QBDatabaseGetSequenceNumber(db) + 1;
  builder->setSequenceNumber(sequence);
  OSStatus parseStatus = 0;
  // If the Info dictionary does not parse, the installation information is not parsed at all. The
  // failure is only noted here: the remaining parses, the record and the sequence number still
  // follow, and the status is returned after them.
  if (!builder->parseInfoPlist(D) || !builder->parseInstallationInfo(install.get())) parseStatus = kQBParamErr;
  builder->parseActivityTypesFromDictionary(D);
  builder->parseRZExtensionSDKDefinitionsFromDictionary(D);
  builder->parseCDHashesFromDictionary(D);
  _QBLogStepFinished(5, parseStatus == 0, identifier, "Built bundle record for app");

  kr::Ref<const RZError> error;
  const QBBundleID unit = builder->registerBundleRecord(&error);
  if (childItemsTrustedOut) *childItemsTrustedOut = builder->registerChildItemsTrusted();

  // The old units are gone by now: whatever the parses answered, the
  // database moved on, so clients must see a new sequence number.
  if (unit && sequence < unit) {
    // The sequence number is never left below the new unit number. From a database at 41 the
    // builder got 42; if the unit is 57, the number becomes 57 and that one field of the stored
    // record is patched to match. With unit 30 it stays 42.
    sequence = unit;
    (void)_VXStoreWriteToUnit(db->store(), db->schema()->bundleTable, unit, offsetof(QBBundleData, sequenceNumber),
                              sizeof sequence, &sequence);
  }
  (void)_VXStoreGarbageCollect(db->store(), (request->options & kQBRegisterNoInstallationData) ? 4 : 0);
  _QBDatabaseSetSequenceNumber(db, sequence);
  // On this path unitOut is not written, even if a record was made above.
  if (parseStatus != 0) return parseStatus;
  if (unitOut) *unitOut = unit;
  if (registeredNewOut) *registeredNewOut = unit != 0;
  // No unit and no error object still gives a failure status, so a missing record is not reported
  // as success.
  if (!unit) return error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError;
  return 0;
}

// Unpacks the nested dictionary, its request and its bookmark, then calls the bundle driver with
// them. Parts that are absent stay null and are turned down by the driver's own checks with
// kIncompleteRequestErr. The unit made is returned through wrappedBundleUnitOut, and null is
// passed for a further level of wrapping.
OSStatus _QBServerWrappedBundleRegistration(QBContext* context, KRDictionaryRef registrationData,
                                            KRDictionaryRef installationDictionary, uint32_t* wrappedBundleUnitOut,
                                            Boolean* registeredNewOut, Boolean* childItemsTrustedOut) {
  KRTypeRef info = isDictionary(registrationData)
                       ? KRDictionaryGetValue(registrationData, KRSTR("QBWrappedBundleInfo"))
                       : nullptr;
  KRDictionaryRef wrapped = isDictionary(info) ? static_cast<KRDictionaryRef>(info) : nullptr;
  const QBRegistrationInfo* request = nullptr;
  KRDataRef bookmark = nullptr;
  if (wrapped) {
    request = rz::cast<QBRegistrationInfo>(
        static_cast<const kr::Object*>(KRDictionaryGetValue(wrapped, KRSTR("QBWrappedRegInfo"))));
    KRTypeRef alias = KRDictionaryGetValue(wrapped, KRSTR("QBWrappedBundleAlias"));
    if (alias && KRGetTypeID(alias) == KRDataGetTypeID()) bookmark = static_cast<KRDataRef>(alias);
  }
  return _QBServerBundleRegistration(context, request, bookmark, wrapped, installationDictionary, wrappedBundleUnitOut,
                                     nullptr, registeredNewOut, childItemsTrustedOut);
}

OSStatus _QBServerItemInfoRegistration(QBContext* context, const QBRegistrationInfo* request, KRDataRef bookmark,
                                       KRDictionaryRef registrationData, KRDictionaryRef installationDictionary,
                                       uint32_t* unitOut, uint32_t* wrappedBundleUnitOut, Boolean* registeredNewOut,
                                       Boolean* childItemsTrustedOut) {
  // A missing request acts as action 0, which matches no branch and ends in kQBParamErr.
  const uint32_t action = request ? request->action : 0;
  if (action == kQBRegistrationActionRegisterBundle || action == kQBRegistrationActionRegisterSystemLibrary)
    return _QBServerBundleRegistration(context, request, bookmark, registrationData, installationDictionary, unitOut,
                                       wrappedBundleUnitOut, registeredNewOut, childItemsTrustedOut);
  // The plug-in form takes no out parameters, so the caller's values stay as they were.
  if (action == kQBRegistrationActionRegisterPlugin)
    return registerPlugin(context, request, bookmark, registrationData, installationDictionary);
  return kQBParamErr;
}

OSStatus _QBServerCreateBundleDataAndRegister(QBContext* context, const QBRegistrationInfo* request,
                                              KRDataRef bookmark, KRURLRef bundleURL,
                                              KRDictionaryRef installationDictionary, uint32_t* unitOut,
                                              kr::Ref<KRArrayRef>* childItemsOut, Boolean* childItemsTrustedOut) {
  kr::Ref<KRDictionaryRef> install(installationDictionary);
  // The installation dictionary is looked up only for a bundle request with neither of the two
  // options. When install stays none, the bundle driver simulates one from the bookmark.
  if (!install && request && request->action == kQBRegistrationActionRegisterBundle &&
      !(request->options & (kQBRegisterAnyClass | kQBRegisterNoInstallationData)))
    install = _QBCopyInstallationDictForBundleURL(bundleURL, nullptr);
  // The result may be none. For a bundle or library request the driver then answers
  // kIncompleteRequestErr, because its data is no dictionary.
  kr::Ref<KRDictionaryRef> registrationData =
      _QBCreateRegistrationData(context, request, bundleURL, install.get(), childItemsOut);
  return _QBServerItemInfoRegistration(context, request, bookmark, registrationData.get(), install.get(), unitOut,
                                       nullptr, nullptr, childItemsTrustedOut);
}

namespace {

void installServerRegistration() {
  // Starts from the table now in force and changes two entries, so bodies that others have
  // installed in the same table are kept.
  Quaybell::BundleReadingServices bodies = Quaybell::Hooks<Quaybell::BundleReadingServices>::get();
  bodies._QBServerItemInfoRegistration = &_QBServerItemInfoRegistration;
  bodies._QBServerCreateBundleDataAndRegister = &_QBServerCreateBundleDataAndRegister;
  Quaybell::Hooks<Quaybell::BundleReadingServices>::install(bodies);
}

}  // namespace

// Must run before callers reach these two entries through the services table; until then they get
// whatever the table held before.
void Quaybell::Installation::installServerBundleRegistration() {
  ::installServerRegistration();
}
