// Launch modifiers, serial-number allocation, ending applications and
// starting stopped ones, with real child processes.
#include "ChildProcess.h"
#include "FakeSessionTable.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Quaybell/launch/QBLaunchSession.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBMetaInformation.h"
#include "Source/session/SessionProcesses.h"
#include "Support/LogCapture.h"
#include "System/AuditToken.h"
#include "launch/QBLaunchModifiers.h"
#include "launch/QBLaunchSessionReads.h"
#include "launch/QBLaunchStart.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBReconnection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

using launchtest::FakeSessionTable;
using launchtest::asn;

namespace {

// Returning a set makes the comparisons independent of the order in which the dictionary hands out
// its entries.
std::set<std::string> keysOf(KRDictionaryRef d) {
  std::set<std::string> keys;
  KRDictionaryApplyBlock(d, [&](const void* k, const void*) {
    keys.insert(std::string(kr::utf8(static_cast<KRStringRef>(k))));
    return true;
  });
  return keys;
}

using launchtest::Child;

kr::Ref<KRNumberRef> number(int64_t v) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)); }

// Wraps the raw bytes of the token, the form in which the session records below hold it under
// "QBAuditToken".
kr::Ref<KRDataRef> tokenData(const audit_token_t& token) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&token), sizeof token));
}

}  // namespace

TEST(LaunchModifiers, FlagsGiveTheirKeys) {
  struct Case {
    uint32_t flags;
    std::set<std::string> keys;
  };
  // Some flags interact. 0x300000 combines 0x100000 and 0x200000, and hiding the application wins
  // over hiding the others, so a single key results. 0x1000 and 0x2000000 are two ways to the same
  // stopped key.
  const std::vector<Case> cases = {
      {0x0, {}},
      {0x1, {"QBLaunchAsync"}},
      {0x11, {}},  // the defaults plus another bit are no longer the defaults
      {0x10011, {"QBLaunchAsync"}},
      {0x200, {"QBLaunchDoNotBringFrontmost"}},
      {0x80000, {"QBLaunchNewCopy"}},
      {0x1000, {"QBLaunchStopped"}},
      {0x2000000, {"QBLaunchStopped"}},
      {0x800000, {"QBLaunchModifiersLaunchedBecauseOfPersistence"}},
      {0x100000, {"QBLaunchedHidden"}},
      {0x200000, {"QBLaunchAndHideOthers"}},
      {0x300000, {"QBLaunchedHidden"}},
      {0x100, {"QBLaunchModifierDoNotAddToRecentApplications"}},
  };
  for (const Case& c : cases) {
    kr::Ref<KRMutableDictionaryRef> m = kr::adopt(Quaybell::Launch::createLaunchModifiers(c.flags, 0, nullptr));
    ASSERT_TRUE(m);
    // The whole key set is compared, so a flag that adds an unexpected key fails as surely as one
    // that adds none.
    EXPECT_EQ(keysOf(m), c.keys) << std::hex << c.flags;
    KRDictionaryApplyBlock(m, [&](const void*, const void* v) {
      // Compares with the shared true object by address; a number 1 would not pass.
      EXPECT_EQ(v, kKRBooleanTrue) << std::hex << c.flags;
      return true;
    });
  }
}

TEST(LaunchModifiers, ReferenceConstantIsASignedNumberAndZeroAddsNothing) {
  kr::Ref<KRMutableDictionaryRef> m = kr::adopt(Quaybell::Launch::createLaunchModifiers(0, -7, nullptr));
  int64_t value = 0;
  ASSERT_TRUE(KRNumberGetValue(static_cast<KRNumberRef>(KRDictionaryGetValue(m, _kQBLaunchModifierRefConKey)),
                               kKRNumberSInt64Type, &value));
  EXPECT_EQ(value, -7);
  // A reference constant of zero leaves its key out, so a reader can't tell zero from none given.
  kr::Ref<KRMutableDictionaryRef> none = kr::adopt(Quaybell::Launch::createLaunchModifiers(0, 0, nullptr));
  EXPECT_EQ(KRDictionaryGetCount(none), 0);
}

TEST(AllocatePSN, RealDaemonHandsOutDistinctNumbersAndAForbiddenProcessGetsNone) {
  sessiontest::SessionWorld world;
  world.startDaemon();
  kr::Ref<QBASNRef> first = kr::adopt(_QBAllocatePSN(-1));
  kr::Ref<QBASNRef> second = kr::adopt(_QBAllocatePSN(-1));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The high half of the packed number is zero, so the two numbers can differ only in their low 32
  // bits.
  EXPECT_EQ(_QBASNToUInt64(first) >> 32, 0u);
  EXPECT_NE(_QBASNToUInt64(first), _QBASNToUInt64(second));
  // A refused allocation returns null, which leaves nothing to adopt or release.
  EXPECT_FALSE(_QBAllocatePSN(0)) << "a session resolving to 0";

  Log::CaptureSink sink;
  // This status holds for the whole process. It is set back to 0 below and the connection state is
  // reset, or later tests would be kept from the daemon too.
  _QBSetApplicationQuaybellServerConnectionStatus(kQBServerConnectionStatusDoNotConnectToServerMask, nullptr);
  EXPECT_FALSE(_QBAllocatePSN(-1));
  EXPECT_TRUE(qbtest::logged(sink, "allocated PSN is :")) << "logged also when none was made";
  _QBSetApplicationQuaybellServerConnectionStatus(0, nullptr);
  Quaybell::Session::resetConnectionStateForTesting();
}

TEST(KillApplication, SignalsARealChildByItsRecordedPid) {
  struct Case {
    uint32_t options;
    int signal;
  };
  // Each case needs a child of its own, since the first signal already ends the process.
  for (const Case c : {Case{0, SIGTERM}, Case{kQBKillApplicationUseSIGKILL, SIGKILL}}) {
    FakeSessionTable table;
    table.install();
    Child child;
    table.put(5, "pid", number(child.pid));
    EXPECT_EQ(_QBKillApplication(-1, asn(5), c.options), 0);
    EXPECT_EQ(child.endingSignal(), c.signal) << c.options;
  }
}

TEST(KillApplication, InvalidPidsAndArgumentsSendNothing) {
  FakeSessionTable table;
  table.install();
  Log::CaptureSink sink;
  // The record is well formed and the number readable, but process 1 is refused even with the
  // SIGKILL option.
  table.put(6, "pid", number(1));
  EXPECT_EQ(_QBKillApplication(-1, asn(6), kQBKillApplicationUseSIGKILL), -50) << "never process 1";
  EXPECT_TRUE(qbtest::logged(sink, "_QBKillApplication(), no valid pid for application"));
  table.put(7, "pid", launchtest::str("1234"));
  EXPECT_EQ(_QBKillApplication(-1, asn(7), 0), -50) << "a pid of the wrong type";
  EXPECT_EQ(_QBKillApplication(-1, asn(8), 0), -50) << "no pid at all";
  EXPECT_TRUE(qbtest::logged(sink, "_QBKillApplication(), Unable to determine pid of application"));
  EXPECT_EQ(_QBKillApplication(-1, nullptr, 0), -50);
  // Application 6 would give -50 for its pid, as above. Getting -13054 instead shows that the
  // session is judged before the pid is looked at.
  EXPECT_EQ(_QBKillApplication(0, asn(6), 0), -13054);
}

TEST(KillApplication, AuditTokenOfAnotherProcessProtectsTheChild) {
  FakeSessionTable table;
  table.install();
  Child child;
  // The pid is right throughout this test; only the token changes. A pid can be reused by an
  // unrelated process, and the token is what tells the two apart.
  table.put(9, "pid", number(child.pid));
  std::optional<audit_token_t> self = sys::auditTokenForSelf();
  ASSERT_TRUE(self);
  table.put(9, "QBAuditToken", tokenData(*self));  // names this process, not the child
  // The token and the pid name different processes, so the call reports ESRCH and sends no signal.
  EXPECT_EQ(_QBKillApplication(-1, asn(9), 0), ESRCH);
  EXPECT_TRUE(child.runsUnsignalled()) << "the child still runs";

  std::optional<audit_token_t> own = sys::auditTokenForPid(child.pid);
  ASSERT_TRUE(own);
  // Replaces the token in the same record with the child's own. Nothing else changes, so the
  // success that follows is due to the token alone.
  table.put(9, "QBAuditToken", tokenData(*own));
  EXPECT_EQ(_QBKillApplication(-1, asn(9), 0), 0);
  EXPECT_EQ(child.endingSignal(), SIGTERM);
}

TEST(StartLaunchedApplication, ContinuesAStoppedChild) {
  // The child begins stopped, and the information passed on holds nothing but its pid, which is
  // enough to continue it.
  Child child(true);
  kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItem(_kQBPIDKey, number(child.pid)));
  EXPECT_EQ(_QBStartLaunchedApplication(-1, info), 0);
  EXPECT_TRUE(child.continued());
}

TEST(StartLaunchedApplication, BadInformationAndVanishedProcesses) {
  int tries = 0;
  // Stands in for the pause between retries, so the failing start below isn't slowed by real
  // waiting. The lambda refers to a local variable and therefore has to be replaced before the
  // test returns.
  Quaybell::Launch::setStartRetryPauseForTesting([&] { ++tries; });
  EXPECT_EQ(_QBStartLaunchedApplication(-1, nullptr), -50);
  kr::Ref<KRDictionaryRef> empty = kr::adopt(KRDictionaryCreateWithItem(KRSTR("other"), number(5)));
  EXPECT_EQ(_QBStartLaunchedApplication(-1, empty), -50);
  kr::Ref<KRDictionaryRef> one = kr::adopt(KRDictionaryCreateWithItem(_kQBPIDKey, number(1)));
  EXPECT_EQ(_QBStartLaunchedApplication(-1, one), -50) << "never process 1";

  pid_t gone = ::fork();
  // Leaves with _exit so that the forked copy doesn't run the test program's exit handlers or
  // flush its buffered output a second time.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The child has been reaped by now. An unreaped one would keep its pid and still accept signals,
  // and the start could seem to succeed.
  kr::Ref<KRDictionaryRef> dead = kr::adopt(KRDictionaryCreateWithItem(_kQBPIDKey, number(gone)));
  EXPECT_EQ(_QBStartLaunchedApplication(-1, dead), -10810) << "a failure is never reported as a start";
  // Puts back the engine's own pause between retries.
  Quaybell::Launch::setStartRetryPauseForTesting([] { ::usleep(10000); });
}

TEST(StartApplicationIfNecessary, ClearsOnlyABooleanStoppedState) {
  FakeSessionTable table;
  table.install();
  // Three applications, three situations: 10 holds a real boolean, 11 the number 1, and 12 has no
  // entry at all. Only 10 may cause a write.
  table.put(10, "QBStoppedState", kKRBooleanTrue);
  table.put(11, "QBStoppedState", number(1));
  Quaybell::Launch::startApplicationIfNecessary(asn(10), KRSTR("Tool"));
  Quaybell::Launch::startApplicationIfNecessary(asn(11), KRSTR("Tool"));
  Quaybell::Launch::startApplicationIfNecessary(asn(12), KRSTR("Tool"));
  // Asserted, not merely expected, because the next line reads the first write.
  ASSERT_EQ(table.writes.size(), 1u) << "a number or an absent item is not a stopped state";
  EXPECT_EQ(table.writes[0], std::make_pair(10u, std::string("QBStoppedState")));
  // Read back through the same table, which shows that the write cleared the state and didn't just
  // touch the item.
  EXPECT_FALSE(Quaybell::Launch::applicationIsStopped(asn(10)));
}

TEST(StartApplicationIfNecessary, SerialNumberReadIsTyped) {
  kr::Ref<QBASNRef> a = asn(3);
  kr::Ref<KRDictionaryRef> d = kr::adopt(KRDictionaryCreateWithItem(KRSTR("asn"), a));
  // The copy is owned by the caller and adopted here. A value of another type or a missing
  // dictionary gives null, so the calls below have nothing to release.
  kr::Ref<QBASNRef> copy = kr::adopt(Quaybell::Launch::KRDictionaryCopyValueAsQBASN(d, KRSTR("asn")));
  EXPECT_EQ(_QBASNToUInt64(copy), 3u);
  kr::Ref<KRDictionaryRef> wrong = kr::adopt(KRDictionaryCreateWithItem(KRSTR("asn"), number(3)));
  EXPECT_FALSE(Quaybell::Launch::KRDictionaryCopyValueAsQBASN(wrong, KRSTR("asn")));
  EXPECT_FALSE(Quaybell::Launch::KRDictionaryCopyValueAsQBASN(nullptr, KRSTR("asn")));
}

// Without a table of its own the engine's session seam is the session
// client: what the test process checks in with a real quaybelld is what the
// engine reads back, and what it sets reaches the daemon.
TEST(LaunchSessionReads, TheDefaultsReachARealDaemon) {
  Quaybell::Session::refuseToBeReconnectionHelperForTesting(true);  // this test's daemon keeps its session
  sessiontest::SessionWorld world;
  world.startDaemon();
  // The daemon starts as a separate process, so the test waits until it answers before checking
  // in.
  ASSERT_TRUE(world.waitUntilAnswering());
  // An empty set of reads removes any table an earlier test installed and brings the defaults
  // back.
  Quaybell::Launch::setSessionReadsForTesting({});
  const Quaybell::Launch::SessionReads& reads = Quaybell::Launch::sessionReads();

  const void* keys[] = {KRSTR("ApplicationType"), KRSTR("KRBundleIdentifier")};
  const void* values[] = {KRSTR("Foreground"), KRSTR("com.example.launchseam")};
  kr::Ref<KRDictionaryRef> info = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRDictionaryRef> record = kr::adopt(_QBApplicationCheckIn(-1, info.get()));
  ASSERT_TRUE(record);
  // Borrowed from record, which has to stay alive for as long as self is used below.
  const auto self = static_cast<QBASNRef>(KRDictionaryGetValue(record.get(), _kQBASNKey));
  ASSERT_TRUE(self);

  EXPECT_TRUE(reads.isRunning(-1, self));
  kr::Ref<KRArrayRef> running = kr::adopt(reads.copyRunning(-1));
  ASSERT_TRUE(running);
  // Looks for this process among the running applications without counting them, so other entries
  // in the list do no harm.
  EXPECT_TRUE(KRArrayContainsValue(running.get(), KRRangeMake(0, KRArrayGetCount(running.get())), self));
  kr::Ref<KRTypeRef> type = kr::adopt(reads.copyItem(-1, self, _kQBApplicationTypeKey));
  EXPECT_TRUE(type && KREqual(type.get(), KRSTR("Foreground")));

  // The path is written through one read-write seam and looked up through another, so the lookup
  // succeeds only if the session took the new value.
  EXPECT_EQ(reads.setItem(-1, self, KRSTR("KRBundleExecutablePath"), KRSTR("/opt/seam/bin/seam")), 0);
  kr::Ref<KRArrayRef> byPath = kr::adopt(reads.copyWithPath(-1, KRSTR("/opt/seam/bin/seam")));
  ASSERT_TRUE(byPath);
  EXPECT_EQ(KRArrayGetCount(byPath.get()), 1);
  EXPECT_TRUE(KREqual(KRArrayGetValueAtIndex(byPath.get(), 0), self));
  // A path that matches nothing gives null and not an empty array, so the result has to be tested
  // before it is counted.
  EXPECT_EQ(reads.copyWithPath(-1, KRSTR("/nowhere")), nullptr);

  // Only the presence of an answer is checked, not the number itself.
  kr::Ref<KRTypeRef> count = kr::adopt(reads.copyMetaItem(-1, _kQBApplicationCountKey));
  EXPECT_TRUE(count) << "the session's meta-information answers";
}
