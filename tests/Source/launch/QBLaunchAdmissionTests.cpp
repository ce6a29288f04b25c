// Admission steps that stand alone: where the executable lies, the template
// proxy's bundle path and arguments, and whether a running instance is used.
#include "FakeSessionTable.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Support/LogCapture.h"
#include "launch/QBLaunchAdmission.h"
#include "launch/QBLaunchInstances.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using launchtest::FakeSessionTable;
using launchtest::asn;
using launchtest::str;
using namespace Quaybell::Launch;
namespace fs = std::filesystem;

namespace {

const int32_t kSeven = 7;

std::vector<std::string> texts(KRArrayRef list) {
  std::vector<std::string> out;
  for (KRIndex i = 0; list && i < KRArrayGetCount(list); ++i) {
    KRTypeRef v = KRArrayGetValueAtIndex(list, i);
    out.push_back(KRGetTypeID(v) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(v))) : "<other>");
  }
  return out;
}

kr::Ref<KRArrayRef> array(std::vector<KRTypeRef> values) {
  std::vector<const void*> raw(values.begin(), values.end());
  return kr::adopt(KRArrayCreate(nullptr, raw.data(), KRIndex(raw.size()), &kKRTypeArrayCallBacks));
}

kr::Ref<KRDictionaryRef> dictionary(std::vector<std::pair<const char*, KRTypeRef>> items) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (auto& [k, v] : items) KRDictionarySetValue(d, str(k), v);
  return kr::Ref<KRDictionaryRef>(d.get());
}

}  // namespace

TEST(ExecutableInBundle, OnlyAnExecutableBelowTheBundleFolderPasses) {
  testsupport::TempDir dir;
  const fs::path root = dir.path();
  for (const char* folder : {"Tool.app/Contents", "Tool.app2"}) fs::create_directories(root / folder);
  for (const char* file : {"Tool.app/Contents/Tool", "Tool.app2/x", "outside"}) std::ofstream(root / file) << "x";
  fs::create_symlink(root / "outside", root / "Tool.app/Contents/Link");
  const std::string app = (root / "Tool.app").string();
  struct Case {
    std::string bundle, executable;
    OSStatus status;
  };
  const std::vector<Case> cases = {
      {app, app + "/Contents/Tool", 0},
      {app + "/", app + "/Contents/Tool", 0},
      {app, (root / "Tool.app2/x").string(), -10827},  // a plain prefix is not enough
      {app, app + "/Contents/Link", -10827},           // resolves outside the bundle
      {app, app, -10827},                              // the bundle itself is no executable in it
      {app, app + "/Contents/Missing", -10827},
      {(root / "Missing.app").string(), app + "/Contents/Tool", -10827},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkExecutableLiesInBundle(str(c.bundle.c_str()), str(c.executable.c_str())), c.status) << c.executable;
  EXPECT_EQ(checkExecutableLiesInBundle(nullptr, str("/x")), 0) << "missing paths pass";
  Log::CaptureSink sink;
  EXPECT_EQ(checkExecutableLiesInBundle(str(app.c_str()), str("/no/such/file")), -10827);
  EXPECT_TRUE(qbtest::logged(sink, "failed to determine execPath"));
}

TEST(TemplateBundlePath, RefusesRelativeAndDottedPaths) {
  struct Case {
    const char* path;
    bool ok;
  };
  for (const Case c : {Case{"/Applications/Tool.app", true}, Case{"", false}, Case{"Applications/Tool.app", false},
                       Case{"/Applications/./Tool.app", false}, Case{"/Applications/../etc", false},
                       Case{"/Applications/.hidden/Tool.app", false}})
    EXPECT_EQ(isAcceptableTemplateBundlePath(str(c.path)), c.ok) << c.path;
  EXPECT_FALSE(isAcceptableTemplateBundlePath(kKRBooleanTrue));
  EXPECT_FALSE(isAcceptableTemplateBundlePath(nullptr));
}

TEST(TemplateArguments, DefaultsPlaceholdersAndTheCallersArguments) {
  const auto extension = [](KRStringRef) -> KRStringRef { return KRStringCreateWithCString(nullptr, "TOKEN", kKRStringEncodingUTF8); };
  const auto noExtension = [](KRStringRef) -> KRStringRef { return nullptr; };
  kr::Ref<KRArrayRef> caller = array({KRSTR("a1")});
  kr::Ref<KRNumberRef> seven = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &kSeven));
  kr::Ref<KRArrayRef> listed = array({KRSTR("-x"), KRSTR("%%BUNDLEPATHSANDBOXEXTENSION%%"), seven.get()});
  kr::Ref<KRArrayRef> placeholders = array({KRSTR("%%BUNDLEPATH%%"), KRSTR("%%BUNDLEIDENTIFIER%%")});

  kr::Ref<KRArrayRef> plain = kr::adopt(copyTemplateLaunchArguments(nullptr, str("/T.app"), str("com.t"), caller, extension));
  EXPECT_EQ(texts(plain), (std::vector<std::string>{"--bundlepath", "/T.app", "--sandboxextension", "TOKEN",
                                                     "--bundleidentifier", "com.t", "--", "a1"}));

  kr::Ref<KRDictionaryRef> noDefaults = dictionary({{"defaultarguments", kKRBooleanFalse}, {"arguments", listed}});
  kr::Ref<KRArrayRef> own = kr::adopt(copyTemplateLaunchArguments(noDefaults, str("/T.app"), str("com.t"), caller, extension));
  EXPECT_EQ(texts(own), (std::vector<std::string>{"-x", "TOKEN", "--", "a1"})) << "the number is skipped";
  kr::Ref<KRArrayRef> noToken = kr::adopt(copyTemplateLaunchArguments(noDefaults, str("/T.app"), nullptr, nullptr, noExtension));
  EXPECT_EQ(texts(noToken), (std::vector<std::string>{"-x", "-", "--"}));

  kr::Ref<KRDictionaryRef> both = dictionary({{"arguments", placeholders}});
  kr::Ref<KRArrayRef> missing = kr::adopt(copyTemplateLaunchArguments(both, nullptr, nullptr, nullptr, noExtension));
  EXPECT_EQ(texts(missing), (std::vector<std::string>{"--", "-", "-", "--"})) << "missing values become -";
}

namespace {

class InstanceDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    clearLocallyLaunchedApplicationsForTesting();
    table.install();
    setExitingWaitClockForTesting([] { return 0.0; }, [](double) {});
  }
  void TearDown() override {
    setExitingWaitClockForTesting({}, {});
    clearLocallyLaunchedApplicationsForTesting();
  }
  RunningInstanceQuestion question(QBLaunchFlags flags = 0) {
    RunningInstanceQuestion q;
    q.flags = flags;
    q.hasBundleData = true;
    q.bundleIdentifier = KRSTR("com.example.tool");
    q.bundlePath = KRSTR("/Apps/Tool.app");
    q.executablePath = KRSTR("/Apps/Tool.app/Tool");
    return q;
  }
  uint64_t decide(const RunningInstanceQuestion& q, OSStatus expected) {
    QBASNRef out = nullptr;
    EXPECT_EQ(decideRunningInstance(q, &out), expected);
    kr::Ref<QBASNRef> owned = kr::adopt(out);
    return owned ? _QBASNToUInt64(owned) : 0;
  }
  FakeSessionTable table;
};

}  // namespace

TEST_F(InstanceDecision, ReusesARunningCopyUnlessItWasTerminatedOrANewInstanceIsAsked) {
  EXPECT_EQ(decide(question(), 0), 0u) << "nothing runs";
  table.put(70, "QBBundlePath", str("/Apps/Tool.app"));
  table.put(70, "QBApplicationHasSignalledItIsReady", kKRBooleanTrue);
  EXPECT_EQ(decide(question(), -10652), 70u);
  EXPECT_EQ(decide(question(kQBLaunchNewInstance), 0), 0u);
  table.put(70, "QBApplicationWasTerminatedByTALKey", kKRBooleanTrue);
  EXPECT_EQ(decide(question(), 0), 0u) << "a terminated copy is launched again";
}

TEST_F(InstanceDecision, SingleInstanceAndPlatformRules) {
  const void* listed[] = {KRSTR("com.example.tool")};
  table.meta["QBMetaMultiplyProhibitedApplicationBundleIDsArray"] =
      kr::adopt<KRTypeRef>(KRArrayCreate(nullptr, listed, 1, &kKRTypeArrayCallBacks));
  RunningInstanceQuestion single = question(kQBLaunchNewInstance);
  single.multipleInstancesProhibited = true;
  EXPECT_EQ(decide(single, -10829), 0u) << "runs only in another session";
  table.put(71, "KRBundleIdentifier", str("com.example.tool"));
  table.put(71, "KRBundleExecutablePath", str("/Other/Tool"));
  EXPECT_EQ(decide(single, -10652), 71u) << "a new instance of a single-instance application is the running one";

  table.meta.clear();
  RunningInstanceQuestion handheld = question();
  handheld.platform = 2;
  EXPECT_EQ(decide(handheld, -10652), 71u);
  handheld.flags = kQBLaunchNewInstance;
  EXPECT_EQ(decide(handheld, -10670), 0u);
}

TEST_F(InstanceDecision, AnInstanceAwaitingQuarantineApprovalIsNotReused) {
  table.put(72, "QBBundlePath", str("/Apps/Tool.app"));
  table.put(72, "QBApplicationHasSignalledItIsReady", kKRBooleanTrue);
  table.put(72, "QBStoppedState", kKRBooleanTrue);
  table.put(72, "QBLaunchedInQuarantine", kKRBooleanTrue);
  Log::CaptureSink sink;
  EXPECT_EQ(decide(question(), -10673), 0u);
  EXPECT_TRUE(qbtest::logged(sink, "while it is waiting for wardlock approval"));
}
