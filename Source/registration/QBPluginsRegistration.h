// QBPluginsRegistration.h — the plug-ins of a bundle: their dictionaries
// collected into a bundle's registration data, and their units registered
// under the bundle's unit.
//
// _QBProcessDiscoveredBundlePlugins(registration data, previous registration
//   data or none, skip-checks flag, plug-in bundles) fills
//   "_QBBundlePlugins" of the registration data, one plug-in dictionary per
//   plug-in bundle, keyed by the plug-in's bundle identifier (the first
//   bundle of an identifier keeps it; one without identifier is dropped).
//   Unless the checks are skipped, a bundle without an extension description
//   or outside its system-version window is left out.
// _QBRegisterPlugins(database, container unit, parent bundle unit, plug-in
//   dictionaries, installation dictionaries or none, silent) → OSStatus:
//   one plug-in unit per dictionary (or per entry of its "Multiple"
//   dictionary), bound to the parent bundle unit, then one
//   "com.orvane.Quaybell.pluginsregistered" notification for all of them
//   (none when silent). A plug-in whose path does not lie inside the parent
//   bundle's recorded folder is passed over with an error logged. A plug-in
//   that fails leaves nothing in the store and never stops the others; the
//   result is the status of the last entry that set one.
// _QBRegisterPlugin(database, info, attributes or none, identifier, version,
//   extension dictionary, parent bundle unit, unit out) → OSStatus: one
//   plug-in unit, listed in the parent's plug-ins array, its type
//   declarations registered when its SDK is recent enough for its platform
//   (_QBPluginSDKMayDeclareTypes). On failure nothing it made stays.
//
// All of these run inside the caller's write (the daemon's execution context,
// or a process that owns its database).
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBPluginData.h"

class _QBDatabase;

// What is known of one plug-in when its unit is registered.
struct QBPluginInfo {
  QBPluginFlags pluginFlags = 0;
  uint32_t platform = 0;
  kr::Ref<KRArrayRef> hxoUUIDs;  // strings
  kr::Ref<KRStringRef> sdkVersion;
  kr::Ref<KRURLRef> pluginURL;
  kr::Ref<KRURLRef> dataContainerURL;
  kr::Ref<KRStringRef> bundleIdentifier;
  kr::Ref<KRStringRef> replacedIdentifier;
  kr::Ref<KRStringRef> teamIdentifier;
  kr::Ref<KRStringRef> bundleName;
  kr::Ref<KRStringRef> displayName;
  kr::Ref<KRDictionaryRef> entitlements;
  kr::Ref<KRStringRef> executableName;
  // The normalised Info dictionary without the "DT" keys, the localized
  // strings and the slices.
  kr::Ref<KRDictionaryRef> infoDictionary;
  kr::Ref<KRDictionaryRef> localizedStrings;  // localization → key → string
  kr::Ref<KRStringRef> microphoneUsageDescription;
  kr::Ref<KRDictionaryRef> intentDefinitionURLs;
  kr::Ref<KRArrayRef> sliceInfos;
  kr::Ref<KRArrayRef> exportedTypeDeclarations;
  kr::Ref<KRArrayRef> importedTypeDeclarations;
  uint32_t containerUnit = 0;
  uint8_t profileValidationState = 0;
  QBBundleBaseFlags baseFlags = 0;
};

void _QBProcessDiscoveredBundlePlugins(KRMutableDictionaryRef registrationData, KRDictionaryRef previousRegistrationData,
                                       signed char skipChecks, KRArrayRef pluginBundles);
[[nodiscard]] OSStatus _QBRegisterPlugins(_QBDatabase* db, uint32_t containerUnit, uint32_t parentBundleUnit,
                                          KRDictionaryRef pluginDictionaries, KRDictionaryRef installationDictionaries,
                                          uint32_t silent);
[[nodiscard]] OSStatus _QBRegisterPlugin(_QBDatabase* db, const QBPluginInfo& info, KRDictionaryRef attributes,
                                         KRStringRef identifier, KRStringRef version,
                                         KRDictionaryRef extensionDictionary, uint32_t parentBundleUnit,
                                         uint32_t* unitOut);

// Whether a plug-in linked against the SDK version on the platform has its
// type declarations registered: platform 1 from 13.0.0, 2 and 3 from 16.0.0,
// 4 from 9.0.0, 11 from 0.0.1; never on any other platform.
bool _QBPluginSDKMayDeclareTypes(uint32_t platform, QBVersionNumber sdkVersion) noexcept;
