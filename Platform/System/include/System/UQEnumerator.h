// UQEnumerator.h — the extension framework's enumerator: the extension-point
// definitions of an SDK dictionary, the system's own extension-point
// definitions and the system's extensions.
//
// This platform has no extension framework; this stand-in answers from what
// it is given:
// - An SDK dictionary (a bundle's declared extension points: identifier →
//   SDK dictionary) gives one definition per entry whose key is a string and
//   whose value is a dictionary, in identifier order, for the active
//   platform (LoaderPlatform.h) and without a URL.
// - The system's definitions are the property-list files with extension
//   "appexpt" (any case) directly in "<root>/System/Library/Annexbase/
//   ExtensionPoints" (the platform root, Kelvane/KRPlaces.h), in file-name
//   order, each a dictionary read like an SDK dictionary; each definition's
//   URL is its file's.
// - The system's extensions are the folders with extension "appex" (any
//   case) directly in "<root>/System/Library/Annexbase/Extensions", in name
//   order, for every platform alike.
// Files and folders are taken only when they are what they say and not
// reached through a symbolic link; a definitions file is read only when it
// is a regular file of at most kUQDefinitionsFileMaxSize bytes whose top
// level is a dictionary. Anything else is left out (no error is reported:
// what cannot be read declares nothing). Every call reads afresh and is
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"

inline constexpr size_t kUQDefinitionsFileMaxSize = 1 << 20;

struct UQExtensionPointDefinition {
  kr::Ref<KRStringRef> identifier;
  uint32_t platform = 0;
  kr::Ref<KRDictionaryRef> SDKDictionary;
  kr::Ref<KRURLRef> url;  // none for a bundle's own declarations
};

class KR_EXPORT UQEnumerator {
 public:
  static std::vector<UQExtensionPointDefinition> extensionPointDefinitionEnumeratorWithSDKDictionary(
      KRDictionaryRef SDKDictionary);
  static std::vector<UQExtensionPointDefinition> extensionPointDefinitionEnumerator();
  static std::vector<kr::Ref<KRURLRef>> extensionEnumerator(uint32_t platform);

  // The two folders, under the platform root.
  static std::string systemExtensionPointsFolder();
  static std::string systemExtensionsFolder();
};
