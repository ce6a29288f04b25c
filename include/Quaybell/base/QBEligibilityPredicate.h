// QBEligibilityPredicate.h — eligibility predicates: what a bundle declares
// in its Info dictionary ("QBEligibilityInstallPredicate",
// "QBEligibilityUninstallPredicate") about the platform's eligibility
// answers under which it counts as eligible, and the evaluators that decide
// it through a resolver of domain answers.
//
// A predicate dictionary holds "Conditions", a dictionary whose keys are
// domain numbers written in decimal and whose values are arrays of the
// answers (numbers) accepted for that domain. A predicate is true when every
// domain's answer is one of its accepted answers (a predicate without
// conditions is always true).
//
// What these types guarantee:
// - Parsing never trusts the shape of the value: a value of any shape gives
//   a predicate or an error with the documented code and debug description,
//   never a partial predicate.
// - Predicates, evaluators and the cache's resolver are immutable once made
//   and may be used from any thread; a resolver is asked once per domain of
//   an evaluation, in ascending domain order, and the evaluation stops at
//   the first domain that decides it.
// - The bundle forms (a bundle's two predicates, its eligibility) read
//   units, so the tables build them (tables/QBBundlePredicates.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBObjCPlusPlusHelpers.h"

// Answers a domain's eligibility: the answer, or none with the error that
// says why there is none.
class QB_EXPORT QBDomainEligibilityResolver : public RZObject {
 public:
  virtual std::optional<uint64_t> eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>* outError) const = 0;
};

namespace Quaybell::EligibilityPredicateEvaluation {

struct QB_EXPORT Predicate {
  // Domain → accepted answers (in the order the declaration lists them),
  // ascending by domain.
  std::map<uint64_t, std::vector<uint64_t>> _match_map;

  // The predicate of a declaration: -50 "Predicate was not a dictionary";
  // POSIX 79 "Predicate key Conditions was not a dictionary" when
  // "Conditions" is missing or no dictionary; POSIX 79 "Predicate conditions
  // was not a stringifiedNumber->[number] map" for a key that is no string,
  // a value that is no array or an element that is no number. A key is read
  // as a signed 64-bit decimal number (leading white space and a sign
  // allowed, reading stops at the first other character, saturating); of two
  // keys naming one domain the first met counts.
  static std::optional<Predicate> parse_dictionary(KRTypeRef value, kr::Ref<const RZError>* outError);
  // True without conditions; otherwise each domain in ascending order: no
  // answer ends with none (the resolver's error goes out), an answer not
  // accepted with false; true when every domain passed.
  std::optional<bool> evaluate(const QBDomainEligibilityResolver& resolver, kr::Ref<const RZError>* outError) const;
  // "EligibilityPredicate {122: [4, 2], 130: [4]}".
  std::string to_string() const;
};

}  // namespace Quaybell::EligibilityPredicateEvaluation

class QB_EXPORT QBEligibilityPredicate final : public RZObject {
  RZ_DECLARE_CLASS(QBEligibilityPredicate);

  using Predicate = Quaybell::EligibilityPredicateEvaluation::Predicate;

  // The predicate of a declaration, or null with the parse error
  // (Predicate::parse_dictionary); POSIX 12 when the object cannot be made.
  static kr::Ref<const QBEligibilityPredicate> initWithDictionary(KRTypeRef dictionary,
                                                                  kr::Ref<const RZError>* outError);
  std::optional<bool> evaluateWithDomainEligibilityResolver(const QBDomainEligibilityResolver& resolver,
                                                            kr::Ref<const RZError>* outError) const;
  const Predicate& predicate() const { return *_predicate; }

  // "<QBEligibilityPredicate 0x… EligibilityPredicate {…}>".
  KRStringRef copyDescription() const override;

 private:
  QBEligibilityPredicate() noexcept = default;
  Quaybell::DelayedInitable<Predicate> _predicate;
};

class QB_EXPORT QBEligibilityPredicateEvaluator final : public RZObject {
  RZ_DECLARE_CLASS(QBEligibilityPredicateEvaluator);

  static kr::Ref<const QBEligibilityPredicateEvaluator> initWithResolver(
      kr::Ref<const QBDomainEligibilityResolver> resolver);
  // The process-wide evaluator over the shared eligibility cache
  // (QBEligibilityCacheEligibilityResolver), made once (borrowed; it lives
  // for the process).
  static const QBEligibilityPredicateEvaluator* sharedCachingEligibilityPredicateEvaluator();

  std::optional<bool> evaluatePredicate(const QBEligibilityPredicate& predicate,
                                        kr::Ref<const RZError>* outError) const;
  const QBDomainEligibilityResolver& resolver() const noexcept { return *_resolver; }

 private:
  explicit QBEligibilityPredicateEvaluator(kr::Ref<const QBDomainEligibilityResolver> resolver) noexcept
      : _resolver(std::move(resolver)) {}
  kr::Ref<const QBDomainEligibilityResolver> _resolver;
};

// Answers from the process's shared eligibility cache
// (Quaybell::EligibilityCache::shared(), base/QBEligibility.h).
class QB_EXPORT QBEligibilityCacheEligibilityResolver final : public QBDomainEligibilityResolver {
  RZ_DECLARE_CLASS(QBEligibilityCacheEligibilityResolver);

  static kr::Ref<const QBEligibilityCacheEligibilityResolver> make();
  std::optional<uint64_t> eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>* outError) const override;

 private:
  QBEligibilityCacheEligibilityResolver() noexcept = default;
};
