// PredicateTestSupport.h — what the predicate tests share: values written as
// property-list XML, and resolvers whose answers a test sets and whose
// questions it counts.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBEligibilityPredicate.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBFeatureFlagPredicate.h"

namespace predicatetest {

// The value of one property-list element written in XML ("<dict>…</dict>",
// "<array/>", "<string>x</string>"), or null when it does not parse.
inline kr::Ref<const kr::Object> plistValue(const std::string& element) {
  const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + element + "</plist>\n";
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), static_cast<KRIndex>(text.size())));
  return kr::Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(
      KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr)));
}

// A "Conditions" predicate dictionary around the entries ("<key>122</key>…").
inline kr::Ref<const kr::Object> conditions(const std::string& entries) {
  return plistValue("<dict><key>Conditions</key><dict>" + entries + "</dict></dict>");
}

// Answers the domains it was given, and fails (-43 with a debug description)
// for every other; records the domains asked, in order.
class FakeDomainResolver final : public QBDomainEligibilityResolver {
 public:
  explicit FakeDomainResolver(std::map<uint64_t, uint64_t> answers) : answers_(std::move(answers)) {}
  std::optional<uint64_t> eligibilityForDomain(uint64_t domain, kr::Ref<const RZError>* outError) const override {
    asked.push_back(domain);
    if (const auto found = answers_.find(domain); found != answers_.end()) return found->second;
    if (outError) *outError = Quaybell::makeRZError(RZOSStatusErrorDomain, -43, "FakeDomainResolver", 0);
    return std::nullopt;
  }
  mutable std::vector<uint64_t> asked;

 private:
  std::map<uint64_t, uint64_t> answers_;
};

// The flags "<domain>/<feature>" that are on; records the flags asked.
class FakeFlagResolver final : public QBFeatureFlagResolver {
 public:
  explicit FakeFlagResolver(std::set<std::string> on) : on_(std::move(on)) {}
  bool isFeatureEnabledInDomain(KRStringRef feature, KRStringRef domain) const override {
    const std::string flag = std::string(kr::utf8(domain)) + "/" + std::string(kr::utf8(feature));
    asked.push_back(flag);
    return on_.count(flag) != 0;
  }
  mutable std::vector<std::string> asked;

 private:
  std::set<std::string> on_;
};

inline std::string debugDescription(const RZError* error) {
  const kr::Object* text = error ? error->userInfoValue(RZDebugDescriptionErrorKey) : nullptr;
  return text && KRGetTypeID(text) == KRStringGetTypeID()
             ? std::string(kr::utf8(static_cast<KRStringRef>(static_cast<const void*>(text))))
             : std::string();
}

}  // namespace predicatetest
