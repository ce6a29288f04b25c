// QBNormalizePluginDictionary.h — plug-in Info dictionaries of every
// generation brought to the app-extension form, so that plug-in registration
// reads only "RZExtension" and its "RZExtensionAttributes",
// "RZExtensionPointIdentifier", "RZExtensionPointName",
// "RZExtensionIdentifier" and "RZExtensionVersion".
//
// The older form keeps its description under "Hookwell" with short keys; the
// newest names its extension point under "UQAppExtensionAttributes". None of
// these functions changes its argument: each answers a new dictionary or the
// argument itself. Keys that are not strings are dropped where keys are
// renamed; values of the wrong class count as absent.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"

// Whether values under the key have their own keys renamed: "Hookwell",
// "Attributes" and "Multiple".
bool qb_isRecursiveKey(KRStringRef key);
// The app-extension name of an older key, else the key itself (borrowed).
KRStringRef qb_updatedKey(KRStringRef key);

// The whole normalisation: "Hookwell" renamed, the extension version made
// sure of, "UQAppExtensionAttributes" turned into "RZExtension".
kr::Ref<KRDictionaryRef> _qb_normalizedPluginPlist(KRDictionaryRef plist);
// A copy with the older keys renamed (recursively under the recursive keys);
// a level that held "Hookwell" gets "_QBLegacyHookwellFlag" true.
kr::Ref<KRDictionaryRef> qb_updatePlistKeys(KRDictionaryRef plist);
// The dictionary with "RZExtension"'s "RZExtensionAttributes" holding
// "RZExtensionVersion" (the argument itself when it has a string one).
kr::Ref<KRDictionaryRef> qb_insertExtensionPointVersion(KRDictionaryRef plist, KRStringRef version);
// "RZExtension"'s "RZExtensionPointIdentifier" set from
// "UQAppExtensionAttributes"'s "UQExtensionPointIdentifier".
kr::Ref<KRDictionaryRef> qb_fixupExtensionPointIdentifierKey(KRDictionaryRef plist);
