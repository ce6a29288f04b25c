// TypeProcessSupport.h — what the type roles and their tests share: data
// written on one line as hexadecimal text and read back.
#pragma once

#include <string>
#include <vector>

#include "Kelvane/KRData.h"

namespace typesprocess {

inline std::string toHex(KRDataRef data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  const uint8_t* bytes = KRDataGetBytePtr(data);
  for (KRIndex i = 0, n = KRDataGetLength(data); i < n; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

// Null for text that is not pairs of hexadecimal digits.
inline kr::Ref<KRDataRef> fromHex(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2) return nullptr;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]), low = value(text[i + 1]);
    if (high < 0 || low < 0) return nullptr;
    bytes.push_back(uint8_t(high << 4 | low));
  }
  return kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
}

}  // namespace typesprocess
