// Check-in, readiness and quitting: the check-in dictionary, the retries of
// an interrupted check-in, what is kept for re-check-in, and the whole path
// over a real quaybelld with application processes.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "SessionProcesses.h"
#include "Support/OtherUser.h"
#include "session/QBApplicationCheckInInternal.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using sessiontest::FakeSessionDaemon;
using sessiontest::SessionWorld;

namespace {

// Builds an owned dictionary from name and value pairs. Values may be temporaries, as in
// number(::getpid()).get(), which die at the end of the caller's statement, so the dictionary has
// to hold its own reference through the value callbacks passed here. A repeated name would keep
// its last value, because entries are set one after another.
kr::Ref<KRDictionaryRef> dictionary(std::initializer_list<std::pair<const char*, KRTypeRef>> entries) {
  KRMutableDictionaryRef d = KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  for (const auto& [k, v] : entries) {
    kr::Ref<KRStringRef> key = kr::adopt(KRStringCreateWithCString(nullptr, k, kKRStringEncodingUTF8));
    KRDictionarySetValue(d, key.get(), v);
  }
  return kr::adopt(static_cast<KRDictionaryRef>(d));
}

// Returns a borrowed value, or null when the key is absent. The result is valid only while the
// dictionary lives, so callers compare it at once and never release it.
KRTypeRef value(KRDictionaryRef d, const char* key) {
  kr::Ref<KRStringRef> name = kr::adopt(KRStringCreateWithCString(nullptr, key, kKRStringEncodingUTF8));
  return KRDictionaryGetValue(d, name.get());
}

// A missing key and a value that is not a string both read as "(none)". A wrong type therefore
// shows up as a failed comparison instead of a bad cast.
std::string text(KRDictionaryRef d, const char* key) {
  KRTypeRef v = value(d, key);
  return v && KRGetTypeID(v) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(v))) : "(none)";
}

kr::Ref<KRNumberRef> number(int64_t n) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &n)); }

// Reads the hexadecimal number after the prefix: "checked in 1a" with the prefix "checked in "
// gives 0x1a, which is 26. The prefix must stand at the very start. Any other line, such as
// "check-in failed", gives 0, so tests take 0 as "no number".
uint64_t packedOf(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0 ? std::stoull(line.substr(prefix.size()), nullptr, 16) : 0;
}

// Whether the daemon takes (1, pid) and (0, low) for the same application.
bool daemonSaysSame(pid_t pid, uint32_t low) { return _QBCompareASNsLong(-1, 1, uint32_t(pid), 0, low) == 0; }

// Resets the process-wide check-in state on entry and again on leaving the scope, so a test that
// ends early at a failed ASSERT still leaves nothing to the next one. Tests declare it after their
// SessionWorld, so its destructor runs while the world still exists.
struct CheckInReset {
  CheckInReset() { reset(); }
  ~CheckInReset() { reset(); }
  static void reset() {
    Quaybell::Session::resetCheckInStateForTesting();
    Quaybell::Session::resetCanonicalASNForTesting();
    Quaybell::Session::setCheckInSleepForTesting(nullptr);
  }
};

}  // namespace

// Runs the completion step alone, without a daemon, over dictionaries that each exercise one rule
// for the type, display name or architecture. The Ref variables must outlive the table, which
// stores only borrowed pointers to them.
TEST(CheckInDictionary, IsCompletedBeforeItIsSent) {
  auto uiElement = dictionary({{"ApplicationType", KRSTR("Weird")}, {"QBUIElement", kKRBooleanTrue}});
  auto empty = dictionary({});
  auto bgOnly = dictionary({{"RZBGOnly", KRSTR("1")}, {"KRBundleName", KRSTR("Plain")}});
  auto extension = dictionary({{"RZExtension", dictionary({}).get()}, {"ApplicationType", KRSTR("Foreground")}});
  auto named = dictionary({{"KRBundleDisplayName", KRSTR("Shown")}, {"KRBundleName", KRSTR("Plain")},
                           {"QBApplicationShouldNotBeRelaunchedByTAL", KRSTR("YES")}});
  auto foreground = dictionary({{"ApplicationType", KRSTR("Foreground")}, {"QBArchitecture", KRSTR("arm64")}});
  const struct {
    const char* name;
    KRDictionaryRef info;
    const char* type;
    const char* displayName;  // null: the executable's name
    const char* architecture;
  } cases[] = {
      {"unknown type with QBUIElement", uiElement.get(), "UIElement", nullptr, "x86_64"},
      {"empty dictionary", empty.get(), "BackgroundOnly", nullptr, "x86_64"},
      {"RZBGOnly read as true", bgOnly.get(), "BackgroundOnly", "Plain", "x86_64"},
      {"an extension", extension.get(), "BackgroundOnly", nullptr, "x86_64"},
      {"display name first", named.get(), "Foreground", "Shown", "x86_64"},
      {"given values kept", foreground.get(), "Foreground", nullptr, "arm64"},
  };
  // The display name falls back to the file name of the running program, so the expected value is
  // read from this test binary rather than written down.
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRMutableDictionaryRef> sent = kr::adopt(Quaybell::Session::copyCompletedCheckInDictionary(c.info, nullptr));
    ASSERT_TRUE(sent);
    EXPECT_EQ(text(sent.get(), "ApplicationType"), c.type);
    EXPECT_EQ(text(sent.get(), "QBDisplayName"), c.displayName ? c.displayName : executable);
    EXPECT_EQ(text(sent.get(), "QBArchitecture"), c.architecture);
    EXPECT_EQ(text(sent.get(), "KRBundleExecutablePath"), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(value(sent.get(), "QBCheckInTime*"));
    // The older type flags must not be sent, even where one of them decided the result: in the
    // first case QBUIElement turns the unknown type "Weird" into "UIElement" and is then gone.
    for (const char* gone : {"QBUIElement", "RZUIElement", "QBBackgroundOnly", "RZBGOnly"}) EXPECT_FALSE(value(sent.get(), gone)) << gone;
  }
  kr::Ref<KRMutableDictionaryRef> ext = kr::adopt(Quaybell::Session::copyCompletedCheckInDictionary(extension.get(), nullptr));
  EXPECT_EQ(text(ext.get(), "QBApplicationOverriddenBackgroundDomainName"), "");
  kr::Ref<KRMutableDictionaryRef> relaunch = kr::adopt(Quaybell::Session::copyCompletedCheckInDictionary(named.get(), nullptr));
  // The pointer comparison shows that the text "YES" was replaced by the boolean constant; a
  // string left as it was would fail here.
  EXPECT_EQ(value(relaunch.get(), "QBApplicationShouldNotBeRelaunchedByTAL"), kKRBooleanTrue);
  // A null dictionary yields null rather than a completed empty one, unlike the "empty dictionary"
  // case above, which becomes BackgroundOnly.
  EXPECT_EQ(Quaybell::Session::copyCompletedCheckInDictionary(nullptr, nullptr), nullptr);
}

// Checks the state derived from QBProcessControlValue. Text matches in any letter case, so
// "throttlememory" gives 1 and "TERMINATE" gives 3. A value that is present but not understood,
// whether text or another type, gives 2, the same as "Suspend".
TEST(CheckInDictionary, ProcessControlStateFollowsItsKeyCaseInsensitively) {
  const struct {
    const char* name;
    KRTypeRef control;
    int expected;  // -1: nothing set
  } cases[] = {{"throttle", KRSTR("throttlememory"), 1}, {"suspend", KRSTR("Suspend"), 2},
               {"terminate", KRSTR("TERMINATE"), 3},    {"none", KRSTR("None"), 0},
               {"unknown text", KRSTR("Sometimes"), 2}, {"not a string", kKRBooleanTrue, 2},
               {"no key, background", nullptr, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null control stands for a dictionary without the key. The type is then BackgroundOnly,
    // because a foreground type has a default of its own, checked after the loop.
    auto info = c.control ? dictionary({{"QBProcessControlValue", c.control}})
                          : dictionary({{"ApplicationType", KRSTR("BackgroundOnly")}});
    // An empty optional means that no state is to be set, which differs from state 0 for "None".
    // Mapping it to -1 keeps the two apart in the comparison.
    std::optional<int> state = Quaybell::Session::processControlStateForCheckIn(info.get());
    EXPECT_EQ(state.value_or(-1), c.expected);
  }
  auto plain = dictionary({{"ApplicationType", KRSTR("Foreground")}});
  // The default depends on who runs the test: nothing is set for root, and state 2 for any other
  // effective user.
  EXPECT_EQ(Quaybell::Session::processControlStateForCheckIn(plain.get()).value_or(-1), ::geteuid() == 0 ? -1 : 2)
      << "a foreground application of an ordinary user is suspended by default";
}

// Each case lets the fake drop a number of check-ins and counts what the client does. With 2 drops
// there are 3 sends and 2 pauses, and the third send succeeds. With 4 drops the client stops after
// its fourth send, returns null and leaves a crash annotation.
TEST(CheckIn, AnInterruptedCheckInIsTriedThreeTimesMoreHalfASecondApart) {
  const struct {
    int drops;          // check-ins the daemon drops before it answers
    size_t sends;       // check-ins sent
    bool checkedIn;
    const char* annotation;  // part of the crash annotation, or ""
  } cases[] = {{0, 1, true, ""}, {2, 3, true, ""}, {3, 4, true, ""},
               {4, 4, false, "received two DWQ_ERROR_CONNECTION_INTERRUPTED"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drops);
    SessionWorld world;
    CheckInReset reset;
    // Each pass starts its own world and fake, so the connection state of the pass before is
    // cleared first.
    Quaybell::Session::resetConnectionStateForTesting();
    std::vector<double> sleeps;
    int dropped = 0;
    FakeSessionDaemon fake(world.serviceName(), [&](dwq_object_t message, dwq_object_t reply) {
      const int64_t command = dwq_dictionary_get_int64(message, "command");
      // The greeting of a new connection is answered normally and never counted as a drop. Every
      // retry needs a new connection, so counting it would spoil the numbers in the table.
      if (command == kQBDWQInitializeConnection) {
        FakeSessionDaemon::greet(reply);
        return FakeSessionDaemon::Action::Answer;
      }
      if (command == 500 && dropped < c.drops) {
        ++dropped;
        return FakeSessionDaemon::Action::Drop;
      }
      dwq_object_t record = dwq_dictionary_create(nullptr, nullptr, 0);
      dwq_dictionary_set_string(record, "ApplicationType", "Foreground");
      dwq_dictionary_set_value(reply, "result", record);
      dwq_dictionary_set_bool(reply, "success", true);
      dwq_release(record);
      return FakeSessionDaemon::Action::Answer;
    });
    // Instead of the retry's pause: wait until the fake has seen the dropped
    // connection end, so that the retry reaches a new one.
    Quaybell::Session::setCheckInSleepForTesting([&](double seconds) {
      // Records the requested pause without sleeping for it, so the test checks the half second by
      // value and runs faster than the real retries would.
      sleeps.push_back(seconds);
      EXPECT_TRUE(qbtest::waitUntil([&] { return fake.peerCount() == 0; })) << "the fake sees the drop";
    });
    auto info = dictionary({{"ApplicationType", KRSTR("Foreground")}, {"KRBundleIdentifier", KRSTR("com.example.retry")}});
    kr::Ref<KRDictionaryRef> result = kr::adopt(_QBApplicationCheckIn(-1, info.get()));
    size_t sent = 0;
    // Counts check-ins only, since the fake also records the greetings of the connections.
    for (int64_t command : fake.commands()) sent += command == 500;
    EXPECT_EQ(sent, c.sends);
    EXPECT_EQ(bool(result), c.checkedIn);
    // One pause lies between two sends and none follows the last, so 4 sends give exactly three
    // entries of 0.5, even when the last one failed too.
    EXPECT_EQ(sleeps, std::vector<double>(c.sends - 1, 0.5));
    if (*c.annotation) {
      EXPECT_NE(Quaybell::Session::currentCrashAnnotation().find(c.annotation), std::string::npos);
    }
    dwq_object_t last = fake.last(500);
    ASSERT_TRUE(last);
    EXPECT_EQ(dwq_get_type(dwq_dictionary_get_value(last, "deathport")), DWQ_TYPE_PORT) << "each check-in carries a death port";
  }
}

// Walks one process through a check-in that keeps nothing, a refused re-check-in, a check-in whose
// information is kept, quitting, and a lookup by pid alone. The steps build on each other's state,
// so their order matters.
TEST(CheckIn, WhatIsKeptDecidesTheReCheckInAndQuittingSendsItsStatus) {
  SessionWorld world;
  CheckInReset reset;
  // Controls whether the fake's record carries the DontReRegister key. The handler captures it by
  // reference, so changing it later alters the following replies.
  bool dontReRegister = true;
  FakeSessionDaemon fake(world.serviceName(), [&](dwq_object_t message, dwq_object_t reply) {
    const int64_t command = dwq_dictionary_get_int64(message, "command");
    if (command == kQBDWQInitializeConnection) FakeSessionDaemon::greet(reply);
    if (command == 500 || command == 505) {
      dwq_object_t record = dwq_dictionary_create(nullptr, nullptr, 0);
      dwq_dictionary_set_string(record, "KRBundleExecutablePath", "/nonexistent/app");
      if (dontReRegister) dwq_dictionary_set_bool(record, "DontReRegister", false);
      dwq_dictionary_set_value(reply, "result", record);
      dwq_release(record);
    }
    // Refusing only 597 makes the re-check-in fall back to a full check-in with 500, which this
    // handler accepts.
    dwq_dictionary_set_bool(reply, "success", command != 597);  // the daemon no longer knows the process
    return FakeSessionDaemon::Action::Answer;
  });
  // "pid" stands beside another key here, so the call is a real check-in. With "pid" alone, as at
  // the end of this test, it becomes a 505 lookup.
  auto info = dictionary({{"ApplicationType", KRSTR("Foreground")}, {"pid", number(::getpid()).get()}});
  kr::Ref<KRDictionaryRef> result = kr::adopt(_QBApplicationCheckIn(-1, info.get()));
  ASSERT_TRUE(result);
  EXPECT_EQ(Quaybell::Session::copyKeptCheckInInformationForTesting(), nullptr) << "DontReRegister false keeps nothing";
  _QBReCheckinApplication();
  dwq_object_t reCheckIn = fake.last(597);
  ASSERT_TRUE(reCheckIn);
  // Nothing was kept, so the re-check-in has no information to send, and neither has the new
  // check-in that follows it.
  EXPECT_FALSE(dwq_dictionary_get_value(reCheckIn, "info"));
  EXPECT_EQ(dwq_get_type(dwq_dictionary_get_value(reCheckIn, "deathport")), DWQ_TYPE_PORT);
  EXPECT_FALSE(dwq_dictionary_get_bool(reCheckIn, "signal"));
  std::vector<int64_t> commands = fake.commands();
  // Guards the call to back() below, which needs a list that is not empty.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands.back(), 500) << "a refused re-check-in checks in anew";
  EXPECT_FALSE(dwq_dictionary_get_value(fake.last(500), "info"));

  // With the information kept, quitting sends the status and releases it.
  dontReRegister = false;
  // The record now lacks DontReRegister, so this check-in keeps its information and the quit below
  // has something to release.
  kr::Ref<KRDictionaryRef> again = kr::adopt(_QBApplicationCheckIn(-1, info.get()));
  kr::Ref<KRDictionaryRef> kept = kr::adopt(Quaybell::Session::copyKeptCheckInInformationForTesting());
  EXPECT_TRUE(kept);
  EXPECT_EQ(_QBApplicationQuitting(-1, _QBGetCurrentApplicationASN(), -1), 0);
  EXPECT_EQ(dwq_dictionary_get_int64(fake.last(590), "exitstatus"), -1);
  // The fake never assigned a number, so the process still goes by its alias: 1 in the high half
  // and the pid in the low half. For pid 4711 (0x1267) that is 0x100001267.
  EXPECT_EQ(dwq_dictionary_get_uint64(fake.last(590), "asn"), (uint64_t(1) << 32) | uint32_t(::getpid()));
  EXPECT_EQ(Quaybell::Session::copyKeptCheckInInformationForTesting(), nullptr);

  // Only "pid": the caller's own record, nothing checked in.
  auto onlyPid = dictionary({{"pid", number(123).get()}});
  kr::Ref<KRDictionaryRef> record = kr::adopt(_QBApplicationCheckIn(-1, onlyPid.get()));
  EXPECT_TRUE(record);
  EXPECT_EQ(fake.commands().back(), 505);
  EXPECT_EQ(dwq_dictionary_get_count(fake.last(505)), 2u) << "505 carries only its command and session";
}

// Covers the error codes: -13056 when no daemon answers, -13054 for session 0 and -50 for a null
// number. The check-in itself reports failure only by returning null.
TEST(CheckIn, WithoutADaemonEveryCallFailsAtOnceWithItsCode) {
  SessionWorld world;  // no daemon
  CheckInReset reset;
  const auto start = std::chrono::steady_clock::now();
  auto info = dictionary({{"ApplicationType", KRSTR("Foreground")}});
  kr::Ref<KRDictionaryRef> result = kr::adopt(_QBApplicationCheckIn(-1, info.get()));
  EXPECT_FALSE(result);
  EXPECT_EQ(_QBSignalApplicationReady(-1, _QBGetCurrentApplicationASN()), -13056);
  EXPECT_EQ(_QBApplicationQuitting(-1, _QBGetCurrentApplicationASN(), 0), -13056);
  // The bound equals one retry pause, so a client that treated a missing daemon as an interruption
  // and paused even once would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(_QBSignalApplicationReady(0, _QBGetCurrentApplicationASN()), -13054);
  EXPECT_EQ(_QBSignalApplicationReady(-1, nullptr), -50);
  EXPECT_EQ(_QBApplicationQuitting(0, _QBGetCurrentApplicationASN(), 0), -13054);
  EXPECT_EQ(_QBApplicationQuitting(-1, nullptr, 0), -50);
  EXPECT_EQ(_QBApplicationCheckIn(0, info.get()), nullptr);
}

// Follows a separate application process through its whole life, from check-in to quitting.
// Quitting comes last because the comparisons and requests before it need the daemon's record.
TEST(CheckIn, ARealDaemonAssignsTheCanonicalNumberThatEveryAliasComparesEqualTo) {
  SessionWorld world;
  world.startDaemon();
  auto app = world.startApplication("app");
  const pid_t pid = std::stoi(app->ask("pid"));
  const std::string line = app->ask("checkin");
  const uint64_t packed = packedOf(line, "checked in ");
  ASSERT_NE(packed, 0u) << line;
  // The assigned number has a zero high half, which sets it apart from the alias form with 1
  // there, and its low half starts at 3 or above.
  EXPECT_EQ(packed >> 32, 0u);
  EXPECT_GE(uint32_t(packed), 3u);
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", (unsigned long long)packed);
  EXPECT_EQ(app->ask(std::string("same ") + hex), "same") << "the application's own aliases are its number";
  EXPECT_TRUE(daemonSaysSame(pid, uint32_t(packed))) << "the daemon ties the process to its number";
  // The counterpart of the check above: this test's own pid must not match, or a daemon that
  // called all numbers equal would pass.
  EXPECT_FALSE(daemonSaysSame(::getpid(), uint32_t(packed)));
  EXPECT_EQ(packedOf(app->ask("checkin"), "checked in "), packed) << "a second check-in keeps the number";
  EXPECT_EQ(packedOf(app->ask("info"), "record "), packed);
  EXPECT_EQ(app->ask("ready"), "status 0");
  EXPECT_EQ(app->ask("modifiers"), "status 0");
  EXPECT_EQ(app->ask("quit -1"), "status 0");
  EXPECT_FALSE(daemonSaysSame(pid, uint32_t(packed))) << "a quit application's record is gone";
}

// Here the application never announces that it quits, so the daemon has to notice the death itself
// and drop the record.
TEST(CheckIn, AKilledApplicationsRecordLeavesTheDaemonAtOnce) {
  SessionWorld world;
  world.startDaemon();
  auto app = world.startApplication("app");
  const pid_t pid = std::stoi(app->ask("pid"));
  const uint64_t packed = packedOf(app->ask("checkin"), "checked in ");
  ASSERT_NE(packed, 0u);
  ASSERT_TRUE(daemonSaysSame(pid, uint32_t(packed)));
  // The clock starts before the kill, so the measured time covers the whole path from the signal
  // to the missing record.
  const auto killed = std::chrono::steady_clock::now();
  app->kill();
  // The wait allows 5 seconds, far more than the bound below, so a record that goes late fails
  // only the timing check, while one that stays fails here too.
  EXPECT_TRUE(qbtest::waitUntil([&] { return !daemonSaysSame(pid, uint32_t(packed)); }, std::chrono::seconds(5)));
  // The daemon hears of the death from the kernel at once (death port and
  // pidfd); the bound leaves room for a loaded machine, not for polling.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(250));
}

// Uses real processes of two users, which only root can start; otherwise the test is skipped.
TEST(CheckIn, APeerCannotCheckInAnotherUsersProcessNorUseAnotherUsersSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an application as another user";
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(65534);
  SessionWorld world(SessionWorld::Instance::System);
  world.startDaemon();
  // Root's process claims the session first; the other user's application
  // in the same session number is refused, and so is a check-in it makes
  // for a process of root's.
  auto rootApp = world.startApplication("app");
  // This must succeed before the other user's application tries, because the refusal below depends
  // on root already holding the session.
  ASSERT_NE(packedOf(rootApp->ask("checkin"), "checked in "), 0u);
  auto other = world.startApplication("app", {}, uid_t(65534));
  EXPECT_EQ(other->ask("checkin"), "check-in failed");
  // In the session the kernel gives it (not one it names), its check-in is
  // served.
  auto elsewhere = world.startApplication("app", {"QB_SECURITY_SESSION="}, uid_t(65534));
  EXPECT_NE(packedOf(elsewhere->ask("checkin"), "checked in "), 0u) << "its own session serves it";
  // The same application was just served for itself, so this failure comes from the process it
  // names and not from its session.
  EXPECT_EQ(elsewhere->ask("claim 1"), "check-in failed") << "pid 1 is root's";
}
