// The client functions over a page in this process's cache, with no session
// daemon behind it: what the page answers alone, what it leaves to the
// daemon (and so gets nothing here), the front-process flags through the
// window server's seam, and the answers that need no daemon at all.
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Support/LogCapture.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBFrontApplication.h"
#include "Quaybell/session/QBMetaInformation.h"
#include "Quaybell/session/QBRunningApplications.h"
#include "SessionPageFixture.h"
#include "base/QBUtils.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBFrontApplication.h"
#include "session/QBSharedMemoryPage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Quaybell::SharedMemory;
using sessiontest::addApplication;
using sessiontest::PageRef;

using sessiontest::lowsOf;

namespace {

// The number also stands inside the log text expected by ACachedPageTheDaemonDestroyedIsDropped,
// so the two have to change together.
constexpr QBSessionID kSession = 7100;

kr::Ref<KRTypeRef> asn(uint32_t high, uint32_t low) { return kr::adopt<KRTypeRef>(_QBASNCreate(nullptr, high, low)); }
// Lends the pointer without a reference of its own. With a temporary, as in ref(asn(0, 0x40)), it
// is good until the end of the full expression and must not be stored.
QBASNRef ref(const kr::Ref<KRTypeRef>& a) { return static_cast<QBASNRef>(a.get()); }

// Session kSession's page, cached, with a foreground application in front
// (0x40, pid 4000), a background-only one (0x41) and a dying one (0x42); no
// daemon to ask.
struct CachedSession {
  // This reference keeps the page alive for the whole test, even after the cache has dropped it.
  PageRef page{_QBSharedMemoryPageCreate(kSession)};
  CachedSession() {
    // Forgets connections, flags and permission callbacks that an earlier test may have set; the
    // destructor does the same for the next one.
    Quaybell::Session::resetConnectionStateForTesting();
    addApplication(page.get(), 0, 0x40, kFlagPermittedFront | kFlagSignalledReady, 1, 4000);
    addApplication(page.get(), 1, 0x41, kFlagBackgroundOnly | kFlagHidden, 0, 4001);
    addApplication(page.get(), 2, 0x42, kFlagDying, 0, 4002);
    _QBSharedMemorySetFrontASNLow(page.get(), 0x40);
    _QBSharedMemorySetMenuBarOwnerASNLow(page.get(), 0x40);
    // From here the client functions find this page under kSession, the very object the test goes
    // on changing through s.page.
    setCachedPageForTesting(kSession, page.get());
    // Points the client at a service name that no one offers, so a question the page cannot answer
    // comes back empty instead of reaching a real daemon.
    setenv("__QBDWQSERVICENAME", "com.orvane.stratabase.quaybelld.nobody-here", 1);
  }
  ~CachedSession() {
    // The page leaves the cache first; the member that owns it is destroyed after this body has
    // run.
    setCachedPageForTesting(kSession, nullptr);
    Quaybell::Session::resetConnectionStateForTesting();
  }
};

TEST(SessionPageClient, WhatThePageAnswersAlone) {
  CachedSession s;
  EXPECT_TRUE(_QBIsApplicationRunning(kSession, ref(asn(0, 0x40))));
  EXPECT_FALSE(_QBIsApplicationRunning(kSession, ref(asn(0, 0x42)))) << "a dying application does not run";
  // (1, 4000) is matched through the pid stored in the page and leads to the application 0x40.
  EXPECT_TRUE(_QBIsApplicationRunning(kSession, ref(asn(1, 4000)))) << "by process identifier";

  kr::Ref<KRArrayRef> running = kr::adopt(_QBCopyRunningApplicationArray(kSession));
  // The dying application 0x42 is still on the page but is left out of the list.
  EXPECT_EQ(lowsOf(running.get()), (std::vector<uint32_t>{0x40, 0x41}));
  kr::Ref<KRArrayRef> again = kr::adopt(_QBCopyApplicationArray(kSession));
  // Same pointer, not just equal contents: both functions hand out one shared list as long as the
  // page's list seed stays the same.
  EXPECT_EQ(again.get(), running.get()) << "an unchanged seed gives the cached list";
  kr::Ref<KRArrayRef> order = kr::adopt(_QBCopyApplicationArrayInFrontToBackOrder(kSession, false));
  // The background-only 0x41 counts as running but has no place in the front-to-back order.
  EXPECT_EQ(lowsOf(order.get()), (std::vector<uint32_t>{0x40}));
  // No pending application gives null, not an empty array.
  EXPECT_EQ(_QBCopyPendingApplicationArray(kSession), nullptr);

  kr::Ref<QBASNRef> front = kr::adopt(_QBCopyFrontApplication(kSession));
  EXPECT_TRUE(KREqual(front.get(), asn(0, 0x40).get()));
  kr::Ref<QBASNRef> frontUI = kr::adopt(_QBCopyFrontUIApplication(kSession));
  EXPECT_TRUE(KREqual(frontUI.get(), asn(0, 0x40).get()));

  // "Hidden" of a background-only application: answered by the page, with no value.
  EXPECT_EQ(_QBCopyApplicationInformationItem(kSession, ref(asn(0, 0x41)), _kQBApplicationIsHiddenKey), nullptr);
  // The key array and the vector behind it are temporaries that live until the whole expression
  // ends, which is long enough for the call to read them.
  kr::Ref<KRDictionaryRef> two = kr::adopt(_QBCopyApplicationInformation(
      kSession, ref(asn(0, 0x40)),
      kr::adopt(KRArrayCreate(nullptr, std::vector<const void*>{_kQBASNKey, _kQBApplicationTypeKey}.data(), 2,
                              &kKRTypeArrayCallBacks))
          .get()));
  // An ASSERT, because the lines below would read from a null dictionary.
  ASSERT_NE(two.get(), nullptr);
  EXPECT_EQ(KRDictionaryGetCount(two.get()), 2);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(two.get(), _kQBApplicationTypeKey), KRSTR("Foreground")));
  // A key only the daemon has sends the whole request there: nothing here.
  EXPECT_EQ(_QBCopyApplicationInformation(
                kSession, ref(asn(0, 0x40)),
                kr::adopt(KRArrayCreate(nullptr, std::vector<const void*>{_kQBASNKey, _kQBDisplayNameKey}.data(), 2,
                                        &kKRTypeArrayCallBacks))
                    .get()),
            nullptr);

  // Seeds are compared with what the page itself says, so the test does not depend on how often
  // building the fixture raised them.
  EXPECT_EQ(_QBGetFrontApplicationSeed(kSession), _QBSharedMemoryGetFrontApplicationASNSeed(s.page.get()));
  EXPECT_EQ(_QBGetApplicationListSeed(kSession), _QBSharedMemoryGetApplicationListSeed(s.page.get()));
  EXPECT_EQ(_QBGetApplicationInformationSeed(kSession, ref(asn(1, 4000))), 7u);
  // Without a serial number the answer is the seed of the page as a whole, not that of one
  // application.
  EXPECT_EQ(_QBGetApplicationInformationSeed(kSession, nullptr),
            _QBSharedMemoryGetApplicationInformationSeed(s.page.get()));
}

TEST(SessionPageClient, MetaInformationFromTheCachedPage) {
  CachedSession s;
  // The page knows these three keys, so the answer is complete without a daemon. One unknown key
  // in the list, as further down, turns the whole answer into null; there is no partial
  // dictionary.
  const void* keys[] = {_kQBSessionIDKey, _kQBApplicationCountKey, _kQBFrontApplicationSeedKey};
  kr::Ref<KRArrayRef> list = kr::adopt(KRArrayCreate(nullptr, keys, 3, &kKRTypeArrayCallBacks));
  kr::Ref<KRDictionaryRef> meta = kr::adopt(_QBCopyMetaApplicationInformation(kSession, list.get()));
  ASSERT_NE(meta.get(), nullptr);
  EXPECT_EQ(KRDictionaryGetCount(meta.get()), 3);
  // With one key the page does not know, the request is the daemon's: none here.
  const void* mixed[] = {_kQBSessionIDKey, KRSTR("QBSomethingOnlyTheDaemonKnows")};
  kr::Ref<KRArrayRef> mixedList = kr::adopt(KRArrayCreate(nullptr, mixed, 2, &kKRTypeArrayCallBacks));
  EXPECT_EQ(_QBCopyMetaApplicationInformation(kSession, mixedList.get()), nullptr);
  kr::Ref<KRTypeRef> count = kr::adopt(_QBCopyMetaApplicationInformationItem(kSession, _kQBApplicationCountKey));
  int64_t n = 0;
  ASSERT_NE(count.get(), nullptr);
  KRNumberGetValue(static_cast<KRNumberRef>(count.get()), kKRNumberSInt64Type, &n);
  // The count includes the dying application 0x42, so it is 3 where the running list above has 2.
  EXPECT_EQ(n, 3);

  // A process that may not use the session daemon is told so, whatever it asks.
  _QBSetApplicationQuaybellServerConnectionStatus(0, [](KRDictionaryRef) { return false; });
  // The same list of keys gave three values a moment ago. With a callback that returns false it
  // gives a single one, so the permission is checked before the page is used.
  kr::Ref<KRDictionaryRef> refused = kr::adopt(_QBCopyMetaApplicationInformation(kSession, list.get()));
  ASSERT_NE(refused.get(), nullptr);
  EXPECT_EQ(KRDictionaryGetCount(refused.get()), 1);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(refused.get(), _kQBMetaProcessShouldNotConnectToQBServerKey), kKRBooleanTrue));
}

TEST(SessionPageClient, AnswersThatNeedNoDaemon) {
  CachedSession s;
  // The calls run while the array is being built, in the order written, and the loop below merely
  // compares the results.
  struct Status {
    const char* name;
    OSStatus got, expected;
  } statuses[] = {
      {"front of low half 0", _QBSetFrontApplicationLong(kSession, 0, 0, nullptr), -50},
      {"front in session 0", _QBSetFrontApplicationLong(0, 0, 0x40, nullptr), -13054},
      {"front without a serial number", _QBSetFrontApplication(kSession, nullptr, nullptr), -13054},
      {"order without an array", _QBOrderApplications(kSession, nullptr, nullptr), -50},
      {"meta in session 0", _QBSetMetaApplicationInformation(0, nullptr), -13054},
      {"meta without information", _QBSetMetaApplicationInformation(kSession, nullptr), -50},
      {"meta item without a value", _QBSetMetaApplicationInformationItem(kSession, KRSTR("ping"), nullptr), -50},
      {"information in session 0", _QBSetApplicationInformation(0, ref(asn(0, 0x40)), nullptr, nullptr), -13054},
      {"information without a serial number", _QBSetApplicationInformation(kSession, nullptr, nullptr, nullptr), -50},
      {"bring forward in session 0", _QBRequestProcessBecomeFrontmost(0, ref(asn(0, 0x40)), nullptr), -13054},
  };
  // Session 0 is checked before the other arguments: "meta in session 0" also lacks its
  // information and still gets -13054, not -50. A missing serial number gives -13054 when setting
  // the front application but -50 when setting information.
  for (const Status& st : statuses) EXPECT_EQ(st.got, st.expected) << st.name;

  // What cannot travel (a key that is not a string) is refused before
  // anything is sent, and a value that is not a dictionary is no information.
  const int32_t one = 1;
  // A dictionary may hold a number as its key, but such a dictionary cannot be sent, so the call
  // answers -50.
  kr::Ref<KRTypeRef> numberKey = kr::adopt<KRTypeRef>(KRNumberCreate(nullptr, kKRNumberSInt32Type, &one));
  kr::Ref<KRDictionaryRef> untravelled = kr::adopt(KRDictionaryCreateWithItem(numberKey.get(), KRSTR("x")));
  EXPECT_EQ(_QBSetApplicationInformation(kSession, ref(asn(0, 0x40)), untravelled.get(), nullptr), -50);
  // The cast passes a string where a dictionary is declared, so that the check of the object's
  // real type at run time is what refuses it.
  EXPECT_EQ(_QBSetMetaApplicationInformation(kSession, reinterpret_cast<KRDictionaryRef>(KRSTR("not a dictionary"))), -50);

  // When nothing is sent the completion is not called either. A caller has to look at the returned
  // false, or it would wait for an answer that does not come.
  bool called = false;
  EXPECT_FALSE(_QBSetFrontApplicationLongWithCompletion(0, 0, 0x40, nullptr, [&](OSStatus) { called = true; }))
      << "nothing is sent for session 0, and the answer says so";
  EXPECT_FALSE(called);

  audit_token_t token{};
  // In an audit token, element 5 is the process identifier and element 7 its version, which tells
  // apart two processes that had the same pid one after the other.
  token.val[5] = 4000;
  token.val[7] = 11;  // the fixture's process version
  kr::Ref<QBASNRef> mine = kr::adopt(_QBCopyQBASNForAuditToken(kSession, token));
  EXPECT_TRUE(KREqual(mine.get(), asn(0, 0x40).get()));
  // The pid stays 4000 and the version alone changes from 11 to 12; that is enough to give null.
  token.val[7] = 12;
  EXPECT_EQ(_QBCopyQBASNForAuditToken(kSession, token), nullptr) << "another process that was given the same pid";

  // KRNumberCreate reads its value through a pointer, so the small function supplies a variable
  // for it to point at.
  kr::Ref<KRDictionaryRef> byPid = kr::adopt(KRDictionaryCreateWithItem(KRSTR("pid"), kr::adopt<KRTypeRef>([] {
                                                                          const int32_t pid = 4000;
                                                                          return KRNumberCreate(nullptr, kKRNumberSInt32Type, &pid);
                                                                        }()).get()));
  kr::Ref<KRArrayRef> matched = kr::adopt(_QBCopyMatchingApplications(kSession, byPid.get()));
  EXPECT_EQ(lowsOf(matched.get()), (std::vector<uint32_t>{0x40}));
}

TEST(SessionPageClient, ACachedPageTheDaemonDestroyedIsDropped) {
  CachedSession s;
  // A plain pointer with a reference of its own, which is why it is released by hand two lines
  // down.
  QBSharedMemoryRef cached = _QBSharedMemoryCopyForSessionID(kSession, false);
  EXPECT_EQ(cached, s.page.get());
  if (cached) KRRelease(cached);
  // Marks the page as the daemon would when it takes it away. The cache still holds the page at
  // this moment; the next lookup notices the flag and removes it.
  _QBSharedMemorySetMetaInformationFlags(s.page.get(), kMetaPageDestroyed);
  // Has to exist before the lookup below, which is the call that logs.
  Log::CaptureSink capture;
  EXPECT_EQ(_QBSharedMemoryCopyForSessionID(kSession, false), nullptr);
  EXPECT_TRUE(qbtest::logged(capture, "SHAREDMEMORY: Page for session 7100 has been destroyed, so removing it and returning NULL."));
  // With the flag cleared the page would be acceptable again, so a null answer now proves that the
  // cache entry itself is gone.
  _QBSharedMemorySetMetaInformationFlags(s.page.get(), 0);
  EXPECT_EQ(_QBSharedMemoryCopyForSessionID(kSession, false), nullptr) << "it is gone from the cache";
  EXPECT_EQ(_QBSharedMemoryCopyForSessionID(0, true), nullptr);
}

TEST(SessionPageClient, FrontApplicationIsLoggedOnlyWhenItChanges) {
  CachedSession s;
  Log::CaptureSink capture;
  // A first call may log, depending on what was seen as front before. Clearing the capture
  // afterwards leaves 0x40 as the known front application and no lines to count.
  kr::adopt(_QBCopyFrontApplication(kSession));
  capture.clear();
  for (int i = 0; i < 3; ++i) kr::adopt(_QBCopyFrontApplication(kSession));
  // Of the four calls after the clear, three find 0x40 again and log nothing, and one finds 0x41
  // and logs the change.
  _QBSharedMemorySetFrontASNLow(s.page.get(), 0x41);
  kr::adopt(_QBCopyFrontApplication(kSession));
  size_t lines = 0;
  // The comparison counts as 1 when the text is found and 0 when not, so the sum is the number of
  // matching lines.
  for (const std::string& text : capture.texts()) lines += text.find("CopyFrontApplication() = ") != std::string::npos;
  EXPECT_EQ(lines, 1u) << "one line for the change, none for the repeats";
}

// The window server's front-process function as a seam.
struct FrontCall {
  // Starting at 99 makes a field that was not passed on stand out from a real value.
  uint32_t high = 99, low = 99, window = 99, flags = 99;
  int calls = 0;
} gFrontCall;

OSStatus recordFront(const Quaybell::ProcessSerialNumber* psn, uint32_t window, uint32_t flags) {
  // The old call count is read while the new record is built, before the assignment replaces it,
  // so the counter carries on from call to call.
  gFrontCall = {psn->high, psn->low, window, flags, gFrontCall.calls + 1};
  return 0;
}

TEST(SessionFrontProcess, FlagsPassedToTheWindowServer) {
  // Stands in for the window server: one function name leads to recordFront and other names are
  // not found. The replacement outlives this test, so a test that needs a different window server
  // installs its own lookup, as WithoutAWindowServer does.
  Quaybell::setGraphicsFunctionLookup([](const char* name) -> void* {
    return std::strcmp(name, "_QHTSetFrontProcessWithOptions") == 0 ? reinterpret_cast<void*>(&recordFront) : nullptr;
  });
  // The Boolean constants are shared objects, so they are retained here to balance the release
  // that the Ref makes later.
  kr::Ref<KRTypeRef> yes = kr::Ref<KRTypeRef>::retain(kKRBooleanTrue), no = kr::Ref<KRTypeRef>::retain(kKRBooleanFalse);
  struct Case {
    // Without options the flags are 0x100. The key for not bringing all windows forward clears
    // that to 0, and no windows together with user intent gives 0x600. A false value or one that
    // is not a Boolean counts as not given, so both end at 0x100 again.
    const char* name;
    kr::Ref<KRDictionaryRef> options;
    uint32_t flags;
  } cases[] = {
      {"no options", {}, 0x100},
      {"no windows, by the user",
       kr::adopt(KRDictionaryCreateWithItems(KRSTR("QBBringForwardNoWindows"), yes.get(),
                                             _kQBBringForwardRequestCausedByUserIntentKey, yes.get())),
       0x600},
      {"only the application", kr::adopt(KRDictionaryCreateWithItem(_kQBDoNotBringAllWindowsForwardKey, yes.get())), 0},
      {"windows not refused", kr::adopt(KRDictionaryCreateWithItem(KRSTR("QBBringForwardNoWindows"), no.get())), 0x100},
      {"not a Boolean", kr::adopt(KRDictionaryCreateWithItem(KRSTR("QBBringForwardNoWindows"), KRSTR("yes"))), 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked twice: first the flags as computed from the options, then the same flags as they
    // arrive at the window server, along with the low half 0x40.
    EXPECT_EQ(Quaybell::Session::frontProcessFlags(c.options.get()), c.flags);
    EXPECT_EQ(Quaybell::Session::makeApplicationFrontmost(kSession, ref(asn(0, 0x40)), c.options.get()), 0);
    EXPECT_EQ(gFrontCall.flags, c.flags);
    EXPECT_EQ(gFrontCall.low, 0x40u);
  }
  // A missing serial number is refused even though a window server function is available.
  EXPECT_EQ(Quaybell::Session::makeApplicationFrontmost(kSession, nullptr, nullptr), -50);
}

TEST(SessionFrontProcess, WithoutAWindowServer) {
  Quaybell::setGraphicsFunctionLookup([](const char*) -> void* { return nullptr; });
  // A valid serial number is passed, so the answer -3296 comes from the function that cannot be
  // found. No page is set up for the session here, nor in the test before.
  EXPECT_EQ(Quaybell::Session::makeApplicationFrontmost(kSession, ref(asn(0, 0x40)), nullptr), -3296);
}

}  // namespace
