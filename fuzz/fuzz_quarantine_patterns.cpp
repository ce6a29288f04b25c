// Makes the excluded-path expression of arbitrary path patterns (the input's
// lines, each a string when it is UTF-8; a line starting with "#" stands for
// a number, which is no pattern). The expression must leave out every "*" and
// "~", escape every special character, join the patterns with "|", take
// nothing of a pattern longer than 1024 UTF-16 units, and be no longer than
// twice the patterns plus their separators; a process's record must accept it
// or refuse it for its length alone.
#include "registration/QBQuarantinePathExpression.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "System/Quarantine.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kSpecial = "$()+.?[\\^{|";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  kr::Ref<KRMutableArrayRef> patterns = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  size_t usable = 0, budget = 0;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.starts_with('#')) {
      int64_t value = static_cast<int64_t>(line.size());
      kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
      KRArrayAppendValue(patterns.get(), number.get());
      continue;
    }
    kr::Ref<KRStringRef> text = kr::adopt(
        KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(line.data()), static_cast<KRIndex>(line.size()),
                                kKRStringEncodingUTF8, false));
    if (!text) continue;
    KRArrayAppendValue(patterns.get(), text.get());
    if (KRStringGetLength(text.get()) <= Quaybell::Registration::kMaxPatternLength) {
      ++usable;
      budget += 2 * line.size() + 1;
    }
  }
  kr::Ref<KRStringRef> expression = Quaybell::Registration::copyRegularExpressionFromPathArray(patterns.get());
  if (!expression) return 0;
  check(usable > 0);
  const std::string_view text = kr::utf8(expression.get());
  check(!text.empty() && text.size() <= budget);
  check(text.find('*') == std::string_view::npos && text.find('~') == std::string_view::npos);
  // Every special character is escaped, except the "|" that joins patterns.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      check(i + 1 < text.size() && kSpecial.find(text[i + 1]) != std::string_view::npos);
      ++i;
      continue;
    }
    check(kSpecial.find(text[i]) == std::string_view::npos || text[i] == '|');
    if (text[i] == '|') check(i > 0 && i + 1 < text.size() && text[i + 1] != '|');
  }
  qtn_proc_t record = qtn_proc_alloc();
  check(record);
  const std::string pattern(text);
  const int result = qtn_proc_set_path_exclusion_pattern(record, pattern.c_str());
  check(result == 0 || pattern.size() >= QTN_PATH_PATTERN_MAX);
  qtn_proc_free(record);
  return 0;
}
