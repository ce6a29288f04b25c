// Helpers shared by the value classes: error reports, value hashing and the
// making of description strings.
#include "KRValueSupport.h"

#include "Kelvane/KRString.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kr {

void programmingError(const char* function, const char* message) noexcept {
  std::fprintf(stderr, "Kelvane: %s: %s\n", function, message);
  std::fflush(stderr);
  std::abort();
}

KRHashCode hashDouble(double d) noexcept {
  if (d != d) return mixHash(0x7ff8000000000000ull);  // every NaN alike
  // Integral values inside the 64-bit range hash as that integer.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    auto i = static_cast<int64_t>(d);  // truncates; converting back is exact
    if (static_cast<double>(i) == d) return hashInteger(i);
  }
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return mixHash(bits);
}

KRStringRef stringWithText(std::string_view text) {
  KRStringRef s = KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                          static_cast<KRIndex>(text.size()), kKRStringEncodingUTF8, FALSE);
  return s ? s : KRStringCreateWithCString(nullptr, "?", kKRStringEncodingUTF8);
}

const char* stringText(KRStringRef s) noexcept {
  const char* p = s ? KRStringGetCStringPtr(s, kKRStringEncodingUTF8) : nullptr;
  return p ? p : "";
}

}  // namespace kr
