// VXHash.h — the fixed, seedless functions of the image format: the string
// hash over case-folded text, case-insensitive equality under the same
// folding, UTF-8 validation, the key hash of maps and the image checksum.
//
// Folding: ASCII letters to lower case; other code points by Unicode simple
// case folding; bytes that are not part of well-formed UTF-8 fold to
// themselves. The hash is taken over the UTF-8 bytes of the folded text, so
// texts that compare equal without case always have the same hash. None of
// these functions allocates; all are the same in every process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx {

uint32_t foldedHash(const char* text, size_t length) noexcept;
// The folded hash and whether the text is well-formed UTF-8 (isValidUTF8's
// answer), in one pass over it.
bool foldedHashOfValidUTF8(const char* text, size_t length, uint32_t* hash) noexcept;
bool equalFolded(const char* a, size_t aLength, const char* b, size_t bLength) noexcept;
bool isValidUTF8(const char* text, size_t length) noexcept;

inline uint32_t mapKeyHash(uint32_t key) noexcept {
  key ^= key >> 16;
  key *= 0x85EBCA6Bu;
  key ^= key >> 13;
  key *= 0xC2B2AE35u;
  key ^= key >> 16;
  return key;
}

// A 64-bit checksum fed in pieces; the result depends only on the bytes fed,
// not on how they were cut.
class Checksum {
 public:
  void update(const void* bytes, size_t length) noexcept;
  uint64_t finish() noexcept;

 private:
  void stripe(const unsigned char* p) noexcept;
  uint64_t lanes_[4] = {0x60EA27EEADC0B5D6ull, 0xC2B2AE3D27D4EB4Full, 0x0ull, 0x61C8864E7A143579ull};
  unsigned char pending_[32];
  size_t pendingLength_ = 0;
  uint64_t total_ = 0;
};

}  // namespace vx
