// The open core over real processes (OpenWorld.h): documents, printing and
// applications opened in the fixture application, launched by the open or
// already running, and quarantined items resolved through qbagent.
//
// The request path's handler search and annotate-and-send are small fakes
// here: every item's handler is the fixture, and an event is sent as it is
// (without a reply); everything else — the local open, the per-handler open,
// the launch, the event library and its routing, quaybelld, qbd, qbagent —
// is the real one.
#include "OpenRoutingFakes.h"
#include "OpenWorld.h"
#include "Support/WaitUntil.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "OrvaneEvent/OV.h"
#include "OrvaneEvent/OVTransport.h"
#include "Quaybell/launch/QBLauncherOptions.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "open/QBOpenStuffCallLocal.h"
#include "open/QBURLOpenEvent.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "System/Quarantine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace Quaybell::Open;

kr::Ref<KRURLRef> fileURL(const fs::path& path) {
  return kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, false));
}

kr::Ref<KRArrayRef> itemsOf(const std::vector<kr::Ref<KRURLRef>>& urls) {
  const kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& u : urls) KRArrayAppendValue(a.get(), u.get());
  return a;
}

// Gives the item a quarantine record of a download; false when the file
// system keeps none. Quarantine is ignored for root's items of the root
// volume, so the item is given to another user when root runs the test.
bool quarantine(const fs::path& path) {
  if (::geteuid() == 0 && ::lchown(path.c_str(), 65534, 65534) != 0) return false;
  qtn_file_t record = qtn_file_alloc();
  (void)qtn_file_set_flags(record, QTN_FLAG_DOWNLOAD);
  const int status = qtn_file_apply_to_path(record, path.c_str());
  qtn_file_free(record);
  return status == 0;
}

// A message on the process's connection to an agent that has just ended
// fails as interrupted, and the next one reaches the new agent: greet until
// the new one answers, so that the open's resolution does not meet the
// interruption.
bool greetAgent() {
  return qbtest::waitUntil([] {
    dwq_connection_t connection = _QBAgentGetConnection();
    if (!connection) return false;
    dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
    dwq_dictionary_set_int64(message, "cmd", kQBAgentCommandGreeting);
    dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, message);
    const bool answered = dwq_get_type(reply) == DWQ_TYPE_DICTIONARY;
    dwq_release(reply);
    dwq_release(message);
    return answered;
  });
}

// qbagent's verdicts on a quarantine resolution, and no qbagent at all
// (nobody consented): the open's status for each.
struct Verdict {
  const char* name;
  std::optional<int> verdict;  // none: no qbagent
  OSStatus status;
};
const Verdict kVerdicts[] = {
    {"no agent", std::nullopt, -10822},
    {"refused", -128, -128},
    {"consented", 0, 0},
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the fixture writes for a document.
std::string bookmark(const fs::path& path) { return "bmrk=" + fs::canonical(path).string(); }

class OpenProcesses : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.ready());
    RoutingCalls calls = opentest::fixtureRouting(world.fixtureUnit());
    setRoutingCalls(std::move(calls));
  }
  void TearDown() override { setRoutingCalls({}); }

  // Opens the items (none: the application, by default the fixture, alone)
  // with the flags; the status,
  // the serial number of the first item (or the application), and whether
  // the open launched.
  struct Opened {
    OSStatus status = -1;
    QBLaunchPSN psn{};
    bool launched = false;
  };
  Opened open(const std::vector<kr::Ref<KRURLRef>>& urls, QBLaunchFlags flags = 0x8000000,
              const fs::path& application = {}, _QBOpen2Options* options = nullptr) {
    const kr::Ref<KRArrayRef> items = itemsOf(urls);
    const kr::Ref<KRURLRef> app = fileURL(application.empty() ? world.fixtureBundle() : application);
    QBApplicationParameters_V1 params{};
    params.version = 1;
    params.flags = flags;
    if (urls.empty()) params.applicationURL = app.get();
    Opened out;
    uint8_t launched = 0;
    kr::Ref<const RZError> error;
    const bool ok = _QBOpenStuffCallLocal(urls.empty() ? nullptr : items.get(), 14, nullptr, &params, nullptr,
                                          options, launcher.get(), &out.psn, 1, nullptr, &launched, &error);
    out.status = ok ? 0 : _QBGetOSStatusFromRZError(error.get());
    out.launched = launched != 0;
    return out;
  }

  // qbagent with the verdict, greeted (null without one).
  sessiontest::AgentProcess* startAgentFor(const Verdict& v) {
    if (!v.verdict) return nullptr;
    sessiontest::AgentProcess& agent = world.startAgent(*v.verdict);
    if (!greetAgent()) ADD_FAILURE() << "qbagent does not answer";
    return &agent;
  }

  opentest::OpenWorld world;
  kr::Ref<_QBLauncherOptions> launcher = _QBLauncherOptions::initWithSelf();
};

TEST_F(OpenProcesses, ADocumentLaunchesTheFixtureAndASecondIsSentToItRunning) {
  const fs::path first = world.document("first.txt"), second = world.document("second.txt");
  const Opened launched = open({fileURL(first)});
  ASSERT_EQ(launched.status, 0);
  EXPECT_TRUE(launched.launched);
  EXPECT_NE(launched.psn.low, 0u);
  EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/odoc " + bookmark(first)}));
  ASSERT_EQ(world.fixtures().size(), 1u);

  const Opened sent = open({fileURL(second)});
  ASSERT_EQ(sent.status, 0);
  EXPECT_FALSE(sent.launched);
  EXPECT_EQ(sent.psn.low, launched.psn.low) << "the same application";
  EXPECT_EQ(world.waitForEvents(2),
            (std::vector<std::string>{"aevt/odoc " + bookmark(first), "aevt/odoc " + bookmark(second)}));
  EXPECT_EQ(world.fixtures().size(), 1u) << "no second instance";
}

TEST_F(OpenProcesses, PrintingArrivesAsPdocWithTheLaunchAndWhileRunning) {
  const fs::path first = world.document("first.txt"), second = world.document("second.txt");
  ASSERT_EQ(open({fileURL(first)}, 0x8000002).status, 0);
  ASSERT_EQ(open({fileURL(second)}, 0x8000002).status, 0);
  EXPECT_EQ(world.waitForEvents(2),
            (std::vector<std::string>{"aevt/pdoc " + bookmark(first), "aevt/pdoc " + bookmark(second)}));
}

// Several documents of one request go as one event, in the request's order.
TEST_F(OpenProcesses, TheDocumentsOfOneRequestAreOneEvent) {
  const fs::path a = world.document("a.txt"), b = world.document("b.txt"), c = world.document("c.txt");
  ASSERT_EQ(open({fileURL(c), fileURL(a), fileURL(b)}).status, 0);
  EXPECT_EQ(world.waitForEvents(1),
            (std::vector<std::string>{"aevt/odoc " + bookmark(c) + " " + bookmark(a) + " " + bookmark(b)}));
  // A later request's event comes after anything more the first one sent.
  const fs::path later = world.document("later.txt");
  ASSERT_EQ(open({fileURL(later)}).status, 0);
  const std::vector<std::string> events = world.waitForEvents(2);
  ASSERT_EQ(events.size(), 2u) << "nothing else arrives";
  EXPECT_EQ(events[1], "aevt/odoc " + bookmark(later));
}

// The application opened alone: launched with an "oapp" (here asked for by
// not restoring its state), then, running, reopened with a "rapp".
TEST_F(OpenProcesses, AnApplicationOpenedAloneGetsOappThenRapp) {
  const Opened launched = open({}, 0x9000000);
  ASSERT_EQ(launched.status, 0);
  EXPECT_TRUE(launched.launched);
  EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/oapp"}));
  const Opened reopened = open({}, 0x8000000);
  ASSERT_EQ(reopened.status, 0);
  EXPECT_FALSE(reopened.launched);
  EXPECT_EQ(reopened.psn.low, launched.psn.low);
  EXPECT_EQ(world.waitForEvents(2), (std::vector<std::string>{"aevt/oapp", "aevt/rapp"}));
  EXPECT_EQ(world.fixtures().size(), 1u);
}

// A quarantined application is launched held for the user's consent and
// described to qbagent in one command 1: refused, it is killed and the open
// fails with the verdict; consented, the open waits for its check-in and it
// runs on. Without qbagent nobody consented: refused with -10822, and killed.
TEST_F(OpenProcesses, AQuarantinedApplicationIsHeldForTheAgentsVerdict) {
  const fs::path held = world.writeBundle("Held");
  if (!quarantine(held)) GTEST_SKIP() << "the file system keeps no quarantine records";
  ASSERT_NE(world.registerBundle(held), 0u);
  for (const Verdict& c : kVerdicts) {
    SCOPED_TRACE(c.name);
    world.endFixtures();
    sessiontest::AgentProcess* agent = startAgentFor(c);
    const bool runs = c.status == 0;
    const Opened opened = open({}, 0x9000000, held);
    EXPECT_EQ(opened.status, c.status);
    EXPECT_TRUE(opened.launched);
    if (agent) {
      const auto question = agent->waitForQuestion("cmd=1 ");
      ASSERT_TRUE(question);
      EXPECT_EQ(agent->count("cmd=1 "), 1u) << "one resolution";
      EXPECT_TRUE(contains(*question, "QBQAppPath=\"" + held.string() + "\"")) << *question;
      // The item names the held application (its risk category comes with the
      // request path's message setters).
      EXPECT_TRUE(contains(*question, "QBQAppPSN=")) << *question;
    }
    const std::vector<pid_t> running = world.fixtures();
    if (runs) {
      ASSERT_EQ(running.size(), 1u);
      EXPECT_FALSE(opentest::OpenWorld::ends(running[0], std::chrono::milliseconds(300))) << "it runs on";
      EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/oapp"}));
    } else {
      for (pid_t pid : running) EXPECT_TRUE(opentest::OpenWorld::ends(pid)) << "killed";
    }
    world.stopAgent();
  }
}

// After consent the open waits for the held application's check-in, unless
// it is asynchronous or its options skip the wait; the application (here
// slow to check in) runs on either way.
TEST_F(OpenProcesses, AfterConsentTheOpenWaitsForTheCheckInUnlessAskedNotTo) {
  using namespace std::chrono;
  const fs::path held = world.writeBundle("Held");
  if (!quarantine(held)) GTEST_SKIP() << "the file system keeps no quarantine records";
  ASSERT_NE(world.registerBundle(held), 0u);
  constexpr auto kCheckInDelay = milliseconds(1500);
  const testsupport::ScopedEnv slow("QB_FIXTURE_CHECKIN_DELAY_MS", std::to_string(kCheckInDelay.count()).c_str());
  world.startAgent(0);
  ASSERT_TRUE(greetAgent());
  const struct {
    const char* name;
    QBLaunchFlags flags;
    bool skipWait;
    bool waits;
  } cases[] = {
      {"synchronous", 0x9000000, false, true},
      {"skipping the check-in wait", 0x9000000, true, false},
      {"asynchronous", 0x1010000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.endFixtures();
    std::filesystem::remove(world.path() / "events");
    const kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    options->setSkipWaitForCheckIn(c.skipWait);
    options->setInheritCurrentEnvironment(true);  // the world's places
    const auto start = steady_clock::now();
    const Opened opened = open({}, c.flags, held, options.get());
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(opened.status, 0);
    if (c.waits) {
      EXPECT_GE(took, kCheckInDelay - milliseconds(100));
    } else {
      EXPECT_LT(took, kCheckInDelay - milliseconds(500));
    }
    EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/oapp"})) << "it runs and checks in";
  }
}

// Three URLs for a stopped application: the first launches it with its
// "GURL", the other two are sent to the one instance.
TEST_F(OpenProcesses, ThreeURLsLaunchTheFixtureOnceAndAreSentTheRest) {
  RoutingCalls calls = routingCalls();
  calls.createURLOpenEvent = &Quaybell::Open::createURLOpenEvent;
  setRoutingCalls(std::move(calls));
  const std::vector<kr::Ref<KRURLRef>> urls = {
      kr::adopt(KRURLCreateWithString(nullptr, KRSTR("x-fixture:one"), nullptr)),
      kr::adopt(KRURLCreateWithString(nullptr, KRSTR("x-fixture:two"), nullptr)),
      kr::adopt(KRURLCreateWithString(nullptr, KRSTR("x-fixture:three"), nullptr))};
  const Opened opened = open(urls);
  ASSERT_EQ(opened.status, 0);
  EXPECT_TRUE(opened.launched);
  std::vector<std::string> events = world.waitForEvents(3);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"GURL/GURL TEXT=x-fixture:one", "GURL/GURL TEXT=x-fixture:three",
                                              "GURL/GURL TEXT=x-fixture:two"}));
  EXPECT_EQ(world.fixtures().size(), 1u) << "one launch";
}

// Quarantined documents for the running fixture are not sent: they become
// one quarantine item (their paths under "QBQItemPathsOVodoc") of one
// command 1, and reach the application only when qbagent consents, which it
// does by sending them itself. Refused, or without qbagent, the open fails and
// nothing arrives.
TEST_F(OpenProcesses, QuarantinedDocumentsForARunningApplicationAreDeliveredOnlyOnConsent) {
  // The quarantine item's setters of the request path (not built yet).
  RoutingCalls calls = routingCalls();
  {
    opentest::RoutingFakes fakes;
    calls.quarantineMsgSetRiskCategory = fakes.routing.quarantineMsgSetRiskCategory;
    calls.quarantineMsgSetAllowUnsigned = fakes.routing.quarantineMsgSetAllowUnsigned;
    calls.quarantineMsgSetItemPathArray = fakes.routing.quarantineMsgSetItemPathArray;
  }
  setRoutingCalls(calls);
  const fs::path plain = world.document("plain.txt");
  ASSERT_EQ(open({fileURL(plain)}).status, 0);
  ASSERT_EQ(world.waitForEvents(1).size(), 1u) << "the fixture runs";
  const fs::path a = world.document("risky-a.sh", "#!/bin/sh\n"), b = world.document("risky-b.sh", "#!/bin/sh\n");
  if (!quarantine(a) || !quarantine(b)) GTEST_SKIP() << "the file system keeps no quarantine records";
  for (const Verdict& c : kVerdicts) {
    SCOPED_TRACE(c.name);
    const size_t before = world.events().size();
    sessiontest::AgentProcess* agent = startAgentFor(c);
    EXPECT_EQ(open({fileURL(a), fileURL(b)}).status, c.status);
    if (agent) {
      const auto question = agent->waitForQuestion("cmd=1 ");
      ASSERT_TRUE(question);
      EXPECT_EQ(agent->count("cmd=1 "), 1u) << "one resolution";
      EXPECT_TRUE(contains(*question, "QBQItemPathsOVodoc=[\"")) << *question;
      EXPECT_TRUE(contains(*question, "risky-a.sh\",\"") && contains(*question, "risky-b.sh\"]")) << *question;
      EXPECT_FALSE(contains(*question, "QBQAppPath")) << "the application is not quarantined";
      EXPECT_FALSE(contains(*question, "firstLaunchPSN")) << "nothing was launched";
    }
    if (c.status == 0) {
      const std::vector<std::string> events = world.waitForEvents(before + 1);
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back(), "aevt/odoc furl=" + fs::canonical(a).string() + " furl=" + fs::canonical(b).string())
          << "qbagent sends them as file URLs";
    } else {
      // A plain document opened after them arrives after anything they sent.
      const fs::path later = world.document("later.txt");
      ASSERT_EQ(open({fileURL(later)}).status, 0);
      const std::vector<std::string> events = world.waitForEvents(before + 1);
      ASSERT_EQ(events.size(), before + 1) << "nothing was sent";
      EXPECT_EQ(events.back(), "aevt/odoc " + bookmark(later));
    }
    world.stopAgent();
  }
  EXPECT_EQ(world.fixtures().size(), 1u) << "the running application is never killed for its documents";
}

}  // namespace
