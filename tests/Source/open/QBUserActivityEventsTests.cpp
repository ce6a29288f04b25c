// Continuing a user activity: who may deliver the "optc" event (the sender's
// token and the UI agent's, as the receiver stamps them), and the "GURL" event
// a web-browsing activity sends its own process.
#include "OVTestLibrary.h"
#include "OrvaneEventsTestSupport.h"

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "OrvaneEvent/OV.h"
#include "OrvaneEvent/OVTransport.h"
#include "Ostrabase/RZUserActivity.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/open/QBOVSupport.h"
#include "Quaybell/open/QBUserActivityEvents.h"
#include "Source/session/SessionProcesses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using opentest::Desc;
using opentest::EventLibraryRoot;

// The attribute key under which optcBytes() stores the UI agent's token.
constexpr OVKeyword kAgentApproval = OV_FOURCC('a', 'c', 'a', 't');
// The status the table expects for a refused sender. The last block of that test also uses it to
// tell a refusal from an event that lacks a token altogether.
constexpr OSErr kNoPrivilege = -10004;

// Builds a token for any process number, running or not, with this user's effective ID in slot 1
// and the number in slot 5. The remaining slots stay zero.
audit_token_t tokenOf(pid_t pid) {
  audit_token_t token{};
  token.val[1] = ::geteuid();
  token.val[5] = uint32_t(pid);
  return token;
}

// The flattened bytes of an "optc" event with the given sender and agent
// tokens (none when null).
std::string optcBytes(const audit_token_t* sender, const audit_token_t* agent) {
  Desc event;
  EXPECT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'p', 't', 'c'), nullptr, -1, 0, &event.d), 0);
  // Both tokens are only what the event claims about itself. The decoding step is given the
  // connection's real token separately, so a test can make the two disagree.
  if (sender) {
    EXPECT_EQ(OVPutAttributePtr(&event.d, kOVAttrSenderAuditToken, kOVTypeAuditToken, sender, sizeof *sender), 0);
  }
  if (agent) {
    EXPECT_EQ(OVPutAttributePtr(&event.d, kAgentApproval, kOVTypeAuditToken, agent, sizeof *agent), 0);
  }
  // The buffer is sized from the library's own estimate, then cut to the count really written, so
  // that no padding bytes are handed to the decoder.
  std::string bytes(size_t(OVSizeOfFlattenedDesc(&event.d)), '\0');
  OVSize written = 0;
  EXPECT_EQ(OVFlattenDesc(&event.d, bytes.data(), OVSize(bytes.size()), &written), 0);
  bytes.resize(size_t(written));
  return bytes;
}

// The context must point to a live bool; the decoder calls back through it to learn whether the
// peer is the agent.
Boolean isAgent(void* context) { return *static_cast<bool*>(context); }

// A process of this program, signed with entitlements, that only waits.
int runIdle() {
  // The commands are ignored. Serving them merely keeps the process alive, so that its audit token
  // can be looked up by pid and its signature examined.
  dbprocess::serveCommands([](const std::string&, std::istringstream&) {});
  return 0;
}

// Each row goes through two steps: the library decodes the flattened event for a given peer, then
// the handler judges the decoded result. The forging row shows why both are needed: the event
// claims this unsandboxed process as its sender and carries the agent's token, but the connection
// belongs to a sandboxed peer, so it is refused. The same kind of pair passes when the agent
// itself is the peer.
TEST(OPTCSecurityHandler, SendersPassByTokenEntitlementOrTheAgentsApprovalAsTheReceiverStampedThem) {
  EventLibraryRoot root(EventLibraryRoot::built);
  signtest::TestTrustStore trust;
  // Both run sandboxed, so that only their entitlements let them through.
  const auto signedAs = [&](const char* name, const char* entitlement) {
    const std::string program =
        signtest::signedCopyOfThisProgram(
            trust, name, std::string("com.example.") + name,
            signtest::entitlements({{entitlement, kKRBooleanTrue}, {"com.orvane.security.app-sandbox", kKRBooleanTrue}})
                .get())
            .string();
    EXPECT_FALSE(program.empty());
    return dbprocess::startRole("optc-idle", {}, std::nullopt, program);
  };
  // Both process handles stay in scope for the whole test, because the tokens taken below name
  // these processes and are judged through them.
  auto agent = signedAs("Agent", "com.orvane.private.isvxuia");
  auto entitled = signedAs("Continuer", "com.orvane.private.stratabase.canopenactivity");
  const audit_token_t agentToken = sys::auditTokenForPid(agent->pid()).value_or(audit_token_t{});
  const audit_token_t entitledToken = sys::auditTokenForPid(entitled->pid()).value_or(audit_token_t{});
  const audit_token_t self = *_QBGetAuditTokenForSelf();
  const audit_token_t sandboxed = tokenOf(0x7ffffff0);  // a process that is not there counts as sandboxed
  // The peer is stored by value, while tokn and acat are pointers so that null can mean "attribute
  // absent"; they refer to the token locals above, which must outlive the table.
  const struct {
    const char* name;
    audit_token_t peer;        // the connection's token
    bool peerIsAgent;
    const audit_token_t* tokn;  // what the event claims
    const audit_token_t* acat;
    OSErr expected;
  } cases[] = {
      {"an unsandboxed sender", self, false, nullptr, nullptr, 0},
      {"a sandboxed sender without entitlement", sandboxed, false, nullptr, nullptr, kNoPrivilege},
      {"an entitled sender", entitledToken, false, nullptr, nullptr, 0},
      {"a sandboxed sender naming the agent's approval", sandboxed, false, nullptr, &agentToken, kNoPrivilege},
      {"a sandboxed sender forging the pair", sandboxed, false, &self, &agentToken, kNoPrivilege},
      {"the agent forwarding a sandboxed caller it let through", agentToken, true, &sandboxed, &agentToken, 0},
      {"the agent forwarding a sandboxed caller without approval", agentToken, true, &sandboxed, nullptr,
       kNoPrivilege},
  };
  // The receiver's decoding step, from the library itself.
  auto decode = reinterpret_cast<decltype(&_OVDecodeReceivedEvent)>(
      __KRLookupOrvaneEventsFunction("_OVDecodeReceivedEvent"));
  // Stops the test when the symbol is not found, as the loop calls through this pointer.
  ASSERT_NE(decode, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = optcBytes(c.tokn, c.acat);
    // A mutable copy, because the row is const and the callback's context is a plain void pointer.
    bool peerIsAgent = c.peerIsAgent;
    Desc received;
    OVEventClass eventClass = 0;
    OVEventID eventID = 0;
    // ASSERT, since the handler's verdict would mean nothing for an event that was not decoded.
    ASSERT_EQ(decode(bytes.data(), OVSize(bytes.size()), &c.peer, &isAgent, &peerIsAgent,
                                     &received.d, &eventClass, &eventID),
              0);
    EXPECT_EQ(_OPTCEventSecurityHandler(&received.d, nullptr, nullptr), c.expected);
  }
  {
    // This event skips the decoding step, so nothing has stamped a sender on it. It must fail, but
    // with a status other than the refusal, which keeps "no token" distinct from "token not
    // allowed".
    SCOPED_TRACE("an event without a sender token");
    Desc event;
    ASSERT_EQ(OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'p', 't', 'c'), nullptr, -1, 0, &event.d), 0);
    const OSErr status = _OPTCEventSecurityHandler(&event.d, nullptr, nullptr);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, kNoPrivilege);
  }
}

// ---- The "GURL" event of a web-browsing activity, through the transport ---------------

// Installs a "GURL" handler that says "gurl <type> <text>", then continues
// activities: "continue <type> <url or ->" makes one, stores it and runs the
// "optc" handler on an event naming it; "junk" runs it on an event whose
// direct object is no UUID. Each says "handled <status>" when the handler
// returns.
OSErr gurlHandler(const OrvaneEvent* event, OrvaneEvent*, void*) {
  char text[512] = {};
  DescType type = 0;
  OVSize size = 0;
  Desc direct;
  (void)OVGetParamDesc(event, kOVKeyDirectObject, kOVTypeWildCard, &direct.d);
  (void)OVGetParamPtr(event, kOVKeyDirectObject, kOVTypeWildCard, &type, text, sizeof text - 1, &size);
  // Unpacks the type code into its four characters, highest byte first, so that 0x75746638 is
  // reported as "utf8".
  const uint32_t t = direct.d.descriptorType;
  const std::string typeText{char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
  dbprocess::say("gurl " + typeText + " " + std::string(text, size_t(size)));
  return 0;
}

// Always writes one line after the handler returns, which gives the test something to wait for
// even when no "GURL" event is sent.
void runOPTC(const OrvaneEvent* event) {
  dbprocess::say("handled " + std::to_string(_OPTCEventHandler(event, nullptr, nullptr)));
}

int runActivityApp() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    if (command == "install") {
      dbprocess::say("status " + std::to_string(OVInstallEventHandler(OV_FOURCC('G', 'U', 'R', 'L'),
                                                                       OV_FOURCC('G', 'U', 'R', 'L'), &gurlHandler,
                                                                       nullptr, false)));
    } else if (command == "continue") {
      std::string type, url;
      arguments >> type >> url;
      kr::Ref<RZUserActivity> activity = RZUserActivity::make(
          type == "web" ? RZUserActivityTypeBrowsingWeb : kr::makeString("com.example.reading").get());
      // A "-" leaves the page URL unset, since the command line is split at blanks and could not
      // carry an empty word.
      if (url != "-") activity->setWebpageURL(kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(url).get(), nullptr)).get());
      // The event carries the activity's identifier and not the activity itself, so it has to be
      // in the store before the handler runs.
      RZUserActivity::addToStore(activity.get());
      kr::Ref<const RZOrvaneEventDescriptor> event = _QBGetOrvaneEventToOpenUserActivityByUUID(
          nullptr, activity->uniqueIdentifier(), activity->activityType(), nullptr);
      if (event) {
        // Only borrows the descriptor's data, so event must stay alive through the call and this
        // copy must not be disposed of.
        const OVDesc borrowed{event->descriptorType(), event->data()};
        runOPTC(&borrowed);
      } else {
        dbprocess::say("no event");
      }
    } else if (command == "junk") {
      Desc event;
      (void)OVCreateOrvaneEvent(kOVTypeEvent, OV_FOURCC('o', 'p', 't', 'c'), nullptr, -1, 0, &event.d);
      (void)OVPutParamPtr(&event.d, kOVKeyDirectObject, kOVTypeText, "not-a-uuid", 10);
      runOPTC(&event.d);
    }
  });
  return 0;
}

// Runs during static initialisation, so the roles are known before main starts. A child process is
// this same program started under a role name, which must match the strings passed to startRole
// and startApplication.
const bool gRoles = dbprocess::registerRoles({{"optc-idle", &runIdle}, {"activity-app", &runActivityApp}});

TEST(UserActivityGURL, AWebActivitySendsItsOwnProcessOneGURLEventWithThePageURLAsUTF8) {
  sessiontest::SessionWorld world;
  ovtest::installLibraryUnder(world.path() / "root");
  world.startDaemon();
  auto app = world.startApplication("activity-app", world.environment());
  // The handler has to be installed before any "continue", or there would be nobody to report a
  // "GURL" event.
  ASSERT_EQ(app->ask("install"), "status 0");
  {
    SCOPED_TRACE("nothing for a direct object that is no UUID, another activity type, or no page URL");
    // The handler returns 0 even when it sends nothing, so the status alone proves little. A stray
    // "gurl" line would show up instead, in one of the reads that follow.
    EXPECT_EQ(app->ask("junk"), "handled 0");
    EXPECT_EQ(app->ask("continue reading https://example.com/"), "handled 0");
    EXPECT_EQ(app->ask("continue web -"), "handled 0");
  }
  // Uses send and not ask, because two lines are due and either may come first.
  app->send("continue web https://example.com/a%20b?q=1#part");
  std::vector<std::string> lines;
  // A missing line becomes a placeholder, so a lost event fails the comparison below with a
  // readable difference.
  for (int i = 0; i < 2; ++i) lines.push_back(app->readLine().value_or("(nothing)"));
  // Sorting removes the dependence on arrival order; "gurl" sorts before "handled". The expected
  // text also shows that %20, the query and the fragment arrive unchanged.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"gurl utf8 https://example.com/a%20b?q=1#part", "handled 0"}));
  // Waits 300 ms for a third line; its absence is what shows that the event was not sent twice.
  EXPECT_EQ(app->readLine(std::chrono::milliseconds(300)), std::nullopt) << "exactly one event";
  Quaybell::Open::resetOrvaneEventsLibraryForTesting();
}

}  // namespace
