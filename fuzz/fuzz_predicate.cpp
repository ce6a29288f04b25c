// Predicate formats over any bytes: the first line is the format, the rest
// the text. Parsing never crashes and either makes a predicate or an error;
// a predicate evaluates the text and reports ranges that lie inside it,
// ascending and apart, and none when it does not hold.
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZPredicate.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view formatBytes = input.substr(0, newline);
  const std::string_view textBytes = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  kr::Ref<KRStringRef> format = kr::adopt(KRStringCreateWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>(formatBytes.data()), KRIndex(formatBytes.size()), kKRStringEncodingUTF8, false));
  kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>(textBytes.data()), KRIndex(textBytes.size()), kKRStringEncodingUTF8, false));
  if (!format || !text) return 0;
  kr::Ref<const kr::Error> error;
  kr::Ref<const RZPredicate> predicate = RZPredicate::predicateWithFormat(format.get(), &error);
  if (!predicate) {
    if (!error || error->code() != RZPredicateFormatInvalidError) std::abort();
    return 0;
  }
  if (error) std::abort();
  const bool holds = predicate->evaluateWithObject(text.get());
  const auto ranges = predicate->rangesMatchingString(text.get());
  if (!holds && !ranges.empty()) std::abort();
  const KRIndex length = KRStringGetLength(text.get());
  KRIndex previousEnd = -1;
  for (const KRRange r : ranges) {
    if (r.length <= 0 || r.location <= previousEnd || r.location + r.length > length) std::abort();
    previousEnd = r.location + r.length;
  }
  return 0;
}
