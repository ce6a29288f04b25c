// Running-instance checks, the record of locally launched applications and
// the exiting-copy wait, over a fake session table and a fake clock.
#include "FakeSessionTable.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Support/LogCapture.h"
#include "launch/QBLaunchInstances.h"

#include <gtest/gtest.h>

#include <vector>

using launchtest::FakeSessionTable;
using launchtest::asn;
using launchtest::str;
using namespace Quaybell::Launch;

namespace {

// A serial number made by asn(20) packs to 20, which lets the tests compare plain integers instead
// of objects.
uint64_t packed(KRTypeRef a) { return _QBASNToUInt64(a); }

// A null argument leaves its key out altogether, so a test can describe an application that is
// known by one path only.
kr::Ref<KRDictionaryRef> information(const char* bundleID, const char* bundlePath, const char* executable) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (bundleID) KRDictionarySetValue(d, KRSTR("KRBundleIdentifier"), str(bundleID));
  if (bundlePath) KRDictionarySetValue(d, KRSTR("QBBundlePath"), str(bundlePath));
  if (executable) KRDictionarySetValue(d, KRSTR("KRBundleExecutablePath"), str(executable));
  return kr::Ref<KRDictionaryRef>(d.get());
}

// The copy functions return null when nothing matches; testing `list` before the count turns that
// into an empty vector.
std::vector<uint64_t> numbers(KRArrayRef list) {
  std::vector<uint64_t> out;
  for (KRIndex i = 0; list && i < KRArrayGetCount(list); ++i) out.push_back(packed(KRArrayGetValueAtIndex(list, i)));
  return out;
}

// The record of local launches belongs to the process, not to a fixture, so it is emptied before
// and after each test. Otherwise an entry would leak into the next one.
class LocallyLaunched : public ::testing::Test {
 protected:
  void SetUp() override {
    clearLocallyLaunchedApplicationsForTesting();
    table.install();
  }
  void TearDown() override { clearLocallyLaunchedApplicationsForTesting(); }
  FakeSessionTable table;
};

}  // namespace

// A match on either path is enough: 20 is found by its bundle path, 21 by its executable although
// the bundle path asked for is unknown. An entry leaves the record once its application has
// checked in or exited, and the lookup itself does the dropping.
TEST_F(LocallyLaunched, FindsLaunchesThatHaveNotCheckedInByBundleOrExecutablePath) {
  table.put(20, "pid", kKRBooleanTrue);  // running, nothing else known
  table.put(21, "pid", kKRBooleanTrue);
  addToLocallyLaunchedApplications(asn(20), information("com.example.tool", "/Apps/Tool.app", "/Apps/Tool.app/Tool"));
  addToLocallyLaunchedApplications(asn(21), information(nullptr, nullptr, "/bin/other"));

  // A second launch finds the first before it has checked in.
  kr::Ref<KRArrayRef> byBundle = kr::adopt(copyASNsOfLocallyLaunchedApplications(str("/Apps/Tool.app"), nullptr));
  EXPECT_EQ(numbers(byBundle), std::vector<uint64_t>{20});
  kr::Ref<KRArrayRef> byExecutable =
      kr::adopt(copyASNsOfLocallyLaunchedApplications(str("/Apps/Nothing.app"), str("/bin/other")));
  EXPECT_EQ(numbers(byExecutable), std::vector<uint64_t>{21});
  EXPECT_FALSE(copyASNsOfLocallyLaunchedApplications(str("/Apps/Nothing.app"), str("/bin/none")));

  // Checked in: the session daemon answers for it from now on.
  table.put(20, "QBApplicationHasRegistered", kKRBooleanTrue);
  EXPECT_FALSE(copyASNsOfLocallyLaunchedApplications(str("/Apps/Tool.app"), nullptr));
  // Taking the item back does not bring the application back, so the previous lookup removed the
  // entry and did not merely hide it.
  table.put(20, "QBApplicationHasRegistered", kKRBooleanFalse);
  EXPECT_FALSE(copyASNsOfLocallyLaunchedApplications(str("/Apps/Tool.app"), nullptr)) << "the entry was dropped";

  // Exited.
  table.apps[21].running = false;
  EXPECT_FALSE(copyASNsOfLocallyLaunchedApplications(nullptr, str("/bin/other")));
}

// Application 22 runs all the time and its path matches. The second lookup still finds nothing
// although the session answers again, so the failed one must have emptied the record.
TEST_F(LocallyLaunched, UnreachableSessionEmptiesTheRecord) {
  table.put(22, "pid", kKRBooleanTrue);
  addToLocallyLaunchedApplications(asn(22), information(nullptr, "/Apps/Tool.app", nullptr));
  table.reachable = false;
  EXPECT_FALSE(copyASNsOfLocallyLaunchedApplications(str("/Apps/Tool.app"), nullptr));
  table.reachable = true;
  EXPECT_FALSE(copyASNsOfLocallyLaunchedApplications(str("/Apps/Tool.app"), nullptr));
}

TEST_F(LocallyLaunched, SameExecutableSearchOrder) {
  // 30 signalled ready at the bundle path; 31 not ready, other executable;
  // 32 not ready, the same executable.
  for (uint32_t low : {30u, 31u, 32u}) table.put(low, "QBBundlePath", str("/Apps/Tool.app"));
  // Only paths are put on these copies here; the ready item comes later and only on 31. So the
  // search with an executable path passes over 30, which has none, and 31, which has another, and
  // ends at 32.
  table.put(31, "KRBundleExecutablePath", str("/Apps/Tool.app/Other"));
  table.put(32, "KRBundleExecutablePath", str("/Apps/Tool.app/Tool"));
  table.put(40, "KRBundleExecutablePath", str("/bin/loose"));

  kr::Ref<QBASNRef> plain = kr::adopt(copyExistingApplicationWithSameExecutablePath(str("/Apps/Tool.app"), nullptr));
  EXPECT_EQ(packed(plain), 30u) << "without an executable path the first at the bundle path";
  kr::Ref<QBASNRef> byExecutable =
      kr::adopt(copyExistingApplicationWithSameExecutablePath(str("/Apps/Tool.app"), str("/Apps/Tool.app/Tool")));
  EXPECT_EQ(packed(byExecutable), 32u) << "31 runs another executable and has not signalled";
  // From here on 31 is returned although 32 still has the matching executable: a ready copy at the
  // bundle path is preferred to an executable match.
  table.put(31, "QBApplicationHasSignalledItIsReady", kKRBooleanTrue);
  kr::Ref<QBASNRef> signalled =
      kr::adopt(copyExistingApplicationWithSameExecutablePath(str("/Apps/Tool.app"), str("/Apps/Tool.app/Tool")));
  EXPECT_EQ(packed(signalled), 31u) << "a signalled copy at the bundle path counts whatever it runs";

  // Nothing runs at this bundle path, so the search falls back to the executable path alone.
  kr::Ref<QBASNRef> loose = kr::adopt(copyExistingApplicationWithSameExecutablePath(str("/Apps/None.app"), str("/bin/loose")));
  EXPECT_EQ(packed(loose), 40u);
  EXPECT_FALSE(copyExistingApplicationWithSameExecutablePath(nullptr, nullptr));

  // Marked as running, because an entry whose application has exited would be dropped from the
  // record. 33 is then returned although 30 is also at the bundle path.
  table.put(33, "pid", kKRBooleanTrue);
  addToLocallyLaunchedApplications(asn(33), information(nullptr, "/Apps/Tool.app", nullptr));
  kr::Ref<QBASNRef> local = kr::adopt(copyExistingApplicationWithSameExecutablePath(str("/Apps/Tool.app"), nullptr));
  EXPECT_EQ(packed(local), 33u) << "this process's own launches are asked first";
}

// The list of the session decides whether an identifier is restricted; the table of running
// applications only decides what is reported about it. A listed identifier gives true even if no
// copy is found in this session.
TEST_F(LocallyLaunched, SingleInstanceAndBundleIdentifierChecks) {
  // The leading boolean checks that an element of another type is passed over and does not end the
  // search.
  const void* listed[] = {kKRBooleanTrue, KRSTR("COM.Example.Single"), KRSTR("com.example.elsewhere")};
  table.meta["QBMetaMultiplyProhibitedApplicationBundleIDsArray"] =
      kr::adopt<KRTypeRef>(KRArrayCreate(nullptr, listed, 3, &kKRTypeArrayCallBacks));
  table.put(50, "KRBundleIdentifier", str("com.example.single"));

  Log::CaptureSink sink;
  QBASNRef out = nullptr;
  EXPECT_TRUE(checkForMultipleLaunchProhibitedApplication(str("com.example.single"), &out)) << "letter case differs";
  // The serial number comes back as an owned reference, so it is adopted to be released. 50 is
  // 0x32, the number in the log line below, whose double blank is part of the text.
  kr::Ref<QBASNRef> owned = kr::adopt(out);
  EXPECT_EQ(packed(owned), 50u);
  EXPECT_TRUE(qbtest::logged(sink, "is already running  as 0x0-0x32 in this session"));

  // A marker address that is only compared. It shows that the output stays unwritten when no copy
  // runs in this session, so callers should initialise their variable.
  QBASNRef untouched = reinterpret_cast<QBASNRef>(0x1);
  EXPECT_TRUE(checkForMultipleLaunchProhibitedApplication(str("com.example.elsewhere"), &untouched));
  EXPECT_EQ(untouched, reinterpret_cast<QBASNRef>(0x1)) << "running only in another session";
  EXPECT_TRUE(qbtest::logged(sink, "is already running in another session"));
  EXPECT_FALSE(checkForMultipleLaunchProhibitedApplication(str("com.example.free"), nullptr));
  EXPECT_FALSE(checkForMultipleLaunchProhibitedApplication(nullptr, nullptr));
  // The identifier is the right one but stands alone instead of in an array, so the list counts as
  // absent.
  table.meta["QBMetaMultiplyProhibitedApplicationBundleIDsArray"] = kr::Ref<KRTypeRef>(KRSTR("com.example.single"));
  EXPECT_FALSE(checkForMultipleLaunchProhibitedApplication(str("com.example.single"), nullptr)) << "not an array";

  QBASNRef running = nullptr;
  EXPECT_TRUE(isBundleIdentifierAlreadyRunning(str("com.example.single"), &running));
  kr::Ref<QBASNRef> runningOwned = kr::adopt(running);
  EXPECT_EQ(packed(runningOwned), 50u);
  EXPECT_FALSE(isBundleIdentifierAlreadyRunning(str("com.example.free"), nullptr));
  table.reachable = false;
  EXPECT_FALSE(isBundleIdentifierAlreadyRunning(str("com.example.single"), nullptr)) << "a failed query runs nothing";
}

namespace {

// A clock that moves only when the wait sleeps; the hook runs at every sleep.
struct FakeClock {
  double now = 1000.0;
  double slept = 0;
  std::function<void()> onSleep;
  // Both hooks hold `this`, so the object has to stay in place while they are installed. Time
  // moves by exactly the interval asked for, which lets a wait of several seconds finish at once
  // and `slept` measure it.
  FakeClock() {
    setExitingWaitClockForTesting([this] { return now; }, [this](double s) {
      now += s;
      slept += s;
      if (onSleep) onSleep();
    });
  }
  // Empty functions take the hooks out before the object they point to is gone.
  ~FakeClock() { setExitingWaitClockForTesting({}, {}); }
};

kr::Ref<KRTypeRef> date(double at) { return kr::adopt<KRTypeRef>(KRDateCreate(nullptr, at)); }

}  // namespace

// The item is read as a deadline, but the wait for one copy ends after about 5 s at the latest.
// Starting at 1000, a date of 1002 costs about 2 s, while 4600 is cut off near 1005, as is a plain
// true. The upper bounds leave 0.2 s for the last poll to overshoot.
TEST_F(LocallyLaunched, ExitingCopyWaitIsBoundedPerCopy) {
  struct Case {
    const char* what;
    // Takes the fake clock's time, since a date made from the real clock would be far away from
    // 1000.
    std::function<kr::Ref<KRTypeRef>(double now)> item;
    double least, most;
  };
  const std::vector<Case> cases = {
      {"absent", [](double) { return kr::Ref<KRTypeRef>(); }, 0, 0},
      {"false", [](double) { return kr::Ref<KRTypeRef>(kKRBooleanFalse); }, 0, 0},
      {"another type", [](double) { return kr::Ref<KRTypeRef>(KRSTR("soon")); }, 0, 0},
      {"a past date", [](double now) { return date(now - 1); }, 0, 0},
      {"true kept true", [](double) { return kr::Ref<KRTypeRef>(kKRBooleanTrue); }, 4.9, 5.2},
      {"a date 2 s ahead", [](double now) { return date(now + 2); }, 1.9, 2.2},
      {"a date an hour ahead", [](double now) { return date(now + 3600); }, 4.9, 5.2},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    // Application 60 is then the only copy, so the bounds are those of a single wait.
    table.apps.clear();
    table.put(60, "QBBundlePath", str("/Apps/Tool.app"));
    table.put(60, "QBApplicationDelayLaunchUntilTime", c.item(clock.now));
    delayLaunchOfTresselApplicationWhichMayBeExitingForABit(str("/Apps/Tool.app"));
    EXPECT_GE(clock.slept, c.least) << c.what;
    EXPECT_LE(clock.slept, c.most) << c.what;
  }
}

// Two copies are waiting, and each would cost about 5 s if left alone. A total below 0.5 s shows
// that the wait notices the change at a poll and does not sit out its limit.
TEST_F(LocallyLaunched, ExitingCopyWaitEndsWhenTheCopyExitsOrClearsItsItem) {
  for (int variant = 0; variant < 2; ++variant) {
    FakeClock clock;
    table.apps.clear();
    table.put(61, "QBBundlePath", str("/Apps/Tool.app"));
    table.put(61, "QBApplicationDelayLaunchUntilTime", kKRBooleanTrue);
    table.put(62, "QBBundlePath", str("/Apps/Tool.app"));
    table.put(62, "QBApplicationDelayLaunchUntilTime", kKRBooleanTrue);
    int sleeps = 0;
    clock.onSleep = [&] {
      // Nothing happens at the other sleeps. At the third one both copies change together, so the
      // second has nothing left to wait for when its turn comes.
      if (++sleeps != 3) return;
      // Each copy, in turn, ends its wait after a few polls.
      for (uint32_t low : {61u, 62u}) {
        if (variant == 0) table.apps[low].running = false;
        else table.apps[low].items["QBApplicationDelayLaunchUntilTime"] = kr::Ref<KRTypeRef>(kKRBooleanFalse);
      }
    };
    Log::CaptureSink sink;
    delayLaunchOfTresselApplicationWhichMayBeExitingForABit(str("/Apps/Tool.app"));
    EXPECT_LT(clock.slept, 0.5) << variant;
    // Only a changed item is expected to give this line; in variant 0 the copies exit and their
    // item stays true.
    if (variant == 1) {
      EXPECT_TRUE(qbtest::logged(sink, "exiting wait because key changed from"));
    }
  }
}
