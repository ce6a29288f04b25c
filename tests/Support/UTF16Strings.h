// UTF-16 strings for tests of text handling: a string made of exact code
// units (lone surrogates included), the units a string holds, and a
// readable hexadecimal form for comparisons whose failure shows each unit.
#pragma once

#include <cstdio>
#include <string>

#include "Kelvane/KRString.h"

namespace qbtest {

inline kr::Ref<KRStringRef> utf16String(const std::u16string& units) {
  return kr::adopt(KRStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(units.data()),
                                                KRIndex(units.size())));
}

inline std::u16string utf16Units(KRStringRef string) {
  std::u16string units(size_t(KRStringGetLength(string)), u'\0');
  KRStringGetCharacters(string, KRRangeMake(0, KRIndex(units.size())), reinterpret_cast<UniChar*>(units.data()));
  return units;
}

// "0041 00E9 D83D": each unit as four hexadecimal digits.
inline std::string utf16Hex(const std::u16string& units) {
  std::string text;
  char buffer[8];
  for (char16_t unit : units) {
    std::snprintf(buffer, sizeof buffer, "%s%04X", text.empty() ? "" : " ", unsigned(unit));
    text += buffer;
  }
  return text;
}

}  // namespace qbtest
