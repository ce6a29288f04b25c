// Eligibility predicates: every shape of declaration, the domains and
// answers read from it, evaluation through a resolver, and the text forms.
#include <gtest/gtest.h>

#include "Ostrabase/RZPOSIXError.h"
#include "PredicateTestSupport.h"
#include "Quaybell/base/QBEligibilityPredicate.h"

namespace {

using predicatetest::conditions;
using predicatetest::debugDescription;
using predicatetest::FakeDomainResolver;
using predicatetest::plistValue;
using Quaybell::EligibilityPredicateEvaluation::Predicate;

// Maps a domain to its answer; a domain that is not in the map gets no answer but an error. adopt
// takes over the reference that new creates.
kr::Ref<const FakeDomainResolver> resolver(std::map<uint64_t, uint64_t> answers) {
  return kr::Ref<const FakeDomainResolver>::adopt(new FakeDomainResolver(std::move(answers)));
}

TEST(EligibilityPredicate, DeclarationsOfEveryShapeGiveTheirCodesAndTexts) {
  const std::string kNotDictionary = "Predicate was not a dictionary";
  const std::string kNoConditions = "Predicate key Conditions was not a dictionary";
  const std::string kBadMap = "Predicate conditions was not a stringifiedNumber->[number] map";
  const struct {
    const char* name;
    kr::Ref<const kr::Object> value;
    // Chooses the expected error domain: a value that is no dictionary gives -50 as an OSStatus,
    // while a dictionary with bad contents gives POSIX code 79.
    bool posix;
    int64_t code;
    // A reference to one of the three strings above, which therefore have to outlive the table.
    const std::string& text;
  } cases[] = {
      {"no value", nullptr, false, -50, kNotDictionary},
      {"an array", plistValue("<array><dict/></array>"), false, -50, kNotDictionary},
      {"a string", plistValue("<string>Conditions</string>"), false, -50, kNotDictionary},
      {"without Conditions", plistValue("<dict><key>Other</key><dict/></dict>"), true, 79, kNoConditions},
      {"Conditions an array", plistValue("<dict><key>Conditions</key><array/></dict>"), true, 79, kNoConditions},
      {"an element no number", conditions("<key>122</key><array><integer>4</integer><string>x</string></array>"),
       true, 79, kBadMap},
      {"a bad element before good entries",
       conditions("<key>1</key><array><date>2020-01-01T00:00:00Z</date></array><key>2</key><array/>"), true, 79,
       kBadMap},
      {"a value no array", conditions("<key>122</key><integer>4</integer>"), true, 79, kBadMap},
  };
  for (const auto& c : cases) {
    kr::Ref<const RZError> error;
    EXPECT_FALSE(Predicate::parse_dictionary(c.value.get(), &error)) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_TRUE(KREqual(error->domain(), c.posix ? RZPOSIXErrorDomain : RZOSStatusErrorDomain)) << c.name;
    EXPECT_EQ(error->code(), c.code) << c.name;
    EXPECT_EQ(debugDescription(error.get()), c.text) << c.name;
    // The class refuses the same declarations, and here a null error pointer shows that the caller
    // need not ask for the error.
    EXPECT_FALSE(QBEligibilityPredicate::initWithDictionary(c.value.get(), nullptr)) << c.name;
  }
}

// Property list text can only write string keys, so this map is put together by hand with a number
// as its key.
TEST(EligibilityPredicate, AKeyThatIsNoStringIsABadMap) {
  // A boolean is accepted as a number, so the list is valid and only the key can cause the
  // failure.
  const void* answers[] = {kKRBooleanTrue};
  kr::Ref<KRArrayRef> list = kr::adopt(KRArrayCreate(nullptr, answers, 1, &kKRTypeArrayCallBacks));
  int64_t domain = 122;
  kr::Ref<KRNumberRef> key = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &domain));
  const void* keys[] = {key.get()};
  const void* values[] = {list.get()};
  kr::Ref<KRDictionaryRef> map = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const void* outerKeys[] = {KRSTR("Conditions")};
  const void* outerValues[] = {map.get()};
  kr::Ref<KRDictionaryRef> declaration = kr::adopt(KRDictionaryCreate(
      nullptr, outerKeys, outerValues, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<const RZError> error;
  EXPECT_FALSE(Predicate::parse_dictionary(declaration.get(), &error));
  EXPECT_EQ(error->code(), 79);
}

TEST(EligibilityPredicate, DomainsAndAnswersAreReadAsTheDeclarationWritesThem) {
  // Keys are read like strtoll reads them: leading blanks are skipped, reading stops at the first
  // non-digit, and too large a number stops at INT64_MAX. The result is then taken as unsigned, so
  // -1 becomes UINT64_MAX. Among the answers true counts as 1, 4.7 is cut to 4, and -1 again
  // becomes UINT64_MAX.
  std::optional<Predicate> p = Predicate::parse_dictionary(
      conditions("<key> 122</key><array><integer>4</integer><integer>2</integer></array>"
                 "<key>0122</key><array><integer>9</integer></array>"   // the same domain again: the first counts
                 "<key>-1</key><array><true/><real>4.7</real><integer>-1</integer></array>"
                 "<key>abc</key><array/>"                                // no digits: domain 0
                 "<key>12x</key><array><integer>3</integer></array>"     // reading stops at the x
                 "<key>99999999999999999999</key><array/>")              // saturates
          .get(),
      nullptr);
  ASSERT_TRUE(p);
  // Ordered by unsigned domain, so the key written as -1 comes last. The text form below lists the
  // domains in the same order.
  const std::map<uint64_t, std::vector<uint64_t>> expected = {
      {0, {}}, {12, {3}}, {122, {4, 2}}, {uint64_t(INT64_MAX), {}}, {UINT64_MAX, {1, 4, UINT64_MAX}}};
  EXPECT_EQ(p->_match_map, expected);
  EXPECT_EQ(p->to_string(), "EligibilityPredicate {0: [], 12: [3], 122: [4, 2], 9223372036854775807: [], "
                            "18446744073709551615: [1, 4, 18446744073709551615]}");
}

TEST(EligibilityPredicate, EvaluationAsksEachDomainInOrderUntilOneDecides) {
  const struct {
    const char* name;
    std::string entries;
    std::map<uint64_t, uint64_t> answers;
    // Three outcomes: true, false, and empty when a domain could not be answered, which must not
    // be mistaken for a refusal.
    std::optional<bool> result;
    // The domains asked, in order. Evaluation goes by ascending number, not by the order of the
    // declaration: with 130 written before 7, domain 7 is asked first, and its refusal leaves 130
    // unasked.
    std::vector<uint64_t> asked;
  } cases[] = {
      {"eligible", "<key>122</key><array><integer>4</integer></array>", {{122, 4}}, true, {122}},
      {"not eligible", "<key>122</key><array><integer>4</integer></array>", {{122, 2}}, false, {122}},
      {"no conditions: always true", "", {}, true, {}},
      {"every domain passes",
       "<key>130</key><array><integer>4</integer></array><key>7</key><array><integer>2</integer><integer>4</integer></array>",
       {{7, 2}, {130, 4}}, true, {7, 130}},
      {"the first refusal ends it",
       "<key>130</key><array><integer>4</integer></array><key>7</key><array><integer>4</integer></array>",
       {{7, 2}, {130, 4}}, false, {7}},
      {"no answer ends it", "<key>5</key><array><integer>4</integer></array><key>6</key><array/>", {{6, 4}},
       std::nullopt, {5}},
  };
  for (const auto& c : cases) {
    kr::Ref<const QBEligibilityPredicate> predicate =
        QBEligibilityPredicate::initWithDictionary(conditions(c.entries).get(), nullptr);
    ASSERT_TRUE(predicate) << c.name;
    // Kept beside the evaluator's own reference, so that the list of asked domains can be read
    // after the evaluation.
    kr::Ref<const FakeDomainResolver> answers = resolver(c.answers);
    kr::Ref<const QBEligibilityPredicateEvaluator> evaluator =
        QBEligibilityPredicateEvaluator::initWithResolver(kr::Ref<const QBDomainEligibilityResolver>(answers.get()));
    kr::Ref<const RZError> error;
    EXPECT_EQ(evaluator->evaluatePredicate(*predicate, &error), c.result) << c.name;
    EXPECT_EQ(answers->asked, c.asked) << c.name;
    // An error is set exactly when there is no result; a plain refusal leaves it null.
    EXPECT_EQ(error != nullptr, !c.result) << c.name << ": the resolver's error goes out";
    if (error) {
      EXPECT_EQ(error->code(), -43) << c.name;
    }
  }
}

TEST(EligibilityPredicate, DescriptionNamesClassAddressAndConditions) {
  kr::Ref<const QBEligibilityPredicate> predicate = QBEligibilityPredicate::initWithDictionary(
      conditions("<key>122</key><array><integer>4</integer></array>").get(), nullptr);
  ASSERT_TRUE(predicate);
  char address[32];
  // Formatted from the same object, since the address differs from run to run.
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(predicate.get()));
  // The caller owns the returned string, so adopt takes that reference over.
  kr::Ref<KRStringRef> text = kr::adopt(predicate->copyDescription());
  EXPECT_EQ(kr::utf8(text.get()), "<QBEligibilityPredicate " + std::string(address) + " EligibilityPredicate {122: [4]}>");
  // Without conditions the braces stay, with nothing between them.
  EXPECT_EQ(QBEligibilityPredicate::initWithDictionary(conditions("").get(), nullptr)->predicate().to_string(),
            "EligibilityPredicate {}");
}

TEST(DelayedInitableDeathTest, FillingTwiceOrReadingEmptyAborts) {
  Quaybell::DelayedInitable<int> once;
  EXPECT_FALSE(once.has_value());
  // Runs in a child process, so the parent's object is still empty for the emplace that follows.
  EXPECT_DEATH((void)once.get(), "DelayedInitable read before it was emplaced");
  once.emplace(7);
  EXPECT_EQ(*once, 7);
  // A second emplace aborts and does not replace the value, even though the first one has already
  // been read.
  EXPECT_DEATH(once.emplace(8), "can't re-emplace a DelayedInitable");
}

}  // namespace
