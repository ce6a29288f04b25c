// ZKRCaseInsensitiveString.cpp — the case-insensitive hash, equality and
// callback records.
#include "base/ZKRCaseInsensitiveString.h"

#include "base/QBInvalidParameter.h"

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBLogging.h"

#include <cstring>

namespace {

// h = h × 17 + (b AND 0xDF) for each byte. Four bytes at a time the same sum
// is h × 17⁴ + (b0 × 17³ + b1 × 17² + b2 × 17 + b3), whose second part does
// not depend on h, so the chain of dependent multiplications is a quarter as
// long. Arithmetic is modulo 2⁶⁴ either way, so both give the same hash.
inline uint64_t mix(uint64_t h, const uint8_t* p, uint32_t count) noexcept {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint64_t block = uint64_t{p[i] & 0xDFu} * (17 * 17 * 17) + uint64_t{p[i + 1] & 0xDFu} * (17 * 17) +
                           uint64_t{p[i + 2] & 0xDFu} * 17 + (p[i + 3] & 0xDFu);
    h = h * (17 * 17 * 17 * 17) + block;
  }
  for (; i < count; ++i) h = h * 17 + (p[i] & 0xDFu);
  return h;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;

// Eight bytes with their ASCII capitals A–Z lowered; other bytes, those of
// multi-byte UTF-8 sequences included, are left alone.
inline uint64_t lowerASCII8(uint64_t x) noexcept {
  const uint64_t heptets = x & (0x7F * kOnes);
  const uint64_t aboveZ = heptets + (0x80 - 'Z' - 1) * kOnes;  // high bit set where the byte is above 'Z'
  const uint64_t fromA = heptets + (0x80 - 'A') * kOnes;       // high bit set where the byte is 'A' or more
  const uint64_t capital = ~x & (fromA ^ aboveZ) & (0x80 * kOnes);
  return x | (capital >> 2);
}

inline uint8_t lowerASCII(uint8_t b) noexcept { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b; }

}  // namespace

bool _ZKRTextEqualCaseInsensitive(std::string_view x, std::string_view y) noexcept {
  if (x.size() != y.size()) return false;
  const size_t n = x.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, x.data() + i, 8);
    std::memcpy(&b, y.data() + i, 8);
    if (a != b && lowerASCII8(a) != lowerASCII8(b)) return false;
  }
  for (; i < n; ++i)
    if (lowerASCII(static_cast<uint8_t>(x[i])) != lowerASCII(static_cast<uint8_t>(y[i]))) return false;
  return true;
}


uint64_t _ZKRHash8BitCaseInsensitive(const void* bytes, uint32_t count) noexcept {
  if (count == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint64_t h = count;
  if (count >= 129) {
    h = mix(h, p, 64);
    h = mix(h, p + count - 64, 64);
  } else {
    h = mix(h, p, count);
  }
  return (h << (count & 7)) + h;
}

KRHashCode _ZKRStringHashCaseInsensitive(const void* value) noexcept {
  if (const kr::String* str = kr::as<kr::String>(value)) {
    // Every string holds its UTF-8 text directly, so no buffer is needed.
    const std::string_view text = str->utf8();
    return _ZKRHash8BitCaseInsensitive(text.data(), static_cast<uint32_t>(text.size()));
  }
  QB_LOG_ERROR(_QBDefaultLog(),
               "Quaybell: unable to create character buffer for string to be hashed");
  return 0;
}

Boolean _ZKRStringEqualCaseInsensitive(const void* a, const void* b) noexcept {
  const kr::String* sa = kr::as<kr::String>(a);
  const kr::String* sb = kr::as<kr::String>(b);
  if (!sa || !sb) return KREqual(a, b);
  return sa == sb || _ZKRTextEqualCaseInsensitive(sa->utf8(), sb->utf8()) ? TRUE : FALSE;
}

const void* _ZKRRetain(KRAllocatorRef, const void* ptr) noexcept {
  QB_REQUIRE_PARAMETER(ptr != nullptr, "ptr != NULL", "KRUtils");
  return KRRetain(ptr);
}

void _ZKRRelease(KRAllocatorRef, const void* ptr) noexcept {
  QB_REQUIRE_PARAMETER(ptr != nullptr, "ptr != NULL", "KRUtils");
  KRRelease(ptr);
}

const KRSetCallBacks _kZKRCaseInsensitiveStringSetCallBacks = {
    0, _ZKRRetain, _ZKRRelease, KRCopyDescription, _ZKRStringEqualCaseInsensitive, _ZKRStringHashCaseInsensitive};
const KRDictionaryKeyCallBacks _kZKRCaseInsensitiveStringDictionaryKeyCallBacks = {
    0, _ZKRRetain, _ZKRRelease, KRCopyDescription, _ZKRStringEqualCaseInsensitive, _ZKRStringHashCaseInsensitive};
const KRArrayCallBacks _kZKRCaseInsensitiveStringArrayCallBacks = {
    0, _ZKRRetain, _ZKRRelease, KRCopyDescription, _ZKRStringEqualCaseInsensitive};
