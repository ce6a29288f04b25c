// Feature-flag predicates: parsing a declaration, evaluating it through a
// resolver, the platform's resolver and the evaluators.
#include "Quaybell/base/QBFeatureFlagPredicate.h"

#include <cctype>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBCallerIdentity.h"
#include "base/QBErrors.h"
#include "base/QBImmortal.h"
#include "base/QBPlatformQueries.h"

// Turns a dictionary of feature flags into a predicate and decides whether it holds. Parsing sorts
// each key into the flags that must be on or those that must be off, and evaluation asks a
// resolver about them one by one. QBFeatureFlagPredicate wraps the parsed result, and an evaluator
// supplies the resolver; the default evaluator uses the shared one that asks the platform. Both
// shared objects are made on first use and never destroyed.
RZ_REGISTER_CLASS(QBFeatureFlagPredicate, RZObject);
RZ_REGISTER_CLASS(_QBDefaultFeatureFlagResolver, RZObject);
RZ_REGISTER_CLASS(QBFeatureFlagPredicateEvaluator, RZObject);

namespace Quaybell::FeatureFlagPredicateEvaluation {

namespace {

std::optional<Predicate> fail(kr::Ref<const RZError>* outError, const char* text) {
  if (outError)
    *outError = makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, "Predicate::parse_dictionary", __LINE__, text);
  return std::nullopt;
}

// The platform's reading of a string as a Boolean.
bool textBooleanValue(std::string_view text) {
  // White space, one sign and leading zeros are skipped, then the next character decides: " +007"
  // is true by its 7, "000" runs out and is false, "no" is false by its n.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

std::optional<bool> requirementValue(KRTypeRef value) {
  if (!value) return std::nullopt;
  // A string always yields a value, so "maybe" counts as false and does not fail the parse. Only
  // values of other types can be refused, by booleanMeaning.
  if (KRGetTypeID(value) == KRStringGetTypeID())
    return textBooleanValue(kr::utf8(static_cast<KRStringRef>(value)));
  return booleanMeaning(value);
}

std::optional<FeatureFlagSpecifier> FeatureFlagSpecifier::from_nsstring(KRStringRef key) {
  const std::string_view text = kr::utf8(key);
  const size_t slash = text.find('/');
  // The split is at the first slash and both halves must be non-empty: "A/B/c" gives "A" and
  // "B/c", while "A", "/B" and "A/" are refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
  return FeatureFlagSpecifier{kr::makeString(text.substr(0, slash)), kr::makeString(text.substr(slash + 1))};
}

std::optional<Predicate> Predicate::parse_dictionary(KRTypeRef value, kr::Ref<const RZError>* outError) {
  if (!value || KRGetTypeID(value) != KRDictionaryGetTypeID()) return fail(outError, "Predicate was not a dictionary");
  const KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(value);
  const size_t count = static_cast<size_t>(KRDictionaryGetCount(dictionary));
  std::vector<const void*> keys(count), values(count);
  KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  // Built locally and returned only after every entry has passed, so one bad entry means no
  // predicate at all. An empty dictionary gives a predicate without flags, which evaluates to
  // true.
  Predicate predicate;
  for (size_t i = 0; i < count; ++i) {
    // This check has to come before the cast to KRStringRef below.
    if (KRGetTypeID(keys[i]) != KRStringGetTypeID()) return fail(outError, "Predicate key not a feature flag");
    const std::optional<bool> required = requirementValue(values[i]);
    if (!required) return fail(outError, "bad requirement value");
    std::optional<FeatureFlagSpecifier> specifier = FeatureFlagSpecifier::from_nsstring(static_cast<KRStringRef>(keys[i]));
    if (!specifier) return fail(outError, "Predicate key unparseable");
    (*required ? predicate._requiredFeatures : predicate._antiRequiredFeatures).push_back(std::move(*specifier));
  }
  return predicate;
}

bool Predicate::evaluate(const QBFeatureFlagResolver& resolver) const {
  // The first flag in the wrong state settles the answer, and the resolver is not asked about the
  // rest.
  for (const FeatureFlagSpecifier& flag : _requiredFeatures)
    if (!resolver.isFeatureEnabledInDomain(flag.feature.get(), flag.domain.get())) return false;
  for (const FeatureFlagSpecifier& flag : _antiRequiredFeatures)
    if (resolver.isFeatureEnabledInDomain(flag.feature.get(), flag.domain.get())) return false;
  return true;
}

}  // namespace Quaybell::FeatureFlagPredicateEvaluation

kr::Ref<const QBFeatureFlagPredicate> QBFeatureFlagPredicate::initWithDictionary(KRTypeRef dictionary,
                                                                                kr::Ref<const RZError>* outError) {
  std::optional<Predicate> parsed = Predicate::parse_dictionary(dictionary, outError);
  if (!parsed) return nullptr;
  kr::Ref<QBFeatureFlagPredicate> predicate = kr::Ref<QBFeatureFlagPredicate>::adopt(new QBFeatureFlagPredicate());
  // Must be filled before the object is handed out, because evaluateWithFeatureFlagResolver
  // dereferences it.
  predicate->_predicate.emplace(std::move(*parsed));
  return predicate;
}

bool QBFeatureFlagPredicate::evaluateWithFeatureFlagResolver(const QBFeatureFlagResolver& resolver) const {
  return _predicate->evaluate(resolver);
}

const _QBDefaultFeatureFlagResolver* _QBDefaultFeatureFlagResolver::sharedInstance() {
  static constinit Quaybell::Immortal<kr::Ref<const _QBDefaultFeatureFlagResolver>> shared{[] {
    return kr::Ref<const _QBDefaultFeatureFlagResolver>::adopt(new _QBDefaultFeatureFlagResolver());
  }};
  return shared->get();
}

bool _QBDefaultFeatureFlagResolver::isFeatureEnabledInDomain(KRStringRef feature, KRStringRef domain) const {
  // The platform query takes the domain first, the reverse of this method's order. Both are
  // strings, so a swap would still compile.
  return Quaybell::platform::featureFlagEnabled(kr::utf8(domain), kr::utf8(feature));
}

kr::Ref<const QBFeatureFlagPredicateEvaluator> QBFeatureFlagPredicateEvaluator::initWithResolver(
    kr::Ref<const QBFeatureFlagResolver> resolver) {
  return kr::Ref<const QBFeatureFlagPredicateEvaluator>::adopt(new QBFeatureFlagPredicateEvaluator(std::move(resolver)));
}

const QBFeatureFlagResolver* QBFeatureFlagPredicateEvaluator::defaultResolver() {
  return _QBDefaultFeatureFlagResolver::sharedInstance();
}

const QBFeatureFlagPredicateEvaluator* QBFeatureFlagPredicateEvaluator::defaultEvaluator() {
  // Making the evaluator also makes the default resolver if needed. That one lives in a separate
  // Immortal, so the making lock held here is not asked for again.
  static constinit Quaybell::Immortal<kr::Ref<const QBFeatureFlagPredicateEvaluator>> shared{
      [] { return initWithResolver(kr::Ref<const QBFeatureFlagResolver>(defaultResolver())); }};
  return shared->get();
}

bool QBFeatureFlagPredicateEvaluator::evaluatePredicate(const QBFeatureFlagPredicate& predicate) const {
  return predicate.evaluateWithFeatureFlagResolver(*_resolver);
}
