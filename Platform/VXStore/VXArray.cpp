// Arrays of 32-bit values: units of the store's array table holding a count
// and room for values; an array that fills up moves to a unit twice as big.
#include "VXStore/VXArray.h"

#include "VXStoreObject.h"

namespace vx {

using namespace image;

namespace {

// Keeps growable arrays of 32-bit values inside store units, each unit being a count word followed
// by value slots. Every function finds its array through arrayAt, which checks the table and the
// unit and bounds the count. Changes first call beginChange and then write; append and insert go
// through arrayWithRoom, which enlarges a full unit before handing out a writable pointer.
// Pointers into a unit are therefore good only until the next change, while the array's ID stays
// in use.
constexpr uint32_t kMaxValues = 1u << 28;
constexpr uint32_t kMinCapacity = 4;

VXStoreTableID arrayTable() { return tableID(kArraysIndex); }

// One count word plus the slots: capacity 4 gives 20 bytes. At kMaxValues the result is 2^30 + 4,
// which still fits 32 bits.
uint32_t arrayLength(uint32_t capacity) { return 4 + 4 * capacity; }

}  // namespace

const uint8_t* Store::arrayAt(VXArrayID array, uint32_t* count, uint32_t* capacity) const {
  const uint8_t* d = descriptorAt(kArraysIndex);
  if (!d || ld32(d + dKind) != kTableArrays) return nullptr;
  uint32_t length = 0;
  const uint8_t* p = unitIn(d, array, &length);
  if (!p || length < 4) return nullptr;
  // The stored count is not relied on: it is cut to what the unit can hold, so a 20-byte unit
  // claiming 9 values is read as 4 and no reader runs past its end.
  uint32_t room = (length - 4) / 4, n = ld32(p);
  *count = n < room ? n : room;
  if (capacity) *capacity = room;
  return p;
}

VXArrayID Store::createArray(const uint32_t* values, uint32_t count, uint32_t capacity, OSStatus* status) {
  if ((!values && count) || count > kMaxValues || capacity > kMaxValues) {
    *status = kVXStoreErrParam;
    return 0;
  }
  // A capacity below the count is raised to it, so the loop below stays inside the unit.
  if (capacity < count) capacity = count;
  if ((*status = beginChange())) return 0;
  VXArrayID id = allocUnit(arrayTable(), arrayLength(capacity), nullptr, status);
  uint8_t* p = id ? mutableUnit(arrayTable(), id, nullptr) : nullptr;
  if (!p) return 0;
  st32(p, count);
  for (uint32_t i = 0; i < count; ++i) st32(p + 4 + 4 * i, values[i]);
  return id;
}

// The array's bytes with room for one more value, or null.
static uint8_t* arrayWithRoom(Store& s, VXArrayID array, uint32_t* count, OSStatus* status) {
  // Callers must write through the pointer returned here and not one they looked up before,
  // because growing can move the unit. The count is left as it was; the caller raises it after
  // storing the value.
  uint32_t capacity;
  const uint8_t* p = s.arrayAt(array, count, &capacity);
  if (!p) {
    *status = kVXStoreErrMissing;
    return nullptr;
  }
  if (*count >= kMaxValues) {
    *status = kVXStoreErrBadLength;
    return nullptr;
  }
  if ((*status = s.beginChange())) return nullptr;
  if (*count < capacity) return const_cast<uint8_t*>(p);
  // Capacities 0 to 3 grow to 4, then 4 to 8, 8 to 16 and so on. The array is full here and below
  // kMaxValues, so doubling cannot overflow.
  uint32_t grown = capacity < kMinCapacity ? kMinCapacity : capacity * 2;
  if (grown > kMaxValues) grown = kMaxValues;
  uint8_t* moved = s.resizeUnit(tableID(kArraysIndex), array, arrayLength(grown));
  if (!moved) *status = kVXStoreErrCannotAllocate;
  return moved;
}

}  // namespace vx

using namespace vx;
using namespace vx::image;

VXArrayID _VXArrayCreate(VXStoreRef store, const uint32_t* values, uint32_t count, OSStatus* outStatus) {
  return withStatus(store, outStatus, VXArrayID(0),
                    [&](Store& s, OSStatus* st) { return s.createArray(values, count, count, st); });
}

VXArrayID _VXArrayCreateWithCapacity(VXStoreRef store, uint32_t capacity, OSStatus* outStatus) {
  return withStatus(store, outStatus, VXArrayID(0),
                    [&](Store& s, OSStatus* st) { return s.createArray(nullptr, 0, capacity, st); });
}

uint32_t _VXArrayGetCount(VXStoreRef store, VXArrayID array) {
  Store* s = storeFrom(store);
  uint32_t count = 0;
  // A missing array and an empty one both answer 0.
  return s && s->arrayAt(array, &count, nullptr) ? count : 0;
}

uint32_t _VXArrayGetValueAtIndex(VXStoreRef store, VXArrayID array, uint32_t index) {
  Store* s = storeFrom(store);
  uint32_t count = 0;
  const uint8_t* p = s ? s->arrayAt(array, &count, nullptr) : nullptr;
  // An index out of range answers 0, which looks the same as a stored 0.
  return p && index < count ? ld32(p + 4 + 4 * uint64_t(index)) : 0;
}

uint32_t _VXArrayCopyValues(VXStoreRef store, VXArrayID array, uint32_t* buffer, uint32_t capacity) {
  Store* s = storeFrom(store);
  uint32_t count = 0;
  const uint8_t* p = s ? s->arrayAt(array, &count, nullptr) : nullptr;
  if (!p) return 0;
  for (uint32_t i = 0; i < count && i < capacity; ++i) buffer[i] = ld32(p + 4 + 4 * uint64_t(i));
  // The full count is returned even when the buffer is smaller: with 10 values and capacity 4,
  // four are copied and 10 comes back. A capacity of 0 asks for the size alone.
  return count;
}

const void* _VXArrayGetValuesNoCopy(VXStoreRef store, VXArrayID array, uint32_t* outCount) {
  Store* s = storeFrom(store);
  uint32_t count = 0;
  const uint8_t* p = s ? s->arrayAt(array, &count, nullptr) : nullptr;
  if (outCount) *outCount = p ? count : 0;
  // An empty array gives a pointer with count 0, a missing one gives null.
  return p ? p + 4 : nullptr;
}

void _VXArrayEnumerateAllValues(VXStoreRef store, VXArrayID array,
                                VXBlock<void(uint32_t index, uint32_t value, bool* stop)> block) {
  Store* s = storeFrom(store);
  if (!s) return;
  bool stop = false;
  // The array is looked up again at each step: the block may change it.
  for (uint32_t i = 0; !stop; ++i) {
    uint32_t count = 0;
    const uint8_t* p = s->arrayAt(array, &count, nullptr);
    if (!p || i >= count) return;
    // If the block removes the value it is given, the next one slides into its index and is passed
    // over; values it appends are visited too.
    block(i, ld32(p + 4 + 4 * uint64_t(i)), &stop);
  }
}

OSStatus _VXArrayAppendValue(VXStoreRef store, VXArrayID array, uint32_t value) {
  Store* s = storeFrom(store);
  if (!s) return kVXStoreErrParam;
  uint32_t count = 0;
  OSStatus st;
  uint8_t* p = arrayWithRoom(*s, array, &count, &st);
  if (!p) return st;
  st32(p + 4 + 4 * uint64_t(count), value);
  st32(p, count + 1);
  return kVXStoreNoErr;
}

OSStatus _VXArrayInsertValueAtIndex(VXStoreRef store, VXArrayID array, uint32_t index, uint32_t value) {
  Store* s = storeFrom(store);
  if (!s) return kVXStoreErrParam;
  uint32_t count = 0;
  if (!s->arrayAt(array, &count, nullptr)) return kVXStoreErrMissing;
  // Checked before making room, so a bad index changes nothing. An index equal to the count is
  // allowed and appends.
  if (index > count) return kVXStoreErrParam;
  OSStatus st;
  uint8_t* p = arrayWithRoom(*s, array, &count, &st);
  if (!p) return st;
  uint8_t* at = p + 4 + 4 * uint64_t(index);
  // The ranges overlap, hence memmove. Inserting 15 at index 1 of 10, 20, 30 shifts the 8 bytes of
  // 20 and 30 up one slot.
  std::memmove(at + 4, at, 4 * uint64_t(count - index));
  st32(at, value);
  st32(p, count + 1);
  return kVXStoreNoErr;
}

OSStatus _VXArrayRemoveValueAtIndex(VXStoreRef store, VXArrayID array, uint32_t index) {
  Store* s = storeFrom(store);
  if (!s) return kVXStoreErrParam;
  uint32_t count = 0;
  const uint8_t* p = s->arrayAt(array, &count, nullptr);
  if (!p) return kVXStoreErrMissing;
  if (index >= count) return kVXStoreErrParam;
  if (OSStatus st = s->beginChange()) return st;
  uint8_t* w = const_cast<uint8_t*>(p);
  uint8_t* at = w + 4 + 4 * uint64_t(index);
  std::memmove(at, at + 4, 4 * uint64_t(count - index - 1));
  // The freed last slot is cleared and the unit keeps its size: removing index 0 of 10, 20, 30
  // leaves 20, 30, 0 with count 2.
  st32(w + 4 + 4 * uint64_t(count - 1), 0);
  st32(w, count - 1);
  return kVXStoreNoErr;
}

OSStatus _VXArrayDispose(VXStoreRef store, VXArrayID array) {
  Store* s = storeFrom(store);
  if (!s) return kVXStoreErrParam;
  uint32_t count;
  if (!s->arrayAt(array, &count, nullptr)) return kVXStoreErrMissing;
  if (OSStatus st = s->beginChange()) return st;
  return s->freeUnit(tableID(kArraysIndex), array);
}
