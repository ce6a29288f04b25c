// Parses arbitrary text as a UUID; a text that parses must print back as the
// same UUID in canonical form.
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KRStringRef s = KRStringCreateWithBytes(nullptr, data, static_cast<KRIndex>(size), kKRStringEncodingUTF8, FALSE);
  if (!s) return 0;
  KRUUIDRef u = KRUUIDCreateFromString(nullptr, s);
  if (u) {
    KRStringRef text = KRUUIDCreateString(nullptr, u);
    const char* t = KRStringGetCStringPtr(text, kKRStringEncodingUTF8);
    if (std::strlen(t) != 36 || size != 36) std::abort();
    for (size_t i = 0; i < 36; ++i)
      if (std::toupper(data[i]) != t[i]) std::abort();
    KRRelease(text);
    KRRelease(u);
  }
  KRRelease(s);
  return 0;
}
