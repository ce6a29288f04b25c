// The content of one string table of a bundle: strings files, the loctable
// and the cache of preferred localizations.
#include "urlproperties/QBStringsFileContent.h"

#include <vector>

#include "Kelvane/KRArray.h"
#include "Log/Log.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/database/QBContext.h"
#include "base/QBInvalidParameter.h"
#include "urlproperties/QBLocalizerSupport.h"

using namespace Quaybell::localizer;

namespace {

// Finds the strings of one table for a localization, taking them from that localization's own
// strings file or from a single loctable keyed by localization. A lookup first obtains a list
// through stringsFileContentFromBundle; queryLoadedPlist or uncheckedObjectsForKeys then compares
// that list with loctable_ to learn which of the two shapes it has. Lists for the localizations a
// caller names are kept in cache_, which is read and written on the serial IOQueue(). The loctable
// has to be looked for before the two sources are compared, because the fallback reads loctable_
// as it stands.
constexpr const char* kSourceFile = "QBStringLocalizer";

// The two joined suffixes, built once per process.
struct Suffixes {
  kr::Ref<KRStringRef> product, platform, productPlatform, platformProduct;
};
// If both suffix calls give null, the parts are "~" and "-haldenos", which join to "~-haldenos"
// and "-haldenos~". The first caller initialises the static and the language makes other threads
// wait for it, so no lock is needed.
const Suffixes& suffixes() {
  static const Suffixes made = [] {
    Suffixes s;
    s.product = kr::Ref<KRStringRef>(_QBGetProductNameSuffix());
    s.platform = kr::Ref<KRStringRef>(_QBGetPlatformNameSuffix());
    if (!s.product) s.product = kr::Ref<KRStringRef>(KRSTR("~"));
    if (!s.platform) s.platform = kr::Ref<KRStringRef>(KRSTR("-haldenos"));
    s.productPlatform = concat(s.product.get(), s.platform.get());
    s.platformProduct = concat(s.platform.get(), s.product.get());
    return s;
  }();
  return made;
}

KRStringRef kChinaSuffix() { return KRSTR("#CH"); }


}  // namespace

_QBStringsFileContent::_QBStringsFileContent(KRStringRef stringsFile)
    : stringsFile_(kr::adopt(KRStringCreateCopy(nullptr, stringsFile))),
      isInfoPlist_(stringsFile && KREqual(stringsFile, KRSTR("InfoPlist"))),
      cache_(newMutableDictionary()) {}

const dispatch::Queue& _QBStringsFileContent::IOQueue() {
  static const dispatch::Queue queue = dispatch::Queue::serial("com.orvane.quaybell.localization-io");
  return queue;
}

// The first accepted candidate ends the walk. With the fallback suffixes, "Name" is tried as
// "Name~-haldenos", "Name-haldenos~", "Name-haldenos", "Name~" and then "Name". A joined string
// lives just for its call to accept, so a callback that wants to keep it must take its own
// reference.
void _QBStringsFileContent::enumerateProductPlatformKeySuffixes(KRStringRef s,
                                                                const std::function<bool(KRStringRef)>& accept) {
  const Suffixes& x = suffixes();
  for (KRStringRef suffix : {x.productPlatform.get(), x.platformProduct.get(), x.platform.get(), x.product.get()})
    if (accept(concat(s, suffix).get())) return;
  (void)accept(s);
}

_QBStringsFileContent::ListRef _QBStringsFileContent::getStringsFileContentInBundle(KRBundleRef bundle,
                                                                                   KRStringRef locale,
                                                                                   KRStringRef extension) const {
  kr::Ref<KRURLRef> url =
      kr::adopt(KRBundleCopyResourceURLForLocalization(bundle, stringsFile_.get(), extension, nullptr, locale));
  // A missing file is an ordinary result here: null lets the caller move on to its next source.
  if (!url) return nullptr;
  QB_LOG_DEBUG(_QBDefaultLog(), "reading %@ for %@", kr::Ref<KRStringRef>(kr::adopt(KRURLCopyLastPathComponent(url.get()))).get(),
               locale ? static_cast<KRTypeRef>(locale) : KRSTR("(none)"));
  return _QBLazyPropertyList::lazyPropertyListWithPropertyListURL(url.get());
}

void _QBStringsFileContent::loadLoctableIfNecessaryFromBundle(KRBundleRef bundle) const {
  // The flag belongs to this object, so the first bundle passed in decides the loctable for good,
  // and a bundle without one is remembered as well. No locale is given because the one file covers
  // many localizations.
  std::call_once(loctableOnce_, [&] { loctable_ = getStringsFileContentInBundle(bundle, nullptr, KRSTR("loctable")); });
}

// Call loadLoctableIfNecessaryFromBundle first: this method reads loctable_ without loading it,
// and would otherwise give the empty list for a localization that lives in the loctable. A
// returned loctable is the whole file, so the caller still has to pick the localization out of it.
_QBStringsFileContent::ListRef _QBStringsFileContent::getStringsFileContentAfterLocTableLoadedInBundle(
    KRBundleRef bundle, KRStringRef locale) const {
  QB_REQUIRE_PARAMETER(bundle != nullptr, "bundle != NULL", kSourceFile);
  QB_REQUIRE_PARAMETER(locale != nullptr, "localeCode != nil", kSourceFile);
  if (ListRef own = getStringsFileContentInBundle(bundle, locale, KRSTR("strings"))) return own;
  if (loctable_) return loctable_;
  return ListRef(_QBLazyPropertyListGetSharedEmptyPropertyList());
}

_QBStringsFileContent::ListRef _QBStringsFileContent::stringsFileContentFromBundle(KRBundleRef bundle,
                                                                                  KRStringRef locale,
                                                                                  KRArrayRef cacheLocalizations) const {
  if (!bundle || !locale) return nullptr;
  const dispatch::Queue& queue = IOQueue();
  // The reference is taken while still on the queue, so the list stays alive after the block
  // returns. This first look does not consult cacheLocalizations: a localization stored earlier,
  // by prewarming for example, is also served to callers that did not list it.
  ListRef cached = queue.sync([&] {
    return ListRef(static_cast<const _QBLazyPropertyList*>(KRDictionaryGetValue(cache_.get(), locale)));
  });
  if (cached) return cached;
  auto loader = [&]() -> ListRef {
    loadLoctableIfNecessaryFromBundle(bundle);
    return getStringsFileContentAfterLocTableLoadedInBundle(bundle, locale);
  };
  const bool cacheIt = cacheLocalizations &&
                       KRArrayContainsValue(cacheLocalizations, KRRangeMake(0, KRArrayGetCount(cacheLocalizations)), locale);
  // A load that will not be cached runs on the calling thread, off the queue, so its file access
  // does not hold up other lookups. A null cacheLocalizations ends here too.
  if (!cacheIt) return loader();
  // Looked up again on the queue: another thread may have loaded it since.
  return queue.sync([&]() -> ListRef {
    if (const void* present = KRDictionaryGetValue(cache_.get(), locale))
      return ListRef(static_cast<const _QBLazyPropertyList*>(present));
    // Loading inside the block means that two threads asking for the same localization read it
    // once. The loader must therefore not call sync on IOQueue() itself, which would deadlock on a
    // serial queue.
    ListRef loaded = loader();
    if (loaded) KRDictionarySetValue(cache_.get(), locale, loaded.get());
    return loaded;
  });
}

kr::Ref<KRDictionaryRef> _QBStringsFileContent::subscriptLoctableWithLocale(KRStringRef locale) const {
  if (!loctable_ || !locale) return nullptr;
  kr::Ref<KRDictionaryRef> found;
  enumerateProductPlatformKeySuffixes(locale, [&](KRStringRef candidate) {
    kr::Ref<const kr::Object> value = loctable_->objectForKey(candidate, RZClass::dictionary());
    // An entry of another type is refused and the walk goes on. If "fr~" held a string and "fr" a
    // dictionary, "fr" would be used.
    if (!asDictionary(value.get())) return false;
    found = kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(value.get())));
    return true;
  });
  return found;
}

kr::Ref<KRStringRef> _QBStringsFileContent::queryLoadedPlist(const _QBLazyPropertyList* list, KRStringRef key,
                                                             KRStringRef locale) const {
  if (!list || !key) return nullptr;
  // Pointer identity tells the two shapes apart: the loctable maps a localization to its table,
  // while a strings file maps keys straight to values.
  if (loctable_ && list == loctable_.get()) {
    kr::Ref<KRDictionaryRef> sub = subscriptLoctableWithLocale(locale);
    if (!sub) return nullptr;
    auto stringFor = [&](KRStringRef k) -> KRStringRef {
      KRTypeRef v = KRDictionaryGetValue(sub.get(), k);
      return v && KRGetTypeID(v) == KRStringGetTypeID() ? static_cast<KRStringRef>(v) : nullptr;
    };
    if (!isInfoPlist_) return kr::Ref<KRStringRef>(stringFor(key));
    kr::Ref<KRStringRef> found;
    // A candidate whose value is not a string counts as absent, so a less specific one can still
    // answer. The reference taken in found keeps the string alive after sub is released.
    enumerateProductPlatformKeySuffixes(key, [&](KRStringRef candidate) {
      found = kr::Ref<KRStringRef>(stringFor(candidate));
      return bool(found);
    });
    return found;
  }
  kr::Ref<const kr::Object> value = list->objectForKey(key, RZClass::string());
  if (!asString(value.get())) return nullptr;
  return kr::Ref<KRStringRef>(static_cast<KRStringRef>(static_cast<KRTypeRef>(value.get())));
}

kr::Ref<KRStringRef> _QBStringsFileContent::stringForString(KRStringRef key, KRStringRef locale, KRBundleRef bundle,
                                                            KRArrayRef cacheLocalizations) const {
  ListRef content = stringsFileContentFromBundle(bundle, locale, cacheLocalizations);
  if (!content) return nullptr;
  // In the China region "Greeting#CH" is asked for before "Greeting", and an absent variant falls
  // through to the plain key. In an InfoPlist loctable the other suffixes come after "#CH", as in
  // "Greeting#CH-haldenos".
  if (__QBDefaultsGetSharedInstance()->isRegionChina())
    if (kr::Ref<KRStringRef> china = queryLoadedPlist(content.get(), concat(key, kChinaSuffix()).get(), locale))
      return china;
  return queryLoadedPlist(content.get(), key, locale);
}

kr::Ref<KRDictionaryRef> _QBStringsFileContent::uncheckedObjectsForKeys(KRSetRef keys, KRStringRef locale,
                                                                        KRBundleRef bundle,
                                                                        KRArrayRef cacheLocalizations) const {
  ListRef content = stringsFileContentFromBundle(bundle, locale, cacheLocalizations);
  if (!content) return nullptr;
  if (!loctable_ || content.get() != loctable_.get()) {
    if (keys) return content->uncheckedObjectsForKeys(keys);
    return content->propertyList();
  }
  kr::Ref<KRDictionaryRef> sub = subscriptLoctableWithLocale(locale);
  if (!isInfoPlist_) return sub ? sub : kr::Ref<KRDictionaryRef>(newMutableDictionary().get());
  kr::Ref<KRMutableDictionaryRef> out = newMutableDictionary();
  const KRIndex count = keys ? KRSetGetCount(keys) : 0;
  std::vector<const void*> list(static_cast<size_t>(count));
  if (count) KRSetGetValues(keys, list.data());
  for (const void* raw : list) {
    const KRStringRef key = static_cast<KRStringRef>(raw);
    if (!sub || !key || KRGetTypeID(key) != KRStringGetTypeID()) continue;
    enumerateProductPlatformKeySuffixes(key, [&](KRStringRef candidate) {
      KRTypeRef value = KRDictionaryGetValue(sub.get(), candidate);
      if (!value) return false;
      // The value goes in under the key that was asked for, not the suffixed name it was found
      // under. Asking for "Name" when the table has "Name~" gives an entry "Name"; a key without a
      // match is left out.
      KRDictionarySetValue(out.get(), key, value);
      return true;
    });
  }
  return kr::Ref<KRDictionaryRef>(out.get());
}

void _QBStringsFileContent::prewarmAllLocalizationsWithBundle(KRBundleRef bundle, KRArrayRef localizations) const {
  if (!bundle) return;
  loadLoctableIfNecessaryFromBundle(bundle);
  if (loctable_) {
    loctable_->prewarm();
    return;
  }
  const KRIndex count = localizations ? KRArrayGetCount(localizations) : 0;
  auto body = [&](size_t i) {
    KRTypeRef value = KRArrayGetValueAtIndex(localizations, KRIndex(i));
    if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return;
    const KRStringRef locale = static_cast<KRStringRef>(value);
    ListRef content = getStringsFileContentAfterLocTableLoadedInBundle(bundle, locale);
    if (!content) return;
    content->prewarm();
    // Parsing is done before this block, so the queue is held just for the dictionary write, which
    // must not overlap with other bodies running in parallel. A localization without a file is
    // stored too, as the shared empty list.
    IOQueue().sync([&] { KRDictionarySetValue(cache_.get(), locale, content.get()); });
  };
  const bool serially = _QBContextIsCurrentThreadInitializing() || _QBDatabaseGetNoServerLock() != nullptr;
  if (serially) {
    for (KRIndex i = 0; i < count; ++i) body(size_t(i));
    return;
  }
  // The call returns after the last body has finished, which keeps the locals captured by
  // reference valid. A count of 0 runs no body.
  dispatch::apply(size_t(count), dispatch::globalQueue(dispatch::QoS::Unspecified), body);
}

std::string _QBStringsFileContent::debugDescription() const {
  // The names are copied into std::string on the queue, so the joining below needs no access to
  // cache_. Calling this from a block already on IOQueue() would deadlock.
  std::vector<std::string> names = IOQueue().sync([&] {
    std::vector<std::string> out;
    const KRIndex n = KRDictionaryGetCount(cache_.get());
    std::vector<const void*> keys(static_cast<size_t>(n));
    if (n) KRDictionaryGetKeysAndValues(cache_.get(), keys.data(), nullptr);
    for (const void* k : keys) out.emplace_back(kr::utf8(static_cast<KRStringRef>(k)));
    return out;
  });
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
  char head[64];
  snprintf(head, sizeof head, "<_QBStringsFileContent %p> { ", static_cast<const void*>(this));
  return std::string(head) + std::to_string(names.size()) + " localizations loaded: " + joined + " }";
}
