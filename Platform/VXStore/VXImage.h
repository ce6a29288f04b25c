// VXImage.h — the layout of a store image.
//
// An image is one byte range addressed by 32-bit offsets, little-endian:
//
//   [0, kHeaderSize)       header (fields below)
//   [kHeaderSize, size)    blocks, laid end to end, each 8-aligned
//
// Every block starts with a 16-byte block header:
//   +0  u32 size     whole block, header included, a multiple of 8, >= 16
//   +4  u32 tag      kind in the low 8 bits, owning table index above
//   +8  u32 aux      unit: its identifier; free block: the next free block
//   +12 u32 length   bytes of payload in use
// Offsets stored in the image point at a block's payload (block + 16); free
// lists link block offsets. Unused bytes are zero.
//
// The table directory is a block of kDescriptorSize records; table index i has
// identifier (i + 1) << 2. Index 0 is the catalog, 1 the strings, 2 the
// arrays. A table's units are found through its slot block: one 8-byte slot
// per identifier index in [firstIndex, nextIndex), holding the unit's payload
// offset (0 when freed) and length.
//
// Payloads: a string is [u32 refcount][u32 hash][bytes][NUL]; an array is
// [u32 count][u32 values...]; map entries are [u32 key][u32 used][value,
// padded to 4] each; binding entries are [u32 hash][u32 string][u32 array]
// [u32 payload offset of the string, so that a look-up reaches the key's text
// without going through the string table];
// string index entries are [u32 hash][u32 string payload offset]; the map
// and binding entry blocks and the string index have a power-of-two number of
// entries, searched by linear probing.
//
// The checksum is taken over [0, size) with the checksum field read as zero.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vx::image {

inline constexpr char kMagic[8] = {'V', 'X', 'S', 'T', 'O', 'R', 'E', '\0'};
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint32_t kHeaderSize = 1024;
inline constexpr uint32_t kBlockHeaderSize = 16;
inline constexpr uint64_t kMaxImageSize = 0xFFFFF000u;  // every offset fits in 32 bits

// Header fields.
enum : uint32_t {
  hMagic = 0,
  hVersion = 8,
  hHeaderSize = 12,
  hImageSize = 16,
  hGeneration = 20,
  hChecksum = 24,  // u64
  hFlags = 32,
  hDirectory = 36,  // payload offset of the directory block
  hDirectoryCapacity = 40,
  hTableCount = 44,
  hStringIndex = 48,  // payload offset of the string index block, 0 when none
  hStringIndexCapacity = 52,
  hStringIndexCount = 56,
  hFreeBytes = 60,
  hFreeHeads = 64,  // u32 per free class: block offset of the first free block
};

// Free classes: blocks of 16 to 1040 bytes by exact size (8-byte steps), then
// one class per power of two.
inline constexpr uint32_t kExactClassLimit = 1040;
inline constexpr uint32_t kExactClasses = (kExactClassLimit - 16) / 8 + 1;  // 129
inline constexpr uint32_t kFreeClasses = kExactClasses + 22;               // 2^10 .. 2^31
static_assert(hFreeHeads + 4 * kFreeClasses <= kHeaderSize);

inline uint32_t freeClassOf(uint32_t blockSize) {
  if (blockSize <= kExactClassLimit) return (blockSize - 16) / 8;
  uint32_t log2 = 31 - static_cast<uint32_t>(std::countl_zero(blockSize));
  return kExactClasses + (log2 - 10);
}

// Block kinds.
enum : uint32_t {
  kBlockFree = 0,
  kBlockUnit = 1,
  kBlockSlots = 2,
  kBlockDirectory = 3,
  kBlockStringIndex = 4,
  kBlockEntries = 5,
  kBlockTableHeader = 6,
  kBlockKindCount = 7,
};

// Table descriptor.
inline constexpr uint32_t kDescriptorSize = 128;
inline constexpr uint32_t kMaxNameLength = 63;
inline constexpr uint32_t kMaxTables = 4096;
enum : uint32_t {
  dKind = 0,
  dFlags = 4,
  dUnitSize = 8,  // fixed unit size (0: any); value size of a map
  dFirstIndex = 12,
  dNextIndex = 16,
  dLiveCount = 20,
  dSlots = 24,  // payload offset of the slot block, 0 when none
  dSlotsCapacity = 28,
  dHeader = 32,  // payload offset of the table header block, 0 when none
  dHeaderLength = 36,
  dEntries = 40,  // payload offset of the map or binding entries, 0 when none
  dEntriesCapacity = 44,
  dEntriesCount = 48,
  dName = 64,
};

// Table kinds.
enum : uint32_t {
  kTableCatalog = 1,
  kTableStrings = 2,
  kTableArrays = 3,
  kTableUnits = 4,
  kTableMap = 5,
  kTableBindings = 6,
};

inline constexpr uint32_t kCatalogIndex = 0;
inline constexpr uint32_t kStringsIndex = 1;
inline constexpr uint32_t kArraysIndex = 2;
inline constexpr uint32_t kBuiltinTables = 3;
inline constexpr uint32_t kBuiltinKinds[kBuiltinTables] = {kTableCatalog, kTableStrings, kTableArrays};

// Unit identifiers: index << 2, index in [1, kMaxUnitIndex].
inline constexpr uint32_t kFirstUnitIndex = 1;
inline constexpr uint32_t kMaxUnitIndex = 0x3FFFFFFF;

inline constexpr uint32_t kSlotSize = 8;
inline constexpr uint32_t kStringPrefix = 8;  // refcount, hash
inline constexpr uint32_t kStringConst = 0xFFFFFFFFu;
inline constexpr uint32_t kIndexEntrySize = 8;
inline constexpr uint32_t kBindingEntrySize = 16;
inline constexpr uint32_t kMapEntryPrefix = 8;  // key, used
inline constexpr uint32_t kMapHeaderSize = 16;

inline constexpr uint32_t tableID(uint32_t index) { return (index + 1) << 2; }
inline constexpr uint32_t blockTag(uint32_t kind, uint32_t tableIndex) { return kind | (tableIndex << 8); }
inline constexpr uint32_t mapEntrySize(uint32_t valueSize) { return kMapEntryPrefix + ((valueSize + 3) & ~3u); }

// Unaligned little-endian loads and stores.
inline uint32_t ld32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t ld64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void st32(void* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void st64(void* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace vx::image
