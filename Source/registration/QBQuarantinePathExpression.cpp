// The excluded-path expression of a process's quarantine properties.
#include "registration/QBQuarantinePathExpression.h"

#include <string>
#include <string_view>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"

namespace Quaybell::Registration {

namespace {

// The bar is escaped too, so a pattern containing one cannot split the alternation that joins the
// patterns.
constexpr std::string_view kEscaped = "$()+.?[\\^{|";
constexpr std::string_view kDropped = "*~";

void appendPattern(std::string& expression, std::string_view pattern) {
  for (char c : pattern) {
    if (kDropped.find(c) != std::string_view::npos) continue;
    if (kEscaped.find(c) != std::string_view::npos) expression += '\\';
    expression += c;
  }
}

}  // namespace

kr::Ref<KRStringRef> copyRegularExpressionFromPathArray(KRArrayRef patterns) {
  if (!patterns || KRGetTypeID(patterns) != KRArrayGetTypeID()) return nullptr;
  std::string expression;
  const KRIndex count = KRArrayGetCount(patterns);
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(patterns, i);
    if (!value || KRGetTypeID(value) != KRStringGetTypeID()) continue;
    KRStringRef pattern = static_cast<KRStringRef>(value);
    if (KRStringGetLength(pattern) > kMaxPatternLength) continue;
    std::string piece;
    appendPattern(piece, kr::utf8(pattern));
    // A pattern such as "*" leaves nothing; joining it would add an empty alternative, which
    // matches every path. So "a", "*", "b" gives "a|b".
    if (piece.empty()) continue;
    if (!expression.empty()) expression += '|';
    expression += piece;
  }
  if (expression.empty()) return nullptr;
  return kr::makeString(expression);
}

}  // namespace Quaybell::Registration
