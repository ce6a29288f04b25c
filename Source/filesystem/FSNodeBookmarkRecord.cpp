// FSNodeBookmarkRecord.cpp — the recorded path and identity, read in place.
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

#include <array>
#include <cstring>
#include <optional>

namespace {

constexpr size_t kFramingSize = 12;
constexpr size_t kPathFormLimit = 1024;
constexpr std::string_view kPathKey = "KRURLPathKey";
constexpr std::string_view kNameKey = "KRURLNameKey";
constexpr std::string_view kFileIDKey = "_KRURLFileIDKey";
constexpr std::string_view kPersistentIDsKey = "KRURLVolumeSupportsPersistentIDsKey";
constexpr std::string_view kCreationDateKey = "KRURLCreationDateKey";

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

  // Object ref as a string of 8-bit units, in place; false for any other
  // object.
  bool narrowString(uint64_t ref, std::string_view* out) const noexcept {
    size_t off, pos;
    uint64_t count;
    if (!view_.objectOffset(ref, off) || (view_.bytes()[off] & 0xF0) != 0x50 || !view_.header(off, count, pos) ||
        !view_.fits(count, 1, pos))
      return false;
    *out = std::string_view(reinterpret_cast<const char*>(view_.bytes() + pos), size_t(count));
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

  // Object ref as a Boolean; nullopt for any other type (the platform's
  // readers then take the default).
  std::optional<bool> boolean(uint64_t ref) const noexcept {
    size_t off;
    if (!view_.objectOffset(ref, off)) return std::nullopt;
    const uint8_t m = view_.bytes()[off];
    if (m == 0x08 || m == 0x09) return m == 0x09;
    return std::nullopt;
  }

  // Object ref as an unsigned integer: found, none for another type (the
  // platform's readers take it as absent), or usePlatform for the integers
  // whose reading is the platform's rule (negative or 128-bit).
  FSNodeBookmarkPathLookup unsignedInteger(uint64_t ref, uint64_t* out) const noexcept {
    size_t off;
    if (!view_.objectOffset(ref, off)) return FSNodeBookmarkPathLookup::none;
    const uint8_t m = view_.bytes()[off];
    if ((m & 0xF0) != 0x10) return FSNodeBookmarkPathLookup::none;
    const unsigned size = 1u << (m & 0x0F);
    if (size > 8) return FSNodeBookmarkPathLookup::usePlatform;
    if (!view_.need(off + 1, size)) return FSNodeBookmarkPathLookup::none;
    const uint64_t v = kr::BinaryPropertyListView::readBE(view_.bytes() + off + 1, size);
    if (size == 8 && (v >> 63)) return FSNodeBookmarkPathLookup::usePlatform;
    *out = v;
    return FSNodeBookmarkPathLookup::found;
  }

  // Object ref as a date (seconds since the reference date), or nullopt.
  std::optional<double> date(uint64_t ref) const noexcept {
    size_t off;
    if (!view_.objectOffset(ref, off) || view_.bytes()[off] != 0x33 || !view_.need(off + 1, 8)) return std::nullopt;
    const uint64_t bits = kr::BinaryPropertyListView::readBE(view_.bytes() + off + 1, 8);
    double seconds;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
  }

 private:
  kr::BinaryPropertyListView view_;
};

// The value references of the keys in the top dictionary of full-form data
// (0 entries where a key is absent is told by present[i]): none for data that
// is not a readable dictionary, usePlatform when a key is recorded twice.
template <size_t N>
FSNodeBookmarkPathLookup recordedEntries(const Plist& plist, const std::array<std::string_view, N>& keys,
                                         std::array<uint64_t, N>& values, std::array<bool, N>& present) noexcept {
  using enum FSNodeBookmarkPathLookup;
  uint64_t count;
  size_t pos;
  if (!plist.topDictionary(count, pos)) return none;
  present.fill(false);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t key = plist.reference(pos, i);
    // An 8-bit key is read once; a 16-bit one is compared with each name.
    std::string_view text;
    const bool narrow = plist.narrowString(key, &text);
    for (size_t k = 0; k < N; ++k) {
      bool valid = true;
      if (narrow ? text != keys[k] : !plist.stringEquals(key, keys[k], &valid)) {
        if (!valid) return none;  // a key that is no string: the platform refuses the data
        continue;
      }
      if (present[k]) return usePlatform;  // which of two entries counts is the platform's rule
      present[k] = true;
      values[k] = plist.reference(pos, count + i);
      break;
    }
  }
  return found;
}

// The binary property list of full-form data, opened; false for any other.
bool openFullForm(const uint8_t* p, size_t n, Plist& plist) noexcept {
  if (n < kFramingSize || n > kKRBookmarkMaxLength || std::memcmp(p, "book", 4) != 0) return false;
  if (readLE32(p + 4) != 1 || readLE32(p + 8) != n - kFramingSize) return false;
  plist = Plist(p + kFramingSize, n - kFramingSize);
  return plist.open();
}

FSNodeBookmarkPathLookup fullFormPath(const uint8_t* p, size_t n, std::string_view* path) noexcept {
  using enum FSNodeBookmarkPathLookup;
  Plist plist(nullptr, 0);
  if (!openFullForm(p, n, plist)) return none;
  std::array<uint64_t, 1> value{};
  std::array<bool, 1> present{};
  FSNodeBookmarkPathLookup r = recordedEntries(plist, std::array<std::string_view, 1>{kPathKey}, value, present);
  if (r != found) return r;
  if (!present[0]) return none;
  std::string_view s;
  r = plist.asciiString(value[0], &s);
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

FSNodeBookmarkPathLookup FSNodeBookmarkFindRecordedIdentity(KRDataRef data, FSNodeBookmarkIdentity* identity) noexcept {
  if (!data) return FSNodeBookmarkPathLookup::none;
  return FSNodeBookmarkFindRecordedIdentity(KRDataGetBytePtr(data), size_t(KRDataGetLength(data)), identity);
}

FSNodeBookmarkPathLookup FSNodeBookmarkFindRecordedIdentity(const uint8_t* p, size_t n,
                                                            FSNodeBookmarkIdentity* identity) noexcept {
  using enum FSNodeBookmarkPathLookup;
  if (!p || !identity) return none;
  Plist plist(nullptr, 0);
  if (n == 0 || p[0] == '/' || !openFullForm(p, n, plist)) return none;
  enum { kName, kFileID, kPersistentIDs, kCreation };
  std::array<uint64_t, 4> values{};
  std::array<bool, 4> present{};
  FSNodeBookmarkPathLookup r = recordedEntries(
      plist, std::array<std::string_view, 4>{kNameKey, kFileIDKey, kPersistentIDsKey, kCreationDateKey}, values, present);
  if (r != found) return r;
  if (!present[kName]) return none;
  std::string_view name;
  if ((r = plist.asciiString(values[kName], &name)) != found) return r;
  // An identifier is trusted only on a volume that keeps them.
  uint64_t identifier = 0;
  if (present[kFileID] && present[kPersistentIDs] && plist.boolean(values[kPersistentIDs]).value_or(false)) {
    r = plist.unsignedInteger(values[kFileID], &identifier);
    if (r == usePlatform) return r;
    if (r != found) identifier = 0;
  }
  const std::optional<double> creation = present[kCreation] ? plist.date(values[kCreation]) : std::nullopt;
  identity->name = name;
  identity->fileIdentifier = identifier;
  identity->creationDate = creation.value_or(0.0);
  return found;
}
