// Eligibility and feature-flag benchmarks: a cached answer of the eligibility
// cache and its failing-closed form, an eligibility predicate evaluated
// through the cache, and feature flags read through the platform's resolver
// (one flag, and a predicate of three). Each reports the allocations it made
// per iteration; the cached answer and the flags make none.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "AllocationCounting.h"
#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBEligibilityPredicate.h"
#include "Quaybell/base/QBFeatureFlagPredicate.h"
#include "base/QBEligibility.h"

namespace {

using benchalloc::measure;

// Measures eligibility answers and feature flags, with fixed inputs so that the work is the same
// in each iteration. Eligibility questions go to one process-wide cache, which owns this evaluator
// as its source of answers; the predicate benchmark reaches the same cache through a resolver. The
// eligibility benchmarks ask for domain 122 once before measuring, so the first lookup stays out
// of the figures. The flag benchmarks set their environment variable before they ask for the
// platform's resolver or evaluator.
class Answering final : public Quaybell::DomainEvaluators::DomainEvaluator {
 public:
  std::optional<uint64_t> eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>*) override {
    return domain == 122 ? 4 : 2;
  }
};

// Allocated once and never deleted, so no destructor runs for it at exit. Whichever benchmark runs
// first creates it.
Quaybell::EligibilityCache& cache() {
  static auto* c = new Quaybell::EligibilityCache(std::make_unique<Answering>());
  return *c;
}

// Holds no state: each question is passed to the shared cache, along with the caller's error slot.
class CacheResolver final : public QBDomainEligibilityResolver {
 public:
  std::optional<uint64_t> eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>* outError) const override {
    return cache().cachedAnswerForDomain(domain, outError);
  }
};

// The length leaves out the terminating NUL. Callers pass the result's get() within one full
// expression, which keeps the temporary reference alive until initWithDictionary returns.
kr::Ref<const kr::Object> plist(const char* xml) {
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(xml), KRIndex(std::strlen(xml))));
  return kr::Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(
      KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr)));
}

void BM_CachedEligibilityAnswer(benchmark::State& state) {
  (void)cache().cachedAnswerForDomain(122, nullptr);
  measure(state, [] { benchmark::DoNotOptimize(cache().cachedAnswerForDomain(122, nullptr)); });
}
BENCHMARK(BM_CachedEligibilityAnswer);

void BM_EligibleFailingClosed(benchmark::State& state) {
  (void)cache().cachedAnswerForDomain(122, nullptr);
  measure(state, [] { benchmark::DoNotOptimize(cache().eligibleForDomainFailingClosed(122)); });
}
BENCHMARK(BM_EligibleFailingClosed);

// The dictionary lists 4 under domain 122, the same number the evaluator gives for it. Predicate
// and resolver are built once, outside the measured lambda.
void BM_EligibilityPredicateThroughTheCache(benchmark::State& state) {
  kr::Ref<const QBEligibilityPredicate> predicate = QBEligibilityPredicate::initWithDictionary(
      plist("<plist version=\"1.0\"><dict><key>Conditions</key><dict><key>122</key><array><integer>4</integer>"
            "</array></dict></dict></plist>")
          .get(),
      nullptr);
  kr::Ref<const CacheResolver> resolver = kr::Ref<const CacheResolver>::adopt(new CacheResolver());
  (void)cache().cachedAnswerForDomain(122, nullptr);
  measure(state, [&] { benchmark::DoNotOptimize(predicate->evaluateWithDomainEligibilityResolver(*resolver, nullptr)); });
}
BENCHMARK(BM_EligibilityPredicateThroughTheCache);

// The platform's flags come from the environment of a typical session.
void BM_FeatureFlag(benchmark::State& state) {
  // The final 1 replaces a value already in the environment, so the caller's own flags cannot
  // alter the result.
  setenv("QB_FEATURE_FLAGS", "Annexory/Wide,Annexory/Narrow=0,Other/Sub/Feature,Shell/Dock=1", 1);
  const QBFeatureFlagResolver& flags = *QBFeatureFlagPredicateEvaluator::defaultResolver();
  // The feature comes first and the domain second, the reverse of the "Shell/Dock" spelling above.
  measure(state, [&] { benchmark::DoNotOptimize(flags.isFeatureEnabledInDomain(KRSTR("Dock"), KRSTR("Shell"))); });
}
BENCHMARK(BM_FeatureFlag);

// The three expected values agree with the environment: Wide is on, Narrow=0 is off and Dock=1 is
// on. A mismatch could let the evaluation stop before the third flag. Setting the variable again
// keeps this independent of which benchmarks ran earlier.
void BM_FeatureFlagPredicateOfThree(benchmark::State& state) {
  setenv("QB_FEATURE_FLAGS", "Annexory/Wide,Annexory/Narrow=0,Other/Sub/Feature,Shell/Dock=1", 1);
  kr::Ref<const QBFeatureFlagPredicate> predicate = QBFeatureFlagPredicate::initWithDictionary(
      plist("<plist version=\"1.0\"><dict><key>Annexory/Wide</key><true/><key>Annexory/Narrow</key><false/>"
            "<key>Shell/Dock</key><true/></dict></plist>")
          .get(),
      nullptr);
  const QBFeatureFlagPredicateEvaluator* evaluator = QBFeatureFlagPredicateEvaluator::defaultEvaluator();
  measure(state, [&] { benchmark::DoNotOptimize(evaluator->evaluatePredicate(*predicate)); });
}
BENCHMARK(BM_FeatureFlagPredicateOfThree);

}  // namespace
