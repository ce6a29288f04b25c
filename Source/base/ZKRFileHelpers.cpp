// ZKRFileHelpers.cpp — bundles in a folder, relative paths, folder walks.
#include "base/ZKRFileHelpers.h"

#include "base/QBBundleObjects.h"
#include "base/QBInvalidParameter.h"

#include "Quaybell/base/QBLogging.h"

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZFileManager.h"

#include <string>
#include <string_view>

namespace {

// A property that cannot be read counts as "not a directory", so the caller skips the item.
bool isDirectory(KRURLRef url) {
  KRTypeRef value = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url, kKRURLIsDirectoryKey, &value, nullptr)) return false;
  // Takes over the reference the copy call returned, so that it is released on return.
  kr::Ref<KRTypeRef> held = kr::adopt(value);
  // Compares by pointer with the shared true object; a null value therefore gives false.
  return value == static_cast<KRTypeRef>(kKRBooleanTrue);
}

}  // namespace

// The caller owns the returned array, which is empty rather than null when nothing qualifies. The
// extension is tested on the URL before the directory property is read, and a bundle is made only
// for items that pass both.
KRMutableArrayRef ZKRBundleCreateBundlesFromDirectory(KRAllocatorRef allocator, KRURLRef directoryURL,
                                                      KRStringRef extension) {
  const Log::Handle* log = _QBDefaultLog();
  KRMutableArrayRef bundles = KRArrayCreateMutable(allocator, 0, &kKRTypeArrayCallBacks);
  // Asks the walk for the same property that isDirectory reads for each item.
  const void* keyValues[] = {kKRURLIsDirectoryKey};
  kr::Ref<KRArrayRef> keys = kr::adopt(KRArrayCreate(nullptr, keyValues, 1, &kKRTypeArrayCallBacks));
  kr::Ref<RZDirectoryEnumerator> walk = RZFileManager::defaultManager()->enumeratorAtURL(
      directoryURL, keys, RZDirectoryEnumerationSkipsSubdirectoryDescendants,
      [&](KRURLRef url, const RZError* error) {
        QB_LOG_DEFAULT(log, "Non-fatal error enumerating at %{private}@, continuing: %{public}@", url, error);
        // True tells the enumerator to go on after the error.
        return true;
      });
  const Quaybell::BundleObjects& objects = Quaybell::bundleObjects();
  // If no enumerator could be made, the loop is skipped and the empty array is returned.
  while (walk) {
    kr::Ref<KRURLRef> item = walk->nextObject();
    if (!item) break;
    if (extension) {
      kr::Ref<KRStringRef> itemExtension = kr::adopt(KRURLCopyPathExtension(item));
      // An item without an extension fails when one is wanted; testing for null first keeps it out
      // of the comparison.
      if (!itemExtension || KRStringCompare(itemExtension, extension, kKRCompareCaseInsensitive) != kKRCompareEqualTo) {
        QB_LOG_DEBUG(log,
                     "Skipping %{private}@ during enumeration because its extension (%{private}@) does not match the "
                     "one we want (%{private}@)",
                     item, itemExtension, extension);
        continue;
      }
    }
    if (!isDirectory(item)) {
      QB_LOG_DEBUG(log, "Skipping %{private}@ during enumeration because it is not a directory", item);
      continue;
    }
    kr::Ref<KRTypeRef> bundle = kr::adopt(objects.createUnique(allocator, item));
    if (!bundle || !objects.identifier(bundle)) {
      QB_LOG_DEBUG(log, "Skipping %{private}@ during enumeration because we couldn't make a bundle from it", item);
      continue;
    }
    // The array takes its own reference through its callbacks, so the local one can be dropped at
    // the end of each turn.
    KRArrayAppendValue(bundles, bundle);
  }
  QB_LOG_DEBUG(log, "Found bundles in %{private}@: %{private}@", directoryURL, static_cast<KRArrayRef>(bundles));
  return bundles;
}

KRStringRef ZKRURLCopyRelativeFileSystemPath(KRURLRef baseURL, KRURLRef url, KRURLPathStyle pathStyle) {
  if (!baseURL || !url) return nullptr;
  kr::Ref<KRURLRef> absoluteBase = kr::adopt(KRURLCopyAbsoluteURL(baseURL));
  kr::Ref<KRURLRef> absoluteURL = kr::adopt(KRURLCopyAbsoluteURL(url));
  kr::Ref<KRStringRef> basePath = absoluteBase ? kr::adopt(KRURLCopyFileSystemPath(absoluteBase, pathStyle)) : nullptr;
  kr::Ref<KRStringRef> path = absoluteURL ? kr::adopt(KRURLCopyFileSystemPath(absoluteURL, pathStyle)) : nullptr;
  if (!basePath || !path) return nullptr;

  // The views point into basePath and path, which must stay held while the views are in use.
  const std::string_view base = kr::utf8(basePath), full = kr::utf8(path);
  // An exact byte comparison, so case matters: "/A/b" is no base of "/a/b/c".
  if (base.size() > full.size() || full.compare(0, base.size(), base) != 0) return nullptr;
  std::string rest(full.substr(base.size()));
  if (!rest.empty()) {
    // With base "/a/b", "/a/b/c" leaves "/c" and gives "c", while "/a/bc" leaves "c" and is
    // refused. Base "/" with "/a" leaves "a", which is accepted because the base itself ends in
    // "/". The empty test guards back(), which is undefined on an empty string.
    if (rest.front() == '/')
      rest.erase(0, 1);
    else if (base.empty() || base.back() != '/')
      return nullptr;  // the base ends inside one of the URL's components
  }
  // A directory URL whose path is "/a/b/c" gives "c/" relative to "/a/b". A rest that already ends
  // in "/" is left as it is.
  if (KRURLHasDirectoryPath(url) && (rest.empty() || rest.back() != '/')) rest += '/';
  // Hands the string's reference to the caller, who must release it.
  return kr::makeString(rest).leak();
}

void ZKRURLEnumerate(KRURLRef directoryURL, KRURLEnumeratorOptions options, KRArrayRef propertyKeys,
                     const ZKRURLEnumerateBlock& block) {
  QB_REQUIRE_PARAMETER(directoryURL != nullptr, "inURL != nil", "KRUtils");
  QB_REQUIRE_PARAMETER(static_cast<bool>(block), "inBlock != nil", "KRUtils");
  kr::Ref<KRURLEnumeratorRef> enumerator =
      kr::adopt(KRURLEnumeratorCreateForDirectoryURL(nullptr, directoryURL, options, propertyKeys));
  // Without an enumerator the function returns quietly and the block is never called.
  if (!enumerator) return;
  const Log::Handle* log = _QBDefaultLog();
  bool stop = false;
  // The loop ends only at the enumerator's end result or when the block sets stop; errors and
  // unexpected results just lead to the next request.
  while (!stop) {
    KRURLRef url = nullptr;
    KRErrorRef error = nullptr;
    const KRURLEnumeratorResult result = KRURLEnumeratorGetNextURL(enumerator, &url, &error);
    switch (result) {
      case kKRURLEnumeratorSuccess:
        block(enumerator, url, nullptr, &stop);
        break;
      case kKRURLEnumeratorEnd:
        stop = true;
        break;
      case kKRURLEnumeratorError:
        QB_LOG_ERROR(log, "Error (non-fatal) enumerating %{private}@: %{public}@", directoryURL, error);
        block(enumerator, nullptr, error, &stop);
        break;
      case kKRURLEnumeratorDirectoryPostOrderSuccess:
        break;
      default:
        QB_LOG_DEBUG(log, "Unexpected KRURLEnumeratorResult when enumerating %{private}@: %lli", directoryURL,
                     static_cast<long long>(result));
        break;
    }
  }
}

KRMutableArrayRef ZKRURLCopyNamesWithSuffix(KRURLRef directoryURL, KRStringRef suffix, bool removeSuffix) {
  KRMutableArrayRef names = nullptr;
  ZKRURLEnumerate(directoryURL, kKRURLEnumeratorDefaultBehavior, nullptr,
                  [&](KRURLEnumeratorRef, KRURLRef url, KRErrorRef, bool*) {
                    // An error call carries no URL. ZKRURLEnumerate has already logged it, so it
                    // is passed over here.
                    if (!url) return;
                    KRTypeRef value = nullptr;
                    if (!KRURLCopyResourcePropertyForKey(url, kKRURLNameKey, &value, nullptr)) return;
                    kr::Ref<KRTypeRef> held = kr::adopt(value);
                    const kr::String* name = kr::as<kr::String>(value);
                    if (!name || !KRStringHasSuffix(name, suffix)) return;
                    kr::Ref<KRStringRef> entry(name);
                    if (removeSuffix) {
                      // The suffix test above keeps this length from going negative. "a.strings"
                      // without ".strings" is 9 − 8 = 1 character, "a"; a name equal to the suffix
                      // leaves an empty string.
                      const KRRange stem = KRRangeMake(0, KRStringGetLength(name) - KRStringGetLength(suffix));
                      // If the shortened string cannot be made, the full name is kept as the
                      // entry.
                      if (kr::Ref<KRStringRef> shortened = kr::adopt(KRStringCreateWithSubstring(nullptr, name, stem)))
                        entry = shortened;
                    }
                    // Created at the first match, which is why no match returns null.
                    if (!names) names = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
                    KRArrayAppendValue(names, entry);
                  });
  return names;
}
