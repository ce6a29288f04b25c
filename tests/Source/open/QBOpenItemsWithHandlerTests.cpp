// Opening one handler: an application opened alone returns its serial
// number, URL and launch to the state; a sandboxed launcher cannot launch an
// unknown bundle; items that cannot be opened yet are never reported as
// opened.
#include "OrvaneEventsTestSupport.h"

#include "Platform/TestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "filesystem/FSNode.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"
#include "Quaybell/open/QBOVSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

namespace {

constexpr uintptr_t kApplicationEntry = uintptr_t(1) << 31;

// An event as the fakes saw it: its ID, address and the types of its direct
// object's items.
struct Seen {
  OVEventID id = 0;
  uint32_t addressLow = 0;
  std::vector<DescType> items;
};
Seen inspect(const OVDesc* event) {
  Seen seen;
  OVEventClass eventClass = 0;
  EXPECT_TRUE(_QBGetOrvaneEventClassAndID(event, &eventClass, &seen.id));
  uint32_t words[2] = {};
  DescType type = 0;
  OVSize size = 0;
  if (OVGetAttributePtr(event, kOVAttrAddress, kOVTypeProcessSerialNumber, &type, words, sizeof words, &size) == 0)
    seen.addressLow = words[1];
  opentest::Desc list;
  if (OVGetParamDesc(event, kOVKeyDirectObject, kOVTypeList, &list.d) == 0) {
    EXPECT_EQ(_QBEnumerateOVDescList(&list.d, kOVTypeWildCard,
                                     [&](const OVDesc* item, long) {
                                       seen.items.push_back(item->descriptorType);
                                       return OSStatus(0);
                                     }),
              0);
  }
  return seen;
}

struct LaunchFake {
  OSStatus status = 0;
  int launches = 0;
  int errorDicts = 0;
  std::optional<Seen> launchedWith, sent;
  LaunchFake() {
    Quaybell::Open::RoutingCalls calls;
    calls.launch = [this](QBContext*, QBBundleID, const FSNode*, QBLaunchFlags, const _QBOpen2Options*, int64_t,
                          KRArrayRef, const void* initialEvent, const void*, KRArrayRef, KRDictionaryRef,
                          const audit_token_t*, QBLaunchPSN* outPSN, kr::Ref<const RZError>* error) {
      ++launches;
      if (initialEvent) launchedWith = inspect(static_cast<const OVDesc*>(initialEvent));
      *outPSN = {0, 0x55};
      if (status != 0) _QBGetRZErrorFromOSStatus(status, error);
      return status;
    };
    calls.createErrorDict = [this](QBContext*, OSStatus, OVEventID, const FSNode*, QBBundleID) {
      ++errorDicts;
      return kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    };
    calls.annotateAndSendWithOptions = [this](OrvaneEvent* event, const OVDesc*, const audit_token_t*, uint32_t,
                                              KRTypeRef, kr::Ref<const RZError>*) {
      sent = inspect(event);
      return true;
    };
    Quaybell::Open::setRoutingCalls(calls);
  }
  ~LaunchFake() { Quaybell::Open::setRoutingCalls({}); }
};

kr::Ref<KRArrayRef> entries(std::vector<uintptr_t> values) {
  std::vector<const void*> raw;
  for (uintptr_t v : values) raw.push_back(reinterpret_cast<const void*>(v));
  return kr::adopt(KRArrayCreate(nullptr, raw.data(), KRIndex(raw.size()), nullptr));
}

// An open of the application at `app` with the flags, whose two serial
// numbers go to `psns`.
struct HandlerOpen {
  QBOpenState state;
  QBLaunchPSN psns[2] = {};
  HandlerOpen(const kr::Ref<FSNode>& app, uint32_t flags) {
    state.appNode = app;
    state.appParams.flags = flags;
    state.outPSNs = psns;
    state.psnCount = 2;
  }
  void apply(std::vector<uintptr_t> items) {
    kr::Ref<KRArrayRef> value = entries(std::move(items));
    _QBOpenItemsWithHandler_KRDictionaryApplier(reinterpret_cast<const void*>(uintptr_t(7)), value.get(), &state);
  }
};

TEST(OpenItemsWithHandler, OpensTheApplicationAloneOrRefuses) {
  const opentest::EventLibraryRoot root(opentest::EventLibraryRoot::built);
  testsupport::TempDir dir;
  kr::Ref<FSNode> app = FSNode::nodeWithFileSystemRepresentation(dir.path().c_str(), 0, nullptr);
  ASSERT_TRUE(app);
  const struct {
    const char* why;
    std::vector<uintptr_t> entries;
    bool sandboxed;
    OSStatus launchStatus;
    uint32_t flags;
    OSStatus status;
    int launches;
    bool launched;
    int errorDicts;
  } cases[] = {
      {"no items", {}, false, 0, 0, 0, 1, true, 0},
      {"only applications recorded as such", {kApplicationEntry | 0, kApplicationEntry | 1}, false, 0, 0, 0, 1, true, 0},
      {"an item that cannot be opened yet", {0}, false, 0, 0, -4, 0, false, 0},
      {"a sandboxed launcher and an unknown bundle", {}, true, 0, 0, -10826, 0, false, 0},
      {"a failed launch", {}, false, -10810, 0, -10810, 1, false, 0},
      {"a failed launch with the error UI", {}, false, -10810, 0x40, -10810, 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LaunchFake fake;
    fake.status = c.launchStatus;
    HandlerOpen open(app, c.flags);
    QBOpenState& state = open.state;
    QBLaunchPSN* psns = open.psns;
    state.launcherInSandbox = c.sandboxed;
    KRURLRef appURL = nullptr;
    state.outAppURL = &appURL;
    uint8_t wasLaunched = 0;
    state.outAppWasLaunched = &wasLaunched;
    open.apply(c.entries);
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(fake.launches, c.launches);
    EXPECT_EQ(wasLaunched, c.launched ? 1 : 0);
    EXPECT_EQ(fake.errorDicts, c.errorDicts);
    EXPECT_EQ(bool(state.errorDict), c.errorDicts > 0);
    EXPECT_FALSE(state.quarantineItems) << "the application is not quarantined";
    if (c.launches) {
      EXPECT_EQ(psns[0].low, 0x55u);
      EXPECT_EQ(state.lastPSN.low, c.launched ? 0x55u : 0u);
      ASSERT_NE(appURL, nullptr);
      EXPECT_TRUE(KREqual(appURL, app->URL()));
      EXPECT_EQ(state.appURLReturned, 1);
    } else {
      EXPECT_EQ(appURL, nullptr);
    }
    if (appURL) KRRelease(appURL);
  }
}

// Documents that are not quarantined go as one "odoc" (or "pdoc") of
// bookmarks: with the launch, or sent to the application that runs.
TEST(OpenItemsWithHandler, DocumentsGoAsOneEventOfBookmarks) {
  const opentest::EventLibraryRoot root(opentest::EventLibraryRoot::built);
  testsupport::TempDir dir;
  const std::string a = (dir.path() / "a.txt").string(), b = (dir.path() / "b.txt").string();
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  kr::Ref<FSNode> app = FSNode::nodeWithFileSystemRepresentation(dir.path().c_str(), 0, nullptr);
  kr::Ref<FSNode> nodeA = FSNode::nodeWithFileSystemRepresentation(a.c_str(), 0, nullptr);
  kr::Ref<FSNode> nodeB = FSNode::nodeWithFileSystemRepresentation(b.c_str(), 0, nullptr);
  const struct {
    const char* why;
    uint32_t flags;
    OSStatus launchStatus;
    OVEventID event;
    bool launchedWithIt;
  } cases[] = {
      {"not running: launched with the event", 0, 0, OV_FOURCC('o', 'd', 'o', 'c'), true},
      {"printing", 0x2, 0, OV_FOURCC('p', 'd', 'o', 'c'), true},
      {"running: sent to it", 0, -10652, OV_FOURCC('o', 'd', 'o', 'c'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LaunchFake fake;
    fake.status = c.launchStatus;
    HandlerOpen open(app, c.flags);
    QBOpenState& state = open.state;
    const QBLaunchPSN* psns = open.psns;
    const void* nodes[] = {nodeA.get(), nodeB.get()};
    state.nodes = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const void* n : nodes) KRArrayAppendValue(state.nodes.get(), n);
    open.apply({0, 1});
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(fake.launches, 1);
    const std::optional<Seen>& event = c.launchedWithIt ? fake.launchedWith : fake.sent;
    ASSERT_TRUE(event);
    EXPECT_EQ(event->id, c.event);
    EXPECT_EQ(event->items, (std::vector<DescType>{kOVTypeBookmark, kOVTypeBookmark}));
    EXPECT_EQ(bool(fake.sent), !c.launchedWithIt);
    if (fake.sent) {
      EXPECT_EQ(fake.sent->addressLow, 0x55u) << "addressed to the running application";
    }
    EXPECT_EQ(psns[0].low, 0x55u);
    EXPECT_EQ(psns[1].low, 0x55u);
    EXPECT_EQ(state.lastPSN.low, 0x55u);
  }
}

}  // namespace
