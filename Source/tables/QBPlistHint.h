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
// - A hint of binary data whose top-level keys are all strings (ASCII, or
//   UTF-16 that converts one way only) keeps the keys' UTF-8 text and the
//   numbers of their values' objects, read in place without making an object
//   per key; it finds a key in constant time and its value is decoded alone.
//   It answers exactly what a hint with a key set answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
  // The keys of binary data (from "bplist00" on) read in place, or NULL when
  // they cannot all be read so (a key that is no string, or one the reader
  // might convert otherwise, a top level that is no dictionary, damage): the
  // reader's key set then decides.
  static kr::Ref<_QBPlistHint> initInPlace(const uint8_t* bytes, size_t length, bool compacted);

  // The stored keys as a set (made on first use for a hint read in place).
  KRSetRef keys() const;
  // Whether the data holds the key in its stored form.
  bool holdsKey(KRStringRef storedKey) const noexcept;
  // Whether the hint was read in place: valueObjectsOf then names the objects.
  bool readInPlace() const noexcept { return readInPlace_; }
  // Calls visit(object) with the object number of each value stored under
  // the key, in the dictionary's order (a repeated key has several).
  template <class Visit>
  void valueObjectsOf(std::string_view storedKey, Visit visit) const;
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

  // A key read in place: its text in keyText_ and its value's object.
  struct Entry {
    uint64_t value;
    uint32_t offset;
    uint32_t length;
    uint32_t hash;
  };
  static uint32_t hashOf(std::string_view text) noexcept;
  std::string_view textOf(const Entry& entry) const noexcept { return {keyText_.data() + entry.offset, entry.length}; }

  // Made on first use when read in place.
  mutable kr::Ref<KRSetRef> keys_;
  std::string keyText_;
  std::vector<Entry> entries_;
  // Open addressing over entries_: entry index + 1, 0 for an empty slot; a
  // power of two at least twice the entries. Entries of one text lie on one
  // probe sequence in the dictionary's order.
  std::vector<uint32_t> slots_;
  bool readInPlace_ = false;
  // The cache: values read so far (made on first use) until complete, then
  // only the complete dictionary.
  kr::Ref<KRMutableDictionaryRef> cachedValues_;
  kr::Ref<KRDictionaryRef> completeValues_;
  bool cachedValuesAreComplete_ = false;
  bool keysAreCompacted_ = false;
};

template <class Visit>
void _QBPlistHint::valueObjectsOf(std::string_view storedKey, Visit visit) const {
  if (slots_.empty()) return;
  const uint32_t hash = hashOf(storedKey);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i]; i = (i + 1) & mask) {
    const Entry& entry = entries_[slots_[i] - 1];
    if (entry.hash == hash && textOf(entry) == storedKey) visit(entry.value);
  }
}

// One value of a property-list unit without hint (owned), or NULL.
kr::Ref<KRTypeRef> _QBPlistGetValueForKey(_QBDatabase* db, QBPlistID unit, KRStringRef key);
