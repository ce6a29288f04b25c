// The plug-ins of a bundle: their dictionaries collected from the plug-in
// bundles, and their units registered under the bundle's unit.
#include "registration/QBPluginsRegistration.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBNameBasedUUID.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/filesystem/QBDirectoryClass.h"
#include "Quaybell/registration/QBTypeDeclarationRegistration.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Ostrabase/RZClass.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXString.h"
#include "database/QBDatabaseStore.h"
#include "filesystem/FSNode.h"
#include "registration/QBDeclarationValues.h"
#include "registration/QBBundleReadingServices.h"
#include "tables/QBLocalizedString.h"

namespace {

using namespace Quaybell;
using Declarations::arrayValue;
using Declarations::dictionaryValue;
using Declarations::isOfType;
using Declarations::textValue;

// Works in two stages. _QBProcessDiscoveredBundlePlugins reads plug-in bundles and collects one
// dictionary per identifier under "_QBBundlePlugins", without touching the database.
// _QBRegisterPlugins takes dictionaries of that shape; registerEntry condenses each one, with its
// installation dictionary, into a QBPluginInfo, and _QBRegisterPlugin turns that into a stored
// unit. Its store steps run in a fixed order over one shared QBPluginData, whose contents are
// given back when a step fails before the unit is added. Writing to the store can move it, so
// pointers into it are not used after a write.
constexpr uint32_t kPlatformOfPluginsCountedAsSix = 2;
constexpr size_t kMaxStringsFileSize = kKRBundleMaxInfoPlistSize;

kr::Ref<KRMutableDictionaryRef> newDictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                             &kKRTypeDictionaryValueCallBacks));
}
// A missing dictionary counts as false, so callers need no null check of their own.
bool isTrue(KRDictionaryRef dictionary, KRStringRef key) {
  return dictionary && _QBGetBooleanFromDict(dictionary, key);
}
kr::Ref<KRStringRef> pathOf(KRURLRef url) {
  return url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : nullptr;
}

// ---- Collection ----------------------------------------------------------------

// The dictionary of strings to strings in the property-list file at the URL
// (at most kMaxStringsFileSize bytes), others left out; none when unreadable.
kr::Ref<KRDictionaryRef> stringsTable(KRURLRef url) {
  kr::Ref<KRStringRef> path = pathOf(url);
  std::vector<uint8_t> bytes;
  if (!path || kr::readPathBounded(std::string(kr::utf8(path.get())), kMaxStringsFileSize, bytes) != 0) return nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));
  kr::Ref<KRPropertyListRef> list =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!isOfType(list.get(), KRDictionaryGetTypeID())) return nullptr;
  kr::Ref<KRMutableDictionaryRef> table = newDictionary();
  // The type argument limits the walk to string values and the block checks the key. A file with
  // "KRBundleName" as a string and another key holding a number yields a table with "KRBundleName"
  // alone. Returning true keeps the walk going.
  KRDictionaryApplyBlock(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(list.get())), KRStringGetTypeID(),
                         [&](const void* key, const void* value) {
                           if (isOfType(key, KRStringGetTypeID())) KRDictionarySetValue(table.get(), key, value);
                           return true;
                         });
  return KRDictionaryGetCount(table.get()) ? kr::Ref<KRDictionaryRef>(table.get()) : nullptr;
}

// The bundle's localized strings, localization → key → string: each
// localization's "InfoPlist.strings".
kr::Ref<KRDictionaryRef> gatherLocalizedStrings(KRBundleRef bundle) {
  kr::Ref<KRArrayRef> localizations = kr::adopt(KRBundleCopyBundleLocalizations(bundle));
  kr::Ref<KRMutableDictionaryRef> gathered = newDictionary();
  const KRIndex count = localizations ? KRArrayGetCount(localizations.get()) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRStringRef localization = static_cast<KRStringRef>(KRArrayGetValueAtIndex(localizations.get(), i));
    if (!isOfType(localization, KRStringGetTypeID())) continue;
    kr::Ref<KRURLRef> url = kr::adopt(
        KRBundleCopyResourceURLForLocalization(bundle, KRSTR("InfoPlist"), KRSTR("strings"), nullptr, localization));
    if (kr::Ref<KRDictionaryRef> table = url ? stringsTable(url.get()) : nullptr)
      KRDictionarySetValue(gathered.get(), localization, table.get());
  }
  return KRDictionaryGetCount(gathered.get()) ? kr::Ref<KRDictionaryRef>(gathered.get()) : nullptr;
}

// Whether the plug-in may run on this system: its minimum and maximum
// system versions around the current one.
bool withinSystemVersionWindow(KRDictionaryRef registrationData, KRDictionaryRef plugin) {
  const BundleReadingServices& reading = bundleReadingServices();
  // Stays 0 when the registration data is missing or holds no number under the key.
  uint32_t platform = 0;
  if (KRTypeRef number = registrationData ? KRDictionaryGetValue(registrationData, KRSTR("QBExecutablePlatformKey"))
                                          : nullptr;
      isOfType(number, KRNumberGetTypeID()))
    platform = static_cast<uint32_t>(KRDictionaryGetValueAsLong(registrationData, KRSTR("QBExecutablePlatformKey"), 0));
  KRStringRef sdkText = textValue(registrationData, KRSTR("QBExecutableSDKVersion"));
  const QBVersionNumber sdk = sdkText ? _QBGetVersionFromString(sdkText) : _kQBVersionNumberNull;
  kr::Ref<KRStringRef> minimum;
  // Starts as the plug-in's platform, so the choice of current version below still has a sensible
  // value if the service leaves it alone.
  uint32_t reference = platform;
  reading._QBGetMinimumOSVersionStringAndReferencePlatformForPlatformSDKLinkage(plugin, platform, &minimum, &reference,
                                                                                sdk);
  QBVersionNumber current{};
  if (reference == 2)
    _QBGetCurrentSystemWENOSSupportVersion(&current);
  else
    _QBGetCurrentSystemVersion(&current);
  // An absent maximum short-circuits the comparison, so no version is parsed from a null string.
  if (KRStringRef maximum = textValue(plugin, KRSTR("QBMaximumSystemVersion"));
      maximum && _QBVersionNumberCompare(_QBGetVersionFromString(maximum), current) == kKRCompareLessThan)
    return false;
  return !(minimum &&
           _QBVersionNumberCompare(_QBGetVersionFromString(minimum.get()), current) == kKRCompareGreaterThan);
}

// ---- Registration of the plug-ins of one bundle ------------------------------------

// CPU types whose plug-ins are expected (32-bit Arm by subtype).
bool isKnownArchitecture(const QBSliceInfo& slice) {
  switch (slice.type()) {
    case 7:
    case 18:
    case 0x1000007:
    case 0x100000C:
    case 0x1000012:
      return true;
    case 12:
      // The top byte of the subtype is masked off before the comparison, so 0x80000009 is treated
      // as 9 and accepted. The types listed above are accepted whatever their subtype.
      switch (slice.subtype() & 0x00FFFFFF) {
        case 6: case 9: case 10: case 11: case 12: case 14: case 15: case 16: return true;
        default: return false;
      }
    default:
      return false;
  }
}
// One known slice is enough. A null or empty array, or one whose elements are not QBSliceInfo
// objects, gives false.
bool hasKnownArchitecture(KRArrayRef slices) {
  const KRIndex count = slices ? KRArrayGetCount(slices) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    const QBSliceInfo* slice =
        rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(slices, i)));
    if (slice && isKnownArchitecture(*slice)) return true;
  }
  return false;
}

// Whether the value is a dictionary from strings to dictionaries from strings
// to strings.
bool isLocalizedStringsTable(KRTypeRef value) {
  if (!isOfType(value, KRDictionaryGetTypeID())) return false;
  bool wellFormed = true;
  KRDictionaryApplyBlock(static_cast<KRDictionaryRef>(value), [&](const void* key, const void* table) {
    wellFormed = isOfType(key, KRStringGetTypeID()) && isOfType(table, KRDictionaryGetTypeID()) &&
                 !KRDictionaryApplyBlock(static_cast<KRDictionaryRef>(table), [](const void* k, const void* v) {
                   return !(isOfType(k, KRStringGetTypeID()) && isOfType(v, KRStringGetTypeID()));
                 });
    return wellFormed;
  });
  return wellFormed;
}

// The Info dictionary the unit keeps: without the "DT" keys, the localized
// strings and the slices.
kr::Ref<KRDictionaryRef> storedInfoDictionary(KRDictionaryRef plugin) {
  kr::Ref<KRMutableDictionaryRef> kept = newDictionary();
  KRDictionaryApplyBlock(plugin, [&](const void* key, const void* value) {
    if (isOfType(key, KRStringGetTypeID())) {
      KRStringRef name = static_cast<KRStringRef>(key);
      if (KRStringHasPrefix(name, KRSTR("DT")) || KREqual(name, KRSTR("_QBLocalizedStringsDictionary")) ||
          KREqual(name, KRSTR("_QBSliceInfosKey")))
        return true;
    }
    KRDictionarySetValue(kept.get(), key, value);
    return true;
  });
  return kr::Ref<KRDictionaryRef>(kept.get());
}

// Whether the parent's persona types leave a secured plug-in redactible:
// none, or exactly one that is 1 apart from bit 0x2.
bool parentAllowsRedaction(_QBDatabase* db, QBBundleID parent) {
  const QBBundleData* bundle = parent ? _QBBundleGet(db, parent) : nullptr;
  if (!bundle || !bundle->bundlePersonaTypes) return true;
  VXStoreRef store = _QBDatabaseGetStore(db);
  const uint32_t count = _VXArrayGetCount(store, bundle->bundlePersonaTypes);
  if (count == 0) return true;
  return count == 1 && (_VXArrayGetValueAtIndex(store, bundle->bundlePersonaTypes, 0) & ~0x2u) == 1;
}

// Whether the plug-in's folder lies inside the parent bundle's recorded
// folder, both resolved.
bool liesInsideParent(_QBDatabase* db, QBBundleID parent, KRStringRef path) {
  const QBBundleData* bundle = parent ? _QBBundleGet(db, parent) : nullptr;
  if (!bundle || !bundle->base.bookmark) return false;
  kr::Ref<KRStringRef> folder = kr::adopt(_QBAliasGetPath(db, bundle->base.bookmark));
  return folder && kr::paths::isInside(kr::utf8(folder.get()), kr::utf8(path), false);
}

// Adds a registered plug-in to the notification payload unless silent.
void noteRegistered(_QBDatabase* db, KRMutableDictionaryRef payload, QBPluginID unit, uint32_t silent) {
  if (unit && !silent) QBPluginAddInfoToPayloadDict(db, payload, unit, true, true);
}

// What the installation dictionary says of the plug-in: its entitlements,
// team, profile state, and whether it is overridden or replaces another.
void readInstallation(KRDictionaryRef installation, QBPluginInfo& info) {
  const BundleReadingServices& reading = bundleReadingServices();
  info.entitlements = kr::Ref<KRDictionaryRef>(dictionaryValue(installation, KRSTR("Entitlements")));
  info.teamIdentifier = reading._QBGetTeamIdentifierFromInstallDict(installation, info.platform);
  info.profileValidationState = reading._QBGetProfileValidationStateFromInstallDictionary(installation);
  // Presence alone sets the flag; the value under the key is not looked at.
  if (KRDictionaryGetValue(installation, KRSTR("QBHasOverride"))) info.pluginFlags |= kQBPluginFlagHasOverride;
  // The entitlement's presence marks the plug-in as an override even when its value is not a
  // string. replacedIdentifier is then null, and applyReplacement finds nothing to mark.
  if (info.entitlements &&
      KRDictionaryContainsKey(info.entitlements.get(), KRSTR("com.orvane.developer.replace-plugin"))) {
    info.pluginFlags |= kQBPluginFlagIsOverride;
    info.replacedIdentifier =
        kr::Ref<KRStringRef>(textValue(info.entitlements.get(), KRSTR("com.orvane.developer.replace-plugin")));
  }
}

// What the plug-in's normalized dictionary (and for some keys its own
// dictionary) declares: its slices (an unknown architecture is logged), type
// declarations, identifier, base flags, image UUIDs, names, SDK version,
// the Info dictionary it keeps, localized strings, intent definitions and
// microphone usage description.
void readDeclaredValues(_QBDatabase* db, QBBundleID parent, KRDictionaryRef plugin, KRDictionaryRef dictionary,
                        QBPluginInfo& info) {
  // The normalized dictionary's slices win; the entry's own are used only when the normalized form
  // carries none.
  KRArrayRef slices = arrayValue(dictionary, KRSTR("_QBSliceInfosKey"));
  if (!slices) slices = arrayValue(plugin, KRSTR("_QBSliceInfosKey"));
  if (!hasKnownArchitecture(slices))
    QB_LOG_FAULT(_QBDefaultLog(), "Registering PlugIn with unknown architecture at URL '%@' .", info.pluginURL.get());
  info.sliceInfos = kr::Ref<KRArrayRef>(slices);

  info.exportedTypeDeclarations = kr::Ref<KRArrayRef>(arrayValue(dictionary, KRSTR("JWExportedTypeDeclarations")));
  info.importedTypeDeclarations = kr::Ref<KRArrayRef>(arrayValue(dictionary, KRSTR("JWImportedTypeDeclarations")));
  info.bundleIdentifier = kr::Ref<KRStringRef>(textValue(dictionary, KRSTR("KRBundleIdentifier")));
  // The trailing dot is part of the prefix, so "com.orvane.notes" matches and "com.orvanes.notes"
  // does not. The flag later decides the default team and an extra flag on type declarations.
  if (info.bundleIdentifier && KRStringHasPrefix(info.bundleIdentifier.get(), KRSTR("com.orvane.")))
    info.baseFlags |= kQBBundleBaseFlagOrvaneInternal;
  if (isTrue(dictionary, KRSTR("_QBRequiresGarbageCollection")))
    info.baseFlags |= kQBBundleBaseFlagRequiresObjCGarbageCollection;
  if (isTrue(dictionary, KRSTR("RZBuiltWithThreadSanitizer"))) info.baseFlags |= kQBBundleBaseFlagBuiltWithTSan;
  if (isTrue(plugin, KRSTR("_QBIsLinkEnabled"))) info.baseFlags |= kQBBundleBaseFlagIsLinkEnabled;
  const bool secured = isTrue(plugin, KRSTR("QBIsSecuredSystemContent"));
  if (secured) info.baseFlags |= kQBBundleBaseFlagIsSecuredSystemContent;
  // Redactible requires both the secured content flag and a fitting parent. It has a lasting
  // effect: storeUUID then derives the unit's UUID from its contents and does not draw a random
  // one.
  if (secured && parentAllowsRedaction(db, parent)) info.baseFlags |= kQBBundleBaseFlagRedactible;
  info.hxoUUIDs = kr::Ref<KRArrayRef>(arrayValue(dictionary, KRSTR("HXOUUIDs")));
  info.bundleName = kr::Ref<KRStringRef>(textValue(dictionary, KRSTR("KRBundleName")));
  info.displayName = kr::Ref<KRStringRef>(textValue(dictionary, KRSTR("KRBundleDisplayName")));
  info.executableName = kr::Ref<KRStringRef>(textValue(dictionary, KRSTR("KRBundleExecutable")));
  info.sdkVersion = kr::Ref<KRStringRef>(textValue(dictionary, KRSTR("QBExecutableSDKVersion")));
  info.infoDictionary = storedInfoDictionary(dictionary);
  if (KRTypeRef strings = KRDictionaryGetValue(plugin, KRSTR("_QBLocalizedStringsDictionary"));
      isLocalizedStringsTable(strings))
    info.localizedStrings = kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(strings));
  info.intentDefinitionURLs = kr::Ref<KRDictionaryRef>(dictionaryValue(plugin, KRSTR("_QBIntentDefinitionURLs")));
  info.microphoneUsageDescription = kr::Ref<KRStringRef>(textValue(dictionary, KRSTR("RZMicrophoneUsageDescription")));
}

// Registers one plug-in dictionary (and its "Multiple" entries): the status
// it sets, or 0 when it sets none.
QB_NODISCARD OSStatus registerEntry(_QBDatabase* db, uint32_t containerUnit, QBBundleID parent, KRStringRef key,
                       KRDictionaryRef plugin, KRDictionaryRef installation, uint32_t silent,
                       KRMutableDictionaryRef payload) {
  const BundleReadingServices& reading = bundleReadingServices();
  // The installation dictionary's path takes precedence over the one collected with the plug-in.
  // Whichever is chosen is the one checked against the parent's folder and the one the plug-in URL
  // is built from.
  KRStringRef path = textValue(installation, KRSTR("Path"));
  if (!path) path = textValue(plugin, KRSTR("Path"));
  if (!path) return 0;
  if (!liesInsideParent(db, parent, path)) {
    QB_LOG_ERROR(_QBRegistrationLog(), "Not registering plug-in %{public}@: its path %{public}@ is not inside bundle %llu", key,
                 path, static_cast<unsigned long long>(parent));
    return 0;
  }
  // One info serves every entry of "Multiple" below: those units share URL, platform, flags and
  // names, and differ in identifier and attributes.
  QBPluginInfo info;
  info.containerUnit = containerUnit;
  info.pluginURL = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, true));
  // A "Hookwell" key marks a legacy plug-in only without an "RZExtension" key beside it;
  // "_QBLegacyHookwellFlag" marks one in any case. The entry is tested here, before normalizing,
  // because the normalized form must have "RZExtension" to get past the check further down.
  if ((KRDictionaryGetValue(plugin, KRSTR("Hookwell")) && !KRDictionaryGetValue(plugin, KRSTR("RZExtension"))) ||
      KRDictionaryGetValue(plugin, KRSTR("_QBLegacyHookwellFlag")))
    info.pluginFlags |= kQBPluginFlagIsLegacyPlugin;

  kr::Ref<KRDictionaryRef> normalized = reading._qb_normalizedPluginPlist(plugin);
  if (!normalized) return 0;
  KRDictionaryRef dictionary = normalized.get();
  // The platform must be settled before readInstallation and readDeclaredValues use info. Without
  // a number under the key, info.platform keeps its default.
  if (isOfType(KRDictionaryGetValue(dictionary, KRSTR("QBExecutablePlatformKey")), KRNumberGetTypeID()))
    info.platform = static_cast<uint32_t>(KRDictionaryGetValueAsLong(dictionary, KRSTR("QBExecutablePlatformKey"), 0));
  KRDictionaryRef extension = dictionaryValue(dictionary, KRSTR("RZExtension"));
  if (!extension) return 0;

  kr::Ref<KRDictionaryRef> simulated;
  // The simulated dictionary is made only when the caller supplied none. `simulated` owns it and
  // is declared outside the block, so that the borrowed `installation` pointer stays valid
  // afterwards.
  if (!installation) {
    simulated = reading._QBCopySimulatedInstallationDictionaryForBundleURL(info.pluginURL.get());
    installation = simulated.get();
  }
  if (installation) readInstallation(installation, info);
  // The trailing slash demands a folder component: "/A.app/B.Framework/C.appex" matches, as case
  // is ignored, while a path that merely ends in ".framework" does not.
  if (KRStringFind(path, KRSTR(".framework/"), kKRCompareCaseInsensitive).location != kKRNotFound)
    info.pluginFlags |= kQBPluginFlagIsInFramework;

  readDeclaredValues(db, parent, plugin, dictionary, info);
  KRStringRef version = textValue(dictionary, KRSTR("KRBundleShortVersionString"));

  OSStatus status = 0;
  if (KRDictionaryRef multiple = dictionaryValue(extension, KRSTR("Multiple"))) {
    // The block returns true even after a failure, so one bad entry does not keep the others from
    // being registered. If several fail, the status of the last one visited is returned.
    KRDictionaryApplyBlock(multiple, [&](const void* entryKey, const void* entry) {
      if (!isOfType(entryKey, KRStringGetTypeID())) return true;
      KRDictionaryRef entryDictionary =
          isOfType(entry, KRDictionaryGetTypeID()) ? static_cast<KRDictionaryRef>(entry) : nullptr;
      QBPluginID unit = 0;
      // The entry's key is the default identifier; _QBRegisterPlugin replaces it when the
      // attributes hold an "RZExtensionIdentifier".
      const OSStatus registered =
          _QBRegisterPlugin(db, info, dictionaryValue(entryDictionary, KRSTR("RZExtensionAttributes")),
                            static_cast<KRStringRef>(entryKey), version, extension, parent, &unit);
      if (registered == 0)
        noteRegistered(db, payload, unit, silent);
      else if (registered != kQBExtensionNotAllowedErr)
        status = registered;
      return true;
    });
    return status;
  }
  KRTypeRef attributes = KRDictionaryGetValue(extension, KRSTR("RZExtensionAttributes"));
  QBPluginID unit = 0;
  // The attributes are cast without a check because _QBRegisterPlugin tests their class itself: a
  // value that is not a dictionary ends in kQBParamErr, and null is accepted.
  status = _QBRegisterPlugin(db, info, static_cast<KRDictionaryRef>(attributes), info.bundleIdentifier.get(), version,
                             extension, parent, &unit);
  if (status == 0) noteRegistered(db, payload, unit, silent);
  return status == kQBExtensionNotAllowedErr ? 0 : status;
}

// ---- One plug-in unit -----------------------------------------------------------

// The UUID of a redactible plug-in: named by its bookmark and its sorted
// image UUIDs, so that it stays the same across registrations.
kr::Ref<KRStringRef> namedUUID(_QBDatabase* db, QBAliasID bookmark, KRArrayRef sortedUUIDs) {
  std::vector<uint8_t> bytes;
  if (kr::Ref<KRDataRef> alias = kr::adopt(_QBAliasGet(db, bookmark)))
    bytes.assign(KRDataGetBytePtr(alias.get()), KRDataGetBytePtr(alias.get()) + KRDataGetLength(alias.get()));
  const KRIndex count = sortedUUIDs ? KRArrayGetCount(sortedUUIDs) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    const std::string_view text = kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(sortedUUIDs, i)));
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));
  kr::Ref<KRUUIDRef> uuid = kr::adopt(_QB_UUIDWithData(data.get(), kQBUUIDDigestSHA1));
  return uuid ? kr::adopt(KRUUIDCreateString(nullptr, uuid.get())) : nullptr;
}

// The image UUIDs that are strings, sorted.
kr::Ref<KRArrayRef> sortedStrings(KRArrayRef values) {
  std::vector<KRStringRef> strings;
  const KRIndex count = values ? KRArrayGetCount(values) : 0;
  for (KRIndex i = 0; i < count; ++i)
    if (KRTypeRef value = KRArrayGetValueAtIndex(values, i); isOfType(value, KRStringGetTypeID()))
      strings.push_back(static_cast<KRStringRef>(value));
  std::sort(strings.begin(), strings.end(), [](KRStringRef a, KRStringRef b) { return kr::utf8(a) < kr::utf8(b); });
  kr::Ref<KRMutableArrayRef> sorted = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRStringRef string : strings) KRArrayAppendValue(sorted.get(), string);
  return kr::Ref<KRArrayRef>(sorted.get());
}

// The localized strings of one key: localization → string.
kr::Ref<KRDictionaryRef> stringsForKey(KRDictionaryRef localized, KRStringRef key) {
  if (!localized) return nullptr;
  kr::Ref<KRMutableDictionaryRef> values = newDictionary();
  KRDictionaryApplyBlock(localized, KRDictionaryGetTypeID(), [&](const void* localization, const void* table) {
    if (KRStringRef value = textValue(static_cast<KRDictionaryRef>(table), key))
      KRDictionarySetValue(values.get(), localization, value);
    return true;
  });
  return KRDictionaryGetCount(values.get()) ? kr::Ref<KRDictionaryRef>(values.get()) : nullptr;
}

// The status of an error, or the fallback when there is none.
OSStatus statusOf(const kr::Ref<const RZError>& error, OSStatus fallback) {
  return error && error->code() ? static_cast<OSStatus>(error->code()) : fallback;
}

// Appends the unit to the parent bundle's plug-ins array, making the array
// when the parent has none: 0 or the store's status.
QB_NODISCARD OSStatus listInParent(_QBDatabase* db, QBBundleID parent, QBPluginID unit) {
  const QBBundleData* bundle = parent ? _QBBundleGet(db, parent) : nullptr;
  if (!bundle) return 0;
  VXStoreRef store = _QBDatabaseGetStore(db);
  if (bundle->plugins) return _VXArrayAppendValue(store, bundle->plugins, unit);
  OSStatus created = 0;
  // Creation can fail without a status, so an array ID of 0 is what counts as failure, and
  // kQBStoreCannotAllocateErr stands in for the missing status.
  const VXArrayID array = _VXArrayCreate(store, &unit, 1, &created);
  if (!array) return created ? created : kQBStoreCannotAllocateErr;
  const OSStatus written = _VXStoreWriteToUnit(store, db->schema()->bundleTable, parent,
                                               offsetof(QBBundleData, plugins), sizeof array, &array);
  // Until the parent's field holds the new array nothing refers to it, so a failed write must
  // dispose of it here or it would stay in the store unowned.
  if (written) (void)_VXArrayDispose(store, array);
  return written;
}

// ---- Steps of registering one plug-in unit ---------------------------------------
// Each step fills a part of the unit's data; a step's nonzero status ends the
// registration, which then gives back everything the data holds.

// The database's own copy of the text (exact case), 0 without one.
VXStringID storedString(_QBDatabase* db, KRStringRef text) {
  return text ? _QBDatabaseCreateStringForKRString(db, text, false) : 0;
}

// The aliases of the plug-in and its data container (not in education
// mode), the container, parent, platform and flags, the identifiers, the
// team (the one of ten zeros for the maker's own plug-ins without one) and
// the versions.
OSStatus storeBookmarkAndIdentity(_QBDatabase* db, const QBPluginInfo& info, KRStringRef identifier,
                                  KRStringRef version, KRStringRef pointIdentifier, KRStringRef pointVersion,
                                  uint32_t parentBundleUnit, QBPluginData& data) {
  kr::Ref<const RZError> error;
  data.base.bookmark = info.pluginURL ? _QBAliasAddURL(db, info.pluginURL.get(), &error) : 0;
  if (!data.base.bookmark) return statusOf(error, kQBParamErr);
  if (info.dataContainerURL && !__QBDefaultsGetSharedInstance()->isInEducationMode()) {
    data.base.dataContainerAlias = _QBAliasAddURL(db, info.dataContainerURL.get(), &error);
    if (!data.base.dataContainerAlias) return statusOf(error, kQBDataErr);
  }
  data.base.container = info.containerUnit;
  data.parent = parentBundleUnit;
  data.base.platform = info.platform;
  data.pluginFlags = info.pluginFlags;
  // This is the bundle's own identifier, while data.identifier below is the unit's. They differ
  // for units made from "Multiple", where one bundle gives several units with the same exact
  // identifier.
  data.base.exactIdentifier = storedString(db, info.bundleIdentifier.get());
  if (info.teamIdentifier)
    data.base.teamID = storedString(db, info.teamIdentifier.get());
  else if (info.baseFlags & kQBBundleBaseFlagOrvaneInternal)
    data.base.teamID = storedString(db, KRSTR("0000000000"));
  data.identifier = storedString(db, identifier);
  if (!data.identifier) return kQBParamErr;
  data.base.version = version ? _QBGetVersionFromString(version) : _kQBVersionNumberNull;
  data.rawExtensionPointIdentifier = storedString(db, pointIdentifier);
  if (!data.rawExtensionPointIdentifier) return kQBParamErr;
  // storeExtensionPointName compares this field with the registered point's version, so it has to
  // be filled before that step.
  data.extensionPointVersion = pointVersion ? _QBGetVersionFromString(pointVersion) : _kQBVersionNumberNull;
  return 0;
}

// The extension point's name: the one the attributes give, else the
// registered point's (its identifier when the point is not registered yet
// or has no name). A version that differs from the registered point's is
// logged.
OSStatus storeExtensionPointName(_QBDatabase* db, const QBPluginInfo& info, KRStringRef identifier,
                                 KRStringRef pointIdentifier, KRStringRef pointName, KRStringRef pointVersion,
                                 QBPluginData& data) {
  if (pointName) {
    data.extensionPointName = storedString(db, pointName);
  } else {
    // Extension points are looked up under platform 6 for a plug-in of platform 2; the unit itself
    // keeps platform 2, which storeBookmarkAndIdentity has already written.
    const uint32_t platform = info.platform == kPlatformOfPluginsCountedAsSix ? 6 : info.platform;
    const QBExtensionPointData* point = nullptr;
    if (_QBExtensionPointFindWithIdentifier(db, pointIdentifier, platform, 0, nullptr, &point) != 0 || !point) {
      QB_LOG_INFO(_QBRegistrationLog(), "Registering extension %{public}@ but haven't yet registered extension point %{public}@",
                  identifier, pointIdentifier);
      data.extensionPointName = storedString(db, pointIdentifier);
    } else {
      // A mismatch is for information only; the plug-in is registered with its own version.
      // Without a requested version nothing is compared.
      if (pointVersion && _QBVersionNumberCompare(data.extensionPointVersion, point->version) != kKRCompareEqualTo)
        QB_LOG_INFO(_QBRegistrationLog(),
                    "Extension %{public}@ specified RZExtensionPointVersion %{public}@ that does not match the active "
                    "extensionPoint <%{public}@:%{public}@>",
                    identifier, pointVersion, pointIdentifier, _QBVersionNumberGetStringRepresentation(point->version));
      // The name's ID is copied out of the point, which lies in the store, before anything that
      // may change the store. The retain gives the new unit its own reference, so that releasing
      // the unit's contents does not take away the point's. If it fails, the line below falls back
      // to the identifier.
      const VXStringID name = point->name;
      if (name && _VXStringRetain(_QBDatabaseGetStore(db), name) == 0) data.extensionPointName = name;
      if (!data.extensionPointName) data.extensionPointName = storedString(db, pointIdentifier);
    }
  }
  return data.extensionPointName ? 0 : kQBParamErr;
}

// The unit's UUID: named by its bookmark and image UUIDs for a redactible
// plug-in, random otherwise.
OSStatus storeUUID(_QBDatabase* db, const QBPluginInfo& info, KRArrayRef sortedUUIDs, QBPluginData& data) {
  kr::Ref<KRStringRef> uuid;
  if (info.baseFlags & kQBBundleBaseFlagRedactible) uuid = namedUUID(db, data.base.bookmark, sortedUUIDs);
  if (!uuid) {
    kr::Ref<KRUUIDRef> random = kr::adopt(KRUUIDCreate(nullptr));
    uuid = kr::adopt(KRUUIDCreateString(nullptr, random.get()));
  }
  data.uuid = storedString(db, uuid.get());
  return data.uuid ? 0 : kQBParamErr;
}

// The names, executable, image UUIDs, SDK version, entitlements, Info
// dictionary and intent definitions.
void storeNamesAndDictionaries(_QBDatabase* db, const QBPluginInfo& info, KRArrayRef sortedUUIDs,
                               QBPluginData& data) {
  data.base.bundleName = storedString(db, info.bundleName.get());
  data.base.displayName = storedString(db, info.displayName.get());
  data.base.execPath = storedString(db, info.executableName.get());
  if (KRArrayGetCount(sortedUUIDs)) data.base.hxoUUIDs = _QBDatabaseCreateStringArray(db, sortedUUIDs, false, nullptr);
  data.base.execSDKVersion = info.sdkVersion ? _QBGetVersionFromString(info.sdkVersion.get()) : _kQBVersionNumberNull;
  if (info.entitlements) data.base.entitlements = _QBPlistAdd(db, info.entitlements.get());
  if (info.infoDictionary) data.base.infoDictionary = _QBPlistAdd(db, info.infoDictionary.get());
  if (info.intentDefinitionURLs) data.base.intentDefinitionURLs = _QBPlistAdd(db, info.intentDefinitionURLs.get());
}

// Replacement: only of a plug-in of the same extension point, which is then
// marked as overridden; a plug-in of another point is not replaced.
void applyReplacement(_QBDatabase* db, const QBPluginInfo& info, QBPluginData& data) {
  if (!(data.pluginFlags & kQBPluginFlagIsOverride)) return;
  QBPluginID replaced = 0;
  const QBPluginData* other =
      info.replacedIdentifier
          ? _QBPluginFindWithInfo(db, nullptr, info.replacedIdentifier.get(), 0, nullptr, &replaced, nullptr)
          : nullptr;
  // The two string IDs are compared, not their texts, so data.rawExtensionPointIdentifier must
  // have been stored by now.
  if (other && other->rawExtensionPointIdentifier != data.rawExtensionPointIdentifier) {
    data.pluginFlags &= ~kQBPluginFlagIsOverride;
    return;
  }
  // The other plug-in's flags are read before storedString adds to the store, because `other`
  // points into it. After that line the pointer is only tested for null, and the write goes
  // through the unit number.
  const QBPluginFlags flags = other ? other->pluginFlags | kQBPluginFlagHasOverride : 0;
  data.effectiveIdentifier = storedString(db, info.replacedIdentifier.get());  // the store may move
  if (other) {
    (void)_VXStoreWriteToUnit(_QBDatabaseGetStore(db), db->schema()->pluginTable, replaced,
                              offsetof(QBPluginData, pluginFlags), sizeof flags, &flags);
  }
}

// The slices, the class of the plug-in's directory, the localized names and
// microphone usage description, the profile state and the base flags.
void storeLocationAndLocalizedNames(_QBDatabase* db, const QBPluginInfo& info, QBPluginData& data) {
  data.base._sliceMask = bundleReadingServices()._QBSliceMaskForSliceArray(info.sliceInfos.get());
  if (kr::Ref<FSNode> node = FSNode::nodeWithURL(info.pluginURL.get(), 0, nullptr))
    data.base.containingDirectoryClass = _QBGetDirectoryClassForNode(node.get());
  KRDictionaryRef localized = info.localizedStrings.get();
  if (kr::Ref<KRDictionaryRef> names = stringsForKey(localized, KRSTR("KRBundleDisplayName")))
    data.base.localizedDisplayName = LocalizedString::Add(db, names.get(), info.displayName.get());
  if (kr::Ref<KRDictionaryRef> names = stringsForKey(localized, KRSTR("KRBundleName")))
    data.base.localizedShortDisplayName = LocalizedString::Add(db, names.get(), info.bundleName.get());
  if (kr::Ref<KRDictionaryRef> texts = stringsForKey(localized, KRSTR("RZMicrophoneUsageDescription")))
    data.base.localizedMicrophoneUsageDescription =
        LocalizedString::Add(db, texts.get(), info.microphoneUsageDescription.get());
  data.base.profileValidationState = info.profileValidationState;
  data.base.flags = info.baseFlags;
}

// An empty array with room for the plug-in's type declarations, when it
// has some and its SDK may declare types.
OSStatus reserveTypes(_QBDatabase* db, const QBPluginInfo& info, QBPluginData& data) {
  const QBVersionNumber sdk = data.base.execSDKVersion;
  const KRIndex declarations = (info.exportedTypeDeclarations ? KRArrayGetCount(info.exportedTypeDeclarations.get()) : 0) +
                               (info.importedTypeDeclarations ? KRArrayGetCount(info.importedTypeDeclarations.get()) : 0);
  if (!declarations || !_QBPluginSDKMayDeclareTypes(info.platform, sdk)) return 0;
  OSStatus status = 0;
  data.types = _VXArrayCreateWithCapacity(_QBDatabaseGetStore(db), static_cast<uint32_t>(declarations), &status);
  if (!data.types) return status ? status : kQBStoreCannotAllocateErr;
  return 0;
}

// Registers the stored unit's imported, then exported type declarations:
// trusted unless the parent is launch-disabled, the maker's own for its
// plug-ins. A failure is logged and does not count.
void registerTypeDeclarations(_QBDatabase* db, const QBPluginInfo& info, QBPluginID unit, KRStringRef identifier,
                              bool parentLaunchDisabled) {
  JWTypeFlags flags = kJWTypeFlagDeclaredByExtension;
  if (info.baseFlags & kQBBundleBaseFlagOrvaneInternal) flags |= kJWTypeFlagOrvaneInternal;
  if (!parentLaunchDisabled) flags |= kJWTypeFlagTrusted;
  for (auto [declarationsOf, more] : {std::pair{info.importedTypeDeclarations.get(), JWTypeFlags(0)},
                                      std::pair{info.exportedTypeDeclarations.get(), JWTypeFlags(kJWTypeFlagExported)}}) {
    if (!declarationsOf) continue;
    // The plug-in's data is fetched afresh in each round, because registering the imported types
    // may have moved the store and made an earlier pointer stale.
    if (OSStatus declared =
            _QBRegisterTypeDeclarationsForPlugin(db, unit, _QBGetPlugin(db, unit), declarationsOf, nullptr, flags | more))
      QB_LOG_ERROR(_QBRegistrationLog(), "Some type declarations of plug-in %{public}@ were not registered: %d",
                   identifier, int(declared));
  }
}

}  // namespace

// The minimum itself is allowed: on platform 2, SDK 16.0 may declare types and 15.4 may not. A
// platform that is not listed may never declare any, whatever its SDK version.
bool _QBPluginSDKMayDeclareTypes(uint32_t platform, QBVersionNumber sdkVersion) noexcept {
  QBVersionNumber minimum;
  switch (platform) {
    case 1: minimum = _QBMakeVersionNumber(13, 0, 0); break;
    case 2:
    case 3: minimum = _QBMakeVersionNumber(16, 0, 0); break;
    case 4: minimum = _QBMakeVersionNumber(9, 0, 0); break;
    case 11: minimum = _QBMakeVersionNumber(0, 0, 1); break;
    default: return false;
  }
  return _QBVersionNumberCompare(sdkVersion, minimum) != kKRCompareLessThan;
}

// Entries already under "_QBBundlePlugins" are kept and win over newly found ones, and among the
// new bundles the first with a given identifier wins. A nonzero skipChecks bypasses both the
// extension key test and the system version window, but a bundle without a normalized form or an
// identifier is still left out.
void _QBProcessDiscoveredBundlePlugins(KRMutableDictionaryRef registrationData, KRDictionaryRef,
                                       signed char skipChecks, KRArrayRef pluginBundles) {
  if (!registrationData) return;
  const KRIndex count = pluginBundles ? KRArrayGetCount(pluginBundles) : 0;
  KRTypeRef existing = KRDictionaryGetValue(registrationData, KRSTR("_QBBundlePlugins"));
  kr::Ref<KRMutableDictionaryRef> plugins;
  // Work is done on a copy, and the finished dictionary is put back at the end. If nothing usable
  // exists and there are no bundles, the function returns early and leaves the registration data
  // unchanged; with bundles that are all rejected, an empty dictionary is stored.
  if (isOfType(existing, KRDictionaryGetTypeID()))
    plugins = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(existing)));
  else if (count)
    plugins = newDictionary();
  if (!plugins) return;
  const BundleReadingServices& reading = bundleReadingServices();

  for (KRIndex i = 0; i < count; ++i) {
    KRBundleRef bundle = static_cast<KRBundleRef>(KRArrayGetValueAtIndex(pluginBundles, i));
    if (!isOfType(bundle, KRBundleGetTypeID())) continue;
    kr::Ref<KRMutableDictionaryRef> info = reading._QBCopyBundleInfoDictionary(bundle);
    kr::Ref<KRDictionaryRef> normalized = info ? reading._qb_normalizedPluginPlist(info.get()) : nullptr;
    if (!normalized) continue;
    // The service's result is copied because the collected values are added to it below.
    kr::Ref<KRMutableDictionaryRef> plugin =
        kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, normalized.get()));
    // Borrowed from `plugin`, which lives until the end of this round; the keys set below do not
    // touch "KRBundleIdentifier".
    KRStringRef identifier = textValue(plugin.get(), KRSTR("KRBundleIdentifier"));
    if (!skipChecks) {
      if (!KRDictionaryGetValue(plugin.get(), KRSTR("RZExtension")) &&
          !KRDictionaryGetValue(plugin.get(), KRSTR("Hookwell")))
        continue;
      if (!withinSystemVersionWindow(registrationData, plugin.get())) continue;
    }
    kr::Ref<KRURLRef> url = kr::adopt(KRBundleCopyBundleURL(bundle));
    kr::Ref<KRStringRef> path = pathOf(url.get());
    if (path) KRDictionarySetValue(plugin.get(), KRSTR("Path"), path.get());
    kr::Ref<FSNode> node = url ? FSNode::nodeWithURL(url.get(), 0, nullptr) : nullptr;
    // readDeclaredValues reads this key back to set the secured flag, so a plug-in whose folder
    // gives no node is registered without it.
    if (node && node->isSecuredSystemContent())
      KRDictionarySetValue(plugin.get(), KRSTR("QBIsSecuredSystemContent"), kKRBooleanTrue);
    kr::Ref<KRURLRef> executable = kr::adopt(KRBundleCopyExecutableURL(bundle));
    // The plug-in's platform is the one its executable was built for, as an
    // application's is: its extension point is found on that platform.
    if (kr::Ref<KRArrayRef> slices =
            executable ? reading._QBCopySliceInfosForExecutableURL(executable.get(), plugin.get()) : nullptr)
      KRDictionarySetValue(plugin.get(), KRSTR("_QBSliceInfosKey"), slices.get());
    if (kr::Ref<KRDictionaryRef> strings = gatherLocalizedStrings(bundle))
      KRDictionarySetValue(plugin.get(), KRSTR("_QBLocalizedStringsDictionary"), strings.get());
    // The link framework is not on this platform: never link-enabled. Nor
    // the intents framework: no intent definitions.
    KRDictionarySetValue(plugin.get(), KRSTR("_QBIsLinkEnabled"), kKRBooleanFalse);
    if (!identifier || KRDictionaryContainsKey(plugins.get(), identifier)) continue;
    KRDictionarySetValue(plugins.get(), identifier, plugin.get());
  }
  KRDictionarySetValue(registrationData, KRSTR("_QBBundlePlugins"), plugins.get());
}

// An empty dictionary succeeds before the database is looked at, so a null database is an error
// only when there is something to register. An installation argument of the wrong class fails the
// call before any unit is made.
OSStatus _QBRegisterPlugins(_QBDatabase* db, uint32_t containerUnit, uint32_t parentBundleUnit,
                            KRDictionaryRef pluginDictionaries, KRDictionaryRef installationDictionaries,
                            uint32_t silent) {
  if (!pluginDictionaries) return 0;
  if (!isOfType(pluginDictionaries, KRDictionaryGetTypeID())) return kQBDataErr;
  if (KRDictionaryGetCount(pluginDictionaries) == 0) return 0;
  if (installationDictionaries && !isOfType(installationDictionaries, KRDictionaryGetTypeID())) return kQBDataErr;
  if (!db) return kQBParamErr;

  kr::Ref<KRMutableDictionaryRef> payload = newDictionary();
  OSStatus status = 0;
  // Values that are not dictionaries are passed over by the type argument. The same key picks the
  // plug-in and its installation dictionary, so both must be keyed alike; a plug-in without a
  // match gets null, and registerEntry then asks for a simulated one.
  KRDictionaryApplyBlock(pluginDictionaries, KRDictionaryGetTypeID(), [&](const void* key, const void* value) {
    KRStringRef name = isOfType(key, KRStringGetTypeID()) ? static_cast<KRStringRef>(key) : nullptr;
    KRDictionaryRef installation = name ? dictionaryValue(installationDictionaries, name) : nullptr;
    // A failing plug-in does not stop the walk: the rest are still registered, and the last
    // nonzero status visited is returned. An error from this function therefore does not mean that
    // no plug-in was added.
    if (OSStatus entry = registerEntry(db, containerUnit, parentBundleUnit, name, static_cast<KRDictionaryRef>(value),
                                       installation, silent, payload.get()))
      status = entry;
    return true;
  });
  // Reached after failures too, so the units that did get registered are announced. `silent` only
  // keeps units out of the payload; the call is made either way.
  QBPluginSendNotification(db, KRSTR("com.orvane.Quaybell.pluginsregistered"), payload.get());
  return status;
}

// The unit number is set to 0 at once and filled only on full success, so a caller may rely on it
// after a failure. The attributes' identifier and version, when given as strings, take precedence
// over the arguments.
OSStatus _QBRegisterPlugin(_QBDatabase* db, const QBPluginInfo& info, KRDictionaryRef attributes,
                           KRStringRef identifier, KRStringRef version, KRDictionaryRef extensionDictionary,
                           uint32_t parentBundleUnit, uint32_t* unitOut) {
  if (unitOut) *unitOut = 0;
  if (!db || !isOfType(extensionDictionary, KRDictionaryGetTypeID()) ||
      (attributes && !isOfType(attributes, KRDictionaryGetTypeID())))
    return kQBParamErr;
  KRStringRef pointIdentifier = textValue(extensionDictionary, KRSTR("RZExtensionPointIdentifier"));
  KRStringRef pointName = textValue(attributes, KRSTR("RZExtensionPointName"));
  if (KRStringRef given = textValue(attributes, KRSTR("RZExtensionIdentifier"))) identifier = given;
  if (KRStringRef given = textValue(attributes, KRSTR("RZExtensionVersion"))) version = given;
  KRStringRef pointVersion = textValue(attributes, KRSTR("RZExtensionPointVersion"));

  const QBBundleData* parent = parentBundleUnit ? _QBBundleGet(db, parentBundleUnit) : nullptr;
  // Inside a snaplet a single extension point is accepted; a missing point identifier is refused
  // as well. The special status lets registerEntry tell this refusal from a real failure. The
  // check comes before anything is stored, so there is nothing to give back.
  if (parent && (parent->_bundleFlags & kQBBundleFlagSnaplet) &&
      !(pointIdentifier && KREqual(pointIdentifier, KRSTR("com.orvane.trinketry-extension")))) {
    QB_LOG_ERROR(_QBInstallLog(), "will not register %{public}@: it is in an snaplet and has EPID %{public}@", identifier,
                 pointIdentifier);
    return kQBExtensionNotAllowedErr;
  }
  // Reduced to a plain value now, as it is needed only after the unit has been added, when the
  // parent pointer can no longer be used.
  const bool parentLaunchDisabled = parent && (parent->_bundleFlags & kQBBundleFlagLaunchDisabled);
  parent = nullptr;  // the store moves below

  // Everything made for the unit is in `data`; a failure gives it all back.
  QBPluginData data{};
  // Usable after any step, because data starts zeroed and holds just what the steps so far have
  // made. It must not be used once the unit has been added.
  auto fail = [&](OSStatus failure) {
    _QBPluginDataReleaseContents(db, &data);
    return failure;
  };
  // The order of the steps matters: the name step reads the point version set here, the UUID step
  // the bookmark, applyReplacement the point identifier and plug-in flags, and reserveTypes the
  // SDK version set by storeNamesAndDictionaries.
  if (OSStatus failed = storeBookmarkAndIdentity(db, info, identifier, version, pointIdentifier, pointVersion,
                                                 parentBundleUnit, data))
    return fail(failed);
  if (OSStatus failed = storeExtensionPointName(db, info, identifier, pointIdentifier, pointName, pointVersion, data))
    return fail(failed);
  // Sorted once and used twice, so the derived UUID and the stored list of image UUIDs follow the
  // same order.
  kr::Ref<KRArrayRef> uuids = sortedStrings(info.hxoUUIDs.get());
  if (OSStatus failed = storeUUID(db, info, uuids.get(), data)) return fail(failed);
  storeNamesAndDictionaries(db, info, uuids.get(), data);
  applyReplacement(db, info, data);
  storeLocationAndLocalizedNames(db, info, data);
  if (OSStatus failed = reserveTypes(db, info, data)) return fail(failed);

  const QBPluginID unit = _QBPluginAdd(db, data);
  if (!unit) return fail(kQBDataErr);
  // data.types is nonzero only if reserveTypes found declarations that this SDK may make, so its
  // rules need not be tested again.
  if (data.types) registerTypeDeclarations(db, info, unit, identifier, parentLaunchDisabled);

  if (OSStatus listed = listInParent(db, parentBundleUnit, unit)) {
    // The unit now holds the strings and arrays that data refers to, so it is undone by removing
    // the unit and not through fail, which would release the same contents by a second route.
    // unitOut is still 0 at this point.
    _QBPluginRemove(db, unit);
    return listed;
  }
  if (unitOut) *unitOut = unit;
  return 0;
}
