// QBHookwellInfoPlist.cpp — merging an extension point's SDK dictionary into
// a plug-in's Info dictionary.
#include "tables/QBHookwellInfoPlist.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBLogging.h"

namespace {

// Merges one property list into another by copying the receiver and then walking the SDK's
// entries, so only the copy is written. For each entry the first matching rule wins: missing key,
// "Shared" arrays, nested dictionaries, and otherwise the receiver's value stays. Nested
// dictionaries go through the same public function again, so its empty-SDK and sandbox-profile
// handling applies at each level reached.
bool isOfType(const void* value, KRTypeID type) noexcept { return value && KRGetTypeID(value) == type; }

// The receiver's elements in order, then those of the SDK's it lacks.
kr::Ref<KRArrayRef> unionOf(KRArrayRef mine, KRArrayRef theirs) {
  kr::Ref<KRMutableArrayRef> both = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, mine));
  const KRIndex count = KRArrayGetCount(theirs);
  for (KRIndex i = 0; i < count; ++i) {
    const void* value = KRArrayGetValueAtIndex(theirs, i);
    // The search covers the list as it grows, so a value repeated in the SDK's array is added
    // once: [a, b] with [b, c, c] gives [a, b, c]. Repeats already in the receiver's array stay.
    if (!KRArrayContainsValue(both.get(), KRRange{0, KRArrayGetCount(both.get())}, value))
      KRArrayAppendValue(both.get(), value);
  }
  return kr::adopt(KRArrayCreateCopy(nullptr, both.get()));
}

}  // namespace

kr::Ref<KRMutableDictionaryRef> qb_resolveHookwellInfoPlistWithDictionary(KRDictionaryRef infoPlist,
                                                                          KRDictionaryRef sdkPlist) {
  kr::Ref<KRMutableDictionaryRef> merged =
      infoPlist ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, infoPlist))
                : kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                      &kKRTypeDictionaryValueCallBacks));
  // Has to come before the merge: the key then counts as missing, so a profile in the SDK
  // dictionary is taken over instead of losing to the receiver's.
  KRDictionaryRemoveValue(merged.get(), KRSTR("RZExtensionSandboxProfile"));
  if (!sdkPlist || KRDictionaryGetCount(sdkPlist) == 0) {
    QB_LOG_ERROR(_QBDefaultLog(), "Attempting to merge SDK dictionary into Hookwell plist %@ but SDK is %@", infoPlist,
                 sdkPlist);
    return merged;
  }
  KRDictionaryApplyBlock(sdkPlist, [&](const void* key, const void* theirs) {
    const void* mine = KRDictionaryGetValue(merged.get(), key);
    if (!mine) {
      KRDictionarySetValue(merged.get(), key, theirs);
    } else if (KREqual(key, KRSTR("Shared")) && isOfType(mine, KRArrayGetTypeID()) &&
               isOfType(theirs, KRArrayGetTypeID())) {
      KRDictionarySetValue(merged.get(), key,
                           unionOf(static_cast<KRArrayRef>(mine), static_cast<KRArrayRef>(theirs)).get());
    } else if (isOfType(mine, KRDictionaryGetTypeID()) && isOfType(theirs, KRDictionaryGetTypeID())) {
      kr::Ref<KRMutableDictionaryRef> inner = qb_resolveHookwellInfoPlistWithDictionary(
          static_cast<KRDictionaryRef>(mine), static_cast<KRDictionaryRef>(theirs));
      // Nested levels are stored as immutable copies; only the outermost result is mutable.
      kr::Ref<KRDictionaryRef> frozen = kr::adopt(KRDictionaryCreateCopy(nullptr, inner.get()));
      KRDictionarySetValue(merged.get(), key, frozen.get());
    }
    // Any other key present in both ("CleanTimeout" too) keeps the receiver's value.
    return true;
  });
  return merged;
}
