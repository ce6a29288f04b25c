// Resolving an open's quarantined items against the real qbagent: the one
// command-1 message and what it carries, the agent's verdict as the result,
// and the refusal when no agent can be reached.
#include "OrvaneEventsTestSupport.h"
#include "Source/launch/ChildProcess.h"
#include "Source/launch/FakeSessionTable.h"
#include "Source/session/AgentProcess.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using sessiontest::AgentProcess;

struct ServiceBase {
  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"QBD_SERVICE_BASE", dir.path().c_str()};
};

std::string policyWithVerdict(int verdict) {
  return "<dict><key>QuarantineVerdict</key><integer>" + std::to_string(verdict) + "</integer></dict>";
}

kr::Ref<KRArrayRef> strings(std::initializer_list<KRStringRef> values) {
  std::vector<const void*> v(values.begin(), values.end());
  return kr::adopt(KRArrayCreate(nullptr, v.data(), KRIndex(v.size()), &kKRTypeArrayCallBacks));
}

// Risky documents withheld from a running application.
kr::Ref<KRMutableDictionaryRef> documentsItem() {
  kr::Ref<KRMutableDictionaryRef> item = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(item.get(), KRSTR("QBQRiskCategory"), KRSTR("QBRiskCategoryUnsafeExecutable"));
  KRDictionarySetValue(item.get(), KRSTR("QBQItemPathsOVodoc"), strings({KRSTR("/docs/a.sh"), KRSTR("/docs/b.sh")}).get());
  return item;
}

kr::Ref<KRArrayRef> itemsOf(KRTypeRef item) {
  return kr::adopt(KRArrayCreate(nullptr, &item, 1, &kKRTypeArrayCallBacks));
}

bool contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// The agent's verdict is the result, whatever it is; the message carries the
// items, the flags, the first launched application and the caller's token.
TEST(QuarantineResolution, TheAgentsVerdictIsTheResult) {
  for (int verdict : {0, -128, -10822 + 1}) {
    SCOPED_TRACE(verdict);
    ServiceBase base;
    AgentProcess agent(base.dir.path(), policyWithVerdict(verdict));
    kr::Ref<KRArrayRef> items = itemsOf(documentsItem().get());
    audit_token_t caller{};
    caller.val[5] = 4321;
    const QBLaunchPSN first{0, 0x7fff0001};
    kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    options->setSkipWaitForCheckIn(true);
    EXPECT_EQ(_QBResolveAllQuarantineItems(nullptr, &caller, items.get(), 0x2000000, nullptr, &first, options.get()),
              verdict);
    const auto question = agent.waitForQuestion("cmd=1 ");
    ASSERT_TRUE(question);
    EXPECT_TRUE(contains(*question, "callingAuditToken=token:4321")) << *question;
    EXPECT_TRUE(contains(*question, "flags=33554432")) << *question;
    EXPECT_TRUE(contains(*question, "firstLaunchPSN=" + std::to_string(0x7fff0001))) << *question;
    EXPECT_TRUE(contains(*question, "QBQItemPathsOVodoc=[\"/docs/a.sh\",\"/docs/b.sh\"]")) << *question;
    EXPECT_TRUE(contains(*question, "QBQRiskCategory=\"QBRiskCategoryUnsafeExecutable\"")) << *question;
    EXPECT_FALSE(contains(*question, "aeParam")) << "no keyed parameter";
  }
}

// Without a token, items, first application or library the message holds
// only what there is; the sandbox extensions of each item and the flattened
// keyed parameter are added when there are.
TEST(QuarantineResolution, TheMessageCarriesExtensionsAndTheKeyedParameter) {
  const opentest::EventLibraryRoot root(opentest::EventLibraryRoot::built);
  ServiceBase base;
  AgentProcess agent(base.dir.path(), policyWithVerdict(0));
  Quaybell::Open::RoutingCalls calls;
  calls.addQuarantineItemSandboxExtensions = [](const audit_token_t*, KRMutableDictionaryRef item) {
    KRDictionarySetValue(item, KRSTR("QBQItemSandboxExtensions"), KRSTR("ext"));
  };
  Quaybell::Open::setRoutingCalls(calls);
  OVKeyDesc parameter{OV_FOURCC('p', 'r', 'd', 't'), {}};
  ASSERT_EQ(OVCreateDesc(kOVTypeUTF8Text, "x", 1, &parameter.descContent), 0);
  kr::Ref<KRMutableDictionaryRef> item = documentsItem();
  kr::Ref<KRArrayRef> items = itemsOf(item.get());
  EXPECT_EQ(_QBResolveAllQuarantineItems(nullptr, nullptr, items.get(), 0x10000, &parameter, nullptr, nullptr), 0);
  Quaybell::Open::setRoutingCalls({});
  (void)OVDisposeDesc(&parameter.descContent);
  const auto question = agent.waitForQuestion("cmd=1 ");
  ASSERT_TRUE(question);
  EXPECT_TRUE(contains(*question, "QBQItemSandboxExtensions=\"ext\"")) << *question;
  EXPECT_TRUE(contains(*question, "ovParam.descKey=" + std::to_string(OV_FOURCC('p', 'r', 'd', 't')))) << *question;
  EXPECT_TRUE(contains(*question, "ovParam.descContent=")) << *question;
  EXPECT_FALSE(contains(*question, "callingAuditToken")) << *question;
  EXPECT_FALSE(contains(*question, "firstLaunchPSN")) << *question;
  EXPECT_FALSE(KRDictionaryContainsKey(item.get(), KRSTR("QBQItemSandboxExtensions"))) << "the caller's item is unchanged";
}

using launchtest::Child;

kr::Ref<KRNumberRef> number(int64_t value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }

// The held applications, the first launched one and those whose items name
// the application or suspended items, are killed on refusal; an application
// that was only withheld documents is left alone, and nothing is killed on
// consent. Without an agent nobody consented: they are killed too.
TEST(QuarantineResolution, HeldApplicationsAreKilledOnRefusalOnly) {
  for (int verdict : {-128, 0, -10822}) {
    SCOPED_TRACE(verdict);
    ServiceBase base;
    std::optional<AgentProcess> agent;
    if (verdict != -10822) agent.emplace(base.dir.path(), policyWithVerdict(verdict));
    launchtest::FakeSessionTable table;
    table.install();
    Child first, app, suspended, running;
    table.put(5, "pid", number(first.pid).get());
    table.put(6, "pid", number(app.pid).get());
    table.put(7, "pid", number(suspended.pid).get());
    table.put(8, "pid", number(running.pid).get());
    kr::Ref<KRMutableDictionaryRef> appItem = documentsItem();
    KRDictionarySetValue(appItem.get(), KRSTR("QBQAppPath"), KRSTR("/apps/Held.app"));
    KRDictionarySetValue(appItem.get(), KRSTR("QBQAppPSN"), number(6).get());
    kr::Ref<KRMutableDictionaryRef> suspendedItem = documentsItem();
    KRDictionarySetValue(suspendedItem.get(), KRSTR("QBQItemPathsSuspended"), strings({KRSTR("/docs/s")}).get());
    KRDictionarySetValue(suspendedItem.get(), KRSTR("QBQAppPSN"), number(7).get());
    kr::Ref<KRMutableDictionaryRef> runningItem = documentsItem();
    KRDictionarySetValue(runningItem.get(), KRSTR("QBQAppPSN"), number(8).get());
    kr::Ref<KRMutableDictionaryRef> noSerialItem = documentsItem();
    KRDictionarySetValue(noSerialItem.get(), KRSTR("QBQItemPathsSuspended"), strings({KRSTR("/docs/t")}).get());
    const void* values[] = {appItem.get(), suspendedItem.get(), runningItem.get(), noSerialItem.get()};
    kr::Ref<KRArrayRef> items = kr::adopt(KRArrayCreate(nullptr, values, 4, &kKRTypeArrayCallBacks));
    kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
    options->setSkipWaitForCheckIn(true);
    const QBLaunchPSN firstPSN{0, 5};
    EXPECT_EQ(_QBResolveAllQuarantineItems(nullptr, nullptr, items.get(), 0, nullptr, &firstPSN, options.get()),
              verdict);
    // The resolution signals before it returns: a child it spared has no
    // signal on its way now.
    const struct {
      launchtest::Child& child;
      bool killed;
      const char* name;
    } children[] = {
        {first, verdict != 0, "the first launched application"},
        {app, verdict != 0, "the quarantined application"},
        {suspended, verdict != 0, "the application holding suspended items"},
        {running, false, "an application only withheld documents"},
    };
    for (const auto& c : children) {
      if (c.killed) {
        EXPECT_EQ(c.child.endingSignal(), SIGKILL) << c.name;
      } else {
        EXPECT_TRUE(c.child.runsUnsignalled()) << c.name;
      }
    }
  }
}

// An application named by firstLaunchPSN and by items, or by several items,
// is held once: killed once on refusal, its check-in waited for (here the
// wait skipped) once on consent; the others keep their order.
TEST(QuarantineResolution, EachHeldApplicationIsKilledOrWaitedForOnce) {
  enum Kind { kApplication, kSuspended, kDocuments };
  struct Item {
    uint32_t psn;
    Kind kind;
  };
  const struct {
    const char* name;
    std::optional<uint32_t> first;
    std::vector<Item> items;
    std::vector<uint32_t> held;
  } cases[] = {
      {"the first launched application is also an item's", 5, {{5, kApplication}}, {5}},
      {"two items of one application", std::nullopt, {{6, kApplication}, {6, kSuspended}}, {6}},
      {"an item withheld from the first launched one", 5, {{5, kDocuments}}, {5}},
      {"several, repeated", 5, {{6, kApplication}, {7, kSuspended}, {6, kSuspended}, {5, kApplication}}, {5, 6, 7}},
  };
  // What the resolution logs for each application it kills ("ASN=0x0-0x5")
  // or waits for ("QBASN:{hi=0x0;lo=0x5}"): the low halves, in order.
  const auto heldIn = [](const Log::CaptureSink& sink, const std::string& line, const std::string& before) {
    std::vector<uint32_t> held;
    for (const std::string& text : sink.texts()) {
      const size_t at = text.find(line);
      const size_t psn = at == std::string::npos ? at : text.find(before, at);
      if (psn != std::string::npos) held.push_back(uint32_t(std::stoul(text.substr(psn + before.size()), nullptr, 16)));
    }
    return held;
  };
  for (const int verdict : {-10822, 0}) {
    ServiceBase base;
    std::optional<AgentProcess> agent;
    if (verdict == 0) agent.emplace(base.dir.path(), policyWithVerdict(verdict));
    launchtest::FakeSessionTable table;  // no processes: nothing real is killed
    table.install();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", verdict " + std::to_string(verdict));
      kr::Ref<KRMutableArrayRef> items = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
      for (const Item& i : c.items) {
        kr::Ref<KRMutableDictionaryRef> item = documentsItem();
        if (i.kind == kApplication) KRDictionarySetValue(item.get(), KRSTR("QBQAppPath"), KRSTR("/apps/Held.app"));
        if (i.kind == kSuspended)
          KRDictionarySetValue(item.get(), KRSTR("QBQItemPathsSuspended"), strings({KRSTR("/docs/s")}).get());
        KRDictionarySetValue(item.get(), KRSTR("QBQAppPSN"), number(i.psn).get());
        KRArrayAppendValue(items.get(), item.get());
      }
      kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
      options->setSkipWaitForCheckIn(true);
      const QBLaunchPSN first{0, c.first.value_or(0)};
      const Log::CaptureSink sink;
      EXPECT_EQ(_QBResolveAllQuarantineItems(nullptr, nullptr, items.get(), 0, nullptr, c.first ? &first : nullptr,
                                             options.get()),
                verdict);
      EXPECT_EQ(verdict != 0 ? heldIn(sink, "Calling _QBKillApplication", "ASN=0x0-0x")
                             : heldIn(sink, "Skipping check-in wait", "lo=0x"),
                c.held);
    }
  }
}

// The connection to an agent that has ended is made again for the next
// resolution, and the agent that now serves must admit it: the first
// question to a restarted agent is answered by it, once; a restarted agent
// that refuses the greeting is asked nothing, and the open is refused.
TEST(QuarantineResolution, ARestartedAgentAdmitsAndAnswersTheNextResolution) {
  ServiceBase base;
  kr::Ref<KRArrayRef> items = itemsOf(documentsItem().get());
  const struct {
    const char* name;
    bool runs;
    int greeting, verdict;
    OSStatus result;
  } agents[] = {
      {"the first agent", true, 0, 0, 0},
      {"restarted", true, 0, -128, -128},
      {"gone, its socket left behind", false, 0, 0, -10822},
      {"restarted, refusing the greeting", true, -1, 0, -10822},
      {"restarted again", true, 0, 0, 0},
  };
  for (const auto& a : agents) {
    SCOPED_TRACE(a.name);
    if (!a.runs) {
      EXPECT_EQ(_QBResolveAllQuarantineItems(nullptr, nullptr, items.get(), 0x10000, nullptr, nullptr, nullptr), a.result);
      continue;
    }
    AgentProcess agent(base.dir.path(), "<dict><key>GreetingStatus</key><integer>" + std::to_string(a.greeting) +
                                            "</integer>" + policyWithVerdict(a.verdict).substr(6));
    EXPECT_EQ(_QBResolveAllQuarantineItems(nullptr, nullptr, items.get(), 0x10000, nullptr, nullptr, nullptr), a.result);
    if (a.greeting == 0) {
      ASSERT_TRUE(agent.waitForQuestion("cmd=1 "));
    }
    EXPECT_EQ(agent.count("cmd=1 "), a.greeting == 0 ? 1u : 0u);
    agent.stop();
    std::filesystem::remove(base.dir.path() / "questions.log");  // the next agent's questions only
  }
}

// Nobody can consent without an agent: the open is refused.
TEST(QuarantineResolution, NoAgentRefuses) {
  ServiceBase base;
  kr::Ref<KRArrayRef> items = itemsOf(documentsItem().get());
  EXPECT_EQ(_QBResolveAllQuarantineItems(nullptr, nullptr, items.get(), 0x10000, nullptr, nullptr, nullptr), -10822);
  EXPECT_EQ(_QBResolveAllQuarantineItems(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), -10822);
}

}  // namespace
