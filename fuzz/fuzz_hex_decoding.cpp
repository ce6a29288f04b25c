// Decodes arbitrary text as hexadecimal. Decoding never makes more than half
// the text's length in bytes, and bytes that decode encode back to the same
// digits (ignoring case) without the "$" and an odd leftover character.
#include "Quaybell/base/KRHexCoding.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"

#include <cctype>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KRStringRef s = KRStringCreateWithBytes(nullptr, data, static_cast<KRIndex>(size), kKRStringEncodingUTF8, FALSE);
  if (!s) return 0;
  const KRIndex length = KRStringGetLength(s);
  KRDataRef d = KRDataCreateFromHexEncodedString(s);
  if (d) {
    const KRIndex n = KRDataGetLength(d);
    if (n > length / 2) std::abort();
    KRStringRef back = KRStringCreateByHexEncodingData(d);
    const char* digits = KRStringGetCStringPtr(back, kKRStringEncodingUTF8);
    const size_t skip = (length % 2 == 1 && size > 0 && data[0] == '$') ? 1 : 0;
    for (KRIndex i = 0; i < 2 * n; ++i)
      if (std::tolower(data[skip + static_cast<size_t>(i)]) != digits[i]) std::abort();
    KRRelease(back);
    KRRelease(d);
  }
  KRRelease(s);
  return 0;
}
