// QBPluginsRegistration.h — the plug-ins of a bundle: their dictionaries
// collected into a bundle's registration data, and their units registered
// under the bundle's unit.
//
// _QBProcessDiscoveredBundlePlugins(registration data, previous registration
//   data or none, skip-checks flag, plug-in bundles) fills
//   "_QBBundlePlugins" of the registration data, one plug-in dictionary per
//   plug-in bundle, keyed by the plug-in's bundle identifier.
// _QBRegisterPlugins(database, container unit, parent bundle unit, plug-in
//   dictionaries, installation dictionaries or none, silent) → OSStatus:
//   one plug-in unit per dictionary, bound to the parent bundle unit.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBBase.h"

class _QBDatabase;

void _QBProcessDiscoveredBundlePlugins(KRMutableDictionaryRef registrationData, KRDictionaryRef previousRegistrationData,
                                       signed char skipChecks, KRArrayRef pluginBundles);
[[nodiscard]] OSStatus _QBRegisterPlugins(_QBDatabase* db, uint32_t containerUnit, uint32_t parentBundleUnit,
                                          KRDictionaryRef pluginDictionaries, KRDictionaryRef installationDictionaries,
                                          uint32_t silent);
