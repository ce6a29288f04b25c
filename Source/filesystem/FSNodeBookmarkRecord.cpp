// FSNodeBookmarkRecord.cpp — the recorded path, read in place.
//
// Full-form data is "book", a little-endian version (1) and body length, then
// a binary property list (header "bplist00", objects, an offset table of
// big-endian offsets and a 32-byte trailer). Every count, offset and
// reference is checked against the data before it is used, with the same
// bounds the platform's reader applies.
#include "filesystem/FSNodeBookmarkRecord.h"

#include "Kelvane/KRBinaryPropertyListView.h"
#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRData.h"

#include <cstring>

namespace {

constexpr size_t kFramingSize = 12;
constexpr size_t kPathFormLimit = 1024;
constexpr std::string_view kPathKey = "KRURLPathKey";

uint32_t readLE32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool allASCII(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The binary property list of a bookmark's body.
class Plist {
 public:
  Plist(const uint8_t* d, size_t n) noexcept : view_(d, n) {}

  bool open() noexcept { return view_.open(); }

  // The top dictionary's entry count and the position of its references.
  bool topDictionary(uint64_t& count, size_t& pos) const noexcept {
    return view_.container(view_.top(), 0xD0, count, pos);
  }

  uint64_t reference(size_t pos, uint64_t index) const noexcept { return view_.reference(pos, index); }

  // Whether object ref is a string equal to the ASCII text `key`; *valid is
  // false when the object cannot be read as a string at all.
  bool stringEquals(uint64_t ref, std::string_view key, bool* valid) const noexcept {
    size_t off, pos;
    uint64_t count;
    *valid = false;
    if (!view_.objectOffset(ref, off)) return false;
    const uint8_t* d = view_.bytes();
    uint8_t type = d[off] & 0xF0;
    if ((type != 0x50 && type != 0x60) || !view_.header(off, count, pos)) return false;
    size_t unit = type == 0x60 ? 2 : 1;
    if (!view_.fits(count, unit, pos)) return false;
    *valid = true;
    if (count != key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      unsigned c = unit == 1 ? d[pos + i] : unsigned(kr::BinaryPropertyListView::readBE(d + pos + 2 * i, 2));
      if (c != static_cast<unsigned char>(key[i])) return false;
    }
    return true;
  }

  // Object ref as an ASCII string.
  FSNodeBookmarkPathLookup asciiString(uint64_t ref, std::string_view* out) const noexcept {
    size_t off, pos;
    uint64_t count;
    if (!view_.objectOffset(ref, off)) return FSNodeBookmarkPathLookup::none;
    const uint8_t* d = view_.bytes();
    uint8_t type = d[off] & 0xF0;
    if (type == 0x60) return FSNodeBookmarkPathLookup::usePlatform;
    if (type != 0x50 || !view_.header(off, count, pos) || !view_.fits(count, 1, pos))
      return FSNodeBookmarkPathLookup::none;
    std::string_view s(reinterpret_cast<const char*>(d + pos), size_t(count));
    if (!allASCII(s)) return FSNodeBookmarkPathLookup::none;  // the platform refuses such data
    *out = s;
    return FSNodeBookmarkPathLookup::found;
  }

 private:
  kr::BinaryPropertyListView view_;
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
