// Tolerant Boolean and integer readers.
#include "base/KRValueReaders.h"

#include "ValueTestSupport.h"
#include "Log/Sink.h"

#include <gtest/gtest.h>

using namespace basetest;

namespace {

TEST(KRBetterGetBooleanValue, ByType) {
  kr::Ref<KRDateRef> date = kr::adopt(KRDateCreate(nullptr, 0));
  // The two result columns differ only where the default decides, which is for null and for the
  // date. An unknown word such as "maybe" is false even when the default is true. " -2 apples" is
  // true through its leading number, and 2^40 and 0.5 are false because neither is a 32-bit
  // integer.
  struct Case {
    const char* name;
    Value value;
    Boolean withFalseDefault, withTrueDefault;
  } cases[] = {
      {"null", nullptr, false, true},
      {"true", kKRBooleanTrue, true, true},
      {"false", kKRBooleanFalse, false, false},
      {"yes", str("yes"), true, true},
      {"TRUE", str("TRUE"), true, true},
      {"7", str("7"), true, true},
      {" -2 apples", str(" -2 apples"), true, true},
      {"no", str("no"), false, false},
      {"0", str("0"), false, false},
      {"maybe", str("maybe"), false, false},
      {"number 1", integer(1), true, true},
      {"number 0", integer(0), false, false},
      {"number 2^40 (not a 32-bit integer)", integer(int64_t{1} << 40), false, false},
      {"number 0.5", num(kKRNumberFloat64Type, 0.5), false, false},
      {"number 3.0", num(kKRNumberFloat64Type, 3.0), true, true},
      {"date", date, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KRBetterGetBooleanValue(c.value, false), c.withFalseDefault);
    EXPECT_EQ(KRBetterGetBooleanValue(c.value, true), c.withTrueDefault);
  }
}

TEST(KRBetterGetBooleanValue, LogsTypesItDoesNotKnow) {
  // The sink has to exist before the reader is called, or the entry would not be captured.
  Log::CaptureSink capture;
  kr::Ref<KRDateRef> date = kr::adopt(KRDateCreate(nullptr, 0));
  EXPECT_TRUE(KRBetterGetBooleanValue(date, true));
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].category, "rqe");
  EXPECT_EQ(capture.entries()[0].level, Log::Level::Error);
  // The expected text is built with KRDateGetTypeID() so that it does not depend on a fixed type
  // number.
  EXPECT_EQ(capture.entries()[0].text,
            "Unrecognized data type for GetBooleanFromKRType, typeID=" + std::to_string(KRDateGetTypeID()));
}

// This reader takes no default and treats unknown words the other way round: "maybe" is true here,
// and only the negative words, "0" and the empty string are false. Numbers are cut to integers
// first, so 0.5 becomes 0 and is false, while -1.5 becomes -1 and is true.
TEST(QBGetBooleanFromKRType, ByType) {
  struct Case {
    const char* name;
    Value value;
    bool result;
  } cases[] = {
      {"null", nullptr, false},
      {"true", kKRBooleanTrue, true},
      {"false", kKRBooleanFalse, false},
      {"No", str("No"), false},
      {"false", str("false"), false},
      {"FALSE", str("FALSE"), false},
      {"0", str("0"), false},
      {"empty", str(""), false},
      {"maybe", str("maybe"), true},
      {"yes", str("yes"), true},
      {"1", str("1"), true},
      {"number 2", integer(2), true},
      {"number 0", integer(0), false},
      {"number 0.5 (0 as an integer)", num(kKRNumberFloat64Type, 0.5), false},
      {"number -1.5", num(kKRNumberFloat64Type, -1.5), true},
      {"data", makeData({1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison with 0 turns the reader's result into a bool, so a nonzero result other than
    // 1 would also count as true.
    EXPECT_EQ(_QBGetBooleanFromKRType(c.value) != 0, c.result);
  }
}

TEST(QBGetBooleanFromDict, ReadsTheKeysValue) {
  kr::Ref<KRMutableDictionaryRef> d = dict({{str("on"), str("YES")}, {str("off"), str("NO")}});
  EXPECT_TRUE(_QBGetBooleanFromDict(d, str("on")));
  EXPECT_FALSE(_QBGetBooleanFromDict(d, str("off")));
  EXPECT_FALSE(_QBGetBooleanFromDict(d, str("absent")));
  EXPECT_FALSE(_QBGetBooleanFromDict(nullptr, str("on")));
  // A string is passed off as a dictionary by the cast. The reader has to check the type before it
  // looks up the key.
  EXPECT_FALSE(_QBGetBooleanFromDict(reinterpret_cast<KRDictionaryRef>(str("on").get()), str("on")));
}

// A number is returned only if it fits a long without loss: 12.0 gives 12, but 1.5 gives the
// default. Text and Booleans are not converted, so "7" gives the default too.
TEST(KRDictionaryGetValueAsLong, LosslessIntegersOnly) {
  kr::Ref<KRMutableDictionaryRef> d = dict({{str("int"), integer(-42)},
                                            {str("big"), integer(int64_t{1} << 50)},
                                            {str("whole float"), num(kKRNumberFloat64Type, 12.0)},
                                            {str("fraction"), num(kKRNumberFloat64Type, 1.5)},
                                            {str("text"), str("7")},
                                            {str("bool"), kKRBooleanTrue}});
  // The default 99 is not among the stored values, so it can only mean that nothing was read. The
  // value 1L << 50 needs a long of 64 bits.
  struct Case {
    const char* key;
    long result;
  } cases[] = {{"int", -42}, {"big", 1L << 50}, {"whole float", 12}, {"fraction", 99},
               {"text", 99}, {"bool", 99},      {"absent", 99}};
  for (const Case& c : cases) EXPECT_EQ(KRDictionaryGetValueAsLong(d, str(c.key), 99), c.result) << c.key;
  // A null dictionary and a null key both give the default, although "int" is stored as -42.
  EXPECT_EQ(KRDictionaryGetValueAsLong(nullptr, str("int"), 5), 5);
  EXPECT_EQ(KRDictionaryGetValueAsLong(d, nullptr, 5), 5);
}

TEST(GetBoolValueForKey, OnlyBooleansCount) {
  kr::Ref<KRMutableDictionaryRef> d =
      dict({{str("t"), kKRBooleanTrue}, {str("f"), kKRBooleanFalse}, {str("s"), str("YES")}, {str("n"), integer(1)}});
  // Each stored Boolean is read with the opposite default, so that a returned default cannot pass
  // for the stored value.
  EXPECT_TRUE(GetBoolValueForKey(d, str("t"), false));
  EXPECT_FALSE(GetBoolValueForKey(d, str("f"), true));
  // "YES" follows the default both ways, which shows that text is ignored here, unlike in
  // _QBGetBooleanFromDict.
  EXPECT_TRUE(GetBoolValueForKey(d, str("s"), true));
  EXPECT_FALSE(GetBoolValueForKey(d, str("s"), false));
  EXPECT_FALSE(GetBoolValueForKey(d, str("n"), false));
  EXPECT_TRUE(GetBoolValueForKey(d, str("absent"), true));
}

TEST(GetKRDictionaryRef, AnswersDictionariesAndReportsTheRest) {
  kr::Ref<KRMutableDictionaryRef> d = dict({});
  struct Case {
    const char* name;
    Value value;
    // Silences the message for null only: the row with another type passes true and still expects
    // its message.
    bool allowNull;
    KRTypeRef result;
    const char* message;
  } cases[] = {
      {"dictionary", d.get(), false, d.get(), ""},
      {"other type", str("x").get(), true, nullptr, "GetKRDictionaryRef, i is not the right type\n"},
      {"null, not allowed", nullptr, false, nullptr, "GetKRDictionaryRef, i is NULL\n"},
      {"null, allowed", nullptr, true, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These messages go to standard error and not to the log. The capture must start before the
    // call, and as the texts are compared whole, other output in between would fail the row.
    testing::internal::CaptureStderr();
    EXPECT_EQ(static_cast<KRTypeRef>(GetKRDictionaryRef(c.value, c.allowNull)), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

}  // namespace
