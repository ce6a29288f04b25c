// Strict Base64 decoding of arbitrary text: no crash, output no larger than
// three quarters of the input, and whatever decodes encodes back to the very
// same text (each byte string has exactly one accepted form).
#include "Security/Base64.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = sec::base64Decode(text);
  if (decoded) {
    if (decoded->size() > size / 4 * 3) std::abort();
    if (sec::base64Encode(*decoded) != text) std::abort();
  }
  return 0;
}
