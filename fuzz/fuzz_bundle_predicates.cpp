// A bundle's eligibility and feature-flag predicates come from its Info
// dictionary, which any bundle on disk may write: the two parsers over
// property lists of any shape (the root, and the values of the keys a bundle
// declares them under), the text form, and evaluation. A predicate that
// parses must agree with what it holds: every domain answered with one of its
// answers is true, a domain answered with none of them false; all flags off
// satisfy it exactly when it requires none, all flags on exactly when it
// forbids none.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBEligibilityPredicate.h"
#include "Quaybell/base/QBFeatureFlagPredicate.h"
#include "FuzzCheck.h"

namespace {

using Quaybell::EligibilityPredicateEvaluation::Predicate;
using FlagPredicate = Quaybell::FeatureFlagPredicateEvaluation::Predicate;

// Answers each domain with its first accepted answer (or with an answer none
// accepts), failing for a domain the predicate does not name.
class Resolver final : public QBDomainEligibilityResolver {
 public:
  Resolver(const Predicate& predicate, bool accepting) : predicate_(predicate), accepting_(accepting) {}
  std::optional<uint64_t> eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>*) const override {
    const auto found = predicate_._match_map.find(domain);
    if (found == predicate_._match_map.end()) return std::nullopt;
    const std::vector<uint64_t>& accepted = found->second;
    if (accepting_ && !accepted.empty()) return accepted.front();
    uint64_t other = 0;
    while (std::find(accepted.begin(), accepted.end(), other) != accepted.end()) ++other;
    return other;
  }

 private:
  const Predicate& predicate_;
  bool accepting_;
};

class Flags final : public QBFeatureFlagResolver {
 public:
  explicit Flags(bool on) : on_(on) {}
  bool isFeatureEnabledInDomain(KRStringRef, KRStringRef) const override { return on_; }

 private:
  bool on_;
};

void eligibility(KRTypeRef value) {
  std::optional<Predicate> predicate = Predicate::parse_dictionary(value, nullptr);
  if (!predicate) return;
  const std::string text = predicate->to_string();
  check(text.rfind("EligibilityPredicate {", 0) == 0 && text.back() == '}');
  const bool anyEmpty = std::any_of(predicate->_match_map.begin(), predicate->_match_map.end(),
                                    [](const auto& entry) { return entry.second.empty(); });
  kr::Ref<const Resolver> accepting = kr::Ref<const Resolver>::adopt(new Resolver(*predicate, true));
  kr::Ref<const Resolver> refusing = kr::Ref<const Resolver>::adopt(new Resolver(*predicate, false));
  check(predicate->evaluate(*accepting, nullptr) == std::optional<bool>(!anyEmpty));
  check(predicate->evaluate(*refusing, nullptr) == std::optional<bool>(predicate->_match_map.empty()));
  kr::Ref<const QBEligibilityPredicate> object = QBEligibilityPredicate::initWithDictionary(value, nullptr);
  check(object && object->predicate()._match_map == predicate->_match_map);
  kr::Ref<KRStringRef> description = kr::adopt(object->copyDescription());
  check(kr::utf8(description.get()).find(text) != std::string_view::npos);
}

void featureFlags(KRTypeRef value) {
  std::optional<FlagPredicate> predicate = FlagPredicate::parse_dictionary(value, nullptr);
  if (!predicate) return;
  for (const auto* list : {&predicate->_requiredFeatures, &predicate->_antiRequiredFeatures})
    for (const auto& flag : *list) check(!kr::utf8(flag.domain.get()).empty() && !kr::utf8(flag.feature.get()).empty());
  kr::Ref<const Flags> off = kr::Ref<const Flags>::adopt(new Flags(false));
  kr::Ref<const Flags> on = kr::Ref<const Flags>::adopt(new Flags(true));
  check(predicate->evaluate(*off) == predicate->_requiredFeatures.empty());
  check(predicate->evaluate(*on) == predicate->_antiRequiredFeatures.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, data, KRIndex(size), kKRAllocatorNull));
  kr::Ref<KRPropertyListRef> root =
      kr::adopt(KRPropertyListCreateWithData(nullptr, bytes.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!root) return 0;
  eligibility(root.get());
  featureFlags(root.get());
  if (KRGetTypeID(root.get()) != KRDictionaryGetTypeID()) return 0;
  const KRDictionaryRef info = static_cast<KRDictionaryRef>(static_cast<const void*>(root.get()));
  for (KRStringRef key : {KRSTR("QBEligibilityInstallPredicate"), KRSTR("QBEligibilityUninstallPredicate")})
    eligibility(KRDictionaryGetValue(info, key));
  featureFlags(KRDictionaryGetValue(info, KRSTR("QBRequiredFeatureFlags")));
  return 0;
}
