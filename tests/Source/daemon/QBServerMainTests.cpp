// The daemon program: qbd started under a private root, service base and
// notification folder, with this process as its client.
#include "DWQ/DWQServiceFolder.h"
#include "Support/SignalProcess.h"
#include "QbdProcess.h"
#include "Kelvane/KRPlaces.h"
#include "Ostrabase/RZDistributedNotificationCenter.h"
#include "Ostrabase/RZNotification.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Support/BundleFixture.h"
#include "Support/StoppedProcess.h"
#include "System/InstallMachinery.h"
#include "database/QBDatabaseContext.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/daemon/QBDaemonClientRequests.h"
#include "Quaybell/daemon/QBServerMain.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "Quaybell/database/QBSession.h"
#include "Source/database/DaemonProcessSupport.h"
#include "base/NotifyToken.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDServiceConnection.h"
#include "daemon/QBDOpenService.h"
#include "database/QBMapDBDomain.h"
#include "registration/QBRegistrationRequests.h"
#include "settings/QBPrefsStorage.h"
#include "Kelvane/KRPropertyList.h"
#include "tables/QBDModifyServiceClient.h"
#include "tables/QBDModifyServiceInterface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qbdtest::DaemonPlace;
using qbdtest::Qbd;
using qbdtest::serviceFolder;
using qbdtest::serviceSocket;
using qbdtest::started;
using qbdtest::waitForService;

Quaybell::MapDB::ReadClient& readClient() {
  return Quaybell::MapDB::ReadClient::forDomain(_QBDServiceDomain::defaultServiceDomain());
}

// A socket of `type` bound at `path` (listening when it is a stream socket),
// as the service manager makes it.
int boundSocket(const fs::path& path, int type) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(fd, 16) != 0) return -1;
  return fd;
}

// Makes this process's folder of services under the base, as the service
// manager does before it binds the sockets.
bool makeServiceFolder() {
  std::string why;
  const int folder = dwq::openServiceFolder(
      geteuid() == 0 ? dwq::systemServiceLocation() : dwq::userServiceLocation(geteuid()), true, &why);
  if (folder < 0) return false;
  ::close(folder);
  return true;
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A client of the place's daemon in a process of its own. Command "fetch"
// maps the daemon's store as a new client does: "store", or "error <status>".
int runStoreClient() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream&) {
    if (command != "fetch") return;
    kr::Ref<KRURLRef> node;
    kr::Ref<VXStoreRef> store;
    kr::Ref<const RZError> error;
    if (_QBCopyServerStore(_QBDServiceDomain::defaultServiceDomain(), 0, &node, &store, &error) && store)
      dbprocess::say("store");
    else
      dbprocess::say("error " + std::to_string(_QBGetOSStatusFromRZError(error.get())));
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"store-client", &runStoreClient}});

// A user's instance of qbd under a place of its own, serving; this process's
// read client starts and ends without a cached connection.
class RunningQbd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(started(qbd_, place_));
    readClient().dropConnection(nullptr);
  }
  void TearDown() override { readClient().dropConnection(nullptr); }

  DaemonPlace place_;
  Qbd qbd_;
  uint32_t status_ = 0;
  kr::Ref<const RZError> error_;
};

}  // namespace

TEST(QbdProgram, StartsItsServicesOnTheNamesOfItsRole) {
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    const char* infix;
  } roles[] = {{"a user's instance", {}, "."}, {"the lightweight system instance", {"--lightweight"}, ".system."}};
  for (const auto& role : roles) {
    DaemonPlace place;
    Qbd qbd(role.arguments);
    const std::string line = qbd.waitForLine("Starting services:");
    EXPECT_NE(line.find("Starting services: _QBDReadService, _QBDModifyService, _QBDOpenService, "
                        "_QBDDeviceIdentifierService, _QBDTrustedSignatureService"),
              std::string::npos)
        << role.what << ": " << line;
    for (const char* suffix : {"mapdb", "modifydb", "open", "advertisingidentifiers", "trustedsignatures"})
      EXPECT_TRUE(waitForService(place, role.infix, suffix)) << role.what << ": " << suffix;
  }
}

TEST_F(RunningQbd, AClientAsksItsStatusAndMapsItsStore) {
  // A new daemon seeds its database first, and its status changes from
  // seeding to seeded meanwhile: both readings are compared once it has.
  bool asked = true;
  EXPECT_TRUE(qbtest::waitUntil(
      [&] {
        asked = asked && readClient().copyServerStatus(&status_, &error_);
        return !asked || (status_ & kQBSessionStatusSeeded) != 0;
      },
      30s));
  ASSERT_TRUE(asked) << "the daemon answers its status";
  EXPECT_NE(status_ & kQBSessionStatusSeeded, 0u) << "the daemon seeded its database";
  EXPECT_EQ(_QBGetStatus(), status_);
  kr::Ref<KRURLRef> node;
  kr::Ref<VXStoreRef> store;
  EXPECT_TRUE(_QBCopyServerStore(_QBDServiceDomain::defaultServiceDomain(), 0, &node, &store, &error_));
  EXPECT_TRUE(store);
  EXPECT_TRUE(node);
}

// Marking the database unseeded is a request without a check of its own, so
// any process of the user may send it; it says "seeding" while no seeding
// runs. A new client still gets the store at once, rather than waiting for a
// seeding that never ends.
TEST_F(RunningQbd, MarkingTheDatabaseUnseededHoldsUpNoClient) {
  qbtest::waitUntil([] { return (_QBGetStatus() & kQBSessionStatusSeeded) != 0; }, 30s);
  ASSERT_NE(_QBGetStatus() & kQBSessionStatusSeeded, 0u) << "the daemon seeded its database";
  ASSERT_TRUE(waitForService(place_, ".", "modifydb"));
  Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
  ASSERT_EQ(_QBSetDatabaseIsSeeded(false), 0);
  EXPECT_NE(_QBGetStatus() & kQBSessionStatusSeeding, 0u) << "the request does what it says";
  for (int client = 0; client < 2; ++client) {
    auto fetcher = dbprocess::startRole("store-client");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetcher->ask("fetch", 20s), "store") << "client " << client;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_EQ(_QBSetDatabaseIsSeeded(true), 0);
  Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
}

// The daemon's refusal comes back as its status: an extension point of the
// system's own is refused (-54) to an unentitled client, any other is
// registered, and each client function turns the reply into its status.
TEST_F(RunningQbd, ClientRequestsReturnTheStatusOfTheDaemonsReply) {
  ASSERT_TRUE(waitForService(place_, ".", "modifydb"));
  Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
  kr::Ref<KRStringRef> system = kr::makeString("com.orvane.example.point"),
                       own = kr::makeString("com.example.point");
  const void* keys[] = {KRSTR("version")};
  const void* values[] = {KRSTR("1")};
  kr::Ref<KRDictionaryRef> sdk = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const struct {
    const char* what;
    std::function<OSStatus()> request;
    OSStatus status;
  } requests[] = {
      {"registering a system extension point",
       [&] { return _QBRegisterExtensionPointClient(system.get(), 1, sdk.get(), nullptr); }, kQBPermissionErr},
      {"unregistering a system extension point",
       [&] { return _QBUnregisterExtensionPointClient(system.get(), 1, system.get(), 0); }, kQBPermissionErr},
      {"registering an extension point of its own",
       [&] { return _QBRegisterExtensionPointClient(own.get(), 1, sdk.get(), nullptr); }, 0},
      {"marking the database seeded", [] { return _QBSetDatabaseIsSeeded(true); }, 0},
  };
  for (const auto& r : requests) EXPECT_EQ(r.request(), r.status) << r.what;
  EXPECT_NE(_QBGetStatus() & kQBSessionStatusSeeded, 0u) << "the daemon says it is seeded";
  Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
}

TEST(QbdProgram, WithoutADaemonEveryRequestHearsAtOnceThatItCannotBeReached) {
  DaemonPlace place;
  readClient().dropConnection(nullptr);
  Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
  kr::Ref<KRStringRef> point = kr::makeString("com.example.point");
  using namespace Quaybell::Daemon;
  const struct {
    const char* selector;
    std::function<OSStatus()> request;
  } requests[] = {
      {kSetDatabaseIsSeeded, [] { return _QBSetDatabaseIsSeeded(true); }},
      {kRegisterExtensionPoint, [&] { return _QBRegisterExtensionPointClient(point.get(), 1, nullptr, nullptr); }},
      {kUnregisterExtensionPoint, [&] { return _QBUnregisterExtensionPointClient(point.get(), 1, point.get(), 7); }},
  };
  for (const auto& r : requests) {
    const char* what = r.selector;
    // The modify service's table declares each request with its handler; a
    // client can send only what the table declares.
    ASSERT_TRUE(Quaybell::ModifyDB::modifyServiceTable().contains(r.selector)) << what;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.request(), kQBServerCommunicationError) << what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << what;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_QBGetStatus(), 0u) << "no status without a daemon";
  _QBSyncWithDeployra();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  uint32_t status = 0;
  kr::Ref<const RZError> error;
  EXPECT_FALSE(readClient().copyServerStatus(&status, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBServerCommunicationError);
}

TEST_F(RunningQbd, KillingTheDaemonMidRequestEndsTheRequestWithAConnectionError) {
  ASSERT_TRUE(readClient().copyServerStatus(&status_, &error_));
  // The daemon stops before it can answer, and dies while the request waits.
  // A stop signal takes effect a moment after kill() returns: the request is
  // sent only once the kernel shows the process stopped.
  ASSERT_TRUE(qbtest::stopProcess(qbd_.pid()));
  std::thread killer([&] {
    // The kill comes later on purpose, while the request below waits: this
    // pause makes the event under test rather than waiting for one.
    std::this_thread::sleep_for(200ms);
    qbtest::signalProcess(qbd_.pid(), SIGKILL);
  });
  const auto start = std::chrono::steady_clock::now();
  const bool replied = readClient().copyServerStatus(&status_, &error_);
  const auto waited = std::chrono::steady_clock::now() - start;
  killer.join();
  EXPECT_FALSE(replied);
  EXPECT_LT(waited, 3s) << "the daemon's death ends the wait, not the reply limit";
  ASSERT_TRUE(error_);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error_.get()), kQBServerCommunicationError);
}

TEST_F(RunningQbd, ALanguageChangeMakesTheDaemonSaveAndExitZero) {
  // The daemon registers for the notification right after its services
  // start; a post before that is not heard, so post until it is.
  std::string heard;
  for (int i = 0; i < 50 && heard.empty(); ++i) {
    Quaybell::notifyd::NotifyToken::Post(
        kr::constantString(Quaybell::Daemon::kLanguagePreferencesChangedNotification));
    heard = qbd_.waitForLine("received languagePrefChanged notification, exiting.", 200ms);
  }
  EXPECT_FALSE(heard.empty());
  EXPECT_EQ(qbd_.waitForExit(10s), 0);
  // It saved its database before it went.
  bool saved = false;
  for (const auto& entry : fs::recursive_directory_iterator(place_.path() / "root"))
    saved = saved || entry.path().extension() == ".vxstore";
  EXPECT_TRUE(saved);
}

TEST(QbdProgram, ServesTheSocketsTheServiceManagerHandsOverAndBindsTheRest) {
  DaemonPlace place;
  ASSERT_TRUE(makeServiceFolder()) << "the service manager makes the folder of the sockets";
  // A listening stream socket at the read service's path is served; the
  // modify service, handed nothing, binds a socket of its own. (What is
  // handed over and of no use ends qbd: tests/Tools/daemons/.)
  const fs::path read = serviceSocket(place, ".", "mapdb"), modify = serviceSocket(place, ".", "modifydb");
  const int listening = boundSocket(read, SOCK_STREAM);
  ASSERT_GE(listening, 0);
  const ino_t handedRead = inode(read);

  Qbd qbd({}, {listening});
  ASSERT_FALSE(qbd.waitForLine("Starting services:").empty());
  EXPECT_NE(inode(modify), 0u) << "the modify service listens on a socket of its own";
  EXPECT_EQ(inode(read), handedRead) << "the handed socket's file is kept";
  // Descriptor 3 of qbd is still the handed stream socket.
  std::error_code ec;
  struct stat st {};
  ::fstat(listening, &st);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(qbd.pid()) + "/fd/3", ec).string(),
            "socket:[" + std::to_string(st.st_ino) + "]");

  readClient().dropConnection(nullptr);
  uint32_t status = 0;
  kr::Ref<const RZError> error;
  EXPECT_TRUE(readClient().copyServerStatus(&status, &error)) << "the client reaches the handed socket";
  readClient().dropConnection(nullptr);
  ::close(listening);
}

// A client that connects after qbd took over its socket from the service
// manager, and one that connected while the manager still held it (qbd not
// started yet), both talk to qbd and see qbd as their peer, not the
// socket's maker.
TEST(QbdProgram, AClientSeesQbdAsItsPeerWhenItConnectedBeforeTheTakeover) {
  for (const bool early : {false, true}) {
    SCOPED_TRACE(early ? "connected before qbd took the socket over" : "connected after");
    DaemonPlace place;
    ASSERT_TRUE(makeServiceFolder()) << "the service manager makes the folder of the sockets";
    const int listening = boundSocket(serviceSocket(place, ".", "mapdb"), SOCK_STREAM);
    ASSERT_GE(listening, 0);
    readClient().dropConnection(nullptr);
    uint32_t status = 0;
    kr::Ref<const RZError> error;
    bool answered = false;
    std::thread client;
    if (early) {
      // The connection waits in the socket's queue, made by this process,
      // until qbd accepts it.
      client = std::thread([&] { answered = readClient().copyServerStatus(&status, &error); });
      // A listening socket reads as ready once a connection waits to be
      // accepted.
      EXPECT_TRUE(qbtest::waitUntil([&] {
        pollfd ready{listening, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
      })) << "the early client's connection waits in the queue";
    }
    Qbd qbd({}, {listening});
    ASSERT_FALSE(qbd.waitForLine("Starting services:").empty());
    if (early)
      client.join();
    else
      answered = readClient().copyServerStatus(&status, &error);
    EXPECT_TRUE(answered) << (error ? std::string(kr::utf8(kr::adopt(KRCopyDescription(error.get())).get())) : "");
    kr::Ref<RZDWQConnection> connection = readClient().connection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->processIdentifier(), qbd.pid()) << "the peer is qbd, not the socket's maker " << ::getpid();
    readClient().dropConnection(nullptr);
    ::close(listening);
  }
}

// A call whose arguments are outside their class sets never reaches a
// handler of qbd: the caller hears an error, and qbd goes on serving.
TEST_F(RunningQbd, ArgumentsOutsideTheirClassSetsAreRefused) {
  const auto number = [](int64_t value) {
    return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
  };
  kr::Ref<KRStringRef> text = kr::makeString("not a number");
  const struct {
    uint32_t connectionType;
    const char* protocol;
    const char* selector;
    const RZClass* sent;
    kr::Ref<const kr::Object> argument;
  } calls[] = {
      {kQBConnectionTypeMapDB, "_QBDReadService", "getEligibilityAnswerForDomain:withCompletionHandler:",
       RZClass::string(), kr::Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<const void*>(text.get())))},
      {kQBConnectionTypeModifyDB, "_QBDModifyService", "registerContainerURL:completionHandler:", RZClass::number(),
       number(7)},
  };
  for (const auto& c : calls) {
    kr::Ref<RZDWQInterface> wrong = RZDWQInterface::interfaceWithProtocol(c.protocol);
    wrong->addSelector(c.selector, {c.sent}, {{RZClass::number(), RZError::staticClass()}});
    kr::Ref<RZDWQConnection> connection = Quaybell::Database::makeServiceConnection(
        c.connectionType, _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey(), false, wrong.get());
    ASSERT_TRUE(connection) << c.selector;
    bool replied = false;
    kr::Ref<const RZError> failure;
    connection->synchronousRemoteObjectProxyWithErrorHandler(
                  [&](const RZError* e) { failure = kr::Ref<const RZError>(e); }, 10s)
        ->call(c.selector, {c.argument}, [&](RZDWQArguments) { replied = true; });
    EXPECT_FALSE(replied) << c.selector;
    EXPECT_TRUE(failure) << c.selector;
    connection->invalidate();
  }
  EXPECT_TRUE(readClient().copyServerStatus(&status_, &error_)) << "qbd goes on serving";
}

// The trusted-signature service answers; a daemon of the system user (root
// and the system accounts) trusts nothing by signature and stores nothing:
// trusting succeeds, and the bundle is still not known trusted.
TEST_F(RunningQbd, TrustedSignatureRequestsOfTheSystemInstance) {
  if (__QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID() != 0) GTEST_SKIP() << "qbd of an ordinary user";
  const auto url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///tmp/Some.app"), nullptr));
  const kr::Ref<const kr::Object> someURL(static_cast<const kr::Object*>(static_cast<const void*>(url.get())));
  const auto yes = kr::Ref<const kr::Object>::adopt(rz::object(KRRetain(kKRBooleanTrue)));
  const struct {
    const char* selector;
    RZDWQArguments arguments;
    int64_t answer;
  } calls[] = {
      {"trust:URL:completionHandler:", {yes, someURL}, 1},
      {"getIsTrustedForURL:completionHandler:", {someURL}, 0},
  };
  ASSERT_TRUE(waitForService(place_, ".", "trustedsignatures"));
  for (const auto& c : calls) {
    kr::Ref<RZDWQConnection> connection = Quaybell::Database::makeServiceConnection(
        kQBConnectionTypeTrustedSignatures, _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey(), false,
        Quaybell::Registration::makeTrustedSignatureServiceInterface().get());
    ASSERT_TRUE(connection) << c.selector;
    std::optional<RZDWQArguments> reply;
    connection->synchronousRemoteObjectProxyWithErrorHandler([](const RZError*) {}, 10s)
        ->call(c.selector, c.arguments, [&](RZDWQArguments arguments) { reply = std::move(arguments); });
    ASSERT_TRUE(reply && reply->size() == 2) << c.selector;
    ASSERT_TRUE((*reply)[0]) << c.selector;
    const kr::Object* answer = (*reply)[0].get();
    ASSERT_EQ(answer->typeID(), KRBooleanGetTypeID()) << c.selector;
    EXPECT_EQ(KRBooleanGetValue(rz::handle<KRBooleanRef>(answer)) ? 1 : 0, c.answer) << c.selector;
    EXPECT_FALSE((*reply)[1]) << c.selector << ": no error";
    connection->invalidate();
  }
}

// Sockets handed to another process (LISTEN_PID names someone else) are not
// qbd's: it binds its own and leaves the descriptor alone.
TEST(QbdProgram, IgnoresSocketsHandedToAnotherProcess) {
  DaemonPlace place;
  ASSERT_TRUE(makeServiceFolder()) << "the service manager makes the folder of the sockets";
  const fs::path read = serviceSocket(place, ".", "mapdb");
  const int listening = boundSocket(read, SOCK_STREAM);
  ASSERT_GE(listening, 0);
  const ino_t handed = inode(read);
  Qbd qbd({}, {listening}, false);
  ASSERT_FALSE(qbd.waitForLine("Starting services:").empty());
  EXPECT_TRUE(qbtest::waitUntil([&] { return inode(read) != 0 && inode(read) != handed; })) << "qbd listens on a socket of its own";
  ::close(listening);
}

// ---- Seeding a new database ------------------------------------------------------------

namespace {

using qbtest::writeApplication;

// The names a distributed observer of this process hears.
class HeardNames {
 public:
  explicit HeardNames(std::initializer_list<const char*> names) {
    for (const char* name : names)
      tokens_.push_back(RZDistributedNotificationCenter::defaultCenter()->addObserverForName(
          kr::constantString(name), queue_, [this](const RZNotification* note) {
            std::lock_guard<std::mutex> guard(lock_);
            heard_.push_back(std::string(kr::utf8(note->name())));
          }));
  }
  ~HeardNames() {
    for (const auto& token : tokens_) RZDistributedNotificationCenter::defaultCenter()->removeObserver(token.get());
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> guard(lock_);
    return heard_;
  }

 private:
  dispatch::Queue queue_ = dispatch::Queue::serial("seeding-observer");
  std::mutex lock_;
  std::vector<std::string> heard_;
  std::vector<kr::Ref<const RZObject>> tokens_;
};

// The application registered under the identifier in the daemon's database.
bool registered(const std::string& identifier) {
  Quaybell::Database::Context context;
  QBContext* c = context;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  return c && _QBBundleFindWithInfo(c, 0, kr::makeString(identifier).get(), false, kQBBundleClassApplication, 0,
                                    _kQBVersionNumberNull, &unit, &data) == 0 && unit != 0;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(QbdSeeding, ANewDatabaseIsSeededOnceFromEveryDomainAndTheInstallMachinery) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install machinery reads its database only when root owns it";
  testsupport::ScopedEnv level{"QB_LOG_LEVEL", "info"}, shown{"QB_LOG_PRIVATE", "1"};
  DaemonPlace place;
  const fs::path root = place.path() / "root";
  const std::string home = kr::places::currentHomeDirectory().value_or((root / "home").string());
  // The system, local and user domains, a library folder, a plain folder
  // with an application in it, and a package whose insides are not scanned.
  writeApplication(root / "System/Applications/Clock.app", "com.example.clock");
  writeApplication(root / "Applications/Editor.app", "com.example.editor");
  writeApplication(root / "Applications/Tools/Viewer.app", "com.example.viewer");
  writeApplication(fs::path(home) / "Applications/Mine.app", "com.example.mine");
  writeApplication(root / "Library/Input Methods/Keys.app", "com.example.keys");
  writeApplication(root / "Applications/Archive/Inner.app", "com.example.inner");
  uint8_t pathwick[32] = {};
  const uint16_t package = 0x2000;
  std::memcpy(pathwick + 8, &package, sizeof package);
  ASSERT_EQ(::setxattr((root / "Applications/Archive").c_str(), "user.com.orvane.PathwickInfo", pathwick, 32, 0), 0);
  writeApplication(root / "Applications/.Stash/Secret.app", "com.example.secret");
  // The install machinery lists the local application (already scanned: not
  // scanned again) and one that no search path holds.
  writeApplication(root / "Containers/Listed.app", "com.example.listed");
  namespace im = sys::installmachinery;
  ASSERT_EQ(im::Writer::create(), 0);
  ASSERT_EQ(im::Writer::add({.applicationType = "User", .bundleIdentifier = "com.example.editor",
                             .path = (root / "Applications/Editor.app").string()}),
            0);
  ASSERT_EQ(im::Writer::add({.applicationType = "User", .bundleIdentifier = "com.example.listed",
                             .path = (root / "Containers/Listed.app").string()}),
            0);

  HeardNames heard{kQBNotificationDatabaseSeedingStart, kQBNotificationDatabaseSeedingComplete};
  std::vector<std::string> registrations;
  {
    Qbd qbd;
    ASSERT_TRUE(started(qbd, place));
    readClient().dropConnection(nullptr);
    // A client that asks for the store while the daemon seeds gets it once
    // seeding is complete.
    bool gotStore = false;
    std::thread client([&] {
      kr::Ref<KRURLRef> node;
      kr::Ref<VXStoreRef> store;
      kr::Ref<const RZError> error;
      gotStore = _QBCopyServerStore(_QBDServiceDomain::defaultServiceDomain(), 0, &node, &store, &error) && store;
    });
    // The log is read while the daemon seeds (a full pipe would stop it).
    bool finished = false;
    for (std::string line; !finished && !(line = qbd.waitForLine("#QBDatabaseBuilder ")).empty();) {
      finished = line.find("#QBDatabaseBuilder set package extensions") != std::string::npos;
      const size_t at = line.find("#QBDatabaseBuilder registered ");
      if (at != std::string::npos) registrations.push_back(line.substr(at + 30));
    }
    client.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(gotStore);
    for (const char* identifier : {"com.example.clock", "com.example.editor", "com.example.viewer", "com.example.mine",
                                   "com.example.keys", "com.example.listed"})
      EXPECT_TRUE(registered(identifier)) << identifier;
    EXPECT_FALSE(registered("com.example.inner")) << "inside a package";
    EXPECT_FALSE(registered("com.example.secret")) << "inside a hidden folder";
    readClient().dropConnection(nullptr);
  }
  // Each folder is scanned once, whichever step reaches it first; the
  // application the synchronisation registers is not under a search path.
  std::string all;
  for (const std::string& line : registrations) all += line + "\n";
  for (const char* name : {"Clock.app/", "Editor.app/", "Viewer.app/", "Mine.app/", "Keys.app/"})
    EXPECT_EQ(count(all, name), 1u) << name << " in\n" << all;
  EXPECT_EQ(count(all, "Listed.app/"), 0u) << all;
  EXPECT_EQ(heard.names(), (std::vector<std::string>{kQBNotificationDatabaseSeedingStart,
                                                    kQBNotificationDatabaseSeedingComplete}));
  Qbd again;
  ASSERT_TRUE(started(again, place));
  EXPECT_TRUE(again.waitForLine("#QBDatabaseBuilder", 1s).empty()) << "a seeded database is not seeded again";
  readClient().dropConnection(nullptr);
  EXPECT_TRUE(registered("com.example.clock")) << "the seeded database was saved";
  readClient().dropConnection(nullptr);
}

// A first start makes one database and cleans it once, which registers the
// built-in types; the seeding that follows scans the folder that holds them,
// finds them registered and unchanged, and does not register them again.
TEST(QbdSeeding, AFirstStartRegistersTheBuiltInTypesOnce) {
  testsupport::ScopedEnv level{"QB_LOG_LEVEL", "info"}, shown{"QB_LOG_PRIVATE", "1"};
  DaemonPlace place;
  const fs::path types = "System/Library/Stratabase/Pellmark.bundle";
  fs::create_directories(place.path() / "root" / types.parent_path());
  fs::copy(fs::path(QB_PLATFORM_ROOT) / types, place.path() / "root" / types, fs::copy_options::recursive);
  size_t cleanings = 0, registrations = 0, scans = 0;
  bool finished = false;
  {
    Qbd qbd;
    // Every line of the log (each names its category, "] <"), until seeding
    // ends.
    for (std::string line; !finished && !(line = qbd.waitForLine("] <")).empty();) {
      finished = line.find("#QBDatabaseBuilder set package extensions") != std::string::npos;
      cleanings += line.find("Registering Pellmark bundle") != std::string::npos;
      registrations += line.find("bundle record for com.orvane.Pellmark will be registered") != std::string::npos;
      scans += line.find("#QBDatabaseBuilder registered ") != std::string::npos &&
               line.find("Pellmark.bundle") != std::string::npos;
    }
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(cleanings, 1u);
  EXPECT_EQ(registrations, 1u);
  EXPECT_EQ(scans, 1u) << "the scan reaches the bundle and finds it registered";
}

TEST(QbdSeeding, TheSynchronisationRegistersMissingAndStaleItemsAndTrustsNoPartialList) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install machinery reads its database only when root owns it";
  testsupport::ScopedEnv level{"QB_LOG_LEVEL", "default"}, shown{"QB_LOG_PRIVATE", "1"};
  DaemonPlace place;
  const fs::path root = place.path() / "root", listed = root / "Listed";
  // Only the install machinery lists these: nothing scans their folder.
  writeApplication(listed / "Fresh.app", "com.example.fresh");
  writeApplication(listed / "Stale.app", "com.example.stale");
  writeApplication(listed / "Pair.app", "com.example.pair");
  writeApplication(listed / "Pair-placeholder.app", "com.example.pair");
  writeApplication(listed / "Base.app", "com.example.base");
  namespace im = sys::installmachinery;
  const auto app = [&](const char* type, const char* identifier, const char* name) {
    return im::InstalledItem{.applicationType = type, .bundleIdentifier = identifier, .path = (listed / name).string()};
  };
  im::InstalledItem pair = app("User", "com.example.pair", "Pair.app");
  pair.parallelPlaceholderPath = (listed / "Pair-placeholder.app").string();
  for (const im::InstalledItem& item : {app("User", "com.example.fresh", "Fresh.app"),
                                        app("System", "com.example.stale", "Stale.app"), pair,
                                        app("Stratabase", "com.example.base", "Base.app")})
    ASSERT_EQ(im::Writer::add(item), 0);

  // The lines of the next synchronisation, from its enumeration to its last
  // line (its save, if any, comes before that).
  const auto syncLines = [](Qbd& qbd) {
    std::vector<std::string> lines;
    // Up to its first line (the log before it may hold empty lines).
    std::string line = qbd.waitForLine("Will begin Deployra item enumeration now", 60s);
    for (; !line.empty(); line = qbd.waitForLine("", 60s)) {
      lines.push_back(line.substr(line.find("> ") + 2));
      if (line.find("Finished Deployra item enumeration") != std::string::npos) break;
    }
    return lines;
  };
  const auto has = [](const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };

  // This process's clients start without a connection to an earlier daemon.
  readClient().dropConnection(nullptr);
  Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
  Qbd qbd;
  // The first synchronisation follows the seeding, which may end before the
  // services are started: its lines are read from the daemon's first line.
  std::vector<std::string> first = syncLines(qbd);
  ASSERT_TRUE(waitForService(place, ".", "mapdb"));
  std::string all;
  for (const std::string& line : first) all += line + "\n";
  EXPECT_TRUE(has(first, "Registering com.example.fresh")) << all;
  EXPECT_TRUE(has(first, "Registering com.example.pair (file://" + (listed / "Pair.app/").string() +
                             ") because its record is missing"))
      << all;
  EXPECT_TRUE(has(first, "Registering com.example.pair (file://" + (listed / "Pair-placeholder.app/").string() +
                             ") because its record is missing"))
      << "the parallel placeholder is the second registration\n"
      << all;
  EXPECT_FALSE(has(first, "com.example.base")) << "a Stratabase item is never registered\n" << all;
  readClient().dropConnection(nullptr);
  EXPECT_TRUE(registered("com.example.stale"));
  EXPECT_FALSE(registered("com.example.base"));

  // A changed bundle is stale, an unchanged one up to date. The pause puts
  // the rewrite's modification time past the file system's granularity; it
  // waits for no event.
  std::this_thread::sleep_for(1100ms);
  qbtest::writeFixtureFile(listed / "Stale.app/Contents/Info.plist",
                           qbtest::plistDocument(qbtest::plistDict(
                               {{"KRBundleIdentifier", qbtest::plistString("com.example.stale")},
                                {"KRBundleExecutable", qbtest::plistString("Run")},
                                {"KRBundlePackageType", qbtest::plistString("APPL")},
                                {"KRBundleShortVersionString", qbtest::plistString("2.0")}})));
  fs::last_write_time(listed / "Stale.app", fs::file_time_type::clock::now());
  _QBSyncWithDeployra();
  std::vector<std::string> second = syncLines(qbd);
  all.clear();
  for (const std::string& line : second) all += line + "\n";
  EXPECT_TRUE(has(second, "Registering com.example.stale (file://" + (listed / "Stale.app/").string() +
                              ") because its record is stale"))
      << all;
  EXPECT_TRUE(has(second, "Skipping com.example.fresh because its record is up-to-date")) << all;

  // A synchronisation that finds everything up to date writes no database.
  _QBSyncWithDeployra();
  {
    std::vector<std::string> lines = syncLines(qbd);
    all.clear();
    for (const std::string& line : lines) all += line + "\n";
    EXPECT_TRUE(has(lines, "Skipping com.example.stale because its record is up-to-date")) << all;
    EXPECT_TRUE(has(lines, "Finished Deployra item enumeration (nothing changed)")) << all;
    EXPECT_FALSE(has(lines, "saved database for session")) << "nothing changed\n" << all;
  }

  // Each registration's finished step is in the install machinery's log:
  // the stale application's twice.
  if (::geteuid() == 0) {
    std::string rows;
    for (const im::LoggedStep& step : im::Writer::steps())
      if (step.step == 4 && step.party == 5 && step.phase == 2 && step.success) rows += step.bundleIdentifier + " ";
    EXPECT_EQ(rows, "com.example.fresh com.example.stale com.example.pair com.example.pair com.example.stale ");
  }

  // A list that cannot be read removes nothing.
  {
    std::ofstream damaged(DeployraDatabasePath(), std::ios::trunc);
    damaged << "not a database";
  }
  _QBSyncWithDeployra();
  std::vector<std::string> third = syncLines(qbd);
  all.clear();
  for (const std::string& line : third) all += line + "\n";
  EXPECT_TRUE(has(third, "enumeration failed")) << all;
  EXPECT_FALSE(has(third, "Unregistered ")) << all;
  readClient().dropConnection(nullptr);
  EXPECT_TRUE(registered("com.example.fresh"));
  readClient().dropConnection(nullptr);
  Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).dropConnection();
}

// A registration waits up to the save interval before it is written; a stop
// signal in that time saves it before the daemon goes. One place serves both
// signals: this process's client follows one daemon's folders for its life.
TEST(QbdProgram, AStopSignalSavesWhatTheDaemonHoldsAndExitsZero) {
  DaemonPlace place;
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::string identifier = "com.example.late" + std::to_string(signal);
    const fs::path bundle = place.path() / ("root/Stopped/Late" + std::to_string(signal) + ".app");
    writeApplication(bundle, identifier);
    {
      Qbd qbd;
      ASSERT_TRUE(started(qbd, place));
      readClient().dropConnection(nullptr);
      const std::string command = std::string(QB_QBTOOL_PATH) + " register '" + bundle.string() + "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << strsignal(signal);
      ASSERT_TRUE(registered(identifier)) << strsignal(signal);
      readClient().dropConnection(nullptr);
      qbtest::signalProcess(qbd.pid(), signal);
      EXPECT_FALSE(qbd.waitForLine("saving and exiting.").empty()) << strsignal(signal);
      EXPECT_EQ(qbd.waitForExit(10s), 0) << strsignal(signal);
    }
    Qbd again;
    ASSERT_TRUE(started(again, place));
    readClient().dropConnection(nullptr);
    // This process may still hold the stopped daemon's store for a moment:
    // ask until the new one answers.
    EXPECT_TRUE(qbtest::waitUntil([&] { return registered(identifier); })) << strsignal(signal) << ": the registration was saved";
    readClient().dropConnection(nullptr);
  }
}

// Seeding writes the preferences file once, at its end; a stop signal while
// the daemon seeds lets the run end and keeps every architecture preference
// the run stored (script applications prefer x86_64).
TEST(QbdSeeding, AStopWhileSeedingKeepsTheArchitecturePreferencesOfTheRun) {
  if (!__QBDefaultsGetSharedInstance()->hasPersistentPreferences())
    GTEST_SKIP() << "this user's processes keep no preferences file (root, or QB_NO_PERSISTENT_PREFS)";
  DaemonPlace place;
  std::vector<std::string> identifiers;
  for (int i = 0; i < 40; ++i) {
    identifiers.push_back("com.example.script" + std::to_string(i));
    writeApplication(place.path() / "root/Applications" / ("Script" + std::to_string(i) + ".app"), identifiers.back());
  }
  {
    Qbd qbd;
    ASSERT_FALSE(qbd.waitForLine("#QBDatabaseBuilder register apps").empty());
    qbtest::signalProcess(qbd.pid(), SIGTERM);
    EXPECT_FALSE(qbd.waitForLine("saving and exiting.").empty());
    EXPECT_EQ(qbd.waitForExit(30s), 0);
  }
  kr::Ref<KRURLRef> url = __QBDefaultsGetSharedInstance()->preferencesFileURL();
  ASSERT_TRUE(url);
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
  std::ifstream in(std::string(kr::utf8(path.get())), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty()) << "the preferences file was written";
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  kr::Ref<KRPropertyListRef> tree =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  ASSERT_TRUE(tree && KRGetTypeID(tree.get()) == KRDictionaryGetTypeID());
  KRTypeRef perApp = KRDictionaryGetValue(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(tree.get())),
                                          Quaybell::PrefsStorage::_GetCurrentArchitectureKey());
  ASSERT_TRUE(perApp && KRGetTypeID(perApp) == KRDictionaryGetTypeID());
  for (const std::string& identifier : identifiers)
    EXPECT_TRUE(KRDictionaryContainsKey(static_cast<KRDictionaryRef>(perApp), kr::makeString(identifier).get()))
        << identifier;
}
