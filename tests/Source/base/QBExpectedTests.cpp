#include "Quaybell/base/QBExpected.h"

#include <gtest/gtest.h>

#include <string>

#include "Kelvane/KRString.h"

namespace {

using Quaybell::Expected;

// A parser in the style the engine writes with Expected: a value, or a
// failure that carries the status.
Expected<int> parseCount(const std::string& text) {
  if (text.empty()) return QB_EXPECTED_FAILURE(int, kQBParamErr);
  int count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return QB_EXPECTED_FAILURE(int, kQBDataErr);
    count = count * 10 + (c - '0');
  }
  return count;
}

TEST(Expected, AValueIsASuccessWithoutError) {
  Expected<int> result = parseCount("42");
  ASSERT_TRUE(result);
  EXPECT_EQ(result.value(), 42);
  EXPECT_EQ(result.valueOr(7), 42);
  EXPECT_EQ(result.error(), nullptr);
  EXPECT_EQ(result.status(), 0);
  EXPECT_FALSE(result.takeError());
}

TEST(Expected, AFailureCarriesItsStatusAndWhereItWasMade) {
  struct Case {
    const char* text;
    OSStatus status;
  };
  for (const Case& c : {Case{"", kQBParamErr}, Case{"4x", kQBDataErr}}) {
    SCOPED_TRACE(c.text);
    Expected<int> result = parseCount(c.text);
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.valueOr(7), 7);
    ASSERT_NE(result.error(), nullptr);
    EXPECT_TRUE(result.error()->hasDomain(RZOSStatusErrorDomain));
    EXPECT_EQ(result.status(), c.status);
    auto* function =
        static_cast<KRStringRef>(static_cast<const void*>(result.error()->userInfoValue(KRSTR("_QBFunction"))));
    ASSERT_NE(function, nullptr);
    EXPECT_NE(kr::utf8(function).find("parseCount"), std::string::npos);
    kr::Ref<const RZError> taken = result.takeError();
    EXPECT_EQ(_QBGetOSStatusFromRZError(taken.get()), c.status);
  }
}

// A null error or a zero status would make a failure without a cause: both
// become kQBUnknownError, never a success.
TEST(Expected, AFailureWithoutACauseIsAnUnknownError) {
  Expected<std::string> fromNull{kr::Ref<const RZError>()};
  EXPECT_FALSE(fromNull);
  EXPECT_EQ(fromNull.status(), kQBUnknownError);
  Expected<std::string> fromZero = QB_EXPECTED_FAILURE(std::string, 0);
  EXPECT_FALSE(fromZero);
  EXPECT_EQ(fromZero.status(), kQBUnknownError);
}

TEST(Expected, AValueMovesOut) {
  Expected<std::string> result = std::string(100, 'a');
  EXPECT_EQ(result->size(), 100u);
  const std::string moved = std::move(result).value();
  EXPECT_EQ(moved.size(), 100u);
}

TEST(ExpectedDeathTest, TheValueOfAFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Expected<int> result = parseCount("");
  EXPECT_DEATH((void)result.value(), "");
}

}  // namespace
