// The connections to the UI agent, against the real qbagent: the greeting
// that admits a connection, the set that keeps it, the hook through which
// handler changes reach it, and audit tokens forwarded to and from it.
#include "AgentProcess.h"
#include "Support/SignalProcess.h"
#include "SessionProcesses.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRURL.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Quaybell/open/QBRemoteOpenCall.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "session/QBClientToServerConnection.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/tables/ScopedHooks.h"
#include "binding/QBAgentServices.h"
#include "session/QBAgentConnection.h"
#include "tables/QBSecurityServices.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using sessiontest::AgentProcess;

const char* const kTokenService = "com.example.test.tokens";
// Written into tokens as the pid, so that a forwarded token can be told from the real sender's
// identity.
constexpr pid_t kForgedPID = 4242;

// The start of the line the agent records for a greeting, for example "cmd=98 peer=310" from
// process 310.
std::string greetingFrom(pid_t pid) { return "cmd=98 peer=" + std::to_string(pid); }

// The connection comes back without a handler and not activated. The caller owns it and must
// release it.
dwq_connection_t agentClient() {
  return dwq_connection_create_mach_service(kQBStratabaseUIAgentDWQName, dispatch::Queue(), 0);
}

// A test's own service base, which every connection of the test reaches.
struct ServiceBase {
  // The folder must be declared before the variable that points at it: members are built in this
  // order and destroyed in reverse.
  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"QBD_SERVICE_BASE", dir.path().c_str()};
};

// The process's set of admitted connections lives as long as the process,
// so one test takes it through every step.
TEST(AgentConnection, GreetedOnceKeptAndReachedThroughTheHook) {
  // Declared before the agent, so that the agent is killed and waited for before its folder object
  // goes away.
  ServiceBase base;
  AgentProcess agent(base.dir.path());
  // Not released by this test, unlike the connections that come from agentClient.
  dwq_connection_t connection = _QBAgentGetConnection();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(agent.waitForQuestion(greetingFrom(::getpid())));
  EXPECT_EQ(_QBAgentGetConnection(), connection) << "a member of the set serves";
  EXPECT_TRUE(_QBAgentSetConnection(connection)) << "adopting it again";
  EXPECT_EQ(Quaybell::agentServices()._QBAgentGetConnection(), connection) << "the hook is the set";

  // Binding's change of the "http" handler reaches the real agent, which
  // does not carry it out.
  EXPECT_EQ(_QBSetSchemeHandler(KRSTR("http"), KRSTR("com.example.Browser"), true, _kQBVersionNumberNull), -4);
  // The space after the 8 keeps the prefix from matching a longer command number. The whole line
  // is then compared, so a new or reordered field in the record breaks this test.
  EXPECT_EQ(agent.waitForQuestion("cmd=8 "),
            "cmd=8 peer=" + std::to_string(::getpid()) +
                " bundleidentifier=\"com.example.Browser\" remove=false scheme=\"http\" waitUntilDone=true");
  // Counted last, so that it covers both reads of the connection, the second adoption, the hook
  // and the handler change.
  EXPECT_EQ(agent.count("cmd=98 "), 1u) << "one greeting for all of it";
}

// The policy answers the greeting with status 1. The agent still records the question, so the
// refusal is a reply and not a failure to reach it.
TEST(AgentConnection, ARefusedGreetingCancelsTheConnection) {
  ServiceBase base;
  AgentProcess agent(base.dir.path(), "<dict><key>GreetingStatus</key><integer>1</integer></dict>");
  dwq_connection_t connection = agentClient();
  EXPECT_FALSE(_QBAgentSetConnection(connection));
  EXPECT_TRUE(agent.waitForQuestion(greetingFrom(::getpid())));
  // The reason is a copy that the caller frees; free accepts null, so the clean-up also holds when
  // the expectation fails.
  char* reason = dwq_connection_copy_invalidation_reason(connection);
  EXPECT_NE(reason, nullptr) << "cancelled";
  std::free(reason);
  dwq_release(connection);
  EXPECT_FALSE(_QBAgentSetConnection(nullptr));
}

// The fresh service base holds no agent, and it keeps the test from reaching one that serves
// elsewhere.
TEST(AgentConnection, NoAgentAdmitsNothing) {
  ServiceBase base;
  dwq_connection_t connection = agentClient();
  EXPECT_FALSE(_QBAgentSetConnection(connection)) << "the greeting's reply is an error";
  dwq_release(connection);
}

// Quaybell's quarantine question, with the caller's token and languages, is
// answered by the agent's policy: refused without one.
TEST(AgentConnection, QuarantineQuestionsAnsweredByPolicy) {
  // An empty policy starts the agent without --policy, which gives -128; the second case takes its
  // 0 from the policy file.
  const struct {
    const char* policy;
    int64_t verdict;
  } cases[] = {{"", -128}, {"<dict><key>QuarantineVerdict</key><integer>0</integer></dict>", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // Each case gets its own folder and so an empty question log. With a shared one,
    // waitForQuestion could return the line of the case before.
    ServiceBase base;
    AgentProcess agent(base.dir.path(), c.policy);
    dwq_connection_t connection = agentClient();
    ASSERT_TRUE(_QBAgentSetConnection(connection));
    dwq_object_t question = dwq_dictionary_create(nullptr, nullptr, 0);
    dwq_dictionary_set_int64(question, "cmd", kQBAgentCommandResolveQuarantine);
    audit_token_t token{};
    // Word 5 of an audit token holds the pid, so setting it alone is enough for the agent to
    // record 4242.
    token.val[5] = kForgedPID;
    _QBAgentSetAuditToken(question, "callingAuditToken", &token);
    _QBAgentMessageAddPreferredLanguages(question);
    dwq_dictionary_set_uint64(question, "flags", 0x10000);
    dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, question);
    dwq_release(question);
    // Checked before the status is read, because a failed send gives a reply of another type.
    ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY);
    EXPECT_EQ(dwq_dictionary_get_int64(reply, kQBAgentStatusKey), c.verdict);
    dwq_release(reply);
    std::optional<std::string> line = agent.waitForQuestion("cmd=1 ");
    ASSERT_TRUE(line);
    // The test does not fix the preferred languages, so it looks for single fields instead of
    // comparing the line. The space after 4242 rules out a longer pid; the flags 0x10000 appear in
    // decimal as 65536.
    EXPECT_NE(line->find(" callingAuditToken=token:4242 "), std::string::npos) << *line;
    EXPECT_NE(line->find(" flags=65536"), std::string::npos) << *line;
    dwq_connection_cancel(connection);
    dwq_release(connection);
  }
}

// Unsigned, qbagent is not the UI agent, and it knows that from its start: a
// remote open (cmd 3), which only the agent may carry out, is refused with
// -54 whoever sends it, the library's own open among them, and the agent goes
// on answering every other question.
TEST(AgentConnection, AnUnsignedAgentRefusesRemoteOpensAndGoesOnServing) {
  ServiceBase base;
  AgentProcess agent(base.dir.path(), "<dict><key>QuarantineVerdict</key><integer>0</integer></dict>");
  const auto ask = [](const std::function<void(dwq_object_t)>& fill) {
    dwq_connection_t connection = agentClient();
    dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
    dwq_connection_activate(connection);
    dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
    fill(message);
    dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, message);
    dwq_release(message);
    dwq_connection_cancel(connection);
    dwq_release(connection);
    return reply;
  };
  const struct {
    const char* what;
    std::function<void(dwq_object_t)> fill;
  } messages[] = {
      {"a call that is no archive",
       [](dwq_object_t m) {
         dwq_dictionary_set_int64(m, "cmd", kQBAgentCommandRemoteOpen);
         dwq_dictionary_set_data(m, "call", "junk", 4);
       }},
      {"a message without a call",
       [](dwq_object_t m) {
         dwq_dictionary_set_int64(m, "cmd", kQBAgentCommandRemoteOpen);
         dwq_dictionary_set_bool(m, "getconnection", true);
       }},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.what);
    dwq_object_t reply = ask(m.fill);
    ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY) << "the agent answered";
    EXPECT_FALSE(dwq_dictionary_get_bool(reply, "success"));
    EXPECT_EQ(dwq_get_type(dwq_dictionary_get_value(reply, "error")), DWQ_TYPE_DATA) << "the archived error";
    dwq_release(reply);
  }
  // A plain open of the library: the call is archived and sent, and its
  // error is the agent's refusal.
  kr::Ref<_QBRemoteOpenCall> open = _QBRemoteOpenCall::init();
  open->setInRoleMask(14);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(open->invokeWithError(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -54);

  // Still serving: the process runs and answers a consent question.
  EXPECT_EQ(qbtest::signalProcess(agent.pid(), 0), 0);
  dwq_object_t consent = ask([](dwq_object_t m) { dwq_dictionary_set_int64(m, "cmd", kQBAgentCommandResolveQuarantine); });
  ASSERT_EQ(dwq_get_type(consent), DWQ_TYPE_DICTIONARY);
  EXPECT_EQ(dwq_dictionary_get_int64(consent, kQBAgentStatusKey), 0);
  dwq_release(consent);
  EXPECT_EQ(agent.count("cmd=3 "), 3u) << "each remote open was recorded";
}

// ---- Tokens forwarded by the agent ------------------------------------------------

// token-sender: connects to kTokenService and sends {"callingAuditToken":
// the forged token's words, QBTEST_TOKEN_WORDS of them}, then says "sent".
int runTokenSender() {
  // The test that starts this role must set the variable, as the count comes from nowhere else.
  const size_t words = size_t(std::atoi(std::getenv("QBTEST_TOKEN_WORDS")));
  dwq_connection_t connection = dwq_connection_create_mach_service(kTokenService, dispatch::Queue(), 0);
  dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
  dwq_connection_activate(connection);
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_object_t token = dwq_array_create(nullptr, 0);
  // The pid sits at index 5, so a token cut to seven words still carries it. A refusal of that
  // token is then about its length, not about a missing pid.
  for (size_t i = 0; i < words; ++i) dwq_array_append_uint64(token, i == 5 ? kForgedPID : 0);
  dwq_dictionary_set_value(message, "callingAuditToken", token);
  // The message is sent after this release, so it has to hold its own reference to the array.
  dwq_release(token);
  // Waits for the listener's reply, so "sent" is printed only after the listener has handled the
  // message.
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, message);
  dwq_release(message);
  dwq_release(reply);
  dbprocess::say("sent");
  // Stays in the command loop, so that the process does not exit right after "sent" while the test
  // still compares its pid.
  dbprocess::serveCommands([](const std::string&, std::istringstream&) {});
  return 0;
}
const bool gRoles = dbprocess::registerRoles({{"token-sender", &runTokenSender}});

// The listener asks _QBAgentGetAuditToken whom each message stands for. The forged pid may come
// out only if the sender is the signed agent copy and the token is whole; otherwise the sender's
// own pid must.
TEST(AgentTokens, AForwardedTokenCountsOnlyFromTheAgent) {
  ServiceBase base;
  // The signed copy is made from this test program, not from qbagent, so it knows the
  // "token-sender" role and can be started as a child.
  signtest::TestTrustStore trust;
  const std::string agentProgram =
signtest::signedAgentCopyOfThisProgram(trust).string();
  ASSERT_FALSE(agentProgram.empty());

  // The handlers below run outside the test's thread and hold these by reference, so seen is
  // touched only under the lock.
  std::mutex lock;
  std::condition_variable changed;
  std::optional<pid_t> seen;
  dwq_connection_t listener =
      dwq_connection_create_mach_service(kTokenService, dispatch::Queue(), DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  // The listener's events bring new peers, and each gets a message handler of its own before it is
  // resumed.
  dwq_connection_set_event_handler(listener, [&](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    // The peer is captured by value because the local variable ends with the outer handler, while
    // messages arrive later.
    dwq_connection_set_event_handler(peer, [&, peer](dwq_object_t message) {
      if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
      audit_token_t token{};
      _QBAgentGetAuditToken(peer, message, "callingAuditToken", &token);
      {
        std::lock_guard<std::mutex> guard(lock);
        seen = audit_token_to_pid(token);
      }
      changed.notify_all();
      // The sender blocks until this reply arrives. It goes out after seen is set, so by the time
      // of "sent" the result is there.
      dwq_object_t reply = dwq_dictionary_create_reply(message);
      dwq_connection_send_message(peer, reply);
      dwq_release(reply);
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);

  const struct {
    const char* name;
    bool fromAgent;
    int words;
    bool forwarded;
  } cases[] = {
      {"agent, whole token", true, 8, true},
      {"agent, seven words", true, 7, false},
      {"other process, whole token", false, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared before the next sender starts; otherwise the pid of the case before would satisfy
      // the wait at once.
      std::lock_guard<std::mutex> guard(lock);
      seen.reset();
    }
    // Both choices run the same code, since /proc/self/exe is this test program, so only the
    // signed copy's identity differs between the first and third cases.
    dbprocess::Child sender("token-sender", {"QBTEST_TOKEN_WORDS=" + std::to_string(c.words)}, std::nullopt,
                            c.fromAgent ? agentProgram : "/proc/self/exe");
    ASSERT_TRUE(sender.waitFor("sent"));
    std::unique_lock<std::mutex> guard(lock);
    // The predicate also covers a value set before the wait began, when no further notification
    // would come.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return seen.has_value(); }));
    EXPECT_EQ(*seen, c.forwarded ? kForgedPID : sender.pid());
  }
  dwq_connection_cancel(listener);
  dwq_release(listener);
}

// ---- The agent's own services --------------------------------------------------------

kr::Ref<KRURLRef> fileURL(const fs::path& path) {
  // Kept in a local because the call is given a bare pointer and a length into this text.
  const std::string text = path.string();
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                                           KRIndex(text.size()), false));
}

TEST(AgentServices, RiskOfAURLByItsExtension) {
  // The fake levels make the outcome independent of the real type tables: 3 and 6 must count as
  // risky and 2 must not, so the limit lies above 2 and no higher than 3.
  Quaybell::SecurityServices fakes;
  fakes._QBGetFileTypeRiskLevel = [](KRStringRef type, KRStringRef extension) -> int32_t {
    if (type) return -1;  // the extension alone is asked
    const std::string_view text = kr::utf8(extension);
    return text == "app" ? 3 : text == "exe" ? 6 : 2;
  };
  qbtest::ScopedHooks<Quaybell::SecurityServices> installed(fakes);
  const struct {
    const char* path;
    bool risky;
  } cases[] = {{"/tmp/Tool.app", true}, {"/tmp/setup.exe", true}, {"/tmp/notes.txt", false}, {"/tmp/README", false}};
  for (const auto& c : cases) EXPECT_EQ(_QBAgentCheckRiskLevelForURL(fileURL(c.path).get()), c.risky) << c.path;
  EXPECT_FALSE(_QBAgentCheckRiskLevelForURL(nullptr));
}

TEST(AgentServices, DisplayNameOfAnItem) {
  testsupport::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file exists with its content
  // before its name is asked for.
  std::ofstream(dir.path() / "Report.txt") << "x";
  KRStringRef name = nullptr;
  ASSERT_EQ(_QBAgentCopyDisplayNameWithLanguageCode(fileURL(dir.path() / "Report.txt").get(), KRSTR("de"), &name), 0);
  // Taken over at once, because the variable is passed again below and the first string would
  // otherwise lose its owner.
  kr::Ref<KRStringRef> owned = kr::adopt(name);
  ASSERT_TRUE(owned);
  // Only the first six letters are compared, so "Report" and "Report.txt" both pass, whether or
  // not the extension is shown.
  EXPECT_EQ(kr::utf8(owned.get()).substr(0, 6), "Report");
  // The variable still holds the earlier pointer, so finding null afterwards proves that a failed
  // call clears it.
  EXPECT_NE(_QBAgentCopyDisplayNameWithLanguageCode(nullptr, nullptr, &name), 0);
  EXPECT_EQ(name, nullptr);
}

}  // namespace

namespace {

// qbagent offers itself to the session's quaybelld as "vxuiagent": a client
// that asks the daemon for that connection reaches the agent.
TEST(AgentWithSessionDaemon, RegistersAsTheNamedConnection) {
  Quaybell::Session::resetConnectionStateForTesting();
  sessiontest::SessionWorld world;
  world.startDaemon();
  AgentProcess agent(world.path() / "services");
  dwq_connection_t connection = nullptr;
  qbtest::waitUntil([&] { return (connection = _QBCreateVXUIConnectionForLaunching(-1, KRSTR("vxuiagent"), nullptr)) != nullptr; });
  ASSERT_NE(connection, nullptr) << "the agent registered";
  dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
  dwq_connection_activate(connection);
  dwq_object_t greeting = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(greeting, "cmd", kQBAgentCommandGreeting);
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, greeting);
  dwq_release(greeting);
  ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY);
  EXPECT_EQ(dwq_dictionary_get_int64(reply, kQBAgentStatusKey), 0);
  dwq_release(reply);
  EXPECT_TRUE(agent.waitForQuestion(greetingFrom(::getpid())));
  dwq_connection_cancel(connection);
  dwq_release(connection);
}

}  // namespace
