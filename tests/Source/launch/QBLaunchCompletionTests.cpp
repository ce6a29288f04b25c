// Reusing a running instance and the end of every launch, over a table of
// running applications of the test's own and real child processes.
#include "ChildProcess.h"
#include "FakeSessionTable.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Source/session/SessionProcesses.h"
#include "Support/LogCapture.h"
#include "launch/QBInitialEvent.h"
#include "launch/QBLaunchCompletion.h"
#include "launch/QBLaunchStart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using launchtest::FakeSessionTable;
using launchtest::asn;
using launchtest::str;
using namespace Quaybell::Launch;

namespace {

// Packs four characters with the first in the highest byte, so "aevt" becomes 0x61657674. The
// array reference of size 5 admits just four characters and their terminator, and the uint8_t
// casts keep a negative char from spreading its sign bits.
constexpr uint32_t fourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

kr::Ref<KRNumberRef> number(int64_t v) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)); }

// Returns an empty string for an item that is absent or null. The value is cast to a string
// unchecked, so ask only for keys that hold strings. The table's lock is held while reading.
std::string itemString(FakeSessionTable& table, uint32_t low, const char* key) {
  std::lock_guard<std::mutex> guard(table.lock);
  auto& items = table.apps[low].items;
  auto it = items.find(key);
  return it == items.end() || !it->second ? "" : std::string(kr::utf8(static_cast<KRStringRef>(it->second.get())));
}


// Reuse tests: no pause between SIGCONT attempts, a table of their own.
// The reuse also asks the session client (modifiers, bring-forward): a world
// without a daemon gives it a session of the tests' own, as a launcher with
// the screen has, so the process's session is the later tests' one too.
struct Reuse : ::testing::Test {
  // Runs once before the first fixture is built, so the variable is already set when the session
  // world is constructed.
  static void SetUpTestSuite() { ::setenv("QB_SECURITY_SESSION_ATTRIBUTES", "16", 1); }
  sessiontest::SessionWorld world;
  FakeSessionTable table;
  // Retries of the start signal follow each other without delay, so the failing cases cost no
  // waiting time.
  void SetUp() override {
    table.install();
    setStartRetryPauseForTesting([] {});
  }
  // Puts back the engine's own pause between retries.
  void TearDown() override { setStartRetryPauseForTesting([] { ::usleep(10000); }); }
};

}  // namespace

TEST_F(Reuse, TheTypeIsRaisedOrRestoredButNeverLowered) {
  struct Case {
    const char* name;
    const char* current;
    const char* restore;  // "" for none
    const char* override_;
    QBLaunchFlags flags;
    uint64_t bundleFlags;
    const char* expected;
    const char* line;  // "" for no change
  };
  // Each row starts from a current type and works out the wanted one from flags, bundle flags and
  // override. A plain launch wants Foreground, so UIElement rises, while Foreground stays when
  // only UIElement is wanted. The last row is the one way down: the stored restore type equals the
  // wanted type.
  const std::vector<Case> cases = {
      {"UIElement opened as Foreground", "UIElement", "", nullptr, 0, 0, "Foreground", "LAUNCH:Changing application"},
      {"Foreground kept by a background launch", "Foreground", "", nullptr, kQBLaunchBackground, 0, "Foreground", ""},
      {"BackgroundOnly raised by an override", "BackgroundOnly", "", "UIElement", 0, 0, "UIElement",
       "LAUNCH:Changing application"},
      {"Foreground not lowered by a UIElement bundle", "Foreground", "", nullptr, 0, kQBBundleFlagUIElement, "Foreground", ""},
      {"a restore type equal to the wanted one comes back", "Foreground", "UIElement", "UIElement", 0, 0, "UIElement",
       "LAUNCH:Restoring application"},
  };
  uint32_t low = 10;
  for (const Case& c : cases) {
    Log::CaptureSink sink;
    // Each case gets its own serial number, 11 to 15, so a restore type stored for one row cannot
    // reach another.
    ++low;
    table.put(low, "ApplicationType", str(c.current));
    if (*c.restore) table.put(low, "QBApplicationTypeToRestore", str(c.restore));
    QBBundleData data{};
    data._bundleFlags = c.bundleFlags;
    ReuseRequest r;
    kr::Ref<QBASNRef> instance = asn(low);
    r.asn = instance.get();
    // Activation is switched off in every row to keep bringing forward out of a test about types.
    r.effectiveFlags = c.flags | kQBLaunchNoActivation;
    r.bundleData = &data;
    // The request holds a plain pointer, so this reference has to live until the reuse returns.
    kr::Ref<KRStringRef> override_ = c.override_ ? str(c.override_) : nullptr;
    r.overrideApplicationType = override_.get();
    // A reuse reports -10652, the status for an application already running, whether or not its
    // type changed.
    EXPECT_EQ(reuseRunningInstance(r), -10652) << c.name;
    EXPECT_EQ(itemString(table, low, "ApplicationType"), c.expected) << c.name;
    // A row without a line demands instead that nothing logged mentions an application type.
    if (*c.line) EXPECT_TRUE(qbtest::logged(sink, c.line)) << c.name;
    else EXPECT_FALSE(qbtest::logged(sink, "application type")) << c.name;
  }
}

TEST_F(Reuse, AStoppedInstanceIsContinuedUnlessItAwaitsConsentOrStaysStopped) {
  struct Case {
    const char* name;
    QBLaunchFlags callerFlags;
    bool continued;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"plain reuse", 0, true, ""},
      {"quarantined", kQBLaunchRequiresUserConsent, false, "LAUNCH: Not starting previously launched application because"},
      {"asked to stay stopped", kQBLaunchStopProcess, false, ""},
  };
  for (const Case& c : cases) {
    Log::CaptureSink sink;
    launchtest::Child child(true);
    table.put(20, "pid", number(child.pid));
    table.put(20, "QBStoppedState", kKRBooleanTrue);
    ReuseRequest r;
    kr::Ref<QBASNRef> instance = asn(20);
    r.asn = instance.get();
    r.callerFlags = c.callerFlags;
    r.effectiveFlags = c.callerFlags | kQBLaunchNoActivation;
    EXPECT_EQ(reuseRunningInstance(r), -10652) << c.name;
    // The reuse sends its SIGCONT before it returns, and a SIGCONT shows at
    // once: none seen now is none sent.
    EXPECT_EQ(child.continued(c.continued ? std::chrono::milliseconds(10'000) : std::chrono::milliseconds(0)),
              c.continued)
        << c.name;
    if (*c.line) {
      EXPECT_TRUE(qbtest::logged(sink, c.line)) << c.name;
    }
  }
}

TEST_F(Reuse, AStoppedInstanceWhoseProcessIsGoneFailsTheReuse) {
  Log::CaptureSink sink;
  launchtest::Child child(true);
  const pid_t gone = child.pid;
  child.reap();
  table.put(21, "pid", number(gone));
  table.put(21, "QBStoppedState", kKRBooleanTrue);
  ReuseRequest r;
  kr::Ref<QBASNRef> instance = asn(21);
  r.asn = instance.get();
  EXPECT_EQ(reuseRunningInstance(r), -10810);
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Unable to start a previously launched but stopped application"));
  EXPECT_FALSE(qbtest::logged(sink, "bring itself forward")) << "a failed start is not brought forward";

  table.put(22, "QBStoppedState", kKRBooleanTrue);  // and no pid at all
  kr::Ref<QBASNRef> noPid = asn(22);
  r.asn = noPid.get();
  EXPECT_EQ(reuseRunningInstance(r), -10810);
}

TEST_F(Reuse, BringingForwardFollowsTheActivationFlagAndTheInitialEvent) {
  // Without a window server the request goes to the session as a
  // notification; a non-activating reuse makes none.
  table.put(30, "ApplicationType", str("Foreground"));
  ReuseRequest r;
  kr::Ref<QBASNRef> instance = asn(30);
  r.asn = instance.get();
  {
    Log::CaptureSink sink;
    // The flags are left at their default here, which allows activation.
    EXPECT_EQ(reuseRunningInstance(r), -10652);
    EXPECT_TRUE(qbtest::logged(sink, "being sent notification to bring itself forward"));
  }
  {
    Log::CaptureSink sink;
    r.effectiveFlags = kQBLaunchNoActivation;
    EXPECT_EQ(reuseRunningInstance(r), -10652);
    EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Posting launch modifiers to running app")) << "modifiers still go out";
    EXPECT_FALSE(qbtest::logged(sink, "bring itself forward"));
  }
  // The recorded writes are matched by serial number and key alone; the value written is not
  // looked at.
  const bool cleared = std::any_of(table.writes.begin(), table.writes.end(), [](const auto& w) {
    return w.first == 30 && w.second == "QBApplicationInThrottledStateAfterLaunchKey";
  });
  EXPECT_TRUE(cleared) << "the throttled state is cleared on the way forward";
}

TEST(FrontProcessOptions, OpenDocumentsAndGetURLEventsBringNoWindows) {
  struct Event {
    uint32_t eventClass, eventID;
  };
  InitialEventCalls calls;
  calls.classAndID = [](OrvaneEvent e, uint32_t& c, uint32_t& i) {
    c = static_cast<const Event*>(e)->eventClass;
    i = static_cast<const Event*>(e)->eventID;
    return true;
  };
  setInitialEventCallsForTesting(calls);
  // The last event pairs the class of one known event with the ID of the other, so a match on
  // either half alone would show up as a wrong result.
  const Event odoc{fourCC("aevt"), fourCC("odoc")}, gurl{fourCC("GURL"), fourCC("GURL")}, oapp{fourCC("aevt"), fourCC("oapp")},
      half{fourCC("GURL"), fourCC("odoc")};
  EXPECT_EQ(frontProcessOptionsForInitialEvent(&odoc), 0x400u);
  EXPECT_EQ(frontProcessOptionsForInitialEvent(&gurl), 0x400u);
  EXPECT_EQ(frontProcessOptionsForInitialEvent(&oapp), 0u);
  EXPECT_EQ(frontProcessOptionsForInitialEvent(&half), 0u);
  EXPECT_EQ(frontProcessOptionsForInitialEvent(nullptr), 0u);
  setInitialEventCallsForTesting({});
}

TEST(LaunchCompletion, TheCheckInWaitRunsOnlyForASynchronousLaunchThatRuns) {
  struct Case {
    OSStatus status;
    QBLaunchFlags flags;
    bool skip;
    bool waits;
  };
  // A wait needs status 0 and none of the async, stop or consent flags. The default behaviour
  // counts only as an exact value: alone it skips the wait, with the hide flag added it waits
  // again.
  const std::vector<Case> cases = {
      {0, 0, false, true},
      {0, kQBLaunchFlagDefaultBehavior, false, false},  // exactly the defaults
      {0, kQBLaunchFlagDefaultBehavior | kQBLaunchHide, false, true},
      {0, kQBLaunchAsync, false, false},
      {0, kQBLaunchStopProcess, false, false},
      {0, kQBLaunchRequiresUserConsent, false, false},
      {-10652, 0, false, false},
      {-10810, 0, false, false},
      {0, 0, true, false},  // the caller asked not to wait
  };
  for (const Case& c : cases) {
    int waits = 0;
    CompletionCalls calls;
    calls.waitForCheckIn = [&](QBSessionID, QBASNRef) {
      ++waits;
      return OSStatus(-1);  // a time-out never changes the status
    };
    setCompletionCallsForTesting(calls);
    CompletionRequest r;
    kr::Ref<QBASNRef> held = asn(40);
    r.asn = held.get();
    r.status = c.status;
    r.effectiveFlags = c.flags;
    r.skipWaitForCheckIn = c.skip;
    EXPECT_EQ(completeLaunch(r), c.status);
    EXPECT_EQ(waits, c.waits ? 1 : 0) << std::hex << c.flags << " " << std::dec << c.status;
  }
  setCompletionCallsForTesting({});
}

TEST(LaunchCompletion, RecentsTrustAndCleanupFollowTheOutcome) {
  struct Case {
    OSStatus status;
    QBLaunchFlags flags;
    bool withASN;
    bool recent;
    bool trusted;
  };
  // Every row is asynchronous, which keeps the check-in wait out of the picture. Recents need an
  // instance, status 0 or -10652, and no kQBLaunchNoRecents. Trust follows status 0 alone, so the
  // row without an instance still updates it.
  const std::vector<Case> cases = {
      {0, kQBLaunchAsync, true, true, true},
      {-10652, kQBLaunchAsync, true, true, false},
      {-10810, kQBLaunchAsync, true, false, false},  // a failed spawn is no recent application
      {0, kQBLaunchAsync | kQBLaunchNoRecents, true, false, true},
      {0, kQBLaunchAsync, false, false, true},
  };
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/Apps/Tool.app"), kKRURLPOSIXPathStyle, true));
  for (const Case& c : cases) {
    int recents = 0, trusts = 0, deletions = 0;
    CompletionCalls calls;
    // Adds the number of nodes rather than of calls, so the expected 1 also means that the list
    // held a single node.
    calls.addNodesToRecents = [&](KRArrayRef nodes) { recents += int(KRArrayGetCount(nodes)); };
    calls.updateTrustExpiration = [&](KRURLRef) { ++trusts; };
    calls.deleteSecureDirectory = [&](KRURLRef) { ++deletions; };
    setCompletionCallsForTesting(calls);
    CompletionRequest r;
    kr::Ref<QBASNRef> held = asn(41);
    r.asn = c.withASN ? held.get() : nullptr;
    r.status = c.status;
    r.effectiveFlags = c.flags;
    r.callerNode = url.get();
    r.nodeURLInUse = url.get();
    // One URL serves as caller's node, node in use and unused directory; the separate counters
    // tell which step ran.
    r.unusedTranslocationDirectory = url.get();
    EXPECT_EQ(completeLaunch(r), c.status);
    EXPECT_EQ(recents, c.recent ? 1 : 0) << c.status << " " << std::hex << c.flags;
    EXPECT_EQ(trusts, c.trusted ? 1 : 0) << c.status;
    EXPECT_EQ(deletions, 1) << "an unused translocation is removed whatever the outcome";
  }
  setCompletionCallsForTesting({});
}
