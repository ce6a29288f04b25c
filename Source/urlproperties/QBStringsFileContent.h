// QBStringsFileContent.h — the content of one string table of one bundle,
// localization by localization: each localization's "<L>.lproj/T.strings",
// else the bundle's one "T.loctable" (top level: localization → table).
//
// What it guarantees:
// - A localization's own strings file wins; the loctable serves every
//   localization that has none; without either a localization reads as the
//   shared empty list. A file that cannot be read or does not parse, and a
//   loctable entry that is not a dictionary, read as absence.
// - For the table "InfoPlist" keys (in a loctable) and loctable localizations
//   may carry the product and platform suffixes; the most specific candidate
//   present wins (enumerateProductPlatformKeySuffixes).
// - Only the localizations in the caller's cache list are kept; their cache
//   is touched only on the process's serial queue
//   "com.orvane.quaybell.localization-io". Other localizations are read on
//   each ask. The loctable is looked for once per object.
// - Any thread may call in.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "Dispatch/Queue.h"
#include "Kelvane/KRBundle.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Quaybell/tables/QBLazyPropertyList.h"

class _QBStringsFileContent {
 public:
  using ListRef = kr::Ref<const _QBLazyPropertyList>;

  explicit _QBStringsFileContent(KRStringRef stringsFile);
  _QBStringsFileContent(const _QBStringsFileContent&) = delete;
  _QBStringsFileContent& operator=(const _QBStringsFileContent&) = delete;

  static const dispatch::Queue& IOQueue();

  // The candidates of s in order (s + product + platform, s + platform +
  // product, s + platform, s + product, s) until accept answers true.
  static void enumerateProductPlatformKeySuffixes(KRStringRef s, const std::function<bool(KRStringRef)>& accept);

  KRStringRef stringsFile() const noexcept { return stringsFile_.get(); }
  bool isInfoPlist() const noexcept { return isInfoPlist_; }

  // The key's string in localization L ("#CH" first in the China region).
  kr::Ref<KRStringRef> stringForString(KRStringRef key, KRStringRef locale, KRBundleRef bundle,
                                       KRArrayRef cacheLocalizations) const;
  // The keys that L's table holds (values of any class), or the whole table
  // for no keys; none when the table could not be read.
  kr::Ref<KRDictionaryRef> uncheckedObjectsForKeys(KRSetRef keys, KRStringRef locale, KRBundleRef bundle,
                                                   KRArrayRef cacheLocalizations) const;
  ListRef stringsFileContentFromBundle(KRBundleRef bundle, KRStringRef locale, KRArrayRef cacheLocalizations) const;
  ListRef getStringsFileContentInBundle(KRBundleRef bundle, KRStringRef locale, KRStringRef extension) const;
  ListRef getStringsFileContentAfterLocTableLoadedInBundle(KRBundleRef bundle, KRStringRef locale) const;
  void loadLoctableIfNecessaryFromBundle(KRBundleRef bundle) const;
  kr::Ref<KRDictionaryRef> subscriptLoctableWithLocale(KRStringRef locale) const;
  kr::Ref<KRStringRef> queryLoadedPlist(const _QBLazyPropertyList* list, KRStringRef key, KRStringRef locale) const;
  // Reads and parses the loctable, or else every listed localization's
  // strings file (cached), in parallel unless the calling thread initialises
  // a database context or the process works without the daemon.
  void prewarmAllLocalizationsWithBundle(KRBundleRef bundle, KRArrayRef localizations) const;

  std::string debugDescription() const;

 private:
  kr::Ref<KRStringRef> stringsFile_;
  bool isInfoPlist_ = false;
  kr::Ref<KRMutableDictionaryRef> cache_;  // localization → list; only on IOQueue()
  mutable std::once_flag loctableOnce_;
  mutable ListRef loctable_;  // written once under loctableOnce_
};
