// KRBinaryPropertyListView.h — bounds-checked reading of a binary property
// list in place, for readers that pick a few values out of outside data
// without building its tree.
//
// The data is "bplist00", the objects, a table of big-endian object offsets
// and a 32-byte trailer (6 unused bytes, offset size, reference size, object
// count, top object, table offset). check() is the one header and trailer
// check of binary property lists: the full reader (KRPropertyList.h) turns
// its fault into the reader's message. After it succeeds every accessor
// checks offsets, counts and references against the data, so nothing reads
// outside it whatever the bytes say. The view neither copies nor allocates;
// it is valid while the bytes are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kr {

class BinaryPropertyListView {
 public:
  static constexpr size_t kHeaderSize = 8;
  static constexpr size_t kTrailerSize = 32;

  BinaryPropertyListView(const uint8_t* bytes, size_t length) noexcept : bytes_(bytes), length_(length) {}

  // The big-endian integer of size bytes (1 to 8) at p. References and
  // offsets are mostly one or two bytes; the trailer's fields are eight.
  static uint64_t readBE(const uint8_t* p, unsigned size) noexcept {
    if (size == 1) return p[0];
    if (size == 2) return uint64_t{p[0]} << 8 | p[1];
    if (size == 8) {
      uint64_t v;
      std::memcpy(&v, p, sizeof v);
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
      return v;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v = v << 8 | p[i];
    return v;
  }

  // What check() found wrong first, in the order the checks are made.
  enum class Fault : uint8_t {
    None,
    NotBinary,       // shorter than the header, or no "bplist" at its start
    Version,         // a version other than "00"
    TooShort,        // no room for one object and the trailer
    OffsetSize,      // offset size not 1 to 8
    ReferenceSize,   // reference size not 1 to 8
    NoObjects,       // an object count of 0
    TopOutOfRange,   // top object not below the object count
    TableOutOfRange, // table offset inside the header or past the trailer
    TableOverrun,    // the offset table runs into the trailer
  };

  // Reads and checks the header and trailer. The trailer's fields can be
  // read from the moment the data is long enough to hold one, also after a
  // fault, so that a caller can say what was wrong.
  [[nodiscard]] Fault check() noexcept {
    if (length_ < kHeaderSize || std::memcmp(bytes_, "bplist", 6) != 0) return Fault::NotBinary;
    if (bytes_[6] != '0' || bytes_[7] != '0') return Fault::Version;
    if (length_ < kHeaderSize + 1 + kTrailerSize) return Fault::TooShort;
    const size_t t = trailerOffset();
    offsetSize_ = bytes_[t + 6];
    refSize_ = bytes_[t + 7];
    count_ = readBE(bytes_ + t + 8, 8);
    top_ = readBE(bytes_ + t + 16, 8);
    tableOffset_ = readBE(bytes_ + t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8) return Fault::OffsetSize;
    if (refSize_ < 1 || refSize_ > 8) return Fault::ReferenceSize;
    if (count_ == 0) return Fault::NoObjects;
    if (top_ >= count_) return Fault::TopOutOfRange;
    if (tableOffset_ < kHeaderSize + 1 || tableOffset_ > t) return Fault::TableOutOfRange;
    if (count_ > (t - tableOffset_) / offsetSize_) return Fault::TableOverrun;
    table_ = static_cast<size_t>(tableOffset_);
    return Fault::None;
  }

  // Reads and checks the header and trailer; false for anything malformed.
  [[nodiscard]] bool open() noexcept { return check() == Fault::None; }

  const uint8_t* bytes() const noexcept { return bytes_; }
  size_t trailerOffset() const noexcept { return length_ - kTrailerSize; }
  unsigned offsetSize() const noexcept { return offsetSize_; }
  unsigned referenceSize() const noexcept { return refSize_; }
  uint64_t objectCount() const noexcept { return count_; }
  uint64_t top() const noexcept { return top_; }
  // The table offset as the trailer gives it, and (once checked) as a
  // position in the data: the end of the object area.
  uint64_t tableOffset() const noexcept { return tableOffset_; }
  size_t table() const noexcept { return table_; }

  // The offset of object ref, which lies in the object area.
  bool objectOffset(uint64_t ref, size_t& off) const noexcept {
    if (ref >= count_) return false;
    const uint64_t o = readBE(bytes_ + table_ + static_cast<size_t>(ref) * offsetSize_, offsetSize_);
    if (o < kHeaderSize || o >= table_) return false;
    off = static_cast<size_t>(o);
    return true;
  }

  // Whether size bytes at pos lie in the object area.
  bool need(size_t pos, size_t size) const noexcept { return pos <= table_ && size <= table_ - pos; }

  // The count of the object at off (its low marker bits, or the integer that
  // follows when they are all set) and the position of its contents.
  bool header(size_t off, uint64_t& count, size_t& pos) const noexcept {
    count = bytes_[off] & 0x0F;
    pos = off + 1;
    if (count != 0x0F) return true;
    if (!need(pos, 1)) return false;
    const uint8_t m = bytes_[pos];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    const unsigned size = 1u << (m & 0x0F);
    if (!need(pos + 1, size)) return false;
    count = readBE(bytes_ + pos + 1, size);
    pos += 1 + size;
    return true;
  }

  // Whether count units of unit bytes at pos lie in the object area.
  bool fits(uint64_t count, size_t unit, size_t pos) const noexcept {
    if (pos > table_) return false;
    const size_t remaining = table_ - pos;
    return count <= remaining && count * unit <= remaining;
  }

  // A container object (marker 0xA0 array, 0xD0 dictionary) at ref: its
  // count and the position of its references (a dictionary's keys, then its
  // values).
  bool container(uint64_t ref, uint8_t type, uint64_t& count, size_t& pos) const noexcept {
    size_t off;
    if (!objectOffset(ref, off) || (bytes_[off] & 0xF0) != type) return false;
    return header(off, count, pos) && fits(count, type == 0xD0 ? 2 * refSize_ : refSize_, pos);
  }

  // Reference index of the references at pos (checked by container()).
  uint64_t reference(size_t pos, uint64_t index) const noexcept {
    return readBE(bytes_ + pos + static_cast<size_t>(index) * refSize_, refSize_);
  }

 private:
  const uint8_t* bytes_;
  size_t length_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t count_ = 0;
  uint64_t top_ = 0;
  uint64_t tableOffset_ = 0;
  size_t table_ = 0;
};

}  // namespace kr
