// QBKindStringFormatting.cpp — placeholders are found in the UTF-8 text;
// everything between them is copied as it is.
#include "binding/QBKindStringFormatting.h"

#include "base/QBBiDiControlCharacters.h"
#include "base/QBForbiddenCharacters.h"
#include "binding/QBKindStringServices.h"

#include <string>
#include <string_view>

namespace Quaybell::BindingEvaluation {

// Expands object placeholders in one left-to-right pass over the UTF-8 bytes and builds a new
// string from the output. Inserted text is not scanned again, so an application name that contains
// "%@" comes out literally. The sanitizing function runs this pass when there is a name and then
// cleans the result. The architecture function feeds a localized or canonical format to the same
// pass and does no sanitizing itself.
kr::Ref<KRStringRef> formatKindString(KRStringRef format, std::initializer_list<KRStringRef> arguments) {
  if (!format) return nullptr;
  const std::string_view text = kr::utf8(format);
  std::string out;
  out.reserve(text.size());
  size_t next = 0;
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    size_t index = arguments.size(), length = 0;
    if (rest.starts_with("%@")) {
      index = next++;
      length = 2;
    } else if (rest.size() >= 4 && rest[0] == '%' && rest[1] >= '1' && rest[1] <= '9' && rest.substr(2, 2) == "$@") {
      index = size_t(rest[1] - '1');
      length = 4;
    } else if (rest.starts_with("%%")) {
      out += '%';
      i += 2;
      continue;
    }
    // A placeholder past the arguments, or one whose argument is null, goes to the copy branch,
    // which emits the '%' and moves on one byte. An unfilled "%@" has still used its position:
    // with {null, B}, "%@ %@" gives "%@ B".
    if (length && index < arguments.size() && arguments.begin()[index]) {
      out += kr::utf8(arguments.begin()[index]);
      i += length;
    } else {
      out += text[i++];
    }
  }
  return kr::makeString(out);
}

kr::Ref<KRStringRef> formatAndSanitizeKindString(KRStringRef kind, KRStringRef name) {
  kr::Ref<KRStringRef> formatted = name ? formatKindString(kind, {name}) : kr::Ref<KRStringRef>(kind);
  if (!formatted) return nullptr;
  kr::Ref<KRStringRef> balanced = _QBBalanceBiDiControlCharacters(formatted.get());
  return _QBReplaceForbiddenCharacters(balanced.get(), 0);
}

kr::Ref<KRStringRef> kindStringWithArchitecture(KRStringRef kind, KRStringRef architecture,
                                                KRArrayRef preferredLocalizations, QBContext* context) {
  if (!kind || !architecture) return kind ? kr::Ref<KRStringRef>(kind) : nullptr;
  kr::Ref<KRStringRef> canonical = kr::makeString("%@ (%@)");
  kr::Ref<KRStringRef> localized = kr::adopt(kindStringServices()._QBStringLocalizer_localizedStringForCanonicalString(
      canonical.get(), preferredLocalizations, context));
  return formatKindString(localized ? localized.get() : canonical.get(), {kind, architecture});
}

}  // namespace Quaybell::BindingEvaluation
