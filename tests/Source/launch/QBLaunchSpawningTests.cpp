// The spawning stage: the role and spawn-flag tables, and a spawn through a
// lifecycle service of the test's own against a real quaybelld: the serial
// number, the announcements, the registration, the locally launched record
// and the start.
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBNotifications.h"
#include "Quaybell/database/QBContext.h"
#include "Source/session/SessionProcesses.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "Support/LogCapture.h"
#include "Support/WaitUntil.h"
#include "System/AuditToken.h"
#include "System/Taskmere.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchCompletion.h"
#include "launch/QBLaunchDisplayNameServices.h"
#include "launch/QBLaunchEngine.h"
#include "launch/QBLaunchEnvironment.h"
#include "launch/QBLaunchInformationKeys.h"
#include "launch/QBLaunchInstances.h"
#include "launch/QBLaunchSpawning.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <list>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace Quaybell::Launch;

namespace {

kr::Ref<KRStringRef> str(const char* s) { return kr::makeString(s); }

TEST(ExecutionRole, ByTypeActivationAndOverrides) {
  struct Case {
    const char* priority;
    const char* override_;
    const char* type;
    QBLaunchFlags flags;
    const char* role;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "Foreground", 0, "LaunchRoleUserInteractive"},
      {nullptr, nullptr, "Foreground", kQBLaunchNoActivation | kQBLaunchLaunchedByPersistence, "LaunchRoleLaunchTAL"},
      {nullptr, nullptr, "Foreground", kQBLaunchNoActivation, "LaunchRoleUserInteractiveNonFocal"},
      {nullptr, nullptr, "UIElement", kQBLaunchNoActivation, "LaunchRoleUserInteractive"},
      {nullptr, nullptr, "BackgroundOnly", 0, "LaunchRoleBackground"},
      {nullptr, "BackgroundOnly", "Foreground", 0, "LaunchRoleBackground"},
      {"LaunchRoleUserInteractiveFocal", nullptr, "BackgroundOnly", 0, "LaunchRoleUserInteractiveFocal"},
      {nullptr, nullptr, "Other", 0, nullptr},
      {nullptr, nullptr, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    kr::Ref<KRStringRef> priority = c.priority ? str(c.priority) : nullptr;
    kr::Ref<KRStringRef> override_ = c.override_ ? str(c.override_) : nullptr;
    kr::Ref<KRStringRef> type = c.type ? str(c.type) : nullptr;
    KRStringRef role = executionRoleNameForLaunch(priority.get(), override_.get(), type.get(), c.flags);
    if (!c.role) EXPECT_EQ(role, nullptr) << (c.type ? c.type : "none");
    else EXPECT_EQ(std::string(kr::utf8(role)), c.role) << (c.type ? c.type : "none") << " " << std::hex << c.flags;
  }
}

TEST(SpawnFlagWord, AlwaysStoppedAndNoRandomizationOnlyWhenAsked) {
  EXPECT_EQ(spawnFlagWordForModifiers(nullptr), 1);
  kr::Ref<KRMutableDictionaryRef> m =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  EXPECT_EQ(spawnFlagWordForModifiers(m.get()), 1);
  KRDictionarySetValue(m.get(), _kQBLaunchModifierLaunchWithASLRDisabledKey, kKRBooleanFalse);
  EXPECT_EQ(spawnFlagWordForModifiers(m.get()), 1);
  KRDictionarySetValue(m.get(), _kQBLaunchModifierLaunchWithASLRDisabledKey, kKRBooleanTrue);
  EXPECT_EQ(spawnFlagWordForModifiers(m.get()), 9);
}

TEST(LaunchSlices, RequestedOnesAreKeptAndSingleArchitectureBundlesGetNone) {
  kr::Ref<const QBSliceInfo> arm = QBSliceInfo::initWithTypeSubtype(0x100000C, -1);
  const void* one = arm.get();
  kr::Ref<KRArrayRef> requested = kr::adopt(KRArrayCreate(nullptr, &one, 1, &kKRTypeArrayCallBacks));
  struct Case {
    const char* name;
    QBSliceMask mask;
    uint64_t bundleFlags;
    bool withData, withRequest;
    int expected;  // -1: none at all
  };
  const std::vector<Case> cases = {
      {"requested slices win", kQBSliceMaskX86_64, 0, true, true, 1},
      {"no bundle data", 0, 0, false, false, -1},
      {"a single architecture", kQBSliceMaskX86_64, 0, true, false, -1},
      {"a shell script", kQBSliceMaskX86_64 | kQBSliceMaskARM64, kQBBundleFlagExecutableIsShellScript, true, false, -1},
  };
  for (const Case& c : cases) {
    QBBundleData data{};
    data.base._sliceMask = c.mask;
    data._bundleFlags = c.bundleFlags;
    OSStatus status = 0;
    kr::Ref<KRArrayRef> slices = kr::adopt(copyLaunchSlices(nullptr, 0, c.withData ? &data : nullptr, nullptr,
                                                            c.withRequest ? requested.get() : nullptr, nullptr, &status));
    EXPECT_EQ(status, 0) << c.name;
    if (c.expected < 0) EXPECT_FALSE(slices) << c.name;
    else EXPECT_EQ(slices ? int(KRArrayGetCount(slices.get())) : -1, c.expected) << c.name;
  }
}

// What a receiver heard: (code, packed serial number).
class Inbox {
 public:
  QBNotificationBlock block() {
    return [this](QBNotificationCode code, double, const void*, QBASNRef asn, QBSessionID, const void*) {
      std::lock_guard<std::mutex> guard(lock_);
      heard_.emplace_back(code, asn ? _QBASNToUInt64(asn) : 0);
      changed_.notify_all();
    };
  }
  bool waitFor(QBNotificationCode code, uint64_t asn) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] {
      for (const auto& [c, a] : heard_)
        if (c == code && a == asn) return true;
      return false;
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::pair<QBNotificationCode, uint64_t>> heard_;
};

// A child that stops itself at once: what a stopped spawn hands back.
struct StoppedChild {
  pid_t pid = -1;
  void start() {
    pid = ::fork();
    if (pid == 0) {
      ::raise(SIGSTOP);
      for (;;) ::pause();  // runs on once continued, until the test ends it
    }
    int status = 0;
    ::waitpid(pid, &status, WUNTRACED);
  }
  ~StoppedChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool alwaysNeedsFix(const char*, KRStringRef, KRStringRef) { return false; }

// An item of the application's session page, once it is `expected` (or as it
// is at the deadline): the page follows the daemon's record shortly after
// the write.
kr::Ref<KRTypeRef> pageItemOnce(QBASNRef asn, KRStringRef key, KRTypeRef expected) {
  kr::Ref<KRTypeRef> item;
  (void)qbtest::waitUntil([&] {
    item = kr::adopt(_QBCopyApplicationInformationItem(kQBSessionCaller, asn, key));
    return KREqual(item.get(), expected);
  });
  return item;
}

struct SpawnStage : ::testing::Test {
  sessiontest::SessionWorld world;
  testsupport::TempDir dir;
  // What the last request carried (its values are borrowed for the call
  // only, so they are kept here).
  struct Seen {
    int32_t spawnFlags = 0;
    std::string role, executable;
    kr::Ref<KRDictionaryRef> environment;
  };
  std::optional<Seen> seen;
  std::list<StoppedChild> children;  // every process a launch made
  kr::Ref<FSNode> node;
  std::string executable;

  void SetUp() override {
    // A launcher of a login session with the screen: the engine's session
    // (-2) is then its own.
    ::setenv("QB_SECURITY_SESSION_ATTRIBUTES", "16", 1);
    world.startDaemon();
    executable = (dir.path() / "tool").string();
    std::ofstream(executable) << "#!/bin/sh\n";
    node = FSNode::nodeWithFileSystemRepresentation(executable.c_str(), 0, nullptr);
    ASSERT_TRUE(node);
    clearLocallyLaunchedApplicationsForTesting();
  }
  void TearDown() override {
    setTaskmereLauncherForTesting({});
    _QBSetLaunchCompatibilityFixCheckForTesting(nullptr);
    clearLocallyLaunchedApplicationsForTesting();
  }
  // A lifecycle service that records the request and hands back the
  // stopped child, or fails with `status`.
  void installLauncher(OSStatus status = 0) {
    setTaskmereLauncherForTesting([this, status](const TaskmereLaunch& request) {
      seen = Seen{request.spawnFlags, request.roleName ? std::string(kr::utf8(request.roleName)) : "",
                  std::string(kr::utf8(request.executablePath)), kr::Ref<KRDictionaryRef>(request.environment)};
      TaskmereOutcome out;
      out.status = status;
      if (status != 0) return out;
      StoppedChild& child = children.emplace_back();
      child.start();
      out.pid = child.pid;
      std::optional<audit_token_t> token = sys::auditTokenForPid(child.pid);
      if (token)
        out.auditToken = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&*token), sizeof *token));
      return out;
    });
  }
  LaunchEngineState stateFor(QBLaunchFlags flags) {
    LaunchEngineState state;
    state.request.appNode = node.get();
    state.request.launchFlags = flags;
    state.effectiveFlags = flags;
    state.node = node;
    state.executablePath = kr::makeString(executable);
    state.startDate = KRAbsoluteTimeGetCurrent();
    return state;
  }
};

TEST_F(SpawnStage, ASpawnIsAnnouncedRegisteredRecordedAndStarted) {
  installLauncher();
  _QBSetLaunchCompatibilityFixCheckForTesting(&alwaysNeedsFix);
  Inbox inbox;
  const void* receiver =
      _QBScheduleNotificationOnQueueWithBlock(kQBSessionCaller, nullptr, dispatch::Queue::serial("test.spawn"), inbox.block());
  ASSERT_NE(receiver, nullptr);
  const QBNotificationCode codes[] = {267, 268};
  ASSERT_EQ(_QBModifyNotification(receiver, 2, codes, 0, nullptr, nullptr, nullptr), 0);

  LaunchEngineState state = stateFor(kQBLaunchAsync);
  launchEngineSpawn(state);
  ASSERT_EQ(state.status, 0);
  ASSERT_TRUE(state.asn);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->spawnFlags, 9) << "the address-randomisation fix reaches the spawn";
  EXPECT_EQ(seen->role, "LaunchRoleUserInteractive");
  EXPECT_EQ(seen->executable, executable);
  EXPECT_TRUE(seen->environment && KRDictionaryGetValue(seen->environment.get(), KRSTR("COMMAND_MODE")));

  const uint64_t packed = _QBASNToUInt64(state.asn.get());
  EXPECT_TRUE(inbox.waitFor(267, packed));
  EXPECT_TRUE(inbox.waitFor(268, packed));

  int32_t recorded = 0;
  (void)qbtest::waitUntil([&] {
    kr::Ref<KRTypeRef> pid = kr::adopt(_QBCopyApplicationInformationItem(kQBSessionCaller, state.asn.get(), _kQBPIDKey));
    return pid && KRNumberGetValue(static_cast<KRNumberRef>(pid.get()), kKRNumberSInt32Type, &recorded) &&
           recorded == children.back().pid;
  });
  EXPECT_EQ(recorded, children.back().pid);
  kr::Ref<KRTypeRef> stopped = pageItemOnce(state.asn.get(), _kQBApplicationInStoppedStateKey, kKRBooleanFalse);
  EXPECT_EQ(stopped.get(), kKRBooleanFalse) << "the start cleared the stopped state";

  kr::Ref<KRArrayRef> local;
  (void)qbtest::waitUntil([&] {
    local = kr::adopt(copyASNsOfLocallyLaunchedApplications(nullptr, kr::makeString(executable).get()));
    return bool(local);
  });
  ASSERT_TRUE(local);
  EXPECT_EQ(_QBASNToUInt64(KRArrayGetValueAtIndex(local.get(), 0)), packed);

  QBLaunchPSN psn;
  EXPECT_EQ(launchEngineComplete(state, &psn, nullptr), 0);
  EXPECT_EQ((uint64_t(psn.high) << 32) | psn.low, packed);
  (void)_QBUnscheduleNotificationFunction(receiver);
}

TEST_F(SpawnStage, LeftStoppedLaunchesAreNotStarted) {
  for (QBLaunchFlags flags : {kQBLaunchStopProcess, kQBLaunchRequiresUserConsent}) {
    installLauncher();
    LaunchEngineState state = stateFor(flags);
    launchEngineSpawn(state);
    ASSERT_EQ(state.status, 0) << std::hex << flags;
    // The session page follows the daemon's record shortly after the write.
    kr::Ref<KRTypeRef> stopped = pageItemOnce(state.asn.get(), _kQBApplicationInStoppedStateKey, kKRBooleanTrue);
    EXPECT_EQ(stopped.get(), kKRBooleanTrue) << std::hex << flags;
    EXPECT_EQ(seen->spawnFlags & 1, 1);
  }
}

TEST_F(SpawnStage, AFailedSpawnKeepsItsSerialNumberAndStillPostsTheEnd) {
  installLauncher(-10810);
  Inbox inbox;
  const void* receiver =
      _QBScheduleNotificationOnQueueWithBlock(kQBSessionCaller, nullptr, dispatch::Queue::serial("test.spawn"), inbox.block());
  const QBNotificationCode codes[] = {268};
  ASSERT_EQ(_QBModifyNotification(receiver, 1, codes, 0, nullptr, nullptr, nullptr), 0);
  LaunchEngineState state = stateFor(kQBLaunchAsync);
  launchEngineSpawn(state);
  EXPECT_EQ(state.status, -10810);
  ASSERT_TRUE(state.asn) << "the allocated serial number stays for the end";
  EXPECT_TRUE(inbox.waitFor(268, _QBASNToUInt64(state.asn.get())));
  (void)_QBUnscheduleNotificationFunction(receiver);
}

TEST_F(SpawnStage, AProcessTheSessionAlreadyKnowsTurnsTheLaunchIntoAReuse) {
  // The "spawned" process is this test process, checked in already: the
  // session daemon answers -13052 with the record it holds.
  kr::Ref<KRMutableDictionaryRef> info =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  int64_t self = ::getpid();
  kr::Ref<KRNumberRef> pid = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &self));
  KRDictionarySetValue(info.get(), _kQBPIDKey, pid.get());
  KRDictionarySetValue(info.get(), _kQBApplicationTypeKey, _kQBApplicationUIElementTypeKey);
  kr::Ref<KRDictionaryRef> record = kr::adopt(_QBApplicationCheckIn(kQBSessionCaller, info.get()));
  ASSERT_TRUE(record);
  const uint64_t own = _QBASNToUInt64(KRDictionaryGetValue(record.get(), _kQBASNKey));
  setTaskmereLauncherForTesting([](const TaskmereLaunch&) {
    TaskmereOutcome out;
    out.pid = ::getpid();
    return out;
  });
  Log::CaptureSink sink;
  LaunchEngineState state = stateFor(kQBLaunchAsync);
  launchEngineSpawn(state);
  EXPECT_EQ(state.status, -10652);
  ASSERT_TRUE(state.asn);
  EXPECT_EQ(_QBASNToUInt64(state.asn.get()), own) << "the serial number the session reports replaces the allocated one";
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: An application for this pid"));
  EXPECT_FALSE(qbtest::logged(sink, "starting the application.")) << "no start and no initial event for a reuse";

  // The engine goes on with the reuse: a UIElement launched as Foreground
  // is raised.
  launchEngineReuse(state);
  EXPECT_EQ(state.status, -10652);
  // The session page follows the daemon's record shortly after the write.
  kr::Ref<KRTypeRef> type = pageItemOnce(state.asn.get(), _kQBApplicationTypeKey, _kQBApplicationForegroundTypeKey);
  EXPECT_TRUE(KREqual(type.get(), _kQBApplicationForegroundTypeKey));
}

// What the bundle data says reaches the session with the announcement: one
// launch of a registered unit, its record read back from quaybelld.
TEST_F(SpawnStage, TheBundleFactsReachTheSession) {
  tablestest::ScratchDatabase db;
  QBBundleData data{};
  data.base.bundleName = db.string("Tool");
  data.base.displayName = db.string("Tool Display");
  data._hfsType = 0x4150504C;     // 'APPL'
  data._hfsCreator = 0x3F3F3F3F;  // '????': none
  data._bundleFlags = kQBBundleFlagSingleInstance | kQBBundleFlagBackgroundOnly | kQBBundleFlagExecutableIsShellScript |
                      kQBBundleFlagQuarantined | kQBBundleFlagBeta;
  data.genreID = 6014;
  data._inoExec = 4242;
  const VXStoreUnitID unit = db.addUnit(db.schema().bundleTable, data);
  ASSERT_NE(unit, 0u);
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  installLauncher();
  Log::CaptureSink sink;
  LaunchEngineState state = stateFor(kQBLaunchAsync | kQBLaunchStopProcess);
  state.request.context = &context;
  state.bundleUnitID = unit;
  state.bundleIdentifier = kr::makeString("com.example.tool");
  launchEngineSpawn(state);
  ASSERT_EQ(state.status, 0);

  const auto item = [&](const char* key) {
    return kr::adopt(_QBCopyApplicationInformationItem(kQBSessionCaller, state.asn.get(), kr::makeString(key).get()));
  };
  const auto text = [&](const char* key) {
    kr::Ref<KRTypeRef> v = item(key);
    return v && KRGetTypeID(v.get()) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(v.get())))
                                                            : std::string("<none>");
  };
  EXPECT_EQ(text("KRBundleName"), "Tool");
  EXPECT_EQ(text("KRBundleIdentifier"), "com.example.tool");
  EXPECT_EQ(text("KRBundlePackageType"), "APPL");
  EXPECT_EQ(text("KRBundleSignature"), "<none>") << "an unknown creator is left out";
  EXPECT_EQ(text("ApplicationType"), "BackgroundOnly");
  EXPECT_EQ(text("QBExecutableFormat"), "QBExecutable#!Format");
  EXPECT_EQ(text("QBDisplayName"), "Tool Display");
  for (const char* key : {"QBMultipleInstancesProhibited", "QBLaunchedInQuarantine", "QBApplicationIsBetaKey",
                          "QBLaunchedByQuaybell", "QBLaunchedWithHovend", "QBStoppedState"})
    EXPECT_EQ(item(key).get(), kKRBooleanTrue) << key;
  int64_t genre = 0;
  kr::Ref<KRTypeRef> g = item("QBApplicationApplicationGenreKey");
  ASSERT_TRUE(g && KRNumberGetValue(static_cast<KRNumberRef>(g.get()), kKRNumberSInt64Type, &genre));
  EXPECT_EQ(genre, 6014);
  kr::Ref<KRTypeRef> token = item("QBAuditToken");
  EXPECT_TRUE(token && KRGetTypeID(token.get()) == KRDataGetTypeID()) << "the process's audit token, for its signals";
  EXPECT_FALSE(qbtest::logged(sink, "sending ping to VXUIA")) << "the stop flag wins over the beta application's ping";
  EXPECT_TRUE(qbtest::logged(sink, "launched with launchInStoppedState=true"));
}

// A display name from the display-name bodies: the constructor's name wins
// over the bundle data's, and a name made from the paths comes before the
// bundle name.
TEST_F(SpawnStage, TheDisplayNameComesFromTheDisplayNameBodiesFirst) {
  tablestest::ScratchDatabase db;
  QBBundleData named{};
  named.base.bundleName = db.string("Tool");
  named.base.displayName = db.string("Tool Display");
  QBBundleData unnamed{};
  unnamed.base.bundleName = db.string("Tool");
  const VXStoreUnitID namedUnit = db.addUnit(db.schema().bundleTable, named);
  const VXStoreUnitID unnamedUnit = db.addUnit(db.schema().bundleTable, unnamed);
  ASSERT_TRUE(namedUnit && unnamedUnit);
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  installLauncher();
  struct Case {
    const char* what;
    VXStoreUnitID unit;
    bool constructorAnswers;
    const char* expected;
  } cases[] = {
      {"the constructor's name", namedUnit, true, "Constructed"},
      {"the bundle data's display name", namedUnit, false, "Tool Display"},
      {"a name from the paths", unnamedUnit, false, "From Paths"},
  };
  for (const Case& c : cases) {
    Quaybell::LaunchDisplayNameServices fakes;
    if (c.constructorAnswers)
      fakes.unlocalizedNameOfApplication = [](QBContext*, QBBundleID, const QBBundleData*, const FSNode*) -> KRStringRef {
        return kr::makeString("Constructed").leak();
      };
    fakes.CopyAndConstructAppropriateDisplayName = [](KRStringRef, KRStringRef) -> KRStringRef {
      return kr::makeString("From Paths").leak();
    };
    qbtest::ScopedHooks<Quaybell::LaunchDisplayNameServices> hooks(fakes);
    LaunchEngineState state = stateFor(kQBLaunchAsync | kQBLaunchStopProcess);
    state.request.context = &context;
    state.bundleUnitID = c.unit;
    state.bundleIdentifier = kr::makeString("com.example.tool");
    launchEngineSpawn(state);
    ASSERT_EQ(state.status, 0) << c.what;
    const kr::Ref<KRStringRef> expected = kr::makeString(c.expected);
    kr::Ref<KRTypeRef> name = pageItemOnce(state.asn.get(), KRSTR("QBDisplayName"), expected.get());
    EXPECT_TRUE(KREqual(name.get(), expected.get())) << c.what;
  }
}

TEST_F(SpawnStage, ABackgroundLaunchRunsBackgroundOnlyInTheBackgroundRole) {
  installLauncher();
  LaunchEngineState state = stateFor(kQBLaunchAsync | kQBLaunchBackground | kQBLaunchNoActivation);
  launchEngineSpawn(state);
  ASSERT_EQ(state.status, 0);
  EXPECT_EQ(seen->role, "LaunchRoleBackground");
  kr::Ref<KRTypeRef> type = pageItemOnce(state.asn.get(), _kQBApplicationTypeKey, _kQBApplicationBackgroundOnlyTypeKey);
  EXPECT_TRUE(KREqual(type.get(), _kQBApplicationBackgroundOnlyTypeKey));
  kr::Ref<KRTypeRef> behind =
      kr::adopt(_QBCopyApplicationInformationItem(kQBSessionCaller, state.asn.get(), KRSTR("QBLaunchDoNotBringFrontmost")));
  EXPECT_NE(behind.get(), kKRBooleanFalse) << "a background application does not come forward at registration";
}

// The lifecycle service's handle of a process the test made: its pid and a
// pidfd of it.
class ChildHandle final : public WQFProcessHandle {
 public:
  explicit ChildHandle(pid_t pid) : pid_(pid), pidfd_(int(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ChildHandle() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  pid_t pid() const noexcept override { return pid_; }
  audit_token_t auditToken() const noexcept override { return sys::auditTokenForPid(pid_).value_or(audit_token_t{}); }
  int pidfd() const noexcept override { return pidfd_; }
  bool stoppedBeforeExec() const noexcept override { return false; }
  KRStringRef copyDescription() const override { return kr::makeString("<ChildHandle>").leak(); }

 private:
  pid_t pid_;
  int pidfd_;
};

// A session daemon of the test's own that answers a launch's announcement
// (command 600) with `refusal`, and a script to launch, whose process a
// lifecycle service of the test's starts as a stopped child.
struct Announcement {
  explicit Announcement(int64_t refusal)
      : fake(world.serviceName(), [refusal](dwq_object_t message, dwq_object_t reply) {
          const int64_t command = dwq_dictionary_get_int64(message, "command");
          if (command == kQBDWQInitializeConnection) sessiontest::FakeSessionDaemon::greet(reply);
          if (command == 120) dwq_dictionary_set_uint64(reply, "asn", 0x4242);
          if (command == 600) {
            dwq_dictionary_set_int64(reply, "error", refusal);
            dwq_object_t record = dwq_dictionary_create(nullptr, nullptr, 0);
            dwq_dictionary_set_value(reply, "result", record);
            dwq_release(record);
          }
          dwq_dictionary_set_bool(reply, "success", true);
          return sessiontest::FakeSessionDaemon::Action::Answer;
        }) {
    std::ofstream(executable) << "#!/bin/sh\n";
    node = FSNode::nodeWithFileSystemRepresentation(executable.c_str(), 0, nullptr);
  }
  // The spawn stage of an asynchronous launch whose process is `child`,
  // with the service's handle of it when `handle`.
  LaunchEngineState spawn(StoppedChild& child, bool handle) {
    setTaskmereLauncherForTesting([&](const TaskmereLaunch&) {
      child.start();
      TaskmereOutcome out;
      out.pid = child.pid;
      if (handle) out.process = kr::Ref<const RZObject>::adopt(new ChildHandle(child.pid));
      return out;
    });
    LaunchEngineState state;
    state.request.appNode = node.get();
    state.effectiveFlags = kQBLaunchAsync;
    state.node = node;
    state.executablePath = kr::makeString(executable);
    launchEngineSpawn(state);
    setTaskmereLauncherForTesting({});
    return state;
  }

  sessiontest::SessionWorld world;
  sessiontest::FakeSessionDaemon fake;
  testsupport::TempDir dir;
  std::string executable = (dir.path() / "tool").string();
  kr::Ref<FSNode> node;
};

// The announcement as the session daemon receives it, and what a refusal
// of it does: the status is the daemon's, and the process is not started.
TEST(SpawnAnnouncement, NoDescriptorGoesOutAndARefusalIsTheStatus) {
  ::setenv("QB_SECURITY_SESSION_ATTRIBUTES", "16", 1);
  for (const int64_t refusal : {int64_t(0), int64_t(-600)}) {
    Announcement announcement(refusal);
    StoppedChild child;
    Log::CaptureSink sink;
    const LaunchEngineState state = announcement.spawn(child, false);
    EXPECT_EQ(state.status, OSStatus(refusal));
    dwq_object_t announced = announcement.fake.last(600);
    ASSERT_TRUE(announced) << refusal;
    EXPECT_FALSE(dwq_dictionary_get_value(announced, "executableFD")) << "no descriptor, never this process's fd 0";
    EXPECT_EQ(dwq_dictionary_get_uint64(announced, "pid"), uint64_t(child.pid));
    EXPECT_EQ(qbtest::logged(sink, "starting the application."), refusal == 0) << refusal;
  }
}

// A process started stopped whose launch then fails (the session refuses
// it) is ended, not left stopped; one the session takes runs on.
TEST(SpawnAnnouncement, AProcessTheSessionDoesNotTakeIsEndedNotLeftStopped) {
  ::setenv("QB_SECURITY_SESSION_ATTRIBUTES", "16", 1);
  for (const int64_t refusal : {int64_t(-600), int64_t(0)}) {
    SCOPED_TRACE(refusal);
    Announcement announcement(refusal);
    StoppedChild child;
    Log::CaptureSink sink;
    EXPECT_EQ(announcement.spawn(child, true).status, OSStatus(refusal));
    // The spawn signals a refused process before it returns: the refused
    // one is waited for until it is reaped; for the other, the spawn's
    // return is the point after which no end comes.
    int status = 0;
    pid_t waited = 0;
    if (refusal != 0) {
      ASSERT_TRUE(qbtest::waitUntil([&] { return (waited = ::waitpid(child.pid, &status, WNOHANG)) != 0; }));
      ASSERT_EQ(waited, child.pid) << "the refused process is ended";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      child.pid = -1;  // reaped here
    } else {
      EXPECT_FALSE(qbtest::logged(sink, "LAUNCH: ending the unstarted process"));
      EXPECT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "a process the session took is not ended";
    }
  }
}

}  // namespace
