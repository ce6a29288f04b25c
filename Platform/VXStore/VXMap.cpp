// Maps from a 32-bit key to a fixed-size value: a table whose entry block is
// a linear-probing hash table placed by the fixed key hash.
#include "VXStore/VXMap.h"

#include "VXHash.h"
#include "VXStoreObject.h"

namespace vx {

using namespace image;

namespace {

// The second word of an entry marks it as taken. VXMapSetValue writes 1 there, so key 0 is an
// ordinary key and a zeroed entry counts as empty.
auto mapUsed = [](const uint8_t* e) { return ld32(e + 4) != 0; };
// Entries hold no hash, so the home position is worked out again from the stored key. It must stay
// the same function that mapEntry and VXMapSetValue use, or entries would be looked for in the
// wrong place.
auto mapHome = [](const uint8_t* e) { return mapKeyHash(ld32(e)); };

}  // namespace

// The map table behind a handle, or null.
static const uint8_t* mapDescriptor(const Store& s, const VXMap* map) {
  if (!map) return nullptr;
  const uint8_t* d = s.descriptor(map->table, kTableMap);
  uint32_t size = d ? ld32(d + dUnitSize) : 0;
  // The value size comes from the image and sets the entry stride, so it is bounded on each use of
  // a handle and not just in VXMapInit.
  return d && size && size <= kVXMapMaxValueSize ? d : nullptr;
}

// Linear probing from the key's home position until the key or an unused entry turns up. With
// capacity 8 and home 7 the order is 7, 0, 1 and so on. An unused entry ends the search, so a
// removal must not leave a hole between an entry and its home. The count n ends the loop when the
// table is full. For a value size of 6 the stride is 8 + 8 = 16 bytes.
const uint8_t* Store::mapEntry(const uint8_t* d, uint32_t key, uint32_t* slot) const {
  uint32_t stride = mapEntrySize(ld32(d + dUnitSize));
  Probed p = probed(d + dEntries, stride);
  const uint8_t* entries = p.entries;
  uint32_t capacity = p.capacity;
  if (!entries) return nullptr;
  // Works as a modulus only because the capacity is a power of two.
  uint32_t mask = capacity - 1;
  for (uint32_t i = mapKeyHash(key) & mask, n = 0; n < capacity; ++n, i = (i + 1) & mask) {
    const uint8_t* e = entries + uint64_t(i) * stride;
    if (!mapUsed(e)) return nullptr;
    if (ld32(e) == key) {
      if (slot) *slot = i;
      return e;
    }
  }
  return nullptr;
}

}  // namespace vx

using namespace vx;
using namespace vx::image;

// The table gets a zeroed 16-byte header besides its entries. VXBindableKeyMapNextKey keeps its
// counter in the first four bytes, so a new table starts counting at 0.
OSStatus VXMapAddMapTable(VXStoreRef store, const char* name, uint32_t valueSize) {
  Store* s = storeFrom(store);
  if (!s || valueSize == 0 || valueSize > kVXMapMaxValueSize) return kVXStoreErrParam;
  OSStatus st;
  VXStoreTableID table = s->addTable(name, kTableMap, valueSize, &st);
  if (!table) return st;
  static const uint8_t zero[kMapHeaderSize] = {};
  return s->writeTableHeader(table, 0, kMapHeaderSize, zero);
}

// Ties a handle to a table by identifier; the handle holds no pointer into the image. The
// callbacks are kept by pointer, so they must outlive the handle.
OSStatus VXMapInit(VXMap* map, VXStoreRef store, const VXMapCallbacks* callbacks, void* context,
                   const char* tableName) {
  Store* s = storeFrom(store);
  if (!map || !s || !tableName) return kVXStoreErrParam;
  *map = VXMap{};
  // The handle is already reset at this point, so a failed look-up leaves no table from an earlier
  // use in it.
  VXStoreTableID table = s->findTable(tableName);
  const uint8_t* d = s->descriptor(table, kTableMap);
  if (!d || !ld32(d + dUnitSize) || ld32(d + dUnitSize) > kVXMapMaxValueSize) return kVXStoreErrMissing;
  map->table = table;
  map->valueSize = ld32(d + dUnitSize);
  map->callbacks = callbacks;
  map->context = context;
  return kVXStoreNoErr;
}

// The result points into the image itself, not at a copy. A later change to the map may overwrite
// the value or move the entry, so it should be read before the next change.
const void* VXMapGetValue(VXStoreRef store, const VXMap* map, uint32_t key) {
  Store* s = storeFrom(store);
  const uint8_t* d = s ? mapDescriptor(*s, map) : nullptr;
  const uint8_t* e = d ? s->mapEntry(d, key, nullptr) : nullptr;
  return e ? e + kMapEntryPrefix : nullptr;
}

OSStatus VXMapSetValue(VXStoreRef store, const VXMap* map, uint32_t key, const void* value) {
  Store* s = storeFrom(store);
  if (!s || !value) return kVXStoreErrParam;
  const uint8_t* d = mapDescriptor(*s, map);
  if (!d) return kVXStoreErrMissing;
  // Comes before the entry look-up, since the first change to an image from outside validates it
  // whole; the probing below then runs over checked entries.
  if (OSStatus st = s->beginChange()) return st;
  uint32_t valueSize = ld32(d + dUnitSize), stride = mapEntrySize(valueSize);
  const VXMapCallbacks* cb = map->callbacks;
  if (const uint8_t* e = s->mapEntry(d, key, nullptr)) {
    // Casting const away is allowed here because beginChange has succeeded, which it does only for
    // a mutable store.
    uint8_t* v = const_cast<uint8_t*>(e) + kMapEntryPrefix;
    // The old value is released while its bytes are still in the entry, and the new one retained
    // once it is in place, so both callbacks see a value inside the image.
    if (cb && cb->release) cb->release(store, map->context, v);
    // The caller may pass a pointer it got from VXMapGetValue for this very key, so source and
    // target can overlap.
    std::memmove(v, value, valueSize);
    if (cb && cb->retain) cb->retain(store, map->context, v);
    return kVXStoreNoErr;
  }
  uint8_t* w = s->mutableDescriptor(map->table);
  // The tag needs the table index, which is tableID undone: identifier 24 gives 24 >> 2 = 6, less
  // 1 is index 5.
  uint8_t* e = s->addProbedEntry(w + dEntries, stride, mapKeyHash(key), blockTag(kBlockEntries, (map->table >> 2) - 1),
                                 mapUsed, mapHome);
  if (!e) return kVXStoreErrCannotAllocate;
  st32(e, key);
  st32(e + 4, 1);
  std::memcpy(e + kMapEntryPrefix, value, valueSize);
  if (cb && cb->retain) cb->retain(store, map->context, e + kMapEntryPrefix);
  return kVXStoreNoErr;
}

// The key is looked up before beginChange, so a missing key returns an error without advancing the
// generation.
OSStatus VXMapRemoveValue(VXStoreRef store, const VXMap* map, uint32_t key) {
  Store* s = storeFrom(store);
  if (!s) return kVXStoreErrParam;
  const uint8_t* d = mapDescriptor(*s, map);
  uint32_t slot = 0;
  const uint8_t* e = d ? s->mapEntry(d, key, &slot) : nullptr;
  if (!e) return kVXStoreErrMissing;
  if (OSStatus st = s->beginChange()) return st;
  const VXMapCallbacks* cb = map->callbacks;
  // Has to run before removeProbed, while the value can still be read at this entry.
  if (cb && cb->release) cb->release(store, map->context, e + kMapEntryPrefix);
  uint8_t* w = s->mutableDescriptor(map->table);
  s->removeProbed(w + dEntries, mapEntrySize(ld32(w + dUnitSize)), slot, mapUsed, mapHome);
  return kVXStoreNoErr;
}

uint32_t VXMapGetCount(VXStoreRef store, const VXMap* map) {
  Store* s = storeFrom(store);
  const uint8_t* d = s ? mapDescriptor(*s, map) : nullptr;
  return d ? ld32(d + dEntriesCount) : 0;
}

const void* VXMapGetHeader(VXStoreRef store, const VXMap* map, uint32_t* outLength) {
  Store* s = storeFrom(store);
  return s && mapDescriptor(*s, map) ? s->tableHeader(map->table, outLength) : nullptr;
}

OSStatus VXMapWriteToHeader(VXStoreRef store, const VXMap* map, uint32_t offset, uint32_t length,
                            const void* bytes) {
  Store* s = storeFrom(store);
  if (!s) return kVXStoreErrParam;
  if (!mapDescriptor(*s, map)) return kVXStoreErrMissing;
  return s->writeTableHeader(map->table, offset, length, bytes);
}

// ---- the bindable key map -------------------------------------------------------

OSStatus VXBindableKeyMapInit(VXStoreRef store, const char* tableName, VXMap* map) {
  // Static because VXMapInit keeps the pointer. With both callbacks null, setting and removing
  // values skip the reference steps.
  static const VXMapCallbacks kNoReferences = {0, nullptr, nullptr};
  return VXMapInit(map, store, &kNoReferences, nullptr, tableName);
}

OSStatus VXBindableKeyMapAddTable(VXStoreRef store, const char* name) { return VXMapAddMapTable(store, name, 4); }

// The first header word holds the next key to hand out. The stored key is returned only after its
// successor has been written back.
uint32_t VXBindableKeyMapNextKey(VXStoreRef store, const VXMap* map) {
  uint32_t length = 0;
  const void* header = VXMapGetHeader(store, map, &length);
  if (!header || length < 4) return 0;
  uint32_t key = ld32(header);
  if (key >= 0xFFFFFFFCu) key = 0;  // a reserved key is never handed out
  // The top four values are skipped by wrapping: for key 0xFFFFFFFB, key + 1 is 0xFFFFFFFC and
  // fails the test, and key + 5 overflows to 0.
  uint32_t next = key + 1 < 0xFFFFFFFCu ? key + 1 : key + 5;
  uint8_t bytes[4];
  st32(bytes, next);
  if (VXMapWriteToHeader(store, map, 0, 4, bytes) != kVXStoreNoErr) return 0;
  return key;
}

uint32_t _VXBindableKeyMapGetHashForUnit(uint32_t key) { return key; }
