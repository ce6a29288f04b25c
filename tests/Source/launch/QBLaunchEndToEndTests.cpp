// A launch end to end over real processes: the built quaybelld on a
// temporary runtime folder, the lifecycle stand-in and the fixture
// application. The fixture gets its arguments, environment and directory,
// stays stopped until the session knows it and its stopped state is
// cleared, the launch is announced (267, 268) and waits for the check-in;
// a relaunch reuses the instance and raises its type.
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Sink.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/launch/QBLaunchSession.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBNotifications.h"
#include "Source/session/SessionProcesses.h"
#include "Support/LogCapture.h"
#include "Support/WaitUntil.h"
#include "TaskmereFramework.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchEngine.h"
#include "launch/QBLaunchInstances.h"
#include "launch/QBLaunchSessionReads.h"
#include "launch/QBLaunchSpawning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using namespace Quaybell::Launch;

namespace {

// The process state letter of /proc/<pid>/stat ('T' stopped), or 0.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or a closing one, so the
  // last ')' is the reliable mark. In "12 (a b) T 1" it is at index 7 and the state letter at 9.
  const size_t close = line.rfind(')');
  // A process that is gone leaves an empty line and gives 0. The npos test has to come first,
  // because npos + 2 would wrap round to 1.
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A file that does not exist yet gives an empty set, which lets callers poll for it. The set loses
// the order of lines, so order can be checked only through the index within lines such as
// "argv[1]=".
std::set<std::string> reportLines(const std::string& path) {
  std::ifstream in(path);
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// The codes a receiver heard, with their serial numbers.
class Inbox {
 public:
  // The block keeps a pointer to this inbox, which therefore has to outlive the scheduled
  // receiver. A notification without a serial number is stored under 0.
  QBNotificationBlock block() {
    return [this](QBNotificationCode code, double, const void*, QBASNRef asn, QBSessionID, const void*) {
      std::lock_guard<std::mutex> guard(lock_);
      heard_.emplace(code, asn ? _QBASNToUInt64(asn) : 0);
      changed_.notify_all();
    };
  }
  // Entries are never removed, so a code that arrived before the call is found at once; otherwise
  // the wait lasts up to ten seconds.
  bool heard(QBNotificationCode code, uint64_t asn) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return heard_.count({code, asn}) > 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::pair<QBNotificationCode, uint64_t>> heard_;
};

// The array must hold its own reference to each string, as the temporaries end with their
// statement.
kr::Ref<KRArrayRef> strings(std::initializer_list<std::string> items) {
  kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& item : items) KRArrayAppendValue(a.get(), kr::makeString(item).get());
  return kr::Ref<KRArrayRef>(a.get());
}

}  // namespace

TEST(LaunchEndToEnd, TheFixtureRunsAsAskedOnceRegisteredAndARelaunchReusesIt) {
  ASSERT_TRUE(launchtest::useTaskmere());
  ::setenv("QB_SECURITY_SESSION_ATTRIBUTES", "16", 1);  // a launcher with the screen: session -2 is its own
  sessiontest::SessionWorld world;
  world.startDaemon();
  clearLocallyLaunchedApplicationsForTesting();
  const std::string report = (world.path() / "report").string();

  // The process must still be stopped when the spawn returns and when its
  // stopped state is cleared, and run once it is.
  std::atomic<pid_t> spawned{0};
  std::atomic<char> atSpawn{0}, beforeClear{0};
  std::atomic<bool> ranAfterClear{false};
  const TaskmereLauncher real = defaultTaskmereLauncher();
  setTaskmereLauncherForTesting([&](const TaskmereLaunch& l) {
    TaskmereOutcome out = real(l);
    spawned = out.pid;
    atSpawn = processState(out.pid);
    return out;
  });
  SessionReads reads;
  reads.setItem = [&](QBSessionID session, QBASNRef asn, KRStringRef key, KRTypeRef value) {
    const bool clearing = KREqual(key, _kQBApplicationInStoppedStateKey) && value == kKRBooleanFalse;
    if (clearing) beforeClear = processState(spawned);
    const OSStatus status = _QBSetApplicationInformationItem(session, asn, key, value, nullptr);
    if (clearing) ranAfterClear = qbtest::waitUntil([&] { return processState(spawned) != 'T'; }, std::chrono::seconds(5));
    return status;
  };
  setSessionReadsForTesting(reads);

  Inbox inbox;
  const void* receiver = _QBScheduleNotificationOnQueueWithBlock(kQBSessionCaller, nullptr,
                                                                 dispatch::Queue::serial("test.launch"), inbox.block());
  const QBNotificationCode codes[] = {267, 268};
  ASSERT_EQ(_QBModifyNotification(receiver, 2, codes, 0, nullptr, nullptr, nullptr), 0);

  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(QB_LAUNCH_FIXTURE, 0, nullptr);
  ASSERT_TRUE(node);
  kr::Ref<KRArrayRef> arguments = strings({"--report", report, "second argument"});
  kr::Ref<KRMutableDictionaryRef> environment =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(environment.get(), KRSTR("QB_FIXTURE_GREETING"), KRSTR("hello"));
  kr::Ref<_QBOpen2Options> options = _QBOpen2Options::defaultOptions();
  options->setOverrideApplicationType(_kQBApplicationUIElementTypeKey);

  Log::CaptureSink sink;
  QBLaunchPSN first;
  kr::Ref<const RZError> error;
  const OSStatus launched = _QBLaunch(nullptr, 0, node.get(), 0, options.get(), 0, arguments.get(), nullptr, nullptr,
                                      nullptr, environment.get(), nullptr, &first, &error);
  ASSERT_EQ(launched, 0) << (error ? std::string(kr::utf8(error->localizedDescription())) : "");
  const uint64_t packed = (uint64_t(first.high) << 32) | first.low;
  ASSERT_NE(packed, 0u);
  ASSERT_GT(spawned.load(), 0);
  EXPECT_EQ(atSpawn.load(), 'T') << "spawned stopped";
  EXPECT_EQ(beforeClear.load(), 'T') << "still stopped after the session learnt of it";
  EXPECT_TRUE(ranAfterClear.load()) << "clearing the stopped state lets it run";
  EXPECT_TRUE(inbox.heard(267, packed));
  EXPECT_TRUE(inbox.heard(268, packed));
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Completed waiting for application")) << "the launch waited for the check-in";
  EXPECT_FALSE(qbtest::logged(sink, "LAUNCH: Timed-out waiting")) << "and the check-in ended the wait";
  kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, first.high, first.low));
  // The session's page, which the read consults, follows the check-in a moment later.
  EXPECT_TRUE(qbtest::waitUntil([&] {
    kr::Ref<KRTypeRef> registered =
        kr::adopt(_QBCopyApplicationInformationItem(kQBSessionCaller, asn.get(), _kQBApplicationHasRegisteredKey));
    return registered.get() == kKRBooleanTrue;
  })) << "the fixture checked in";

  EXPECT_TRUE(qbtest::waitUntil([&] { return !reportLines(report).empty(); }));
  const std::set<std::string> lines = reportLines(report);
  EXPECT_TRUE(lines.count("argv[1]=--report")) << "the arguments in order";
  EXPECT_TRUE(lines.count("argv[3]=second argument"));
  EXPECT_TRUE(lines.count("env=QB_FIXTURE_GREETING=hello")) << "the requested environment";
  EXPECT_TRUE(lines.count("env=COMMAND_MODE=unix2003"));
  EXPECT_TRUE(lines.count("cwd=/"));

  // The relaunch finds the instance: -10652 with the same serial number, and
  // the UIElement it was launched as becomes Foreground.
  QBLaunchPSN second;
  EXPECT_EQ(_QBLaunch(nullptr, 0, node.get(), 0, nullptr, 0, arguments.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                      &second, nullptr),
            -10652);
  EXPECT_EQ((uint64_t(second.high) << 32) | second.low, packed);
  kr::Ref<KRTypeRef> type = kr::adopt(_QBCopyApplicationInformationItem(kQBSessionCaller, asn.get(), _kQBApplicationTypeKey));
  EXPECT_TRUE(KREqual(type.get(), _kQBApplicationForegroundTypeKey));

  EXPECT_EQ(_QBKillApplication(kQBSessionCaller, asn.get(), 0), 0);
  (void)_QBUnscheduleNotificationFunction(receiver);
  setTaskmereLauncherForTesting({});
  setSessionReadsForTesting({});
}

// A bare executable is its own bundle: a launch that requires the
// executable to lie inside the bundle runs it, named as it is or through a
// link to it; a link whose target is gone cannot be resolved and is refused.
TEST(LaunchEndToEnd, ABareExecutableThatMustLieInItsBundleIsItsOwnBundle) {
  ASSERT_TRUE(launchtest::useTaskmere());
  ::setenv("QB_SECURITY_SESSION_ATTRIBUTES", "16", 1);
  sessiontest::SessionWorld world;
  world.startDaemon();
  clearLocallyLaunchedApplicationsForTesting();
  const std::string link = (world.path() / "Fixture").string(), dangling = (world.path() / "Dangling").string();
  std::filesystem::create_symlink(QB_LAUNCH_FIXTURE, link);
  std::filesystem::create_symlink(world.path() / "gone", dangling);
  const struct {
    const char* name;
    std::string path;
    OSStatus status;
  } cases[] = {
      {"the executable itself", QB_LAUNCH_FIXTURE, 0},
      {"a link to it", link, 0},
      {"a link to nothing", dangling, -10827},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLocallyLaunchedApplicationsForTesting();
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(c.path.c_str(), 0, nullptr);
    ASSERT_TRUE(node);
    Log::CaptureSink sink;
    QBLaunchPSN psn{};
    kr::Ref<const RZError> error;
    EXPECT_EQ(_QBLaunch(nullptr, 0, node.get(), kQBLaunchRequireExecutableInBundle | kQBLaunchNewInstance, nullptr, 0, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, &psn, &error),
              c.status);
    EXPECT_EQ(qbtest::logged(sink, "LAUNCH: Attempting to validate the bundle path"), c.status != 0);
    if (c.status == 0) {
      kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreate(nullptr, psn.high, psn.low));
      EXPECT_EQ(_QBKillApplication(kQBSessionCaller, asn.get(), 0), 0);
    }
  }
}
