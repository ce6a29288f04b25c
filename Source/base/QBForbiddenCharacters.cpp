// QBForbiddenCharacters.cpp — the forbidden set comes from the Unicode
// character database (ICU's general categories) and the fixed newline set.
#include "base/QBForbiddenCharacters.h"

#include "Kelvane/KRLazyICU.h"

#include <string>

namespace {

constexpr char16_t kSubstitute = u'?';

// c is a whole code point, not a UTF-16 unit. The first range takes in line feed, vertical tab,
// form feed and carriage return.
bool isNewline(uint32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isLead(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isTrail(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool _QBIsForbiddenCharacter(uint32_t c, uint32_t flags) {
  if (c == 0) return true;
  if (!(flags & kQBForbiddenCharactersKeepNewlines) && isNewline(c)) return true;
  // U+0000 needs its own test above because its category is control, not unassigned. An unpaired
  // surrogate has the surrogate category, so it passes and stays in the string.
  return u_charType(UChar32(c)) == U_UNASSIGNED;
}

kr::Ref<KRStringRef> _QBReplaceForbiddenCharacters(KRStringRef string, uint32_t flags) {
  if (!string) return nullptr;
  const KRIndex length = KRStringGetLength(string);
  std::u16string units(size_t(length), u'\0');
  KRStringGetCharacters(string, KRRangeMake(0, length), reinterpret_cast<UniChar*>(units.data()));
  bool replaced = false;
  for (size_t i = 0; i < units.size(); ++i) {
    const bool pair = isLead(units[i]) && i + 1 < units.size() && isTrail(units[i + 1]);
    // For the units D83D DE00 this is (0x3D << 10) + 0x200 + 0x10000 = 0x1F600. An unpaired unit
    // is tested by its own value.
    const uint32_t c = pair ? (uint32_t(units[i] - 0xD800) << 10) + (units[i + 1] - 0xDC00) + 0x10000 : units[i];
    if (!_QBIsForbiddenCharacter(c, flags)) {
      // Steps over the trailing half, which was already judged as part of the pair.
      if (pair) ++i;
      continue;
    }
    units[i] = kSubstitute;
    if (pair) units[++i] = kSubstitute;
    replaced = true;
  }
  if (!replaced) return kr::Ref<KRStringRef>(string);
  kr::Ref<KRStringRef> result = kr::adopt(
      KRStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(units.data()), KRIndex(units.size())));
  return result ? result : kr::Ref<KRStringRef>(string);
}
