// KRBinaryPropertyListView.h — bounds-checked reading of a binary property
// list in place, for readers that pick a few values out of outside data
// without building its tree.
//
// The data is "bplist00", the objects, a table of big-endian object offsets
// and a 32-byte trailer (6 unused bytes, offset size, reference size, object
// count, top object, table offset). open() applies the same trailer checks as
// the full reader (KRPropertyList.h); after it succeeds every accessor checks
// offsets, counts and references against the data, so nothing reads outside
// it whatever the bytes say. The view neither copies nor allocates; it is
// valid while the bytes are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kr {

class BinaryPropertyListView {
 public:
  static constexpr size_t kHeaderSize = 8;
  static constexpr size_t kTrailerSize = 32;

  BinaryPropertyListView(const uint8_t* bytes, size_t length) noexcept : d_(bytes), n_(length) {}

  static uint64_t readBE(const uint8_t* p, unsigned size) noexcept {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v = v << 8 | p[i];
    return v;
  }

  // Reads and checks the header and trailer; false for anything malformed.
  bool open() noexcept {
    if (n_ < kHeaderSize + 1 + kTrailerSize || std::memcmp(d_, "bplist00", 8) != 0) return false;
    const size_t t = n_ - kTrailerSize;
    offsetSize_ = d_[t + 6];
    refSize_ = d_[t + 7];
    count_ = readBE(d_ + t + 8, 8);
    top_ = readBE(d_ + t + 16, 8);
    const uint64_t table = readBE(d_ + t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count_ == 0 || top_ >= count_)
      return false;
    if (table < kHeaderSize + 1 || table > t || count_ > (t - table) / offsetSize_) return false;
    table_ = static_cast<size_t>(table);
    return true;
  }

  const uint8_t* bytes() const noexcept { return d_; }
  uint64_t top() const noexcept { return top_; }
  unsigned referenceSize() const noexcept { return refSize_; }

  // The offset of object ref, which lies in the object area.
  bool objectOffset(uint64_t ref, size_t& off) const noexcept {
    if (ref >= count_) return false;
    const uint64_t o = readBE(d_ + table_ + static_cast<size_t>(ref) * offsetSize_, offsetSize_);
    if (o < kHeaderSize || o >= table_) return false;
    off = static_cast<size_t>(o);
    return true;
  }

  // Whether size bytes at pos lie in the object area.
  bool need(size_t pos, size_t size) const noexcept { return pos <= table_ && size <= table_ - pos; }

  // The count of the object at off (its low marker bits, or the integer that
  // follows when they are all set) and the position of its contents.
  bool header(size_t off, uint64_t& count, size_t& pos) const noexcept {
    count = d_[off] & 0x0F;
    pos = off + 1;
    if (count != 0x0F) return true;
    if (!need(pos, 1)) return false;
    const uint8_t m = d_[pos];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    const unsigned size = 1u << (m & 0x0F);
    if (!need(pos + 1, size)) return false;
    count = readBE(d_ + pos + 1, size);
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
    if (!objectOffset(ref, off) || (d_[off] & 0xF0) != type) return false;
    return header(off, count, pos) && fits(count, type == 0xD0 ? 2 * refSize_ : refSize_, pos);
  }

  // Reference index of the references at pos (checked by container()).
  uint64_t reference(size_t pos, uint64_t index) const noexcept {
    return readBE(d_ + pos + static_cast<size_t>(index) * refSize_, refSize_);
  }

 private:
  const uint8_t* d_;
  size_t n_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t count_ = 0;
  uint64_t top_ = 0;
  size_t table_ = 0;
};

}  // namespace kr
