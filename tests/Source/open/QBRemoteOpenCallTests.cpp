// The remote open call between real processes (OpenWorld.h): this process
// (an ordinary one) opens through an agent, which runs the local open for it
// and launches the fixture application.
//
// Two agents serve here:
// - qbagent itself, signed as the UI agent, for what the program does with
//   command 3: the messages it refuses and the peers it turns away;
// - "remote-agent", a role of this program signed as the UI agent, whose
//   request path is the small fake of OpenProcessesTests (every item's
//   handler is the fixture, events are sent as they are); its handler search
//   says "launcher pid=<pid> platform=<p> sdk=<s>" for each request, so the
//   test sees what the agent made of the caller.
// Roles "deferring-client" (asks the agent to open a document once it has
// exited: "defer <path>" says "deferred <status>") and "cross-user-client"
// ("open" sends one open as another user on a connection to the root
// agent and says "opened <status>").
#include "OpenWorld.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "OrvaneEvent/OVTransport.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/launch/QBLauncherOptions.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBRemoteOpenCall.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "Support/OtherUser.h"
#include "base/QBSecureCoding.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "session/QBReconnection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace Quaybell::Open;

kr::Ref<KRURLRef> fileURL(const fs::path& path) {
  return kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, false));
}

std::string pathOf(KRURLRef url) {
  kr::Ref<KRStringRef> path = url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : nullptr;
  return path ? std::string(kr::utf8(path.get())) : std::string();
}

kr::Ref<KRArrayRef> itemsOf(const std::vector<kr::Ref<KRURLRef>>& urls) {
  const kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& u : urls) KRArrayAppendValue(a.get(), u.get());
  return a;
}

std::string bookmark(const fs::path& path) { return "bmrk=" + fs::canonical(path).string(); }

OSStatus statusOf(const kr::Ref<const RZError>& error) { return error ? _QBGetOSStatusFromRZError(error.get()) : 0; }

// ---- The fake agent ---------------------------------------------------------------------

KRMutableArrayRef entriesOf(QBOpenState* s, QBBundleID unit) {
  const void* key = reinterpret_cast<const void*>(uintptr_t(unit));
  auto entries = static_cast<KRMutableArrayRef>(const_cast<void*>(KRDictionaryGetValue(s->handlers.get(), key)));
  if (entries) return entries;
  const kr::Ref<KRMutableArrayRef> made = kr::adopt(KRArrayCreateMutable(nullptr, 0, nullptr));
  KRDictionarySetValue(s->handlers.get(), key, made.get());
  return made.get();
}

// The real request path but for the handler search, the application node and
// annotate-and-send.
void installFixtureRequestPath(QBBundleID fixture) {
  RoutingCalls calls;
  installRequestPathCalls(calls);
  calls.findHandler = [fixture](QBOpenState* s, KRIndex i) {
    const _QBLauncherOptions* launcher = s->launcherOptions.get();
    KRURLRef url = s->urls && i < KRArrayGetCount(s->urls.get())
                       ? static_cast<KRURLRef>(KRArrayGetValueAtIndex(s->urls.get(), i))
                       : nullptr;
    dbprocess::say("launcher pid=" + std::to_string(launcher ? launcher->launcherPID() : -1) +
                   " platform=" + std::to_string(launcher ? launcher->launcherPlatform() : 0) +
                   " sdk=" + std::to_string(launcher ? launcher->launcherSDKVersion() : 0) + " item=" +
                   fs::path(pathOf(url)).filename().string());
    KRArrayAppendValue(entriesOf(s, fixture), reinterpret_cast<const void*>(uintptr_t(i)));
    return OSStatus(0);
  };
  calls.addHandlerToOpenState = [](QBOpenState* s, KRIndex i, bool isApplication, FSNode* node, const QBBinding&) {
    const QBBundleID unit = s->appBundleID;
    KRArrayAppendValue(entriesOf(s, unit), reinterpret_cast<const void*>(
                                               isApplication ? (uintptr_t(i) | kQBOpenStateApplicationEntry) : uintptr_t(i)));
    if (isApplication && node)
      KRDictionarySetValue(s->handlerAppNodes.get(), reinterpret_cast<const void*>(uintptr_t(unit)), node);
    return OSStatus(0);
  };
  calls.createAppNode = [](const QBApplicationParameters_V1* p, kr::Ref<FSNode>* out, kr::Ref<const RZError>* e) {
    if (p->applicationURL) *out = FSNode::alloc()->initWithURL(p->applicationURL, 0, e);
    return !p->applicationURL || *out;
  };
  calls.annotateAndSendWithOptions = [](OrvaneEvent* event, const OVDesc*, const audit_token_t*, uint32_t, KRTypeRef,
                                        kr::Ref<const RZError>*) {
    return OVSendMessage(event, nullptr, kOVSendNoReply, 120) == 0;
  };
  setRoutingCalls(std::move(calls));
}

int runAgent() {
  if (!launchtest::useTaskmere()) return 3;
  installFixtureRequestPath(QBBundleID(std::strtoull(std::getenv("QBTEST_FIXTURE_UNIT"), nullptr, 10)));
  static dispatch::Queue questions = dispatch::Queue::serial("test.agent");
  static dispatch::Queue opens = dispatch::mainQueue();
  dwq_connection_t listener = dwq_connection_create_mach_service(kQBStratabaseUIAgentDWQName, questions,
                                                                 DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  dwq_connection_set_event_handler(listener, [](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    dwq_connection_set_event_handler(peer, [peer](dwq_object_t message) {
      if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
      if (dwq_dictionary_get_int64(message, "cmd") == kQBAgentCommandRemoteOpen) {
        dwq_connection_t connection = dwq_retain(peer);
        dwq_object_t call = dwq_retain(message);
        opens.async([connection, call] {
          _QBOpenCallInvokeWithDWQ(connection, call);
          dwq_release(call);
          dwq_release(connection);
        });
        return;
      }
      dwq_object_t reply = dwq_dictionary_create_reply(message);
      if (!reply) return;
      dwq_dictionary_set_int64(reply, kQBAgentStatusKey, 0);
      dwq_connection_send_message(peer, reply);
      dwq_release(reply);
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
  dbprocess::say("ready");
  dispatch::main();
}

// ---- The clients ------------------------------------------------------------------------

// A call opening the URLs (none: the application `app`, when given) with this
// process's environment for what it launches.
kr::Ref<_QBRemoteOpenCall> callOpening(const std::vector<kr::Ref<KRURLRef>>& urls, const _QBOpen2Options* options,
                                       uint64_t psnCount, dwq_connection_t connection = nullptr,
                                       KRURLRef app = nullptr) {
  kr::Ref<_QBRemoteOpenCall> call =
      connection ? _QBRemoteOpenCall::initWithDWQConnection(connection) : _QBRemoteOpenCall::init();
  call->setInURLs(urls.empty() ? nullptr : itemsOf(urls).get());
  call->setInRoleMask(14);
  QBApplicationParameters_V1 params{};
  params.version = 1;
  params.flags = 0x8000000;
  params.applicationURL = app;
  call->setInAppParams(&params, true);
  call->setInOptions2(options);
  call->setInPSNCount(psnCount);
  call->setInLauncherOptions(_QBLauncherOptions::initWithSelf().get());
  return call;
}

int runDeferringClient() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    if (command != "defer") return;
    std::string path;
    arguments >> path;
    kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    options->setLaunchWhenThisProcessExits(true);
    kr::Ref<_QBRemoteOpenCall> call = callOpening({fileURL(path)}, options.get(), 1);
    kr::Ref<const RZError> error;
    const bool ok = call->invokeWithError(&error);
    QBLaunchPSN psn{};
    call->getOutPSNs(&psn);
    dbprocess::say("deferred " + std::to_string(ok ? 0 : statusOf(error)) + " psn=" + std::to_string(psn.low));
  });
  return 0;
}

int runCrossUserClient() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream&) {
    if (command != "open") return;
    dwq_connection_t connection = dwq_connection_create_mach_service(kQBStratabaseUIAgentDWQName, dispatch::Queue(), 0);
    dwq_connection_set_target_uid(connection, 0);
    dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
    dwq_connection_activate(connection);
    kr::Ref<_QBRemoteOpenCall> call = callOpening({}, nullptr, 1, connection);
    kr::Ref<const RZError> error;
    const bool ok = call->invokeWithError(&error);
    dbprocess::say("opened " + std::to_string(ok ? 0 : statusOf(error)));
    dwq_connection_cancel(connection);
    dwq_release(connection);
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"remote-agent", &runAgent},
                                              {"deferring-client", &runDeferringClient},
                                              {"cross-user-client", &runCrossUserClient}});

const bool gNotAHelper = [] {
  if (!std::getenv("QBDB_TEST_ROLE")) Quaybell::Session::refuseToBeReconnectionHelperForTesting(true);
  return true;
}();

// ---- Fixture ----------------------------------------------------------------------------

// The open world, a trust store whose key signs the agents, and this
// process's routing left to the real request path.
class RemoteOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.ready());
    setRoutingCalls({});
  }

  // This program, signed as the UI agent, serving as "remote-agent".
  std::unique_ptr<dbprocess::Child> startFakeAgent() {
    const std::string program = signtest::signedCopyOfThisProgram(trust, "Agent", "com.example.Agent", agentEntitlements().get()).string();
    EXPECT_FALSE(program.empty());
    std::vector<std::string> env = world.session().environment();
    env.push_back("QBTEST_FIXTURE_UNIT=" + std::to_string(world.fixtureUnit()));
    return dbprocess::startRole("remote-agent", env, std::nullopt, program);
  }
  // qbagent, signed as the UI agent.
  std::unique_ptr<sessiontest::AgentProcess> startSignedQbagent() {
    const fs::path bundle = signtest::makeBundle(trust.dir.path(), "QBAgent", "com.orvane.stratabase.uiagent",
                                                 QB_QBAGENT_PROGRAM);
    EXPECT_EQ(signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345", agentEntitlements()), 0);
    return std::make_unique<sessiontest::AgentProcess>(world.path() / "services", std::string(),
                                                       signtest::bundleExecutable(bundle).string());
  }
  static kr::Ref<KRDictionaryRef> agentEntitlements() {
    return signtest::entitlements({{"com.orvane.private.isvxuia", kKRBooleanTrue}});
  }

  // A connection of this test's own to the agent, and one message's reply.
  dwq_object_t ask(dwq_object_t message) {
    dwq_connection_t connection = dwq_connection_create_mach_service(kQBStratabaseUIAgentDWQName, dispatch::Queue(), 0);
    dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
    dwq_connection_activate(connection);
    dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, message);
    dwq_connection_cancel(connection);
    dwq_release(connection);
    return reply;
  }

  opentest::OpenWorld world;
  signtest::TestTrustStore trust;
};

// An ordinary process opens two documents through the agent: the first
// launches the fixture, the second goes to it running. Serial numbers, the
// application URL and the launched flag come back, and the agent opened as
// the caller (its process ID, the platform and SDK the agent found, not those
// the caller archived).
TEST_F(RemoteOpen, AnOrdinaryProcessOpensThroughTheAgentAndGetsTheResultsBack) {
  auto agent = startFakeAgent();
  ASSERT_TRUE(agent);
  EXPECT_FALSE(_QBRemoteOpenCall::canInvokeLocally()) << "an ordinary process opens through the agent";
  EXPECT_TRUE(_QBRemoteOpenCall::canInvokeRemotely());

  const fs::path first = world.document("first.txt"), second = world.document("second.txt");
  kr::Ref<_QBRemoteOpenCall> launch = callOpening({fileURL(first)}, nullptr, 1);
  kr::Ref<_QBLauncherOptions> claimed = _QBLauncherOptions::initWithSelf();
  claimed->setLauncherPlatform(7);
  claimed->setLauncherSDKVersion(99);
  launch->setInLauncherOptions(claimed.get());
  kr::Ref<const RZError> error;
  ASSERT_TRUE(launch->invokeWithError(&error)) << statusOf(error);
  EXPECT_EQ(agent->readLine(), "launcher pid=" + std::to_string(::getpid()) + " platform=1 sdk=0 item=first.txt");
  QBLaunchPSN psns[2] = {{9, 9}, {9, 9}};
  launch->getOutPSNs(psns);
  EXPECT_NE(psns[0].low, 0u);
  EXPECT_NE(psns[0].low, 9u);
  EXPECT_EQ(psns[1].low, 9u) << "never more than inPSNCount";
  KRURLRef appURL = nullptr;
  launch->getOutAppURL(&appURL);
  EXPECT_EQ(fs::path(pathOf(appURL)).filename(), "Fixture.app");
  uint8_t launched = 0;
  launch->getOutAppWasLaunched(&launched);
  EXPECT_EQ(launched, 1);
  EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/odoc " + bookmark(first)}));

  // The second goes to the running fixture; no serial numbers asked, none given.
  kr::Ref<_QBRemoteOpenCall> open = callOpening({fileURL(second)}, nullptr, 0);
  ASSERT_TRUE(open->invokeWithError(&error)) << statusOf(error);
  EXPECT_EQ(agent->readLine(), "launcher pid=" + std::to_string(::getpid()) + " platform=1 sdk=0 item=second.txt");
  QBLaunchPSN untouched{5, 5};
  open->getOutPSNs(&untouched);
  EXPECT_EQ(untouched.low, 5u);
  open->getOutAppWasLaunched(&launched);
  EXPECT_EQ(launched, 0);
  EXPECT_EQ(world.waitForEvents(2),
            (std::vector<std::string>{"aevt/odoc " + bookmark(first), "aevt/odoc " + bookmark(second)}));
  EXPECT_EQ(world.fixtures().size(), 1u);

  // The agent's error comes back as the error of the call: an item that
  // does not exist.
  kr::Ref<_QBRemoteOpenCall> missing = callOpening({fileURL(world.path() / "documents" / "gone.txt")}, nullptr, 1);
  error = nullptr;
  EXPECT_FALSE(missing->invokeWithError(&error));
  EXPECT_NE(statusOf(error), 0);
}

// A deferred open is answered at once with empty outputs; a second one from
// the same process replaces the first, and only the second runs, once the
// process has exited. (What it launches then runs without the caller's
// environment: a caller that is gone can no longer be asked what it may
// pass, so the fixture does not get far; the request is what is checked.)
TEST_F(RemoteOpen, ADeferredOpenRunsWhenTheClientExitsNewestOnly) {
  auto agent = startFakeAgent();
  const fs::path first = world.document("first.txt"), second = world.document("second.txt");
  auto client = world.session().startApplication("deferring-client", world.session().environment());
  EXPECT_EQ(client->ask("defer " + first.string()), "deferred 0 psn=0");
  EXPECT_EQ(client->ask("defer " + second.string()), "deferred 0 psn=0");
  EXPECT_EQ(agent->readLine(std::chrono::milliseconds(300)), std::nullopt) << "nothing runs while the client lives";
  const pid_t clientPID = client->pid();
  client->kill();
  EXPECT_EQ(agent->readLine(), "launcher pid=" + std::to_string(clientPID) + " platform=1 sdk=0 item=second.txt");
  EXPECT_EQ(agent->readLine(std::chrono::milliseconds(500)), std::nullopt) << "the replaced request ran too";
}

// What qbagent answers to command-3 messages of every shape: nothing
// crashes, the malformed ones get "success" false with an error, and the
// two forms without a call keep their answers.
TEST_F(RemoteOpen, QbagentAnswersMalformedCallsWithoutSuccess) {
  auto agent = startSignedQbagent();
  kr::Ref<_QBRemoteOpenCallOutputs> outputs = _QBRemoteOpenCallOutputs::init();
  kr::Ref<KRDataRef> wrongClass = RZKeyedArchiver::archivedDataWithRootObject(outputs.get(), true, nullptr);
  kr::Ref<_QBRemoteOpenCall> call = _QBRemoteOpenCall::init();
  call->setInPSNCount(100000);
  kr::Ref<KRDataRef> huge = RZKeyedArchiver::archivedDataWithRootObject(call.get(), true, nullptr);
  ASSERT_TRUE(wrongClass && huge);
  const std::string garbage = "not an archive";

  enum Call { none, bytes, wrong, hugeCount, notData };
  const struct {
    const char* name;
    Call call;
    bool getConnection;
    bool success;
    OSStatus error;  // 0: any error
  } cases[] = {
      {"no call", none, false, false, -50},  // "getconnection" false, so not "cmd" alone
      {"getconnection without a call", none, true, true, 0},
      {"bytes that are no archive", bytes, false, false, 0},
      {"a root of another class", wrong, false, false, 4864},
      {"a call that is not data", notData, false, false, -50},
      // The count is held to 65536: as many serial numbers come back.
      {"a huge serial-number count", hugeCount, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
    dwq_dictionary_set_int64(message, "cmd", 3);
    dwq_dictionary_set_bool(message, "getconnection", c.getConnection);
    if (c.call == bytes) dwq_dictionary_set_data(message, "call", garbage.data(), garbage.size());
    if (c.call == notData) dwq_dictionary_set_string(message, "call", "text");
    for (auto [kind, data] : {std::pair{wrong, wrongClass.get()}, std::pair{hugeCount, huge.get()}})
      if (c.call == kind) dwq_dictionary_set_data(message, "call", KRDataGetBytePtr(data), size_t(KRDataGetLength(data)));
    dwq_object_t reply = ask(message);
    dwq_release(message);
    ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY);
    EXPECT_EQ(dwq_dictionary_get_bool(reply, "success"), c.success);
    EXPECT_EQ(dwq_dictionary_get_value(reply, "connectionendpoint"), nullptr);
    if (c.call == hugeCount) {
      dwq_object_t outputs = dwq_dictionary_get_value(reply, "outputs");
      ASSERT_EQ(dwq_get_type(outputs), DWQ_TYPE_DATA);
      kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(
          nullptr, static_cast<const uint8_t*>(dwq_data_get_bytes_ptr(outputs)), KRIndex(dwq_data_get_length(outputs))));
      kr::Ref<const kr::Object> decoded =
          qb_unarchivedObjectOfClass(_QBRemoteOpenCallOutputs::staticClass(), data.get(), nullptr);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(static_cast<const _QBRemoteOpenCallOutputs*>(decoded.get())->outPSNs.size(), 65536u);
    }
    dwq_object_t archived = dwq_dictionary_get_value(reply, "error");
    EXPECT_EQ(archived != nullptr, !c.success);
    if (archived && c.error != 0) {
      kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(
          nullptr, static_cast<const uint8_t*>(dwq_data_get_bytes_ptr(archived)), KRIndex(dwq_data_get_length(archived))));
      kr::Ref<const kr::Object> error = qb_unarchivedObjectOfClass(RZError::staticClass(), data.get(), nullptr);
      ASSERT_TRUE(error);
      EXPECT_EQ(static_cast<const RZError*>(error.get())->code(), c.error);
    }
    dwq_release(reply);
  }

  // "cmd" alone is the template-application request: "success" false.
  dwq_object_t only = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(only, "cmd", 3);
  dwq_object_t reply = ask(only);
  dwq_release(only);
  ASSERT_EQ(dwq_get_type(reply), DWQ_TYPE_DICTIONARY);
  EXPECT_FALSE(dwq_dictionary_get_bool(reply, "success"));
  EXPECT_EQ(dwq_dictionary_get_value(reply, "error"), nullptr);
  dwq_release(reply);
  EXPECT_TRUE(agent->waitForQuestion("cmd=3 peer="));
}

// A process of another user reaches qbagent (root's) and is turned away
// with -54.
TEST_F(RemoteOpen, QbagentRefusesAProcessOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(65534);
  auto agent = startSignedQbagent();
  auto other = world.session().startApplication("cross-user-client", world.session().environment(), uid_t(65534));
  EXPECT_EQ(other->ask("open"), "opened -54");
}

// What the client makes of the agent's replies of every shape, from an agent
// of this test's own (an anonymous listener) that answers each call with a
// reply of the case.
TEST(RemoteOpenReplies, TheClientReadsEveryReplyShape) {
  kr::Ref<_QBRemoteOpenCallOutputs> three = _QBRemoteOpenCallOutputs::init();
  three->outPSNs = {{0, 2}, {7, 0x10}, {1, 1}};
  three->outAppURL = fileURL("/Applications/Some.app");
  three->outAppWasLaunched = true;
  kr::Ref<KRDataRef> outputs = RZKeyedArchiver::archivedDataWithRootObject(three.get(), true, nullptr);
  kr::Ref<const RZError> agentError = kr::Ref<const RZError>::adopt(
      _QBMakeRZErrorImpl(RZOSStatusErrorDomain, -10814, "agent", 1, nullptr));
  kr::Ref<KRDataRef> archivedError = RZKeyedArchiver::archivedDataWithRootObject(agentError.get(), true, nullptr);
  ASSERT_TRUE(outputs && archivedError);

  enum Shape { drop, failNoError, failTextError, failGarbage, failError, successBare, successOutputs };
  const struct {
    const char* name;
    Shape shape;
    bool answer;
    OSStatus status;
    const char* debugDescription;  // of the error, when checked
  } cases[] = {
      {"no reply: the connection ends", drop, false, -10822, nullptr},
      {"failure without an error", failNoError, false, -50, "obj"},
      {"failure with an error that is not data", failTextError, false, -50, "obj"},
      {"failure with bytes that are no archive", failGarbage, false, 0, nullptr},
      {"failure with the agent's error", failError, false, -10814, nullptr},
      {"success without outputs", successBare, true, 0, nullptr},
      {"success with outputs", successOutputs, true, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch::Queue queue = dispatch::Queue::serial("test.replies");
    dwq_connection_t listener = dwq_connection_create(nullptr, queue);
    dwq_connection_set_event_handler(listener, [&c, &outputs, &archivedError](dwq_object_t event) {
      if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
      dwq_connection_t peer = event;
      dwq_connection_set_event_handler(peer, [&c, &outputs, &archivedError, peer](dwq_object_t message) {
        if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
        if (c.shape == drop) {
          dwq_connection_cancel(peer);
          return;
        }
        dwq_object_t reply = dwq_dictionary_create_reply(message);
        const bool success = c.shape == successBare || c.shape == successOutputs;
        dwq_dictionary_set_bool(reply, "success", success);
        if (c.shape == failTextError) dwq_dictionary_set_string(reply, "error", "text");
        if (c.shape == failGarbage) dwq_dictionary_set_data(reply, "error", "junk", 4);
        KRDataRef data = c.shape == failError ? archivedError.get() : c.shape == successOutputs ? outputs.get() : nullptr;
        if (data)
          dwq_dictionary_set_data(reply, success ? "outputs" : "error", KRDataGetBytePtr(data),
                                  size_t(KRDataGetLength(data)));
        dwq_connection_send_message(peer, reply);
        dwq_release(reply);
      });
      dwq_connection_resume(peer);
    });
    dwq_connection_activate(listener);
    dwq_object_t endpoint = dwq_endpoint_create(listener);
    dwq_connection_t connection = dwq_connection_create_from_endpoint(endpoint);
    dwq_release(endpoint);
    dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
    dwq_connection_activate(connection);

    kr::Ref<_QBRemoteOpenCall> call = callOpening({fileURL("/tmp/doc.txt")}, nullptr, 2, connection);
    kr::Ref<const RZError> error;
    EXPECT_EQ(call->invokeWithError(&error), c.answer);
    if (!c.answer) {
      ASSERT_TRUE(error);
      if (c.status != 0) {
        EXPECT_EQ(statusOf(error), c.status);
      }
      if (c.debugDescription) {
        KRTypeRef debug = error->userInfo() ? KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey) : nullptr;
        EXPECT_TRUE(KREqual(debug, kr::makeString(c.debugDescription).get()));
      }
    } else {
      QBLaunchPSN psns[3] = {};
      call->getOutPSNs(psns);
      KRURLRef url = nullptr;
      call->getOutAppURL(&url);
      uint8_t launched = 9;
      call->getOutAppWasLaunched(&launched);
      if (c.shape == successOutputs) {
        // Two asked for, two given, high and low words intact.
        EXPECT_EQ(psns[0].high, 0u);
        EXPECT_EQ(psns[0].low, 2u);
        EXPECT_EQ(psns[1].high, 7u);
        EXPECT_EQ(psns[1].low, 0x10u);
        EXPECT_EQ(psns[2].low, 0u);
        EXPECT_EQ(pathOf(url), "/Applications/Some.app");
        EXPECT_EQ(launched, 1);
      } else {
        EXPECT_EQ(psns[0].low, 0u);
        EXPECT_EQ(url, nullptr);
        EXPECT_EQ(launched, 0);
      }
    }
    dwq_connection_cancel(connection);
    dwq_release(connection);
    dwq_connection_cancel(listener);
    dwq_release(listener);
  }
}

// Without an agent to reach, the call fails with -10822.
TEST(RemoteOpenReplies, WithoutAnAgentTheCallFails) {
  testsupport::TempDir base;
  testsupport::ScopedEnv env("QBD_SERVICE_BASE", base.path().c_str());
  kr::Ref<_QBRemoteOpenCall> call = callOpening({}, nullptr, 0);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(call->invokeWithError(&error));
  EXPECT_EQ(statusOf(error), -10822);
  EXPECT_FALSE(_QBRemoteOpenCall::canInvokeRemotely());
}

// Whether this process (no launch-with-agent entitlement, not the agent)
// opens locally: only with the feature flag on and no agent to reach, and
// never when forced through the agent by a non-zero number.
TEST(RemoteOpenPredicates, AnOrdinaryProcessOpensLocallyOnlyWhenItCannotReachTheAgent) {
  testsupport::TempDir base;
  testsupport::ScopedEnv env("QBD_SERVICE_BASE", base.path().c_str());
  const struct {
    const char* flags;  // QB_FEATURE_FLAGS, or none
    const char* force;  // __QBFORCELAUNCHTHRUVXUI, or none
    bool local;
  } cases[] = {
      {nullptr, nullptr, false},
      {"Quaybell/logIfLaunchWithVXUIWouldFail=0", nullptr, false},
      {"Quaybell/logIfLaunchWithVXUIWouldFail", nullptr, true},
      {"Quaybell/logIfLaunchWithVXUIWouldFail", "0", true},
      {"Quaybell/logIfLaunchWithVXUIWouldFail", "not a number", true},
      {"Quaybell/logIfLaunchWithVXUIWouldFail", "1", false},
      {"Quaybell/logIfLaunchWithVXUIWouldFail", "12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flags ? c.flags : "no flags") + ", " + (c.force ? c.force : "not forced"));
    std::optional<testsupport::ScopedEnv> flags, force;
    if (c.flags) flags.emplace("QB_FEATURE_FLAGS", c.flags);
    if (c.force) force.emplace("__QBFORCELAUNCHTHRUVXUI", c.force);
    EXPECT_EQ(_QBRemoteOpenCall::canInvokeLocally(), c.local);
    EXPECT_FALSE(_QBRemoteOpenCall::canInvokeRemotely()) << "no agent to reach";
  }
}

}  // namespace
