// OpenWorld.h — real processes for the open tests: the session world of
// tests/Source/session/SessionProcesses.h (quaybelld on a service base of its
// own, with a screen), the built libOV under the world's platform root, qbd
// serving the world's database, the lifecycle framework, and the fixture
// application (tests/fixtures/open/, qb_open_fixture) copied into a bundle
// "Fixture.app" and registered there (writeBundle and registerBundle make
// more bundles of it). qbagent is started on demand with a
// verdict of the test's.
//
// The fixture writes each event it gets to events() as one line
// ("aevt/odoc bmrk=/path ..."); the world sets QB_FIXTURE_EVENTS for the
// processes it launches. Every fixture still running when the world ends is
// ended by the world (they are this process's children: the lifecycle
// stand-in makes the launcher the parent).
//
//   opentest::OpenWorld world;
//   ASSERT_TRUE(world.ready());
//   ... open something with world.fixtureUnit() as the handler ...
//   EXPECT_EQ(world.waitForEvents(1), (std::vector<std::string>{"aevt/oapp"}));
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "OrvaneEvent/OV.h"
#include "OVTestLibrary.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBMapDBDomain.h"
#include "database/QBSession.h"
#include "daemon/QBDOpenService.h"
#include "tables/QBDModifyServiceClient.h"
#include "Source/launch/TaskmereFramework.h"
#include "Source/records/Processes/ProcessFixtures.h"
#include "Source/session/AgentProcess.h"
#include "Source/session/SessionProcesses.h"
#include "Support/BundleFixture.h"
#include "Support/WaitUntil.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchInstances.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace opentest {

namespace fs = std::filesystem;

// Launches need a launcher with the screen (the engine's session -2 is then
// its own). A process reads its session once, at its first request, so the
// whole program is such a launcher from its start, whichever test runs first.
inline const bool kLauncherWithTheScreen = [] {
  ::setenv("QB_SECURITY_SESSION_ATTRIBUTES", "16", 0);
  return true;
}();

class OpenWorld {
 public:
  OpenWorld() {
    for (const char* folder : {"home", "documents"}) fs::create_directories(world_.path() / folder);
    ovtest::installLibraryUnder(world_.path() / "root");
    if (!launchtest::useTaskmere()) {
      ADD_FAILURE() << "no lifecycle framework";
      return;
    }
    world_.startDaemon();
    qbd_ = std::make_unique<recordprocess::Qbd>((world_.path() / "services").string());
    if (!qbd_->serving()) {
      ADD_FAILURE() << "qbd does not serve";
      return;
    }
    bundle_ = writeBundle("Fixture");
    unit_ = registerBundle(bundle_);
    Quaybell::Launch::clearLocallyLaunchedApplicationsForTesting();
  }
  ~OpenWorld() {
    agent_.reset();
    endFixtures();
    Quaybell::Launch::clearLocallyLaunchedApplicationsForTesting();
    if (context_.db) _QBContextDestroy(&context_);
    // The process's clients of this qbd, which the next world's replaces.
    _QBContextInvalidate();
    forgetTheDaemonsDatabase();
    QBResetDatabaseKnownAvailable(nullptr);
    Quaybell::MapDB::ReadClient::forDomain(nullptr).dropConnection(nullptr);
    Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
    // The open service's connection stays cached through the daemon's end
    // (an interruption only logs); it names this world's services.
    static const QBDServiceClass kOpenService{"_QBDOpenService", kQBConnectionTypeOpen, false,
                                              &Quaybell::Daemon::makeOpenServiceInterface};
    _QBDServiceDropDWQConnection(kOpenService, nullptr, nullptr);
  }
  OpenWorld(const OpenWorld&) = delete;
  OpenWorld& operator=(const OpenWorld&) = delete;

  // A session whose database came from a daemon waits for the daemon ever
  // after; this world's daemon is gone with it, so the process's session is
  // given back as it was before the world: without a daemon, a database of
  // its own.
  static void forgetTheDaemonsDatabase() {
    const QBSessionKey key = _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey();
    Quaybell::Database::SessionGuard guard(Quaybell::Database::sessionLock());
    _QBGetSession(key)->state &= uint8_t(~kQBSessionDatabaseFromDaemon);
  }

  // Everything started and the fixture registered.
  bool ready() const { return unit_ != 0; }
  sessiontest::SessionWorld& session() { return world_; }
  const fs::path& path() const { return world_.path(); }
  const fs::path& fixtureBundle() const { return bundle_; }
  QBBundleID fixtureUnit() const { return unit_; }
  // A context on the world's database, open for the world's life.
  QBContext* context() { return &context_; }

  // A bundle "<name>.app" of the fixture application in the world's
  // applications folder, not registered yet.
  fs::path writeBundle(const std::string& name) const {
    const fs::path folder = world_.path() / "Applications" / (name + ".app");
    std::ifstream program(QB_OPEN_FIXTURE, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(program)), {});
    qbtest::BundleFixture(folder)
        .info({{"KRBundleIdentifier", qbtest::plistString("com.example.OpenFixture." + name)},
               {"KRBundleExecutable", qbtest::plistString("Fixture")},
               {"KRBundlePackageType", qbtest::plistString("APPL")},
               {"KRBundleShortVersionString", qbtest::plistString("1.0")}})
        .executable("Fixture", bytes);
    return folder;
  }

  // The bundle unit of the folder, registered through qbd; 0 on failure.
  QBBundleID registerBundle(const fs::path& folder) {
    kr::Ref<const RZError> error;
    if (!context_.db && !_QBContextInitReturningError(&context_, &error)) {
      ADD_FAILURE() << "no context: " << _QBGetOSStatusFromRZError(error.get());
      return 0;
    }
    kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(folder.string()).get(), 0, nullptr);
    QBBundleID unit = 0;
    const QBBundleData* data = nullptr;
    const OSStatus status = node ? _QBFindOrRegisterBundleNode(&context_, node.get(), nullptr,
                                                               kQBRegisterTrusted | kQBRegisterReinitializeContext,
                                                               nullptr, &unit, &data)
                                 : -43;
    EXPECT_EQ(status, 0) << "registering " << folder;
    return status == 0 ? unit : 0;
  }

  // A document of the world, with the text.
  fs::path document(const std::string& name, const std::string& text = "text\n") const {
    const fs::path path = world_.path() / "documents" / name;
    std::ofstream(path) << text;
    return path;
  }

  // qbagent answering quarantine resolutions with `verdict`.
  sessiontest::AgentProcess& startAgent(int verdict) {
    agent_.reset();
    fs::remove(world_.path() / "services" / "questions.log");  // this agent's questions only
    agent_ = std::make_unique<sessiontest::AgentProcess>(
        world_.path() / "services",
        "<dict><key>QuarantineVerdict</key><integer>" + std::to_string(verdict) + "</integer></dict>");
    return *agent_;
  }
  void stopAgent() { agent_.reset(); }

  // The events the fixture has written so far, one line each.
  std::vector<std::string> events() const {
    std::ifstream in(eventsFile_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The events once there are at least `count` (or after the time limit).
  std::vector<std::string> waitForEvents(size_t count,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::vector<std::string> lines;
    (void)qbtest::waitUntil([&] { return (lines = events()).size() >= count; }, limit);
    return lines;
  }

  // The processes running the fixture's copy in a bundle of the world.
  std::vector<pid_t> fixtures() const {
    std::vector<pid_t> pids;
    const std::string applications = (world_.path() / "Applications").string() + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fs::read_symlink(entry.path() / "exe", ec).string().rfind(applications, 0) == 0)
        pids.push_back(pid_t(std::stoi(name)));
    }
    return pids;
  }
  // Whether the process ends within the time limit.
  static bool ends(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return qbtest::waitUntil(
        [&] {
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          std::string line;
          std::getline(stat, line);
          const size_t close = line.rfind(')');
          return line.empty() || (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
        },
        limit);
  }
  // Ends every fixture, and waits until the session has forgotten each (a
  // launch right after would otherwise find it still running).
  void endFixtures() {
    for (pid_t pid : fixtures()) {
      ::kill(pid, SIGKILL);
      (void)ends(pid);
      const kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreateWithPid(nullptr, pid));
      EXPECT_TRUE(qbtest::waitUntil([&] {
        return !kr::adopt(_QBCopyApplicationInformationItem(kQBSessionCaller, asn.get(), _kQBPIDKey));
      })) << "the session still knows " << pid;
    }
  }

 private:
  sessiontest::SessionWorld world_;
  std::string eventsFile_ = (world_.path() / "events").string();
  testsupport::ScopedEnv events_{"QB_FIXTURE_EVENTS", eventsFile_.c_str()};
  std::string home_ = (world_.path() / "home").string();
  testsupport::ScopedEnv data_{"XDG_DATA_HOME", home_.c_str()};
  testsupport::ScopedEnv config_{"XDG_CONFIG_HOME", home_.c_str()};
  testsupport::ScopedEnv cache_{"XDG_CACHE_HOME", home_.c_str()};
  std::unique_ptr<recordprocess::Qbd> qbd_;
  std::unique_ptr<sessiontest::AgentProcess> agent_;
  fs::path bundle_;
  QBBundleID unit_ = 0;
  QBContext context_{};
};

// The handler entries of the unit in the state's handlers, made when missing.
inline KRMutableArrayRef handlerEntries(QBOpenState* s, QBBundleID unit) {
  const void* key = reinterpret_cast<const void*>(uintptr_t(unit));
  auto entries = static_cast<KRMutableArrayRef>(
      const_cast<void*>(static_cast<const void*>(KRDictionaryGetValue(s->handlers.get(), key))));
  if (entries) return entries;
  const kr::Ref<KRMutableArrayRef> made = kr::adopt(KRArrayCreateMutable(nullptr, 0, nullptr));
  KRDictionarySetValue(s->handlers.get(), key, made.get());
  return made.get();
}

// The request path as the open tests fake it (the real one is not built
// yet): every item's handler is the application the request names, else
// `handler`; the application a request names
// is its URL's node, recorded alone as an application (its entry all ones
// from bit 31 up); an event is sent as it is, without a reply.
inline Quaybell::Open::RoutingCalls fixtureRouting(QBBundleID handler) {
  Quaybell::Open::RoutingCalls calls;
  calls.findHandler = [handler](QBOpenState* s, KRIndex i) {
    KRArrayAppendValue(handlerEntries(s, s->appBundleID ? s->appBundleID : handler),
                       reinterpret_cast<const void*>(uintptr_t(i)));
    return OSStatus(0);
  };
  calls.addHandlerToOpenState = [](QBOpenState* s, KRIndex i, bool isApplication, FSNode* node, const QBBinding&) {
    KRArrayAppendValue(handlerEntries(s, s->appBundleID),
                       reinterpret_cast<const void*>(isApplication ? (uintptr_t(i) | kQBOpenStateApplicationEntry)
                                                                   : uintptr_t(i)));
    if (isApplication && node)
      KRDictionarySetValue(s->handlerAppNodes.get(), reinterpret_cast<const void*>(uintptr_t(s->appBundleID)), node);
    return OSStatus(0);
  };
  calls.createAppNode = [](const QBApplicationParameters_V1* p, kr::Ref<FSNode>* out, kr::Ref<const RZError>* e) {
    if (p->applicationURL) *out = FSNode::alloc()->initWithURL(p->applicationURL, 0, e);
    return !p->applicationURL || *out;
  };
  calls.annotateAndSendWithOptions = [](OrvaneEvent* event, const OVDesc*, const audit_token_t*, uint32_t, KRTypeRef,
                                        kr::Ref<const RZError>*) {
    return OVSendMessage(event, nullptr, kOVSendNoReply, 120) == 0;
  };
  return calls;
}

}  // namespace opentest
