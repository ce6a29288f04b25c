// What a process of another user may and may not do with the machine-wide
// quaybelld: root's session, applications, subscriptions and tokens stay
// root's; the other user's own session serves it.
//
// Role "raw" sends requests as a hostile peer would, with whatever keys it
// likes, over the library's connection:
//   send <cmd> <session> [key:type:value ...]  "success <0|1> error <n> errno <n>", then " result <n>"
//                                              for an integer result and " session <n>" for a
//                                              token's session; or "no reply"
//   wire <cmd> <session> [key:type:value ...]  as "send", with the session number on the wire as
//                                              given (-1, -2 too), not as the library stamps it
//   post <cmd> <session> [key:type:value ...]  sent without reply: "sent"
//   restore <session> <pid> <low>              599 handing back one record: as "send"
//   setsid                                     a process session of its own, before the first
//                                              request: "session <the session the kernel gives it>"
// Types: i int64, u uint64 (decimal or 0x…), s string, e an empty dictionary,
// t a token "id,session,pid,asn".
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/session/QBNotifications.h"
#include "Platform/Security/SigningTestSupport.h"
#include "SessionProcesses.h"
#include "Support/OtherUser.h"
#include "System/SecuritySession.h"
#include "session/QBClientToServerConnection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

using sessiontest::SessionWorld;

namespace {

constexpr uid_t kOtherUser = 65534;

void setTyped(dwq_object_t message, const std::string& item) {
  const size_t first = item.find(':'), second = item.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return;
  const std::string key = item.substr(0, first), type = item.substr(first + 1, second - first - 1),
                    value = item.substr(second + 1);
  if (type == "i") {
    dwq_dictionary_set_int64(message, key.c_str(), std::stoll(value, nullptr, 0));
  } else if (type == "u") {
    dwq_dictionary_set_uint64(message, key.c_str(), std::stoull(value, nullptr, 0));
  } else if (type == "s") {
    dwq_dictionary_set_string(message, key.c_str(), value.c_str());
  } else if (type == "e" || type == "t") {
    dwq_object_t dictionary = dwq_dictionary_create(nullptr, nullptr, 0);
    if (type == "t") {
      std::istringstream fields(value);
      std::string field;
      for (const char* name : {"tokenIdentifier", "session", "pid", "asn"})
        if (std::getline(fields, field, ',')) dwq_dictionary_set_int64(dictionary, name, std::stoll(field));
    }
    dwq_dictionary_set_value(message, key.c_str(), dictionary);
    dwq_release(dictionary);
  }
}

std::string answerOf(dwq_object_t reply) {
  if (dwq_get_type(reply) != DWQ_TYPE_DICTIONARY) return "no reply";
  std::string answer = "success " + std::to_string(int(dwq_dictionary_get_bool(reply, "success"))) + " error " +
                       std::to_string(dwq_dictionary_get_int64(reply, "error")) + " errno " +
                       std::to_string(dwq_dictionary_get_int64(reply, "errno"));
  if (dwq_get_type(dwq_dictionary_get_value(reply, "result")) == DWQ_TYPE_INT64)
    answer += " result " + std::to_string(dwq_dictionary_get_int64(reply, "result"));
  if (dwq_object_t token = dwq_dictionary_get_dictionary(reply, "token"))
    answer += " session " + std::to_string(dwq_dictionary_get_int64(token, "session"));
  return answer;
}

int runRawPeer() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    if (command == "setsid") {
      ::setsid();
      dbprocess::say("session " + std::to_string(sys::kernelSessionOf(0)));
    } else if (command == "send" || command == "post" || command == "wire") {
      int64_t number = 0, session = 0;
      arguments >> number >> session;
      dwq_object_t message = createQBMessage(uint64_t(number));
      for (std::string item; arguments >> item;) setTyped(message, item);
      QBClientToServerConnection server{QBSessionID(session)};
      if (command == "wire") {
        dwq_dictionary_set_int64(message, "session", session);
        dwq_object_t reply =
            server.connection ? dwq_connection_send_message_with_reply_sync(server.connection, message) : nullptr;
        dbprocess::say(answerOf(reply));
        if (reply) dwq_release(reply);
      } else if (command == "post") {
        server.send(message);
        dbprocess::say("sent");
      } else {
        dwq_object_t reply = server.sendWithReply(message);
        dbprocess::say(answerOf(reply));
        dwq_release(reply);
      }
      dwq_release(message);
    } else if (command == "restore") {
      int64_t session = 0, pid = 0;
      std::string low;
      arguments >> session >> pid >> low;
      dwq_object_t record = dwq_dictionary_create(nullptr, nullptr, 0);
      dwq_dictionary_set_uint64(record, "asn", std::stoull(low, nullptr, 0));
      dwq_dictionary_set_int64(record, "pid", pid);
      dwq_object_t applications = dwq_array_create(&record, 1);
      dwq_object_t blob = dwq_dictionary_create(nullptr, nullptr, 0);
      dwq_dictionary_set_int64(blob, "session", session);
      dwq_dictionary_set_value(blob, "applications", applications);
      dwq_object_t message = createQBMessage(599, "blob", blob);
      QBClientToServerConnection server{QBSessionID(session)};
      dwq_object_t reply = server.sendWithReply(message);
      dbprocess::say(answerOf(reply));
      for (dwq_object_t o : {reply, message, blob, applications, record}) dwq_release(o);
    } else if (command != "end") {
      dbprocess::say("unknown command " + command);
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"raw", &runRawPeer}});

struct TokenFields {
  long long identifier = 0, session = 0, pid = 0, asn = 0;
};

// The number of a "session <n>" line; empty for another line.
std::string sessionOf(const std::string& line) { return line.rfind("session ", 0) == 0 ? line.substr(8) : ""; }

TokenFields parseToken(const std::string& line) {
  TokenFields f;
  std::istringstream in(line.rfind("token ", 0) == 0 ? line.substr(6) : std::string());
  in >> f.identifier >> f.session >> f.pid >> f.asn;
  return f;
}

}  // namespace

TEST(QuaybelldTrust, AnotherUsersProcessMayUseItsOwnSessionButNothingOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(kOtherUser);
  SessionWorld world(SessionWorld::Instance::System);
  world.startDaemon();
  QB_SKIP_UNLESS_USER_CAN_REACH(kOtherUser, (world.path() / "services").string());

  // Root's side: an application in session 424242 (which makes the session
  // root's), its token, and a subscription of this process to the session.
  auto rootApp = world.startApplication("token-app");
  ASSERT_EQ(rootApp->ask("checkin"), "checked in");
  const std::string tokenLine = rootApp->ask("token");
  const TokenFields token = parseToken(tokenLine);
  ASSERT_NE(token.identifier, 0) << tokenLine;
  ASSERT_NE(token.asn, 0);
  const std::string rootPid = std::to_string(rootApp->pid()), rootLow = std::to_string(token.asn);
  const std::string tokenText = std::to_string(token.identifier) + "," + std::to_string(token.session) + "," +
                                rootPid + "," + rootLow;
  std::atomic<int> heard{0};
  const void* receiver = _QBScheduleNotificationOnQueueWithBlock(
      -1, nullptr, dispatch::Queue::serial("trust.receiver"),
      [&heard](QBNotificationCode code, double, const void*, QBASNRef, QBSessionID, const void*) {
        if (code == kQBNotifyApplicationVisualNotification) ++heard;
      });
  ASSERT_TRUE(receiver);
  const QBNotificationCode codes[] = {kQBNotifyApplicationVisualNotification};
  ASSERT_EQ(_QBModifyNotification(receiver, 1, codes, 0, nullptr, nullptr, nullptr), 0);

  // The other user: one process that names root's session number, one in
  // the session the kernel gives it.
  auto intruder = world.startApplication("raw", {}, kOtherUser);
  auto neighbour = world.startApplication("raw", {"QB_SECURITY_SESSION="}, kOtherUser);
  const std::string own = sessionOf(neighbour->ask("setsid"));
  ASSERT_FALSE(own.empty());

  const std::string refused = "success 0 error -54";
  const std::string unknownToken = "success 0 error -50";
  struct Case {
    const char* what;
    std::string request;
    std::string answer;  // the reply's beginning
  } cases[] = {
      // Root's session is not the other user's to read or change.
      {"the page of root's session", "send 110 424242", refused},
      {"meta information of root's session", "send 200 424242", refused},
      {"setting meta information of root's session", "send 210 424242 info:e:", refused},
      {"root's front application", "send 300 424242", refused},
      {"root's running applications", "send 310 424242", refused},
      {"root's applications front to back", "send 320 424242", refused},
      {"a subscription to root's session", "send 410 424242 clientid:u:1", refused},
      {"a post into root's session", "send 450 " + own + " requestedsession:i:424242 code:u:769", refused},
      {"a token in root's session", "send 1000 424242", refused},
      {"handing back root's session", "restore 424242 " + rootPid + " 0x7770", refused},
      // Root's applications: neither read nor acted for, from its own session.
      {"root's application's information", "send 360 " + own + " asn:u:" + rootLow, refused},
      {"root's application's launch modifiers", "send 370 " + own + " asn:u:" + rootLow, refused},
      {"posting modifiers for root's application", "send 380 " + own + " asn:u:" + rootLow + " modifiers:e:", refused},
      {"changing root's application's information", "send 510 " + own + " asn:u:" + rootLow + " info:e:", refused},
      {"root's application is ready", "send 520 " + own + " asn:u:" + rootLow, refused},
      {"root's application quits", "send 590 " + own + " asn:u:" + rootLow + " exitstatus:i:0", refused},
      {"announcing root's process", "send 600 " + own + " pid:u:" + rootPid, refused},
      {"waiting for root's application", "send 610 " + own + " asn:u:" + rootLow, refused},
      {"the event listener of root's application", "send 1110 " + own + " asn:u:" + rootLow + " timeout:i:0", refused},
      {"the event listener of root's process", "send 1110 " + own + " pid:i:" + rootPid + " timeout:i:0", refused},
      {"a named connection kept for root", "send 595 " + own + " connectionname:s:vxuiagent connectionuid:i:0", refused},
      // Root's token does not exist for the other user.
      {"donating root's token", "send 1010 " + own + " token:t:" + tokenText, unknownToken},
      {"checking root's token", "send 1020 " + own + " token:t:" + tokenText + " pid:i:" + rootPid, unknownToken},
      {"invalidating root's token", "send 1030 " + own + " tokenIdentifier:u:" + std::to_string(token.identifier),
       unknownToken},
      // Its own session serves it.
      {"its own front application", "send 300 " + own, "success 1"},
      {"its own running applications", "send 310 " + own, "success 1"},
      {"a token of its own", "send 1000 " + own, "success 1"},
      {"a post into its own session", "send 450 " + own + " requestedsession:i:" + own + " code:u:769", "success 1"},
      {"handing back its own session with a record of root's process", "restore " + own + " " + rootPid + " 0x7771",
       "success 1"},
      {"handing back its own session with a record of its own process",
       "restore " + own + " " + std::to_string(neighbour->pid()) + " 0x7772", "success 1"},
      // What the hand-back took: its own process, not root's.
      {"the restored record of root's process", "send 360 " + own + " asn:u:0x7771", "success 0 error -600"},
      {"the restored record of its own process", "send 360 " + own + " asn:u:0x7772", "success 1"},
  };
  for (const Case& c : cases) {
    auto& peer = c.request.find(" 424242") != std::string::npos ? intruder : neighbour;
    const std::string answer = peer->ask(c.request);
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.what << ": " << c.request << " answered " << answer;
  }

  // Comparing serial numbers tells a user nothing of another user's
  // applications: a process ID of one compares as a number, never as the
  // application it runs; its own, and root's for root, resolve.
  auto rootPeer = world.startApplication("raw");
  const std::string neighbourPid = std::to_string(neighbour->pid());
  const auto pidForm = [](const std::string& pid) { return std::to_string((1ull << 32) + std::stoull(pid)); };
  const struct {
    const char* what;
    dbprocess::Child* peer;
    std::string first, second;
    bool same;
  } comparisons[] = {
      {"root's process against root's serial number, by the other user", neighbour.get(), pidForm(rootPid), rootLow,
       false},
      {"root's bare process ID against root's serial number, by the other user", neighbour.get(), rootPid, rootLow,
       false},
      {"its own process against its own serial number", neighbour.get(), pidForm(neighbourPid), "0x7772", true},
      {"root's process against root's serial number, by root", rootPeer.get(), pidForm(rootPid), rootLow, true},
      {"the other user's process against its serial number, by root", rootPeer.get(), pidForm(neighbourPid), "0x7772",
       true},
  };
  for (const auto& c : comparisons) {
    const std::string answer = c.peer->ask("send 130 -1 asn1:u:" + c.first + " asn2:u:" + c.second);
    ASSERT_EQ(answer.rfind("success 1 error 0 errno 0 result ", 0), 0u) << c.what << ": " << answer;
    EXPECT_EQ(answer.substr(answer.rfind(' ') + 1) == "0", c.same) << c.what << ": " << answer;
  }

  // Unscheduling subscriptions it does not own changes nothing: the
  // identifiers are small numbers, so it tries them all.
  for (int id = 1; id <= 64; ++id) EXPECT_EQ(neighbour->ask("post 420 " + own + " id:u:" + std::to_string(id)), "sent");
  ASSERT_EQ(neighbour->ask("send 300 " + own).rfind("success 1", 0), 0u) << "its requests were handled in order";

  // Root's state is as it was: its subscription still hears a post, its
  // token is still valid for its application, its application still there.
  EXPECT_EQ(_QBSendNotification(-1, kQBNotifyApplicationVisualNotification, nullptr, nullptr, 0), 0);
  qbtest::waitUntil([&] { return heard.load() != 0; });
  EXPECT_EQ(heard.load(), 1) << "only root's own post reached root's subscription";
  EXPECT_EQ(rootApp->ask("valid " + std::to_string(token.identifier) + " " + std::to_string(token.session) + " " +
                         rootPid + " " + rootLow + " " + rootPid),
            "status 0");
  EXPECT_EQ(_QBUnscheduleNotificationFunction(receiver), 0);
}

namespace {

size_t openDescriptors(pid_t pid) {
  std::error_code error;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

}  // namespace

// A peer that names one fresh session number after another would make a
// session (with its page, a memfd, and its settings) for each: a non-root
// peer of the machine-wide instance works in the session the kernel gives it,
// so every fresh number is refused and costs the daemon nothing, while root
// is not held to it; the peer's own session keeps working.
TEST(QuaybelldTrust, AUserCannotMakeSessionsWithoutBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(kOtherUser);
  SessionWorld world(SessionWorld::Instance::System);
  world.startDaemon();
  QB_SKIP_UNLESS_USER_CAN_REACH(kOtherUser, (world.path() / "services").string());
  const pid_t daemon = world.daemonPid();
  ASSERT_GT(daemon, 0);

  auto peer = world.startApplication("raw", {"QB_SECURITY_SESSION="}, kOtherUser);
  const std::string own = sessionOf(peer->ask("setsid"));
  ASSERT_FALSE(own.empty());
  ASSERT_EQ(peer->ask("send 300 " + own).rfind("success 1", 0), 0u);
  const size_t before = openDescriptors(daemon);

  // Every family that keys state by session number would make one when it
  // is new: the page, the meta information read, the meta information set.
  const char* const makers[] = {"send 110 ", "send 200 ", "send 210 "};
  const auto request = [&](int i) {
    return std::string(makers[i % 3]) + std::to_string(700000 + i) + (i % 3 == 2 ? " info:e:" : "");
  };
  for (int i = 0; i < 80; ++i) {
    const std::string answer = peer->ask(request(i));
    EXPECT_EQ(answer.rfind("success 0 error -54", 0), 0u) << request(i) << " answered " << answer;
  }
  // A handing-back helper may not make one either.
  EXPECT_EQ(peer->ask("restore 790000 " + std::to_string(peer->pid()) + " 0x7790").rfind("success 0 error -54", 0),
            0u);
  EXPECT_LE(openDescriptors(daemon), before + 2) << "refusals cost the daemon no descriptors";

  // The user's own session still works.
  EXPECT_EQ(peer->ask("send 300 " + own).rfind("success 1", 0), 0u);
  EXPECT_EQ(peer->ask("send 110 " + own).rfind("success 1", 0), 0u);
  EXPECT_EQ(peer->ask("send 210 " + own + " info:e:").rfind("success 1", 0), 0u);

  // Root is not capped.
  auto rootPeer = world.startApplication("raw");
  for (int i = 0; i < 60; ++i) {
    const std::string number = std::to_string(800000 + i);
    EXPECT_EQ(rootPeer->ask("send 110 " + number).rfind("success 1", 0), 0u) << "root's session " << number;
  }
}

// Session numbers are no secret (every process's shows in `ps -o sid`): in
// the machine-wide instance a process of a user works in the session the
// kernel gives it, so another user can neither take that number first nor
// lock its owner out; -1 and -2 name the caller's own, and root may name any.
TEST(QuaybelldTrust, ASessionIsTheOneTheKernelGivesNotTheOneAMessageNames) {
  constexpr uid_t kOwner = 65533;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as two other users";
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(kOtherUser);
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(kOwner);
  // A program of the owner's entitled to act in other sessions, signed by a
  // key the daemon trusts (it reads the store named before it starts).
  signtest::TestTrustStore trust;
  ::chmod(trust.dir.path().c_str(), 0755);
  const std::string launcher =
      signtest::signedCopyOfThisProgram(
          trust, "Launcher", "com.example.Launcher",
          signtest::entitlements({{"com.orvane.private.quaybell.allowedtolaunchinothersessions", kKRBooleanTrue}})
              .get())
          .string();
  ASSERT_FALSE(launcher.empty());
  SessionWorld world(SessionWorld::Instance::System);
  world.startDaemon();
  QB_SKIP_UNLESS_USER_CAN_REACH(kOtherUser, (world.path() / "services").string());
  QB_SKIP_UNLESS_USER_CAN_REACH(kOwner, (world.path() / "services").string());
  QB_SKIP_UNLESS_USER_CAN_REACH(kOwner, launcher);

  // Each user's process in a session of its own, as a login gives one.
  auto owner = world.startApplication("raw", {"QB_SECURITY_SESSION="}, kOwner);
  auto other = world.startApplication("raw", {"QB_SECURITY_SESSION="}, kOtherUser);
  auto entitled = dbprocess::startRole("raw", {"QB_SECURITY_SESSION="}, kOwner, launcher);
  auto root = world.startApplication("raw");
  const std::string owners = sessionOf(owner->ask("setsid")), others = sessionOf(other->ask("setsid")),
                    entitleds = sessionOf(entitled->ask("setsid"));
  ASSERT_FALSE(owners.empty());
  ASSERT_FALSE(others.empty());
  if (owners == others || owners == entitleds)
    GTEST_SKIP() << "the kernel gives the users' processes one session (the login's audit session " << owners
                 << "), so none has a session of its own";

  const std::string refused = "success 0 error -54";
  const struct {
    const char* what;
    dbprocess::Child* peer;
    std::string request;
    std::string answer;  // the reply's beginning
  } cases[] = {
      // In order: the other user goes first.
      {"naming the owner's unused number", other.get(), "send 110 " + owners, refused},
      {"checking in there", other.get(), "send 500 " + owners + " info:e:", refused},
      {"naming a number nobody uses", other.get(), "send 110 777777", refused},
      {"its own number", other.get(), "send 300 " + others, "success 1"},
      {"-1 names its own", other.get(), "wire 1000 -1", "success 1 error 0 errno 0 session " + others},
      {"-2 names its own", other.get(), "wire 1000 -2", "success 1 error 0 errno 0 session " + others},
      // The owner then comes to its session, which nobody took.
      {"the owner checking in", owner.get(), "send 500 " + owners + " info:e:", "success 1"},
      {"the owner's -1", owner.get(), "wire 1000 -1", "success 1 error 0 errno 0 session " + owners},
      {"the owner naming the other user's session", owner.get(), "send 310 " + others, refused},
      {"the owner naming its other session, unentitled", owner.get(), "send 310 " + entitleds, refused},
      // An entitled process of the owner's may name the owner's sessions that
      // exist, and no other.
      {"an entitled process naming its user's session", entitled.get(), "send 310 " + owners, "success 1"},
      {"an entitled process naming another user's session", entitled.get(), "send 310 " + others, refused},
      {"an entitled process naming a session nobody has", entitled.get(), "send 110 999999", refused},
      // Root may name any session, the owner's and a new one alike.
      {"root naming the owner's session", root.get(), "send 310 " + owners, "success 1"},
      {"root naming a new one", root.get(), "send 110 888888", "success 1"},
  };
  for (const auto& c : cases) {
    const std::string answer = c.peer->ask(c.request);
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.what << ": " << c.request << " answered " << answer;
  }
}
