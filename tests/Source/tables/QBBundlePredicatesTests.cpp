// The bundle forms of the eligibility and feature-flag predicates: what a
// bundle's stored Info dictionary declares, read from its unit, and the
// answers of evaluators over fake resolvers.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "Quaybell/tables/QBPlist.h"
#include "ScratchDatabase.h"
#include "Source/base/PredicateTestSupport.h"
#include "tables/QBBundlePredicates.h"

namespace {

using namespace Quaybell::BundlePredicates;
using predicatetest::FakeDomainResolver;
using predicatetest::FakeFlagResolver;

// The records built here are not added to the bundle table. The tests pass them by pointer along
// with the arbitrary unit number 7, so what a predicate declares is read from the record's
// dictionary in db_.
class BundlePredicatesTest : public ::testing::Test {
 protected:
  // A bundle whose Info dictionary holds the entries ("<key>…</key>…").
  QBBundleData bundle(const std::string& entries) {
    // The entries are wrapped in a dict element, so an empty string gives an empty dictionary,
    // that is, a bundle that declares nothing.
    kr::Ref<const kr::Object> info = predicatetest::plistValue("<dict>" + entries + "</dict>");
    EXPECT_TRUE(info) << entries;
    QBBundleData data{};
    // The record keeps only the ID of the stored dictionary, so it can be read only together with
    // db_, the database that holds it.
    data.base.infoDictionary = _QBPlistAdd(db_, static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(info.get())));
    return data;
  }
  tablestest::ScratchDatabase db_;
};

// The predicate holds when the resolver's answer for domain 122 is one of the listed numbers. With
// install("<integer>4</integer>"), the answer 4 makes it true and the answer 2 makes it false.
std::string install(const std::string& answers) {
  return "<key>QBEligibilityInstallPredicate</key><dict><key>Conditions</key><dict><key>122</key><array>" + answers +
         "</array></dict></dict>";
}
// The shape is the same as for install(), but the sense is reversed: a bundle whose uninstall
// predicate holds is not eligible.
std::string uninstall(const std::string& answers) {
  return "<key>QBEligibilityUninstallPredicate</key><dict><key>Conditions</key><dict><key>122</key><array>" + answers +
         "</array></dict></dict>";
}

// A missing predicate does not stand in the way, so a bundle with neither is eligible. A value
// that is no dictionary counts as missing too, whereas an empty dictionary is taken as a predicate
// and fails to parse with code 79.
TEST_F(BundlePredicatesTest, EligibilityNeedsTheInstallPredicateTrueAndTheUninstallPredicateFalse) {
  const std::string four = "<integer>4</integer>", two = "<integer>2</integer>";
  const struct {
    const char* name;
    std::string entries;
    // These are the fake resolver's answers by domain. An empty map leaves domain 122 unanswered,
    // which gives error -43 and no verdict, not false.
    std::map<uint64_t, uint64_t> answers;
    // An empty optional means that the evaluation failed, as distinct from a bundle found not
    // eligible.
    std::optional<bool> expected;
    int64_t code;  // of the error when there is no answer
  } cases[] = {
      {"neither predicate", "", {}, true, 0},
      {"an install predicate that holds", install(four), {{122, 4}}, true, 0},
      {"an install predicate that fails", install(four), {{122, 2}}, false, 0},
      {"only an uninstall predicate that holds", uninstall(four), {{122, 4}}, false, 0},
      {"only an uninstall predicate that fails", uninstall(two), {{122, 4}}, true, 0},
      {"both, install failing first", install(two) + uninstall(two), {{122, 4}}, false, 0},
      {"an unanswered domain", install(four), {}, std::nullopt, -43},
      {"an unanswered domain of the uninstall predicate", uninstall(four), {}, std::nullopt, -43},
      {"a predicate of another type counts as absent", "<key>QBEligibilityInstallPredicate</key><string>x</string>",
       {}, true, 0},
      {"an unparsable predicate", "<key>QBEligibilityUninstallPredicate</key><dict/>", {{122, 4}}, std::nullopt, 79},
  };
  for (const auto& c : cases) {
    const QBBundleData data = bundle(c.entries);
    // Each row has answers of its own, so resolver and evaluator are built anew for it.
    kr::Ref<const QBEligibilityPredicateEvaluator> evaluator = QBEligibilityPredicateEvaluator::initWithResolver(
        kr::Ref<const FakeDomainResolver>::adopt(new FakeDomainResolver(c.answers)));
    kr::Ref<const RZError> error;
    EXPECT_EQ(evaluateEligibility(*evaluator, 7, &data, db_, &error), c.expected) << c.name;
    // The code column is compared only for rows without an answer; the 0 in the other rows is a
    // filler.
    if (!c.expected) {
      EXPECT_TRUE(error && error->code() == c.code) << c.name;
    }
  }
}

TEST_F(BundlePredicatesTest, APredicateThatCannotBeParsedGivesNeitherPredicate) {
  // The install predicate is well formed; only the string in the uninstall predicate's array is
  // wrong. The failure therefore shows that one bad predicate also holds back the good one.
  const QBBundleData data = bundle(install("<integer>4</integer>") +
                                   "<key>QBEligibilityUninstallPredicate</key><dict><key>Conditions</key><dict>"
                                   "<key>122</key><array><string>x</string></array></dict></dict>");
  kr::Ref<const QBEligibilityPredicate> installed, uninstalled;
  kr::Ref<const RZError> error;
  EXPECT_FALSE(getInstallationPredicate(&installed, &uninstalled, 7, &data, db_, &error));
  EXPECT_FALSE(installed || uninstalled) << "nothing is output";
  EXPECT_EQ(predicatetest::debugDescription(error.get()), "Predicate conditions was not a stringifiedNumber->[number] map");

  // The same two outputs are used again, now with both predicates well formed. Passing null for
  // the error is accepted.
  const QBBundleData both = bundle(install("<integer>4</integer>") + uninstall("<integer>2</integer>"));
  EXPECT_TRUE(getInstallationPredicate(&installed, &uninstalled, 7, &both, db_, nullptr));
  // The checks below dereference both predicates, so the test has to stop here if either is
  // missing.
  ASSERT_TRUE(installed && uninstalled);
  EXPECT_EQ(installed->predicate().to_string(), "EligibilityPredicate {122: [4]}");
  EXPECT_EQ(uninstalled->predicate().to_string(), "EligibilityPredicate {122: [2]}");
}

// A flag is satisfied when its state equals the declared value: Kit/off declared false gives true.
// Unlike eligibility, where a missing predicate is no obstacle, a bundle without a usable
// declaration gets an error here: -43 if it is absent or no dictionary, -50 if a key has no slash.
TEST_F(BundlePredicatesTest, FeatureFlagsOfTheInfoDictionary) {
  const struct {
    const char* name;
    std::string entries;
    std::optional<bool> expected;
    int64_t code;
    const char* debugDescription;
  } cases[] = {
      {"a required flag that is on", "<key>QBRequiredFeatureFlags</key><dict><key>Kit/on</key><true/></dict>", true, 0,
       ""},
      {"a required flag that is off", "<key>QBRequiredFeatureFlags</key><dict><key>Kit/off</key><true/></dict>", false,
       0, ""},
      {"an anti-required flag that is off", "<key>QBRequiredFeatureFlags</key><dict><key>Kit/off</key><false/></dict>",
       true, 0, ""},
      {"no declaration", "", std::nullopt, -43,
       "tried to make reature flag predicate for bundle with no feature flag predicate"},
      {"a declaration that is no dictionary", "<key>QBRequiredFeatureFlags</key><array/>", std::nullopt, -43,
       "tried to make reature flag predicate for bundle with no feature flag predicate"},
      {"an unparsable key", "<key>QBRequiredFeatureFlags</key><dict><key>NoSlash</key><true/></dict>", std::nullopt,
       -50, "Predicate key unparseable"},
  };
  // The resolver has only Kit/on switched on, and that holds for all rows, so one evaluator serves
  // them all.
  kr::Ref<const QBFeatureFlagPredicateEvaluator> evaluator = QBFeatureFlagPredicateEvaluator::initWithResolver(
      kr::Ref<const FakeFlagResolver>::adopt(new FakeFlagResolver({"Kit/on"})));
  for (const auto& c : cases) {
    const QBBundleData data = bundle(c.entries);
    kr::Ref<const RZError> error;
    EXPECT_EQ(evaluateFeatureFlags(*evaluator, 7, &data, db_, &error), c.expected) << c.name;
    // The code and description columns apply only to rows that expect an error.
    if (c.expected) continue;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code(), c.code) << c.name;
    EXPECT_EQ(predicatetest::debugDescription(error.get()), c.debugDescription) << c.name;
  }
  // A missing record gives no predicate, and the caller need not supply a place for the error.
  EXPECT_EQ(featureFlagPredicateForBundle(7, nullptr, db_, nullptr), nullptr) << "no bundle data";
}

}  // namespace
