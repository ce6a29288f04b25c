// QBPlistHint.h — the plist hint of one stored datum: its top-level keys as
// stored, the values already read (keyed by the stored form of the key) and,
// once somebody needed it, the complete restored dictionary.
//
// What a hint guarantees:
// - Once complete it never changes again; an incomplete hint only grows.
//   Hints live with their owner and are never written to the database.
// - It is not thread-safe by itself: its owner serialises every call (the
//   data-backed lazy list holds its lock around each use).
// - Every value it holds is the reader's own object: nothing refers into the
//   data it was made from, so a hint stays valid when that data goes.
#pragma once

#include "Quaybell/tables/QBPlistHint.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/tables/QBPlist.h"

class _QBPlistHint final : public RZObject {
  RZ_DECLARE_CLASS(_QBPlistHint);

  // A copy of the key set, no cache, not complete.
  static kr::Ref<_QBPlistHint> initWithKeys(KRSetRef keys, bool compacted);

  KRSetRef keys() const noexcept { return keys_.get(); }
  bool keysAreCompacted() const noexcept { return keysAreCompacted_; }
  bool cachedValuesAreComplete() const noexcept { return cachedValuesAreComplete_; }

  // The whole restored dictionary when complete, else NULL (borrowed).
  KRDictionaryRef completeDictionary() const noexcept;
  // While not complete, the value cached under the key as stored; NULL when
  // complete (borrowed).
  KRTypeRef cachedValueForKey(KRStringRef key) const noexcept;
  // Ignored for a NULL key or a complete hint; a NULL value removes the entry.
  void setCachedValue(KRTypeRef value, KRStringRef key);
  // Ignored for NULL or once complete; keeps an immutable copy.
  void setCompleteDictionary(KRDictionaryRef dictionary);

  // A new hint with copies of the key set and the cache (immutable when
  // complete, mutable otherwise) and both flags.
  kr::Ref<_QBPlistHint> copyHint() const;
  kr::Ref<const RZObject> copy() const override { return copyHint(); }
  // "<class address> keys cache complete compacted".
  KRStringRef copyDebugDescription() const override;

 private:
  _QBPlistHint() noexcept = default;

  kr::Ref<KRSetRef> keys_;
  // The cache: values read so far (made on first use) until complete, then
  // only the complete dictionary.
  kr::Ref<KRMutableDictionaryRef> cachedValues_;
  kr::Ref<KRDictionaryRef> completeValues_;
  bool cachedValuesAreComplete_ = false;
  bool keysAreCompacted_ = false;
};

// One value of a property-list unit without hint (owned), or NULL.
kr::Ref<KRTypeRef> _QBPlistGetValueForKey(_QBDatabase* db, QBPlistID unit, KRStringRef key);
