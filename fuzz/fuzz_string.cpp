// String decoding: the first byte picks an encoding and the rest is decoded in
// it. A decoded string must have consistent UTF-16 and UTF-8 views and must
// round-trip through the encoding it came from.
#include "Kelvane/KRString.h"

#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"

namespace {

// The index comes from the first input byte, so the order of this table is part of the input
// format: moving or inserting an entry changes what saved inputs decode as.
const KRStringEncoding kEncodings[] = {
    kKRStringEncodingUTF8,     kKRStringEncodingASCII,   kKRStringEncodingISOLatin1, kKRStringEncodingWindowsLatin1,
    kKRStringEncodingMacRoman, kKRStringEncodingUTF16,   kKRStringEncodingUTF16BE,   kKRStringEncodingUTF16LE,
    kKRStringEncodingUTF32,    kKRStringEncodingUTF32BE, kKRStringEncodingUTF32LE,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The low bits and bit 7 overlap: 0x80 is 128, and 128 % 11 is 7, so that byte picks UTF16LE and
  // also sets the external flag.
  const KRStringEncoding encoding = kEncodings[data[0] % (sizeof kEncodings / sizeof kEncodings[0])];
  const bool external = data[0] & 0x80;
  kr::Ref<KRStringRef> s =
      kr::adopt(KRStringCreateWithBytes(nullptr, data + 1, KRIndex(size - 1), encoding, external));
  // Bytes that cannot be decoded give no string, which is an accepted outcome.
  if (!s) return 0;
  // The length counts UTF-16 units, so one character outside the BMP adds 2.
  const KRIndex n = KRStringGetLength(s);
  std::vector<UniChar> units(static_cast<size_t>(n));
  KRStringGetCharacters(s, KRRangeMake(0, n), units.data());
  kr::Ref<KRStringRef> again = kr::adopt(KRStringCreateWithCharacters(nullptr, units.data(), n));
  check(again && KREqual(s, again) && KRHash(s) == KRHash(again));

  KRIndex needed = 0;
  // With no buffer this call only measures. A loss byte of 0 allows no substitution, so a result
  // of n means that every unit converts.
  check(KRStringGetBytes(s, KRRangeMake(0, n), encoding, 0, FALSE, nullptr, 0, &needed) == n);
  std::string bytes(size_t(needed), '\0');
  KRStringGetBytes(s, KRRangeMake(0, n), encoding, 0, FALSE, reinterpret_cast<uint8_t*>(bytes.data()), needed,
                   &needed);
  kr::Ref<KRStringRef> back = kr::adopt(KRStringCreateWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size()), encoding, FALSE));
  check(back && KREqual(s, back));

  // Every range, including ones that split surrogate pairs, reads safely.
  for (KRIndex i = 0; i < n && i < 64; ++i) {
    // Sixteen bytes is less than many of these ranges need, so the conversion also has to stop at
    // a full buffer.
    uint8_t buf[16];
    KRIndex used;
    KRStringGetBytes(s, KRRangeMake(i, n - i), kKRStringEncodingUTF8, '?', FALSE, buf, sizeof buf, &used);
    kr::Ref<KRStringRef> sub = kr::adopt(KRStringCreateWithSubstring(nullptr, s, KRRangeMake(i, n - i)));
    KRStringCompare(s, sub ? sub.get() : s.get(), kKRCompareCaseInsensitive | kKRCompareNonliteral);
  }
  // The edits below change only this copy; s stays as decoded for the search at the end.
  kr::Ref<KRMutableStringRef> m = kr::adopt(KRStringCreateMutableCopy(nullptr, 0, s));
  KRStringUppercase(m, nullptr);
  KRStringFold(m, kKRCompareCaseInsensitive | kKRCompareDiacriticInsensitive | kKRCompareWidthInsensitive, nullptr);
  KRStringNormalize(m, kKRStringNormalizationFormKC);
  KRStringTrimWhitespace(m);
  KRStringFind(s, m, kKRCompareCaseInsensitive | kKRCompareDiacriticInsensitive);
  return 0;
}
