#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Sink.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"

namespace {

using kr::Ref;

Ref<const RZError> error(KRStringRef domain, int64_t code, KRDictionaryRef userInfo = nullptr) {
  return RZError::errorWithDomain(domain, code, userInfo);
}

Ref<KRDictionaryRef> underlying(const RZError* e) {
  const void* keys[] = {RZUnderlyingErrorKey};
  const void* values[] = {e};
  return kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

int64_t numberValue(const kr::Object* number) {
  int64_t v = 0;
  KRNumberGetValue(static_cast<KRNumberRef>(static_cast<const void*>(number)), kKRNumberSInt64Type, &v);
  return v;
}

TEST(QBErrors, MadeErrorsNameTheirFunctionAndLineOverUserInfo) {
  const void* keys[] = {KRSTR("_QBLine"), KRSTR("other")};
  const void* values[] = {KRSTR("not a line"), KRSTR("kept")};
  Ref<KRDictionaryRef> info = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  Ref<const RZError> e = Quaybell::makeRZError(RZPOSIXErrorDomain, 13, "-[QBThing doIt:]", 77, info);
  EXPECT_TRUE(e->hasDomain(RZPOSIXErrorDomain));
  EXPECT_EQ(e->code(), 13);
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(static_cast<const void*>(e->userInfoValue(KRSTR("_QBFunction"))))),
            "-[QBThing doIt:]");
  EXPECT_EQ(numberValue(e->userInfoValue(KRSTR("_QBLine"))), 77);
  EXPECT_EQ(e->userInfoValue(KRSTR("other")), static_cast<const kr::Object*>(static_cast<const void*>(KRSTR("kept"))));
}

TEST(QBErrors, ConvenienceFormRecordsTheCallingFunction) {
  const int line = __LINE__ + 1;
  Ref<const RZError> e = _QBMakeRZError(RZOSStatusErrorDomain, -50, nullptr);
  auto* function = static_cast<KRStringRef>(static_cast<const void*>(e->userInfoValue(KRSTR("_QBFunction"))));
  EXPECT_NE(kr::utf8(function).find("ConvenienceFormRecordsTheCallingFunction"), std::string_view::npos);
  EXPECT_EQ(numberValue(e->userInfoValue(KRSTR("_QBLine"))), line);
}

TEST(QBErrors, ConstructionIsLoggedAtDebugLevel) {
  Log::CaptureSink sink;
  (void)Quaybell::makeRZError(RZOSStatusErrorDomain, -50, "makeIt", 12);
  const auto entries = sink.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].category, "error");
  EXPECT_EQ(entries[0].level, Log::Level::Debug);
  EXPECT_EQ(entries[0].text, "Constructing RZError RZOSStatusErrorDomain/-50 at makeIt:12");
}

TEST(QBErrors, StatusToError) {
  const struct {
    OSStatus status;
    KRStringRef domain;
    int64_t code;
  } cases[] = {
      {100002, RZPOSIXErrorDomain, 2},       {100000, RZPOSIXErrorDomain, 0},
      {100999, RZPOSIXErrorDomain, 999},     {101000, RZOSStatusErrorDomain, 101000},
      {99999, RZOSStatusErrorDomain, 99999}, {-3202, RZPOSIXErrorDomain, 2},
      {-3200, RZPOSIXErrorDomain, 0},        {-3278, RZPOSIXErrorDomain, 78},
      {-3199, RZOSStatusErrorDomain, -3199}, {-3279, RZOSStatusErrorDomain, -3279},
      {-43, RZOSStatusErrorDomain, -43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Ref<const RZError> e;
    EXPECT_FALSE(_QBGetRZErrorFromOSStatus(c.status, &e));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->hasDomain(c.domain));
    EXPECT_EQ(e->code(), c.code);
    EXPECT_TRUE(e->userInfoValue(KRSTR("_QBFunction")));
  }
}

TEST(QBErrors, StatusZeroAndMissingOutParameterStoreNothing) {
  Ref<const RZError> kept = error(RZOSStatusErrorDomain, 1);
  Ref<const RZError> out = kept;
  EXPECT_TRUE(_QBGetRZErrorFromOSStatus(0, &out));
  EXPECT_EQ(out.get(), kept.get());
  EXPECT_FALSE(_QBGetRZErrorFromOSStatus(-50, nullptr));
  EXPECT_TRUE(_QBGetRZErrorFromOSStatus(0, nullptr));
}

TEST(QBErrors, ErrorToStatus) {
  Log::CaptureSink quiet(Log::Level::Fault);
  Ref<const RZError> posixAccess = error(RZPOSIXErrorDomain, 13);
  Ref<const RZError> interrupted = error(RZMochrelErrorDomain, 4097);
  const struct {
    const char* what;
    Ref<const RZError> error;
    OSStatus status;
  } cases[] = {
      {"none", nullptr, -10810},
      {"status", error(RZOSStatusErrorDomain, -43), -43},
      {"status truncated to 32 bits", error(RZOSStatusErrorDomain, 0x100000005LL), 5},
      {"posix", error(RZPOSIXErrorDomain, 2), -43},
      {"posix without a row", error(RZPOSIXErrorDomain, 3), -36},
      {"ipc lowest", error(RZMochrelErrorDomain, 4096), -10822},
      {"ipc interrupted", interrupted, -10822},
      {"ipc highest", error(RZMochrelErrorDomain, 4224), -10822},
      {"general past the ipc range", error(RZMochrelErrorDomain, 4225), -10810},
      {"general no such file", error(RZMochrelErrorDomain, 4), -43},
      {"other domain, ipc code", error(KRSTR("Elsewhere"), 4097), -10810},
      {"other domain with an underlying error", error(KRSTR("Elsewhere"), 4097, underlying(posixAccess)), -5000},
      {"general, other code, underlying ipc", error(RZMochrelErrorDomain, 1, underlying(interrupted)), -10822},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_QBGetOSStatusFromRZError(c.error), c.status);
  }
}

TEST(QBErrors, AnEndlessLookingChainOfUnderlyingErrorsStops) {
  Log::CaptureSink quiet(Log::Level::Fault);
  Ref<const RZError> chain = error(KRSTR("Elsewhere"), 1);
  for (int i = 0; i < 200; ++i) chain = error(KRSTR("Elsewhere"), i, underlying(chain));
  EXPECT_EQ(_QBGetOSStatusFromRZError(chain), -10810);
}

TEST(QBErrors, UnknownErrorsAreLoggedAtErrorLevel) {
  Log::CaptureSink sink(Log::Level::Error);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error(RZMochrelErrorDomain, 4099)), -10822);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error(KRSTR("Elsewhere"), 7)), -10810);
  const auto texts = sink.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("DWQ error encountered: RZMochrelErrorDomain error 4099", 0), 0u);
  EXPECT_EQ(texts[1].rfind("Quaybell, forced to convert an RZError to an OSStatus, came up with kQBUnknownError for "
                           "Elsewhere error 7",
                           0),
            0u);
}

TEST(QBErrors, DebugLogNamesWhereAnErrorWasMade) {
  Ref<const RZError> made = Quaybell::makeRZError(RZOSStatusErrorDomain, -50, "makeIt", 12);
  Log::CaptureSink sink;
  EXPECT_EQ(_QBGetOSStatusFromRZError(made), -50);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error(RZOSStatusErrorDomain, -43)), -43);
  const auto texts = sink.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("Quaybell constructed an error at makeIt:12, translating to OSStatus -50: ", 0), 0u);
  EXPECT_EQ(texts[1].rfind("Quaybell encountered an error, converting to OSStatus -43: ", 0), 0u);
}

TEST(QBErrors, POSIXTable) {
  const struct {
    int number;
    OSStatus status;
  } cases[] = {
      {-5, -5},      {-2, -2},      {-10810, -10810}, {0, 0},        {1, -54},      {2, -43},   {3, -36},
      {9, -51},      {12, -41},     {23, -41},        {13, -5000},   {80, -5000},   {16, -47},  {66, -47},
      {17, -48},     {20, -120},    {22, -50},        {24, -42},     {28, -34},     {69, -34},  {30, -61},
      {45, -4},      {78, -4},      {63, -37},        {36, -36},     {60, -36},     {95, -36},  {106, -36},
      {107, -10810}, {124, -10810}, {125, -610},      {126, -10810}, {162, -10810}, {163, -36}, {100000, -36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(_QBGetOSStatusFromPOSIXErrorCode(c.number), c.status);
  }
}

TEST(QBErrors, MinusOneTranslatesTheThreadsErrno) {
  const struct {
    int linuxErrno;
    OSStatus status;
  } cases[] = {
      {ENOENT, -43},        // same number on both systems
      {ENAMETOOLONG, -37},  // 36 on Linux, 63 on the platform
      {EOPNOTSUPP, -4},     // 95 on Linux, ENOTSUP 45
      {EDQUOT, -34},        // 122 on Linux, 69
      {ETIMEDOUT, -36},     // 110 on Linux, 60: no row
      {0, -36},             // a failure with nothing in errno is no success
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linuxErrno);
    errno = c.linuxErrno;
    EXPECT_EQ(_QBGetOSStatusFromPOSIXErrorCode(-1), c.status);
  }
}

TEST(QBErrors, POSIXConversionLogsNumberAndText) {
  Log::CaptureSink sink;
  EXPECT_EQ(_QBGetOSStatusFromPOSIXErrorCode(2), -43);
  const auto texts = sink.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Converted POSIX error 2 (No such file or directory) to OSStatus -43");
}

TEST(QBErrors, ConnectionInterruptedTest) {
  EXPECT_TRUE(_QBRZErrorIsDWQConnectionInterrupted(error(RZMochrelErrorDomain, 4097)));
  EXPECT_FALSE(_QBRZErrorIsDWQConnectionInterrupted(error(RZMochrelErrorDomain, 4099)));
  EXPECT_FALSE(_QBRZErrorIsDWQConnectionInterrupted(error(RZPOSIXErrorDomain, 4097)));
  EXPECT_FALSE(_QBRZErrorIsDWQConnectionInterrupted(nullptr));
}

TEST(QBErrors, RetryStopsAtTheFirstOtherAnswerOrAfterTenCalls) {
  Ref<const RZError> interrupted = error(RZMochrelErrorDomain, 4097);
  Ref<const RZError> other = error(RZPOSIXErrorDomain, 2);
  const struct {
    const char* what;
    int interruptions;  // calls that are interrupted before the final answer
    Ref<const RZError> finalAnswer;
    int expectedCalls;
    const RZError* expected;
  } cases[] = {
      {"success at once", 0, nullptr, 1, nullptr},
      {"success on the third call", 2, nullptr, 3, nullptr},
      {"another error", 1, other, 2, other.get()},
      {"success on the tenth call", 9, nullptr, 10, nullptr},
      {"always interrupted", 1000, nullptr, 10, interrupted.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    Ref<const RZError> result = Quaybell::retryForConnectionInterrupted(
        [&]() -> Ref<const RZError> { return ++calls <= c.interruptions ? interrupted : c.finalAnswer; });
    EXPECT_EQ(calls, c.expectedCalls);
    EXPECT_EQ(result.get(), c.expected);
  }
}

// The words of a status, and a reason an error gives after them: the error's
// own failure reason, localized description or debug description (in that
// order), else the first an underlying error gives.
TEST(QBErrors, StatusesInWordsWithTheReasonOfTheirError) {
  const auto info = [](KRStringRef key, const char* text) {
    kr::Ref<KRStringRef> value = kr::makeString(text);
    const void* keys[] = {key};
    const void* values[] = {value.get()};
    return kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                        &kKRTypeDictionaryValueCallBacks));
  };
  kr::Ref<KRMutableDictionaryRef> both = kr::adopt(KRDictionaryCreateMutable(
      nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(both.get(), RZDebugDescriptionErrorKey, KRSTR("for developers"));
  KRDictionarySetValue(both.get(), RZLocalizedFailureReasonErrorKey, KRSTR("the caller is sandboxed"));
  Ref<const RZError> refused = error(RZOSStatusErrorDomain, -54, both.get());
  Ref<const RZError> described = error(RZOSStatusErrorDomain, -43, info(RZDebugDescriptionErrorKey, "/a/b").get());
  Ref<const RZError> wrapping = error(RZOSStatusErrorDomain, -10810, underlying(described.get()).get());
  Ref<const RZError> silent = error(RZOSStatusErrorDomain, -10814);
  Ref<const RZError> empty = error(RZOSStatusErrorDomain, -54, info(RZLocalizedFailureReasonErrorKey, "").get());
  const struct {
    OSStatus status;
    const RZError* error;
    const char* expected;
  } cases[] = {
      {-10814, nullptr, "-10814: no application claims it"},
      {-54, nullptr, "-54: not permitted"},
      {-43, nullptr, "-43: no such file"},
      {-13057, nullptr, "-13057: no such notification receiver"},  // the first row
      {-4, nullptr, "-4: not implemented"},                                                     // the last row
      {-10816, nullptr, "status -10816"},  // between two rows
      {-99999, nullptr, "status -99999"},  // before the first
      {7, nullptr, "status 7"},            // after the last
      {100002, nullptr, "100002: No such file or directory"},  // a POSIX number
      {-54, refused.get(), "-54: not permitted: the caller is sandboxed"},
      {-43, described.get(), "-43: no such file: /a/b"},
      {-10810, wrapping.get(), "-10810: unknown failure: /a/b"},
      {-10814, silent.get(), "-10814: no application claims it"},
      {-54, empty.get(), "-54: not permitted"},  // an empty reason is none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Quaybell::statusInWords(c.status, c.error), c.expected);
  }
  EXPECT_EQ(_QBGetStatusWords(-10816), nullptr);
  EXPECT_STREQ(_QBGetStatusWords(-10814), "no application claims it");
}

}  // namespace
