// Garbage collection: the image is rebuilt into a fresh region holding only
// what the tables reach, with no free blocks and each table's slots starting
// at its lowest live unit. Identifiers keep their values. Everything is read
// through the checked accessors, so collecting a damaged image reads nothing
// outside it and leaves out what could not be followed.
#include "VXHash.h"
#include "VXStoreObject.h"

#include <algorithm>

namespace vx {

using namespace image;

class Collector {
 public:
  explicit Collector(Store& from) : from_(from), to_(kr::Ref<Store>::adopt(new Store())) {}

  // A well-formed copy of the image, or null when memory runs out.
  Store* run() {
    Store& to = *to_;
    Region region;
    if (!region.reserve() || !region.ensure(kHeaderSize)) return nullptr;
    to.adopt(std::move(region), kHeaderSize);
    to.mutable_ = true;
    std::memcpy(to.base_, from_.base_, hFreeHeads);  // magic, version, generation, flags
    to.noteDirectory();
    to.setHdr(hImageSize, kHeaderSize);
    to.setHdr(hFreeBytes, 0);
    to.setHdr(hStringIndex, 0);
    to.setHdr(hStringIndexCapacity, 0);
    to.setHdr(hStringIndexCount, 0);
    uint32_t count = std::min(from_.tableCount(), kMaxTables);
    uint32_t capacity = std::max<uint32_t>(count, 16);
    uint32_t dir = to.allocBlock(capacity * kDescriptorSize, blockTag(kBlockDirectory, 0), 0);
    if (!dir) return nullptr;
    to.setHdr(hDirectory, dir);
    to.setHdr(hDirectoryCapacity, capacity);
    to.setHdr(hTableCount, count);
    for (uint32_t i = 0; i < count; ++i)
      if (!copyTable(i)) return nullptr;
    to.setHdr(hGeneration, from_.hdr(hGeneration));
    return to_.leak();
  }

 private:
  bool copyTable(uint32_t index) {
    Store& to = *to_;
    const uint8_t* d = from_.descriptorAt(index);
    uint8_t* n = to.atMutable(uint64_t(to.hdr(hDirectory)) + uint64_t(index) * kDescriptorSize, kDescriptorSize);
    if (!d || !n) return false;
    VXStoreTableID table = tableID(index);
    uint32_t kind = ld32(d + dKind);
    std::memcpy(n + dName, d + dName, kDescriptorSize - dName);
    st32(n + dKind, kind);
    st32(n + dFlags, ld32(d + dFlags));
    st32(n + dUnitSize, ld32(d + dUnitSize));
    st32(n + dFirstIndex, kFirstUnitIndex);
    st32(n + dNextIndex, kFirstUnitIndex);

    uint32_t headerLength = 0;
    if (const uint8_t* header = from_.tableHeader(table, &headerLength))
      if (to.writeTableHeader(table, 0, headerLength, header) != kVXStoreNoErr) return false;
    if (kind == kTableStrings || kind == kTableArrays || kind == kTableUnits) return copyUnits(index, d);
    if (kind == kTableMap) return copyEntries(index, d, mapEntrySize(ld32(d + dUnitSize)), false);
    if (kind == kTableBindings) return copyEntries(index, d, kBindingEntrySize, true);
    return true;
  }

  bool copyUnits(uint32_t index, const uint8_t* d) {
    Store& to = *to_;
    VXStoreTableID table = tableID(index);
    uint32_t first = ld32(d + dFirstIndex), next = ld32(d + dNextIndex);
    uint32_t lowest = next;
    from_.enumerateUnits(table, [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
      lowest = unit >> 2;
      *stop = true;
    });
    uint8_t* n = to.mutableDescriptor(table);
    if (next < first || lowest < first) return true;  // nothing that can be followed
    st32(n + dFirstIndex, lowest);
    st32(n + dNextIndex, lowest);
    uint32_t slots = next - lowest;
    if (slots) {
      if (uint64_t(slots) * kSlotSize > kMaxImageSize) return false;
      uint32_t block = to.allocBlock(slots * kSlotSize, blockTag(kBlockSlots, index), 0);
      if (!block) return false;
      st32(n + dSlots, block);
      st32(n + dSlotsCapacity, slots);
    }
    bool ok = true;
    bool strings = ld32(d + dKind) == kTableStrings;
    from_.enumerateUnits(table, [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool* stop) {
      if (strings) {
        StringRef text;
        if (!from_.stringAt(unit, &text)) return;  // not a string that can be read
      }
      uint32_t payload = to.allocBlock(length, blockTag(kBlockUnit, index), unit);
      if (!payload) {
        ok = false;
        *stop = true;
        return;
      }
      std::memcpy(to.base_ + payload, bytes, length);
      uint8_t* slot = to.base_ + ld32(n + dSlots) + uint64_t((unit >> 2) - lowest) * kSlotSize;
      st32(slot, payload);
      st32(slot + 4, length);
      st32(n + dLiveCount, ld32(n + dLiveCount) + 1);
      if (strings && !to.insertStringIndex(ld32(to.base_ + payload + 4), payload)) ok = false, *stop = true;
    });
    st32(n + dNextIndex, next);
    return ok;
  }

  bool copyEntries(uint32_t index, const uint8_t* d, uint32_t stride, bool bindings) {
    Store& to = *to_;
    Store::Probed p = from_.probed(d + dEntries, stride);
    uint32_t used = 0;
    auto isUsed = [&](const uint8_t* e) {
      if (!bindings) return ld32(e + 4) == 1;
      StringRef text;
      return from_.stringAt(ld32(e + 4), &text);
    };
    for (uint32_t i = 0; i < p.capacity; ++i) used += isUsed(p.entries + uint64_t(i) * stride);
    if (!used) return true;
    uint64_t capacity = 16;
    while (uint64_t(used) * 10 > capacity * 7) capacity *= 2;
    if (capacity * stride > kMaxImageSize) return false;
    uint32_t block = to.allocBlock(static_cast<uint32_t>(capacity * stride), blockTag(kBlockEntries, index), 0);
    if (!block) return false;
    uint8_t* n = to.mutableDescriptor(tableID(index));
    st32(n + dEntries, block);
    st32(n + dEntriesCapacity, static_cast<uint32_t>(capacity));
    st32(n + dEntriesCount, used);
    auto home = [&](const uint8_t* e) { return bindings ? ld32(e) : mapKeyHash(ld32(e)); };
    auto targetUsed = [&](const uint8_t* e) { return ld32(e + 4) != 0; };
    uint32_t mask = static_cast<uint32_t>(capacity) - 1;
    for (uint32_t i = 0; i < p.capacity; ++i) {
      const uint8_t* e = p.entries + uint64_t(i) * stride;
      if (!isUsed(e)) continue;
      uint32_t j = home(e) & mask;
      while (targetUsed(to.base_ + block + uint64_t(j) * stride)) j = (j + 1) & mask;
      uint8_t* copy = to.base_ + block + uint64_t(j) * stride;
      std::memcpy(copy, e, stride);
      StringRef key;
      if (bindings && to.stringAt(ld32(e + 4), &key)) st32(copy + 12, key.payload);  // the key's new place
    }
    return true;
  }

  Store& from_;
  kr::Ref<Store> to_;
};

bool Store::collect(uint32_t flags) {
  if (!mutable_) return false;
  uint64_t waste = hdr(hFreeBytes);
  if (flags == 0) {
    if (waste < std::max<uint64_t>(uint64_t(1) << 20, size_ / 4)) return false;
  } else {
    // Identifier slots below each table's lowest live unit count too.
    for (uint32_t i = 0; i < tableCount(); ++i) {
      const uint8_t* d = descriptorAt(i);
      uint32_t first = ld32(d + dFirstIndex), lowest = ld32(d + dNextIndex);
      enumerateUnits(tableID(i), [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
        lowest = unit >> 2;
        *stop = true;
      });
      if (ld32(d + dKind) != kTableCatalog && lowest > first) waste += uint64_t(lowest - first) * kSlotSize;
    }
    if (!waste) return false;
    // The aggressive collection waits for a share of the image, not for any
    // free byte: a caller that asks after every change then copies the image
    // once per so many bytes freed, and a run of changes costs time in
    // proportion to its length.
    if ((flags & kVXStoreCollectAggressive) && !(flags & kVXStoreCollectNow) && waste < size_ / 8) return false;
  }
  if (beginChange()) return false;
  Store* fresh = Collector(*this).run();
  if (!fresh) return false;
  kr::Ref<Store> holder = kr::Ref<Store>::adopt(fresh);
  region_ = std::move(fresh->region_);
  base_ = region_.data();
  setSize(fresh->size_);
  setHdr(hImageSize, size_);
  return true;
}

}  // namespace vx
