/*
 * Checks the text form of string predicates from parsing to matching: a format is parsed once,
 * then the predicate is asked both for its truth value and for the ranges it matched in the same
 * text. A table drives the accepted formats, so another operator or option needs only a row, and a
 * second list holds formats that must be refused with a described error. The helpers wrap C
 * strings in owned references and flatten ranges into pairs that gtest can compare and print.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZPredicate.h"

namespace {

// The create call hands its caller a reference; adopt takes that one over, so the Ref's release
// balances it.
kr::Ref<KRStringRef> str(const char* utf8) { return kr::adopt(KRStringCreateWithCString(nullptr, utf8, kKRStringEncodingUTF8)); }

// Records a failure but still returns, since a fatal gtest assertion needs a void function. The
// result may therefore be null, and callers check it before use.
kr::Ref<const RZPredicate> parse(const char* format) {
  kr::Ref<const kr::Error> error;
  auto predicate = RZPredicate::predicateWithFormat(str(format).get(), &error);
  EXPECT_TRUE(predicate) << format;
  return predicate;
}

using Ranges = std::vector<std::pair<long, long>>;

// Pairs are location and length, not start and end: for 'ab' in "xabyab" the second pair {4, 2}
// covers units 4 and 5.
Ranges rangesOf(const RZPredicate& predicate, const char* text) {
  Ranges out;
  for (const KRRange r : predicate.rangesMatchingString(str(text).get())) out.emplace_back(r.location, r.length);
  return out;
}

// The truth value and the ranges are separate expectations because a true predicate may report no
// range, as with NOT, TRUEPREDICATE or an empty search string.
struct Case {
  const char* format;
  const char* text;
  bool result;
  Ranges ranges;
};

// Some rows pin down rules that are easy to break. 'aa' in "aaaa" gives the single range {0, 4},
// not one range per hit. Lengths count UTF-16 units, so the emoji matched by '?' is one character
// of length 2. MATCHES must cover the whole text, hence 'b' fails on "abc". AND binds tighter than
// OR: in "'a' OR 'b' AND 'q'" the missing q drops b's range as well, leaving {0, 1}.
TEST(RZPredicateFormat, EvaluatesAndFindsRanges) {
  const Case cases[] = {
      {"SELF CONTAINS 'ab'", "xabyab", true, {{1, 2}, {4, 2}}},
      {"SELF CONTAINS 'ab'", "xAByaB", false, {}},
      {"SELF CONTAINS[c] 'ab'", "xAByaB", true, {{1, 2}, {4, 2}}},
      {"SELF CONTAINS 'aa'", "aaaa", true, {{0, 4}}},
      {"SELF CONTAINS ''", "abc", true, {}},
      {"SELF BEGINSWITH \"com.\"", "com.quay", true, {{0, 4}}},
      {"SELF BEGINSWITH 'quay'", "com.quay", false, {}},
      {"SELF ENDSWITH 'quay'", "com.quay", true, {{4, 4}}},
      {"SELF ENDSWITH[c] 'QUAY'", "com.quay", true, {{4, 4}}},
      {"SELF == 'abc'", "abc", true, {{0, 3}}},
      {"SELF = 'abc'", "abcd", false, {}},
      {"SELF ==[c] 'ABC'", "abc", true, {{0, 3}}},
      {"SELF LIKE 'a*c?'", "abbbcd", true, {{0, 6}}},
      {"SELF LIKE 'a*c?'", "abbbc", false, {}},
      {"SELF LIKE '*'", "", true, {}},
      {"SELF LIKE '?'", "\xF0\x9F\x98\x80", true, {{0, 2}}},
      {"SELF LIKE[c] 'A*'", "abc", true, {{0, 3}}},
      {"SELF MATCHES 'a.c'", "abc", true, {{0, 3}}},
      {"SELF MATCHES 'b'", "abc", false, {}},
      {"SELF MATCHES[c] 'A.C'", "abc", true, {{0, 3}}},
      // Diacritics: the ranges are those of the original text, whose "é"
      // is one unit here and two (e and its mark) in the second case.
      {"SELF CONTAINS[d] 'cafe'", "un café", true, {{3, 4}}},
      {"SELF CONTAINS[d] 'e'", "ae\xCC\x81z", true, {{1, 2}}},
      {"SELF CONTAINS 'cafe'", "un café", false, {}},
      {"SELF CONTAINS[cd] 'CAFE'", "Café", true, {{0, 4}}},
      {"SELF MATCHES[d] 'cafe'", "café", true, {{0, 4}}},
      {"SELF ==[d] 'resume'", "résumé", true, {{0, 6}}},
      // Combinations: ranges come from satisfied comparisons outside NOT,
      // and from an AND only when all of it holds.
      {"SELF CONTAINS 'a' AND SELF CONTAINS 'z'", "abz", true, {{0, 1}, {2, 1}}},
      {"SELF CONTAINS 'a' && SELF CONTAINS 'q'", "abz", false, {}},
      {"SELF CONTAINS 'q' OR SELF CONTAINS 'b'", "abz", true, {{1, 1}}},
      {"(SELF CONTAINS 'a' AND SELF CONTAINS 'q') || SELF CONTAINS 'z'", "abz", true, {{2, 1}}},
      {"NOT SELF CONTAINS 'q'", "abz", true, {}},
      {"!SELF CONTAINS 'a'", "abz", false, {}},
      {"NOT (SELF CONTAINS 'q' OR SELF CONTAINS 'r') AND SELF BEGINSWITH 'ab'", "abz", true, {{0, 2}}},
      {"SELF CONTAINS 'a' OR SELF CONTAINS 'b' AND SELF CONTAINS 'q'", "abz", true, {{0, 1}}},
      {"self contains 'b' and not self endswith 'b'", "abz", true, {{1, 1}}},
      {"TRUEPREDICATE", "x", true, {}},
      {"FALSEPREDICATE OR SELF == 'x'", "x", true, {{0, 1}}},
      {"  SELF\tCONTAINS  'b'  ", "abc", true, {{1, 1}}},
      // Quoted strings: escapes and the other quote inside.
      {"SELF CONTAINS 'it\\'s'", "it's", true, {{0, 4}}},
      {"SELF CONTAINS \"say 'hi'\"", "say 'hi'", true, {{0, 8}}},
      {"SELF == 'a\\nb'", "a\nb", true, {{0, 3}}},
      {"SELF CONTAINS 'ü'", "Grüße", true, {{2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " / " + c.text);
    auto predicate = parse(c.format);
    // The failure is already recorded by parse; skipping the row avoids a null dereference and
    // lets the other rows run.
    if (!predicate) continue;
    EXPECT_EQ(predicate->evaluateWithObject(str(c.text).get()), c.result);
    EXPECT_EQ(rangesOf(*predicate, c.text), c.ranges);
  }
}

TEST(RZPredicateFormat, AnswersFalseForWhatIsNotAString) {
  // The negated form is chosen on purpose: if a non-string merely failed the inner comparison, NOT
  // would turn that into true.
  auto predicate = parse("NOT SELF CONTAINS 'x'");
  ASSERT_TRUE(predicate);
  EXPECT_FALSE(predicate->evaluateWithObject(nullptr));
  // The predicate itself serves as a handy object that is not a string.
  EXPECT_FALSE(predicate->evaluateWithObject(predicate.get()));
  EXPECT_TRUE(predicate->rangesMatchingString(nullptr).empty());
  kr::Ref<KRStringRef> description = kr::adopt(predicate->copyDescription());
  EXPECT_EQ(kr::utf8(description.get()), "NOT SELF CONTAINS 'x'");
  // Block and constant predicates report no ranges.
  EXPECT_TRUE(RZPredicate::predicateWithValue(true)->rangesMatchingString(str("x").get()).empty());
}

TEST(RZPredicateFormat, RefusesMalformedFormats) {
  // Both long formats follow the grammar and are refused for size alone: 200 nested parentheses
  // around a valid comparison, and a pattern of 5000 characters. They stay in named strings
  // because the array below keeps only their c_str() pointers.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "(";
  deep += "SELF == 'a'";
  for (int i = 0; i < 200; ++i) deep += ")";
  const std::string longPattern = "SELF MATCHES '" + std::string(5000, 'a') + "'";
  const char* formats[] = {
      "", "   ", "SELF", "SELF CONTAINS", "SELF CONTAINS abc", "SELF CONTAINS 'abc", "SELF CONTAINS 'abc\\",
      "SELF CONTAINS[x] 'a'", "SELF CONTAINS[] 'a'", "SELF CONTAINS[c 'a'", "SELF IN 'a'", "name CONTAINS 'a'",
      "(SELF == 'a'", "SELF == 'a')", "SELF == 'a' AND", "OR SELF == 'a'", "NOT", "SELF == 'a' SELF == 'b'",
      "SELF MATCHES '('", "SELF MATCHES '[a-'", "SELFCONTAINS 'a'", "SELF CONTAINSX 'a'", "SELF != 'a'",
      deep.c_str(), longPattern.c_str(),
  };
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    kr::Ref<const kr::Error> error;
    EXPECT_FALSE(RZPredicate::predicateWithFormat(str(format).get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), RZPredicateFormatInvalidError);
    EXPECT_TRUE(error->hasDomain(RZMochrelErrorDomain));
    const kr::Object* detail = error->userInfoValue(RZDebugDescriptionErrorKey);
    // The type is checked before the static_cast below, which checks nothing itself.
    ASSERT_TRUE(detail && KRGetTypeID(detail) == KRStringGetTypeID());
    const std::string message(kr::utf8(static_cast<KRStringRef>(detail)));
    EXPECT_TRUE(message.starts_with("Unable to parse the format string: ")) << message;
    EXPECT_NE(message.find(" at offset "), std::string::npos) << message;
  }
  // Without an error pointer a failure must still be reported by the null result alone.
  EXPECT_FALSE(RZPredicate::predicateWithFormat(nullptr, nullptr));
}

TEST(RZPredicateFormat, AStarvingPatternRunsOutOfTimeAndDoesNotMatch) {
  auto predicate = parse("SELF MATCHES '(a+)+b'");
  ASSERT_TRUE(predicate);
  // Forty a's can be split between the two nested pluses in 2^39 ways, and no b ever follows.
  // False is the right answer in any case; the point is that evaluation comes back at all.
  const std::string text(40, 'a');
  EXPECT_FALSE(predicate->evaluateWithObject(str(text.c_str()).get()));
  EXPECT_TRUE(predicate->rangesMatchingString(str(text.c_str()).get()).empty());
}

}  // namespace
