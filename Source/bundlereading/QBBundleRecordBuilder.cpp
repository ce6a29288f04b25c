// The bundle record builder's parses of the registration and install
// dictionaries.
#include "bundlereading/QBBundleRecordBuilder.h"

#include <array>
#include <string_view>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "VXStore/VXArray.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBFourCharCodes.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBSecureCoding.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/bundlereading/QBAdvertisingHashes.h"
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

namespace Quaybell {
namespace {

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
  s_.bundleClass = s_.registrationInfo->bundleClass;
  s_.itemFlags = s_.registrationInfo->itemFlags;
  if (alias) s_.bundleAlias = kr::Ref<KRDataRef>(alias);
  s_.inode = s_.registrationInfo->inoExec;
}

OSStatus QBBundleRecordBuilder::activateBindings(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) const {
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

uint32_t QBBundleRecordBuilder::declarationFlags(const QBBundleData& data) const noexcept {
  uint32_t flags = 0;
  if (!(data._bundleFlags & kQBBundleFlagLaunchDisabled)) flags |= kJWTypeFlagTrusted;
  if (s_.registrationInfo->options & kQBRegisterAnyClass) flags |= kJWTypeFlagCore;
  if (data.base.flags & kQBBundleBaseFlagOrvaneInternal) flags |= kJWTypeFlagOrvaneInternal;
  return flags;
}

void QBBundleRecordBuilder::registerExtensionPoints(_QBDatabase* db, QBBundleID unit,
                                                    std::span<const ExtensionPointDefinition> definitions) const {
  static constexpr const char* kFunction = "-[QBBundleRecordBuilder registerBundleRecord:error:]";
  for (const ExtensionPointDefinition& definition : definitions) {
    KRStringRef identifier = definition.identifier.get();
    if (!_QBMayDeclareExtensionPoint(identifier, s_.canDefineSystemExtensionPoint)) {
      QB_LOG_ERROR(_QBExtensionsLog(),
                   "%s Skipping extension point '%@' unentitled app '%@' is not permitted to register a system "
                   "extension point",
                   kFunction, identifier, s_.identifier.get());
      continue;
    }
    QB_LOG_DEBUG(_QBExtensionsLog(), "%s Registering extension point: %@", kFunction, identifier);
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
  s_.documentClaims = recordBuilderServices().copyClaimListWithoutClaimsClaimingDefaultAppTypes(s_.documentClaims);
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
      if (name == "com.orvane.security.quaybell.launch.allowedEnvironmentVariables") {
        QB_LOG_INFO(log,
                    "Marking %{private}@ as .requiresSecureLaunch because it has "
                    "kQBAllowedToBeLaunchedWithSpecificEnvironmentVariablesArrayEntitlement entitlement",
                    s_.identifier.get());
      } else if (name == "com.orvane.security.quaybell.launch.disallowedEnvironmentVariables") {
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
    KRTypeRef sandbox = s_.entitlements ? valueOf(s_.entitlements, KRSTR("com.orvane.security.app-sandbox")) : nullptr;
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
        valueOf(s_.entitlements, KRSTR("com.orvane.private.stratabase.definesExtensionPoint")) != nullptr;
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
