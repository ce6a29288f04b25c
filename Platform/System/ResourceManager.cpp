// The resource map of a fork in memory, checked once when it is mapped.
#include "System/ResourceManager.h"

#include <algorithm>
#include <new>
#include <vector>

// Parses a big-endian resource fork held in memory into a flat list and answers lookups from that
// list. RMNewMappedRefFromMappedFork runs readMap once, which walks the header, type list and
// reference lists through the bounds-checked Reader and rejects the whole fork at the first offset
// that leaves its region. Lookups can then hand out pointers without checks of their own. Those
// pointers lead straight into the caller's memory, so the fork must stay mapped and unchanged
// while the ref or a returned pointer is in use.
struct RMMappedFile {
  struct Resource {
    uint32_t type;
    int16_t id;
    const uint8_t* bytes;
    size_t length;
  };
  std::vector<Resource> resources;
};

namespace {

// A bounds-checked big-endian reader over [begin, end) of the fork.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t length) noexcept : bytes_(bytes), length_(length) {}
  bool u8(uint64_t at, uint8_t* out) const noexcept { return read(at, 1, out); }
  bool u16(uint64_t at, uint16_t* out) const noexcept {
    uint8_t b[2];
    if (!read(at, 2, b)) return false;
    *out = uint16_t(b[0] << 8 | b[1]);
    return true;
  }
  bool u24(uint64_t at, uint32_t* out) const noexcept {
    uint8_t b[3];
    if (!read(at, 3, b)) return false;
    *out = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    return true;
  }
  bool u32(uint64_t at, uint32_t* out) const noexcept {
    uint8_t b[4];
    if (!read(at, 4, b)) return false;
    *out = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return true;
  }
  // Checks nothing itself: the caller must have proved the range first, as readMap does with
  // data.holds.
  const uint8_t* at(uint64_t offset) const noexcept { return bytes_ + offset; }

 private:
  bool read(uint64_t at, size_t n, uint8_t* out) const noexcept {
    // Subtracts instead of adding, so a huge offset cannot wrap past the test. With length_ 16,
    // two bytes at 14 pass (2 > 2 is false) and at 15 fail (2 > 1).
    if (at > length_ || n > length_ - at) return false;
    std::copy_n(bytes_ + at, n, out);
    return true;
  }
  const uint8_t* bytes_;
  size_t length_;
};

// A region [begin, begin + size) of the fork.
struct Region {
  uint64_t begin, size;
  bool holds(uint64_t at, uint64_t n) const noexcept { return at >= begin && n <= size && at - begin <= size - n; }
};

constexpr uint64_t kHeaderSize = 16;
constexpr uint64_t kMapFixedSize = 28;  // copy of the header, handle, file ref, attributes, two offsets
constexpr uint64_t kTypeEntrySize = 8;
constexpr uint64_t kReferenceSize = 12;

OSStatus readMap(const Reader& fork, uint64_t length, RMMappedFile& file) {
  uint32_t dataOffset, mapOffset, dataLength, mapLength;
  if (!fork.u32(0, &dataOffset) || !fork.u32(4, &mapOffset) || !fork.u32(8, &dataLength) || !fork.u32(12, &mapLength))
    return kRMEndOfFileErr;
  const Region whole{0, length};
  const Region data{dataOffset, dataLength};
  const Region map{mapOffset, mapLength};
  if (!whole.holds(data.begin, data.size) || !whole.holds(map.begin, map.size) || map.size < kMapFixedSize)
    return kRMMapReadErr;
  uint16_t typeListOffset, nameListOffset;
  if (!fork.u16(map.begin + 24, &typeListOffset) || !fork.u16(map.begin + 26, &nameListOffset)) return kRMMapReadErr;
  // Both lists are placed from the start of the map. In 64 bits a 32-bit plus a 16-bit value
  // cannot wrap.
  const uint64_t typeList = map.begin + typeListOffset;
  const uint64_t nameList = map.begin + nameListOffset;
  uint16_t typeCountLessOne;
  if (!map.holds(typeList, 2) || !fork.u16(typeList, &typeCountLessOne)) return kRMMapReadErr;
  // Stored as the count less one: 0 is one type, 0xFFFF is an empty list.
  const uint64_t types = typeCountLessOne == 0xFFFF ? 0 : uint64_t(typeCountLessOne) + 1;
  if (!map.holds(typeList + 2, types * kTypeEntrySize)) return kRMMapReadErr;
  for (uint64_t t = 0; t < types; ++t) {
    const uint64_t entry = typeList + 2 + t * kTypeEntrySize;
    uint32_t type;
    uint16_t countLessOne, referencesOffset;
    if (!fork.u32(entry, &type) || !fork.u16(entry + 4, &countLessOne) || !fork.u16(entry + 6, &referencesOffset))
      return kRMMapReadErr;
    // Counted from the type list, not from the start of the map.
    const uint64_t references = typeList + referencesOffset;
    // Unlike the type count, 0xFFFF here is 65536 references, not none.
    const uint64_t count = uint64_t(countLessOne) + 1;
    if (!map.holds(references, count * kReferenceSize)) return kRMMapReadErr;
    for (uint64_t r = 0; r < count; ++r) {
      const uint64_t reference = references + r * kReferenceSize;
      uint16_t id, nameOffset;
      uint32_t entryOffset, entryLength;
      if (!fork.u16(reference, &id) || !fork.u16(reference + 2, &nameOffset) || !fork.u24(reference + 5, &entryOffset))
        return kRMMapReadErr;
      // Names are only checked to lie inside the map; they are not kept. 0xFFFF marks a resource
      // without one.
      if (nameOffset != 0xFFFF) {
        uint8_t nameLength;
        const uint64_t name = nameList + nameOffset;
        if (!map.holds(name, 1) || !fork.u8(name, &nameLength) || !map.holds(name + 1, nameLength))
          return kRMMapReadErr;
      }
      // An entry is a four-byte length followed by the bytes. With data at 256 and entryOffset 16,
      // the length is read at 272 and the bytes start at 276.
      const uint64_t entryAt = data.begin + entryOffset;
      if (!data.holds(entryAt, 4) || !fork.u32(entryAt, &entryLength) || !data.holds(entryAt + 4, entryLength))
        return kRMMapReadErr;
      file.resources.push_back({type, int16_t(id), fork.at(entryAt + 4), entryLength});
    }
  }
  return 0;
}

}  // namespace

OSStatus RMNewMappedRefFromMappedFork(const void* bytes, size_t length, RMMappedFileRef* outRef) {
  if (!outRef || (!bytes && length)) return kRMParamErr;
  if (!bytes || length < kHeaderSize) return kRMEndOfFileErr;
  auto* file = new (std::nothrow) RMMappedFile;
  if (!file) return kRMMemoryErr;
  // A failed read may leave the list partly filled, so the object is discarded whole and *outRef
  // stays untouched.
  if (OSStatus status = readMap(Reader(static_cast<const uint8_t*>(bytes), length), length, *file)) {
    delete file;
    return status;
  }
  *outRef = file;
  return 0;
}

void RMDisposeMappedFileRef(RMMappedFileRef ref) { delete ref; }

int32_t RMGetResourceCount(RMMappedFileRef ref, uint32_t type) {
  if (!ref) return 0;
  const auto count = std::count_if(ref->resources.begin(), ref->resources.end(),
                                   [type](const RMMappedFile::Resource& r) { return r.type == type; });
  return int32_t(std::min<std::ptrdiff_t>(count, INT32_MAX));
}

// The first match in map order wins when type and ID occur twice. Either out pointer may be null,
// and neither is written unless the resource is found.
OSStatus RMGetResource(RMMappedFileRef ref, uint32_t type, int16_t resourceID, const void** outBytes,
                       size_t* outLength) {
  if (!ref) return kRMParamErr;
  for (const RMMappedFile::Resource& r : ref->resources)
    if (r.type == type && r.id == resourceID) {
      if (outBytes) *outBytes = r.bytes;
      if (outLength) *outLength = r.length;
      return 0;
    }
  return kRMResourceNotFoundErr;
}
