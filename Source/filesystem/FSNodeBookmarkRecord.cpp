// FSNodeBookmarkRecord.cpp — the recorded path, read in place.
//
// Full-form data is "book", a little-endian version (1) and body length, then
// a binary property list (header "bplist00", objects, an offset table of
// big-endian offsets and a 32-byte trailer). Every count, offset and
// reference is checked against the data before it is used, with the same
// bounds the platform's reader applies.
#include "filesystem/FSNodeBookmarkRecord.h"

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRData.h"

#include <cstring>

namespace {

constexpr size_t kFramingSize = 12;
constexpr size_t kPlistHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
constexpr size_t kPathFormLimit = 1024;
constexpr std::string_view kPathKey = "KRURLPathKey";

uint32_t readLE32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t readBE(const uint8_t* p, unsigned size) noexcept {
  uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v = v << 8 | p[i];
  return v;
}

bool allASCII(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The binary property list of a bookmark's body.
class Plist {
 public:
  Plist(const uint8_t* d, size_t n) noexcept : d_(d), n_(n) {}

  bool open() noexcept {
    if (n_ < kPlistHeaderSize + 1 + kTrailerSize || std::memcmp(d_, "bplist00", 8) != 0) return false;
    size_t t = n_ - kTrailerSize;
    offsetSize_ = d_[t + 6];
    refSize_ = d_[t + 7];
    count_ = readBE(d_ + t + 8, 8);
    top_ = readBE(d_ + t + 16, 8);
    uint64_t table = readBE(d_ + t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count_ == 0 || top_ >= count_) return false;
    if (table < kPlistHeaderSize + 1 || table > t || count_ > (t - table) / offsetSize_) return false;
    table_ = size_t(table);
    return true;
  }

  // The top dictionary's entry count and the position of its references.
  bool topDictionary(uint64_t& count, size_t& pos) const noexcept {
    size_t off;
    return objectOffset(top_, off) && (d_[off] & 0xF0) == 0xD0 && header(off, count, pos) &&
           fits(count, 2 * refSize_, pos);
  }

  uint64_t reference(size_t pos, uint64_t index) const noexcept {
    return readBE(d_ + pos + size_t(index) * refSize_, refSize_);
  }

  // Whether object ref is a string equal to the ASCII text `key`; *valid is
  // false when the object cannot be read as a string at all.
  bool stringEquals(uint64_t ref, std::string_view key, bool* valid) const noexcept {
    size_t off, pos;
    uint64_t count;
    *valid = false;
    if (!objectOffset(ref, off)) return false;
    uint8_t type = d_[off] & 0xF0;
    if ((type != 0x50 && type != 0x60) || !header(off, count, pos)) return false;
    size_t unit = type == 0x60 ? 2 : 1;
    if (!fits(count, unit, pos)) return false;
    *valid = true;
    if (count != key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      unsigned c = unit == 1 ? d_[pos + i] : unsigned(readBE(d_ + pos + 2 * i, 2));
      if (c != static_cast<unsigned char>(key[i])) return false;
    }
    return true;
  }

  // Object ref as an ASCII string.
  FSNodeBookmarkPathLookup asciiString(uint64_t ref, std::string_view* out) const noexcept {
    size_t off, pos;
    uint64_t count;
    if (!objectOffset(ref, off)) return FSNodeBookmarkPathLookup::none;
    uint8_t type = d_[off] & 0xF0;
    if (type == 0x60) return FSNodeBookmarkPathLookup::usePlatform;
    if (type != 0x50 || !header(off, count, pos) || !fits(count, 1, pos)) return FSNodeBookmarkPathLookup::none;
    std::string_view s(reinterpret_cast<const char*>(d_ + pos), size_t(count));
    if (!allASCII(s)) return FSNodeBookmarkPathLookup::none;  // the platform refuses such data
    *out = s;
    return FSNodeBookmarkPathLookup::found;
  }

 private:
  bool need(size_t pos, size_t size) const noexcept { return pos <= table_ && size <= table_ - pos; }

  bool objectOffset(uint64_t ref, size_t& off) const noexcept {
    if (ref >= count_) return false;
    uint64_t o = readBE(d_ + table_ + size_t(ref) * offsetSize_, offsetSize_);
    if (o < kPlistHeaderSize || o >= table_) return false;
    off = size_t(o);
    return true;
  }

  bool header(size_t off, uint64_t& count, size_t& pos) const noexcept {
    count = d_[off] & 0x0F;
    pos = off + 1;
    if (count != 0x0F) return true;
    if (!need(pos, 1)) return false;
    uint8_t m = d_[pos];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    unsigned size = 1u << (m & 0x0F);
    if (!need(pos + 1, size)) return false;
    count = readBE(d_ + pos + 1, size);
    pos += 1 + size;
    return true;
  }

  bool fits(uint64_t count, size_t unit, size_t pos) const noexcept {
    if (pos > table_) return false;
    size_t remaining = table_ - pos;
    return count <= remaining && count * unit <= remaining;
  }

  const uint8_t* d_;
  size_t n_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t count_ = 0;
  uint64_t top_ = 0;
  size_t table_ = 0;
};

FSNodeBookmarkPathLookup fullFormPath(const uint8_t* p, size_t n, std::string_view* path) noexcept {
  using enum FSNodeBookmarkPathLookup;
  if (n < kFramingSize || n > kKRBookmarkMaxLength || std::memcmp(p, "book", 4) != 0) return none;
  if (readLE32(p + 4) != 1 || readLE32(p + 8) != n - kFramingSize) return none;
  Plist plist(p + kFramingSize, n - kFramingSize);
  uint64_t count;
  size_t pos;
  if (!plist.open() || !plist.topDictionary(count, pos)) return none;
  bool seen = false;
  uint64_t value = 0;
  for (uint64_t i = 0; i < count; ++i) {
    bool valid;
    if (!plist.stringEquals(plist.reference(pos, i), kPathKey, &valid)) {
      if (!valid) return none;  // a key that is no string: the platform refuses the data
      continue;
    }
    if (seen) return usePlatform;  // which of two entries counts is the platform's rule
    seen = true;
    value = plist.reference(pos, count + i);
  }
  if (!seen) return none;
  std::string_view s;
  FSNodeBookmarkPathLookup r = plist.asciiString(value, &s);
  if (r != found) return r;
  if (s.empty()) return none;
  *path = s;
  return found;
}

}  // namespace

FSNodeBookmarkPathLookup FSNodeBookmarkFindRecordedPath(KRDataRef data, std::string_view* path) noexcept {
  using enum FSNodeBookmarkPathLookup;
  if (!data || !path) return none;
  size_t n = size_t(KRDataGetLength(data));
  const uint8_t* p = KRDataGetBytePtr(data);
  if (n == 0) return none;
  if (p[0] != '/') return fullFormPath(p, n, path);
  if (n >= kPathFormLimit) return none;
  std::string_view bytes(reinterpret_cast<const char*>(p), n);
  bytes = bytes.substr(0, bytes.find('\0'));
  if (!allASCII(bytes)) return usePlatform;
  *path = bytes;
  return found;
}
