// Eligibility predicates: parsing a declaration, evaluating it through a
// resolver, its text form, and the evaluators.
#include "Quaybell/base/QBEligibilityPredicate.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBEligibility.h"
#include "base/QBErrors.h"
#include "base/QBImmortal.h"

// Turns a dictionary into a map from domain numbers to accepted answers and tests that map against
// what a resolver answers. Parsing is all or nothing: initWithDictionary makes an object only
// after parse_dictionary has succeeded, so the object's other methods use the parsed predicate
// without checking for it. An evaluator object ties evaluation to one resolver, and the shared
// evaluator's resolver puts its questions to the process-wide EligibilityCache. An evaluation ends
// in true, false, or no value with an error when an answer could not be had.
RZ_REGISTER_CLASS(QBEligibilityPredicate, RZObject);
RZ_REGISTER_CLASS(QBEligibilityPredicateEvaluator, RZObject);
RZ_REGISTER_CLASS(QBEligibilityCacheEligibilityResolver, RZObject);

namespace Quaybell::EligibilityPredicateEvaluation {

namespace {

constexpr int64_t kEFTYPE = 79;

void fail(kr::Ref<const RZError>* outError, KRStringRef domain, int64_t code, const char* text) {
  if (outError) *outError = makeRZErrorWithDebugDescription(domain, code, "Predicate::parse_dictionary", __LINE__, text);
}

// A string's leading signed 64-bit decimal number, as the platform's strings
// read one: white space, a sign, then digits up to the first other
// character; saturating; 0 when there are none.
int64_t leadingInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  // A negative number may reach one further, 9223372036854775808 against 9223372036854775807.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = uint64_t(text[i] - '0');
    // Tested before multiplying, so nothing overflows. With the positive limit and magnitude
    // 922337203685477580, digit 7 passes and gives exactly the limit; digit 8 lowers the bound to
    // 922337203685477579 and saturates. Once at the limit, further digits leave it there.
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  // The magnitude of INT64_MIN does not fit in int64_t, so it cannot be reached by negating and is
  // chosen directly.
  return negative ? (magnitude == limit ? INT64_MIN : -int64_t(magnitude)) : int64_t(magnitude);
}

// A number as an unsigned 64-bit answer: exact when it is a whole number in
// range; otherwise the signed 64-bit value (floating-point values truncated)
// in two's complement. Booleans are 0 and 1.
uint64_t answerOf(const void* number) {
  // Handled first because the casts to KRNumberRef below do not hold for a boolean.
  if (KRGetTypeID(number) == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(number)) ? 1 : 0;
  uint64_t exact = 0;
  // A value of 4 is taken here; -1 is not, and comes out below as 18446744073709551615.
  if (_KRNumberGetUInt64Value(static_cast<KRNumberRef>(number), &exact)) return exact;
  int64_t value = 0;
  KRNumberGetValue(static_cast<KRNumberRef>(number), kKRNumberSInt64Type, &value);
  return static_cast<uint64_t>(value);
}

}  // namespace

std::optional<Predicate> Predicate::parse_dictionary(KRTypeRef value, kr::Ref<const RZError>* outError) {
  if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) {
    fail(outError, RZOSStatusErrorDomain, kQBParamErr, "Predicate was not a dictionary");
    return std::nullopt;
  }
  const void* conditions = KRDictionaryGetValue(static_cast<KRDictionaryRef>(value),
                                                KRSTR("Conditions"));
  if (!conditions || KRGetTypeID(conditions) != KRDictionaryGetTypeID()) {
    fail(outError, RZPOSIXErrorDomain, kEFTYPE, "Predicate key Conditions was not a dictionary");
    return std::nullopt;
  }
  const KRDictionaryRef map = static_cast<KRDictionaryRef>(conditions);
  const size_t count = static_cast<size_t>(KRDictionaryGetCount(map));
  std::vector<const void*> keys(count), values(count);
  KRDictionaryGetKeysAndValues(map, keys.data(), values.data());
  constexpr const char* kBadMap = "Predicate conditions was not a stringifiedNumber->[number] map";
  Predicate predicate;
  bool badElement = false;
  for (size_t i = 0; i < count; ++i) {
    if (KRGetTypeID(keys[i]) != KRStringGetTypeID() || KRGetTypeID(values[i]) != KRArrayGetTypeID()) {
      fail(outError, RZPOSIXErrorDomain, kEFTYPE, kBadMap);
      return std::nullopt;
    }
    const KRArrayRef answers = static_cast<KRArrayRef>(values[i]);
    std::vector<uint64_t> accepted;
    for (KRIndex j = 0, n = KRArrayGetCount(answers); j < n; ++j) {
      const void* element = KRArrayGetValueAtIndex(answers, j);
      if (!rz::isKindOf(static_cast<const kr::Object*>(element), RZClass::number())) {
        badElement = true;  // the other entries are still read, then the parse fails
        break;
      }
      accepted.push_back(answerOf(element));
    }
    const uint64_t domain = static_cast<uint64_t>(leadingInt64(kr::utf8(static_cast<KRStringRef>(keys[i]))));
    predicate._match_map.try_emplace(domain, std::move(accepted));  // the first key of a domain counts
  }
  if (badElement) {
    fail(outError, RZPOSIXErrorDomain, kEFTYPE, kBadMap);
    return std::nullopt;
  }
  return predicate;
}

// Every domain must match, each through any one of its accepted answers. With 12: [4] and 20: [2,
// 4], answers 4 and 2 give true, 2 and 4 give false. The first mismatch or failure ends the loop,
// so when one domain fails and another mismatches, the order of the map decides between no value
// and false.
std::optional<bool> Predicate::evaluate(const QBDomainEligibilityResolver& resolver,
                                        kr::Ref<const RZError>* outError) const {
  for (const auto& [domain, accepted] : _match_map) {
    kr::Ref<const RZError> error;
    const std::optional<uint64_t> answer = resolver.eligibilityForDomain(domain, &error);
    if (!answer) {
      if (outError) *outError = std::move(error);
      return std::nullopt;
    }
    if (std::find(accepted.begin(), accepted.end(), *answer) == accepted.end()) return false;
  }
  return true;
}

// Accepted answers 2 and 4 for domain 12 give "EligibilityPredicate {12: [2, 4]}"; an empty
// predicate gives "EligibilityPredicate {}".
std::string Predicate::to_string() const {
  std::string text = "EligibilityPredicate {";
  bool firstDomain = true;
  for (const auto& [domain, accepted] : _match_map) {
    if (!firstDomain) text += ", ";
    firstDomain = false;
    text += std::to_string(domain) + ": [";
    for (size_t i = 0; i < accepted.size(); ++i) text += (i ? ", " : "") + std::to_string(accepted[i]);
    text += "]";
  }
  return text + "}";
}

}  // namespace Quaybell::EligibilityPredicateEvaluation

// ---- The objects ---------------------------------------------------------------------

kr::Ref<const QBEligibilityPredicate> QBEligibilityPredicate::initWithDictionary(KRTypeRef dictionary,
                                                                                kr::Ref<const RZError>* outError) {
  std::optional<Predicate> parsed = Predicate::parse_dictionary(dictionary, outError);
  if (!parsed) return nullptr;
  kr::Ref<QBEligibilityPredicate> predicate = kr::Ref<QBEligibilityPredicate>::adopt(new QBEligibilityPredicate());
  predicate->_predicate.emplace(std::move(*parsed));
  return predicate;
}

std::optional<bool> QBEligibilityPredicate::evaluateWithDomainEligibilityResolver(
    const QBDomainEligibilityResolver& resolver, kr::Ref<const RZError>* outError) const {
  return _predicate->evaluate(resolver, outError);
}

KRStringRef QBEligibilityPredicate::copyDescription() const {
  const std::string text = _predicate->to_string();
  // Holds only the fixed prefix and the pointer, at most 44 bytes with a 64-bit address in
  // hexadecimal. The predicate's text has no such bound and is appended as a string.
  char head[64];
  std::snprintf(head, sizeof head, "<QBEligibilityPredicate %p ", static_cast<const void*>(this));
  // The caller receives the reference and must release it.
  return kr::makeString(std::string(head) + text + ">").leak();
}

// The resolver must not be null, since evaluatePredicate dereferences it unchecked.
kr::Ref<const QBEligibilityPredicateEvaluator> QBEligibilityPredicateEvaluator::initWithResolver(
    kr::Ref<const QBDomainEligibilityResolver> resolver) {
  return kr::Ref<const QBEligibilityPredicateEvaluator>::adopt(new QBEligibilityPredicateEvaluator(std::move(resolver)));
}

const QBEligibilityPredicateEvaluator* QBEligibilityPredicateEvaluator::sharedCachingEligibilityPredicateEvaluator() {
  static constinit Quaybell::Immortal<kr::Ref<const QBEligibilityPredicateEvaluator>> shared{
      [] { return initWithResolver(QBEligibilityCacheEligibilityResolver::make()); }};
  // Borrowed from the shared reference; the caller does not own it.
  return shared->get();
}

std::optional<bool> QBEligibilityPredicateEvaluator::evaluatePredicate(const QBEligibilityPredicate& predicate,
                                                                       kr::Ref<const RZError>* outError) const {
  return predicate.evaluateWithDomainEligibilityResolver(*_resolver, outError);
}

kr::Ref<const QBEligibilityCacheEligibilityResolver> QBEligibilityCacheEligibilityResolver::make() {
  return kr::Ref<const QBEligibilityCacheEligibilityResolver>::adopt(new QBEligibilityCacheEligibilityResolver());
}

std::optional<uint64_t> QBEligibilityCacheEligibilityResolver::eligibilityForDomain(
    uint64_t domain, kr::Ref<const RZError>* outError) const {
  // Nothing is remembered here, so an evaluation after a change notification sees fresh answers.
  // The call may block on a miss, and a predicate with several domains can combine answers from
  // before and after a change.
  return Quaybell::EligibilityCache::shared().cachedAnswerForDomain(domain, outError);
}
