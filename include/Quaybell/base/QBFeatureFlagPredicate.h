// QBFeatureFlagPredicate.h — feature-flag predicates: what a bundle declares
// under "QBRequiredFeatureFlags" about the platform's feature flags, and the
// evaluators that decide it through a resolver of flags.
//
// The declaration is a dictionary whose keys are "<domain>/<feature>" (the
// domain before the first slash, everything after it the feature) and whose
// values are Booleans: true when the flag must be on, false when it must be
// off. The predicate is true when every required flag is on and every
// anti-required flag is off (an empty declaration is always true).
//
// What these types guarantee:
// - Parsing never trusts the shape of the value: a value of any shape gives
//   a predicate or -50 with the documented debug description.
// - Predicates, resolvers and evaluators are immutable once made and may be
//   used from any thread; the shared instances are made once and live for
//   the process.
// - The bundle forms read units, so the tables build them
//   (tables/QBBundlePredicates.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBObjCPlusPlusHelpers.h"

// Whether a named flag is on.
class QB_EXPORT QBFeatureFlagResolver : public RZObject {
 public:
  virtual bool isFeatureEnabledInDomain(KRStringRef feature, KRStringRef domain) const = 0;
};

namespace Quaybell::FeatureFlagPredicateEvaluation {

struct QB_EXPORT FeatureFlagSpecifier {
  kr::Ref<KRStringRef> domain;
  kr::Ref<KRStringRef> feature;

  // The specifier of "<domain>/<feature>": none unless the text has a slash
  // that is neither its first nor its last character (later slashes belong
  // to the feature).
  static std::optional<FeatureFlagSpecifier> from_nsstring(KRStringRef key);
};

struct QB_EXPORT Predicate {
  std::vector<FeatureFlagSpecifier> _requiredFeatures;      // must be on, in declaration order
  std::vector<FeatureFlagSpecifier> _antiRequiredFeatures;  // must be off, in declaration order

  // The predicate of a declaration, or none with -50 and the debug
  // description "Predicate was not a dictionary", or at the first bad entry
  // in enumeration order "Predicate key not a feature flag" (a key that is
  // no string), "bad requirement value" (a value without a Boolean reading:
  // numbers and Booleans by value, strings by their text) or "Predicate key
  // unparseable" (no specifier).
  static std::optional<Predicate> parse_dictionary(KRTypeRef value, kr::Ref<const RZError>* outError);
  // The first required flag that is off gives false, then the first
  // anti-required flag that is on; otherwise true.
  bool evaluate(const QBFeatureFlagResolver& resolver) const;
};

// The Boolean reading of a declaration's value: Booleans and numbers by
// value (numbers truncated), strings as the platform's strings read one
// (after white space, a sign and zeros: true at "Y", "y", "T", "t" or a digit
// 1 to 9, false otherwise); none for any other kind.
QB_EXPORT std::optional<bool> requirementValue(KRTypeRef value);

}  // namespace Quaybell::FeatureFlagPredicateEvaluation

class QB_EXPORT QBFeatureFlagPredicate final : public RZObject {
  RZ_DECLARE_CLASS(QBFeatureFlagPredicate);

  using Predicate = Quaybell::FeatureFlagPredicateEvaluation::Predicate;

  static kr::Ref<const QBFeatureFlagPredicate> initWithDictionary(KRTypeRef dictionary,
                                                                  kr::Ref<const RZError>* outError);
  bool evaluateWithFeatureFlagResolver(const QBFeatureFlagResolver& resolver) const;
  const Predicate& predicate() const { return *_predicate; }

 private:
  QBFeatureFlagPredicate() noexcept = default;
  Quaybell::DelayedInitable<Predicate> _predicate;
};

// The platform's flags (Quaybell::platform::featureFlagEnabled).
class QB_EXPORT _QBDefaultFeatureFlagResolver final : public QBFeatureFlagResolver {
  RZ_DECLARE_CLASS(_QBDefaultFeatureFlagResolver);

  // Borrowed; lives for the process.
  static const _QBDefaultFeatureFlagResolver* sharedInstance();
  bool isFeatureEnabledInDomain(KRStringRef feature, KRStringRef domain) const override;

 private:
  _QBDefaultFeatureFlagResolver() noexcept = default;
};

class QB_EXPORT QBFeatureFlagPredicateEvaluator final : public RZObject {
  RZ_DECLARE_CLASS(QBFeatureFlagPredicateEvaluator);

  static kr::Ref<const QBFeatureFlagPredicateEvaluator> initWithResolver(kr::Ref<const QBFeatureFlagResolver> resolver);
  // The shared default resolver, and the process-wide evaluator over it
  // (borrowed; they live for the process).
  static const QBFeatureFlagResolver* defaultResolver();
  static const QBFeatureFlagPredicateEvaluator* defaultEvaluator();

  bool evaluatePredicate(const QBFeatureFlagPredicate& predicate) const;
  const QBFeatureFlagResolver& resolver() const noexcept { return *_resolver; }

 private:
  explicit QBFeatureFlagPredicateEvaluator(kr::Ref<const QBFeatureFlagResolver> resolver) noexcept
      : _resolver(std::move(resolver)) {}
  kr::Ref<const QBFeatureFlagResolver> _resolver;
};
