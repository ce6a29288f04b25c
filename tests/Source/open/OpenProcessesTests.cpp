// The open core over real processes (OpenWorld.h): documents, printing and
// applications opened in the fixture application, launched by the open or
// already running, and quarantined items resolved through qbagent.
//
// The request path's handler search and annotate-and-send are small fakes
// here: every item's handler is the fixture, and an event is sent as it is
// (without a reply); everything else — the local open, the per-handler open,
// the launch, the event library and its routing, quaybelld, qbd, qbagent —
// is the real one.
#include "OpenWorld.h"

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

#include <gtest/gtest.h>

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

// What the fixture writes for a document.
std::string bookmark(const fs::path& path) { return "bmrk=" + fs::canonical(path).string(); }

class OpenProcesses : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.ready());
    RoutingCalls calls;
    // Every item is the fixture's; an application named alone is recorded
    // as one (its entry all ones from bit 31 up).
    const QBBundleID fixture = world.fixtureUnit();
    calls.findHandler = [fixture](QBOpenState* s, KRIndex i) {
      KRMutableArrayRef entries = entriesOf(s, fixture);
      KRArrayAppendValue(entries, reinterpret_cast<const void*>(uintptr_t(i)));
      return OSStatus(0);
    };
    calls.addHandlerToOpenState = [](QBOpenState* s, KRIndex i, bool isApplication, FSNode* node,
                                     const QBBinding& binding) {
      (void)binding;
      const QBBundleID unit = s->appBundleID;
      KRArrayAppendValue(entriesOf(s, unit),
                         reinterpret_cast<const void*>(isApplication ? (uintptr_t(i) | kQBOpenStateApplicationEntry)
                                                                     : uintptr_t(i)));
      if (isApplication && node)
        KRDictionarySetValue(s->handlerAppNodes.get(), reinterpret_cast<const void*>(uintptr_t(unit)), node);
      return OSStatus(0);
    };
    calls.createAppNode = [](const QBApplicationParameters_V1* p, kr::Ref<FSNode>* out, kr::Ref<const RZError>* e) {
      if (p->applicationURL) *out = FSNode::alloc()->initWithURL(p->applicationURL, 0, e);
      return !p->applicationURL || *out;
    };
    calls.annotateAndSendWithOptions = [](OrvaneEvent* event, const OVDesc*, const audit_token_t*, uint32_t,
                                          KRTypeRef, kr::Ref<const RZError>*) {
      return OVSendMessage(event, nullptr, kOVSendNoReply, 120) == 0;
    };
    setRoutingCalls(std::move(calls));
  }
  void TearDown() override { setRoutingCalls({}); }

  static KRMutableArrayRef entriesOf(QBOpenState* s, QBBundleID unit) {
    const void* key = reinterpret_cast<const void*>(uintptr_t(unit));
    auto entries = static_cast<KRMutableArrayRef>(
        const_cast<void*>(static_cast<const void*>(KRDictionaryGetValue(s->handlers.get(), key))));
    if (entries) return entries;
    const kr::Ref<KRMutableArrayRef> made = kr::adopt(KRArrayCreateMutable(nullptr, 0, nullptr));
    KRDictionarySetValue(s->handlers.get(), key, made.get());
    return made.get();
  }

  // Opens the items (none: the fixture alone) with the flags; the status,
  // the serial number of the first item (or the application), and whether
  // the open launched.
  struct Opened {
    OSStatus status = -1;
    QBLaunchPSN psn{};
    bool launched = false;
  };
  Opened open(const std::vector<kr::Ref<KRURLRef>>& urls, QBLaunchFlags flags = 0x8000000) {
    const kr::Ref<KRArrayRef> items = itemsOf(urls);
    const kr::Ref<KRURLRef> app = fileURL(world.fixtureBundle());
    QBApplicationParameters_V1 params{};
    params.version = 1;
    params.flags = flags;
    if (urls.empty()) params.applicationURL = app.get();
    Opened out;
    uint8_t launched = 0;
    kr::Ref<const RZError> error;
    const bool ok = _QBOpenStuffCallLocal(urls.empty() ? nullptr : items.get(), 14, nullptr, &params, nullptr,
                                          nullptr, launcher.get(), &out.psn, 1, nullptr, &launched, &error);
    out.status = ok ? 0 : _QBGetOSStatusFromRZError(error.get());
    out.launched = launched != 0;
    return out;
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

}  // namespace
