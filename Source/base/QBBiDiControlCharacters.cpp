// QBBiDiControlCharacters.cpp — one pass counts both kinds of controls; the
// string is copied only when a counter is not zero.
#include "base/QBBiDiControlCharacters.h"

#include <string>

namespace {

// Repairs a UTF-16 copy by totals alone: each kind of control gets a count of closers minus
// openers, and settle brings it to zero with that kind's closer. Nesting is not examined.
constexpr char16_t kPopDirectionalFormatting = 0x202C;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

// Deletes the last `surplus` closers, or appends `-surplus` of them.
void settle(std::u16string& units, int64_t surplus, char16_t closer) {
  // A surplus of 2 erases the last two closers, and -2 skips the loop and appends two. The surplus
  // cannot exceed the closers present, so the break is only a guard.
  for (; surplus > 0; --surplus) {
    const size_t at = units.rfind(closer);
    if (at == std::u16string::npos) break;
    units.erase(at, 1);
  }
  if (surplus < 0) units.append(size_t(-surplus), closer);
}

}  // namespace

kr::Ref<KRStringRef> _QBBalanceBiDiControlCharacters(KRStringRef string) {
  if (!string) return nullptr;
  const KRIndex length = KRStringGetLength(string);
  std::u16string units(size_t(length), u'\0');
  KRStringGetCharacters(string, KRRangeMake(0, length), reinterpret_cast<UniChar*>(units.data()));
  int64_t embeddings = 0, isolates = 0;
  for (char16_t unit : units) {
    switch (unit) {
      // Openers count down: a lone U+202A leaves -1, and one U+202C is appended.
      case 0x202A: case 0x202B: case 0x202D: case 0x202E: --embeddings; break;
      case kPopDirectionalFormatting: ++embeddings; break;
      case 0x2066: case 0x2067: case 0x2068: --isolates; break;
      case kPopDirectionalIsolate: ++isolates; break;
      default: break;
    }
  }
  if (embeddings == 0 && isolates == 0) return kr::Ref<KRStringRef>(string);
  settle(units, embeddings, kPopDirectionalFormatting);
  settle(units, isolates, kPopDirectionalIsolate);
  kr::Ref<KRStringRef> balanced = kr::adopt(
      KRStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(units.data()), KRIndex(units.size())));
  // If the new string cannot be created, the caller gets the input unchanged.
  return balanced ? balanced : kr::Ref<KRStringRef>(string);
}
