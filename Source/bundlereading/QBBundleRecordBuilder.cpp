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
#include "Quaybell/base/QBErrors.h"
#include "VXStore/VXArray.h"
#include "System/Sandbox.h"
#include "System/UQEnumerator.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBEntitlementNames.h"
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

namespace Quaybell {
namespace {

constexpr const char* kRegisterFunction = "-[QBBundleRecordBuilder registerBundleRecord:error:]";

bool isOfType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }
// A number in the sense of a property list: a number or a Boolean.
bool isNumberLike(KRTypeRef value) {
  return isOfType(value, KRNumberGetTypeID()) || isOfType(value, KRBooleanGetTypeID());
}

KRTypeRef valueOf(KRDictionaryRef dictionary, KRStringRef key) { return KRDictionaryGetValue(dictionary, key); }
template <class T>
kr::Ref<T> typed(KRDictionaryRef dictionary, KRStringRef key, KRTypeID type) {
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
  if (!dictionary) return newMutableDictionary();
  return kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, dictionary));
}
kr::Ref<KRMutableSetRef> newMutableSet() { return kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks)); }

// The entries of a dictionary, in its enumeration order.
struct Entries {
  std::vector<const void*> keys, values;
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
  const std::string name(kr::utf8(key));
  for (std::string_view safe : kSafe)
    if (name == safe) return true;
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
  kr::Ref<T> QBBundleRecordState::*field;
  const char* key;
};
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
  static const std::array<KRStringRef, N> keys = [&] {
    std::array<KRStringRef, N> made{};
    for (size_t i = 0; i < N; ++i) made[i] = kr::constantString(fields[i].key);
    return made;
  }();
  for (size_t i = 0; i < N; ++i) state.*fields[i].field = typed<T>(d, keys[i], type);
}

void readPlainFields(QBBundleRecordState& state, KRDictionaryRef d) {
  readFields(state, d, kStringFields, KRStringGetTypeID());
  readFields(state, d, kNumberFields, KRNumberGetTypeID());
  readFields(state, d, kArrayFields, KRArrayGetTypeID());
  readFields(state, d, kDictionaryFields, KRDictionaryGetTypeID());
}

}  // namespace

void QBBundleRecordBuilder::setRegistrationInfo(const QBRegistrationInfo* request, KRDataRef alias) {
  if (request) {
    // The copy of a final class is of that class.
    kr::Ref<RZObject> copy = request->mutableCopy();
    s_.registrationInfo = kr::Ref<QBRegistrationInfo>(const_cast<QBRegistrationInfo*>(rz::cast<QBRegistrationInfo>(copy.get())));
  } else {
    s_.registrationInfo = QBRegistrationInfo::init();
  }
  s_.registrationInfoGiven = request != nullptr;
  s_.bundleClass = s_.registrationInfo->bundleClass;
  s_.itemFlags = s_.registrationInfo->itemFlags;
  if (alias) s_.bundleAlias = kr::Ref<KRDataRef>(alias);
  s_.inode = s_.registrationInfo->inoExec;
}

OSStatus QBBundleRecordBuilder::bindNames(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) const {
  OSStatus status = _QBBindableActivate(db, unit, kQBBindingMapBundleID, data.identifier, nullptr, 0);
  const auto counted = [&](OSStatus next) {
    if (!status) status = next;
  };
  counted(_QBBindableActivate(db, unit, kQBBindingMapBundleName, data.filename, nullptr, 0));
  if (data.base.bundleName) counted(_QBBindableActivate(db, unit, kQBBindingMapBundleName, data.base.bundleName, nullptr, 0));
  if (data.alternateNames && db) {
    _VXArrayEnumerateAllValues(db->store(), data.alternateNames, [&](uint32_t, uint32_t name, bool*) {
      (void)_QBBindableActivate(db, unit, kQBBindingMapBundleName, name, nullptr, 0);
    });
  }
  return status;
}

OSStatus QBBundleRecordBuilder::activateBindings(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) const {
  if (OSStatus status = bindNames(db, unit, data)) return status;
  // The registration functions take the record by address; this copy stays
  // put while the store moves.
  QBBundleData record = data;
  const JWTypeFlags flags = declarationFlags(record);
  if (s_.exportedTypes && record.types)
    (void)_QBRegisterTypeDeclarationsForBundle(db, unit, &record, s_.exportedTypes, s_.localizedStrings,
                                               flags | kJWTypeFlagExported);
  if (s_.importedTypes && record.types)
    (void)_QBRegisterTypeDeclarationsForBundle(db, unit, &record, s_.importedTypes, s_.localizedStrings, flags);
  if (s_.documentClaims && record.claims)
    (void)_QBRegisterDocumentTypes(db, unit, &record, s_.documentClaims, s_.localizedStrings, 0);
  if (s_.URLClaims && record.claims) (void)_QBRegisterURLTypes(db, unit, &record, s_.URLClaims);

  // The deciding steps: the first that fails ends registration.
  if (OSStatus status = _QBRegisterDefaultAppsClaims(db, unit, &record, s_.entitlements)) return status;
  if (s_.services && record.services)
    if (OSStatus status = _QBRegisterServices(db, unit, &record, s_.services)) return status;
  if (record.activityTypes)
    if (OSStatus status = bindingServices()._QBBundleActivateBindingsForUserActivityTypes(db, unit, &record))
      return status;
  if (registersPlugins(db, record))
    if (OSStatus status = _QBRegisterPlugins(db, s_.registrationInfo->containerUnit, unit, s_.pluginPlists,
                                             s_.pluginYNDicts, 0))
      return status;

  if (s_.extensionSDK && record.extensionPoints)
    registerExtensionPoints(db, unit, UQEnumerator::extensionPointDefinitionEnumeratorWithSDKDictionary(s_.extensionSDK));
  _QBBundleSetLegacySpecialApplicationTypes(db, unit, false, false);
  return 0;
}

bool QBBundleRecordBuilder::registersPlugins(_QBDatabase* db, const QBBundleData& data) const {
  bool registers = s_.registrationInfoGiven && s_.pluginPlists && data.plugins &&
                   _QBBundleDataGetUnsupportedFormatFlag(db, &data) == 0;
  if (registers) {
    const QBContainerData* container = _QBContainerGet(db, s_.registrationInfo->containerUnit);
    const bool translocated = container && (container->flags & kQBContainerFlagTranslocationMount);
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
  if (buildBundleData(db, &data, error) != 0) return 0;
  QBBundleID unit = 0;
  if (OSStatus status = _QBBundleAdd(db, data, &unit)) {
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
  s_.registerChildItemsTrusted = !(data._bundleFlags & kQBBundleFlagLaunchDisabled);
  return unit;
}

uint32_t QBBundleRecordBuilder::declarationFlags(const QBBundleData& data) const noexcept {
  uint32_t flags = 0;
  if (!(data._bundleFlags & kQBBundleFlagLaunchDisabled)) flags |= kJWTypeFlagTrusted;
  if (s_.registrationInfo->options & kQBRegisterAnyClass) flags |= kJWTypeFlagCore;
  if (data.base.flags & kQBBundleBaseFlagOrvaneInternal) flags |= kJWTypeFlagOrvaneInternal;
  return flags;
}

void QBBundleRecordBuilder::registerExtensionPoints(_QBDatabase* db, QBBundleID unit,
                                                    std::span<const ExtensionPointDefinition> definitions) const {
  for (const ExtensionPointDefinition& definition : definitions) {
    KRStringRef identifier = definition.identifier.get();
    if (!_QBMayDeclareExtensionPoint(identifier, s_.canDefineSystemExtensionPoint)) {
      QB_LOG_ERROR(_QBExtensionsLog(),
                   "%s Skipping extension point '%@' unentitled app '%@' is not permitted to register a system "
                   "extension point",
                   kRegisterFunction, identifier, s_.identifier.get());
      continue;
    }
    QB_LOG_DEBUG(_QBExtensionsLog(), "%s Registering extension point: %@", kRegisterFunction, identifier);
    (void)_QBRegisterExtensionPoint(db, unit, identifier, definition.platform, definition.SDKDictionary.get(),
                                    definition.url.get());
  }
}

void QBBundleRecordBuilder::setFlagsFromDictionary(KRDictionaryRef d) {
  for (const QBBundleFlagMapEntry& entry : _QBBundleFlagMap())
    if (_QB_BoolForKey(d, entry.key)) s_.bundleFlags |= entry.bundleFlag;
  if (valueOf(d, KRSTR("KRBundleDisplayName"))) s_.bundleFlags |= 0x2;
  if (valueOf(d, KRSTR("Java"))) s_.bundleFlags |= 0x2000;
  if (s_.registrationInfo->bundleClass == kQBBundleClassApplication) {
    Boolean applet = false;
    s_.itemFlags |= _QBGetApplicationFlagsFromPlist(d, nullptr, (s_.registrationInfo->itemFlags & 0x8) != 0, false,
                                                    false, &applet);
    if (applet) s_.bundleFlags |= 0x2000000000;
  }
}

void QBBundleRecordBuilder::setRaritiesFromDictionary(KRDictionaryRef d) {
  for (const QBPlistRarityEntry& entry : _QBPlistRaritiesMap()) {
    KRTypeRef value = KRDictionaryGetValue(d, entry.key);
    if (!value) continue;
    const bool wanted = entry.requiredType == 0 || (entry.requiredType == KRNumberGetTypeID() ? isNumberLike(value)
                                                                                             : isOfType(value, entry.requiredType));
    if (!wanted) continue;
    s_.plistContentFlags |= entry.contentFlag;
    if (!s_.plistRarities) s_.plistRarities = newMutableDictionary();
    KRDictionarySetValue(s_.plistRarities, entry.key, value);
  }
  if ((s_.plistContentFlags & 0x80000) != 0) {
    _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
    if (defaults && defaults->isRegionChina()) s_.plistContentFlags |= 0x100000;
  }
}

void QBBundleRecordBuilder::setCommonInfoPlistKeysFromDictionary(KRDictionaryRef d) {
  Entries entries(d);
  for (size_t i = 0; i < entries.keys.size(); ++i) {
    if (!isOfType(entries.keys[i], KRStringGetTypeID())) continue;
    if (!_QBBundleInfoPlistKeyIsCommon(static_cast<KRStringRef>(entries.keys[i]))) continue;
    if (!s_.commonInfoPlistEntries) s_.commonInfoPlistEntries = newMutableDictionary();
    KRDictionarySetValue(s_.commonInfoPlistEntries, entries.keys[i], entries.values[i]);
  }
}

void QBBundleRecordBuilder::parseCapabilityFlagsFromDict(KRDictionaryRef d) {
  KRTypeRef gpu = valueOf(d, KRSTR("GPUSelectionPolicy"));
  if (!isOfType(gpu, KRStringGetTypeID())) {
    s_.canUse_eGPU = true;
    s_.canChange_eGPU = true;
  } else if (equalsText(gpu, "avoidRemovable")) {
    s_.canUse_eGPU = false;
    s_.eGPUExplicit = true;
  } else if (equalsText(gpu, "preferRemovable")) {
    s_.canUse_eGPU = true;
    s_.eGPUExplicit = true;
  }
  if (valueOf(d, KRSTR("RZPrefersDisplaySafeAreaCompatibilityMode"))) {
    s_.prefersSafeApertureWindowedCompat = boolForKey(d, KRSTR("RZPrefersDisplaySafeAreaCompatibilityMode"));
    s_.prefersSafeApertureWindowedCompatExplicit = true;
    s_.prefersSafeApertureSystemFullscreenCompatExplicit = true;
    s_.prefersSafeApertureAppFullscreenCompatExplicit = true;
    s_.prefersSafeApertureSystemFullscreenCompat = false;
    s_.prefersSafeApertureAppFullscreenCompat = false;
  }
  s_.canChange_safeApertureWindowedCompat = !s_.prefersSafeApertureWindowedCompatExplicit;
  KRTypeRef hidden = valueOf(d, KRSTR("QBDefaultSystemHidden"));
  if (isNumberLike(hidden)) {
    s_.canBeSystemHidden = true;
    s_.defaultSystemHidden = _QBBooleanAnswer(hidden);
  }
}

void QBBundleRecordBuilder::parseDocumentClaimsFromDict(KRDictionaryRef d) {
  s_.documentClaims = arrayOf(d, KRSTR("KRBundleDocumentTypes"));
  s_.documentClaims = registrationBindingServices().QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes(s_.documentClaims);
  const KRIndex count = s_.documentClaims ? KRArrayGetCount(s_.documentClaims) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef claim = KRArrayGetValueAtIndex(s_.documentClaims, i);
    if (!isOfType(claim, KRDictionaryGetTypeID())) continue;
    KRTypeRef role = valueOf(static_cast<KRDictionaryRef>(claim), KRSTR("KRBundleTypeRole"));
    if (isOfType(role, KRStringGetTypeID()) &&
        KRStringCompare(static_cast<KRStringRef>(role), KRSTR("Shell"), kKRCompareCaseInsensitive) ==
            kKRCompareEqualTo) {
      s_.moreFlags |= kQBBundleMoreFlagHasShellRole;
      break;
    }
  }
}

void QBBundleRecordBuilder::parseURLClaimsFromDict(KRDictionaryRef d) {
  kr::Ref<KRArrayRef> privateSchemes = arrayOf(d, KRSTR("PrivateURLSchemes"));
  kr::Ref<KRArrayRef> types = arrayOf(d, KRSTR("KRBundleURLTypes"));
  if (!privateSchemes) {
    s_.URLClaims = types;
    return;
  }
  kr::Ref<KRMutableArrayRef> claims =
      types ? kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, types))
            : kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  kr::Ref<KRMutableDictionaryRef> privateType = newMutableDictionary();
  KRDictionarySetValue(privateType, KRSTR("KRBundleURLSchemes"), privateSchemes);
  KRDictionarySetValue(privateType, KRSTR("KRBundleURLIsPrivate"), kKRBooleanTrue);
  KRArrayAppendValue(claims, privateType);
  s_.URLClaims = kr::Ref<KRArrayRef>(claims.get());
}

kr::Ref<KRDictionaryRef> _QBIconsDictionaryFromDict(KRDictionaryRef d) {
  kr::Ref<KRMutableDictionaryRef> icons = mutableCopyOf(dictionaryOf(d, KRSTR("KRBundleIcons")));
  kr::Ref<KRMutableDictionaryRef> primary = mutableCopyOf(dictionaryOf(icons, KRSTR("KRBundlePrimaryIcon")));
  const auto complete = [&](KRStringRef key, KRTypeID type) {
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
  if (kr::Ref<KRDictionaryRef> configuration = dictionaryOf(icons, KRSTR("GWGraphicIconConfiguration")))
    KRDictionarySetValue(primary, KRSTR("GWGraphicIconConfiguration"), configuration);
  KRDictionarySetValue(icons, KRSTR("KRBundlePrimaryIcon"), primary);
  return kr::Ref<KRDictionaryRef>(icons.get());
}

void QBBundleRecordBuilder::parseIconFilenamesFromDict(KRDictionaryRef d) {
  s_.iconsDict = _QBIconsDictionaryFromDict(d);
  if (_QBIconDictionarySupportsAssetCatalogs(s_.iconsDict)) {
    s_.iconFlags |= 0x4;
    const kr::Object* name = _QBIconDictionaryGetPrimaryIconName(s_.iconsDict);
    s_.primaryIconName = isOfType(name, KRStringGetTypeID()) ? kr::Ref<KRStringRef>(static_cast<KRStringRef>(
                                                                   static_cast<const void*>(name)))
                                                             : nullptr;
  }
  if (kr::Ref<KRStringRef> path = stringOf(d, KRSTR("_QBIconPath"))) {
    s_.iconFlags |= 0x1;
    s_.iconFileNames = oneElementArray(path);
  } else if (kr::Ref<KRStringRef> file = stringOf(d, KRSTR("KRBundleIconFile"))) {
    s_.iconFileNames = oneElementArray(file);
  }
}

void QBBundleRecordBuilder::parseDeviceFamilyFromDict(KRDictionaryRef d) {
  KRTypeRef family = valueOf(d, KRSTR("UIDeviceFamily"));
  if (!family) family = valueOf(d, KRSTR("DeviceFamily"));
  if (!family) family = valueOf(d, KRSTR("ProductType"));
  if (isOfType(family, KRArrayGetTypeID()))
    s_.deviceFamily = kr::Ref<KRArrayRef>(static_cast<KRArrayRef>(family));
  else if (isOfType(family, KRStringGetTypeID()) || isNumberLike(family))
    s_.deviceFamily = oneElementArray(family);
  else
    s_.deviceFamily = nullptr;
}

void QBBundleRecordBuilder::parseLocalizedStrings(KRDictionaryRef d) {
  KRTypeRef strings = valueOf(d, KRSTR("_QBLocalizedStringsDictionary"));
  if (!_QBIsDictionaryWithKeysAndValuesOfClass(static_cast<const kr::Object*>(strings), RZClass::string(),
                                               RZClass::dictionary()))
    return;
  KRDictionaryRef table = static_cast<KRDictionaryRef>(strings);
  Entries entries(table);
  for (const void* value : entries.values)
    if (!isStringTable(value)) return;
  s_.localizedStrings = kr::Ref<KRDictionaryRef>(table);
  const auto nonEmpty = [&](KRStringRef key) {
    kr::Ref<KRDictionaryRef> value = dictionaryOf(table, key);
    return value && KRDictionaryGetCount(value) > 0 ? value : kr::Ref<KRDictionaryRef>();
  };
  if (auto names = nonEmpty(KRSTR("KRBundleDisplayName"))) s_.localizedNames = names;
  if (auto names = nonEmpty(KRSTR("KRBundleName"))) s_.localizedShortNames = names;
  if (auto text = nonEmpty(KRSTR("RZMicrophoneUsageDescription"))) s_.localizedMicrophoneUsageDescription = text;
  // No display-name contexts exist on this platform, so the table of
  // unlocalized names by context is empty.
  s_.unlocalizedNamesWithContext = kr::Ref<KRDictionaryRef>(newMutableDictionary().get());
}

void QBBundleRecordBuilder::parsePersonas(KRDictionaryRef d) {
  s_.bundlePersonas = arrayOf(d, KRSTR("bundlePersonas"));
  if (boolOf(d, KRSTR("_QBUsesSystemPersona"))) s_.bundleFlags |= 0x100000000000000;
  const KRIndex count = s_.bundlePersonas ? KRArrayGetCount(s_.bundlePersonas) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    uint32_t type = 0;
    if (!recordBuilderServices().getPersonaType(KRArrayGetValueAtIndex(s_.bundlePersonas, i), &type)) continue;
    if (type != 1 && type != 3) s_.baseFlags &= static_cast<uint8_t>(~kQBBundleBaseFlagRedactible);
  }
}

bool QBBundleRecordBuilder::parseInfoPlist(KRTypeRef plist) {
  if (!isOfType(plist, KRDictionaryGetTypeID())) return false;
  KRDictionaryRef d = static_cast<KRDictionaryRef>(plist);
  const Log::Handle* log = _QBRegistrationLog();

  readPlainFields(s_, d);

  if (s_.sdkVersion) s_.sdkVersionNumber = _QBGetVersionFromString(s_.sdkVersion);
  setFlagsFromDictionary(d);
  setRaritiesFromDictionary(d);
  setCommonInfoPlistKeysFromDictionary(d);
  if (boolOf(d, KRSTR("QBIsSecuredSystemContent"))) s_.baseFlags |= kQBBundleBaseFlagIsSecuredSystemContent;
  else s_.baseFlags &= static_cast<uint8_t>(~kQBBundleBaseFlagIsSecuredSystemContent);

  if ((s_.moreFlags & kQBBundleMoreFlagRequiresSecureLaunch) == 0) {
    Entries environment(dictionaryOf(d, KRSTR("QBEnvironment")));
    for (size_t i = 0; i < environment.keys.size(); ++i) {
      if (!isOfType(environment.keys[i], KRStringGetTypeID())) {
        QB_LOG_ERROR(log, "Key %{public}@ is not a string type, ignoring.", environment.keys[i]);
        continue;
      }
      if (isSafeEnvironmentEntry(static_cast<KRStringRef>(environment.keys[i]), environment.values[i])) continue;
      s_.moreFlags |= kQBBundleMoreFlagRequiresSecureLaunch;
      QB_LOG_INFO(log, "Marking %{private}@ as .requiresSecureLaunch because it has a QBEnvironment item",
                  s_.identifier.get());
      break;
    }
  }
  parseCapabilityFlagsFromDict(d);
  const auto setMore = [&](uint16_t bit, bool on) {
    s_.moreFlags = static_cast<uint16_t>(on ? (s_.moreFlags | bit) : (s_.moreFlags & ~bit));
  };
  const auto setBase = [&](uint8_t bit, bool on) {
    s_.baseFlags = static_cast<uint8_t>(on ? (s_.baseFlags | bit) : (s_.baseFlags & ~bit));
  };
  setMore(kQBBundleMoreFlagIsWrapper, valueOf(d, KRSTR("QBWrappedBundleInfo")) != nullptr);
  setMore(kQBBundleMoreFlagIsWrapped, boolOf(d, KRSTR("QBIsWrappedBundle")));
  setBase(kQBBundleBaseFlagIsLinkEnabled, boolOf(d, KRSTR("_QBIsLinkEnabled")));
  s_.hfsType = _QBGetRawOSTypeForPossibleString(valueOf(d, KRSTR("KRBundlePackageType")));
  s_.hfsCreator = _QBGetRawOSTypeForPossibleString(valueOf(d, KRSTR("KRBundleSignature")));
  s_.platform = 0;
  if (kr::Ref<KRNumberRef> platform = numberOf(d, KRSTR("QBExecutablePlatformKey"))) {
    int64_t value = 0;
    KRNumberGetValue(platform, kKRNumberSInt64Type, &value);
    s_.platform = static_cast<uint32_t>(value);
  }
  if ((s_.moreFlags & kQBBundleMoreFlagRequiresSecureLaunch) == 0 && (s_.platform == 2 || s_.platform == 6)) {
    s_.moreFlags |= kQBBundleMoreFlagRequiresSecureLaunch;
    QB_LOG_INFO(log,
                "Marking %{private}@ as .requiresSecureLaunch because it is PLATFORM_WENOS or PLATFORM_HALDENTRESSEL.",
                s_.identifier.get());
  }
  {
    QBVersionNumber sdk = _kQBVersionNumberNull;
    if (s_.sdkVersion) sdk = _QBGetVersionFromString(s_.sdkVersion);
    _QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage(d, s_.platform, &s_.minSystemVersion,
                                                                          &s_.minSystemVersionPlatform, sdk);
  }

  if (!s_.versionID) s_.versionID = numberOf(d, KRSTR("betaExternalVersionIdentifier"));

  s_.equivalentBundleIDs = newMutableSet();
  s_.counterpartAppBundleIDs = newMutableSet();
  const auto addAll = [](KRArrayRef from, KRMutableSetRef to) {
    const KRIndex count = from ? KRArrayGetCount(from) : 0;
    for (KRIndex i = 0; i < count; ++i) KRSetAddValue(to, KRArrayGetValueAtIndex(from, i));
  };
  kr::Ref<KRArrayRef> counterparts = arrayOf(d, KRSTR("QBCounterpartIdentifiers"));
  addAll(counterparts, s_.equivalentBundleIDs);
  addAll(counterparts, s_.counterpartAppBundleIDs);
  addAll(arrayOf(d, KRSTR("RZEquivalentBundleIdentifiers")), s_.equivalentBundleIDs);


  if (!s_.categoryType && !s_.secondCategoryType) {
    kr::Ref<KRArrayRef> categories = arrayOf(d, KRSTR("categories"));
    const KRIndex count = categories ? KRArrayGetCount(categories) : 0;
    if (count > 0 && isOfType(KRArrayGetValueAtIndex(categories, 0), KRStringGetTypeID())) {
      s_.categoryType = kr::Ref<KRStringRef>(static_cast<KRStringRef>(KRArrayGetValueAtIndex(categories, 0)));
      if (count > 1 && isOfType(KRArrayGetValueAtIndex(categories, 1), KRStringGetTypeID()))
        s_.secondCategoryType = kr::Ref<KRStringRef>(static_cast<KRStringRef>(KRArrayGetValueAtIndex(categories, 1)));
    }
  }
  parseDocumentClaimsFromDict(d);
  if (_QBVersionNumberCompare(s_.sdkVersionNumber, _QBMakeVersionNumber(11, 0, 0)) != kKRCompareLessThan)
    setMore(kQBBundleMoreFlagRequiresNativeExecution, boolForKey(d, KRSTR("QBRequiresNativeExecution")));
  parseLocalizedStrings(d);
  setBase(kQBBundleBaseFlagRedactible, (s_.baseFlags & kQBBundleBaseFlagIsSecuredSystemContent) != 0);
  parsePersonas(d);
  parseURLClaimsFromDict(d);
  parseIconFilenamesFromDict(d);
  parseDeviceFamilyFromDict(d);
  if (KRTypeRef gc = valueOf(d, KRSTR("_QBRequiresGarbageCollection")); isNumberLike(gc))
    setBase(kQBBundleBaseFlagRequiresObjCGarbageCollection, _QBBooleanAnswer(gc));
  if (KRTypeRef tsan = valueOf(d, KRSTR("RZBuiltWithThreadSanitizer")); isNumberLike(tsan))
    setBase(kQBBundleBaseFlagBuiltWithTSan, _QBBooleanAnswer(tsan));
  if (equalsText(valueOf(d, KRSTR("QBExecutableFormat")), "QBExecutable#!Format")) s_.bundleFlags |= 0x10;

  bool incomplete = s_.inode == 0 && valueOf(d, KRSTR("KRBundleExecutable")) != nullptr;
  if (KRTypeRef templateApp = valueOf(d, KRSTR("QBTemplateApplication")); isNumberLike(templateApp)) {
    QB_LOG_INFO(log, "Bundle %{private}@, templateApp=%@", s_.identifier.get(), templateApp);
    if (_QBBooleanAnswer(templateApp)) {
      s_.plistContentFlags |= 0x800000;
      kr::Ref<KRDictionaryRef> parameters = dictionaryOf(d, KRSTR("QBTemplateApplicationParameters"));
      if (parameters && (valueOf(parameters, KRSTR("KRBundleIdentifier")) || valueOf(parameters, KRSTR("QBBundlePath"))))
        incomplete = false;
    }
  }
  if (KRTypeRef proxy = valueOf(d, KRSTR("QBTemplateProxyApplication")); isNumberLike(proxy) && _QBBooleanAnswer(proxy)) {
    QB_LOG_INFO(log, "Bundle %{private}@, templateProxyApp=%@", s_.identifier.get(), proxy);
    s_.plistContentFlags |= 0x1000000;
  }
  if (dictionaryOf(d, KRSTR("QBEligibilityInstallPredicate")) || dictionaryOf(d, KRSTR("QBEligibilityUninstallPredicate")))
    s_.plistContentFlags |= 0x2000000;
  if (dictionaryOf(d, KRSTR("QBRequiredFeatureFlags"))) s_.plistContentFlags |= 0x4000000;
  if (incomplete) {
    s_.bundleFlags |= 0x200;
    QB_LOG_DEFAULT(_QBInstallLog(), "Placeholder detected - Flagging bundle %@ incomplete", s_.identifier.get());
  }
  return true;
}

bool QBBundleRecordBuilder::parseInstallationInfo(KRTypeRef install) {
  if (!install) return true;
  if (!isOfType(install, KRDictionaryGetTypeID())) return false;
  KRDictionaryRef d = static_cast<KRDictionaryRef>(install);
  const Log::Handle* log = _QBRegistrationLog();

  s_.entitlements = dictionaryOf(d, KRSTR("Entitlements"));
  if ((s_.moreFlags & kQBBundleMoreFlagRequiresSecureLaunch) == 0 && s_.entitlements) {
    Entries entitlements(s_.entitlements);
    for (const void* key : entitlements.keys) {
      if (!isOfType(key, KRStringGetTypeID())) continue;
      const std::string name(kr::utf8(static_cast<KRStringRef>(key)));
      if (name == Quaybell::entitlement::kLaunchAllowedEnvironmentVariables) {
        QB_LOG_INFO(log,
                    "Marking %{private}@ as .requiresSecureLaunch because it has "
                    "kQBAllowedToBeLaunchedWithSpecificEnvironmentVariablesArrayEntitlement entitlement",
                    s_.identifier.get());
      } else if (name == Quaybell::entitlement::kLaunchDisallowedEnvironmentVariables) {
        QB_LOG_INFO(log,
                    "Marking %{private}@ as .requiresSecureLaunch because it has "
                    "kQBDisallowedLaunchWithSpecifiedEnvironmentVariablesArrayEntitlement entitlement",
                    s_.identifier.get());
      } else if (name.starts_with("com.orvane.security.quaybell")) {
        QB_LOG_INFO(log,
                    "Marking %{private}@ as .requiresSecureLaunch because it has a com.orvane.security.quaybell. "
                    "entitlement",
                    s_.identifier.get());
      } else {
        continue;
      }
      s_.moreFlags |= kQBBundleMoreFlagRequiresSecureLaunch;
      break;
    }
  }
  if ((s_.registrationInfo->options & kQBRegisterInstallation) != 0) {
    if (kr::Ref<KRStringRef> path = stringOf(d, KRSTR("BundleContainer")))
      s_.bundleContainerURL = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, true));
    else
      s_.bundleContainerURL = nullptr;
  }
  setFlagsFromDictionary(d);
  setRaritiesFromDictionary(d);
  s_.installFailureReason = numberOf(d, KRSTR("PlaceholderFailureReason"));
  s_.installType = numberOf(d, KRSTR("QBInstallType"));

  s_.containerized = boolForKey(d, KRSTR("IsContainerized"));
  if (!s_.containerized) {
    KRTypeRef sandbox = s_.entitlements ? valueOf(s_.entitlements, kr::constantString(sys::kAppSandboxEntitlement)) : nullptr;
    s_.containerized = isNumberLike(sandbox) && _QBBooleanAnswer(sandbox);
  }
  if (s_.platform == 2) s_.containerized = true;
  if (s_.containerized) {
    s_.bundleFlags |= 0x4000000000;
    if (kr::Ref<KRStringRef> path = stringOf(d, KRSTR("Container")))
      s_.dataContainerURL = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, true));
  }
  if (valueOf(d, KRSTR("ApplicationZQID"))) s_.purchaserZQID = numberOf(d, KRSTR("ApplicationZQID"));
  s_.downloaderZQID = numberOf(d, KRSTR("DownloaderZQID"));
  s_.familyID = numberOf(d, KRSTR("FamilyID"));
  s_.teamID = _QBGetTeamIdentifierFromInstallDict(d, s_.platform);
  if (KRTypeRef snaplet = valueOf(d, KRSTR("IsOnDemandInstallCapable")); isNumberLike(snaplet) && _QBBooleanAnswer(snaplet))
    s_.bundleFlags |= 0x1000000000000000;
  s_.profileValidationState = _QBGetProfileValidationStateFromInstallDictionary(d);

  kr::Ref<KRMutableDictionaryRef> ids = newMutableDictionary();
  for (KRStringRef key : {KRSTR("UniqueInstallID"), KRSTR("InstallSessionID")})
    if (kr::Ref<KRDataRef> value = typed<KRDataRef>(d, key, KRDataGetTypeID())) KRDictionarySetValue(ids, key, value);
  if (KRDictionaryGetCount(ids) > 0) s_.deployraIDs = kr::adopt(KRDictionaryCreateCopy(nullptr, ids));

  const auto setMore = [&](uint16_t bit, bool on) {
    s_.moreFlags = static_cast<uint16_t>(on ? (s_.moreFlags | bit) : (s_.moreFlags & ~bit));
  };
  setMore(kQBBundleMoreFlagIsCodeSigningInfoNotAuthoritative, boolForKey(d, KRSTR("CodeSigningInfoNotAuthoritative")));
  setMore(kQBBundleMoreFlagIsSandlotsApp, boolForKey(d, KRSTR("IsSandlotsApp")));
  s_.applicationManagementDomain = stringOf(d, KRSTR("AppManagementDomain"));
  s_.webNotificationPlaceholder = boolForKey(d, KRSTR("IsWebNotificationBundle"));
  setMore(kQBBundleMoreFlagIsManagedAppDistributor, boolForKey(d, KRSTR("IsMarketplace")));
  return true;
}

void QBBundleRecordBuilder::parseActivityTypesFromDictionary(KRDictionaryRef d) {
  kr::Ref<KRStringRef> team;
  if (s_.entitlements) {
    team = stringOf(s_.entitlements, KRSTR("useractivity-team-identifier"));
    if (!team) team = stringOf(s_.entitlements, KRSTR("com.orvane.developer.team-identifier"));
    if (!team) {
      if (kr::Ref<KRStringRef> applicationID = stringOf(s_.entitlements, KRSTR("application-identifier")))
        _QBSplitApplicationIdentifier(applicationID, &team, nullptr);
    }
  }
  if (!team) team = s_.teamID;
  kr::Ref<KRArrayRef> types =
      kr::adopt(_QBCopyActivityTypesClaimedHashedAdvertisingStrings(s_.identifier, team, d, s_.entitlements));
  if (types && KRArrayGetCount(types) > 0) s_.activityTypes = types;
}

void QBBundleRecordBuilder::parseRZExtensionSDKDefinitionsFromDictionary(KRDictionaryRef d) {
  kr::Ref<KRMutableDictionaryRef> definitions = newMutableDictionary();
  const auto addEntries = [&](KRDictionaryRef from) {
    Entries entries(from);
    for (size_t i = 0; i < entries.keys.size(); ++i)
      KRDictionarySetValue(definitions, entries.keys[i], entries.values[i]);
  };
  if (s_.entitlements) {
    s_.canDefineSystemExtensionPoint =
        valueOf(s_.entitlements, kr::constantString(Quaybell::entitlement::kDefinesExtensionPoint)) != nullptr;
    if (s_.canDefineSystemExtensionPoint) addEntries(dictionaryOf(d, KRSTR("RZExtensionSDK")));
  }
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (defaults && defaults->allowsUnentitledExtensionPointDeclaration()) {
    kr::Ref<KRArrayRef> files = arrayOf(d, KRSTR("_QBBundleExtensionPoints"));
    const KRIndex count = files ? KRArrayGetCount(files) : 0;
    for (KRIndex i = 0; i < count; ++i) {
      KRTypeRef file = KRArrayGetValueAtIndex(files, i);
      if (!isOfType(file, KRURLGetTypeID())) {
        kr::Ref<KRStringRef> className = kr::adopt(KRCopyTypeIDDescription(file ? KRGetTypeID(file) : 0));
        QB_LOG_ERROR(_QBExtensionsLog(), "%{public}s Unexpected type `%{public}@` found in `%{public}@`", __func__, className.get(),
                     KRSTR("_QBBundleExtensionPoints"));
        break;
      }
      QB_LOG_DEFAULT(_QBExtensionsLog(), "Registering extension point definition: %@", file);
      addEntries(_QBCopyDictionaryFromFileURL(static_cast<KRURLRef>(file)));
    }
  }
  if (KRDictionaryGetCount(definitions) > 0) s_.extensionSDK = kr::adopt(KRDictionaryCreateCopy(nullptr, definitions));
}

void QBBundleRecordBuilder::parseCDHashesFromDictionary(KRDictionaryRef d) {
  if (kr::Ref<KRArrayRef> hashes = arrayOf(d, KRSTR("cdhashes")))
    s_.trustedCDHashesForArchitectures = kr::adopt(KRArrayCreateCopy(nullptr, hashes));
}

}  // namespace Quaybell

// ---- building and registering the bundle unit ---------------------------------

namespace Quaybell {
namespace {

constexpr const char* kBuildFunction = "-[QBBundleRecordBuilder buildBundleData:error:]";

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
  return directoryClass == 1 || directoryClass == 3 || directoryClass == 4 || directoryClass == 9;
}

// The status an alias function's error stands for (-10810 when it gave none).
QB_NODISCARD OSStatus aliasStatus(const kr::Ref<const RZError>& error) { return _QBGetOSStatusFromRZError(error.get()); }

kr::Ref<KRArrayRef> arrayOfSet(KRSetRef set) {
  const KRIndex count = KRSetGetCount(set);
  std::vector<const void*> values(static_cast<size_t>(count));
  if (count > 0) KRSetGetValues(set, values.data());
  return kr::adopt(KRArrayCreate(nullptr, values.data(), count, &kKRTypeArrayCallBacks));
}

}  // namespace

OSStatus QBBundleRecordBuilder::buildBundleData(_QBDatabase* db, QBBundleData* out,
                                                kr::Ref<const RZError>* error) const {
  QBBundleData data{};
  const OSStatus status = db && db->store() ? fillBundleData(db, data) : kQBParamErr;
  if (status != 0) {
    // What this build stored is given back, so the store holds nothing of it.
    if (db && db->store()) _QBBundleDataRelease(db, &data);
    (void)_QBGetRZErrorFromOSStatusImpl(status, error, kBuildFunction, __LINE__);
    return status;
  }
  if (out) *out = data;
  return 0;
}

OSStatus QBBundleRecordBuilder::fillBundleData(_QBDatabase* db, QBBundleData& d) const {
  const QBRegistrationInfo& request = *s_.registrationInfo;
  const bool hasRequest = s_.registrationInfoGiven;
  const auto string = [&](KRStringRef text, bool lower = false) -> VXStringID {
    return text ? _QBDatabaseCreateStringForKRString(db, text, lower) : 0;
  };
  const auto strings = [&](KRArrayRef texts, bool lower = false) -> VXArrayID {
    Boolean problem = false;
    return texts ? _QBDatabaseCreateStringArray(db, texts, lower, &problem) : 0;
  };
  const auto plist = [&](KRDictionaryRef dictionary) -> QBPlistID {
    return dictionary ? _QBPlistAdd(db, dictionary) : 0;
  };
  // An alias of the URL when there is one; *failed gets the status of a
  // failure (0 when the alias function's error stands for none).
  const auto alias = [&](KRURLRef url, OSStatus* failed) -> QBAliasID {
    if (!url) return 0;
    kr::Ref<const RZError> aliasError;
    const QBAliasID unit = _QBAliasAddURL(db, url, &aliasError);
    if (!unit) *failed = aliasStatus(aliasError);
    return unit;
  };
  OSStatus status = 0;

  // 1-2: revision, retries, class and the bookmark.
  d.revision = kQBBundleDataRevision;
  d.retries = s_.retries;
  d._clas = s_.bundleClass;
  {
    kr::Ref<const RZError> aliasError;
    d.base.bookmark = _QBAliasAdd(db, s_.bundleAlias.get(), &aliasError);
    if (!d.base.bookmark) {
      if (OSStatus failed = aliasStatus(aliasError)) return failed;
    }
  }
  // 3-5: what the request knows of the item, times, codes and platform.
  d.base.container = request.containerUnit;
  _QBBundleDataSetModTime(&d, static_cast<int32_t>(request.contentModDate));
  _QBBundleDataSetExecutableModTime(&d, static_cast<int32_t>(request.executableModDate));
  d._inoBundle = request.inoBundle;
  d._inoExec = request.inoExec;
  _QBBundleDataSetRegTime(&d, now());
  d.recordModificationTime = now();
  d._hfsType = s_.hfsType;
  d._hfsCreator = s_.hfsCreator;
  d.base.platform = s_.platform;
  // 6: the reason an install failed.
  if (s_.installFailureReason) {
    d.installFailureReason = unsignedOf(s_.installFailureReason);
    if (d.installFailureReason)
      QB_LOG_ERROR(_QBRegistrationLog(), "Registering app %@ with install failure reason %llu", s_.identifier.get(),
                   static_cast<unsigned long long>(d.installFailureReason));
  }
  // 7-8: the containers.
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  OSStatus aliasFailure = 0;
  if (!(defaults && defaults->isInEducationMode())) {
    d.base.dataContainerAlias = alias(s_.dataContainerURL.get(), &aliasFailure);
    if (aliasFailure) return aliasFailure;
  }
  d.appContainerAlias = alias(s_.bundleContainerURL.get(), &aliasFailure);
  if (aliasFailure) return aliasFailure;
  // 9-12: versions, install type and sequence number.
  d.base.version = s_.version ? versionOf(s_.version) : versionOf(s_.shortVersionString);
  d._minSystemVersion = versionOf(s_.minSystemVersion);
  d.minSystemVersionPlatform = s_.minSystemVersionPlatform;
  d._maxSystemVersion = versionOf(s_.maxSystemVersion);
  d.base.execSDKVersion = s_.sdkVersionNumber;
  if (s_.minExecOSVersion) d._execMinOSVersion = versionOf(s_.minExecOSVersion);
  d.installType = s_.installType && unsignedOf(s_.installType) ? static_cast<uint32_t>(unsignedOf(s_.installType))
                                                                : s_.previousInstallType;
  d.sequenceNumber = s_.sequenceNumber;
  // 13: the store's numbers.
  d.downloaderZQID = unsignedOf(s_.downloaderZQID);
  d.purchaserZQID = unsignedOf(s_.purchaserZQID);
  d.familyID = unsignedOf(s_.familyID);
  d.ratingRank = unsignedOf(s_.ratingRank);
  d.genreID = unsignedOf(s_.genreID);
  d.itemID = unsignedOf(s_.itemID);
  d.storefront = unsignedOf(s_.storefront);
  d.versionIdentifier = unsignedOf(s_.versionID);
  // 14: strings.
  d.sourceAppBundleID = string(s_.sourceAppBundleID);
  d.identifier = string(s_.identifier, true);
  d.base.exactIdentifier = string(s_.identifier);
  d.base.bundleName = string(s_.bundleName);
  d.base.execPath = string(s_.execPath);
  d.base.displayName = string(s_.displayName);
  d.bundleVersion = string(s_.version);
  d.shortVersionString = string(s_.shortVersionString);
  d.vendorName = string(s_.vendorName);
  d.itemName = string(s_.itemName);
  d.appVariant = string(s_.appVariant);
  d.managementDeclarationIdentifier = string(s_.managementDeclarationIdentifier);
  // 15: counterparts and equivalents; a failure does not end the build.
  if (s_.counterpartAppBundleIDs) {
    d.counterpartIdentifiers = strings(arrayOfSet(s_.counterpartAppBundleIDs));
    if (!d.counterpartIdentifiers) status = kQBStoreCannotAllocateErr;
  }
  if (s_.equivalentBundleIDs) {
    d.equivalentBundleIdentifiers = strings(arrayOfSet(s_.equivalentBundleIDs));
    if (!d.equivalentBundleIdentifiers) status = kQBStoreCannotAllocateErr;
  }
  // 16: personas; a failure does not end the build.
  if (s_.bundlePersonas && KRArrayGetCount(s_.bundlePersonas) > 0) {
    kr::Ref<KRMutableArrayRef> uniques = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    std::vector<uint32_t> types;
    const RecordBuilderServices& services = recordBuilderServices();
    for (KRIndex i = 0, count = KRArrayGetCount(s_.bundlePersonas); i < count; ++i) {
      KRTypeRef persona = KRArrayGetValueAtIndex(s_.bundlePersonas, i);
      uint32_t type = 0;
      kr::Ref<KRStringRef> unique = services.copyPersonaUniqueString(persona);
      if (!unique || !services.getPersonaType(persona, &type)) continue;
      KRArrayAppendValue(uniques, unique.get());
      types.push_back(type);
    }
    OSStatus arrayStatus = 0;
    d.bundlePersonas = strings(uniques.get());
    d.bundlePersonaTypes = _VXArrayCreate(db->store(), types.data(), static_cast<uint32_t>(types.size()), &arrayStatus);
    if (!d.bundlePersonas || !d.bundlePersonaTypes) {
      QB_LOG_ERROR(_QBRegistrationLog(), "failed to allocate personas (%llx) or persona types (%llx) VXArray",
                   static_cast<unsigned long long>(d.bundlePersonas),
                   static_cast<unsigned long long>(d.bundlePersonaTypes));
      // The one that was stored is given back with the other.
      _QBDatabaseDisposeStringArray(db, d.bundlePersonas);
      if (d.bundlePersonaTypes) (void)_VXArrayDispose(db->store(), d.bundlePersonaTypes);
      d.bundlePersonas = 0;
      d.bundlePersonaTypes = 0;
      status = kQBOutOfMemoryErr;
    }
  }
  // 17-18: directory class, profile state, rating and distributor.
  const uint8_t directoryClass = s_.directoryClass ? static_cast<uint8_t>(unsignedOf(s_.directoryClass) & 0xFF) : 0;
  d.base.containingDirectoryClass = s_.directoryClass ? static_cast<QBDirectoryClass>(directoryClass)
                                                      : static_cast<QBDirectoryClass>(255);
  d.base.profileValidationState = s_.profileValidationState;
  d.ratingLabel = string(s_.ratingLabel);
  d.distributorInfo = plist(s_.distributorInfo);
  // 19: the file name the bookmark records.
  {
    kr::Ref<const RZError> nameError;
    kr::Ref<KRStringRef> name = FSNodeBookmarks::nameForBookmarkData(s_.bundleAlias.get(), &nameError);
    d.filename = string(name, true);
    if (!d.filename) return kQBDataErr;
  }
  // 20-23: categories, alternate names, device families, UUIDs and icons.
  d.categoryType = string(s_.categoryType);
  d.secondaryCategoryType = string(s_.secondCategoryType);
  if (s_.alternateNames) {
    status = 0;
    d.alternateNames = strings(s_.alternateNames, true);
    if (!d.alternateNames) return kQBStoreCannotAllocateErr;
  }
  if (s_.deviceFamily) {
    status = 0;
    std::vector<uint32_t> families;
    for (KRIndex i = 0, count = KRArrayGetCount(s_.deviceFamily); i < count; ++i) {
      KRTypeRef family = KRArrayGetValueAtIndex(s_.deviceFamily, i);
      int64_t value = 0;
      if (isNumberLike(family)) {
        KRNumberGetValue(static_cast<KRNumberRef>(family), kKRNumberSInt64Type, &value);
      } else if (isOfType(family, KRStringGetTypeID())) {
        value = KRStringGetIntValue(static_cast<KRStringRef>(family));
      } else {
        continue;
      }
      if (value > 0 && value <= UINT32_MAX) families.push_back(static_cast<uint32_t>(value));
    }
    d.deviceFamilies =
        _VXArrayCreate(db->store(), families.data(), static_cast<uint32_t>(families.size()), &status);
    if (!d.deviceFamilies) return status ? status : kQBStoreCannotAllocateErr;
  }
  if (s_.hxoUUIDs) d.base.hxoUUIDs = strings(s_.hxoUUIDs);
  d.primaryIconName = string(s_.primaryIconName);
  d.iconsDict = plist(s_.iconsDict);
  if (s_.iconFileNames) {
    status = 0;
    d.iconFileNames = strings(s_.iconFileNames);
    if (!d.iconFileNames) return kQBStoreCannotAllocateErr;
  }
  // 24: the rare and common entries of the Info dictionary, common ones last.
  if ((s_.plistRarities && KRDictionaryGetCount(s_.plistRarities) > 0) ||
      (s_.commonInfoPlistEntries && KRDictionaryGetCount(s_.commonInfoPlistEntries) > 0)) {
    kr::Ref<KRMutableDictionaryRef> info = mutableCopyOf(s_.plistRarities.get());
    Entries common(s_.commonInfoPlistEntries.get());
    for (size_t i = 0; i < common.keys.size(); ++i) KRDictionarySetValue(info, common.keys[i], common.values[i]);
    d.base.infoDictionary = plist(info.get());
  }
  // 25-26: dictionaries, background identifiers, wrapped path, localized strings.
  d.base.groupContainers = plist(s_.groupContainers);
  d.base.entitlements = plist(s_.entitlements);
  d.sandboxEnvironmentVariables = plist(s_.sandboxEnvironmentVariables);
  d.base.intentDefinitionURLs = plist(s_.intentDefinitionURLs);
  if (s_.bgPermittedIdentifiers) d.bgPermittedIDs = strings(s_.bgPermittedIdentifiers);
  if (s_.wrappedBundleRelativePath) d.wrappedRelativePath = string(s_.wrappedBundleRelativePath);
  d.base.localizedDisplayName = LocalizedString::Add(db, s_.localizedNames, s_.displayName);
  d.base.localizedShortDisplayName = LocalizedString::Add(db, s_.localizedShortNames, s_.shortDisplayName);
  d.base.localizedMicrophoneUsageDescription =
      LocalizedString::Add(db, s_.localizedMicrophoneUsageDescription, s_.microphoneUsageDescription);
  // 27: library items.
  d.libraryPath = string(s_.libraryPath);
  if (s_.libraryItems) {
    status = 0;
    d.libraryItems = strings(s_.libraryItems);
    if (!d.libraryItems) return kQBStoreCannotAllocateErr;
  }
  // 28: the arrays registration fills, except for an executable that stands
  // for its parent bundle.
  uint32_t contentFlags = s_.plistContentFlags;
  if (!(s_.bundleFlags & kQBBundleFlagExecutableServesBundle)) {
    const auto countOf = [](KRArrayRef array) -> uint32_t {
      return array ? static_cast<uint32_t>(KRArrayGetCount(array)) : 0;
    };
    // An empty array with room for capacity values; 0 with status set when
    // the store cannot make it.
    const auto reserve = [&](uint32_t capacity) -> VXArrayID {
      status = 0;
      const VXArrayID array = _VXArrayCreateWithCapacity(db->store(), capacity, &status);
      if (!array && !status) status = kQBStoreCannotAllocateErr;
      return array;
    };
    if (s_.exportedTypes || s_.importedTypes) {
      const uint32_t count = countOf(s_.exportedTypes) + countOf(s_.importedTypes);
      if (!(d.types = reserve(count))) return status;
      if (count > 0) contentFlags |= kQBPlistContentHasCustomBindings;
    }
    if (s_.URLClaims || s_.documentClaims) {
      const uint32_t count = countOf(s_.URLClaims) + countOf(s_.documentClaims);
      if (!(d.claims = reserve(count))) return status;
      if (count > 0) contentFlags |= kQBPlistContentHasCustomBindings;
    }
    if (s_.services && !(d.services = reserve(countOf(s_.services)))) return status;
    if (s_.pluginPlists && !(d.plugins = reserve(static_cast<uint32_t>(KRDictionaryGetCount(s_.pluginPlists)))))
      return status;
    if (s_.extensionSDK &&
        !(d.extensionPoints = reserve(static_cast<uint32_t>(KRDictionaryGetCount(s_.extensionSDK)))))
      return status;
  }
  // 29-30: driver extensions, the maker's own builds, team.
  if (s_.driverExtensionPaths) d.driverExtensions = strings(s_.driverExtensionPaths);
  QBBundleBaseFlags baseFlags = s_.baseFlags;
  if (s_.identifier && KRStringHasPrefix(s_.identifier, KRSTR("com.orvane."))) baseFlags |= kQBBundleBaseFlagOrvaneInternal;
  d.base.teamID = string(s_.teamID);
  if (!d.base.teamID && (baseFlags & kQBBundleBaseFlagOrvaneInternal)) d.base.teamID = string(KRSTR("0000000000"));
  // 31: activity types, none for a snaplet.
  uint64_t bundleFlags = s_.bundleFlags;
  if ((bundleFlags & kQBBundleFlagSnaplet) && s_.activityTypes && KRArrayGetCount(s_.activityTypes) > 0) {
    QB_LOG_DEFAULT(_QBInstallLog(), "App %@ is an snaplet; ignoring its activity types.", s_.identifier.get());
  } else if (s_.activityTypes) {
    status = 0;
    d.activityTypes = strings(s_.activityTypes);
    if (!d.activityTypes) return kQBStoreCannotAllocateErr;
  }
  // 32-34: install identifiers, management domain, file URLs, code hashes.
  d.deployraIDs = plist(s_.deployraIDs);
  d.applicationManagementDomain = string(s_.applicationManagementDomain);
  for (KRIndex i = 0, count = s_.URLClaims ? KRArrayGetCount(s_.URLClaims) : 0; i < count; ++i) {
    KRTypeRef claim = KRArrayGetValueAtIndex(s_.URLClaims, i);
    if (!isOfType(claim, KRDictionaryGetTypeID())) continue;
    kr::Ref<KRArrayRef> schemes = arrayOf(static_cast<KRDictionaryRef>(claim), KRSTR("KRBundleURLSchemes"));
    for (KRIndex j = 0, n = schemes ? KRArrayGetCount(schemes) : 0; j < n; ++j) {
      KRTypeRef scheme = KRArrayGetValueAtIndex(schemes, j);
      if (isOfType(scheme, KRStringGetTypeID()) &&
          KRStringCompare(static_cast<KRStringRef>(scheme), KRSTR("file"), kKRCompareCaseInsensitive) ==
              kKRCompareEqualTo) {
        bundleFlags |= kQBBundleFlagHandlesFileURLs;
        break;
      }
    }
  }
  if (s_.trustedCDHashesForArchitectures) {
    QB_LOG_INFO(_QBRegistrationLog(), "cdHashes for %{private}@ = %{public}@", s_.identifier.get(),
                s_.trustedCDHashesForArchitectures.get());
    d.trustedCodeHashes = strings(s_.trustedCDHashesForArchitectures);
  }
  // 35-36: the trash and trust.
  if (s_.bundleAlias && FSNodeBookmarks::isBookmarkDataInTrash(s_.bundleAlias.get())) bundleFlags |= kQBBundleFlagInTrash;
  // A seeding of thousands of bundles logs its progress instead of a line
  // per bundle at the default level.
  const dispatch::Group* seeding = _QBDatabaseGetSeedingGroup();
  const Log::Level level = seeding && seeding->wait(dispatch::kTimeNow) != 0 ? Log::Level::Info : Log::Level::Default;
  if (hasRequest && (request.bundleClass != kQBBundleClassApplication || (request.options & kQBRegisterTrusted))) {
    QB_LOG_WITH_LEVEL(_QBRegistrationLog(), level, "bundle record for %{private}@ will be registered trusted.",
                      s_.identifier.get());
  } else {
    QB_LOG_WITH_LEVEL(_QBRegistrationLog(), level, "bundle record for %{private}@ will be registered launch-disabled.",
                      s_.identifier.get());
    bundleFlags |= kQBBundleFlagLaunchDisabled;
  }
  // 37: capability bytes.
  d.dozeguardFlags = kQBBundleCapabilityCapable;
  if (_QBVersionNumberCompare(s_.sdkVersionNumber, _QBMakeVersionNumber(10, 9, 0)) == kKRCompareLessThan)
    d.dozeguardFlags |= kQBBundleCapabilityUserChangeable;
  if (s_.canUse_eGPU) d.eGPUFlags |= kQBBundleCapabilityCapable;
  if (s_.canChange_eGPU) d.eGPUFlags |= kQBBundleCapabilityUserChangeable;
  if (s_.eGPUExplicit) d.eGPUFlags |= kQBBundleCapabilityDeclaredExplicitly;
  const bool systemLocation = isSystemDirectoryClass(directoryClass);
  const auto fullScreen = [&](bool prefersCompat, bool explicitly) -> QBBundleCapability {
    if (prefersCompat) return 0;
    if (explicitly) return kQBBundleCapabilityCapable | kQBBundleCapabilityDeclaredExplicitly;
    return systemLocation ? kQBBundleCapabilityCapable : kQBBundleCapabilityCapable | kQBBundleCapabilityUserChangeable;
  };
  d.safeApertureSystemFullScreenFlags = fullScreen(s_.prefersSafeApertureSystemFullscreenCompat,
                                                   s_.prefersSafeApertureSystemFullscreenCompatExplicit);
  d.safeApertureAppFullScreenFlags =
      fullScreen(s_.prefersSafeApertureAppFullscreenCompat, s_.prefersSafeApertureAppFullscreenCompatExplicit);
  if (!s_.prefersSafeApertureWindowedCompat) d.safeApertureWindowedFlags |= kQBBundleCapabilityCapable;
  if (s_.prefersSafeApertureWindowedCompatExplicit) d.safeApertureWindowedFlags |= kQBBundleCapabilityDeclaredExplicitly;
  if (s_.canChange_safeApertureWindowedCompat && !systemLocation)
    d.safeApertureWindowedFlags |= kQBBundleCapabilityUserChangeable;
  d.gameModeFlags = kQBBundleCapabilityCapable | kQBBundleCapabilityUserChangeable;
  d.identifiedGameFlags = kQBBundleCapabilityCapable | kQBBundleCapabilityUserChangeable;
  if (s_.canBeSystemHidden)
    d.systemHiddenFlags = s_.defaultSystemHidden ? 0xF : kQBBundleCapabilityCapable |
                                                             kQBBundleCapabilityDeclaredExplicitly |
                                                             kQBBundleCapabilityUserChangeable;
  // 38-41: beta, slices, placeholders and the builder's flags.
  if (s_.entitlements && valueOf(s_.entitlements, KRSTR("beta-reports-active"))) bundleFlags |= kQBBundleFlagBeta;
  d.base._sliceMask = _QBSliceMaskForSliceArray(s_.slices.get());
  if (s_.webNotificationPlaceholder) bundleFlags |= 0x8000000000;
  if ((request.options & kQBRegisterPlaceholder) || request.bundleClass == kQBBundleClassRemotePlaceholder)
    bundleFlags |= kQBBundleFlagPlaceholder;
  d._bundleFlags = bundleFlags;
  d._plistContentFlags = contentFlags;
  d._iconFlags = s_.iconFlags;
  d._itemFlags = s_.itemFlags;
  d.moreFlags = s_.moreFlags;
  d.base.flags = baseFlags;
  // 42.
  return status;
}

}  // namespace Quaybell
