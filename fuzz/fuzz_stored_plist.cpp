// Stored property-list data from a store that is not trusted: restoring,
// making a hint, reading values with and without it (fast and slow paths),
// and the whole dictionary through the hint. Whatever restores must compact
// and restore to the same dictionary; values read through a hint must be
// those read without one, again from its cache, and from its complete
// dictionary once it has one. A hint that reads the keys in place must hold
// the reader's key set and answer every key, alone and several at once, as a
// hint made from that set.
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "tables/QBPlist.h"
#include "tables/QBPlistCommonStrings.h"
#include "tables/QBPlistHint.h"
#include "FuzzCheck.h"

namespace {

bool hasColon(KRStringRef key) { return kr::utf8(key).find(':') != std::string_view::npos; }

// Keys worth asking for: fixed ones, common strings, and the stored keys in
// both forms; those with a colon (the slow path) apart from the others.
struct Requests {
  kr::Ref<KRSetRef> plain, colons;
};

Requests requestedKeys(KRSetRef stored) {
  std::vector<kr::Ref<KRStringRef>> keys = {kr::makeString("a"), kr::makeString(""), kr::makeString("Missing"),
                                            kr::makeString("a:b")};
  for (size_t i : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(255), size_t(256)})
    keys.push_back(kr::makeString(kQBPlistCommonStrings[i]));
  std::vector<const void*> storedKeys(size_t(stored ? KRSetGetCount(stored) : 0));
  if (!storedKeys.empty()) KRSetGetValues(stored, storedKeys.data());
  for (const void* key : storedKeys) {
    if (KRGetTypeID(key) != KRStringGetTypeID()) continue;
    keys.emplace_back(static_cast<KRStringRef>(key));
    keys.push_back(_QBPlistRestoreString(static_cast<KRStringRef>(key)));
  }
  std::vector<const void*> plain, colons;
  for (const auto& key : keys) (hasColon(key.get()) ? colons : plain).push_back(key.get());
  return {kr::adopt(KRSetCreate(nullptr, plain.data(), KRIndex(plain.size()), &kKRTypeSetCallBacks)),
          kr::adopt(KRSetCreate(nullptr, colons.data(), KRIndex(colons.size()), &kKRTypeSetCallBacks))};
}

kr::Ref<KRDictionaryRef> values(KRDataRef data, KRSetRef keys, _QBPlistHint* hint) {
  kr::Ref<KRDictionaryRef> result = kr::adopt(_QBPlistDataGetValuesForKeys(data, keys, hint));
  check(result != nullptr);
  return result;
}

// Every key that both dictionaries hold has equal values in them.
bool agree(KRDictionaryRef a, KRDictionaryRef b) {
  bool same = true;
  KRDictionaryApplyBlock(a, [&](const void* key, const void* value) {
    const void* other = KRDictionaryGetValue(b, key);
    same = same && (!other || KREqual(value, other));
    return same;
  });
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(size)));

  kr::Ref<KRDictionaryRef> restored = kr::adopt(_QBPlistRestore(data.get()));
  if (restored) {
    kr::Ref<KRDataRef> stored = kr::adopt(_QBPlistCompact(restored.get()));
    check(stored != nullptr);
    kr::Ref<KRDictionaryRef> back = kr::adopt(_QBPlistRestore(stored.get()));
    check(back && KREqual(back.get(), restored.get()));
  }

  kr::Ref<_QBPlistHint> hint = kr::Ref<_QBPlistHint>::adopt(_QBPlistDataGetHint(data.get()));
  Requests keys = requestedKeys(hint ? hint->keys() : nullptr);
  kr::Ref<KRDictionaryRef> without = values(data.get(), keys.plain.get(), nullptr);
  (void)values(data.get(), keys.colons.get(), nullptr);
  const bool compacted = _QBPlistDataIsBinary(data.get());
  kr::Ref<KRDataRef> body = compacted ? _QBPlistGetSubdataForFCF(data.get()) : data;
  kr::Ref<KRSetRef> readerKeys = kr::adopt(_KRPropertyListCopyTopLevelKeys(nullptr, body.get(), 0, nullptr, nullptr));
  check(!hint == !readerKeys);
  if (!hint) return 0;
  check(KREqual(hint->keys(), readerKeys.get()));
  for (KRSetRef set : {keys.plain.get(), keys.colons.get()}) {
    std::vector<const void*> asked(size_t(KRSetGetCount(set)));
    if (!asked.empty()) KRSetGetValues(set, asked.data());
    for (const void* key : asked) {
      kr::Ref<_QBPlistHint> inPlace = kr::Ref<_QBPlistHint>::adopt(_QBPlistDataGetHint(data.get()));
      kr::Ref<_QBPlistHint> fromKeys = _QBPlistHint::initWithKeys(readerKeys.get(), compacted);
      for (int pass = 0; pass < 2; ++pass) {
        kr::Ref<KRTypeRef> got =
            kr::adopt(_QBPlistDataGetValueForKey(data.get(), static_cast<KRStringRef>(key), inPlace.get()));
        kr::Ref<KRTypeRef> expected =
            kr::adopt(_QBPlistDataGetValueForKey(data.get(), static_cast<KRStringRef>(key), fromKeys.get()));
        check(!got == !expected);
        check(!got || KREqual(got.get(), expected.get()));
      }
    }
  }

  // Several keys at once answer the same through a hint read in place as
  // through one made from the reader's key set.
  for (KRSetRef set : {keys.plain.get(), keys.colons.get()}) {
    kr::Ref<_QBPlistHint> inPlace = kr::Ref<_QBPlistHint>::adopt(_QBPlistDataGetHint(data.get()));
    kr::Ref<_QBPlistHint> fromKeys = _QBPlistHint::initWithKeys(readerKeys.get(), compacted);
    check(KREqual(values(data.get(), set, inPlace.get()).get(), values(data.get(), set, fromKeys.get()).get()));
  }

  // A filtered parse takes all the keys it reads or none (one damaged value
  // fails it), so readings of different key sets agree wherever both found
  // a value.
  kr::Ref<KRDictionaryRef> with = values(data.get(), keys.plain.get(), hint.get());
  check(agree(with.get(), without.get()));
  check(KREqual(values(data.get(), keys.plain.get(), hint.get()).get(), with.get()));
  (void)values(data.get(), keys.colons.get(), hint.get());
  std::vector<const void*> plain(size_t(KRSetGetCount(keys.plain.get())));
  if (!plain.empty()) KRSetGetValues(keys.plain.get(), plain.data());
  for (const void* key : plain) {
    kr::Ref<KRTypeRef> one = kr::adopt(_QBPlistDataGetValueForKey(data.get(), static_cast<KRStringRef>(key), hint.get()));
    const void* inSet = KRDictionaryGetValue(with.get(), key);
    check(!inSet || (one && KREqual(one.get(), inSet)));
  }
  kr::Ref<_QBPlistHint> copy = kr::Ref<_QBPlistHint>::adopt(_QBPlistHintCopy(hint.get()));
  check(copy != nullptr);

  kr::Ref<KRDictionaryRef> whole = kr::adopt(_QBPlistDataGetDictionary(data.get(), hint.get()));
  check(!whole == !restored);
  if (!whole) return 0;
  check(KREqual(whole.get(), restored.get()));
  (void)values(data.get(), keys.plain.get(), hint.get());
  return 0;
}
