// The machinery shared by arrays, dictionaries, sets and ordered sets: the
// callbacks that manage their values, the base class that bounds nesting in
// comparisons and descriptions and destroys nested collections without
// recursion, and the hash table behind dictionaries and sets. Not exported.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "KRCollectionAdoption.h"
#include "KRValueSupport.h"

#include <string>
#include <vector>

namespace kr {

// The standard callbacks of core-object values (the members of the exported
// kKRType... records).
const void* standardRetain(KRAllocatorRef allocator, const void* value);
void standardRelease(KRAllocatorRef allocator, const void* value);
KRStringRef standardCopyDescription(const void* value);
::Boolean standardEqual(const void* a, const void* b);
KRHashCode standardHash(const void* value);

// The callbacks of a collection's values or keys, taken from any of the public
// records (they share their first members). Missing members mean raw pointers.
struct ValueCallbacks {
  KRArrayRetainCallBack retain = nullptr;
  KRArrayReleaseCallBack release = nullptr;
  KRArrayCopyDescriptionCallBack copyDescription = nullptr;
  KRArrayEqualCallBack equal = nullptr;
  KRSetHashCallBack hash = nullptr;

  static ValueCallbacks from(const KRArrayCallBacks* r) noexcept {
    return r ? ValueCallbacks{r->retain, r->release, r->copyDescription, r->equal, nullptr} : ValueCallbacks{};
  }
  static ValueCallbacks from(const KRDictionaryValueCallBacks* r) noexcept {
    return r ? ValueCallbacks{r->retain, r->release, r->copyDescription, r->equal, nullptr} : ValueCallbacks{};
  }
  static ValueCallbacks from(const KRDictionaryKeyCallBacks* r) noexcept {
    return r ? ValueCallbacks{r->retain, r->release, r->copyDescription, r->equal, r->hash} : ValueCallbacks{};
  }
  static ValueCallbacks from(const KRSetCallBacks* r) noexcept {
    return r ? ValueCallbacks{r->retain, r->release, r->copyDescription, r->equal, r->hash} : ValueCallbacks{};
  }

  // The standard callbacks are applied to the objects directly.
  const void* retained(const void* v) const {
    if (retain == standardRetain && v) {
      static_cast<const Object*>(v)->retain();
      return v;
    }
    return retain ? retain(kKRAllocatorDefault, v) : v;
  }
  void dispose(const void* v) const {
    if (release == standardRelease) static_cast<const Object*>(v)->release();
    else if (release) release(kKRAllocatorDefault, v);
  }
  // The standard callbacks are called directly on the objects: look-ups
  // spend their time in the keys' own hash and equality, not in calls.
  bool same(const void* a, const void* b) const {
    if (a == b) return true;
    if (equal == standardEqual) {
      auto* x = static_cast<const Object*>(a);
      auto* y = static_cast<const Object*>(b);
      return x && y && x->typeID() == y->typeID() && x->equals(*y);
    }
    return equal && equal(a, b);
  }
  KRHashCode hashOf(const void* v) const {
    if (hash == standardHash) return static_cast<const Object*>(v)->hash();
    return hash ? hash(v) : mixHash(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)));
  }
};

// Counts the nesting of comparisons and descriptions on this thread: beyond
// kMaxNesting levels, collections compare by identity and describe as "…".
class NestingGuard {
 public:
  static constexpr int kMaxNesting = 512;
  NestingGuard() noexcept;
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  bool ok_;
};

// The base of the four collection classes.
class Collection : public Object {
 public:
  Collection(KRTypeID type, bool isMutable) noexcept : Object(type), mutable_(isMutable) {}
  bool isMutable() const noexcept { return mutable_; }

  // Appends the description; lines after the first are indented by indent
  // spaces, nested values by four more.
  virtual void describe(std::string& out, int indent) const = 0;
  // describe() within the nesting bound.
  void describeNested(std::string& out, int indent) const;
  KRStringRef copyDescription() const final;

  // True for arrays, dictionaries, sets and ordered sets.
  static bool isCollectionType(KRTypeID type) noexcept;

 protected:
  // Releases every value; called once, just before the object is deleted.
  virtual void releaseContents() noexcept = 0;
  // Queues the collection for destruction on this thread: the values of a
  // collection are released only after the collection that held it is done,
  // so that deeply nested collections never recurse.
  void destroy() const noexcept final;

 private:
  Collection* nextPending_ = nullptr;
  bool mutable_;
};

// Appends the description of one value held with callbacks cb.
void appendValueDescription(std::string& out, const void* value, const ValueCallbacks& cb, int indent);
// A string as descriptions show it: bare when it is a plain word (unless
// `alwaysQuoted`), otherwise in double quotes with backslash escapes for
// quotes, backslashes and every control character, so that no text inside a
// description can break its lines or structure.
void appendStringLiteral(std::string& out, const char* s, bool alwaysQuoted = false);

// "(\n    a,\n    b\n)" with the given brackets; "()" when empty.
template <class ValueAt>
void describeList(std::string& out, int indent, const char* open, const char* close, KRIndex count,
                  const ValueCallbacks& cb, ValueAt valueAt) {
  out += open;
  if (count > 0) {
    out += '\n';
    for (KRIndex i = 0; i < count; ++i) {
      out.append(size_t(indent + 4), ' ');
      appendValueDescription(out, valueAt(i), cb, indent + 4);
      if (i + 1 < count) out += ',';
      out += '\n';
    }
    out.append(size_t(indent), ' ');
  }
  out += close;
}

// Checks that a handle is a collection of class T; for a change, also that it
// is mutable. Anything else is a programming error of the calling function.
template <class T>
const T* checked(const void* ref, const char* caller) {
  const T* p = as<T>(ref);
  if (!p) programmingError(caller, T::kWrongTypeMessage);
  return p;
}
template <class T>
T* checkedMutable(const void* ref, const char* caller) {
  const T* p = checked<T>(ref, caller);
  if (!p->isMutable()) programmingError(caller, T::kImmutableMessage);
  return const_cast<T*>(p);
}

// The immutable copy of a collection: the collection itself, retained, when it
// is immutable; otherwise copyOf(collection, false).
template <class T, class CopyOf>
const T* immutableCopy(const T* c, CopyOf copyOf) {
  if (c->isMutable()) return copyOf(c, false);
  c->retain();
  return c;
}

// An entry of a hash table: a key, its value (unused by sets) and the key's hash.
struct Entry {
  const void* key;
  const void* value;
  KRHashCode hash;
};

// A hash table that keeps its entries in the order they were added, with an
// index of open-addressed slots (linear probing, at most half full) that
// point into the entries. Removal leaves a hole in the entries, closed by a
// later compaction; removeClosing() closes it at once, for ordered sets. The
// entries and the slots share one allocation.
class HashTable {
 public:
  HashTable() noexcept = default;
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;
  HashTable(HashTable&& o) noexcept { swap(o); }
  HashTable& operator=(HashTable&& o) noexcept {
    HashTable gone(std::move(o));
    swap(gone);
    return *this;
  }
  ~HashTable();
  void swap(HashTable& o) noexcept;

  KRIndex count() const noexcept { return live_; }
  // The entries, holes included, for walking by index (0 ..< span()).
  KRIndex span() const noexcept { return KRIndex(span_); }
  const Entry& at(KRIndex i) const noexcept { return entries_[size_t(i)]; }
  Entry& at(KRIndex i) noexcept { return entries_[size_t(i)]; }
  static bool isHole(const Entry& e) noexcept { return e.key == &holeMarker; }
  // Calls f(entry) for each entry in order. f must not change the table.
  template <class F>
  void forEach(F&& f) const {
    for (size_t i = 0; i < span_; ++i)
      if (!isHole(entries_[i])) f(entries_[i]);
  }

  // The index of the entry whose key equals key (kc decides), or -1.
  KRIndex find(const void* key, KRHashCode h, const ValueCallbacks& kc) const noexcept {
    if (!slotCount_) return -1;
    size_t mask = slotCount_ - 1;
    for (size_t i = home(h);; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (!s) return -1;
      const Entry& e = entries_[s - 1];
      if (e.hash == h && kc.same(e.key, key)) return KRIndex(s - 1);
    }
  }
  // Adds an entry for a key that is not present, at the end (or at pos,
  // shifting the later entries, when the table is dense).
  void add(const void* key, const void* value, KRHashCode h);
  void insertAt(KRIndex pos, const void* key, const void* value, KRHashCode h);
  void remove(KRIndex idx);
  void removeClosing(KRIndex idx);
  void clear() noexcept;
  void reserve(KRIndex n);

 private:
  static const char holeMarker;
  size_t home(KRHashCode h) const noexcept { return size_t((uint64_t(h) * 0x9E3779B97F4A7C15ull) >> shift_); }
  void placeSlot(uint32_t entryIndex);
  void rebuildSlots(size_t slotCount);
  void growFor(KRIndex liveCount);
  // The slot count growFor settles on for liveCount entries without compacting.
  size_t slotsFor(KRIndex liveCount) const noexcept;
  // Moves to a new block of the given room, keeping the entries and, when
  // their count stays, the slots (otherwise the new slots are all empty).
  void relayout(size_t capacity, size_t slotCount);
  void roomForOneMore();

  Entry* entries_ = nullptr;    // capacity_ of them, the first span_ in use
  uint32_t* slots_ = nullptr;   // slotCount_ (a power of two, or 0): 0 empty, else an entry index + 1
  size_t span_ = 0;
  size_t capacity_ = 0;
  size_t slotCount_ = 0;
  unsigned shift_ = 63;
  KRIndex live_ = 0;
};

}  // namespace kr
