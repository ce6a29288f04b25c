// The hashes and the case folding of the image format.
#include "VXHash.h"

#include "VXImage.h"

#include "Kelvane/KRLazyICU.h"

#include <bit>
#include <cstring>

namespace vx {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// Little-endian word of up to 8 bytes, zero-padded.
inline uint64_t loadWord(const char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return w;
}
inline uint64_t loadWord8(const char* p) { return image::ld64(p); }

// Lower-cases the ASCII letters of a word whose bytes are all below 0x80.
inline uint64_t lowerASCII(uint64_t w) {
  uint64_t atLeastA = w + kOnes * (0x80 - 'A');
  uint64_t aboveZ = w + kOnes * (0x80 - 'Z' - 1);
  return w | (((atLeastA & ~aboveZ) & kHighBits) >> 2);
}
inline unsigned char lowerASCII(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Decodes one code point at text[i], advancing i. A byte that does not start
// a well-formed sequence gives -1 and advances by one.
int32_t decode(const unsigned char* s, size_t n, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len;
  int32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > n) {
    ++i;
    return -1;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char t = s[i + k];
    if ((t & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

// The folded form of the code point at s[i] as a comparable unit: the folded
// code point, or 0x80000000 | byte for a byte that is not UTF-8.
uint32_t foldNext(const unsigned char* s, size_t n, size_t& i) {
  size_t start = i;
  int32_t cp = decode(s, n, i);
  if (cp < 0) return 0x80000000u | s[start];
  if (cp < 0x80) return lowerASCII(static_cast<unsigned char>(cp));
  return static_cast<uint32_t>(u_foldCase(cp, U_FOLD_CASE_DEFAULT));
}

inline uint64_t foldedMultiply(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kK0 = 0xA0761D6478BD642Full;
constexpr uint64_t kK1 = 0xE7037ED1A0B428DBull;
constexpr uint64_t kK2 = 0x8EBC6AF09C88C6E3ull;

// Mixes the text 16 bytes at a time; bytes fed one by one gather into the
// same 16-byte pieces, so the result depends only on the bytes.
class Hasher {
 public:
  void pair(uint64_t low, uint64_t high) {
    state_ = foldedMultiply(low ^ kK0 ^ state_, high ^ kK1);
    length_ += 16;
  }
  void byte(unsigned char b) {
    (count_ < 8 ? low_ : high_) |= uint64_t(b) << (8 * (count_ & 7));
    if (++count_ == 16) {
      pair(low_, high_);
      low_ = high_ = 0;
      count_ = 0;
    }
  }
  // The last n (< 16) bytes, when nothing is pending.
  void tail(uint64_t low, uint64_t high, unsigned n) {
    low_ = low, high_ = high;
    count_ = n;
  }
  // Feeds the UTF-8 bytes of a folded unit.
  void unit(uint32_t u) {
    if (u & 0x80000000u) {
      byte(static_cast<unsigned char>(u));
    } else if (u < 0x80) {
      byte(static_cast<unsigned char>(u));
    } else if (u < 0x800) {
      byte(static_cast<unsigned char>(0xC0 | (u >> 6)));
      byte(static_cast<unsigned char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      byte(static_cast<unsigned char>(0xE0 | (u >> 12)));
      byte(static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F)));
      byte(static_cast<unsigned char>(0x80 | (u & 0x3F)));
    } else {
      byte(static_cast<unsigned char>(0xF0 | (u >> 18)));
      byte(static_cast<unsigned char>(0x80 | ((u >> 12) & 0x3F)));
      byte(static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F)));
      byte(static_cast<unsigned char>(0x80 | (u & 0x3F)));
    }
  }
  uint32_t finish() {
    uint64_t length = length_ + count_;
    if (count_) state_ = foldedMultiply(low_ ^ kK0 ^ state_, high_ ^ kK1);
    uint64_t h = foldedMultiply(state_ ^ kK2, length ^ kK0);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

 private:
  uint64_t state_ = 0x243F6A8885A308D3ull;
  uint64_t low_ = 0, high_ = 0;
  unsigned count_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

namespace {

// The folded hash; *malformed (when given) is set when a byte of the text is
// not part of well-formed UTF-8, which the hash then folds to itself.
inline uint32_t hashFolded(const char* text, size_t length, bool* malformed) noexcept {
  Hasher hasher;
  size_t i = 0;
  // 16 bytes of ASCII fold and mix in one step.
  for (; i + 16 <= length; i += 16) {
    uint64_t low = loadWord8(text + i), high = loadWord8(text + i + 8);
    if ((low | high) & kHighBits) break;
    hasher.pair(lowerASCII(low), lowerASCII(high));
  }
  if (i + 16 > length) {
    size_t rest = length - i;
    uint64_t low = loadWord(text + i, rest < 8 ? rest : 8);
    uint64_t high = rest > 8 ? loadWord(text + i + 8, rest - 8) : 0;
    if (!((low | high) & kHighBits)) {
      if (rest) hasher.tail(lowerASCII(low), lowerASCII(high), static_cast<unsigned>(rest));
      return hasher.finish();
    }
  }
  // The rest, from a code-point boundary (everything before was ASCII), one
  // code point at a time.
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  uint32_t flags = 0;
  while (i < length) {
    const uint32_t unit = foldNext(s, length, i);
    flags |= unit;
    hasher.unit(unit);
  }
  if (malformed) *malformed = (flags & 0x80000000u) != 0;
  return hasher.finish();
}

}  // namespace

uint32_t foldedHash(const char* text, size_t length) noexcept { return hashFolded(text, length, nullptr); }

bool foldedHashOfValidUTF8(const char* text, size_t length, uint32_t* hash) noexcept {
  bool malformed = false;
  *hash = hashFolded(text, length, &malformed);
  return !malformed;
}

bool equalFolded(const char* a, size_t aLength, const char* b, size_t bLength) noexcept {
  size_t i = 0;
  for (; i + 8 <= aLength && i + 8 <= bLength; i += 8) {
    uint64_t wa = loadWord8(a + i), wb = loadWord8(b + i);
    if ((wa | wb) & kHighBits) break;
    if (wa != wb && lowerASCII(wa) != lowerASCII(wb)) return false;
  }
  // Texts of one length whose tails are ASCII: the last 8 bytes in one word
  // (overlapping what was compared).
  if (aLength == bLength && aLength >= 8 && i + 8 > aLength) {
    uint64_t wa = loadWord8(a + aLength - 8), wb = loadWord8(b + aLength - 8);
    if (!((wa | wb) & kHighBits)) return wa == wb || lowerASCII(wa) == lowerASCII(wb);
  }
  const auto* sa = reinterpret_cast<const unsigned char*>(a);
  const auto* sb = reinterpret_cast<const unsigned char*>(b);
  size_t ia = i, ib = i;
  while (ia < aLength && ib < bLength) {
    unsigned char ca = sa[ia], cb = sb[ib];
    if (ca < 0x80 && cb < 0x80) {
      if (lowerASCII(ca) != lowerASCII(cb)) return false;
      ++ia, ++ib;
      continue;
    }
    if (foldNext(sa, aLength, ia) != foldNext(sb, bLength, ib)) return false;
  }
  return ia == aLength && ib == bLength;
}

bool isValidUTF8(const char* text, size_t length) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    if (i + 8 <= length && !(loadWord8(text + i) & kHighBits)) {
      i += 8;
      continue;
    }
    if (decode(s, length, i) < 0) return false;
  }
  return true;
}

// ---- checksum ----------------------------------------------------------------
namespace {
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

inline uint64_t lane(uint64_t acc, uint64_t w) {
  acc += w * kP2;
  acc = rotl(acc, 31);
  return acc * kP1;
}
}  // namespace

void Checksum::stripe(const unsigned char* p) noexcept {
  const char* c = reinterpret_cast<const char*>(p);
  lanes_[0] = lane(lanes_[0], loadWord8(c));
  lanes_[1] = lane(lanes_[1], loadWord8(c + 8));
  lanes_[2] = lane(lanes_[2], loadWord8(c + 16));
  lanes_[3] = lane(lanes_[3], loadWord8(c + 24));
}

void Checksum::update(const void* bytes, size_t length) noexcept {
  const auto* p = static_cast<const unsigned char*>(bytes);
  total_ += length;
  if (pendingLength_) {
    size_t take = 32 - pendingLength_ < length ? 32 - pendingLength_ : length;
    std::memcpy(pending_ + pendingLength_, p, take);
    pendingLength_ += take, p += take, length -= take;
    if (pendingLength_ < 32) return;
    stripe(pending_);
    pendingLength_ = 0;
  }
  for (; length >= 32; p += 32, length -= 32) stripe(p);
  std::memcpy(pending_, p, length);
  pendingLength_ = length;
}

uint64_t Checksum::finish() noexcept {
  uint64_t h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
  for (uint64_t l : lanes_) {
    h ^= lane(0, l);
    h = h * kP1 + kP4;
  }
  h += total_;
  const char* c = reinterpret_cast<const char*>(pending_);
  size_t i = 0;
  for (; i + 8 <= pendingLength_; i += 8) {
    h ^= lane(0, loadWord8(c + i));
    h = rotl(h, 27) * kP1 + kP4;
  }
  for (; i < pendingLength_; ++i) {
    h ^= pending_[i] * kP5;
    h = rotl(h, 11) * kP1;
  }
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

}  // namespace vx
