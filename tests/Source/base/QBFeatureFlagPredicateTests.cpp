// Feature-flag predicates: every shape of declaration, the specifiers and
// requirement values read from it, evaluation through a resolver and through
// the platform's flags.
#include <gtest/gtest.h>

#include "BaseTestSupport.h"
#include "PredicateTestSupport.h"
#include "Quaybell/base/QBFeatureFlagPredicate.h"

namespace {

using predicatetest::debugDescription;
using predicatetest::FakeFlagResolver;
using predicatetest::plistValue;
using Quaybell::FeatureFlagPredicateEvaluation::FeatureFlagSpecifier;
using Quaybell::FeatureFlagPredicateEvaluation::Predicate;

std::vector<std::string> flags(const std::vector<FeatureFlagSpecifier>& list) {
  std::vector<std::string> names;
  for (const FeatureFlagSpecifier& s : list)
    names.push_back(std::string(kr::utf8(s.domain.get())) + "|" + std::string(kr::utf8(s.feature.get())));
  return names;
}

TEST(FeatureFlagPredicate, DeclarationsOfEveryShapeGiveTheirTexts) {
  const struct {
    const char* name;
    kr::Ref<const kr::Object> value;
    const char* text;
  } cases[] = {
      {"no value", nullptr, "Predicate was not a dictionary"},
      {"an array", plistValue("<array/>"), "Predicate was not a dictionary"},
      {"a date value", plistValue("<dict><key>D/F</key><date>2020-01-01T00:00:00Z</date></dict>"),
       "bad requirement value"},
      {"an array value", plistValue("<dict><key>D/F</key><array/></dict>"), "bad requirement value"},
      {"no slash", plistValue("<dict><key>DomainFeature</key><true/></dict>"), "Predicate key unparseable"},
      {"a leading slash", plistValue("<dict><key>/Feature</key><true/></dict>"), "Predicate key unparseable"},
      {"a trailing slash", plistValue("<dict><key>Domain/</key><true/></dict>"), "Predicate key unparseable"},
      {"the value is read before the key", plistValue("<dict><key>NoSlash</key><data>AA==</data></dict>"),
       "bad requirement value"},
      {"the first bad entry decides",
       plistValue("<dict><key>A/B</key><true/><key>/x</key><false/><key>C/D</key><date>2020-01-01T00:00:00Z</date></dict>"),
       "Predicate key unparseable"},
  };
  for (const auto& c : cases) {
    kr::Ref<const RZError> error;
    EXPECT_FALSE(QBFeatureFlagPredicate::initWithDictionary(c.value.get(), &error)) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_TRUE(KREqual(error->domain(), RZOSStatusErrorDomain)) << c.name;
    EXPECT_EQ(error->code(), -50) << c.name;
    EXPECT_EQ(debugDescription(error.get()), c.text) << c.name;
  }

  // A key that is no string cannot be written in a property list's text.
  int64_t one = 1;
  kr::Ref<KRNumberRef> key = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one));
  const void* keys[] = {key.get()};
  const void* values[] = {kKRBooleanTrue};
  kr::Ref<KRDictionaryRef> numbered = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<const RZError> error;
  EXPECT_FALSE(Predicate::parse_dictionary(numbered.get(), &error));
  EXPECT_EQ(debugDescription(error.get()), "Predicate key not a feature flag");
}

TEST(FeatureFlagPredicate, KeysAndValuesSortFlagsIntoRequiredAndAntiRequired) {
  std::optional<Predicate> p = Predicate::parse_dictionary(
      plistValue("<dict>"
                 "<key>Domain/Sub/Feature</key><true/>"
                 "<key>D/off</key><false/>"
                 "<key>D/zero</key><integer>0</integer>"
                 "<key>D/two</key><integer>2</integer>"
                 "<key>D/half</key><real>0.5</real>"  // truncated: false
                 "<key>D/yes</key><string>YES</string>"
                 "<key>D/no</key><string>no</string>"
                 "<key>D/t</key><string>true</string>"
                 "<key>D/digits</key><string>  -0012</string>"
                 "<key>D/empty</key><string></string>"
                 "</dict>")
          .get(),
      nullptr);
  ASSERT_TRUE(p);
  const std::vector<std::string> required = {"Domain|Sub/Feature", "D|two", "D|yes", "D|t", "D|digits"};
  const std::vector<std::string> antiRequired = {"D|off", "D|zero", "D|half", "D|no", "D|empty"};
  EXPECT_EQ(flags(p->_requiredFeatures), required);
  EXPECT_EQ(flags(p->_antiRequiredFeatures), antiRequired);
}

TEST(FeatureFlagPredicate, EvaluationChecksRequiredThenAntiRequiredFlags) {
  const struct {
    const char* name;
    std::string entries;
    std::set<std::string> on;
    bool result;
    std::vector<std::string> asked;
  } cases[] = {
      {"a required flag that is on", "<key>D/F</key><true/>", {"D/F"}, true, {"D/F"}},
      {"a required flag that is off", "<key>D/F</key><true/>", {}, false, {"D/F"}},
      {"an anti-required flag that is off", "<key>D/F</key><false/>", {}, true, {"D/F"}},
      {"an anti-required flag that is on", "<key>D/F</key><false/>", {"D/F"}, false, {"D/F"}},
      {"an empty declaration", "", {}, true, {}},
      {"the first required flag that is off ends it",
       "<key>D/A</key><true/><key>D/X</key><false/><key>D/B</key><true/>", {"D/X"}, false, {"D/A"}},
      {"required flags come before anti-required ones",
       "<key>D/X</key><false/><key>D/A</key><true/>", {"D/A", "D/X"}, false, {"D/A", "D/X"}},
  };
  for (const auto& c : cases) {
    kr::Ref<const QBFeatureFlagPredicate> predicate =
        QBFeatureFlagPredicate::initWithDictionary(plistValue("<dict>" + c.entries + "</dict>").get(), nullptr);
    ASSERT_TRUE(predicate) << c.name;
    kr::Ref<const FakeFlagResolver> resolver = kr::Ref<const FakeFlagResolver>::adopt(new FakeFlagResolver(c.on));
    kr::Ref<const QBFeatureFlagPredicateEvaluator> evaluator =
        QBFeatureFlagPredicateEvaluator::initWithResolver(kr::Ref<const QBFeatureFlagResolver>(resolver.get()));
    EXPECT_EQ(evaluator->evaluatePredicate(*predicate), c.result) << c.name;
    EXPECT_EQ(resolver->asked, c.asked) << c.name;
  }
}

TEST(FeatureFlagPredicate, TheDefaultEvaluatorReadsThePlatformsFlags) {
  qbtest::ScopedEnvironment env({{"QB_FEATURE_FLAGS", "Annexory/Wide,Annexory/Narrow=0,Other/Sub/Feature"}});
  EXPECT_EQ(QBFeatureFlagPredicateEvaluator::defaultEvaluator(), QBFeatureFlagPredicateEvaluator::defaultEvaluator());
  EXPECT_EQ(&QBFeatureFlagPredicateEvaluator::defaultEvaluator()->resolver(),
            QBFeatureFlagPredicateEvaluator::defaultResolver());
  const QBFeatureFlagResolver& flags = *_QBDefaultFeatureFlagResolver::sharedInstance();
  EXPECT_TRUE(flags.isFeatureEnabledInDomain(KRSTR("Wide"), KRSTR("Annexory")));
  EXPECT_FALSE(flags.isFeatureEnabledInDomain(KRSTR("Narrow"), KRSTR("Annexory")));
  EXPECT_TRUE(flags.isFeatureEnabledInDomain(KRSTR("Sub/Feature"), KRSTR("Other")));
  kr::Ref<const QBFeatureFlagPredicate> predicate = QBFeatureFlagPredicate::initWithDictionary(
      plistValue("<dict><key>Annexory/Wide</key><true/><key>Annexory/Narrow</key><false/>"
                 "<key>Other/Sub/Feature</key><true/></dict>")
          .get(),
      nullptr);
  ASSERT_TRUE(predicate);
  EXPECT_TRUE(QBFeatureFlagPredicateEvaluator::defaultEvaluator()->evaluatePredicate(*predicate));
  qbtest::ScopedEnvironment narrow({{"QB_FEATURE_FLAGS", "Annexory/Wide,Annexory/Narrow,Other/Sub/Feature"}});
  EXPECT_FALSE(QBFeatureFlagPredicateEvaluator::defaultEvaluator()->evaluatePredicate(*predicate));
}

}  // namespace
