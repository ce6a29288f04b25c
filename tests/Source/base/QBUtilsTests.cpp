/*
 * Exercises the base helpers one by one: the server assertion, icon dictionaries, wrapper URLs,
 * session keys, the window server look-ups, user activity data and integer query rows. Most tests
 * are tables of rows run through one loop, with SCOPED_TRACE naming the failing row where there is
 * one. Several tests change state that the whole process shares, namely the server flag, the
 * private-data switch and the graphics look-up, and set it back before they end, so the tests do
 * not depend on their order. Death tests use the "threadsafe" style.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBSessionKey.h"
#include "base/QBUtils.h"

namespace {

using kr::Ref;

// The bytes are copied into a std::string, so the result outlives a temporary reference passed in.
// Null becomes "(null)", which shows up as a readable mismatch.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(null)"); }

// Builds through a mutable dictionary. adopt takes over the reference that the create call
// returned, while the result is built from the plain pointer and so needs a reference of its own,
// because d drops its one on return.
Ref<KRDictionaryRef> dictionary(std::initializer_list<std::pair<KRStringRef, const void*>> entries) {
  Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : entries) KRDictionarySetValue(d, key, value);
  return Ref<KRDictionaryRef>(d.get());
}

TEST(QBUtils, ServerAssertion) {
  // This style runs the death test in a freshly started copy of the program instead of a bare
  // fork, which matters because another test here starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death below depends on the shared defaults saying "not the server", so a flag left set
  // elsewhere stops the test here.
  ASSERT_FALSE(__QBDefaultsGetSharedInstance()->isServer());
  // The expected text is a regular expression, hence the escaped asterisks and parentheses. The
  // caller's signature is passed as a string and comes back inside the message.
  EXPECT_DEATH(_QBAssertRunningInServer("void _QBServer_RemoveContainer(int)"),
               "\\*\\*\\* Assertion failure in void _QBAssertRunningInServer\\(const char \\*\\), QBUtils: Must call "
               "void _QBServer_RemoveContainer\\(int\\) from within the Quaybell daemon\\.");
  // With the flag set the same call must simply return. The flag belongs to the shared instance,
  // so it is cleared again straight afterwards.
  __QBDefaultsGetSharedInstance()->setServer(true);
  _QBAssertRunningInServer("anything");
  __QBDefaultsGetSharedInstance()->setServer(false);
}

TEST(QBUtils, TheSearchIndexQueryIsLoggedAndFindsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(_QBEnumerateApplicationsFromLumisift(nullptr), "Invalid parameter not satisfying: inBlock != nil");
  Log::CaptureSink sink;
  Log::setPrivateDataShown(true);
  int found = 0;
  _QBEnumerateApplicationsFromLumisift([&](KRStringRef) { ++found; });
  // Switched back before the checks, because a failing ASSERT leaves the test at once and would
  // otherwise skip the reset.
  Log::setPrivateDataShown(false);
  EXPECT_EQ(found, 0);
  ASSERT_FALSE(sink.texts().empty());
  EXPECT_EQ(sink.texts()[0], "Quaybell executing Lumisift query: kQZItemContentTypeTree == \"com.orvane.application\"");
}

TEST(QBUtils, IconDictionaries) {
  const int32_t seven = 7;
  Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &seven));
  Ref<KRDictionaryRef> withoutName = dictionary({{KRSTR("KRBundleIconFiles"), KRSTR("a.png")}});
  Ref<KRDictionaryRef> named = dictionary({{KRSTR("KRBundleIconName"), KRSTR("Named")}});
  Ref<KRDictionaryRef> numberName = dictionary({{KRSTR("KRBundleIconName"), number.get()}});
  // The name column is compared by address, not by content. A string under KRBundlePrimaryIcon is
  // itself the name; a dictionary there has to hold KRBundleIconName. Both functions must also
  // accept a null dictionary.
  const struct {
    const char* what;
    Ref<KRDictionaryRef> icons;
    bool catalogs;
    const void* name;
  } cases[] = {
      {"primary without a name", dictionary({{KRSTR("KRBundlePrimaryIcon"), withoutName.get()}}), false, nullptr},
      {"primary is a string", dictionary({{KRSTR("KRBundlePrimaryIcon"), KRSTR("AppIcon")}}), true, KRSTR("AppIcon")},
      {"primary with a name", dictionary({{KRSTR("KRBundlePrimaryIcon"), named.get()}}), true, KRSTR("Named")},
      {"a name of another type", dictionary({{KRSTR("KRBundlePrimaryIcon"), numberName.get()}}), true, number.get()},
      {"primary is a number", dictionary({{KRSTR("KRBundlePrimaryIcon"), number.get()}}), false, nullptr},
      {"no primary", dictionary({{KRSTR("Other"), KRSTR("AppIcon")}}), false, nullptr},
      {"no dictionary", nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_QBIconDictionarySupportsAssetCatalogs(c.icons), c.catalogs);
    EXPECT_EQ(static_cast<const void*>(_QBIconDictionaryGetPrimaryIconName(c.icons)), c.name);
  }
}

// The path qualifies when the item's parent folder is called exactly "Wrapper", and the answer is
// that folder's parent: /A/B.app/Wrapper/C.app gives /A/B.app. In /A/Wrapper the parent is A, so
// it fails, and so does the lower-case "wrapper".
TEST(QBUtils, WrapperOfAWrappedBundle) {
  const struct {
    const char* path;
    const char* wrapper;  // null: not a wrapped bundle
  } cases[] = {
      {"/A/B.app/Wrapper/C.app", "/A/B.app"},
      {"/Wrapper/C.app", "/"},
      {"/A/Wrapper", nullptr},
      {"/Apps/Game.app/Wrapper/Game.app/", "/Apps/Game.app"},
      {"/A/B.app/wrapper/C.app", nullptr},
      {"/C.app", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The last argument marks a directory and follows the trailing slash, so the Game.app row
    // covers a URL with a slash; its expected wrapper path has none.
    Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(c.path), kKRURLPOSIXPathStyle,
                                                                std::string(c.path).back() == '/'));
    Ref<const RZError> error;
    Ref<KRURLRef> wrapper = kr::adopt(_QBCopyWrapperURLForWrappedURLIfLooksLikeWrappedBundleURL(url, &error));
    if (c.wrapper) {
      ASSERT_TRUE(wrapper);
      EXPECT_EQ(text(kr::adopt(KRURLCopyFileSystemPath(wrapper, kKRURLPOSIXPathStyle))), c.wrapper);
      EXPECT_FALSE(error);
    } else {
      EXPECT_FALSE(wrapper);
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->hasDomain(RZOSStatusErrorDomain));
      EXPECT_EQ(error->code(), -50);
      int64_t line = 0;
      KRNumberGetValue(static_cast<KRNumberRef>(static_cast<const void*>(error->userInfoValue(KRSTR("_QBLine")))),
                       kKRNumberSInt64Type, &line);
      EXPECT_EQ(line, 1593);
    }
  }
  // With no URL and nowhere to put an error, the call still has to return null.
  EXPECT_FALSE(kr::adopt(_QBCopyWrapperURLForWrappedURLIfLooksLikeWrappedBundleURL(nullptr, nullptr)));
}

// The uid is stored unsigned but printed signed: 4294967294 is 2^32 - 2 and appears as -2.
TEST(QBUtils, SessionKeyDescriptions) {
  const struct {
    QBSessionKey key;
    const char* description;
  } cases[] = {
      {{0, true}, "QBSessionKey(system: 1 uid: 0)"},
      {{501, false}, "QBSessionKey(system: 0 uid: 501)"},
      {{4294967294u, false}, "QBSessionKey(system: 0 uid: -2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(kr::adopt(_QBSessionKeyCopyDescription(c.key))), c.description);
}

// The word holds the uid in its low 32 bits and the system flag in bit 32, so (1 << 32) | 7 reads
// back as a system key with uid 7. Two system keys are equal whatever their uids, so their hash
// must ignore the uid too: {501, true} hashes to 1, while the user key {501, false} hashes to 501.
TEST(QBUtils, SessionKeyWordsAndEquality) {
  EXPECT_EQ(Quaybell::sessionKeyWord({501, false}), 501u);
  EXPECT_EQ(Quaybell::sessionKeyWord({0, true}), 1ull << 32);
  const QBSessionKey back = Quaybell::sessionKeyFromWord((1ull << 32) | 7);
  EXPECT_TRUE(back.systemSession);
  EXPECT_EQ(back.uid, 7u);
  EXPECT_TRUE(Quaybell::sessionKeysEqual({0, true}, {501, true}));
  EXPECT_TRUE(Quaybell::sessionKeysEqual({501, false}, {501, false}));
  EXPECT_FALSE(Quaybell::sessionKeysEqual({501, false}, {501, true}));
  EXPECT_FALSE(Quaybell::sessionKeysEqual({501, false}, {502, false}));
  EXPECT_EQ(Quaybell::sessionKeyHash({501, true}), 1u);
  EXPECT_EQ(Quaybell::sessionKeyHash({501, false}), 501u);
}

TEST(QBUtils, Timebase) {
  EXPECT_EQ(_QBGetKernelTimebase(), 0x0000000100000001ull);
}

// Kept at namespace scope because the look-up is handed over as a plain function pointer, which
// cannot carry state of its own.
std::atomic<int> gLookups{0};
// Returning the low half of the argument proves that the caller's pointer arrived: {0, 42} gives
// 42.
OSStatus fakeShowRequest(const Quaybell::ProcessSerialNumber* psn) {
  return psn ? static_cast<OSStatus>(psn->low) : -1;
}
void* countingLookup(const char* name) {
  ++gLookups;
  return std::string(name) == "QHTPostShowReq" ? reinterpret_cast<void*>(&fakeShowRequest) : nullptr;
}

// A look-up is remembered even when it finds nothing: two calls of the missing function count
// once, and three functions called twice each end at 3.
TEST(QBUtils, WindowServerFunctionsAreLookedUpOnce) {
  gLookups = 0;  // this test's look-ups only
  Quaybell::setGraphicsFunctionLookup(&countingLookup);
  const Quaybell::ProcessSerialNumber psn = {0, 42};
  EXPECT_EQ(Quaybell::_QHTSetFrontProcessWithOptions(&psn, 1, 0), -3296);
  EXPECT_EQ(Quaybell::_QHTSetFrontProcessWithOptions(&psn, 1, 0), -3296);
  EXPECT_EQ(gLookups, 1);
  EXPECT_EQ(Quaybell::QHTPostShowReq(&psn), 42);  // a function that is there is called through
  EXPECT_EQ(Quaybell::QHTPostShowReq(&psn), 42);
  EXPECT_FALSE(Quaybell::PXSServerIsConnected());
  EXPECT_FALSE(Quaybell::PXSServerIsConnected());
  EXPECT_EQ(gLookups, 3);
  Quaybell::setGraphicsFunctionLookup(nullptr);
}

// A user activity whose answer is chosen by the row: data, an error, neither of them, or a refusal
// to start.
class Activity final : public Quaybell::UserActivity {
 public:
  enum class Answer { data, error, neither, refuse };
  explicit Activity(Answer answer) : answer_(answer) {}
  bool _createUserActivityDataWithOptions(KRDictionaryRef options,
                                          std::function<void(KRDataRef, const RZError*)> completion) override {
    // Returning false means that the completion will not be called, so a caller must not wait for
    // it.
    if (answer_ == Answer::refuse) return false;
    // The thread is detached and uses this, so the activity has to live until the completion runs.
    // Both reads of answer_ happen while the arguments are evaluated, and nothing touches the
    // object after that.
    std::thread([this, completion] {
      // The answer comes later, from another thread: the case under test.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("abc"), 3));
      Ref<const RZError> error = RZError::errorWithDomain(RZPOSIXErrorDomain, 5);
      completion(answer_ == Answer::data ? data.get() : nullptr, answer_ == Answer::error ? error.get() : nullptr);
    }).detach();
    return true;
  }

 private:
  Answer answer_;
};

TEST(QBUtils, UserActivityData) {
  Log::CaptureSink quiet(Log::Level::Fault);
  const struct {
    Activity::Answer answer;
    bool data;
    int64_t errorCode;  // 0: no error
  } cases[] = {
      {Activity::Answer::data, true, 0},
      {Activity::Answer::error, false, 5},
      {Activity::Answer::neither, false, 0},
      {Activity::Answer::refuse, false, -10817},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    Activity activity(c.answer);
    // A preset code of 99 tells the outcomes apart: success leaves it, a failure replaces it, and
    // an answer with neither data nor error clears it to null.
    Ref<const RZError> error = RZError::errorWithDomain(RZPOSIXErrorDomain, 99);  // replaced by the answer
    Ref<KRDataRef> data = kr::adopt(_QBGetDataForUserActivity(&activity, &error));
    EXPECT_EQ(bool(data), c.data);
    if (c.data) {
      EXPECT_EQ(KRDataGetLength(data), 3);
      EXPECT_EQ(error->code(), 99);  // left alone on success
    } else if (c.errorCode) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), c.errorCode);
    } else {
      EXPECT_FALSE(error);
    }
  }
}

TEST(QBUtils, IntegerQueryRows) {
  char fortyTwo[] = "42";
  char negative[] = "-7";
  char huge[] = "99999999999";
  char words[] = "abc";
  const struct {
    int columns;
    char* textValue;
    // 99999999999 is above INT32_MAX and is clamped to it. In the last row the column count of 0
    // decides, although a text is present.
    int32_t expected;
  } cases[] = {{1, fortyTwo, 42}, {2, negative, -7}, {1, huge, INT32_MAX},
               {1, words, 0},     {1, nullptr, 0},   {0, fortyTwo, 0}};
  for (const auto& c : cases) {
    // The odd start value shows that the result is written even for a null text, for no columns
    // and for text that is no number.
    int32_t result = 12345;
    char* texts[] = {c.textValue, nullptr};
    char name[] = "count";
    char* names[] = {name, name};
    EXPECT_EQ(Quaybell::_collectIntQueryResult(&result, c.columns, texts, names), 0);
    EXPECT_EQ(result, c.expected);
  }
}

TEST(QBUtils, FixedAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty pattern matches any output, so only the death itself is checked.
  EXPECT_DEATH(_QBUseWendacor(), "");
  // Starts at 5 so that the 0 afterwards must have been written by the call; the pointer may also
  // be null.
  int64_t reason = 5;
  EXPECT_FALSE(QBWQTrackingEnforcementManager::shouldEnforceTrackingWithReasonCode(&reason));
  EXPECT_EQ(reason, 0);
  EXPECT_FALSE(QBWQTrackingEnforcementManager::shouldEnforceTrackingWithReasonCode(nullptr));
}

}  // namespace
