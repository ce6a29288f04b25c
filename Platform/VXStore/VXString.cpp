// The string pool: string units of the store's string table and a
// linear-probing index from the folded hash to the string's payload.
#include "VXStore/VXString.h"

#include "Kelvane/KRString.h"
#include "VXHash.h"
#include "VXStoreObject.h"

namespace vx {

using namespace image;

namespace {

// An entry is a hash at byte 0 and a payload offset at byte 4. Offset 0 marks an empty slot, which
// works because a block header precedes every payload.
auto indexUsed = [](const uint8_t* e) { return ld32(e + 4) != 0; };
auto indexHome = [](const uint8_t* e) { return ld32(e); };

}  // namespace

// Fills out with pointers and offsets into the image; the characters are not copied. On failure
// out is left untouched.
bool Store::stringAt(VXStringID string, StringRef* out) const {
  const uint8_t* d = descriptorAt(kStringsIndex);
  if (!d || ld32(d + dKind) != kTableStrings) return false;
  uint32_t length = 0;
  const uint8_t* p = unitIn(d, string, &length);
  // A unit is the prefix, the characters and a closing NUL, so "abc" takes kStringPrefix + 4
  // bytes. A count of 0 means the string is not live.
  if (!p || length < kStringPrefix + 1 || p[length - 1] != 0 || ld32(p) == 0) return false;
  out->text = reinterpret_cast<const char*>(p + kStringPrefix);
  out->length = length - kStringPrefix - 1;
  out->hash = ld32(p + 4);
  out->payload = static_cast<uint32_t>(p - base_);
  return true;
}

// The hash only narrows the search, since different strings can share one; the length and then the
// exact bytes decide. Answers 0 when nothing matches.
VXStringID Store::findString(const char* chars, uint32_t length, uint32_t hash, uint32_t* payload) const {
  Probed p = probed(base_ + hStringIndex, kIndexEntrySize);
  const uint8_t* entries = p.entries;
  uint32_t capacity = p.capacity;
  if (!entries) return 0;
  // The mask needs a power-of-two capacity. With capacity 8, hash 13 starts at slot 5 and goes on
  // to 6, 7, 0.
  uint32_t mask = capacity - 1;
  uint32_t want = length + kStringPrefix + 1;
  for (uint32_t i = hash & mask, n = 0; n < capacity; ++n, i = (i + 1) & mask) {
    const uint8_t* e = entries + uint64_t(i) * kIndexEntrySize;
    uint32_t offset = ld32(e + 4);
    // An empty slot ends the search, so removal must not leave a gap in front of entries that were
    // pushed along. The count n ends the loop even in a full index.
    if (!offset) return 0;
    // An offset below the header size would wrap around in the subtraction that follows.
    if (ld32(e) != hash || offset < kBlockHeaderSize) continue;
    const uint8_t* block = at(offset - kBlockHeaderSize, kBlockHeaderSize + uint64_t(want));
    if (!block || ld32(block + 12) != want) continue;
    if (std::memcmp(block + kBlockHeaderSize + kStringPrefix, chars, length) == 0) {
      if (payload) *payload = offset;
      // The block header holds the unit's ID, which spares a search through the slots.
      return ld32(block + 8);
    }
  }
  return 0;
}

bool Store::insertStringIndex(uint32_t hash, uint32_t payload) {
  uint8_t* e = addProbedEntry(base_ + hStringIndex, kIndexEntrySize, hash,
                              blockTag(kBlockStringIndex, kStringsIndex), indexUsed, indexHome);
  if (!e) return false;
  st32(e, hash);
  st32(e + 4, payload);
  return true;
}

// Takes the string's payload out of the index.
static void removeFromIndex(Store& s, uint32_t hash, uint32_t payload) {
  uint8_t* fields = s.atMutable(hStringIndex, 12);
  Store::Probed p = s.probed(fields, kIndexEntrySize);
  if (!p.entries) return;
  uint32_t mask = p.capacity - 1;
  for (uint32_t i = hash & mask, n = 0; n < p.capacity; ++n, i = (i + 1) & mask) {
    const uint8_t* e = p.entries + uint64_t(i) * kIndexEntrySize;
    if (!indexUsed(e)) return;
    // The payload offset identifies the entry, because another string may have the same hash.
    if (ld32(e + 4) == payload) return s.removeProbed(fields, kIndexEntrySize, i, indexUsed, indexHome);
  }
}

// Each successful call adds one reference, unless the string is or becomes constant. A new string
// starts with a count of 1 and must be valid UTF-8.
VXStringID Store::internString(const char* chars, uint32_t length, bool constant) {
  if ((!chars && length) || length > kVXStringMaxLength) return 0;
  if (!chars) chars = "";
  uint32_t hash = 0;
  const bool wellFormed = foldedHashOfValidUTF8(chars, length, &hash);
  uint32_t payload = 0;
  if (VXStringID found = findString(chars, length, hash, &payload)) {
    uint8_t* p = base_ + payload;  // findString checked the whole string
    uint32_t count = ld32(p);
    // A constant string needs no write, so it is returned even when the store cannot begin a
    // change.
    if (count == kStringConst) return found;
    if (beginChange()) return 0;
    // kStringConst is both a mark and the ceiling of the count. A count of kStringConst - 2 goes
    // up by one; the next reference turns the string constant, and from then on it is never
    // released.
    st32(p, constant || count >= kStringConst - 1 ? kStringConst : count + 1);
    return found;
  }
  if (!wellFormed || beginChange()) return 0;
  OSStatus st;
  // The closing NUL is not written below, yet stringAt demands it: the unit has to come zeroed
  // when no contents are passed.
  VXStringID id = allocUnit(tableID(kStringsIndex), length + kStringPrefix + 1, nullptr, &st);
  uint8_t* p = id ? mutableUnit(tableID(kStringsIndex), id, nullptr) : nullptr;
  if (!p) return 0;
  st32(p, constant ? kStringConst : 1);
  st32(p + 4, hash);
  std::memcpy(p + kStringPrefix, chars, length);
  // A string that is missing from the index could not be found again and would be stored twice, so
  // the unit is given back.
  if (!insertStringIndex(hash, static_cast<uint32_t>(p - base_))) {
    freeUnit(tableID(kStringsIndex), id);
    return 0;
  }
  return id;
}

OSStatus Store::retainString(VXStringID string) {
  StringRef s;
  if (!stringAt(string, &s)) return kVXStoreErrMissing;
  if (OSStatus st = beginChange()) return st;
  // The address is formed from the offset only after beginChange, with the base_ then in force.
  uint8_t* p = base_ + s.payload;
  uint32_t count = ld32(p);
  if (count != kStringConst) st32(p, count >= kStringConst - 1 ? kStringConst : count + 1);
  return kVXStoreNoErr;
}

// Dropping the last reference frees the unit, after which the ID no longer names this string.
// Constant strings are left as they are.
OSStatus Store::releaseString(VXStringID string) {
  StringRef s;
  if (!stringAt(string, &s)) return kVXStoreErrMissing;
  if (OSStatus st = beginChange()) return st;
  uint8_t* p = base_ + s.payload;
  uint32_t count = ld32(p);
  if (count == kStringConst) return kVXStoreNoErr;
  if (count > 1) {
    st32(p, count - 1);
    return kVXStoreNoErr;
  }
  // The index entry goes first, so that findString cannot be led to a freed payload.
  removeFromIndex(*this, s.hash, s.payload);
  return freeUnit(tableID(kStringsIndex), string);
}

OSStatus Store::makeStringConstant(VXStringID string) {
  StringRef s;
  if (!stringAt(string, &s)) return kVXStoreErrMissing;
  if (OSStatus st = beginChange()) return st;
  st32(base_ + s.payload, kStringConst);
  return kVXStoreNoErr;
}

}  // namespace vx

using namespace vx;

// Only looks: it neither creates the string nor adds a reference.
VXStringID _VXGetStringForCharacters(VXStoreRef store, const char* chars, uint32_t length) {
  Store* s = storeFrom(store);
  if (!s || (!chars && length) || length > kVXStringMaxLength) return 0;
  if (!chars) chars = "";
  return s->findString(chars, length, foldedHash(chars, length), nullptr);
}

VXStringID _VXCopyStringForCharacters(VXStoreRef store, const char* chars, uint32_t length) {
  Store* s = storeFrom(store);
  return s ? s->internString(chars, length, false) : 0;
}

// An existing counted string is turned constant too, for all its holders.
VXStringID _VXGetConstStringForCharacters(VXStoreRef store, const char* chars, uint32_t length) {
  Store* s = storeFrom(store);
  return s ? s->internString(chars, length, true) : 0;
}

OSStatus _VXStringRetain(VXStoreRef store, VXStringID string) {
  Store* s = storeFrom(store);
  return s ? s->retainString(string) : kVXStoreErrParam;
}

OSStatus _VXStringRelease(VXStoreRef store, VXStringID string) {
  Store* s = storeFrom(store);
  return s ? s->releaseString(string) : kVXStoreErrParam;
}

OSStatus _VXStringMakeConst(VXStoreRef store, VXStringID string) {
  Store* s = storeFrom(store);
  return s ? s->makeStringConstant(string) : kVXStoreErrParam;
}

Boolean _VXStringIsValid(VXStoreRef store, VXStringID string) {
  Store* s = storeFrom(store);
  StringRef ref;
  return s && s->stringAt(string, &ref);
}

// The characters lie in the store and end with a NUL. outLength is written only on success; it
// also covers any NUL inside the text.
const char* _VXStringGetCharacters(VXStoreRef store, VXStringID string, uint32_t* outLength) {
  Store* s = storeFrom(store);
  StringRef ref;
  if (!s || !s->stringAt(string, &ref)) return nullptr;
  if (outLength) *outLength = ref.length;
  return ref.text;
}

KRStringRef _VXStringCopyKRString(VXStoreRef store, VXStringID string) {
  Store* s = storeFrom(store);
  StringRef ref;
  if (!s || !s->stringAt(string, &ref)) return nullptr;
  return KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(ref.text), ref.length,
                                 kKRStringEncodingUTF8, FALSE);
}
