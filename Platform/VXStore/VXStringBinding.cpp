// String-binding stores: a table whose entry block maps a key string, placed
// by its folded hash, to an array identifier.
#include "VXStore/VXStringBinding.h"

#include "Kelvane/KRArray.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"

#include "VXHash.h"
#include "VXStoreObject.h"

namespace vx {

using namespace image;

namespace {

// An entry is four words: the key's hash at 0, its string identifier at 4, the array identifier at
// 8 and the payload offset of the key's text at 12. A zero identifier marks the slot empty.
auto bindingUsed = [](const uint8_t* e) { return ld32(e + 4) != 0; };
auto bindingHome = [](const uint8_t* e) { return ld32(e); };

// The text of an entry's key: where the entry says it lies when the block
// there is that string's, else through the string table.
bool keyText(const Store& s, const uint8_t* e, StringRef* out) {
  VXStringID key = ld32(e + 4);
  uint32_t payload = ld32(e + 12);
  // A payload offset smaller than a block header would wrap below zero in the subtraction, so it
  // is ruled out first.
  const uint8_t* b = payload >= kBlockHeaderSize ? s.at(payload - kBlockHeaderSize, kBlockHeaderSize) : nullptr;
  // The block header must carry the string table's unit tag and this very identifier; a stale
  // offset fails here and falls through to stringAt.
  if (b && ld32(b + 4) == blockTag(kBlockUnit, kStringsIndex) && ld32(b + 8) == key) {
    uint32_t length = ld32(b + 12);
    // Requiring more than the prefix leaves at least the terminator, so the text length computed
    // below cannot wrap; an empty string gives 0.
    const uint8_t* p = length > kStringPrefix ? s.at(payload, length) : nullptr;
    if (p && p[length - 1] == 0) {
      *out = {reinterpret_cast<const char*>(p + kStringPrefix), length - kStringPrefix - 1, ld32(p + 4), payload};
      return true;
    }
  }
  return s.stringAt(key, out);
}

bool sameText(const StringRef& a, const StringRef& b, bool caseInsensitive) {
  if (caseInsensitive) return equalFolded(a.text, a.length, b.text, b.length);
  return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

}  // namespace

// Linear probing from the hash's home slot, wrapping at the end: with capacity 8 and hash 13 the
// order is 5, 6, 7, 0 and so on. An id of 0 asks for a lookup by text alone. The slot is written
// only on a match.
bool Store::bindingFind(const uint8_t* d, const StringRef& text, VXStringID id, bool caseInsensitive,
                        uint32_t* slot) const {
  Probed p = probed(d + dEntries, kBindingEntrySize);
  if (!p.entries) return false;
  // Masking stands in for a modulo, so the capacity must be a power of two.
  uint32_t mask = p.capacity - 1;
  for (uint32_t i = text.hash & mask, n = 0; n < p.capacity; ++n, i = (i + 1) & mask) {
    const uint8_t* e = p.entries + uint64_t(i) * kBindingEntrySize;
    // An empty slot ends the search, so removal must not leave a gap between an entry and its home
    // slot.
    if (!bindingUsed(e)) return false;
    // Entries with another hash are passed over unread, so a case-insensitive match depends on
    // texts that differ in case sharing one hash.
    if (ld32(e) != text.hash) continue;
    VXStringID key = ld32(e + 4);
    bool match = key == id;
    // Equal texts are one string, so an exact lookup by identifier needs no
    // comparison of texts.
    if (!match && (caseInsensitive || !id)) {
      StringRef other;
      match = keyText(*this, e, &other) && sameText(other, text, caseInsensitive);
    }
    if (match) {
      *slot = i;
      return true;
    }
  }
  return false;
}

}  // namespace vx

using namespace vx;
using namespace vx::image;

// The binding table behind a handle, or null.
static inline const uint8_t* bindingDescriptor(const Store& s, const VXStringBindingStore* bindings) {
  return bindings ? s.descriptor(bindings->map.table, kTableBindings) : nullptr;
}

// The entry bound to a string identifier, or null.
static const uint8_t* boundEntry(const Store& s, const VXStringBindingStore* bindings, VXStringID string,
                                 uint32_t* slotOut = nullptr) {
  const uint8_t* d = bindingDescriptor(s, bindings);
  StringRef text;
  uint32_t slot;
  // A zero identifier is refused here because bindingFind would take it as a lookup by text. In a
  // case-insensitive store the entry found may belong to another string that differs in case.
  if (!d || !string || !s.stringAt(string, &text) ||
      !s.bindingFind(d, text, string, bindings->isCaseInsensitive, &slot))
    return nullptr;
  if (slotOut) *slotOut = slot;
  return s.probed(d + dEntries, kBindingEntrySize).entries + uint64_t(slot) * kBindingEntrySize;
}

OSStatus VXStringBindingStoreAddTable(VXStoreRef store, const char* name) {
  Store* s = storeFrom(store);
  if (!s) return kVXStoreErrParam;
  OSStatus st;
  // addTable sets the status on every path, so st needs no initial value. The unit size is 0
  // because bindings live in entries, not units.
  s->addTable(name, kTableBindings, 0, &st);
  return st;
}

OSStatus VXStringBindingStoreInit(VXStoreRef store, const char* tableName, VXStringID tagClassString,
                                  Boolean caseInsensitive, VXStringBindingStore* bindingStore) {
  Store* s = storeFrom(store);
  if (!s || !tableName || !bindingStore) return kVXStoreErrParam;
  *bindingStore = VXStringBindingStore{};
  VXStoreTableID table = s->findTable(tableName);
  // The handle is already cleared at this point, so a failed lookup leaves it zeroed rather than
  // half filled.
  if (!s->descriptor(table, kTableBindings)) return kVXStoreErrMissing;
  bindingStore->map.table = table;
  bindingStore->bindingClass = tagClassString;
  bindingStore->isCaseInsensitive = caseInsensitive ? 1 : 0;
  return kVXStoreNoErr;
}

VXArrayID _VXStringBindingGetBindings(VXStoreRef store, const VXStringBindingStore* bindings, VXStringID string) {
  Store* s = storeFrom(store);
  const uint8_t* e = s ? boundEntry(*s, bindings, string) : nullptr;
  return e ? ld32(e + 8) : 0;
}

Boolean VXStringBindingFindStringAndBindings(VXStoreRef store, const VXStringBindingStore* bindings,
                                             const char* chars, uint32_t length, VXStringID* outString,
                                             VXArrayID* outArray) {
  Store* s = storeFrom(store);
  const uint8_t* d = s ? bindingDescriptor(*s, bindings) : nullptr;
  if (!d || (!chars && length) || length > kVXStringMaxLength) return FALSE;
  StringRef text{chars ? chars : "", length, foldedHash(chars ? chars : "", length), 0};
  uint32_t slot;
  // Passing identifier 0 makes the search compare texts, since the caller has characters but no
  // string identifier.
  if (!s->bindingFind(d, text, 0, bindings->isCaseInsensitive, &slot)) return FALSE;
  const uint8_t* e = s->probed(d + dEntries, kBindingEntrySize).entries + uint64_t(slot) * kBindingEntrySize;
  if (outString) *outString = ld32(e + 4);
  if (outArray) *outArray = ld32(e + 8);
  return TRUE;
}

OSStatus VXStringBindingSetBindings(VXStoreRef store, const VXStringBindingStore* bindings, VXStringID string,
                                    VXArrayID array) {
  Store* s = storeFrom(store);
  if (!s || !bindings) return kVXStoreErrParam;
  const uint8_t* d = bindingDescriptor(*s, bindings);
  StringRef text;
  uint32_t count;
  if (!d || !s->stringAt(string, &text) || !s->arrayAt(array, &count, nullptr)) return kVXStoreErrMissing;
  if (OSStatus st = s->beginChange()) return st;
  if (const uint8_t* e = boundEntry(*s, bindings, string)) {
    // Just the array word changes: the entry keeps its key and the reference already held on it,
    // even if the string passed in differs from that key in case.
    st32(const_cast<uint8_t*>(e) + 8, array);
    return kVXStoreNoErr;
  }
  uint8_t* w = s->mutableDescriptor(bindings->map.table);
  // The tag names the owning table by directory index, which is the identifier shifted right by 2,
  // less 1: table 12 has index 2. Validation expects this owner.
  uint8_t* e = s->addProbedEntry(w + dEntries, kBindingEntrySize, text.hash,
                                 blockTag(kBlockEntries, (bindings->map.table >> 2) - 1), bindingUsed, bindingHome);
  if (!e) return kVXStoreErrCannotAllocate;
  st32(e, text.hash);
  st32(e + 4, string);
  st32(e + 8, array);
  st32(e + 12, text.payload);
  // The entry holds a reference on its key, given back in VXStringBindingRemoveBindings.
  return s->retainString(string);
}

OSStatus VXStringBindingRemoveBindings(VXStoreRef store, const VXStringBindingStore* bindings, VXStringID string) {
  Store* s = storeFrom(store);
  if (!s) return kVXStoreErrParam;
  uint32_t slot;
  const uint8_t* e = boundEntry(*s, bindings, string, &slot);
  if (!e) return kVXStoreErrMissing;
  if (OSStatus st = s->beginChange()) return st;
  // The stored key is read before the removal disturbs the slot. It may differ from the argument
  // in case, and it is the one that was retained.
  VXStringID key = ld32(e + 4);
  s->removeProbed(s->mutableDescriptor(bindings->map.table) + dEntries, kBindingEntrySize, slot, bindingUsed,
                  bindingHome);
  s->releaseString(key);
  return kVXStoreNoErr;
}

void _VXStringBindingEnumerate(VXStoreRef store, const VXStringBindingStore* bindings, VXStringID string,
                               VXBlock<void(uint32_t value, bool* stop)> block) {
  VXArrayID array = _VXStringBindingGetBindings(store, bindings, string);
  if (!array) return;
  _VXArrayEnumerateAllValues(store, array, [&](uint32_t, uint32_t value, bool* stop) { block(value, stop); });
}

void _VXStringBindingEnumerateAllBindings(VXStoreRef store, const VXStringBindingStore* bindings,
                                          VXBlock<void(VXStringID string, VXArrayID array, bool* stop)> block) {
  Store* s = storeFrom(store);
  const uint8_t* d = s ? bindingDescriptor(*s, bindings) : nullptr;
  if (!d) return;
  uint32_t capacity = s->probed(d + dEntries, kBindingEntrySize).capacity;
  bool stop = false;
  // The table is looked up again at each step, since the block may change
  // the store (or collect it into a new image).
  for (uint32_t i = 0; i < capacity && !stop; ++i) {
    d = bindingDescriptor(*s, bindings);
    Store::Probed p = d ? s->probed(d + dEntries, kBindingEntrySize) : Store::Probed{};
    // If the block shrank or dropped the table, the walk ends here instead of reading past the
    // entries.
    if (!p.entries || i >= p.capacity) return;
    const uint8_t* e = p.entries + uint64_t(i) * kBindingEntrySize;
    if (bindingUsed(e)) block(ld32(e + 4), ld32(e + 8), &stop);
  }
}

// The caller owns the returned array; a null store or an unusable handle yields an empty array,
// not null.
KRArrayRef VXStringBindingCopyKRStrings(VXStoreRef store, const VXStringBindingStore* bindings) {
  KRMutableArrayRef strings = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  _VXStringBindingEnumerateAllBindings(store, bindings, [&](VXStringID string, VXArrayID, bool*) {
    if (KRStringRef text = _VXStringCopyKRString(store, string)) {
      KRArrayAppendValue(strings, text);
      KRRelease(text);
    }
  });
  return strings;
}
