// Tables, their headers and their units.
#include "VXStore/VXStoreTable.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "VXHash.h"
#include "VXStoreObject.h"

namespace vx {

using namespace image;

namespace {

// A cap of 1,048,576 bytes, which also lets writeTableHeader narrow its 64-bit end to 32 bits
// without loss.
constexpr uint32_t kMaxHeaderLength = 1u << 20;
constexpr uint32_t kMinSlots = 16;

bool validTableName(const char* name, size_t* length) {
  if (!name) return false;
  size_t n = std::strlen(name);
  *length = n;
  return n >= 1 && n <= kMaxNameLength && isValidUTF8(name, n);
}

}  // namespace

// The scan stops after kMaxNameLength + 1 bytes, so an unterminated name gives an empty view. The
// view points into the image and is good only while the record stays where it is.
std::string_view Store::tableName(const uint8_t* d) const {
  const char* name = reinterpret_cast<const char*>(d + dName);
  size_t n = 0;
  while (n <= kMaxNameLength && name[n]) ++n;
  return n <= kMaxNameLength ? std::string_view(name, n) : std::string_view();
}

// Compares names in directory order. 0 can stand for "not found" because identifiers carry index +
// 1 above their two low bits.
VXStoreTableID Store::findTable(std::string_view name) const {
  uint32_t count = tableCount();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = descriptorAt(i);
    if (d && tableName(d) == name) return tableID(i);
  }
  return 0;
}

// Appends a record to the directory, growing it first if it is full. Names are unique, so a taken
// name is a parameter error, and both name checks come before beginChange so that a refusal
// changes nothing.
VXStoreTableID Store::addTable(const char* name, uint32_t kind, uint32_t unitSize, OSStatus* status) {
  size_t length;
  if (!validTableName(name, &length) || findTable(std::string_view(name, length))) {
    *status = kVXStoreErrParam;
    return 0;
  }
  if ((*status = beginChange())) return 0;
  uint32_t count = tableCount(), capacity = hdr(hDirectoryCapacity);
  if (count >= kMaxTables) {
    *status = kVXStoreErrCannotAllocate;
    return 0;
  }
  if (count >= capacity) {
    // A full directory of 16 records grows to 32, and so on by doubling until kMaxTables cuts it
    // short.
    uint32_t grown = capacity < 8 ? 16 : capacity * 2;
    if (grown > kMaxTables) grown = kMaxTables;
    uint32_t dir = resizeBlock(hdr(hDirectory), grown * kDescriptorSize);
    if (!dir) {
      *status = kVXStoreErrCannotAllocate;
      return 0;
    }
    // resizeBlock may return a different offset, so the header must be pointed at it before the
    // new record's address is worked out below.
    setHdr(hDirectory, dir);
    setHdr(hDirectoryCapacity, grown);
  }
  uint8_t* d = atMutable(uint64_t(hdr(hDirectory)) + uint64_t(count) * kDescriptorSize, kDescriptorSize);
  if (!d) {
    *status = kVXStoreErrCannotAllocate;
    return 0;
  }
  // Zeroing gives the table no slots, header or entries, and supplies the terminator that the name
  // copy leaves out.
  std::memset(d, 0, kDescriptorSize);
  st32(d + dKind, kind);
  st32(d + dUnitSize, unitSize);
  st32(d + dFirstIndex, kFirstUnitIndex);
  st32(d + dNextIndex, kFirstUnitIndex);
  std::memcpy(d + dName, name, length);
  setHdr(hTableCount, count + 1);
  *status = kVXStoreNoErr;
  return tableID(count);
}

// Gives a unit the next index, a slot and a block. Indices are not reused: freeUnit leaves
// dNextIndex alone, so a freed identifier is not handed out again. beginChange is not called here,
// so the caller must have done it.
VXStoreUnitID Store::allocUnit(VXStoreTableID table, uint32_t size, const void* bytes, OSStatus* status) {
  uint8_t* d = mutableDescriptor(table);
  uint32_t tableIndex = (table >> 2) - 1;
  uint32_t index = d ? ld32(d + dNextIndex) : 0, first = d ? ld32(d + dFirstIndex) : 0;
  if (!d || index < first || first < kFirstUnitIndex) {
    *status = kVXStoreErrCannotAllocate;
    return 0;
  }
  // The index space can run out while few units are live, since freed indices stay spent.
  if (index > kMaxUnitIndex) {
    if (exhaustionHandler_) {
      auto handler = exhaustionHandler_;
      handler(table);
    }
    *status = kVXStoreErrCannotAllocate;
    return 0;
  }
  uint32_t rel = index - first, capacity = ld32(d + dSlotsCapacity);
  if (rel >= capacity) {
    // Slots double from 16: with capacity 16, rel 16 asks for 32. The last clamp stops at the
    // indices left up to kMaxUnitIndex and still covers rel, because index was checked above.
    uint64_t grown = capacity < kMinSlots ? kMinSlots : uint64_t(capacity) * 2;
    if (grown < uint64_t(rel) + 1) grown = uint64_t(rel) + 1;
    if (grown > uint64_t(kMaxUnitIndex) + 1 - first) grown = uint64_t(kMaxUnitIndex) + 1 - first;
    uint64_t bytesNeeded = grown * kSlotSize;
    uint32_t slots = 0;
    if (bytesNeeded <= kMaxImageSize) {
      uint32_t newLength = static_cast<uint32_t>(bytesNeeded);
      slots = ld32(d + dSlots) ? resizeBlock(ld32(d + dSlots), newLength)
                               : allocBlock(newLength, blockTag(kBlockSlots, tableIndex), 0);
    }
    if (!slots) {
      *status = kVXStoreErrCannotAllocate;
      return 0;
    }
    st32(d + dSlots, slots);
    st32(d + dSlotsCapacity, static_cast<uint32_t>(grown));
  }
  // Index 5 becomes identifier 20; the two low bits are zero. The identifier also goes into the
  // block header, where freeUnit and keyText check that the block belongs to the unit.
  VXStoreUnitID id = index << 2;
  uint32_t payload = allocBlock(size, blockTag(kBlockUnit, tableIndex), id);
  uint8_t* slot = payload ? atMutable(uint64_t(ld32(d + dSlots)) + uint64_t(rel) * kSlotSize, kSlotSize) : nullptr;
  if (!slot) {
    // Without a slot the block would have no owner, so it is given back; the next index has not
    // moved yet.
    if (payload) freeBlock(payload);
    *status = kVXStoreErrCannotAllocate;
    return 0;
  }
  if (bytes && size) std::memcpy(base_ + payload, bytes, size);
  st32(slot, payload);
  // The length is kept here and in the block header, and validation requires the two to agree.
  st32(slot + 4, size);
  st32(d + dNextIndex, index + 1);
  st32(d + dLiveCount, ld32(d + dLiveCount) + 1);
  *status = kVXStoreNoErr;
  return id;
}

// The slot of a live unit, or null.
static uint8_t* liveSlot(Store& s, uint8_t* d, VXStoreUnitID unit) {
  if (!s.unitIn(d, unit, nullptr)) return nullptr;
  uint32_t rel = (unit >> 2) - ld32(d + dFirstIndex);
  return s.atMutable(uint64_t(ld32(d + dSlots)) + uint64_t(rel) * kSlotSize, kSlotSize);
}

OSStatus Store::freeUnit(VXStoreTableID table, VXStoreUnitID unit) {
  uint8_t* d = mutableDescriptor(table);
  uint8_t* slot = d ? liveSlot(*this, d, unit) : nullptr;
  if (!slot) return kVXStoreErrMissing;
  uint32_t payload = ld32(slot);
  // A zero payload marks the slot dead; the offset was saved above because the block is freed
  // last.
  st32(slot, 0);
  st32(slot + 4, 0);
  uint32_t live = ld32(d + dLiveCount);
  st32(d + dLiveCount, live ? live - 1 : 0);
  // Free the block only when it is what the slot says it is.
  const uint8_t* b = at(uint64_t(payload) - kBlockHeaderSize, kBlockHeaderSize);
  // If the tag or identifier disagrees, the block is left alone, yet the unit is gone from the
  // table and the call succeeds.
  if (b && payload >= kBlockHeaderSize && ld32(b + 4) == blockTag(kBlockUnit, (table >> 2) - 1) && ld32(b + 8) == unit)
    freeBlock(payload);
  return kVXStoreNoErr;
}

// Resizes the unit under the same identifier. Its bytes may move, so earlier pointers to it must
// be dropped in favour of the one returned. If the block cannot be resized, the slot keeps its old
// offset and length.
uint8_t* Store::resizeUnit(VXStoreTableID table, VXStoreUnitID unit, uint32_t newLength) {
  uint8_t* d = mutableDescriptor(table);
  uint8_t* slot = d ? liveSlot(*this, d, unit) : nullptr;
  if (!slot) return nullptr;
  uint32_t payload = resizeBlock(ld32(slot), newLength);
  if (!payload) return nullptr;
  st32(slot, payload);
  st32(slot + 4, newLength);
  return base_ + payload;
}

const uint8_t* Store::tableHeader(VXStoreTableID table, uint32_t* length) const {
  const uint8_t* d = descriptor(table);
  if (!d || !ld32(d + dHeader) || !ld32(d + dHeaderLength)) return nullptr;
  const uint8_t* p = at(ld32(d + dHeader), ld32(d + dHeaderLength));
  if (p && length) *length = ld32(d + dHeaderLength);
  return p;
}

OSStatus Store::writeTableHeader(VXStoreTableID table, uint32_t offset, uint32_t length, const void* bytes) {
  uint8_t* d = mutableDescriptor(table);
  if (!d) return kVXStoreErrMissing;
  if (!bytes && length) return kVXStoreErrParam;
  // The sum is made in 64 bits, so a large offset cannot wrap and pass the limit.
  uint64_t end = uint64_t(offset) + length;
  if (end > kMaxHeaderLength) return kVXStoreErrBadLength;
  if (OSStatus st = beginChange()) return st;
  uint32_t current = ld32(d + dHeaderLength), payload = ld32(d + dHeader);
  if (payload && !at(payload, current)) payload = 0, current = 0;  // a damaged header starts again
  // A write past the end grows the header to exactly where the write ends: with 16 bytes present,
  // writing 8 at offset 12 makes it 20, and a later write of 4 at offset 0 leaves it at 20.
  if (end > current || !payload) {
    uint32_t grown = static_cast<uint32_t>(end);
    uint32_t fresh = payload ? resizeBlock(payload, grown)
                             : allocBlock(grown, blockTag(kBlockTableHeader, (table >> 2) - 1), 0);
    if (!fresh) return kVXStoreErrCannotAllocate;
    st32(d + dHeader, fresh);
    st32(d + dHeaderLength, grown);
    payload = fresh;
  }
  if (length) std::memcpy(base_ + payload + offset, bytes, length);
  return kVXStoreNoErr;
}

void Store::enumerateUnits(VXStoreTableID table,
                           VXBlock<void(VXStoreUnitID, const void*, uint32_t, bool*)> block) const {
  const uint8_t* d = descriptor(table);
  if (!d) return;
  bool stop = false;
  if (ld32(d + dKind) == kTableCatalog) {
    uint32_t count = tableCount();
    for (uint32_t i = 0; i < count && !stop; ++i)
      if (const uint8_t* record = descriptorAt(i)) block(tableID(i), record, kDescriptorSize, &stop);
    return;
  }
  // The range is fixed at the start: units allocated by the block are not
  // visited. The descriptor is read again at each step, since the block may
  // change the store.
  uint32_t first = ld32(d + dFirstIndex), end = ld32(d + dNextIndex);
  uint32_t capacity = ld32(d + dSlotsCapacity);
  if (end < first) return;
  // Clamped to the slots that exist, so a next index beyond them is not followed.
  if (end - first > capacity) end = first + capacity;
  for (uint32_t index = first; index < end && !stop; ++index) {
    uint32_t length = 0;
    const uint8_t* current = descriptor(table);
    if (!current) return;
    if (const uint8_t* p = unitIn(current, index << 2, &length)) block(index << 2, p, length, &stop);
  }
}

}  // namespace vx

using namespace vx;
using namespace vx::image;

// The built-in tables have fixed places in the directory, so their identifiers are known without
// looking at the store.
VXStoreTableID _VXStoreGetCatalogTable(VXStoreRef) { return tableID(kCatalogIndex); }
VXStoreTableID _VXStoreGetStringTable(VXStoreRef) { return tableID(kStringsIndex); }
VXStoreTableID _VXStoreGetArrayTable(VXStoreRef) { return tableID(kArraysIndex); }

VXStoreTableID _VXStoreAddTable(VXStoreRef store, const char* name, uint32_t unitSize, OSStatus* outStatus) {
  return withStatus(store, outStatus, VXStoreTableID(0),
                    [&](Store& s, OSStatus* st) { return s.addTable(name, kTableUnits, unitSize, st); });
}

VXStoreTableID _VXStoreGetTableWithName(VXStoreRef store, const char* name, OSStatus* outStatus) {
  Store* s = storeFrom(store);
  VXStoreTableID table = s && name ? s->findTable(name) : 0;
  if (outStatus) *outStatus = table ? kVXStoreNoErr : (s && name ? kVXStoreErrMissing : kVXStoreErrParam);
  return table;
}

KRStringRef _VXStoreCopyTableName(VXStoreRef store, VXStoreTableID table) {
  Store* s = storeFrom(store);
  const uint8_t* d = s ? s->descriptor(table) : nullptr;
  if (!d) return nullptr;
  std::string_view name = s->tableName(d);
  if (name.empty()) return nullptr;
  return KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(name.data()),
                                 static_cast<KRIndex>(name.size()), kKRStringEncodingUTF8, FALSE);
}

void _VXStoreEnumerateTables(VXStoreRef store, VXBlock<void(VXStoreTableID, const char*, bool*)> block) {
  Store* s = storeFrom(store);
  if (!s) return;
  bool stop = false;
  // The count is taken once, so tables added by the block are not visited; the catalogue itself is
  // skipped.
  uint32_t count = s->tableCount();
  for (uint32_t i = kCatalogIndex + 1; i < count && !stop; ++i) {
    const uint8_t* d = s->descriptorAt(i);
    if (!d) continue;
    std::string_view name = s->tableName(d);
    // The block gets a terminated copy, which stays good for the length of the call even if the
    // block changes the store.
    char copy[kMaxNameLength + 1];
    std::memcpy(copy, name.data(), name.size());
    copy[name.size()] = 0;
    block(tableID(i), copy, &stop);
  }
}

const void* VXStoreGetHeader(VXStoreRef store, VXStoreTableID table, uint32_t* outLength) {
  Store* s = storeFrom(store);
  return s ? s->tableHeader(table, outLength) : nullptr;
}

OSStatus _VXStoreWriteToHeader(VXStoreRef store, VXStoreTableID table, uint32_t offset, uint32_t length,
                               const void* bytes) {
  Store* s = storeFrom(store);
  return s ? s->writeTableHeader(table, offset, length, bytes) : kVXStoreErrParam;
}

VXStoreUnitID VXStoreAllocUnitWithData(VXStoreRef store, VXStoreTableID table, uint32_t size, const void* bytes) {
  Store* s = storeFrom(store);
  const uint8_t* d = s ? s->descriptor(table, kTableUnits) : nullptr;
  if (!d) return 0;
  uint32_t fixed = ld32(d + dUnitSize);
  // A table made with unit size 8 takes units of exactly 8 bytes; unit size 0 takes any size.
  if (fixed && size != fixed) return 0;
  if (s->beginChange()) return 0;
  OSStatus st;
  return s->allocUnit(table, size, bytes, &st);
}

const void* VXStoreGetUnit(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit, uint32_t* outLength) {
  Store* s = storeFrom(store);
  return s ? s->unit(table, unit, outLength) : nullptr;
}

const void* _VXStoreGetUnitWithLength(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit, uint32_t length) {
  Store* s = storeFrom(store);
  uint32_t found = 0;
  const uint8_t* p = s ? s->unit(table, unit, &found) : nullptr;
  return p && found == length ? p : nullptr;
}

KRDataRef _VXStoreCreateDataWithUnitNoCopy(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit) {
  Store* s = storeFrom(store);
  uint32_t length = 0;
  const uint8_t* p = s ? s->unit(table, unit, &length) : nullptr;
  // The data borrows the unit's bytes and never frees them, so it must not be used after the unit
  // is freed or moves.
  return p ? KRDataCreateWithBytesNoCopy(nullptr, p, length, kKRAllocatorNull) : nullptr;
}

OSStatus _VXStoreWriteToUnit(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit, uint32_t offset,
                             uint32_t size, const void* bytes) {
  Store* s = storeFrom(store);
  if (!s) return kVXStoreErrParam;
  if (!s->descriptor(table, kTableUnits)) return kVXStoreErrMissing;
  uint32_t length = 0;
  if (!s->unit(table, unit, &length)) return kVXStoreErrMissing;
  // In 32 bits an offset of 0xFFFFFFFC plus size 8 would wrap to 4 and pass, hence the wider sum.
  if (uint64_t(offset) + size > length) return kVXStoreErrBadLength;
  if (!bytes && size) return kVXStoreErrParam;
  if (OSStatus st = s->beginChange()) return st;
  if (size) std::memcpy(s->mutableUnit(table, unit, nullptr) + offset, bytes, size);
  return kVXStoreNoErr;
}

OSStatus _VXStoreWriteToUnits(VXStoreRef store, VXStoreTableID table, const VXStoreUnitID* units, uint32_t count,
                              uint32_t offset, uint32_t size, const void* bytes) {
  Store* s = storeFrom(store);
  if (!s || (!units && count) || (!bytes && size)) return kVXStoreErrParam;
  if (!s->descriptor(table, kTableUnits)) return kVXStoreErrMissing;
  // With nothing to write the call returns before beginChange, so no change is begun.
  if (!count || !size) return kVXStoreNoErr;
  if (OSStatus st = s->beginChange()) return st;
  // Writing into units moves nothing: the table's record is looked up once.
  const uint8_t* d = s->descriptor(table, kTableUnits);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    auto* p = const_cast<uint8_t*>(s->unitIn(d, units[i], &length));
    // Units that are missing or too short are skipped without an error; the result is still
    // success.
    if (!p || uint64_t(offset) + size > length) continue;
    if (size == sizeof(uint32_t))
      std::memcpy(p + offset, bytes, sizeof(uint32_t));  // a stamp: no call to copy four bytes
    else
      std::memcpy(p + offset, bytes, size);
  }
  return kVXStoreNoErr;
}

OSStatus VXStoreFreeUnit(VXStoreRef store, VXStoreTableID table, VXStoreUnitID unit) {
  Store* s = storeFrom(store);
  if (!s) return kVXStoreErrParam;
  // The kind and the unit are checked before beginChange, so a refused request begins no change.
  // The string and array tables are turned away here because of their kind.
  if (!s->descriptor(table, kTableUnits) || !s->unit(table, unit, nullptr)) return kVXStoreErrMissing;
  if (OSStatus st = s->beginChange()) return st;
  return s->freeUnit(table, unit);
}

void _VXStoreEnumerateUnits(VXStoreRef store, VXStoreTableID table,
                            VXBlock<void(VXStoreUnitID, const void*, uint32_t, bool*)> block) {
  if (Store* s = storeFrom(store)) s->enumerateUnits(table, block);
}
