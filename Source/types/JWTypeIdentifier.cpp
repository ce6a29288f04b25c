// The syntax of type identifiers: valid, dynamic and declarable ones.
#include "Kelvane/KRString.h"
#include "Quaybell/types/JWTypeData.h"

namespace {

bool isString(KRStringRef text) noexcept { return text && KRGetTypeID(text) == KRStringGetTypeID(); }

bool isLetterOrDigit(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Boolean _JWTypeIdentifierIsValid(KRStringRef identifier) {
  if (!isString(identifier)) return false;
  const std::string_view text = kr::utf8(identifier);
  if (text.size() < 3) return false;  // fewer than 3 characters (non-ASCII ones are invalid anyway)
  // Marks that the next character must open a component, so an empty one ("a..b") or one led by a
  // hyphen ("a.-b") fails the letter-or-digit test.
  bool componentStart = true;
  bool sawSeparator = false;
  unsigned char previous = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (componentStart) {
      if (!isLetterOrDigit(c)) return false;
      componentStart = false;
    } else if (c == '.') {
      // A hyphen may stand only inside a component: "a-.b" stops here, while "a-b.c" passes.
      if (previous == '-') return false;
      componentStart = true;
      sawSeparator = true;
    } else if (!isLetterOrDigit(c) && c != '-') {
      return false;
    }
    previous = c;
  }
  // A trailing "." leaves an empty last component; a trailing "-" ends one.
  return sawSeparator && !componentStart && previous != '-';
}

Boolean _JWTypeIdentifierIsDynamic(KRStringRef identifier) {
  if (!isString(identifier) || KRStringGetLength(identifier) < 5) return false;
  const std::string_view text = kr::utf8(identifier);
  // Four bytes can be read because at least five characters were counted; setting bit 0x20 matches
  // "DYN." and "dyn." alike.
  return (text[0] | 0x20) == 'd' && (text[1] | 0x20) == 'y' && (text[2] | 0x20) == 'n' && text[3] == '.';
}

Boolean _JWTypeIdentifierIsDeclarable(KRStringRef identifier) {
  // The dynamic test is needed besides the syntax test, as "dyn.abc" is well formed too.
  return !_JWTypeIdentifierIsDynamic(identifier) && _JWTypeIdentifierIsValid(identifier);
}
