// The bundle record builder's parses of the registration and install
// dictionaries.
#include "bundlereading/QBBundleRecordBuilder.h"

#include <array>
#include <string_view>
#include <vector>

#include "Dispatch/Group.h"
#include "Kelvane/KRNumber.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "VXStore/VXArray.h"
#include "System/UQEnumerator.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBFourCharCodes.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBSecureCoding.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/bundlereading/QBAdvertisingHashes.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/registration/QBExtensionPointRegistration.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/tables/QBBundleInfoPlistKeys.h"
#include "Quaybell/tables/QBItemInfo.h"
#include "bundlereading/QBBundleRecordKeyMaps.h"
#include "bundlereading/QBExecutableFormat.h"
#include "bundlereading/QBInfoDictionaryUtilities.h"
#include "bundlereading/QBInstallDictionary.h"
#include "bundlereading/QBRecordBuilderServices.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/registration/QBClaimRegistration.h"
#include "Quaybell/registration/QBServiceRegistration.h"
#include "Quaybell/registration/QBTypeDeclarationRegistration.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Kelvane/KRDate.h"
#include "filesystem/FSNodeBookmark.h"
#include "registration/QBPluginsRegistration.h"
#include "tables/QBBindingServices.h"
#include "tables/QBLocalizedString.h"
#include "registration/QBRegistrationBindingServices.h"
#include "Quaybell/base/QBErrors.h"
#include "System/Sandbox.h"
#include "Quaybell/base/QBEntitlementNames.h"

namespace Quaybell {
namespace {

constexpr const char* kRegisterFunction = "-[QBBundleRecordBuilder registerBundleRecord:error:]";

// Null gives false, so callers can pass the result of a dictionary lookup straight in. The casts
// to a concrete type that follow such a test depend on it, since they check nothing themselves.
bool isOfType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }
// A number in the sense of a property list: a number or a Boolean.
bool isNumberLike(KRTypeRef value) {
  return isOfType(value, KRNumberGetTypeID()) || isOfType(value, KRBooleanGetTypeID());
}

KRTypeRef valueOf(KRDictionaryRef dictionary, KRStringRef key) { return KRDictionaryGetValue(dictionary, key); }
template <class T>
kr::Ref<T> typed(KRDictionaryRef dictionary, KRStringRef key, KRTypeID type) {
  // A value of the wrong type is treated like a missing one and is not converted: a
  // "KRBundleVersion" given as the number 3 leaves an empty reference, not the text "3".
  KRTypeRef value = valueOf(dictionary, key);
  return isOfType(value, type) ? kr::Ref<T>(static_cast<T>(const_cast<void*>(value))) : kr::Ref<T>();
}
kr::Ref<KRStringRef> stringOf(KRDictionaryRef d, KRStringRef key) {
  return typed<KRStringRef>(d, key, KRStringGetTypeID());
}
kr::Ref<KRNumberRef> numberOf(KRDictionaryRef d, KRStringRef key) {
  return typed<KRNumberRef>(d, key, KRNumberGetTypeID());
}
kr::Ref<KRArrayRef> arrayOf(KRDictionaryRef d, KRStringRef key) { return typed<KRArrayRef>(d, key, KRArrayGetTypeID()); }
kr::Ref<KRDictionaryRef> dictionaryOf(KRDictionaryRef d, KRStringRef key) {
  return typed<KRDictionaryRef>(d, key, KRDictionaryGetTypeID());
}
bool boolOf(KRDictionaryRef d, KRStringRef key) { return _QBBooleanAnswer(valueOf(d, key)); }
bool boolForKey(KRDictionaryRef d, KRStringRef key) { return _QB_BoolForKey(d, key); }

kr::Ref<KRMutableDictionaryRef> newMutableDictionary() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}
kr::Ref<KRMutableDictionaryRef> mutableCopyOf(KRDictionaryRef dictionary) {
  // A null source gives a new empty dictionary, so callers can write into the result without a
  // test. The copy is shallow: nested dictionaries are still the source's own and need a copy of
  // their own before they are changed.
  if (!dictionary) return newMutableDictionary();
  return kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, dictionary));
}
kr::Ref<KRMutableSetRef> newMutableSet() { return kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks)); }

// The entries of a dictionary, in its enumeration order.
struct Entries {
  std::vector<const void*> keys, values;
  // The vectors hold borrowed pointers. They stay valid only while something else keeps the
  // dictionary alive and unchanged, so an Entries must not outlive its source. A null dictionary
  // gives two empty vectors.
  explicit Entries(KRDictionaryRef dictionary) {
    const KRIndex count = dictionary ? KRDictionaryGetCount(dictionary) : 0;
    keys.resize(static_cast<size_t>(count));
    values.resize(static_cast<size_t>(count));
    if (count > 0) KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  }
};

bool equalsText(KRTypeRef value, std::string_view text) {
  return isOfType(value, KRStringGetTypeID()) && std::string_view(kr::utf8(static_cast<KRStringRef>(value))) == text;
}

// Environment variables that never make a launch need securing.
bool isSafeEnvironmentEntry(KRStringRef key, KRTypeRef value) {
  static constexpr std::string_view kSafe[] = {"LANG",        "LC_ALL",          "LC_CTYPE",  "LC_COLLATE",
                                               "LC_MESSAGES", "LC_MONETARY",     "LC_NUMERIC", "LC_TIME",
                                               "MallocNanoZone", "MATLAB_USE_USERWORK", "SYSTEM_VERSION_COMPAT",
                                               "GUI_LAUNCHED"};
  // Names are compared whole and with their case: "LC_ALL" passes with whatever value it has,
  // "lc_all" does not.
  const std::string name(kr::utf8(key));
  for (std::string_view safe : kSafe)
    if (name == safe) return true;
  // This variable passes only with the string "1"; the number 1 is refused by equalsText(), which
  // wants a string.
  return name == "MW_DESKTOP_IGNORE_STDIN" && equalsText(value, "1");
}

// A dictionary whose keys are strings and whose values are strings.
bool isStringTable(KRTypeRef value) {
  return _QBIsDictionaryWithKeysAndValuesOfClass(static_cast<const kr::Object*>(value), RZClass::string(),
                                                 RZClass::string());
}

kr::Ref<KRArrayRef> oneElementArray(KRTypeRef value) {
  const void* values[] = {value};
  return kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
}

// The fields that are a key's value of one type, else empty.
template <class T>
struct PlainField {
  // A pointer to a member lets one loop in readFields() fill many fields; a new plain field needs
  // a row in the table of its type and no further code.
  kr::Ref<T> QBBundleRecordState::*field;
  const char* key;
};
// "KRBundleName" appears twice on purpose of the data: it fills bundleName and also
// shortDisplayName, which later backs the localized short name in the store.
constexpr PlainField<KRStringRef> kStringFields[] = {
    {&QBBundleRecordState::identifier, "KRBundleIdentifier"},
    {&QBBundleRecordState::sdkVersion, "QBExecutableSDKVersion"},
    {&QBBundleRecordState::minExecOSVersion, "QBExecutableMinimumOSVersion"},
    {&QBBundleRecordState::version, "KRBundleVersion"},
    {&QBBundleRecordState::maxSystemVersion, "QBMaximumSystemVersion"},
    {&QBBundleRecordState::shortVersionString, "KRBundleShortVersionString"},
    {&QBBundleRecordState::bundleName, "KRBundleName"},
    {&QBBundleRecordState::displayName, "KRBundleDisplayName"},
    {&QBBundleRecordState::shortDisplayName, "KRBundleName"},
    {&QBBundleRecordState::microphoneUsageDescription, "RZMicrophoneUsageDescription"},
    {&QBBundleRecordState::vendorName, "artistName"},
    {&QBBundleRecordState::itemName, "itemName"},
    {&QBBundleRecordState::sourceAppBundleID, "sourceApp"},
    {&QBBundleRecordState::appVariant, "variantID"},
    {&QBBundleRecordState::execPath, "_QBExecutablePath"},
    {&QBBundleRecordState::managementDeclarationIdentifier, "managementDeclarationIdentifier"},
    {&QBBundleRecordState::ratingLabel, "label"},
    {&QBBundleRecordState::categoryType, "QBApplicationCategoryType"},
    {&QBBundleRecordState::secondCategoryType, "QBApplicationSecondaryCategoryType"},
    {&QBBundleRecordState::libraryPath, "_QBBundleLibraryPath"},
    {&QBBundleRecordState::wrappedBundleRelativePath, "QBWrappedBundleRelativePathKey"},
};
// These rows want a real number. A Boolean has a type of its own and leaves the field empty here,
// unlike in the places that test with isNumberLike().
constexpr PlainField<KRNumberRef> kNumberFields[] = {
    {&QBBundleRecordState::purchaserZQID, "PurchaserID"},
    {&QBBundleRecordState::storefront, "s"},
    {&QBBundleRecordState::versionID, "softwareVersionExternalIdentifier"},
    {&QBBundleRecordState::itemID, "itemId"},
    {&QBBundleRecordState::ratingRank, "rank"},
    {&QBBundleRecordState::genreID, "genreId"},
    {&QBBundleRecordState::directoryClass, "_QBDirectoryClass"},
};
constexpr PlainField<KRArrayRef> kArrayFields[] = {
    {&QBBundleRecordState::alternateNames, "KRBundleAlternateNames"},
    {&QBBundleRecordState::hxoUUIDs, "HXOUUIDs"},
    {&QBBundleRecordState::libraryItems, "_QBBundleLibraryItems"},
    {&QBBundleRecordState::exportedTypes, "JWExportedTypeDeclarations"},
    {&QBBundleRecordState::importedTypes, "JWImportedTypeDeclarations"},
    {&QBBundleRecordState::services, "RZServices"},
    {&QBBundleRecordState::bgPermittedIdentifiers, "BGTaskSchedulerPermittedIdentifiers"},
    {&QBBundleRecordState::slices, "_QBSliceInfosKey"},
};
constexpr PlainField<KRDictionaryRef> kDictionaryFields[] = {
    {&QBBundleRecordState::distributorInfo, "distributorInfo"},
    {&QBBundleRecordState::pluginPlists, "_QBBundlePlugins"},
    {&QBBundleRecordState::intentDefinitionURLs, "_QBIntentDefinitionURLs"},
};

// Reads the fields of a table; its keys become constant strings once.
template <class T, size_t N>
void readFields(QBBundleRecordState& state, KRDictionaryRef d, const PlainField<T> (&fields)[N], KRTypeID type) {
  // The key array is static per value type and table length, not per table. The four tables differ
  // in value type, so each has its own; a second table with the same type and the same length
  // would silently be read with the first one's keys.
  static const std::array<KRStringRef, N> keys = [&] {
    std::array<KRStringRef, N> made{};
    for (size_t i = 0; i < N; ++i) made[i] = kr::constantString(fields[i].key);
    return made;
  }();
  // The assignment is unconditional, so a key that is missing or of the wrong type empties the
  // field, also when an earlier parse had filled it. Steps that supply a fallback or an override
  // must therefore run after this one.
  for (size_t i = 0; i < N; ++i) state.*fields[i].field = typed<T>(d, keys[i], type);
}

void readPlainFields(QBBundleRecordState& state, KRDictionaryRef d) {
  readFields(state, d, kStringFields, KRStringGetTypeID());
  readFields(state, d, kNumberFields, KRNumberGetTypeID());
  readFields(state, d, kArrayFields, KRArrayGetTypeID());
  readFields(state, d, kDictionaryFields, KRDictionaryGetTypeID());
}

}  // namespace

// Takes a private copy of the request, so later changes by the caller do not reach the record.
// Without a request a default one is made, because later steps dereference registrationInfo
// untested; registrationInfoGiven keeps the difference, and without a given request the bundle is
// registered launch-disabled and its plug-ins are skipped.
void QBBundleRecordBuilder::setRegistrationInfo(const QBRegistrationInfo* request, KRDataRef alias) {
  if (request) {
    // The copy of a final class is of that class.
    kr::Ref<RZObject> copy = request->mutableCopy();
    record_.registrationInfo = kr::Ref<QBRegistrationInfo>(const_cast<QBRegistrationInfo*>(rz::cast<QBRegistrationInfo>(copy.get())));
  } else {
    record_.registrationInfo = QBRegistrationInfo::init();
  }
  record_.registrationInfoGiven = request != nullptr;
  record_.bundleClass = record_.registrationInfo->bundleClass;
  record_.itemFlags = record_.registrationInfo->itemFlags;
  // A null alias leaves the one already held in place. The build needs it: the bookmark and the
  // file name are both made from it.
  if (alias) record_.bundleAlias = kr::Ref<KRDataRef>(alias);
  // The executable's inode is kept for parseInfoPlist(): 0 together with a "KRBundleExecutable"
  // entry is what marks a bundle as a placeholder.
  record_.inode = record_.registrationInfo->inoExec;
}

OSStatus QBBundleRecordBuilder::bindNames(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) const {
  OSStatus status = _QBBindableActivate(db, unit, kQBBindingMapBundleID, data.identifier, nullptr, 0);
  const auto counted = [&](OSStatus next) {
    // Keeps the first failure while the remaining names are still tried. If the identifier fails
    // and the file name succeeds, both are attempted and the identifier's status is returned.
    if (!status) status = next;
  };
  counted(_QBBindableActivate(db, unit, kQBBindingMapBundleName, data.filename, nullptr, 0));
  if (data.base.bundleName) counted(_QBBindableActivate(db, unit, kQBBindingMapBundleName, data.base.bundleName, nullptr, 0));
  if (data.alternateNames && db) {
    // Alternate names are extra ways to find the bundle, so their statuses are dropped and a
    // failure among them does not end registration.
    _VXArrayEnumerateAllValues(db->store(), data.alternateNames, [&](uint32_t, uint32_t name, bool*) {
      (void)_QBBindableActivate(db, unit, kQBBindingMapBundleName, name, nullptr, 0);
    });
  }
  return status;
}

OSStatus QBBundleRecordBuilder::activateBindings(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) const {
  // Names come first, and a failure there ends the work before a claim or type is registered. The
  // type, document and URL steps that follow discard their statuses; from the default-app claims
  // on, a failure is returned, and registerBundleRecord() then removes the whole unit.
  if (OSStatus status = bindNames(db, unit, data)) return status;
  // The registration functions take the record by address; this copy stays
  // put while the store moves.
  QBBundleData record = data;
  // One set of flags serves both kinds of declaration; exported types get the exported flag on
  // top. Each call also wants the array reserved by the build: where reserveRegistrationArrays()
  // left it 0, declarations in the record are not registered.
  const JWTypeFlags flags = declarationFlags(record);
  if (record_.exportedTypes && record.types)
    (void)_QBRegisterTypeDeclarationsForBundle(db, unit, &record, record_.exportedTypes, record_.localizedStrings,
                                               flags | kJWTypeFlagExported);
  if (record_.importedTypes && record.types)
    (void)_QBRegisterTypeDeclarationsForBundle(db, unit, &record, record_.importedTypes, record_.localizedStrings, flags);
  if (record_.documentClaims && record.claims)
    (void)_QBRegisterDocumentTypes(db, unit, &record, record_.documentClaims, record_.localizedStrings, 0);
  if (record_.URLClaims && record.claims) (void)_QBRegisterURLTypes(db, unit, &record, record_.URLClaims);

  // The deciding steps: the first that fails ends registration.
  if (OSStatus status = _QBRegisterDefaultAppsClaims(db, unit, &record, record_.entitlements)) return status;
  if (record_.services && record.services)
    if (OSStatus status = _QBRegisterServices(db, unit, &record, record_.services)) return status;
  if (record.activityTypes)
    if (OSStatus status = bindingServices()._QBBundleActivateBindingsForUserActivityTypes(db, unit, &record))
      return status;
  if (registersPlugins(db, record))
    if (OSStatus status = _QBRegisterPlugins(db, record_.registrationInfo->containerUnit, unit, record_.pluginPlists,
                                             record_.pluginYNDicts, 0))
      return status;

  // Extension points come after the deciding steps, and their results are not returned, so a
  // refused or failed one leaves the bundle registered.
  if (record_.extensionSDK && record.extensionPoints)
    registerExtensionPoints(db, unit, UQEnumerator::extensionPointDefinitionEnumeratorWithSDKDictionary(record_.extensionSDK));
  _QBBundleSetLegacySpecialApplicationTypes(db, unit, false, false);
  return 0;
}

bool QBBundleRecordBuilder::registersPlugins(_QBDatabase* db, const QBBundleData& data) const {
  // Four things must hold before the location is even looked at: a request was given, there are
  // plug-in dictionaries, the build reserved an array for them, and the executable's format is
  // supported.
  bool registers = record_.registrationInfoGiven && record_.pluginPlists && data.plugins &&
                   _QBBundleDataGetUnsupportedFormatFlag(db, &data) == 0;
  if (registers) {
    const QBContainerData* container = _QBContainerGet(db, record_.registrationInfo->containerUnit);
    const bool translocated = container && (container->flags & kQBContainerFlagTranslocationMount);
    // For a bundle outside a translocation mount, an unsupported location or the launch-disabled
    // flag stops the plug-ins. In a container flagged as such a mount neither is asked, so the
    // result of the first test stands.
    if (!translocated)
      registers = !_QBBundleDataIsInUnsupportedLocation(db, &data) && !(data._bundleFlags & kQBBundleFlagLaunchDisabled);
  }
  if (registers)
    QB_LOG_DEBUG(_QBExtensionsLog(), "%s Registering extensions", kRegisterFunction);
  else
    QB_LOG_DEBUG(_QBExtensionsLog(), "%s Skipped registering extensions", kRegisterFunction);
  return registers;
}

uint32_t QBBundleRecordBuilder::registerBundleRecord(kr::Ref<const RZError>* error) {
  _QBDatabase* db = database();
  QBBundleData data{};
  // Returns 0 for failure, with the error set by the build. Nothing needs releasing on this path,
  // since buildBundleData() gives back what it stored before it returns a status.
  if (buildBundleData(db, &data, error) != 0) return 0;
  QBBundleID unit = 0;
  if (OSStatus status = _QBBundleAdd(db, data, &unit)) {
    // The unit was not added, so no table entry owns the strings, arrays and aliases made by the
    // build; they are released by hand here. Once _QBBundleAdd() has succeeded, cleaning up goes
    // through _QBBundleRemove() instead.
    _QBBundleDataRelease(db, &data);
    (void)_QBGetRZErrorFromOSStatusImpl(status, error, kRegisterFunction, __LINE__);
    return 0;
  }
  if (OSStatus status = activateBindings(db, unit, data)) {
    // Removal takes back the unit's claims, types, plug-ins, bindings and strings.
    (void)_QBBundleRemove(db, unit, false);
    (void)_QBGetRZErrorFromOSStatusImpl(status, error, kRegisterFunction, __LINE__);
    return 0;
  }
  // Reached on success alone, so after a failed registration the field keeps its former value. The
  // launch-disabled flag comes from trashAndTrustFlags(), which means child items inherit the
  // decision made for their parent.
  record_.registerChildItemsTrusted = !(data._bundleFlags & kQBBundleFlagLaunchDisabled);
  return unit;
}

uint32_t QBBundleRecordBuilder::declarationFlags(const QBBundleData& data) const noexcept {
  // The three flags are independent. A launch-disabled bundle whose request has the any-class
  // option gets the core flag without the trusted one; a bundle with none of the conditions but
  // not launch-disabled gets just the trusted flag.
  uint32_t flags = 0;
  if (!(data._bundleFlags & kQBBundleFlagLaunchDisabled)) flags |= kJWTypeFlagTrusted;
  if (record_.registrationInfo->options & kQBRegisterAnyClass) flags |= kJWTypeFlagCore;
  if (data.base.flags & kQBBundleBaseFlagOrvaneInternal) flags |= kJWTypeFlagOrvaneInternal;
  return flags;
}

void QBBundleRecordBuilder::registerExtensionPoints(_QBDatabase* db, QBBundleID unit,
                                                    std::span<const ExtensionPointDefinition> definitions) const {
  for (const ExtensionPointDefinition& definition : definitions) {
    KRStringRef identifier = definition.identifier.get();
    // The permission is judged for each definition on its own, with the entitlement answer found
    // while parsing. A refused one is logged and skipped, and the others are still registered.
    if (!_QBMayDeclareExtensionPoint(identifier, record_.canDefineSystemExtensionPoint)) {
      QB_LOG_ERROR(_QBExtensionsLog(),
                   "%s Skipping extension point '%@' unentitled app '%@' is not permitted to register a system "
                   "extension point",
                   kRegisterFunction, identifier, record_.identifier.get());
      continue;
    }
    QB_LOG_DEBUG(_QBExtensionsLog(), "%s Registering extension point: %@", kRegisterFunction, identifier);
    (void)_QBRegisterExtensionPoint(db, unit, identifier, definition.platform, definition.SDKDictionary.get(),
                                    definition.url.get());
  }
}

void QBBundleRecordBuilder::setFlagsFromDictionary(KRDictionaryRef d) {
  // Flags are added here and never cleared. parseInfoPlist() and parseInstallationInfo() both call
  // this with their own dictionary, so the record ends with the union: a false value in the
  // install dictionary does not take back a flag set by the Info dictionary.
  for (const QBBundleFlagMapEntry& entry : _QBBundleFlagMap())
    if (_QB_BoolForKey(d, entry.key)) record_.bundleFlags |= entry.bundleFlag;
  // Presence alone counts for this key and the next one; the type and content of the value are not
  // looked at.
  if (valueOf(d, KRSTR("KRBundleDisplayName"))) record_.bundleFlags |= 0x2;
  if (valueOf(d, KRSTR("Java"))) record_.bundleFlags |= 0x2000;
  // The plist's application flags are worked out for the application class alone. They are merged
  // into the item flags copied from the request, and the applet answer comes back through the last
  // argument as a separate bundle flag.
  if (record_.registrationInfo->bundleClass == kQBBundleClassApplication) {
    Boolean applet = false;
    record_.itemFlags |= _QBGetApplicationFlagsFromPlist(d, nullptr, (record_.registrationInfo->itemFlags & 0x8) != 0, false,
                                                         false, &applet);
    if (applet) record_.bundleFlags |= 0x2000000000;
  }
}

void QBBundleRecordBuilder::setRaritiesFromDictionary(KRDictionaryRef d) {
  for (const QBPlistRarityEntry& entry : _QBPlistRaritiesMap()) {
    KRTypeRef value = KRDictionaryGetValue(d, entry.key);
    if (!value) continue;
    // Three cases: an entry without a required type takes whatever is there, one that wants a
    // number also takes a Boolean, and the rest need the exact type. A value that does not fit is
    // skipped without setting the content flag.
    const bool wanted = entry.requiredType == 0 || (entry.requiredType == KRNumberGetTypeID() ? isNumberLike(value)
                                                                                             : isOfType(value, entry.requiredType));
    if (!wanted) continue;
    record_.plistContentFlags |= entry.contentFlag;
    // Made on first use, so null means that nothing was found. The install dictionary is read
    // after the Info dictionary through this same method, so its value replaces one stored earlier
    // under the same key.
    if (!record_.plistRarities) record_.plistRarities = newMutableDictionary();
    KRDictionarySetValue(record_.plistRarities, entry.key, value);
  }
  // Tested after the loop because the bit may come from an entry just read. The second bit is
  // added only when the first is set and the defaults report the China region; without a defaults
  // object it is not added.
  if ((record_.plistContentFlags & 0x80000) != 0) {
    _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
    if (defaults && defaults->isRegionChina()) record_.plistContentFlags |= 0x100000;
  }
}

void QBBundleRecordBuilder::setCommonInfoPlistKeysFromDictionary(KRDictionaryRef d) {
  Entries entries(d);
  for (size_t i = 0; i < entries.keys.size(); ++i) {
    if (!isOfType(entries.keys[i], KRStringGetTypeID())) continue;
    // The map decides by key name only, so values of all types are copied as they are.
    // storeInfoDictionary() later lays these entries over the rare ones.
    if (!_QBBundleInfoPlistKeyIsCommon(static_cast<KRStringRef>(entries.keys[i]))) continue;
    if (!record_.commonInfoPlistEntries) record_.commonInfoPlistEntries = newMutableDictionary();
    KRDictionarySetValue(record_.commonInfoPlistEntries, entries.keys[i], entries.values[i]);
  }
}

void QBBundleRecordBuilder::parseCapabilityFlagsFromDict(KRDictionaryRef d) {
  KRTypeRef gpu = valueOf(d, KRSTR("GPUSelectionPolicy"));
  // No policy, or one that is not a string, means the graphics processor can be used and the user
  // may change that. The two known words decide canUse_eGPU and mark the choice as explicit but
  // leave canChange_eGPU alone; an unknown word changes none of the three fields.
  if (!isOfType(gpu, KRStringGetTypeID())) {
    record_.canUse_eGPU = true;
    record_.canChange_eGPU = true;
  } else if (equalsText(gpu, "avoidRemovable")) {
    record_.canUse_eGPU = false;
    record_.eGPUExplicit = true;
  } else if (equalsText(gpu, "preferRemovable")) {
    record_.canUse_eGPU = true;
    record_.eGPUExplicit = true;
  }
  // The key's presence makes all three safe-aperture choices explicit, but its value goes to the
  // windowed one alone. With a true value, setCapabilityFlags() gives the windowed byte the
  // explicit bit without the capable bit, while both full-screen bytes get capable and explicit.
  if (valueOf(d, KRSTR("RZPrefersDisplaySafeAreaCompatibilityMode"))) {
    record_.prefersSafeApertureWindowedCompat = boolForKey(d, KRSTR("RZPrefersDisplaySafeAreaCompatibilityMode"));
    record_.prefersSafeApertureWindowedCompatExplicit = true;
    record_.prefersSafeApertureSystemFullscreenCompatExplicit = true;
    record_.prefersSafeApertureAppFullscreenCompatExplicit = true;
    record_.prefersSafeApertureSystemFullscreenCompat = false;
    record_.prefersSafeApertureAppFullscreenCompat = false;
  }
  // Derived from the explicit mark, so it has to follow the block above: a bundle that states a
  // preference takes the choice away from the user.
  record_.canChange_safeApertureWindowedCompat = !record_.prefersSafeApertureWindowedCompatExplicit;
  KRTypeRef hidden = valueOf(d, KRSTR("QBDefaultSystemHidden"));
  // A value that is neither a number nor a Boolean is ignored, and the bundle then cannot be
  // hidden at all. A false value still sets canBeSystemHidden, with visible as the default.
  if (isNumberLike(hidden)) {
    record_.canBeSystemHidden = true;
    record_.defaultSystemHidden = _QBBooleanAnswer(hidden);
  }
}

void QBBundleRecordBuilder::parseDocumentClaimsFromDict(KRDictionaryRef d) {
  record_.documentClaims = arrayOf(d, KRSTR("KRBundleDocumentTypes"));
  // The filtered list replaces the raw one before anything reads it, so the role search below, the
  // reserved capacity and the registration all see the same claims.
  record_.documentClaims = registrationBindingServices().QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes(record_.documentClaims);
  const KRIndex count = record_.documentClaims ? KRArrayGetCount(record_.documentClaims) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef claim = KRArrayGetValueAtIndex(record_.documentClaims, i);
    if (!isOfType(claim, KRDictionaryGetTypeID())) continue;
    KRTypeRef role = valueOf(static_cast<KRDictionaryRef>(claim), KRSTR("KRBundleTypeRole"));
    if (isOfType(role, KRStringGetTypeID()) &&
        KRStringCompare(static_cast<KRStringRef>(role), KRSTR("Shell"), kKRCompareCaseInsensitive) ==
            kKRCompareEqualTo) {
      // One claim with the role is enough, whatever its case ("Shell" or "shell"), so the search
      // ends here. The flag is only set in this loop, never cleared.
      record_.moreFlags |= kQBBundleMoreFlagHasShellRole;
      break;
    }
  }
}

void QBBundleRecordBuilder::parseURLClaimsFromDict(KRDictionaryRef d) {
  kr::Ref<KRArrayRef> privateSchemes = arrayOf(d, KRSTR("PrivateURLSchemes"));
  kr::Ref<KRArrayRef> types = arrayOf(d, KRSTR("KRBundleURLTypes"));
  // Without private schemes the bundle's own array is shared as it is. Otherwise a mutable copy is
  // extended, so the Info dictionary's array is not changed.
  if (!privateSchemes) {
    record_.URLClaims = types;
    return;
  }
  kr::Ref<KRMutableArrayRef> claims =
      types ? kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, types))
            : kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  kr::Ref<KRMutableDictionaryRef> privateType = newMutableDictionary();
  // The private schemes become one more URL claim at the end, however many there are: two declared
  // types and three private schemes give three claims. It uses the ordinary schemes key, so
  // claimsFileURLs() also finds a "file" scheme among the private ones.
  KRDictionarySetValue(privateType, KRSTR("KRBundleURLSchemes"), privateSchemes);
  KRDictionarySetValue(privateType, KRSTR("KRBundleURLIsPrivate"), kKRBooleanTrue);
  KRArrayAppendValue(claims, privateType);
  record_.URLClaims = kr::Ref<KRArrayRef>(claims.get());
}

// Builds one icon dictionary from the nested and the top-level keys. Both levels are copied before
// they are changed, and the result always has a "KRBundlePrimaryIcon" entry, which may be empty,
// so readers of the icons need not look at the top-level keys.
kr::Ref<KRDictionaryRef> _QBIconsDictionaryFromDict(KRDictionaryRef d) {
  kr::Ref<KRMutableDictionaryRef> icons = mutableCopyOf(dictionaryOf(d, KRSTR("KRBundleIcons")));
  kr::Ref<KRMutableDictionaryRef> primary = mutableCopyOf(dictionaryOf(icons, KRSTR("KRBundlePrimaryIcon")));
  const auto complete = [&](KRStringRef key, KRTypeID type) {
    // A nested value of the right type wins; otherwise a top-level one of the right type takes its
    // place; otherwise the key is removed. A nested "KRBundleIconFile" holding a number becomes
    // the top-level "App" when there is one, and disappears when there is none, so no value of the
    // wrong type is left under these keys.
    if (isOfType(valueOf(primary, key), type)) return;
    KRTypeRef top = valueOf(d, key);
    if (isOfType(top, type))
      KRDictionarySetValue(primary, key, top);
    else
      KRDictionaryRemoveValue(primary, key);
  };
  complete(KRSTR("KRBundleIconName"), KRStringGetTypeID());
  complete(KRSTR("KRBundleIconFiles"), KRArrayGetTypeID());
  complete(KRSTR("KRBundleIconFile"), KRStringGetTypeID());
  // The configuration found beside the primary icon is copied into it and replaces one already
  // there, so it is the outer one that counts.
  if (kr::Ref<KRDictionaryRef> configuration = dictionaryOf(icons, KRSTR("GWGraphicIconConfiguration")))
    KRDictionarySetValue(primary, KRSTR("GWGraphicIconConfiguration"), configuration);
  KRDictionarySetValue(icons, KRSTR("KRBundlePrimaryIcon"), primary);
  return kr::Ref<KRDictionaryRef>(icons.get());
}

void QBBundleRecordBuilder::parseIconFilenamesFromDict(KRDictionaryRef d) {
  record_.iconsDict = _QBIconsDictionaryFromDict(d);
  // The name is taken only when the icons dictionary supports asset catalogs. A name that is not a
  // string empties primaryIconName, while the flag stays set.
  if (_QBIconDictionarySupportsAssetCatalogs(record_.iconsDict)) {
    record_.iconFlags |= 0x4;
    const kr::Object* name = _QBIconDictionaryGetPrimaryIconName(record_.iconsDict);
    record_.primaryIconName = isOfType(name, KRStringGetTypeID()) ? kr::Ref<KRStringRef>(static_cast<KRStringRef>(
                                                                        static_cast<const void*>(name)))
                                                                  : nullptr;
  }
  // An explicit icon path goes before "KRBundleIconFile" and sets a flag of its own. Either way
  // iconFileNames is an array of one; with neither key it keeps what it had.
  if (kr::Ref<KRStringRef> path = stringOf(d, KRSTR("_QBIconPath"))) {
    record_.iconFlags |= 0x1;
    record_.iconFileNames = oneElementArray(path);
  } else if (kr::Ref<KRStringRef> file = stringOf(d, KRSTR("KRBundleIconFile"))) {
    record_.iconFileNames = oneElementArray(file);
  }
}

void QBBundleRecordBuilder::parseDeviceFamilyFromDict(KRDictionaryRef d) {
  // The first of the three keys that is present decides, even when its type is of no use: a
  // dictionary under "UIDeviceFamily" leaves no device family, though "DeviceFamily" may hold a
  // good array. A single value such as 2 becomes an array of one, and storeDeviceFamilies()
  // filters the elements later.
  KRTypeRef family = valueOf(d, KRSTR("UIDeviceFamily"));
  if (!family) family = valueOf(d, KRSTR("DeviceFamily"));
  if (!family) family = valueOf(d, KRSTR("ProductType"));
  if (isOfType(family, KRArrayGetTypeID()))
    record_.deviceFamily = kr::Ref<KRArrayRef>(static_cast<KRArrayRef>(family));
  else if (isOfType(family, KRStringGetTypeID()) || isNumberLike(family))
    record_.deviceFamily = oneElementArray(family);
  else
    record_.deviceFamily = nullptr;
}

void QBBundleRecordBuilder::parseLocalizedStrings(KRDictionaryRef d) {
  KRTypeRef strings = valueOf(d, KRSTR("_QBLocalizedStringsDictionary"));
  // The table is taken whole or not at all. It must map strings to dictionaries, and each of those
  // must map strings to strings; one inner table with a number in it leaves all the localized
  // fields as they were.
  if (!_QBIsDictionaryWithKeysAndValuesOfClass(static_cast<const kr::Object*>(strings), RZClass::string(),
                                               RZClass::dictionary()))
    return;
  KRDictionaryRef table = static_cast<KRDictionaryRef>(strings);
  Entries entries(table);
  for (const void* value : entries.values)
    if (!isStringTable(value)) return;
  record_.localizedStrings = kr::Ref<KRDictionaryRef>(table);
  // An empty table counts as missing, so it does not replace names that were already set.
  const auto nonEmpty = [&](KRStringRef key) {
    kr::Ref<KRDictionaryRef> value = dictionaryOf(table, key);
    return value && KRDictionaryGetCount(value) > 0 ? value : kr::Ref<KRDictionaryRef>();
  };
  if (auto names = nonEmpty(KRSTR("KRBundleDisplayName"))) record_.localizedNames = names;
  if (auto names = nonEmpty(KRSTR("KRBundleName"))) record_.localizedShortNames = names;
  if (auto text = nonEmpty(KRSTR("RZMicrophoneUsageDescription"))) record_.localizedMicrophoneUsageDescription = text;
  // No display-name contexts exist on this platform, so the table of
  // unlocalized names by context is empty.
  record_.unlocalizedNamesWithContext = kr::Ref<KRDictionaryRef>(newMutableDictionary().get());
}

void QBBundleRecordBuilder::parsePersonas(KRDictionaryRef d) {
  // The array is kept as given, entries that cannot be read included; storePersonas() leaves those
  // out when the unit is built.
  record_.bundlePersonas = arrayOf(d, KRSTR("bundlePersonas"));
  if (boolOf(d, KRSTR("_QBUsesSystemPersona"))) record_.bundleFlags |= 0x100000000000000;
  const KRIndex count = record_.bundlePersonas ? KRArrayGetCount(record_.bundlePersonas) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    uint32_t type = 0;
    if (!recordBuilderServices().getPersonaType(KRArrayGetValueAtIndex(record_.bundlePersonas, i), &type)) continue;
    // One persona of a type other than 1 or 3 is enough to take the redactible flag away. An entry
    // whose type cannot be read is skipped and does not count. parseInfoPlist() sets the flag just
    // before it calls this method; in the other order the clearing would be undone.
    if (type != 1 && type != 3) record_.baseFlags &= static_cast<uint8_t>(~kQBBundleBaseFlagRedactible);
  }
}

namespace {

// A bundle whose environment entries are not all safe is launched securely.
void markSecureLaunchForEnvironment(QBBundleRecordState& record, KRDictionaryRef info) {
  const Log::Handle* log = _QBRegistrationLog();
  // Nothing is left to decide once the flag is set, and the early return also avoids a second log
  // line with another reason.
  if ((record.moreFlags & kQBBundleMoreFlagRequiresSecureLaunch) != 0) return;
  // The temporary reference to the environment dictionary ends with this statement; the borrowed
  // entries stay valid because the Info dictionary still holds it.
  Entries environment(dictionaryOf(info, KRSTR("QBEnvironment")));
  for (size_t i = 0; i < environment.keys.size(); ++i) {
    if (!isOfType(environment.keys[i], KRStringGetTypeID())) {
      QB_LOG_ERROR(log, "Key %{public}@ is not a string type, ignoring.", environment.keys[i]);
      continue;
    }
    if (isSafeEnvironmentEntry(static_cast<KRStringRef>(environment.keys[i]), environment.values[i])) continue;
    // The first entry that is not on the list decides. {"LANG": "en"} leaves the launch as it is;
    // adding "PATH" with some value marks the bundle, whichever of the two is met first.
    record.moreFlags |= kQBBundleMoreFlagRequiresSecureLaunch;
    QB_LOG_INFO(log, "Marking %{private}@ as .requiresSecureLaunch because it has a QBEnvironment item",
                record.identifier.get());
    break;
  }
}

// The executable's platform (a secure launch for the two platforms that
// need one) and the minimum system version for its SDK linkage.
void readPlatformAndMinimumSystem(QBBundleRecordState& record, KRDictionaryRef info) {
  const Log::Handle* log = _QBRegistrationLog();
  // Reset first, so a dictionary without the key gives platform 0 and not the value of an earlier
  // parse. parseInstallationInfo() reads this field for the container and team decisions, so the
  // Info dictionary has to be parsed before the install dictionary.
  record.platform = 0;
  if (kr::Ref<KRNumberRef> platform = numberOf(info, KRSTR("QBExecutablePlatformKey"))) {
    int64_t value = 0;
    KRNumberGetValue(platform, kKRNumberSInt64Type, &value);
    record.platform = static_cast<uint32_t>(value);
  }
  // The flag may already be set by the environment check, which runs earlier in parseInfoPlist();
  // then the platform adds nothing and is not logged as the reason.
  if ((record.moreFlags & kQBBundleMoreFlagRequiresSecureLaunch) == 0 && (record.platform == 2 || record.platform == 6)) {
    record.moreFlags |= kQBBundleMoreFlagRequiresSecureLaunch;
    QB_LOG_INFO(log,
                "Marking %{private}@ as .requiresSecureLaunch because it is PLATFORM_WENOS or PLATFORM_HALDENTRESSEL.",
                record.identifier.get());
  }
  // Without an SDK version the null version number is passed on, and the call below still fills
  // the minimum version and its platform from the dictionary.
  QBVersionNumber sdk = _kQBVersionNumberNull;
  if (record.sdkVersion) sdk = _QBGetVersionFromString(record.sdkVersion);
  _QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage(info, record.platform, &record.minSystemVersion,
                                                                        &record.minSystemVersionPlatform, sdk);
}

// The equivalent and counterpart identifiers: counterparts count as both.
void readEquivalentsAndCounterparts(QBBundleRecordState& record, KRDictionaryRef info) {
  // Both sets are made even when neither key exists, so the build stores empty arrays for them.
  // Being sets, they drop duplicates: counterparts A and B with equivalents B and C give the
  // equivalents A, B, C and the counterparts A, B.
  record.equivalentBundleIDs = newMutableSet();
  record.counterpartAppBundleIDs = newMutableSet();
  const auto addAll = [](KRArrayRef from, KRMutableSetRef to) {
    const KRIndex count = from ? KRArrayGetCount(from) : 0;
    for (KRIndex i = 0; i < count; ++i) KRSetAddValue(to, KRArrayGetValueAtIndex(from, i));
  };
  kr::Ref<KRArrayRef> counterparts = arrayOf(info, KRSTR("QBCounterpartIdentifiers"));
  addAll(counterparts, record.equivalentBundleIDs);
  addAll(counterparts, record.counterpartAppBundleIDs);
  addAll(arrayOf(info, KRSTR("RZEquivalentBundleIdentifiers")), record.equivalentBundleIDs);
}

// The first two "categories" as the category types, when the bundle gives
// neither otherwise.
void readCategories(QBBundleRecordState& record, KRDictionaryRef info) {
  // One category given through its own key is enough to ignore the list, so the two sources are
  // never mixed. This relies on readPlainFields() having run.
  if (record.categoryType || record.secondCategoryType) return;
  kr::Ref<KRArrayRef> categories = arrayOf(info, KRSTR("categories"));
  const KRIndex count = categories ? KRArrayGetCount(categories) : 0;
  // The second entry is considered only when the first is a string. ["Games", 5] gives the first
  // category and no second; [5, "Games"] gives neither.
  if (count > 0 && isOfType(KRArrayGetValueAtIndex(categories, 0), KRStringGetTypeID())) {
    record.categoryType = kr::Ref<KRStringRef>(static_cast<KRStringRef>(KRArrayGetValueAtIndex(categories, 0)));
    if (count > 1 && isOfType(KRArrayGetValueAtIndex(categories, 1), KRStringGetTypeID()))
      record.secondCategoryType = kr::Ref<KRStringRef>(static_cast<KRStringRef>(KRArrayGetValueAtIndex(categories, 1)));
  }
}

// The template, proxy, eligibility and feature-flag content flags; a bundle
// with an executable but no inode is a placeholder, flagged incomplete,
// unless it is a template application that names what it stands for.
void readTemplateAndPlaceholderFlags(QBBundleRecordState& record, KRDictionaryRef info) {
  const Log::Handle* log = _QBRegistrationLog();
  // The provisional answer; a template that names its target clears it below, and the flag is set
  // only at the end. With inode 0 and no "KRBundleExecutable" entry the bundle is not a
  // placeholder, because it claims no executable.
  bool incomplete = record.inode == 0 && valueOf(info, KRSTR("KRBundleExecutable")) != nullptr;
  if (KRTypeRef templateApp = valueOf(info, KRSTR("QBTemplateApplication")); isNumberLike(templateApp)) {
    QB_LOG_INFO(log, "Bundle %{private}@, templateApp=%@", record.identifier.get(), templateApp);
    if (_QBBooleanAnswer(templateApp)) {
      record.plistContentFlags |= 0x800000;
      kr::Ref<KRDictionaryRef> parameters = dictionaryOf(info, KRSTR("QBTemplateApplicationParameters"));
      // Either key is enough, and only its presence is tested. A template whose parameters hold
      // neither of them stays incomplete if it was so before.
      if (parameters && (valueOf(parameters, KRSTR("KRBundleIdentifier")) || valueOf(parameters, KRSTR("QBBundlePath"))))
        incomplete = false;
    }
  }
  if (KRTypeRef proxy = valueOf(info, KRSTR("QBTemplateProxyApplication")); isNumberLike(proxy) && _QBBooleanAnswer(proxy)) {
    QB_LOG_INFO(log, "Bundle %{private}@, templateProxyApp=%@", record.identifier.get(), proxy);
    record.plistContentFlags |= 0x1000000;
  }
  // Only the presence of a dictionary is recorded; the predicate itself is not evaluated here, nor
  // are the required feature flags below.
  if (dictionaryOf(info, KRSTR("QBEligibilityInstallPredicate")) || dictionaryOf(info, KRSTR("QBEligibilityUninstallPredicate")))
    record.plistContentFlags |= 0x2000000;
  if (dictionaryOf(info, KRSTR("QBRequiredFeatureFlags"))) record.plistContentFlags |= 0x4000000;
  if (incomplete) {
    record.bundleFlags |= 0x200;
    QB_LOG_DEFAULT(_QBInstallLog(), "Placeholder detected - Flagging bundle %@ incomplete", record.identifier.get());
  }
}

}  // namespace

bool QBBundleRecordBuilder::parseInfoPlist(KRTypeRef plist) {
  // The single way to get false. It is tested before the record is touched, so a refused value
  // leaves the record as it was; wrong types inside the dictionary are treated as missing and
  // still end in true.
  if (!isOfType(plist, KRDictionaryGetTypeID())) return false;
  KRDictionaryRef info = static_cast<KRDictionaryRef>(plist);

  // Runs first because it overwrites its fields outright and later steps read them: the SDK
  // version, the categories, the version number that gets a fallback and the identifier used in
  // the log lines.
  readPlainFields(record_, info);

  if (record_.sdkVersion) record_.sdkVersionNumber = _QBGetVersionFromString(record_.sdkVersion);
  setFlagsFromDictionary(info);
  setRaritiesFromDictionary(info);
  setCommonInfoPlistKeysFromDictionary(info);
  if (boolOf(info, KRSTR("QBIsSecuredSystemContent"))) record_.baseFlags |= kQBBundleBaseFlagIsSecuredSystemContent;
  else record_.baseFlags &= static_cast<uint8_t>(~kQBBundleBaseFlagIsSecuredSystemContent);

  markSecureLaunchForEnvironment(record_, info);
  parseCapabilityFlagsFromDict(info);
  // These helpers clear the bit as well as set it, so the flags they handle follow this dictionary
  // and not a former one. The casts are needed because the bit operations are done in int, which
  // is wider than the fields.
  const auto setMore = [&](uint16_t bit, bool on) {
    record_.moreFlags = static_cast<uint16_t>(on ? (record_.moreFlags | bit) : (record_.moreFlags & ~bit));
  };
  const auto setBase = [&](uint8_t bit, bool on) {
    record_.baseFlags = static_cast<uint8_t>(on ? (record_.baseFlags | bit) : (record_.baseFlags & ~bit));
  };
  // The wrapper flag asks for the key's presence, the wrapped flag for a true value.
  setMore(kQBBundleMoreFlagIsWrapper, valueOf(info, KRSTR("QBWrappedBundleInfo")) != nullptr);
  setMore(kQBBundleMoreFlagIsWrapped, boolOf(info, KRSTR("QBIsWrappedBundle")));
  setBase(kQBBundleBaseFlagIsLinkEnabled, boolOf(info, KRSTR("_QBIsLinkEnabled")));
  record_.hfsType = _QBGetRawOSTypeForPossibleString(valueOf(info, KRSTR("KRBundlePackageType")));
  record_.hfsCreator = _QBGetRawOSTypeForPossibleString(valueOf(info, KRSTR("KRBundleSignature")));
  readPlatformAndMinimumSystem(record_, info);

  // A fallback for a missing "softwareVersionExternalIdentifier"; a number read from that key is
  // kept.
  if (!record_.versionID) record_.versionID = numberOf(info, KRSTR("betaExternalVersionIdentifier"));

  readEquivalentsAndCounterparts(record_, info);
  readCategories(record_, info);
  parseDocumentClaimsFromDict(info);
  // The key counts only for bundles built with SDK 11.0.0 or later. With SDK 10.15 the flag is
  // left as it was, whatever the dictionary says; with 11.0.0 it is set or cleared from the value.
  if (_QBVersionNumberCompare(record_.sdkVersionNumber, _QBMakeVersionNumber(11, 0, 0)) != kKRCompareLessThan)
    setMore(kQBBundleMoreFlagRequiresNativeExecution, boolForKey(info, KRSTR("QBRequiresNativeExecution")));
  parseLocalizedStrings(info);
  // The redactible flag starts as a copy of the secured-system-content flag decided further up,
  // and parsePersonas() on the next line may then clear it. The three steps must keep this order.
  setBase(kQBBundleBaseFlagRedactible, (record_.baseFlags & kQBBundleBaseFlagIsSecuredSystemContent) != 0);
  parsePersonas(info);
  parseURLClaimsFromDict(info);
  parseIconFilenamesFromDict(info);
  parseDeviceFamilyFromDict(info);
  // Unlike the flags above, this one and the next keep their former value when the key is missing
  // or is neither a number nor a Boolean.
  if (KRTypeRef gc = valueOf(info, KRSTR("_QBRequiresGarbageCollection")); isNumberLike(gc))
    setBase(kQBBundleBaseFlagRequiresObjCGarbageCollection, _QBBooleanAnswer(gc));
  if (KRTypeRef tsan = valueOf(info, KRSTR("RZBuiltWithThreadSanitizer")); isNumberLike(tsan))
    setBase(kQBBundleBaseFlagBuiltWithTSan, _QBBooleanAnswer(tsan));
  if (equalsText(valueOf(info, KRSTR("QBExecutableFormat")), "QBExecutable#!Format")) record_.bundleFlags |= 0x10;

  // Comes late because it uses the identifier, the content flags gathered so far and the inode
  // from setRegistrationInfo().
  readTemplateAndPlaceholderFlags(record_, info);
  return true;
}

bool QBBundleRecordBuilder::parseInstallationInfo(KRTypeRef install) {
  // No install dictionary is a normal case: it succeeds and changes nothing. Only a value of
  // another type is refused, again before the record is touched.
  if (!install) return true;
  if (!isOfType(install, KRDictionaryGetTypeID())) return false;
  KRDictionaryRef d = static_cast<KRDictionaryRef>(install);
  const Log::Handle* log = _QBRegistrationLog();

  // Stored first, since the secure-launch search below, the sandbox test, the activity types and
  // the extension points all read the entitlements from the record.
  record_.entitlements = dictionaryOf(d, KRSTR("Entitlements"));
  if ((record_.moreFlags & kQBBundleMoreFlagRequiresSecureLaunch) == 0 && record_.entitlements) {
    Entries entitlements(record_.entitlements);
    // All three branches lead to the same flag and differ only in the reason logged. The two full
    // names also begin with the general prefix, so they have to be tested before it, or their own
    // messages would never appear.
    for (const void* key : entitlements.keys) {
      if (!isOfType(key, KRStringGetTypeID())) continue;
      const std::string name(kr::utf8(static_cast<KRStringRef>(key)));
      if (name == "com.orvane.security.quaybell.launch.allowedEnvironmentVariables") {
        QB_LOG_INFO(log,
                    "Marking %{private}@ as .requiresSecureLaunch because it has "
                    "kQBAllowedToBeLaunchedWithSpecificEnvironmentVariablesArrayEntitlement entitlement",
                    record_.identifier.get());
      } else if (name == "com.orvane.security.quaybell.launch.disallowedEnvironmentVariables") {
        QB_LOG_INFO(log,
                    "Marking %{private}@ as .requiresSecureLaunch because it has "
                    "kQBDisallowedLaunchWithSpecifiedEnvironmentVariablesArrayEntitlement entitlement",
                    record_.identifier.get());
      } else if (name.starts_with("com.orvane.security.quaybell")) {
        QB_LOG_INFO(log,
                    "Marking %{private}@ as .requiresSecureLaunch because it has a com.orvane.security.quaybell. "
                    "entitlement",
                    record_.identifier.get());
      } else {
        continue;
      }
      record_.moreFlags |= kQBBundleMoreFlagRequiresSecureLaunch;
      break;
    }
  }
  // The bundle container is taken from the dictionary for an installation only; then a missing
  // path clears the URL. For other requests the URL already in the record is left alone.
  if ((record_.registrationInfo->options & kQBRegisterInstallation) != 0) {
    if (kr::Ref<KRStringRef> path = stringOf(d, KRSTR("BundleContainer")))
      record_.bundleContainerURL = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, true));
    else
      record_.bundleContainerURL = nullptr;
  }
  // The same two methods ran on the Info dictionary; here they add flags and rare entries to what
  // they found there.
  setFlagsFromDictionary(d);
  setRaritiesFromDictionary(d);
  record_.installFailureReason = numberOf(d, KRSTR("PlaceholderFailureReason"));
  record_.installType = numberOf(d, KRSTR("QBInstallType"));

  // Three sources are asked in turn: the install dictionary's own key, then a true sandbox
  // entitlement, then platform 2, which forces the answer. An application with no
  // "IsContainerized" entry but a true sandbox entitlement is therefore containerized.
  record_.containerized = boolForKey(d, KRSTR("IsContainerized"));
  if (!record_.containerized) {
    KRTypeRef sandbox = record_.entitlements ? valueOf(record_.entitlements, KRSTR("com.orvane.security.app-sandbox")) : nullptr;
    record_.containerized = isNumberLike(sandbox) && _QBBooleanAnswer(sandbox);
  }
  if (record_.platform == 2) record_.containerized = true;
  if (record_.containerized) {
    record_.bundleFlags |= 0x4000000000;
    // The data container's path is read only for a containerized bundle; for others a "Container"
    // entry is ignored and the URL stays as it was.
    if (kr::Ref<KRStringRef> path = stringOf(d, KRSTR("Container")))
      record_.dataContainerURL = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, true));
  }
  // The install dictionary goes before the Info dictionary's "PurchaserID"; that number stays when
  // the key is absent here.
  if (valueOf(d, KRSTR("ApplicationZQID"))) record_.purchaserZQID = numberOf(d, KRSTR("ApplicationZQID"));
  record_.downloaderZQID = numberOf(d, KRSTR("DownloaderZQID"));
  record_.familyID = numberOf(d, KRSTR("FamilyID"));
  record_.teamID = _QBGetTeamIdentifierFromInstallDict(d, record_.platform);
  if (KRTypeRef snaplet = valueOf(d, KRSTR("IsOnDemandInstallCapable")); isNumberLike(snaplet) && _QBBooleanAnswer(snaplet))
    record_.bundleFlags |= 0x1000000000000000;
  record_.profileValidationState = _QBGetProfileValidationStateFromInstallDictionary(d);

  // Collects those of the two identifiers that are data objects, under their own keys. With
  // neither of them no empty dictionary is kept, and deployraIDs is left unchanged.
  kr::Ref<KRMutableDictionaryRef> ids = newMutableDictionary();
  for (KRStringRef key : {KRSTR("UniqueInstallID"), KRSTR("InstallSessionID")})
    if (kr::Ref<KRDataRef> value = typed<KRDataRef>(d, key, KRDataGetTypeID())) KRDictionarySetValue(ids, key, value);
  if (KRDictionaryGetCount(ids) > 0) record_.deployraIDs = kr::adopt(KRDictionaryCreateCopy(nullptr, ids));

  const auto setMore = [&](uint16_t bit, bool on) {
    record_.moreFlags = static_cast<uint16_t>(on ? (record_.moreFlags | bit) : (record_.moreFlags & ~bit));
  };
  setMore(kQBBundleMoreFlagIsCodeSigningInfoNotAuthoritative, boolForKey(d, KRSTR("CodeSigningInfoNotAuthoritative")));
  setMore(kQBBundleMoreFlagIsSandlotsApp, boolForKey(d, KRSTR("IsSandlotsApp")));
  record_.applicationManagementDomain = stringOf(d, KRSTR("AppManagementDomain"));
  record_.webNotificationPlaceholder = boolForKey(d, KRSTR("IsWebNotificationBundle"));
  setMore(kQBBundleMoreFlagIsManagedAppDistributor, boolForKey(d, KRSTR("IsMarketplace")));
  return true;
}

void QBBundleRecordBuilder::parseActivityTypesFromDictionary(KRDictionaryRef d) {
  kr::Ref<KRStringRef> team;
  // The team is looked for in order of how directly it is stated: the activity entitlement, the
  // developer team entitlement, the team part of the application identifier, and last the team
  // found in the install dictionary. parseInstallationInfo() must have run, as it fills both the
  // entitlements and teamID.
  if (record_.entitlements) {
    team = stringOf(record_.entitlements, KRSTR("useractivity-team-identifier"));
    if (!team) team = stringOf(record_.entitlements, KRSTR("com.orvane.developer.team-identifier"));
    if (!team) {
      if (kr::Ref<KRStringRef> applicationID = stringOf(record_.entitlements, KRSTR("application-identifier")))
        _QBSplitApplicationIdentifier(applicationID, &team, nullptr);
    }
  }
  if (!team) team = record_.teamID;
  kr::Ref<KRArrayRef> types =
      kr::adopt(_QBCopyActivityTypesClaimedHashedAdvertisingStrings(record_.identifier, team, d, record_.entitlements));
  // An empty result is dropped, so activityTypes is not replaced by an array that would claim
  // nothing.
  if (types && KRArrayGetCount(types) > 0) record_.activityTypes = types;
}

void QBBundleRecordBuilder::parseRZExtensionSDKDefinitionsFromDictionary(KRDictionaryRef d) {
  kr::Ref<KRMutableDictionaryRef> definitions = newMutableDictionary();
  // A later source replaces an earlier definition with the same key, so the files read below go
  // before the Info dictionary's own entries. A null dictionary adds nothing, because Entries
  // takes it as empty.
  const auto addEntries = [&](KRDictionaryRef from) {
    Entries entries(from);
    for (size_t i = 0; i < entries.keys.size(); ++i)
      KRDictionarySetValue(definitions, entries.keys[i], entries.values[i]);
  };
  if (record_.entitlements) {
    // The entitlement's presence is what counts, not its value. The answer is kept in the record
    // because registerExtensionPoints() asks for it again when it judges each identifier. Without
    // entitlements the field is not changed.
    record_.canDefineSystemExtensionPoint =
        valueOf(record_.entitlements, kr::constantString(Quaybell::entitlement::kDefinesExtensionPoint)) != nullptr;
    if (record_.canDefineSystemExtensionPoint) addEntries(dictionaryOf(d, KRSTR("RZExtensionSDK")));
  }
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // This second source needs a default to be switched on and does not depend on the entitlement.
  // It only collects definitions; whether each may be registered is still decided by
  // registerExtensionPoints().
  if (defaults && defaults->allowsUnentitledExtensionPointDeclaration()) {
    kr::Ref<KRArrayRef> files = arrayOf(d, KRSTR("_QBBundleExtensionPoints"));
    const KRIndex count = files ? KRArrayGetCount(files) : 0;
    for (KRIndex i = 0; i < count; ++i) {
      KRTypeRef file = KRArrayGetValueAtIndex(files, i);
      if (!isOfType(file, KRURLGetTypeID())) {
        kr::Ref<KRStringRef> className = kr::adopt(KRCopyTypeIDDescription(file ? KRGetTypeID(file) : 0));
        QB_LOG_ERROR(_QBExtensionsLog(), "%{public}s Unexpected type `%{public}@` found in `%{public}@`", __func__, className.get(),
                     KRSTR("_QBBundleExtensionPoints"));
        // An element that is no URL ends the reading of the list. Definitions collected from the
        // files before it are kept and still reach the record.
        break;
      }
      QB_LOG_DEFAULT(_QBExtensionsLog(), "Registering extension point definition: %@", file);
      addEntries(_QBCopyDictionaryFromFileURL(static_cast<KRURLRef>(file)));
    }
  }
  if (KRDictionaryGetCount(definitions) > 0) record_.extensionSDK = kr::adopt(KRDictionaryCreateCopy(nullptr, definitions));
}

void QBBundleRecordBuilder::parseCDHashesFromDictionary(KRDictionaryRef d) {
  // An immutable copy is kept, so later changes to the caller's array have no effect. Without the
  // key the hashes already in the record remain.
  if (kr::Ref<KRArrayRef> hashes = arrayOf(d, KRSTR("cdhashes")))
    record_.trustedCDHashesForArchitectures = kr::adopt(KRArrayCreateCopy(nullptr, hashes));
}

}  // namespace Quaybell

// ---- building and registering the bundle unit ---------------------------------

namespace Quaybell {
namespace {

constexpr const char* kBuildFunction = "-[QBBundleRecordBuilder buildBundleData:error:]";

// Null gives 0, so the stored unit cannot tell a missing number from a zero. A negative number
// wraps around: -1 becomes 18446744073709551615.
uint64_t unsignedOf(KRNumberRef number) {
  int64_t value = 0;
  if (number) KRNumberGetValue(number, kKRNumberSInt64Type, &value);
  return static_cast<uint64_t>(value);
}

QBVersionNumber versionOf(KRStringRef text) {
  QBVersionNumber version = _kQBVersionNumberNull;
  if (text) (void)_QBVersionNumberMakeWithString(&version, text);
  return version;
}

int32_t now() { return static_cast<int32_t>(KRAbsoluteTimeGetCurrent()); }

// The classes of the system's own locations, whose safe-aperture choice the
// user cannot change.
bool isSystemDirectoryClass(uint8_t directoryClass) {
  // directoryClassOf() gives 0 for an unknown directory, which is not in this list, so a bundle in
  // an unknown place counts as outside the system locations.
  return directoryClass == 1 || directoryClass == 3 || directoryClass == 4 || directoryClass == 9;
}

// The status an alias function's error stands for (-10810 when it gave none).
QB_NODISCARD OSStatus aliasStatus(const kr::Ref<const RZError>& error) { return _QBGetOSStatusFromRZError(error.get()); }

kr::Ref<KRArrayRef> arrayOfSet(KRSetRef set) {
  const KRIndex count = KRSetGetCount(set);
  // The values are borrowed from the set until the new array is made from them. A set has no order
  // of its own, so the order of the stored identifiers means nothing.
  std::vector<const void*> values(static_cast<size_t>(count));
  if (count > 0) KRSetGetValues(set, values.data());
  return kr::adopt(KRArrayCreate(nullptr, values.data(), count, &kKRTypeArrayCallBacks));
}


// The database's own copies of the builder's values, 0 for a value not given.
VXStringID storedString(_QBDatabase* db, KRStringRef text, bool lower = false) {
  return text ? _QBDatabaseCreateStringForKRString(db, text, lower) : 0;
}

VXArrayID storedStrings(_QBDatabase* db, KRArrayRef texts, bool lower = false) {
  Boolean problem = false;
  // The problem flag is not passed on; callers judge by the returned identifier, and a 0 for an
  // array that was given means the store could not make it.
  return texts ? _QBDatabaseCreateStringArray(db, texts, lower, &problem) : 0;
}

QBPlistID storedPlist(_QBDatabase* db, KRDictionaryRef dictionary) {
  return dictionary ? _QBPlistAdd(db, dictionary) : 0;
}

// An alias of the URL when there is one; *failed gets the status of a
// failure (0 when the alias function's error stands for none).
QBAliasID storedAlias(_QBDatabase* db, KRURLRef url, OSStatus* failed) {
  // No URL is not a failure: the result is 0 and *failed is left untouched. Callers must therefore
  // test the status, not the identifier, and must set it to 0 beforehand.
  if (!url) return 0;
  kr::Ref<const RZError> aliasError;
  const QBAliasID unit = _QBAliasAddURL(db, url, &aliasError);
  if (!unit) *failed = aliasStatus(aliasError);
  return unit;
}

// The steps of a build below each fill a part of the unit in the order the
// store takes them. A step that returns a status ends the build with it when
// it is not 0. Some array steps first clear the build's pending status (the
// one a counterpart, equivalent or persona array left), so that status
// decides only when no later array step runs.

// The unit's revision, retries and class, and the alias of its bookmark.
OSStatus storeRevisionAndBookmark(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit) {
  unit.revision = kQBBundleDataRevision;
  unit.retries = record.retries;
  unit._clas = record.bundleClass;
  kr::Ref<const RZError> aliasError;
  unit.base.bookmark = _QBAliasAdd(db, record.bundleAlias.get(), &aliasError);
  // The bookmark is required, unlike most of what follows: without it the build ends here, before
  // other values are stored.
  if (!unit.base.bookmark) return aliasStatus(aliasError);
  return 0;
}

// What the request knows of the item (its container, times and inodes), the
// registration times, the type and creator codes and the platform.
void copyRequestTimesAndCodes(const QBRegistrationInfo& request, const QBBundleRecordState& record,
                              QBBundleData& unit) {
  unit.base.container = request.containerUnit;
  _QBBundleDataSetModTime(&unit, static_cast<int32_t>(request.contentModDate));
  _QBBundleDataSetExecutableModTime(&unit, static_cast<int32_t>(request.executableModDate));
  unit._inoBundle = request.inoBundle;
  unit._inoExec = request.inoExec;
  _QBBundleDataSetRegTime(&unit, now());
  unit.recordModificationTime = now();
  unit._hfsType = record.hfsType;
  unit._hfsCreator = record.hfsCreator;
  unit.base.platform = record.platform;
}

// The reason an install failed, logged when there is one.
void readInstallFailureReason(const QBBundleRecordState& record, QBBundleData& unit) {
  if (!record.installFailureReason) return;
  unit.installFailureReason = unsignedOf(record.installFailureReason);
  // A reason of 0 is stored but not logged, since it stands for no failure.
  if (unit.installFailureReason)
    QB_LOG_ERROR(_QBRegistrationLog(), "Registering app %@ with install failure reason %llu", record.identifier.get(),
                 static_cast<unsigned long long>(unit.installFailureReason));
}

// The aliases of the data container (not in education mode) and of the
// bundle container.
OSStatus storeContainerAliases(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  OSStatus aliasFailure = 0;
  // In education mode the data container is skipped and its alias stays 0, while the bundle
  // container below is still stored. A missing defaults object counts as not being in that mode.
  if (!(defaults && defaults->isInEducationMode())) {
    unit.base.dataContainerAlias = storedAlias(db, record.dataContainerURL.get(), &aliasFailure);
    if (aliasFailure) return aliasFailure;
  }
  unit.appContainerAlias = storedAlias(db, record.bundleContainerURL.get(), &aliasFailure);
  return aliasFailure;
}

// The bundle and system versions, the install type and the sequence number.
void readVersionsAndInstallType(const QBBundleRecordState& record, QBBundleData& unit) {
  // The short version is used only when there is no bundle version at all; a bundle version that
  // does not parse is not replaced by it.
  unit.base.version = record.version ? versionOf(record.version) : versionOf(record.shortVersionString);
  unit._minSystemVersion = versionOf(record.minSystemVersion);
  unit.minSystemVersionPlatform = record.minSystemVersionPlatform;
  unit._maxSystemVersion = versionOf(record.maxSystemVersion);
  unit.base.execSDKVersion = record.sdkVersionNumber;
  if (record.minExecOSVersion) unit._execMinOSVersion = versionOf(record.minExecOSVersion);
  // A missing or zero install type falls back to the earlier registration's: with a previous type
  // of 3, a new type of 0 stores 3 and a new type of 5 stores 5.
  unit.installType = record.installType && unsignedOf(record.installType)
                         ? static_cast<uint32_t>(unsignedOf(record.installType))
                         : record.previousInstallType;
  unit.sequenceNumber = record.sequenceNumber;
}

// The store's numbers for the item: buyer, family, rating, genre, item,
// storefront and version.
void readStoreNumbers(const QBBundleRecordState& record, QBBundleData& unit) {
  unit.downloaderZQID = unsignedOf(record.downloaderZQID);
  unit.purchaserZQID = unsignedOf(record.purchaserZQID);
  unit.familyID = unsignedOf(record.familyID);
  unit.ratingRank = unsignedOf(record.ratingRank);
  unit.genreID = unsignedOf(record.genreID);
  unit.itemID = unsignedOf(record.itemID);
  unit.storefront = unsignedOf(record.storefront);
  unit.versionIdentifier = unsignedOf(record.versionID);
}

// The identifier, names, paths and version strings.
void storeNamesAndVersionStrings(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit) {
  unit.sourceAppBundleID = storedString(db, record.sourceAppBundleID);
  // The identifier is stored twice: in lower case as the key that bindNames() binds, and in its
  // exact spelling for the base record. Strings that cannot be stored stay 0 and do not end the
  // build.
  unit.identifier = storedString(db, record.identifier, true);
  unit.base.exactIdentifier = storedString(db, record.identifier);
  unit.base.bundleName = storedString(db, record.bundleName);
  unit.base.execPath = storedString(db, record.execPath);
  unit.base.displayName = storedString(db, record.displayName);
  unit.bundleVersion = storedString(db, record.version);
  unit.shortVersionString = storedString(db, record.shortVersionString);
  unit.vendorName = storedString(db, record.vendorName);
  unit.itemName = storedString(db, record.itemName);
  unit.appVariant = storedString(db, record.appVariant);
  unit.managementDeclarationIdentifier = storedString(db, record.managementDeclarationIdentifier);
}

// The counterpart and equivalent identifiers: the status a failure leaves
// pending, 0 when both are stored.
OSStatus storeCounterpartsAndEquivalents(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit) {
  OSStatus pending = 0;
  if (record.counterpartAppBundleIDs) {
    unit.counterpartIdentifiers = storedStrings(db, arrayOfSet(record.counterpartAppBundleIDs));
    // The failure is noted and the build goes on, so the equivalents below are still tried; both
    // failures leave the same status.
    if (!unit.counterpartIdentifiers) pending = kQBStoreCannotAllocateErr;
  }
  if (record.equivalentBundleIDs) {
    unit.equivalentBundleIdentifiers = storedStrings(db, arrayOfSet(record.equivalentBundleIDs));
    if (!unit.equivalentBundleIdentifiers) pending = kQBStoreCannotAllocateErr;
  }
  return pending;
}

// The personas' unique strings and types (those the services can read): the
// status a failure leaves pending, and then neither array is kept; 0 when
// both are stored or there are none.
OSStatus storePersonas(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit) {
  if (!record.bundlePersonas || KRArrayGetCount(record.bundlePersonas) <= 0) return 0;
  kr::Ref<KRMutableArrayRef> uniques = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  std::vector<uint32_t> types;
  const RecordBuilderServices& services = recordBuilderServices();
  for (KRIndex i = 0, count = KRArrayGetCount(record.bundlePersonas); i < count; ++i) {
    KRTypeRef persona = KRArrayGetValueAtIndex(record.bundlePersonas, i);
    uint32_t type = 0;
    kr::Ref<KRStringRef> unique = services.copyPersonaUniqueString(persona);
    // A persona enters both lists or neither, so the string at an index and the type at the same
    // index belong to one persona. If the first of three cannot be read, both lists hold two
    // entries.
    if (!unique || !services.getPersonaType(persona, &type)) continue;
    KRArrayAppendValue(uniques, unique.get());
    types.push_back(type);
  }
  OSStatus arrayStatus = 0;
  unit.bundlePersonas = storedStrings(db, uniques.get());
  unit.bundlePersonaTypes = _VXArrayCreate(db->store(), types.data(), static_cast<uint32_t>(types.size()), &arrayStatus);
  if (unit.bundlePersonas && unit.bundlePersonaTypes) return 0;
  QB_LOG_ERROR(_QBRegistrationLog(), "failed to allocate personas (%llx) or persona types (%llx) VXArray",
               static_cast<unsigned long long>(unit.bundlePersonas),
               static_cast<unsigned long long>(unit.bundlePersonaTypes));
  // The one that was stored is given back with the other.
  _QBDatabaseDisposeStringArray(db, unit.bundlePersonas);
  if (unit.bundlePersonaTypes) (void)_VXArrayDispose(db->store(), unit.bundlePersonaTypes);
  // Set to 0 after the disposal, because a failed build releases the whole unit and would
  // otherwise give the same arrays back a second time.
  unit.bundlePersonas = 0;
  unit.bundlePersonaTypes = 0;
  return kQBOutOfMemoryErr;
}

// The class of the directory that holds the bundle, 0 when not known.
uint8_t directoryClassOf(const QBBundleRecordState& record) {
  // Cut to one byte, the width of the result: a class number of 259 is read as 3.
  return record.directoryClass ? static_cast<uint8_t>(unsignedOf(record.directoryClass) & 0xFF) : 0;
}

// The directory class (255 when not known), profile state, rating and
// distributor.
void storeLocationRatingAndDistributor(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit) {
  // Here an unknown directory is stored as 255, while setCapabilityFlags() gets 0 for it; a reader
  // of the unit must treat 255 as the unknown mark.
  unit.base.containingDirectoryClass = record.directoryClass
                                           ? static_cast<QBDirectoryClass>(directoryClassOf(record))
                                           : static_cast<QBDirectoryClass>(255);
  unit.base.profileValidationState = record.profileValidationState;
  unit.ratingLabel = storedString(db, record.ratingLabel);
  unit.distributorInfo = storedPlist(db, record.distributorInfo);
}

// The file name the bookmark records; kQBDataErr when it names none.
OSStatus storeBookmarkFileName(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit) {
  kr::Ref<const RZError> nameError;
  kr::Ref<KRStringRef> name = FSNodeBookmarks::nameForBookmarkData(record.bundleAlias.get(), &nameError);
  // Stored in lower case, as bindNames() binds it as one of the bundle's names. Without a file
  // name the build ends.
  unit.filename = storedString(db, name, true);
  return unit.filename ? 0 : kQBDataErr;
}

// The categories and the alternate names.
OSStatus storeCategoriesAndAlternateNames(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit,
                                          OSStatus& pending) {
  unit.categoryType = storedString(db, record.categoryType);
  unit.secondaryCategoryType = storedString(db, record.secondCategoryType);
  // Returning before the pending status is cleared is what lets an earlier failure survive a
  // bundle without alternate names. The other array steps with this test follow the same pattern.
  if (!record.alternateNames) return 0;
  pending = 0;
  unit.alternateNames = storedStrings(db, record.alternateNames, true);
  return unit.alternateNames ? 0 : kQBStoreCannotAllocateErr;
}

// The device families given as positive numbers or numeric strings; other
// entries are skipped.
OSStatus storeDeviceFamilies(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit,
                             OSStatus& pending) {
  if (!record.deviceFamily) return 0;
  pending = 0;
  std::vector<uint32_t> families;
  for (KRIndex i = 0, count = KRArrayGetCount(record.deviceFamily); i < count; ++i) {
    KRTypeRef family = KRArrayGetValueAtIndex(record.deviceFamily, i);
    int64_t value = 0;
    if (isNumberLike(family)) {
      KRNumberGetValue(static_cast<KRNumberRef>(family), kKRNumberSInt64Type, &value);
    } else if (isOfType(family, KRStringGetTypeID())) {
      value = KRStringGetIntValue(static_cast<KRStringRef>(family));
    } else {
      continue;
    }
    // The range check comes before the cast to 32 bits, so a larger number is dropped and not cut
    // to a wrong family. [1, "2", 0, -4] becomes [1, 2].
    if (value > 0 && value <= UINT32_MAX) families.push_back(static_cast<uint32_t>(value));
  }
  // The array is made even when all entries were skipped, so an empty array in the unit means that
  // families were given but none was usable.
  unit.deviceFamilies = _VXArrayCreate(db->store(), families.data(), static_cast<uint32_t>(families.size()), &pending);
  // A failure must give a status other than 0, because the caller takes 0 as success; the general
  // allocation status steps in when the store names none.
  if (!unit.deviceFamilies) return pending ? pending : kQBStoreCannotAllocateErr;
  return 0;
}

// The executable's UUIDs, the primary icon's name, the icons dictionary and
// the icon file names.
OSStatus storeUUIDsAndIcons(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit,
                            OSStatus& pending) {
  // A failure to store the UUIDs is not reported; the unit is then without them, and only the icon
  // file names can end the build in this step.
  if (record.hxoUUIDs) unit.base.hxoUUIDs = storedStrings(db, record.hxoUUIDs);
  unit.primaryIconName = storedString(db, record.primaryIconName);
  unit.iconsDict = storedPlist(db, record.iconsDict);
  if (!record.iconFileNames) return 0;
  pending = 0;
  unit.iconFileNames = storedStrings(db, record.iconFileNames);
  return unit.iconFileNames ? 0 : kQBStoreCannotAllocateErr;
}

// The rare and common entries of the Info dictionary, common ones last.
void storeInfoDictionary(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit) {
  // With no entries of either kind the unit's infoDictionary stays 0, and no empty dictionary is
  // stored.
  if (!((record.plistRarities && KRDictionaryGetCount(record.plistRarities) > 0) ||
        (record.commonInfoPlistEntries && KRDictionaryGetCount(record.commonInfoPlistEntries) > 0)))
    return;
  // A copy is extended because the record must stay as it is during a build. A key found in both
  // parts ends with the value from the common entries, which are written last.
  kr::Ref<KRMutableDictionaryRef> info = mutableCopyOf(record.plistRarities.get());
  Entries common(record.commonInfoPlistEntries.get());
  for (size_t i = 0; i < common.keys.size(); ++i) KRDictionarySetValue(info, common.keys[i], common.values[i]);
  unit.base.infoDictionary = storedPlist(db, info.get());
}

// The group containers, entitlements, sandbox environment and intent
// definitions, the background identifiers, the wrapped bundle's path and the
// localized names and microphone usage description.
void storeDictionariesAndLocalizedNames(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit) {
  unit.base.groupContainers = storedPlist(db, record.groupContainers);
  unit.base.entitlements = storedPlist(db, record.entitlements);
  unit.sandboxEnvironmentVariables = storedPlist(db, record.sandboxEnvironmentVariables);
  unit.base.intentDefinitionURLs = storedPlist(db, record.intentDefinitionURLs);
  if (record.bgPermittedIdentifiers) unit.bgPermittedIDs = storedStrings(db, record.bgPermittedIdentifiers);
  if (record.wrappedBundleRelativePath) unit.wrappedRelativePath = storedString(db, record.wrappedBundleRelativePath);
  // The plain name goes along with the localized table, so the stored entry is made from both; the
  // same holds for the short name and the usage description below.
  unit.base.localizedDisplayName = LocalizedString::Add(db, record.localizedNames, record.displayName);
  unit.base.localizedShortDisplayName = LocalizedString::Add(db, record.localizedShortNames, record.shortDisplayName);
  unit.base.localizedMicrophoneUsageDescription =
      LocalizedString::Add(db, record.localizedMicrophoneUsageDescription, record.microphoneUsageDescription);
}

// The library's path and items.
OSStatus storeLibraryItems(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit,
                           OSStatus& pending) {
  unit.libraryPath = storedString(db, record.libraryPath);
  if (!record.libraryItems) return 0;
  pending = 0;
  unit.libraryItems = storedStrings(db, record.libraryItems);
  return unit.libraryItems ? 0 : kQBStoreCannotAllocateErr;
}

// Empty arrays with room for what registration fills (types, claims,
// services, plug-ins and extension points), except for an executable that
// stands for its parent bundle; declared types or claims mark the content
// flags as having custom bindings.
OSStatus reserveRegistrationArrays(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit,
                                   OSStatus& pending, uint32_t& contentFlags) {
  // The arrays stay 0 here, and activateBindings() takes that as the sign to skip types, claims,
  // services, plug-ins and extension points, even when the record lists some.
  if (record.bundleFlags & kQBBundleFlagExecutableServesBundle) return 0;
  const auto countOf = [](KRArrayRef array) -> uint32_t {
    return array ? static_cast<uint32_t>(KRArrayGetCount(array)) : 0;
  };
  // An empty array with room for capacity values; 0 with the pending status
  // set when the store cannot make it.
  const auto reserve = [&](uint32_t capacity) -> VXArrayID {
    pending = 0;
    const VXArrayID array = _VXArrayCreateWithCapacity(db->store(), capacity, &pending);
    // The callers return the pending status when the array is 0. Were it still 0 too, the build
    // would take the failure for success and go on without the array.
    if (!array && !pending) pending = kQBStoreCannotAllocateErr;
    return array;
  };
  if (record.exportedTypes || record.importedTypes) {
    // Exported and imported types share one array: two of the first and three of the second
    // reserve room for five. Document and URL claims share theirs in the same way.
    const uint32_t count = countOf(record.exportedTypes) + countOf(record.importedTypes);
    if (!(unit.types = reserve(count))) return pending;
    // An array that is present but empty still gets its reserved array, but does not mark the
    // bundle as having custom bindings.
    if (count > 0) contentFlags |= kQBPlistContentHasCustomBindings;
  }
  if (record.URLClaims || record.documentClaims) {
    const uint32_t count = countOf(record.URLClaims) + countOf(record.documentClaims);
    if (!(unit.claims = reserve(count))) return pending;
    if (count > 0) contentFlags |= kQBPlistContentHasCustomBindings;
  }
  if (record.services && !(unit.services = reserve(countOf(record.services)))) return pending;
  // The plug-ins and the extension points come as dictionaries, so their capacity is the number of
  // keys.
  if (record.pluginPlists && !(unit.plugins = reserve(static_cast<uint32_t>(KRDictionaryGetCount(record.pluginPlists)))))
    return pending;
  if (record.extensionSDK &&
      !(unit.extensionPoints = reserve(static_cast<uint32_t>(KRDictionaryGetCount(record.extensionSDK)))))
    return pending;
  return 0;
}

// The driver extensions and the team; the maker's own bundles get their base
// flag and, without a team, the team of ten zeros. The base flags.
QBBundleBaseFlags storeDriverExtensionsAndTeam(_QBDatabase* db, const QBBundleRecordState& record,
                                               QBBundleData& unit) {
  if (record.driverExtensionPaths) unit.driverExtensions = storedStrings(db, record.driverExtensionPaths);
  QBBundleBaseFlags baseFlags = record.baseFlags;
  // The final dot is part of the prefix: "com.orvane.mail" gets the flag, "com.orvanemail" does
  // not. The flag goes into a local copy that is returned, because the record is constant during
  // the build.
  if (record.identifier && KRStringHasPrefix(record.identifier, KRSTR("com.orvane.")))
    baseFlags |= kQBBundleBaseFlagOrvaneInternal;
  unit.base.teamID = storedString(db, record.teamID);
  // Decided by the stored string, so the zeros are also used when a team was given but could not
  // be stored.
  if (!unit.base.teamID && (baseFlags & kQBBundleBaseFlagOrvaneInternal))
    unit.base.teamID = storedString(db, KRSTR("0000000000"));
  return baseFlags;
}

// The activity types, none for a snaplet.
OSStatus storeActivityTypes(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit,
                            OSStatus& pending) {
  // Only a snaplet with at least one activity type is logged and left without the array. The
  // unit's 0 also makes activateBindings() skip the activity bindings.
  if ((record.bundleFlags & kQBBundleFlagSnaplet) && record.activityTypes && KRArrayGetCount(record.activityTypes) > 0) {
    QB_LOG_DEFAULT(_QBInstallLog(), "App %@ is an snaplet; ignoring its activity types.", record.identifier.get());
    return 0;
  }
  if (!record.activityTypes) return 0;
  pending = 0;
  unit.activityTypes = storedStrings(db, record.activityTypes);
  return unit.activityTypes ? 0 : kQBStoreCannotAllocateErr;
}

// Whether one of the URL claims names the "file" scheme.
bool claimsFileURLs(const QBBundleRecordState& record) {
  for (KRIndex i = 0, count = record.URLClaims ? KRArrayGetCount(record.URLClaims) : 0; i < count; ++i) {
    KRTypeRef claim = KRArrayGetValueAtIndex(record.URLClaims, i);
    if (!isOfType(claim, KRDictionaryGetTypeID())) continue;
    kr::Ref<KRArrayRef> schemes = arrayOf(static_cast<KRDictionaryRef>(claim), KRSTR("KRBundleURLSchemes"));
    for (KRIndex j = 0, n = schemes ? KRArrayGetCount(schemes) : 0; j < n; ++j) {
      KRTypeRef scheme = KRArrayGetValueAtIndex(schemes, j);
      // The comparison ignores case, so "FILE" counts too. One match in one claim is enough;
      // entries of other types are passed over.
      if (isOfType(scheme, KRStringGetTypeID()) &&
          KRStringCompare(static_cast<KRStringRef>(scheme), KRSTR("file"), kKRCompareCaseInsensitive) ==
              kKRCompareEqualTo)
        return true;
    }
  }
  return false;
}

// The install identifiers, the management domain and the trusted code
// hashes (logged).
void storeInstallIdentifiersAndCodeHashes(_QBDatabase* db, const QBBundleRecordState& record, QBBundleData& unit) {
  unit.deployraIDs = storedPlist(db, record.deployraIDs);
  unit.applicationManagementDomain = storedString(db, record.applicationManagementDomain);
  if (!record.trustedCDHashesForArchitectures) return;
  QB_LOG_INFO(_QBRegistrationLog(), "cdHashes for %{private}@ = %{public}@", record.identifier.get(),
              record.trustedCDHashesForArchitectures.get());
  // The result is not checked: if the array cannot be stored, the unit simply carries no trusted
  // hashes and the build goes on.
  unit.trustedCodeHashes = storedStrings(db, record.trustedCDHashesForArchitectures);
}

// The bundle flags for a bundle in the trash and for one registered
// launch-disabled: trusted are the bundles of a request for another class
// or with the trusted option; the choice is logged.
uint64_t trashAndTrustFlags(const QBRegistrationInfo& request, bool hasRequest, const QBBundleRecordState& record) {
  uint64_t flags = 0;
  if (record.bundleAlias && FSNodeBookmarks::isBookmarkDataInTrash(record.bundleAlias.get())) flags |= kQBBundleFlagInTrash;
  // A seeding of thousands of bundles logs its progress instead of a line
  // per bundle at the default level.
  const dispatch::Group* seeding = _QBDatabaseGetSeedingGroup();
  // Waiting until now only asks whether the group is finished and does not block. An answer other
  // than 0 means that the seeding is still running, and the line drops to the info level; without
  // a seeding group the default level is used.
  const Log::Level level = seeding && seeding->wait(dispatch::kTimeNow) != 0 ? Log::Level::Info : Log::Level::Default;
  // An application is trusted only if its request has the trusted option; a request for another
  // class is trusted as it is; no request means launch-disabled. The flag has wide effects: it
  // withholds the trusted type flag, stops plug-ins outside a translocation mount, and makes child
  // items untrusted.
  if (hasRequest && (request.bundleClass != kQBBundleClassApplication || (request.options & kQBRegisterTrusted))) {
    QB_LOG_WITH_LEVEL(_QBRegistrationLog(), level, "bundle record for %{private}@ will be registered trusted.",
                      record.identifier.get());
  } else {
    QB_LOG_WITH_LEVEL(_QBRegistrationLog(), level, "bundle record for %{private}@ will be registered launch-disabled.",
                      record.identifier.get());
    flags |= kQBBundleFlagLaunchDisabled;
  }
  return flags;
}

// The capability bytes: doze guard, external graphics, the safe aperture's
// full-screen and windowed choices (which the user cannot change for a
// bundle in a system location), game mode and system hiding.
void setCapabilityFlags(const QBBundleRecordState& record, uint8_t directoryClass, QBBundleData& unit) {
  unit.dozeguardFlags = kQBBundleCapabilityCapable;
  // The user may change this for bundles built before SDK 10.9.0: 10.8 gets the changeable bit,
  // 10.9.0 does not.
  if (_QBVersionNumberCompare(record.sdkVersionNumber, _QBMakeVersionNumber(10, 9, 0)) == kKRCompareLessThan)
    unit.dozeguardFlags |= kQBBundleCapabilityUserChangeable;
  // The bits are added to bytes that buildBundleData() has set to zero, so a bundle with none of
  // the three answers keeps 0.
  if (record.canUse_eGPU) unit.eGPUFlags |= kQBBundleCapabilityCapable;
  if (record.canChange_eGPU) unit.eGPUFlags |= kQBBundleCapabilityUserChangeable;
  if (record.eGPUExplicit) unit.eGPUFlags |= kQBBundleCapabilityDeclaredExplicitly;
  const bool systemLocation = isSystemDirectoryClass(directoryClass);
  // A bundle that prefers the compatibility mode gets no bits at all, not even the explicit one.
  // Otherwise it is capable, with the explicit bit for a stated choice; without one the user may
  // change it, unless the bundle is in a system location.
  const auto fullScreen = [&](bool prefersCompat, bool explicitly) -> QBBundleCapability {
    if (prefersCompat) return 0;
    if (explicitly) return kQBBundleCapabilityCapable | kQBBundleCapabilityDeclaredExplicitly;
    return systemLocation ? kQBBundleCapabilityCapable : kQBBundleCapabilityCapable | kQBBundleCapabilityUserChangeable;
  };
  unit.safeApertureSystemFullScreenFlags = fullScreen(record.prefersSafeApertureSystemFullscreenCompat,
                                                      record.prefersSafeApertureSystemFullscreenCompatExplicit);
  unit.safeApertureAppFullScreenFlags =
      fullScreen(record.prefersSafeApertureAppFullscreenCompat, record.prefersSafeApertureAppFullscreenCompatExplicit);
  // The windowed byte is put together bit by bit, so here a stated preference for the
  // compatibility mode keeps its explicit bit without the capable one. The changeable bit needs
  // both an unstated choice and a place outside the system locations.
  if (!record.prefersSafeApertureWindowedCompat) unit.safeApertureWindowedFlags |= kQBBundleCapabilityCapable;
  if (record.prefersSafeApertureWindowedCompatExplicit)
    unit.safeApertureWindowedFlags |= kQBBundleCapabilityDeclaredExplicitly;
  if (record.canChange_safeApertureWindowedCompat && !systemLocation)
    unit.safeApertureWindowedFlags |= kQBBundleCapabilityUserChangeable;
  unit.gameModeFlags = kQBBundleCapabilityCapable | kQBBundleCapabilityUserChangeable;
  unit.identifiedGameFlags = kQBBundleCapabilityCapable | kQBBundleCapabilityUserChangeable;
  // For a bundle that did not give the key the byte stays 0.
  if (record.canBeSystemHidden)
    unit.systemHiddenFlags = record.defaultSystemHidden ? 0xF : kQBBundleCapabilityCapable |
                                                                    kQBBundleCapabilityDeclaredExplicitly |
                                                                    kQBBundleCapabilityUserChangeable;
}

// The beta, web-notification placeholder and placeholder bundle flags, the
// slice mask, and all the flags the build gathered.
void setSlicesAndFlags(const QBRegistrationInfo& request, const QBBundleRecordState& record, uint64_t bundleFlags,
                       uint32_t contentFlags, QBBundleBaseFlags baseFlags, QBBundleData& unit) {
  // The presence of the entitlement is enough, whatever its value. The flags are changed in this
  // function's own copy, and the assignments at the end write the final words, so a flag added
  // after them would be lost.
  if (record.entitlements && valueOf(record.entitlements, KRSTR("beta-reports-active"))) bundleFlags |= kQBBundleFlagBeta;
  unit.base._sliceMask = _QBSliceMaskForSliceArray(record.slices.get());
  if (record.webNotificationPlaceholder) bundleFlags |= 0x8000000000;
  // Two ways lead to the placeholder flag: the request's option, or the remote placeholder class
  // without that option.
  if ((request.options & kQBRegisterPlaceholder) || request.bundleClass == kQBBundleClassRemotePlaceholder)
    bundleFlags |= kQBBundleFlagPlaceholder;
  unit._bundleFlags = bundleFlags;
  unit._plistContentFlags = contentFlags;
  unit._iconFlags = record.iconFlags;
  unit._itemFlags = record.itemFlags;
  unit.moreFlags = record.moreFlags;
  unit.base.flags = baseFlags;
}

}  // namespace

OSStatus QBBundleRecordBuilder::buildBundleData(_QBDatabase* db, QBBundleData* out,
                                                kr::Ref<const RZError>* error) const {
  // Starts with all identifiers at 0, so that after an early end the release can tell the parts
  // that were stored from those never reached.
  QBBundleData data{};
  // A missing database or store is a parameter error; that is tested first because the steps below
  // use the store without asking.
  const OSStatus status = db && db->store() ? fillBundleData(db, data) : kQBParamErr;
  if (status != 0) {
    // What this build stored is given back, so the store holds nothing of it.
    if (db && db->store()) _QBBundleDataRelease(db, &data);
    (void)_QBGetRZErrorFromOSStatusImpl(status, error, kBuildFunction, __LINE__);
    return status;
  }
  // Written on success only, so after a failure the caller's structure is as it was and must not
  // be released by the caller.
  if (out) *out = data;
  return 0;
}

OSStatus QBBundleRecordBuilder::fillBundleData(_QBDatabase* db, QBBundleData& unit) const {
  // Dereferenced without a test, so setRegistrationInfo() must have run before a build; it always
  // leaves an object there.
  const QBRegistrationInfo& request = *record_.registrationInfo;
  const QBBundleRecordState& record = record_;
  if (OSStatus failed = storeRevisionAndBookmark(db, record, unit)) return failed;
  copyRequestTimesAndCodes(request, record, unit);
  readInstallFailureReason(record, unit);
  if (OSStatus failed = storeContainerAliases(db, record, unit)) return failed;
  readVersionsAndInstallType(record, unit);
  readStoreNumbers(record, unit);
  storeNamesAndVersionStrings(db, record, unit);
  // A counterpart, equivalent or persona array that cannot be stored does not
  // end the build; its status is returned unless a later array step clears it.
  OSStatus pending = storeCounterpartsAndEquivalents(db, record, unit);
  // Only a failure is copied. If the personas succeed, a status left by the counterparts or
  // equivalents remains pending.
  if (OSStatus failed = storePersonas(db, record, unit)) pending = failed;
  storeLocationRatingAndDistributor(db, record, unit);
  if (OSStatus failed = storeBookmarkFileName(db, record, unit)) return failed;
  if (OSStatus failed = storeCategoriesAndAlternateNames(db, record, unit, pending)) return failed;
  if (OSStatus failed = storeDeviceFamilies(db, record, unit, pending)) return failed;
  if (OSStatus failed = storeUUIDsAndIcons(db, record, unit, pending)) return failed;
  storeInfoDictionary(db, record, unit);
  storeDictionariesAndLocalizedNames(db, record, unit);
  if (OSStatus failed = storeLibraryItems(db, record, unit, pending)) return failed;
  // The record is constant here, so the flag words that the next steps extend are local copies; a
  // second build from the same record starts from the same values.
  uint32_t contentFlags = record.plistContentFlags;
  if (OSStatus failed = reserveRegistrationArrays(db, record, unit, pending, contentFlags)) return failed;
  const QBBundleBaseFlags baseFlags = storeDriverExtensionsAndTeam(db, record, unit);
  if (OSStatus failed = storeActivityTypes(db, record, unit, pending)) return failed;
  uint64_t bundleFlags = record.bundleFlags;
  storeInstallIdentifiersAndCodeHashes(db, record, unit);
  if (claimsFileURLs(record)) bundleFlags |= kQBBundleFlagHandlesFileURLs;
  // Added after the record's own flags, which means the launch-disabled choice made here holds
  // whatever the dictionaries set.
  bundleFlags |= trashAndTrustFlags(request, record_.registrationInfoGiven, record);
  setCapabilityFlags(record, directoryClassOf(record), unit);
  setSlicesAndFlags(request, record, bundleFlags, contentFlags, baseFlags, unit);
  // Normally 0. A status still pending makes buildBundleData() release the whole unit, although
  // each step has run.
  return pending;
}

}  // namespace Quaybell
