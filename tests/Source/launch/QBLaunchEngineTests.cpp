// The launch engine's admission as a whole, over a bundle without a
// database record: the entry line, refusals that return at once, the
// self-launch refusal, the unsigned intent and the running-instance
// decision with its serial number.
#include "FakeSessionTable.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Support/LogCapture.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchEngine.h"
#include "launch/QBLaunchInstances.h"
#include "launch/QBLaunchRefusals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using launchtest::FakeSessionTable;
using launchtest::str;
using namespace Quaybell::Launch;
namespace fs = std::filesystem;

namespace {

kr::Ref<KRNumberRef> number(int64_t value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }

class Engine : public ::testing::Test {
 protected:
  // The bundle is just an empty directory named Tool.app. The clock stands at 0 and its sleep does
  // nothing, so waiting for an exiting instance takes no real time. The intent service notes
  // whether it was handed a URL and reports success.
  void SetUp() override {
    fs::create_directories(dir_.path() / "Tool.app");
    path_ = (dir_.path() / "Tool.app").string();
    node_ = FSNode::nodeWithPath(str(path_.c_str()), 0, nullptr);
    clearLocallyLaunchedApplicationsForTesting();
    setExitingWaitClockForTesting([] { return 0.0; }, [](double) {});
    table_.install();
    AdmissionServices services;
    services.addUserIntent = [this](KRTypeRef item, kr::Ref<const RZError>*) {
      intents_.push_back(KRGetTypeID(item) == KRURLGetTypeID() ? "url" : "other");
      return true;
    };
    setAdmissionServicesForTesting(services);
  }
  void TearDown() override {
    setAdmissionServicesForTesting({});
    setExitingWaitClockForTesting({}, {});
    clearLocallyLaunchedApplicationsForTesting();
  }

  // Runs the engine on the fixture's node with default options. The error object is dropped, so
  // tests judge by status, serial number and log; a null token means that no launcher is named.
  OSStatus launch(QBLaunchFlags flags, KRArrayRef arguments = nullptr, const audit_token_t* token = nullptr,
                  QBLaunchPSN* psn = nullptr) {
    kr::Ref<_QBOpen2Options> options = _QBOpen2Options::defaultOptions();
    kr::Ref<const RZError> error;
    return _QBLaunchWithTaskmere(nullptr, node_.get(), flags, 0, arguments, nullptr, nullptr, nullptr, nullptr, 0, token,
                                 options.get(), psn, &error);
  }

  testsupport::TempDir dir_;
  std::string path_;
  kr::Ref<FSNode> node_;
  FakeSessionTable table_;
  std::vector<std::string> intents_;
};

}  // namespace

TEST_F(Engine, TheEntryLineNamesFlagsAndArgumentsButNoExtensionToken) {
  // The argument after --sandboxextension is the one to be hidden; the arguments around it must
  // still appear.
  const void* values[] = {KRSTR("-a"), KRSTR("--sandboxextension"), KRSTR("SECRET-TOKEN"), KRSTR("doc")};
  kr::Ref<KRArrayRef> arguments = kr::adopt(KRArrayCreate(nullptr, values, 4, &kKRTypeArrayCallBacks));
  // The setting is global, so it is switched back right after the launch, before the expectations.
  Log::setPrivateDataShown(true);
  Log::CaptureSink sink;
  (void)launch(kQBLaunchInClassic | kQBLaunchAsync | kQBLaunchNewInstance, arguments.get());
  Log::setPrivateDataShown(false);
  EXPECT_TRUE(qbtest::logged(sink, "_QBLaunchRB((null) file://"));
  // The number carries all three flags passed, while the words after it name two of them.
  EXPECT_TRUE(qbtest::logged(sink, ", event=-, args=-a --sandboxextension <private> doc 0xd0000/async newInstance  opts="))
      << "the token is never logged, even with private data shown";
  EXPECT_FALSE(qbtest::logged(sink, "SECRET-TOKEN"));
}

TEST_F(Engine, ARefusalBeforeTheDecisionReturnsAtOnceWithoutSerialNumber) {
  // A running copy is entered on purpose: the refusal must win over reusing it.
  table_.put(80, "QBBundlePath", str(path_.c_str()));
  // Starts at non-zero values so that the check below can see it being cleared.
  QBLaunchPSN psn{1, 1};
  Log::CaptureSink sink;
  EXPECT_EQ(launch(kQBLaunchInClassic | kQBLaunchAllowUnsignedExecutable, nullptr, nullptr, &psn), -10828);
  EXPECT_EQ(psn.high, 0u);
  EXPECT_EQ(psn.low, 0u);
  EXPECT_TRUE(intents_.empty()) << "no user intent for a refused launch";
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH:kQBLaunchInClassic is not supported"));
}

TEST_F(Engine, ARunningCopyAtThePathIsReusedWithItsSerialNumber) {
  table_.put(81, "QBBundlePath", str(path_.c_str()));
  table_.put(81, "QBApplicationHasSignalledItIsReady", kKRBooleanTrue);
  QBLaunchPSN psn;
  Log::CaptureSink sink;
  EXPECT_EQ(launch(kQBLaunchAllowUnsignedExecutable, nullptr, nullptr, &psn), -10652);
  EXPECT_EQ(psn.low, 81u);
  // The serial number is logged in hexadecimal, so 81 appears as 0x51.
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Application is already running, 0x0-0x51"));
  // Compared before the second launch, so exactly one intent, holding a URL, belongs to the reuse.
  EXPECT_EQ(intents_, std::vector<std::string>{"url"}) << "the policy hears of the application";
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH:notified vexpolicyd about"));
  // Only the reuse status is ruled out; how the new launch ends for an empty bundle is left open.
  EXPECT_NE(launch(kQBLaunchNewInstance, nullptr, nullptr, &psn), -10652) << "a new instance is never the running one";
}

TEST_F(Engine, TheLauncherItselfIsRefusedOnlyWithoutANewInstance) {
  table_.put(82, "QBBundlePath", str(path_.c_str()));
  // The running instance is given the test's own pid, which makes the test process both launcher
  // and target.
  table_.put(82, "pid", number(::getpid()));
  audit_token_t self{};
  // Element 5 of an audit token holds the process ID.
  self.val[5] = uint32_t(::getpid());
  audit_token_t other{};
  // This pid only has to differ from the test's own; no such process needs to exist.
  other.val[5] = uint32_t(::getpid() + 100000);
  struct Case {
    const char* name;
    QBLaunchFlags flags;
    const audit_token_t* token;
    bool refused;
  };
  // Refusal takes three things together: the flag, a token naming the running instance's process,
  // and no request for a new instance. Each later row takes one of them away.
  for (const Case& c : {Case{"the launcher", kQBLaunchProbitSelf, &self, true},
                        Case{"a new instance of it", kQBLaunchProbitSelf | kQBLaunchNewInstance, &self, false},
                        Case{"another launcher", kQBLaunchProbitSelf, &other, false},
                        Case{"no launcher token", kQBLaunchProbitSelf, nullptr, false},
                        Case{"not asked", 0, &self, false}}) {
    SCOPED_TRACE(c.name);
    Log::CaptureSink sink;
    const OSStatus status = launch(c.flags, nullptr, c.token);
    // The rows that are not refused may end with any other status, so both sides are compared as
    // true or false.
    EXPECT_EQ(status == -10653, c.refused) << status;
    EXPECT_EQ(qbtest::logged(sink, "so failing with err=kQBSelfProhibitedErr"), c.refused);
  }
}

TEST_F(Engine, AFailedUserIntentIsLoggedAndTheLaunchGoesOn) {
  // Replaces the service installed by SetUp with one that reports failure; TearDown removes it.
  AdmissionServices services;
  services.addUserIntent = [this](KRTypeRef, kr::Ref<const RZError>*) {
    intents_.push_back("item");
    return false;
  };
  setAdmissionServicesForTesting(services);
  Log::CaptureSink sink;
  (void)launch(kQBLaunchAllowUnsignedExecutable);
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: could not notify vexpolicyd about"));
  // One entry means that the failed notification was tried once and not repeated.
  EXPECT_EQ(intents_.size(), 1u);
}
