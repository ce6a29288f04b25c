// Launch synchronisation and named connections: announcing a launched
// application, waiting for its check-in, the wake-up message, the UI
// agent's retry schedule, and named listeners between processes.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "SessionProcesses.h"
#include "Support/ProcessState.h"
#include "session/QBApplicationCheckInInternal.h"
#include "session/QBClientToServerConnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

using sessiontest::FakeSessionDaemon;
using sessiontest::SessionWorld;

namespace {

uint64_t packedOf(const std::string& line, const std::string& prefix) {
  // rfind with position 0 matches only at the start of the line, so any other answer of the
  // application gives 0. What follows the prefix is read as hexadecimal: "checked in 1003" gives
  // 0x1003.
  return line.rfind(prefix, 0) == 0 ? std::stoull(line.substr(prefix.size()), nullptr, 16) : 0;
}

kr::Ref<KRDictionaryRef> emptyDictionary() {
  return kr::adopt(static_cast<KRDictionaryRef>(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks)));
}

// Announces the process `pid`; its serial number (packed), 0 on failure.
uint64_t announce(pid_t pid, OSStatus* status = nullptr) {
  kr::Ref<KRDictionaryRef> record;
  const OSStatus s = _RQENotifyServerSideAboutLaunchedApplication(-1, emptyDictionary().get(), -1, nullptr, int(pid), false,
                                                                  record.outParam());
  if (status) *status = s;
  // The result hangs on the record and not on the status: announcing the same process twice gives
  // -13052 and still fills the record with the number. A null record gives 0, which callers must
  // check before they build a serial number from it.
  return record ? _QBASNToUInt64(KRDictionaryGetValue(record.get(), KRSTR("QBASN"))) : 0;
}

FakeSessionDaemon::Answer answeringEverything() {
  return [](dwq_object_t message, dwq_object_t reply) {
    // Only the connection's first command gets the greeting. All other commands get a bare
    // "success", so a call that needs more from the reply, such as an endpoint, comes back
    // empty-handed.
    if (dwq_dictionary_get_int64(message, "command") == kQBDWQInitializeConnection) FakeSessionDaemon::greet(reply);
    dwq_dictionary_set_bool(reply, "success", true);
    return FakeSessionDaemon::Action::Answer;
  };
}

}  // namespace

// The result is a signed 16-bit value, so its bytes end at 26, yet 28 bytes are required. A
// message of 27 bytes holds the whole value and is still refused: the length is checked against
// the full message and not against the field.
TEST(LaunchSync, TheWakeUpMessageCarriesItsResultAtOffset24) {
  uint8_t message[28] = {};
  const int16_t value = -600;
  std::memcpy(message + 24, &value, 2);
  EXPECT_EQ(Quaybell::Session::waitResultOfMessage(message, 28), std::optional<int16_t>(-600));
  EXPECT_EQ(Quaybell::Session::waitResultOfMessage(message, 27), std::nullopt) << "too short: the result stays 0";
}

TEST(LaunchSync, AWaitEndsWhenTheAnnouncedApplicationChecksInOrDies) {
  SessionWorld world;
  world.startDaemon();
  auto app = world.startApplication("app");
  const pid_t pid = std::stoi(app->ask("pid"));
  // Starts at 1 so that the 0 checked below can only have been written by the call.
  OSStatus status = 1;
  const uint64_t announced = announce(pid, &status);
  ASSERT_EQ(status, 0);
  ASSERT_NE(announced, 0u);
  kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreateWithUInt64(nullptr, announced));
  // The thread borrows asn by reference. The future is declared after asn and so destroyed first,
  // and the destructor of a std::async future waits for its thread; an early return through ASSERT
  // therefore never releases the number under a running wait.
  std::future<OSStatus> waited = std::async(std::launch::async, [&] { return _QBWaitForApplicationCheckIn(-1, asn.get()); });
  // The application is announced but has not been told to check in, so the call has to be blocked
  // still. A wait that returned at once would show up here as ready.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "waits for the check-in";
  EXPECT_EQ(packedOf(app->ask("checkin"), "checked in "), announced) << "the check-in takes the announced number";
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waited.get(), 0);
  EXPECT_EQ(_QBWaitForApplicationCheckIn(-1, asn.get()), 0) << "already checked in: no wait";
  // Announcing a process that already has a number gives that same number back, together with the
  // status -13052.
  EXPECT_EQ(announce(pid, &status), announced);
  EXPECT_EQ(status, -13052);

  // An application that dies before it checks in ends the wait with -1.
  auto doomed = world.startApplication("app");
  const uint64_t second = announce(std::stoi(doomed->ask("pid")));
  ASSERT_NE(second, 0u);
  kr::Ref<QBASNRef> secondASN = kr::adopt(_QBASNCreateWithUInt64(nullptr, second));
  // 0 stands for "the thread has not started"; no thread has that id. The poll below looks at the
  // thread's state only after the id is stored, and the store comes right before the call that is
  // to block.
  std::atomic<pid_t> waiter{0};
  std::future<OSStatus> dying = std::async(std::launch::async, [&] {
    waiter = ::gettid();
    return _QBWaitForApplicationCheckIn(-1, secondASN.get());
  });
  // The application dies while the wait is under way: the waiting thread
  // sleeps in the kernel, on the daemon's answer.
  EXPECT_TRUE(qbtest::waitUntil([&] { return waiter != 0 && qbtest::threadSleeps(waiter); }));
  doomed->kill();
  ASSERT_EQ(dying.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(dying.get(), -1);
  kr::Ref<QBASNRef> unknown = kr::adopt(_QBASNCreate(nullptr, 0, 0xfffffff0));
  EXPECT_EQ(_QBWaitForApplicationCheckIn(-1, unknown.get()), -1) << "the daemon knows no such application";
}

// The application stays alive and is never asked to check in, so neither of the two other ends of
// a wait can occur and only the limit can end this one.
TEST(LaunchSync, AWaitThatRunsOutOfTimeIsAnErrorNotASuccess) {
  SessionWorld world;
  world.startDaemon();
  auto app = world.startApplication("app");
  const uint64_t announced = announce(std::stoi(app->ask("pid")));
  ASSERT_NE(announced, 0u);
  kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreateWithUInt64(nullptr, announced));
  // The limit is in seconds and has to be in place before the wait begins. The check of the wait
  // is an EXPECT, so the reset to 0 is reached even if it fails, and the short limit does not leak
  // into later tests.
  Quaybell::Session::setCheckInWaitLimitForTesting(0.2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_QBWaitForApplicationCheckIn(-1, asn.get()), -1);
  Quaybell::Session::setCheckInWaitLimitForTesting(0);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 10 ms of slack under the 200 ms limit. The upper bound shows that the
  // short limit ended the wait, not some longer one.
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(LaunchSync, RequestsCarryOnlyTheKeysTheyMay) {
  SessionWorld world;
  // The fake takes the daemon's place under the world's service name. last(n) hands back the
  // latest request with command n, which lets the test inspect what was sent without any real
  // application: 4242 need not be a running process.
  FakeSessionDaemon fake(world.serviceName(), answeringEverything());
  kr::Ref<KRDictionaryRef> record;
  (void)_RQENotifyServerSideAboutLaunchedApplication(-1, emptyDictionary().get(), -1, nullptr, 4242, true, record.outParam());
  dwq_object_t launched = fake.last(600);
  ASSERT_TRUE(launched);
  EXPECT_FALSE(dwq_dictionary_get_value(launched, "executableFD")) << "no descriptor for -1";
  EXPECT_EQ(dwq_dictionary_get_uint64(launched, "pid"), 4242u);
  EXPECT_TRUE(dwq_dictionary_get_bool(launched, "rbExitNotification"));

  const int64_t uidValue = 501;
  kr::Ref<KRNumberRef> uid = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &uidValue));
  dwq_connection_t listener = dwq_connection_create(nullptr, dispatch::Queue());
  dwq_connection_set_event_handler(listener, [](dwq_object_t) {});
  dwq_connection_activate(listener);
  EXPECT_EQ(_QBRegisterNamedDWQConnection(7, KRSTR("vxuiagent"), uid.get(), listener), 0);
  dwq_object_t registered = fake.last(596);
  ASSERT_TRUE(registered);
  // The expectation depends on who runs the test: as root the key must be present, as an ordinary
  // user it must be absent, although the same uid is passed in both cases.
  EXPECT_EQ(bool(dwq_dictionary_get_value(registered, "connectionuid")), ::geteuid() == 0) << "only root names a user";
  EXPECT_EQ(dwq_dictionary_get_int64(registered, "connectionsessionID"), 7);
  EXPECT_STREQ(dwq_dictionary_get_string(registered, "connectionname"), "vxuiagent");
  EXPECT_EQ(dwq_get_type(dwq_dictionary_get_value(registered, "connectionendpoint")), DWQ_TYPE_ENDPOINT);

  dwq_connection_t none = _QBCreateVXUIConnectionForLaunching(0, KRSTR("vxuiagent"), uid.get());
  EXPECT_EQ(none, nullptr) << "the fake answers no endpoint";
  dwq_object_t asked = fake.last(595);
  ASSERT_TRUE(asked);
  EXPECT_EQ(dwq_dictionary_get_int64(asked, "connectionuid"), 501) << "asking names the user regardless";
  // The session was passed as 0 here and the key is left out, while the registration above passed
  // 7 and carried it.
  EXPECT_FALSE(dwq_dictionary_get_value(asked, "connectionsessionID"));

  // 1024 characters take 1025 bytes as a C string with its terminating zero.
  const std::string longName(1024, 'n');
  kr::Ref<KRStringRef> name = kr::adopt(KRStringCreateWithCString(nullptr, longName.c_str(), kKRStringEncodingUTF8));
  (void)_QBCreateVXUIConnectionForLaunching(0, name.get(), nullptr);
  EXPECT_FALSE(dwq_dictionary_get_value(fake.last(595), "connectionname")) << "a name that does not fit is left out";
  EXPECT_EQ(_QBRegisterNamedDWQConnection(0, nullptr, nullptr, listener), -50);
  dwq_connection_cancel(listener);
  dwq_release(listener);
}

TEST(LaunchSync, ANamedListenerIsReachedFromAnotherProcessThroughTheDaemon) {
  SessionWorld world;
  world.startDaemon();
  std::atomic<int> heard{0};
  dwq_connection_t listener = dwq_connection_create(nullptr, dispatch::Queue());
  dwq_connection_set_event_handler(listener, [&heard](dwq_object_t peer) {
    // Events other than a new peer connection can reach this handler too; they are ignored.
    if (dwq_get_type(peer) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_set_event_handler(peer, [&heard, peer](dwq_object_t message) {
      if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
      // Counted before the reply is sent, so once the application reports its answer the count is
      // already 1 and can be read without waiting.
      ++heard;
      dwq_object_t reply = dwq_dictionary_create_reply(message);
      dwq_dictionary_set_int64(reply, "cmd-answer", 7);
      dwq_connection_send_message(peer, reply);
      dwq_release(reply);
    });
    // The peer is resumed only after its handler is set, so no message can arrive while there is
    // nothing to take it.
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
  // An ASSERT, because the application looks the name up through the daemon: without the
  // registration "reach vxuiagent" could not succeed.
  ASSERT_EQ(_QBRegisterNamedDWQConnection(0, KRSTR("vxuiagent"), nullptr, listener), 0);
  auto app = world.startApplication("app");
  EXPECT_EQ(app->ask("reach vxuiagent"), "answered 7");
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(app->ask("reach nobody"), "no connection");
  dwq_connection_cancel(listener);
  dwq_release(listener);
}

TEST(LaunchSync, TheAgentRetriesElevenTimesAtMostWithGrowingDelays) {
  SessionWorld world;  // no daemon and no agent: every attempt fails
  std::vector<double> delays;
  Quaybell::Session::setAgentRegistrationSchedulerForTesting(
      [&](double delay, std::function<void()> attempt) {
        // Runs each retry at once instead of after its delay, so all of them happen nested inside
        // the one call below, and no time passes.
        delays.push_back(delay);
        attempt();
      });
  EXPECT_FALSE(Quaybell::Session::registerVXUIConnectionWithQuaybelld(::geteuid(), 10, 0.05));
  // The scheduler writes to the local delays, so it is taken out before the ASSERT that may leave
  // the test.
  Quaybell::Session::setAgentRegistrationSchedulerForTesting(nullptr);
  ASSERT_EQ(delays.size(), 10u) << "ten retries after the first attempt";
  // Each delay is 1.5 times the one before: 0.05, 0.075, 0.1125 and so on, up to about 1.92
  // seconds for the tenth.
  double expected = 0.05;
  for (double delay : delays) {
    EXPECT_NEAR(delay, expected, 1e-12);
    expected *= 1.5;
  }
  EXPECT_NEAR(delays[1], 0.075, 1e-12);
  EXPECT_NEAR(delays[2], 0.1125, 1e-12);
}

TEST(LaunchSync, LaunchModifiersArePostedForAKnownApplicationOnly) {
  SessionWorld world;
  world.startDaemon();
  auto modifiers = emptyDictionary();
  kr::Ref<QBASNRef> unknown = kr::adopt(_QBASNCreate(nullptr, 0, 0xfffffff0));
  EXPECT_EQ(_QBPostLaunchModifiers(-1, unknown.get(), modifiers.get()), -600);
  EXPECT_EQ(_QBPostLaunchModifiers(-1, nullptr, modifiers.get()), -50);
  EXPECT_EQ(_QBPostLaunchModifiers(-1, unknown.get(), nullptr), -50);
  // Differs from the first call only in the 0 for the session, and gives -13054 instead of -600:
  // the session is refused before the unknown application is noticed.
  EXPECT_EQ(_QBPostLaunchModifiers(0, unknown.get(), modifiers.get()), -13054);
}
