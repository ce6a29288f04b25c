// A kind-string format from a bundle's localized texts and an application
// name, both from anyone: UTF-16 units, the format before the first NUL unit
// and the name after it (no NUL: no name); units that make no string (a lone
// surrogate) are no input.
// The kind always comes back; it is balanced and clean, so balancing and
// cleaning it again change nothing; without a name it is the format balanced
// and cleaned.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "base/QBBiDiControlCharacters.h"
#include "base/QBForbiddenCharacters.h"
#include "binding/QBKindStringFormatting.h"

namespace {

kr::Ref<KRStringRef> stringOf(const UniChar* units, size_t count) {
  return kr::adopt(KRStringCreateWithCharacters(nullptr, units, KRIndex(count)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<UniChar> units(size / 2);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  size_t split = 0;
  while (split < units.size() && units[split] != 0) ++split;
  kr::Ref<KRStringRef> format = stringOf(units.data(), split);
  const bool named = split < units.size();
  kr::Ref<KRStringRef> name = named ? stringOf(units.data() + split + 1, units.size() - split - 1) : nullptr;
  if (!format || (named && !name)) return 0;

  kr::Ref<KRStringRef> kind = Quaybell::BindingEvaluation::formatAndSanitizeKindString(format.get(), name.get());
  check(kind);
  check(KREqual(_QBBalanceBiDiControlCharacters(kind.get()).get(), kind.get()));
  check(KREqual(_QBReplaceForbiddenCharacters(kind.get(), 0).get(), kind.get()));
  if (!name) {
    kr::Ref<KRStringRef> balanced = _QBBalanceBiDiControlCharacters(format.get());
    check(KREqual(_QBReplaceForbiddenCharacters(balanced.get(), 0).get(), kind.get()));
  }
  return 0;
}
