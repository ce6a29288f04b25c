// QBKindStringFormatting.cpp — placeholders are found in the UTF-8 text;
// everything between them is copied as it is.
#include "binding/QBKindStringFormatting.h"

#include "binding/QBBiDiControlCharacters.h"
#include "binding/QBForbiddenCharacters.h"

#include <string>
#include <string_view>

namespace Quaybell::BindingEvaluation {

kr::Ref<KRStringRef> formatKindString(KRStringRef format, KRStringRef name) {
  if (!format) return nullptr;
  if (!name) return kr::Ref<KRStringRef>(format);
  const std::string_view text = kr::utf8(format), value = kr::utf8(name);
  std::string out;
  out.reserve(text.size() + value.size());
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("%@")) {
      out += value;
      i += 2;
    } else if (rest.starts_with("%1$@")) {
      out += value;
      i += 4;
    } else if (rest.starts_with("%%")) {
      out += '%';
      i += 2;
    } else {
      out += text[i++];
    }
  }
  return kr::makeString(out);
}

kr::Ref<KRStringRef> formatAndSanitizeKindString(KRStringRef kind, KRStringRef name) {
  kr::Ref<KRStringRef> formatted = formatKindString(kind, name);
  if (!formatted) return nullptr;
  kr::Ref<KRStringRef> balanced = _QBBalanceBiDiControlCharacters(formatted.get());
  return _QBReplaceForbiddenCharacters(balanced.get(), 0);
}

}  // namespace Quaybell::BindingEvaluation
