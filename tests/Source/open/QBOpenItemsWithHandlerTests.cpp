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

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uintptr_t kApplicationEntry = uintptr_t(1) << 31;

struct LaunchFake {
  OSStatus status = 0;
  int launches = 0;
  int errorDicts = 0;
  LaunchFake() {
    Quaybell::Open::RoutingCalls calls;
    calls.launch = [this](QBContext*, QBBundleID, const FSNode*, QBLaunchFlags, const _QBOpen2Options*, int64_t,
                          KRArrayRef, const void*, const void*, KRArrayRef, KRDictionaryRef, const audit_token_t*,
                          QBLaunchPSN* outPSN, kr::Ref<const RZError>* error) {
      ++launches;
      *outPSN = {0, 0x55};
      if (status != 0) _QBGetRZErrorFromOSStatus(status, error);
      return status;
    };
    calls.createErrorDict = [this](QBContext*, OSStatus, OVEventID, const FSNode*, QBBundleID) {
      ++errorDicts;
      return kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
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
    QBOpenState state;
    state.appNode = app;
    state.launcherInSandbox = c.sandboxed;
    state.appParams.flags = c.flags;
    QBLaunchPSN psns[2] = {};
    state.outPSNs = psns;
    state.psnCount = 2;
    KRURLRef appURL = nullptr;
    state.outAppURL = &appURL;
    uint8_t wasLaunched = 0;
    state.outAppWasLaunched = &wasLaunched;
    kr::Ref<KRArrayRef> value = entries(c.entries);
    _QBOpenItemsWithHandler_KRDictionaryApplier(reinterpret_cast<const void*>(uintptr_t(7)), value.get(), &state);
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

}  // namespace
