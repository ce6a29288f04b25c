// Plug-in dictionary normalisation.
#include "bundlereading/QBNormalizePluginDictionary.h"

#include <string_view>
#include <utility>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "registration/QBBundleReadingServices.h"
#include "bundlereading/QBBodies.h"

namespace {

// A null value is of no type, so the result of a lookup can be passed in unchecked; the null test
// has to stay ahead of KRGetTypeID.
bool isOfType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

// Borrowed from d, and null for a null d, a missing key or a value of another class. Lookups can
// therefore be chained, as qb_insertExtensionPointVersion does when it passes on an "RZExtension"
// that may be null.
KRDictionaryRef dictionaryValue(KRDictionaryRef d, KRStringRef key) {
  KRTypeRef value = d ? KRDictionaryGetValue(d, key) : nullptr;
  return isOfType(value, KRDictionaryGetTypeID()) ? static_cast<KRDictionaryRef>(value) : nullptr;
}

KRStringRef stringValue(KRDictionaryRef d, KRStringRef key) {
  KRTypeRef value = d ? KRDictionaryGetValue(d, key) : nullptr;
  return isOfType(value, KRStringGetTypeID()) ? static_cast<KRStringRef>(value) : nullptr;
}

// The copy is shallow: nested dictionaries stay shared with d, so a nested level needs a copy of
// its own before it is changed. A null d gives an empty dictionary, which lets the callers build a
// missing level with the same lines.
kr::Ref<KRMutableDictionaryRef> mutableCopy(KRDictionaryRef d) {
  return kr::adopt(d ? KRDictionaryCreateMutableCopy(nullptr, 0, d)
                     : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                 &kKRTypeDictionaryValueCallBacks));
}

kr::Ref<KRDictionaryRef> frozen(KRDictionaryRef d) { return kr::adopt(KRDictionaryCreateCopy(nullptr, d)); }

}  // namespace

// Recursion and renaming are separate questions: "Multiple" keeps its own name in qb_updatedKey,
// yet the keys below it are renamed.
bool qb_isRecursiveKey(KRStringRef key) {
  const std::string_view k = kr::utf8(key);
  return k == "Hookwell" || k == "Attributes" || k == "Multiple";
}

KRStringRef qb_updatedKey(KRStringRef key) {
  static const std::pair<std::string_view, KRStringRef> kTable[] = {
      {"Hookwell", KRSTR("RZExtension")},
      {"Attributes", KRSTR("RZExtensionAttributes")},
      {"Protocol", KRSTR("RZExtensionProtocol")},
      {"SDK", KRSTR("RZExtensionPointIdentifier")},
      {"com.orvane.identifier", KRSTR("RZExtensionIdentifier")},
      {"com.orvane.protocol", KRSTR("RZExtensionPointName")},
      {"com.orvane.version", KRSTR("RZExtensionVersion")},
  };
  const std::string_view k = kr::utf8(key);
  // The match is exact and case-sensitive: "SDK" becomes "RZExtensionPointIdentifier", while "sdk"
  // comes back as the pointer that was passed in.
  for (const auto& [older, newer] : kTable)
    if (k == older) return newer;
  return key;
}

// For example, {"Hookwell": {"SDK": "x"}} becomes {"_QBLegacyHookwellFlag": true, "RZExtension":
// {"RZExtensionPointIdentifier": "x"}}.
kr::Ref<KRDictionaryRef> qb_updatePlistKeys(KRDictionaryRef plist) {
  if (!plist) return nullptr;
  const KRIndex count = KRDictionaryGetCount(plist);
  kr::Ref<KRMutableDictionaryRef> result = kr::adopt(
      KRDictionaryCreateMutable(nullptr, count, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(plist, keys.data(), values.data());
  for (KRIndex i = 0; i < count; ++i) {
    if (!isOfType(keys[i], KRStringGetTypeID())) continue;
    const KRStringRef key = static_cast<KRStringRef>(keys[i]);
    if (kr::utf8(key) == "Hookwell") KRDictionarySetValue(result, KRSTR("_QBLegacyHookwellFlag"), kKRBooleanTrue);
    // Declared outside the if because value only borrows from it: the renamed dictionary has to
    // live until it is stored in result below.
    kr::Ref<KRDictionaryRef> renamed;
    KRTypeRef value = values[i];
    if (qb_isRecursiveKey(key) && isOfType(value, KRDictionaryGetTypeID())) {
      renamed = qb_updatePlistKeys(static_cast<KRDictionaryRef>(value));
      value = renamed.get();
    }
    KRDictionarySetValue(result, qb_updatedKey(key), value);
  }
  return kr::Ref<KRDictionaryRef>(result.get());
}

kr::Ref<KRDictionaryRef> qb_insertExtensionPointVersion(KRDictionaryRef plist, KRStringRef version) {
  KRDictionaryRef extension = dictionaryValue(plist, KRSTR("RZExtension"));
  KRDictionaryRef attributes = dictionaryValue(extension, KRSTR("RZExtensionAttributes"));
  if (stringValue(attributes, KRSTR("RZExtensionVersion"))) return kr::Ref<KRDictionaryRef>(plist);
  // The levels are rebuilt from the inside out, attributes, then extension, then plist, so that
  // each changed copy is put into a copy of its parent and the argument's nested dictionaries stay
  // as they were.
  kr::Ref<KRMutableDictionaryRef> newAttributes = mutableCopy(attributes);
  KRDictionarySetValue(newAttributes, KRSTR("RZExtensionVersion"), version);
  kr::Ref<KRMutableDictionaryRef> newExtension = mutableCopy(extension);
  KRDictionarySetValue(newExtension, KRSTR("RZExtensionAttributes"), newAttributes.get());
  kr::Ref<KRMutableDictionaryRef> result = mutableCopy(plist);
  KRDictionarySetValue(result, KRSTR("RZExtension"), newExtension.get());
  return kr::Ref<KRDictionaryRef>(result.get());
}

kr::Ref<KRDictionaryRef> qb_fixupExtensionPointIdentifierKey(KRDictionaryRef plist) {
  KRDictionaryRef attributes = dictionaryValue(plist, KRSTR("UQAppExtensionAttributes"));
  KRStringRef identifier = stringValue(attributes, KRSTR("UQExtensionPointIdentifier"));
  const Log::Handle* log = _QBRegistrationLog();
  if (!identifier) {
    // A plist without "UQAppExtensionAttributes" is an ordinary case and passes silently; an error
    // is logged when the dictionary is there but holds no string identifier.
    if (attributes)
      QB_LOG_ERROR(log, "`%@` is missing from the '%@' dictionary.", KRSTR("UQExtensionPointIdentifier"),
                   KRSTR("UQAppExtensionAttributes"));
    return kr::Ref<KRDictionaryRef>(plist);
  }
  kr::Ref<KRMutableDictionaryRef> result = mutableCopy(plist);
  KRStringRef bundleIdentifier = stringValue(plist, KRSTR("KRBundleIdentifier"));
  KRDictionaryRef existing = dictionaryValue(plist, KRSTR("RZExtension"));
  if (existing)
    QB_LOG_INFO(log, "Overriding RZExtension->RZExtensionPointIdentifier to %@ for bundleID %@", identifier,
                bundleIdentifier);
  else
    QB_LOG_INFO(log, "Synthesizing RZExtension->RZExtensionPointIdentifier to %@ for bundleID %@", identifier,
                bundleIdentifier);
  // Starting from the existing entry keeps its other keys; the identifier alone is replaced.
  kr::Ref<KRMutableDictionaryRef> extension = mutableCopy(existing);
  KRDictionarySetValue(extension, KRSTR("RZExtensionPointIdentifier"), identifier);
  KRDictionarySetValue(result, KRSTR("RZExtension"), extension.get());
  return frozen(result);
}

kr::Ref<KRDictionaryRef> _qb_normalizedPluginPlist(KRDictionaryRef plist) {
  if (!plist) return nullptr;
  kr::Ref<KRDictionaryRef> result = kr::Ref<KRDictionaryRef>(mutableCopy(plist).get());
  // The older form: the whole dictionary has its keys renamed, "Hookwell"
  // becoming "RZExtension" with its own keys renamed in turn.
  if (KRDictionaryGetValue(result, KRSTR("Hookwell"))) result = qb_updatePlistKeys(result);
  // This has to follow the renaming, since it looks for "RZExtension" and not for "Hookwell". The
  // bundle's short version string serves as the extension version, or "1" when there is no such
  // string.
  if (dictionaryValue(result, KRSTR("RZExtension"))) {
    KRStringRef version = stringValue(result, KRSTR("KRBundleShortVersionString"));
    result = qb_insertExtensionPointVersion(result, version ? version : KRSTR("1"));
  }
  // Being last, the identifier under "UQAppExtensionAttributes" replaces one that came from
  // "Hookwell" or from "RZExtension" itself.
  if (dictionaryValue(result, KRSTR("UQAppExtensionAttributes"))) result = qb_fixupExtensionPointIdentifierKey(result);
  return kr::Ref<KRDictionaryRef>(mutableCopy(result).get());
}

namespace {

void installPluginNormalisation() {
  // The table is read, changed in one entry and installed again, so that entries other installers
  // have set are kept.
  Quaybell::BundleReadingServices services = Quaybell::Hooks<Quaybell::BundleReadingServices>::get();
  services._qb_normalizedPluginPlist = &_qb_normalizedPluginPlist;
  Quaybell::Hooks<Quaybell::BundleReadingServices>::install(services);
}

}  // namespace

void Quaybell::Installation::installNormalizePluginDictionary() {
  ::installPluginNormalisation();
}
