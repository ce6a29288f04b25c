// Checking images: the quick check made when an image is opened, and the
// whole-image validation.
#include "VXHash.h"
#include "VXStoreObject.h"

#include <string_view>
#include <unordered_set>
#include <vector>

namespace vx {

using namespace image;

namespace {

// Whether [offset, offset + length) is a payload range inside the blocks.
bool inBlocks(uint32_t offset, uint64_t length, uint32_t size) {
  // The lowest payload lies just behind the first block header. The sum is made in 64 bits, so a
  // large length cannot wrap around and pass.
  return offset >= kHeaderSize + kBlockHeaderSize && !(offset & 7) && offset + length <= size;
}

// An optional reference: 0, or a payload range inside the blocks.
bool optionalRange(uint32_t offset, uint64_t length, uint32_t size) {
  // With offset 0 the length is not looked at here; checkTable and checkUnits later refuse a
  // length or capacity that has no block.
  return offset == 0 || inBlocks(offset, length, size);
}

// The name needs a NUL within its first kMaxNameLength + 1 bytes. Without one n ends at
// kMaxNameLength + 1 and the test fails, as it does for an empty name.
bool nameOK(const uint8_t* d) {
  const char* name = reinterpret_cast<const char*>(d + dName);
  size_t n = 0;
  while (n <= kMaxNameLength && name[n]) ++n;
  return n >= 1 && n <= kMaxNameLength;
}

}  // namespace

// Reads only the header, the directory and its descriptors, so the cost depends on the number of
// tables and not on the image size. What the blocks hold is left to Validator.
OSStatus checkHeaderAndDirectory(const uint8_t* base, uint32_t size) {
  if (size < kHeaderSize || std::memcmp(base + hMagic, kMagic, sizeof kMagic) != 0) return kVXStoreErrBadFormat;
  // The version is compared only once the magic matches, so foreign data is reported as a bad
  // format and not as a wrong version.
  if (ld32(base + hVersion) != kFormatVersion) return kVXStoreErrWrongVersion;
  if (ld32(base + hHeaderSize) != kHeaderSize || ld32(base + hImageSize) != size) return kVXStoreErrBadFormat;

  uint32_t dir = ld32(base + hDirectory), capacity = ld32(base + hDirectoryCapacity);
  uint32_t count = ld32(base + hTableCount);
  if (count < kBuiltinTables || count > capacity || capacity > kMaxTables ||
      !inBlocks(dir, uint64_t(capacity) * kDescriptorSize, size))
    return kVXStoreErrBadFormat;
  const uint8_t* block = base + dir - kBlockHeaderSize;
  // The product fits in 32 bits, because inBlocks has already bounded the same product by the
  // image size.
  if (ld32(block + 4) != blockTag(kBlockDirectory, 0) || ld32(block + 12) < capacity * kDescriptorSize)
    return kVXStoreErrBadFormat;

  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = base + dir + i * kDescriptorSize;
    uint32_t kind = ld32(d + dKind);
    // The built-in tables sit at fixed places with fixed kinds; the tables after them may only be
    // of the three kinds listed.
    bool kindOK = i < kBuiltinTables ? kind == kBuiltinKinds[i]
                                     : (kind == kTableUnits || kind == kTableMap || kind == kTableBindings);
    if (!kindOK || !nameOK(d)) return kVXStoreErrBadFormat;
    uint32_t first = ld32(d + dFirstIndex), next = ld32(d + dNextIndex);
    uint32_t slotsCapacity = ld32(d + dSlotsCapacity), entriesCapacity = ld32(d + dEntriesCapacity);
    // next is one past the highest index in use. With first 100 and next 105, five slots must fit
    // the capacity. The test next < first has to come before the subtraction, which would wrap
    // around otherwise.
    if (first < kFirstUnitIndex || next < first || next > kMaxUnitIndex + 1 || next - first > slotsCapacity ||
        !optionalRange(ld32(d + dSlots), uint64_t(slotsCapacity) * kSlotSize, size) ||
        !optionalRange(ld32(d + dHeader), ld32(d + dHeaderLength), size) ||
        (entriesCapacity && !isPowerOfTwo(entriesCapacity)))
      return kVXStoreErrBadFormat;
    // Tables other than maps get the binding stride, even those without entries, whose offset and
    // capacity checkTable later requires to be 0.
    uint32_t stride = kind == kTableMap ? mapEntrySize(ld32(d + dUnitSize)) : kBindingEntrySize;
    if (kind == kTableMap && (ld32(d + dUnitSize) == 0 || ld32(d + dUnitSize) > kVXMapMaxValueSize))
      return kVXStoreErrBadFormat;
    if (!optionalRange(ld32(d + dEntries), uint64_t(entriesCapacity) * stride, size)) return kVXStoreErrBadFormat;
  }

  // Capacity 0 stands for no index yet. Any other value must be a power of two, since probing uses
  // capacity - 1 as a mask.
  uint32_t indexCapacity = ld32(base + hStringIndexCapacity);
  if ((indexCapacity && !isPowerOfTwo(indexCapacity)) ||
      !optionalRange(ld32(base + hStringIndex), uint64_t(indexCapacity) * kIndexEntrySize, size))
    return kVXStoreErrBadFormat;
  return kVXStoreNoErr;
}

namespace {

struct Block {
  uint32_t offset;  // of the block header
  // The whole block with its header, a multiple of 8; length counts only the payload bytes in use.
  uint32_t size;
  uint32_t tag;
  // For a unit block the unit's ID, for a free block the offset of the next free block on its
  // list.
  uint32_t aux;
  uint32_t length;
  // Set when a structure claims the block, or when a free list reaches it.
  bool referenced;
  bool indexed;  // a string named by an entry of the string index
};

// Whether every full entry of a probed block is found by probing from its
// hash: no empty slot lies between its home slot and its place.
template <class Used, class Home>
bool placedForProbing(const uint8_t* entries, uint32_t capacity, uint32_t stride, Used used, Home home) {
  // The walk begins at an empty slot, so that a cluster running over the end of the array is seen
  // in one piece.
  uint32_t mask = capacity - 1, start = 0;
  while (start < capacity && used(entries + uint64_t(start) * stride)) ++start;
  if (start == capacity) return false;  // no empty slot: a miss would never end
  uint32_t clusterStart = (start + 1) & mask;
  for (uint32_t k = 1; k < capacity; ++k) {
    uint32_t i = (start + k) & mask;
    // Distances are measured from the start of the cluster, modulo the capacity. With capacity 8
    // and a cluster starting at 3, an entry in slot 4 with home 3 passes (0 against 1). With home
    // 1 its distance is 6, and it is refused: a probe from 1 would stop at the empty slot 2.
    const uint8_t* e = entries + uint64_t(i) * stride;
    if (!used(e)) {
      clusterStart = (i + 1) & mask;
    } else if (((home(e) - clusterStart) & mask) > ((i - clusterStart) & mask)) {
      return false;
    }
  }
  return true;
}

// The whole-image check. Each reference from a structure to a block is
// matched against the list of blocks found by walking the image: it must
// name a block of the expected kind and owner, large enough, named by
// nothing else.
class Validator {
 public:
  Validator(const Store& store, int level) : store_(store), level_(level) {}

  bool run() {
    // The later steps read offsets and capacities out of the header and the descriptors, and rely
    // on the ranges tested here.
    if (checkHeaderAndDirectory(store_.at(0, 0), store_.size()) != kVXStoreNoErr) return false;
    // The order matters. walkBlocks builds the list that the others look up, checkTables claims
    // the string units and counts them for checkStringIndex, and the last step needs all claims
    // made. The first failure ends the run.
    return walkBlocks() && checkDirectory() && checkTables() && checkStringIndex() && checkFreeLists() &&
           everyBlockAccountedFor();
  }

 private:
  bool walkBlocks() {
    // A first pass counts the blocks, so that the list is allocated once.
    size_t count = 0;
    for (uint64_t offset = kHeaderSize; offset + kBlockHeaderSize <= store_.size(); ++count) {
      uint32_t size = ld32(store_.at(offset, kBlockHeaderSize));
      // A size of 0 would keep this loop in place for ever. The second pass refuses the image for
      // it.
      if (size < kBlockHeaderSize) break;
      offset += size;
    }
    blocks_.reserve(count);
    uint64_t freeBytes = 0;
    // Blocks must follow one another without a gap up to the end of the image; a remainder too
    // short for a header fails at store_.at. The offset cannot wrap, since each block is shown to
    // lie inside the image before it is added.
    for (uint32_t offset = kHeaderSize; offset < store_.size();) {
      const uint8_t* b = store_.at(offset, kBlockHeaderSize);
      if (!b) return false;
      uint32_t size = ld32(b), tag = ld32(b + 4), length = ld32(b + 12);
      if (size < kBlockHeaderSize || (size & 7) || !store_.at(offset, size) || (tag & 0xFF) >= kBlockKindCount ||
          length > size - kBlockHeaderSize)
        return false;
      if ((tag & 0xFF) == kBlockFree) freeBytes += size;
      blocks_.push_back({offset, size, tag, ld32(b + 8), length, false, false});
      offset += size;
    }
    // One bit per 8 bytes, rounded up to whole words: an image of 1000 bytes has 125 bits and
    // takes 2 words.
    starts_.assign((uint64_t(store_.size()) / 8 + 63) / 64, 0);
    rank_.assign(starts_.size(), 0);
    for (const Block& b : blocks_) starts_[b.offset / 8 / 64] |= uint64_t(1) << (b.offset / 8 % 64);
    for (size_t w = 1; w < starts_.size(); ++w)
      rank_[w] = rank_[w - 1] + static_cast<uint32_t>(__builtin_popcountll(starts_[w - 1]));
    // Free blocks count with their headers.
    return freeBytes == store_.hdr(hFreeBytes);
  }

  // The block whose payload starts at `payload`: a bit per 8 bytes marks
  // where blocks start, and the count of marks before each word turns a mark
  // into the block's index.
  Block* blockAt(uint32_t payload) {
    if (payload < kBlockHeaderSize || (payload & 7)) return nullptr;
    uint64_t bit = (payload - kBlockHeaderSize) / 8;
    if (bit / 64 >= starts_.size()) return nullptr;
    // Bit 70 is bit 6 of word 1. If rank_[1] is 20 and three marks lie below bit 6, the block has
    // index 23.
    uint64_t word = starts_[bit / 64], below = word & ((uint64_t(1) << (bit % 64)) - 1);
    if (!((word >> (bit % 64)) & 1)) return nullptr;
    // The pointer stays good because blocks_ does not grow after walkBlocks.
    return &blocks_[rank_[bit / 64] + static_cast<uint32_t>(__builtin_popcountll(below))];
  }

  // Looks up and claims in one step, so a structure must call it once per block: a second call for
  // the same payload fails. Use blockAt to look without claiming. The tag comparison covers both
  // kind and owner.
  Block* reference(uint32_t payload, uint32_t kind, uint32_t owner, uint64_t minLength) {
    Block* b = blockAt(payload);
    if (!b || b->referenced || b->tag != blockTag(kind, owner) || b->length < minLength) return nullptr;
    b->referenced = true;
    return b;
  }

  // Besides claiming the directory's block, this refuses two tables of the same name.
  bool checkDirectory() {
    uint32_t capacity = store_.hdr(hDirectoryCapacity);
    if (!reference(store_.hdr(hDirectory), kBlockDirectory, 0, uint64_t(capacity) * kDescriptorSize)) return false;
    std::unordered_set<std::string_view> names;
    for (uint32_t i = 0; i < store_.tableCount(); ++i)
      if (!names.insert(store_.tableName(store_.descriptorAt(i))).second) return false;
    return true;
  }

  bool checkTables() {
    for (uint32_t i = 0; i < store_.tableCount(); ++i)
      if (!checkTable(i, store_.descriptorAt(i))) return false;
    return true;
  }

  // A table has units, entries or neither. The fields of the sort it lacks must be 0, so that no
  // reference goes unchecked.
  bool checkTable(uint32_t index, const uint8_t* d) {
    uint32_t kind = ld32(d + dKind);
    bool units = kind == kTableStrings || kind == kTableArrays || kind == kTableUnits;
    bool entries = kind == kTableMap || kind == kTableBindings;
    if (!units && (ld32(d + dSlots) || ld32(d + dSlotsCapacity) || ld32(d + dLiveCount) ||
                   ld32(d + dNextIndex) != ld32(d + dFirstIndex)))
      return false;
    if (!entries && (ld32(d + dEntries) || ld32(d + dEntriesCapacity) || ld32(d + dEntriesCount))) return false;
    if (ld32(d + dHeader)) {
      if (!reference(ld32(d + dHeader), kBlockTableHeader, index, ld32(d + dHeaderLength))) return false;
    } else if (ld32(d + dHeaderLength)) {
      return false;
    }
    if (units) return checkUnits(index, d, kind);
    if (entries) return kind == kTableMap ? checkMap(index, d) : checkBindings(index, d);
    return true;
  }

  bool checkUnits(uint32_t index, const uint8_t* d, uint32_t kind) {
    uint32_t first = ld32(d + dFirstIndex), next = ld32(d + dNextIndex), capacity = ld32(d + dSlotsCapacity);
    uint32_t slots = ld32(d + dSlots), fixed = ld32(d + dUnitSize);
    // Only plain unit tables may fix a unit size; 0 lets the length vary.
    if (kind != kTableUnits && fixed) return false;
    if (slots) {
      if (!reference(slots, kBlockSlots, index, uint64_t(capacity) * kSlotSize)) return false;
    } else if (capacity) {
      return false;
    }
    uint32_t live = 0;
    for (uint32_t rel = 0; rel < next - first; ++rel) {
      // The slot lies inside the claimed block, as next - first was held to the capacity by
      // checkHeaderAndDirectory.
      const uint8_t* slot = store_.at(uint64_t(slots) + uint64_t(rel) * kSlotSize, kSlotSize);
      uint32_t payload = ld32(slot), length = ld32(slot + 4);
      // An unused slot has both payload and length 0, and does not count as live.
      if (!payload) {
        if (length) return false;
        continue;
      }
      // An ID is the unit's index shifted left by two, so index 5 gives ID 20. The block must
      // carry the same ID, because findString answers with the block's copy.
      uint32_t id = (first + rel) << 2;
      Block* b = reference(payload, kBlockUnit, index, length);
      // reference accepts a longer block; for units the two recorded lengths must be equal.
      if (!b || b->aux != id || b->length != length || (fixed && length != fixed)) return false;
      const uint8_t* p = store_.at(payload, length);
      if (kind == kTableStrings && !checkString(id, p, length)) return false;
      // An array is a count followed by 4-byte values. A length of 16 has room for 3: a count of 3
      // or fewer passes, 4 fails.
      if (kind == kTableArrays && (length < 4 || (length - 4) % 4 || ld32(p) > (length - 4) / 4)) return false;
      ++live;
    }
    if (kind == kTableStrings) liveStrings_ = live;
    return live == ld32(d + dLiveCount);
  }

  // The shape is tested at every level. Decoding and hashing read all the characters and wait for
  // the contents level.
  bool checkString(VXStringID id, const uint8_t* p, uint32_t length) {
    if (length < kStringPrefix + 1 || p[length - 1] != 0 || ld32(p) == 0) return false;
    if (level_ < kVXStoreValidateContents) return true;
    const char* text = reinterpret_cast<const char*>(p + kStringPrefix);
    uint32_t n = length - kStringPrefix - 1;
    uint32_t hash = 0;
    // A wrong stored hash would hide the string from findString, which compares hashes before
    // bytes.
    return foldedHashOfValidUTF8(text, n, &hash) && ld32(p + 4) == hash;
  }

  // The common checks of an entry block; gives its entries.
  bool entryBlock(uint32_t index, const uint8_t* d, uint32_t stride, Store::Probed* out) {
    uint32_t entries = ld32(d + dEntries), capacity = ld32(d + dEntriesCapacity);
    if (!entries) {
      *out = {};
      // Without a block the capacity and the count must be 0 as well; the caller then gets an
      // empty result and its loop does not run.
      return !capacity && !ld32(d + dEntriesCount);
    }
    if (!reference(entries, kBlockEntries, index, uint64_t(capacity) * stride)) return false;
    *out = store_.probed(d + dEntries, stride);
    return out->entries != nullptr;
  }

  bool checkMap(uint32_t index, const uint8_t* d) {
    uint32_t stride = mapEntrySize(ld32(d + dUnitSize));
    Store::Probed p;
    if (!entryBlock(index, d, stride, &p)) return false;
    uint32_t used = 0;
    for (uint32_t i = 0; i < p.capacity; ++i) {
      const uint8_t* e = p.entries + uint64_t(i) * stride;
      uint32_t flag = ld32(e + 4);
      if (flag > 1) return false;
      if (!flag) continue;
      ++used;
      uint32_t slot;
      // Looking up the key must lead back to this very entry. It does not for the second of two
      // equal keys, or for an entry cut off from its home slot by a gap.
      if (level_ >= kVXStoreValidateContents && (store_.mapEntry(d, ld32(e), &slot) != e)) return false;
    }
    // At least one slot must be empty, or a search for an absent key would meet no end mark.
    return used == ld32(d + dEntriesCount) && (!p.capacity || used < p.capacity);
  }

  bool checkBindings(uint32_t index, const uint8_t* d) {
    Store::Probed p;
    if (!entryBlock(index, d, kBindingEntrySize, &p)) return false;
    uint32_t used = 0;
    for (uint32_t i = 0; i < p.capacity; ++i) {
      const uint8_t* e = p.entries + uint64_t(i) * kBindingEntrySize;
      // The string's ID at byte 4 doubles as the mark of a used entry.
      VXStringID string = ld32(e + 4);
      if (!string) continue;
      ++used;
      if (level_ < kVXStoreValidateContents) continue;
      StringRef text;
      uint32_t count, slot;
      // The entry repeats the hash and payload of its string, and both copies must agree with the
      // string itself. Its array must exist, and a lookup must come back to slot i.
      if (!store_.stringAt(string, &text) || text.hash != ld32(e) || text.payload != ld32(e + 12) ||
          !store_.arrayAt(ld32(e + 8), &count, nullptr) ||
          !store_.bindingFind(d, text, string, false, &slot) || slot != i)
        return false;
    }
    return used == ld32(d + dEntriesCount) && (!p.capacity || used < p.capacity);
  }

  bool checkStringIndex() {
    uint32_t index = store_.hdr(hStringIndex), capacity = store_.hdr(hStringIndexCapacity);
    // Having no index is allowed only while there are no live strings.
    if (!index) return !capacity && !store_.hdr(hStringIndexCount) && liveStrings_ == 0;
    if (!reference(index, kBlockStringIndex, kStringsIndex, uint64_t(capacity) * kIndexEntrySize)) return false;
    Store::Probed p = store_.probed(store_.at(hStringIndex, 12), kIndexEntrySize);
    if (!p.entries) return false;
    uint32_t used = 0;
    for (uint32_t i = 0; i < p.capacity; ++i) {
      const uint8_t* e = p.entries + uint64_t(i) * kIndexEntrySize;
      uint32_t payload = ld32(e + 4);
      if (!payload) continue;
      ++used;
      // Each entry names a live string (whose slot claimed its block), and
      // no string is named twice: with as many entries as strings, every
      // string is in the index.
      Block* b = blockAt(payload);
      const uint8_t* string = store_.at(payload, kStringPrefix);
      // The block must already be claimed by a slot of the string table, which is why the tables
      // are checked first.
      if (!b || !b->referenced || b->indexed || b->tag != blockTag(kBlockUnit, kStringsIndex) || !string ||
          ld32(string + 4) != ld32(e))
        return false;
      b->indexed = true;
    }
    return used == store_.hdr(hStringIndexCount) && used == liveStrings_ &&
           placedForProbing(p.entries, p.capacity, kIndexEntrySize, [](const uint8_t* e) { return ld32(e + 4) != 0; },
                            [](const uint8_t* e) { return ld32(e); });
  }

  bool checkFreeLists() {
    size_t freeBlocks = 0;
    for (const Block& b : blocks_) freeBlocks += (b.tag & 0xFF) == kBlockFree;
    for (uint32_t c = 0; c < kFreeClasses; ++c) {
      size_t steps = 0;
      // Each size class has its own list, running from a head in the header through aux until 0.
      for (uint32_t at = store_.hdr(hFreeHeads + 4 * c); at; ++steps) {
        // Lists hold offsets of block headers while blockAt takes payloads. Should the sum wrap
        // around, it falls below the header size and blockAt refuses it.
        Block* b = blockAt(at + kBlockHeaderSize);
        // A list that loops comes back to a block already marked and fails; the step count is a
        // second bound.
        if (!b || steps > freeBlocks || (b->tag & 0xFF) != kBlockFree || b->referenced ||
            freeClassOf(b->size) != c)
          return false;
        b->referenced = true;  // a block is on one list only
        at = b->aux;
      }
    }
    return true;
  }

  // A block in use that no structure names fails the image. Free blocks are not tested here.
  bool everyBlockAccountedFor() {
    for (const Block& b : blocks_)
      if ((b.tag & 0xFF) != kBlockFree && !b.referenced) return false;
    return true;
  }

  const Store& store_;
  int level_;
  // In image order, which lets rank_ give a block's index.
  std::vector<Block> blocks_;
  std::vector<uint64_t> starts_;
  std::vector<uint32_t> rank_;
  uint32_t liveStrings_ = 0;
};

}  // namespace

// While the store is pristine, the highest level passed is remembered and answers later calls at
// or below it. Once it is not, each call runs the full check and nothing is remembered.
bool Store::validate(int level) const {
  if (pristine_ && validatedLevel_.load(std::memory_order_acquire) >= level) return true;
  if (!Validator(*this, level).run()) return false;
  if (!pristine_) return true;
  // The checksum is compared only for a pristine store.
  if (!checksumMatches()) return false;
  int known = validatedLevel_.load(std::memory_order_relaxed);
  // The level may only rise. A failed exchange reloads known: if another thread has meanwhile
  // stored 3 and this one brings 2, the loop ends and the 3 stays.
  while (known < level && !validatedLevel_.compare_exchange_weak(known, level, std::memory_order_release)) {
  }
  return true;
}

}  // namespace vx
