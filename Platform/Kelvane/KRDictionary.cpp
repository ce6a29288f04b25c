// Immutable and mutable dictionaries.
#include "Kelvane/KRDictionary.h"

#include "Kelvane/KRString.h"
#include "KRCollection.h"

#include <cstring>

namespace {

// Stores a copy of a string key, so that the key cannot change under the table.
const void* copyStringRetain(KRAllocatorRef, const void* value) {
  if (!value) kr::programmingError("KRDictionary", "NULL key in a dictionary of core objects");
  // Only strings are copied; a key of another type is stored as itself.
  if (KRGetTypeID(value) != KRStringGetTypeID()) return KRRetain(value);
  const char* text = KRStringGetCStringPtr(static_cast<KRStringRef>(value), kKRStringEncodingUTF8);
  if (!text) return KRRetain(value);
  KRStringRef copy = KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text),
                                             static_cast<KRIndex>(std::strlen(text)), kKRStringEncodingUTF8, FALSE);
  // strlen stops at the first NUL, so a string of five characters whose third is NUL would come
  // back as two; the comparison catches that. A copy that passes is already owned, and that
  // reference is the one the release callback later drops.
  if (copy && KREqual(copy, value)) return copy;
  // Not copied through its C string (a NUL inside): keep the string itself.
  if (copy) KRRelease(copy);
  return KRRetain(value);
}

}  // namespace

const KRDictionaryKeyCallBacks kKRTypeDictionaryKeyCallBacks = {
    0, kr::standardRetain, kr::standardRelease, kr::standardCopyDescription, kr::standardEqual, kr::standardHash};
// Differs from the set above only in how a key is stored. Equality and hash go by the same
// functions, so a look-up with the original string finds its copy.
const KRDictionaryKeyCallBacks kKRCopyStringDictionaryKeyCallBacks = {
    0, copyStringRetain, kr::standardRelease, kr::standardCopyDescription, kr::standardEqual, kr::standardHash};
const KRDictionaryValueCallBacks kKRTypeDictionaryValueCallBacks = {
    0, kr::standardRetain, kr::standardRelease, kr::standardCopyDescription, kr::standardEqual};

namespace kr {

// A hash table of pairs plus the callbacks that own them. The table itself only holds pointers:
// the methods here retain keys and values before they add them and dispose of them after taking
// them out. Mutability is not checked in these methods but by the helpers the public functions go
// through.
class Dictionary final : public Collection {
 public:
  static constexpr const char* kWrongTypeMessage = "not a dictionary";
  static constexpr const char* kImmutableMessage = "the dictionary is immutable";
  static KRTypeID staticTypeID() {
    static KRTypeID id = registerBuiltinClass("KRDictionary");
    return id;
  }
  Dictionary(const ValueCallbacks& keyCb, const ValueCallbacks& valueCb, bool isMutable)
      : Collection(staticTypeID(), isMutable), keyCb_(keyCb), valueCb_(valueCb) {}

  const ValueCallbacks& keyCallbacks() const noexcept { return keyCb_; }
  const ValueCallbacks& valueCallbacks() const noexcept { return valueCb_; }
  const HashTable& table() const noexcept { return table_; }
  KRIndex count() const noexcept { return table_.count(); }
  void reserve(KRIndex n) { table_.reserve(n); }

  // The result points into the table, so use it before the next change to the dictionary.
  const Entry* find(const void* key) const noexcept {
    KRIndex i = table_.find(key, keyCb_.hashOf(key), keyCb_);
    return i < 0 ? nullptr : &table_.at(i);
  }
  // Adds the pair when the key is absent; replaces the value when replace is
  // true and the key is present.
  void put(const void* key, const void* value, bool add, bool replace) {
    KRHashCode h = keyCb_.hashOf(key);
    KRIndex i = table_.find(key, h, keyCb_);
    if (i >= 0) {
      if (!replace) return;
      Entry& e = table_.at(i);
      const void* old = e.value;
      // The new value is retained before the old one is disposed of. If both are the same object
      // and the table held its last reference, the other order would destroy it. The stored key
      // object stays.
      e.value = valueCb_.retained(value);
      valueCb_.dispose(old);
    } else if (add) {
      // Passes on the hash of the caller's key, so whatever the retain callback stores must hash
      // and compare like that key.
      table_.add(keyCb_.retained(key), valueCb_.retained(value), h);
    }
  }
  // Takes over owned pairs (the dictionary is empty); see adoptDictionary.
  void adopt(const void* const* keysAndValues, KRIndex pairs, DisplacedFunction displaced, void* context) {
    table_.reserve(pairs);
    // With the standard retain the stored key is the passed object, so its reference can move
    // straight into the table. Other callbacks may store a different object, and the passed key
    // then goes back through displaced.
    const bool storesKeys = keyCb_.retain == standardRetain;
    for (KRIndex i = 0; i < pairs; ++i) {
      const void* key = keysAndValues[2 * i];
      const void* value = keysAndValues[2 * i + 1];
      KRHashCode h = keyCb_.hashOf(key);
      KRIndex at = table_.find(key, h, keyCb_);
      // For the pairs (a, 1), (b, 2), (a, 3) the third pass lands here: 1 and the second a are
      // displaced, and the dictionary ends with two entries, a holding 3.
      if (at >= 0) {
        Entry& e = table_.at(at);
        displaced(context, e.value);
        e.value = value;
        displaced(context, key);
      } else if (storesKeys) {
        table_.add(key, value, h);
      } else {
        // The stored key must be made first, because displaced may release the last reference to
        // the passed one.
        table_.add(keyCb_.retained(key), value, h);
        displaced(context, key);
      }
    }
  }
  // Copies every pair of another dictionary with the same callbacks.
  void addAll(const Dictionary& src) {
    // Adds without looking for duplicates, since keys of one dictionary already differ and their
    // hashes are stored. This dictionary must therefore be empty.
    table_.reserve(src.count());
    src.table_.forEach(
        [&](const Entry& e) { table_.add(keyCb_.retained(e.key), valueCb_.retained(e.value), e.hash); });
  }
  void remove(const void* key) {
    KRIndex i = table_.find(key, keyCb_.hashOf(key), keyCb_);
    if (i < 0) return;
    // Copies the entry out and disposes of it only after the table has let go of it, so code run
    // by a release callback no longer finds the pair.
    Entry e = table_.at(i);
    table_.remove(i);
    keyCb_.dispose(e.key);
    valueCb_.dispose(e.value);
  }
  void removeAll() noexcept {
    HashTable old;
    // Empties the table before any release callback runs; the old entries are then disposed of
    // from the local.
    std::swap(old, table_);
    dispose(old);
  }
  // Calls f(entry) for each pair in order.
  template <class F>
  void forEach(F&& f) const {
    table_.forEach(f);
  }

  bool equals(const Object& other) const noexcept override {
    const auto& o = static_cast<const Dictionary&>(other);
    // With equal counts, finding each key of this dictionary in the other is enough, and order
    // plays no part.
    if (count() != o.count()) return false;
    NestingGuard guard;
    // Comparing values can lead back here through nested dictionaries; when the guard refuses to
    // go on, the two count as unequal.
    if (!guard.ok()) return false;
    bool all = true;
    forEach([&](const Entry& e) {
      // forEach has no early exit, so after the first mismatch the remaining entries skip the
      // look-up. Keys are looked up with the other dictionary's callbacks, while values are
      // compared with this one's.
      const Entry* match = all ? o.find(e.key) : nullptr;
      all = match && valueCb_.same(e.value, match->value);
    });
    return all;
  }
  // Equal dictionaries have equal counts, so this agrees with equals and does not depend on order.
  // Dictionaries of the same size collide, and equals has to separate them.
  KRHashCode hash() const noexcept override { return KRHashCode(count()); }
  void describe(std::string& out, int indent) const override {
    out += '{';
    // An empty dictionary prints as "{}"; otherwise each pair gets its own line, four spaces
    // further in than the closing brace.
    if (count() > 0) {
      out += '\n';
      forEach([&](const Entry& e) {
        out.append(size_t(indent + 4), ' ');
        appendValueDescription(out, e.key, keyCb_, indent + 4);
        out += " = ";
        appendValueDescription(out, e.value, valueCb_, indent + 4);
        out += ";\n";
      });
      out.append(size_t(indent), ' ');
    }
    out += '}';
  }

 protected:
  void releaseContents() noexcept override { dispose(table_); }

 private:
  // Drops the references but leaves the pointers in the table, so the entries must not be used
  // afterwards.
  void dispose(const HashTable& t) const noexcept {
    t.forEach([&](const Entry& e) {
      keyCb_.dispose(e.key);
      valueCb_.dispose(e.value);
    });
  }

  HashTable table_;
  // Fixed at construction: a reference has to be released by the callbacks that retained it.
  ValueCallbacks keyCb_;
  ValueCallbacks valueCb_;
};

Dictionary* adoptDictionary(const void* const* keysAndValues, KRIndex pairs, bool isMutable,
                            const KRDictionaryKeyCallBacks* keyCallBacks, DisplacedFunction displaced,
                            void* context) {
  auto* d = new Dictionary(ValueCallbacks::from(keyCallBacks), ValueCallbacks::from(&kKRTypeDictionaryValueCallBacks),
                           isMutable);
  d->adopt(keysAndValues, pairs, displaced, context);
  return d;
}

}  // namespace kr

using kr::Dictionary;

namespace {

const Dictionary* dict(KRDictionaryRef d, const char* caller = __builtin_FUNCTION()) {
  return kr::checked<Dictionary>(d, caller);
}
Dictionary* mutableDict(KRMutableDictionaryRef d, const char* caller = __builtin_FUNCTION()) {
  return kr::checkedMutable<Dictionary>(d, caller);
}

// The copy takes over the source's callbacks and starts empty, as addAll requires.
Dictionary* copyOf(const Dictionary* src, bool isMutable) {
  auto* d = new Dictionary(src->keyCallbacks(), src->valueCallbacks(), isMutable);
  d->addAll(*src);
  return d;
}

}  // namespace

KRTypeID KRDictionaryGetTypeID(void) { return Dictionary::staticTypeID(); }

KRDictionaryRef KRDictionaryCreate(KRAllocatorRef, const void** keys, const void** values, KRIndex numValues,
                                   const KRDictionaryKeyCallBacks* keyCallBacks,
                                   const KRDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || (numValues > 0 && (!keys || !values))) return nullptr;
  auto* d = new Dictionary(kr::ValueCallbacks::from(keyCallBacks), kr::ValueCallbacks::from(valueCallBacks), false);
  d->reserve(numValues);
  // Repeated keys collapse into one entry with the last value, so the count can end below
  // numValues.
  for (KRIndex i = 0; i < numValues; ++i) d->put(keys[i], values[i], true, true);
  return d;
}

KRDictionaryRef KRDictionaryCreateCopy(KRAllocatorRef, KRDictionaryRef theDict) {
  return kr::immutableCopy(dict(theDict), copyOf);
}

KRMutableDictionaryRef KRDictionaryCreateMutable(KRAllocatorRef, KRIndex capacity,
                                                 const KRDictionaryKeyCallBacks* keyCallBacks,
                                                 const KRDictionaryValueCallBacks* valueCallBacks) {
  auto* d = new Dictionary(kr::ValueCallbacks::from(keyCallBacks), kr::ValueCallbacks::from(valueCallBacks), true);
  d->reserve(kr::hintedCapacity(capacity));
  return d;
}

KRMutableDictionaryRef KRDictionaryCreateMutableCopy(KRAllocatorRef, KRIndex capacity, KRDictionaryRef theDict) {
  Dictionary* d = copyOf(dict(theDict), true);
  // The hint comes after the copy, which has already reserved room for the source's pairs.
  d->reserve(kr::hintedCapacity(capacity));
  return d;
}

KRIndex KRDictionaryGetCount(KRDictionaryRef theDict) { return dict(theDict)->count(); }

Boolean KRDictionaryContainsKey(KRDictionaryRef theDict, const void* key) {
  // Tests for the entry, not its value, so a key stored with a null value counts as present.
  return dict(theDict)->find(key) != nullptr;
}

Boolean KRDictionaryContainsValue(KRDictionaryRef theDict, const void* value) {
  const Dictionary* d = dict(theDict);
  bool found = false;
  // Values have no index, so this walks the whole table, though comparing stops after the first
  // match.
  d->forEach([&](const kr::Entry& e) { found = found || d->valueCallbacks().same(e.value, value); });
  return found;
}

// Null means either that the key is absent or that its value is null;
// KRDictionaryGetValueIfPresent tells the two apart. The value is not retained for the caller.
const void* KRDictionaryGetValue(KRDictionaryRef theDict, const void* key) {
  const kr::Entry* e = dict(theDict)->find(key);
  return e ? e->value : nullptr;
}

// When the key is absent, *value is left as it was; a null value pointer just asks whether the key
// is there.
Boolean KRDictionaryGetValueIfPresent(KRDictionaryRef theDict, const void* key, const void** value) {
  const kr::Entry* e = dict(theDict)->find(key);
  if (!e) return FALSE;
  if (value) *value = e->value;
  return TRUE;
}

// Entry n of both arrays belongs to the same pair. Either array may be null; one that is given
// needs room for the full count.
void KRDictionaryGetKeysAndValues(KRDictionaryRef theDict, const void** keys, const void** values) {
  KRIndex n = 0;
  dict(theDict)->forEach([&](const kr::Entry& e) {
    if (keys) keys[n] = e.key;
    if (values) values[n] = e.value;
    ++n;
  });
}

void KRDictionaryApplyFunction(KRDictionaryRef theDict, KRDictionaryApplierFunction applier, void* context) {
  // The applier runs during the walk over the live table, so it must not change this dictionary.
  dict(theDict)->forEach([&](const kr::Entry& e) { applier(e.key, e.value, context); });
}

void KRDictionaryAddValue(KRMutableDictionaryRef theDict, const void* key, const void* value) {
  mutableDict(theDict)->put(key, value, true, false);
}

void KRDictionarySetValue(KRMutableDictionaryRef theDict, const void* key, const void* value) {
  mutableDict(theDict)->put(key, value, true, true);
}

void KRDictionaryReplaceValue(KRMutableDictionaryRef theDict, const void* key, const void* value) {
  mutableDict(theDict)->put(key, value, false, true);
}

void KRDictionaryRemoveValue(KRMutableDictionaryRef theDict, const void* key) { mutableDict(theDict)->remove(key); }

void KRDictionaryRemoveAllValues(KRMutableDictionaryRef theDict) { mutableDict(theDict)->removeAll(); }

bool KRDictionaryApplyBlock(KRDictionaryRef theDict, KRTypeID typeID,
                            const std::function<bool(const void* key, const void* value)>& block) {
  if (!theDict || !block) return false;
  // The block may change theDict while the loop runs. The copy keeps the set of pairs fixed and
  // holds the keys and values until the function returns.
  kr::Ref<KRDictionaryRef> copy = kr::adopt(KRDictionaryCreateCopy(nullptr, theDict));
  // All pairs in one call, rather than a look-up per key.
  auto n = size_t(KRDictionaryGetCount(copy));
  std::vector<const void*> keys(n), values(n);
  KRDictionaryGetKeysAndValues(copy, keys.data(), values.data());
  bool passed = false;
  for (size_t i = 0; i < n; ++i) {
    // A typeID of 0 turns the filter off. With a filter, null values are skipped, as they have no
    // type to ask for.
    if (typeID != 0 && (!values[i] || KRGetTypeID(values[i]) != typeID)) continue;
    passed = true;
    // The first false from the block ends the loop. The result is true only if at least one pair
    // got past the filter and the block accepted each of those, so an empty dictionary gives
    // false.
    if (!block(keys[i], values[i])) return false;
  }
  return passed;
}

bool KRDictionaryApplyBlock(KRDictionaryRef theDict,
                            const std::function<bool(const void* key, const void* value)>& block) {
  return KRDictionaryApplyBlock(theDict, 0, block);
}
