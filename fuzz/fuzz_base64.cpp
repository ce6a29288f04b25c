// Base64 decoding of arbitrary text in both modes: no crash, output no larger
// than three quarters of the input, whatever decodes strictly encodes back to
// the very same text (each byte string has exactly one accepted form), and
// the lenient mode reads every strict text as the strict mode does.
#include "Kelvane/KRBase64.h"
#include "Security/Base64.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = sec::base64Decode(text);
  std::vector<uint8_t> lenient;
  const kr::Base64Result r = kr::base64Decode(text, kr::Base64Mode::Lenient, lenient);
  if (r.fault == kr::Base64Fault::None && lenient.size() > size * 3 / 4) std::abort();
  if (decoded) {
    if (decoded->size() > size / 4 * 3) std::abort();
    if (sec::base64Encode(*decoded) != text) std::abort();
    if (r.fault != kr::Base64Fault::None || lenient != *decoded) std::abort();
  }
  return 0;
}
