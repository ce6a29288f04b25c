// Each localization's InfoPlist.strings, the least form of gathering a
// bundle's localized strings.
#include "tables/QBInfoPlistStrings.h"

#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRURL.h"
#include "base/QBSmallFiles.h"

namespace Quaybell {

// Gathers a bundle's InfoPlist strings into a dictionary of dictionaries and stores it in the Info
// dictionary under one key. The gathering walks the bundle's localizations, resolves each one's
// strings file to a URL and has copyStrings read and filter it. Localizations that yield nothing
// are skipped, and the caller's dictionary is written once, at the very end.
KRStringRef kQBLocalizedStringsDictionaryKey() { return KRSTR("_QBLocalizedStringsDictionary"); }

namespace {

bool isString(const void* value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

// The string-to-string entries of the strings file (none when it has none).
kr::Ref<KRDictionaryRef> copyStrings(KRURLRef url) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  // The size limit goes to the reader, and a file that gives no dictionary ends here as null,
  // which the caller treats like a localization without strings.
  kr::Ref<KRDictionaryRef> file = readDictionaryFile(std::string(kr::utf8(path)), kKRBundleMaxInfoPlistSize);
  if (!file) return nullptr;
  const KRIndex count = KRDictionaryGetCount(file);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  // Fills both arrays in step: keys[i] belongs to values[i], which the filter below relies on.
  KRDictionaryGetKeysAndValues(file, keys.data(), values.data());
  kr::Ref<KRMutableDictionaryRef> strings = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (size_t i = 0; i < keys.size(); ++i)
    if (isString(keys[i]) && isString(values[i])) KRDictionarySetValue(strings, keys[i], values[i]);
  // Null instead of an empty dictionary, so that the caller's single null test also drops files
  // whose entries were all filtered out.
  if (KRDictionaryGetCount(strings) == 0) return nullptr;
  return kr::Ref<KRDictionaryRef>(strings.get());
}

}  // namespace

bool QBGatherInfoPlistStrings(KRBundleRef bundle, KRMutableDictionaryRef info) {
  if (!bundle || !info) return false;
  kr::Ref<KRArrayRef> localizations = kr::adopt(KRBundleCopyBundleLocalizations(bundle));
  kr::Ref<KRMutableDictionaryRef> gathered = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // A bundle that gives no localizations array counts as zero turns, and the function then answers
  // false.
  for (KRIndex i = 0, n = localizations ? KRArrayGetCount(localizations) : 0; i < n; ++i) {
    auto localization = static_cast<KRStringRef>(KRArrayGetValueAtIndex(localizations, i));
    kr::Ref<KRURLRef> url = kr::adopt(
        KRBundleCopyResourceURLForLocalization(bundle, KRSTR("InfoPlist"), KRSTR("strings"), nullptr, localization));
    if (!url) continue;
    if (kr::Ref<KRDictionaryRef> strings = copyStrings(url)) KRDictionarySetValue(gathered, localization, strings);
  }
  if (KRDictionaryGetCount(gathered) == 0) return false;
  // Replaces whatever the Info dictionary already held under this key.
  KRDictionarySetValue(info, kQBLocalizedStringsDictionaryKey(), gathered);
  return true;
}

}  // namespace Quaybell
