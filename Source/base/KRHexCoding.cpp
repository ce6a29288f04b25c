// KRHexCoding.cpp — hexadecimal encoding and decoding.
#include "Quaybell/base/KRHexCoding.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRHex.h"
#include "Kelvane/KRString.h"

#include <string>
#include <vector>

// Turns bytes into hexadecimal text and back, with each result owned by the caller. The data
// variant of the encoder hands its bytes to the memory variant, where null or empty input gives an
// empty string. The decoder is stricter: it answers null for a null string or a character that is
// no hexadecimal digit, and keeps empty data for empty text.
KRStringRef KRStringCreateByHexEncodingMemory(const void* bytes, KRIndex length) {
  if (!bytes || length <= 0) return KRStringCreateWithCString(nullptr, "", kKRStringEncodingASCII);
  std::string text;
  kr::appendHex(text, {static_cast<const uint8_t*>(bytes), static_cast<size_t>(length)});
  return KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<KRIndex>(text.size()), kKRStringEncodingASCII, FALSE);
}

KRStringRef KRStringCreateByHexEncodingData(KRDataRef data) {
  if (!data) return KRStringCreateByHexEncodingMemory(nullptr, 0);
  return KRStringCreateByHexEncodingMemory(KRDataGetBytePtr(data), KRDataGetLength(data));
}

KRDataRef KRDataCreateFromHexEncodedString(KRStringRef string) {
  if (!string) return nullptr;
  KRIndex length = KRStringGetLength(string);
  KRStringInlineBuffer chars;
  KRStringInitInlineBuffer(string, &chars, KRRangeMake(0, length));
  KRIndex start = 0;
  // A leading '$' is skipped only when the length is odd: "$0AFF" decodes to 0A FF, while "$ABC"
  // has an even length, so its '$' counts as a bad digit and the result is null.
  if (length % 2 == 1 && KRStringGetCharacterFromInlineBuffer(&chars, 0) == '$') {
    start = 1;
    --length;
  }
  if (length == 0) return KRDataCreate(nullptr, nullptr, 0);

  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(length / 2));
  for (KRIndex i = start; i + 1 < start + length; i += 2) {
    const int high = kr::hexDigitValue(KRStringGetCharacterFromInlineBuffer(&chars, i));
    const int low = kr::hexDigitValue(KRStringGetCharacterFromInlineBuffer(&chars, i + 1));
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  // A bad digit ended the loop early and left fewer bytes than pairs, so partial data is not
  // returned.
  if (static_cast<KRIndex>(bytes.size()) != length / 2) return nullptr;
  return KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size()));
}
