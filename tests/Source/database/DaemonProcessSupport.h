// DaemonProcessSupport.h — a database daemon and its clients as processes
// of their own: this test program started again in a role, driven by one
// command per line on its standard input and answering one line per
// command (and one line per event) on its standard output.
//
// Roles (QBDB_TEST_ROLE):
//   daemon  opens or creates its store file, serves "mapdb" and says
//           "ready". Commands: status, seed-begin, seed-end (posts the end of seeding), save,
//           save-with <flags>, arm-twice, change <seq>, grow <units>, save-in-save,
//           exhaust-descriptors (the next open fails with EMFILE),
//           release-descriptors, quit. Its save hooks say "kernel" and "prefs"
//           (which fails, -54). Errors print as "<code> <debug description>
//           [<localized description>]".
//   client  maps the daemon's store through contexts. Commands:
//           context <options>, context-bg, wait-seeding <limit> (says
//           "waited <ms>" when the wait ends), listen <service> (installs the
//           databases pushed to it), push <service>, push-foreign <service>
//           (a store of its own), quit.
//   standalone  a process without a daemon (start it with QB_NO_SERVER=1):
//           context, copies, quit.
// Every role of the test programs reads its commands with serveCommands; a
// daemon role serves them with serveAsDaemon, which also ends its services.
#pragma once

#include "Ostrabase/RZError.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBSession.h"
#include "Support/SpawnSelf.h"
#include "Support/WaitUntil.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dbprocess {

class Child {
 public:
  // Runs this program (or `program`) in the role, as `uid` when given.
  explicit Child(const std::string& role, std::vector<std::string> env = {}, std::optional<uid_t> uid = std::nullopt,
                 const std::string& program = "/proc/self/exe") {
    env.push_back("QBDB_TEST_ROLE=" + role);
    self_ = qbtest::spawnSelf(env, program, uid);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return self_.pid > 0; }
  pid_t pid() const { return self_.pid; }

  void send(const std::string& command) {
    std::string line = command + "\n";
    ssize_t ignored = ::write(self_.input, line.data(), line.size());
    (void)ignored;
  }
  // The next line, or nothing within the time.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{self_.output, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) != 1) return std::nullopt;
      char chunk[512];
      ssize_t n = ::read(self_.output, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, size_t(n));
    }
  }
  // Sends a command and answers its reply line.
  std::string ask(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    send(command);
    return readLine(timeout).value_or("(no reply)");
  }
  // Reads lines until one begins with prefix; that line, or nothing.
  std::optional<std::string> waitFor(const std::string& prefix,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = readLine(left);
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }
  void kill() {
    if (self_.pid <= 0) return;
    ::kill(self_.pid, SIGKILL);
    ::waitpid(self_.pid, nullptr, 0);
    ::close(self_.input);
    ::close(self_.output);
    self_.pid = -1;
  }

 private:
  qbtest::SpawnedSelf self_;
  std::string buffer_;
};

// Starts a child and waits for its "ready".
inline std::unique_ptr<Child> startRole(const std::string& role, std::vector<std::string> env = {},
                                        std::optional<uid_t> uid = std::nullopt,
                                        const std::string& program = "/proc/self/exe") {
  auto child = std::make_unique<Child>(role, std::move(env), uid, program);
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(child->waitFor("ready")) << role << " did not start";
  return child;
}

// Makes this process a daemon: its role, its execution context and (unless
// `openDatabase` is false) its database from the store file of its data
// vault. The running system has no build of its own here; the daemon names
// one, so that a database can be seeded.
inline QBDBExecutionContext* becomeDaemon(bool openDatabase = true) {
  Quaybell::DBHeader::RunningSystem system = Quaybell::DBHeader::runningSystem();
  system.build = "TEST1A";
  if (_QBVersionNumberCompare(system.version, _kQBVersionNumberNull) == kKRCompareEqualTo)
    system.version = _QBMakeVersionNumber(1, 0, 0);
  Quaybell::DBHeader::setRunningSystemForTesting(system);
  __QBDefaultsGetSharedInstance()->setServer(true);
  QBDBExecutionContext* context = QBDBExecutionContext::sharedServerInstance();
  _QBServer_SetDatabaseExecutionContext(context);
  if (openDatabase) context->beginServerDBBootstrap([&] {
    QBDatabaseOpenStatus status = 0;
    kr::Ref<const RZError> error;
    kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreateFromPersistentStore(kQBOpenOptionsDaemon, &status, &error));
    if (db) context->setServerDatabase(db.get());
  });
  return context;
}

// Runs change on the daemon's database inside a write of its execution
// context (nothing when it has none).
inline void inWrite(const std::function<void(_QBDatabase*)>& change) {
  QBDBExecutionContext::sharedServerInstance()->syncWrite([&](QBDBExecutionContext* c, const RZError*) {
    kr::Ref<const RZError> error;
    if (_QBDatabase* db = c ? c->getPerThreadDatabaseWithError(&error) : nullptr) change(db);
  });
}

// An error as a role's answer names it: "<code> <debug description>"
// ("-" without one), or "none" for no error.
inline std::string errorText(const RZError* error) {
  if (!error) return "none";
  const kr::Object* debug = error->userInfoValue(RZDebugDescriptionErrorKey);
  return std::to_string(error->code()) + " " +
         (debug ? std::string(kr::utf8(static_cast<KRStringRef>(static_cast<const void*>(debug)))) : std::string("-"));
}

// A seeding of a daemon role, as the daemon's database builder runs one: it
// enters the seeding group, then the status says seeding; its end marks the
// database seeded, clears the status, runs `announce` (what the seeding tells
// of its end) and leaves the group. A second begin (or end) in a row changes
// only the status.
inline bool& seedingGroupEntered() {
  static bool entered = false;
  return entered;
}
inline void beginSeeding() {
  const dispatch::Group* group = _QBDatabaseGetSeedingGroup();
  if (group && !seedingGroupEntered()) group->enter();
  seedingGroupEntered() = group != nullptr;
  _QBDatabaseSessionSetSeedingInProgress(true);
}
inline void endSeeding(const std::function<void()>& announce = {}) {
  inWrite([](_QBDatabase* db) { db->setSeeded(true); });
  _QBDatabaseSessionSetSeedingInProgress(false);
  if (announce) announce();
  if (seedingGroupEntered()) _QBDatabaseGetSeedingGroup()->leave();
  seedingGroupEntered() = false;
}

// Writes one line to standard output, whole (from any thread of a role).
inline void say(const std::string& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  const std::string text = line + "\n";
  ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
}

// One command of a role: its first word, and the rest of its line to read
// the command's arguments from.
using Commands = std::function<void(const std::string& command, std::istringstream& arguments)>;

// A role's command loop: says "ready", then hands each line of standard input
// to `commands` until the end of input or a line "quit" (handed over too, for
// a role that answers it).
inline void serveCommands(const Commands& commands) {
  say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream arguments(line);
    std::string command;
    arguments >> command;
    commands(command, arguments);
    if (command == "quit") break;
  }
}

// A daemon role once it has become the daemon (becomeDaemon) and started its
// `services`: the role's status 3 when one of them did not start; otherwise
// it serves the commands, then ends the services (invalidate(), the last
// given first) and its status is 0.
template <class... Services>
int serveAsDaemon(const Commands& commands, const std::shared_ptr<Services>&... services) {
  if (!(services && ...)) return 3;
  serveCommands(commands);
  const std::function<void()> ends[] = {[&services] { services->invalidate(); }...};
  for (size_t i = sizeof...(Services); i > 0; --i) ends[i - 1]();
  return 0;
}

// A program's roles: a process started with QBDB_TEST_ROLE set to one of
// their names runs that role once the test program's main has started, and
// exits with its status without running any test. Each source file of a
// program registers its roles once, from a static object:
//   const bool gRoles = dbprocess::registerRoles({{"daemon", &runDaemon}});
using Role = std::pair<const char*, int (*)()>;
inline bool registerRoles(std::vector<Role> roles) {
  class Environment final : public ::testing::Environment {
   public:
    void SetUp() override {
      const char* role = std::getenv("QBDB_TEST_ROLE");
      if (!role) return;
      int status = 2;
      for (const Role& r : roles)
        if (std::strcmp(role, r.first) == 0) status = r.second();
      std::fflush(stderr);
      _exit(status);
    }
    std::vector<Role> roles;
  };
  // One environment holds the roles of every registration of the program.
  static Environment* environment = [] {
    auto* e = new Environment;
    ::testing::AddGlobalTestEnvironment(e);
    return e;
  }();
  // Two roles of one name would run whichever came first: a program that
  // names one twice stops at once, naming it.
  for (const Role& r : roles) {
    for (const Role& known : environment->roles)
      if (std::strcmp(known.first, r.first) == 0) {
        std::fprintf(stderr, "test role \"%s\" is registered twice\n", r.first);
        std::abort();
      }
    environment->roles.push_back(r);
  }
  return true;
}

// The notification folder of this test process for its whole life. The
// process's notification center reads where its folder is once, at its
// first use, so the processes a test starts must be given that folder, not
// one of the test's own: the program's private folder
// (Support/PrivateNotifyFolder.h) when it has one, else one made for the
// process at the first call.
inline const std::string& processNotifyFolder() {
  static const std::string folder = [] {
    if (const char* set = std::getenv("QB_NOTIFY_DIR"); set && *set) return std::string(set);
    static testsupport::TempDir dir;
    return (dir.path() / "notify").string();
  }();
  return folder;
}

// The folders every process of a test shares: one data vault and one
// service folder of the test's own, and the process's notification folder.
class SharedFolders {
 public:
  SharedFolders()
      : data_("XDG_DATA_HOME", (dir_.path() / "data").c_str()),
        services_("QBD_SERVICE_BASE", (dir_.path() / "services").c_str()),
        notify_("QB_NOTIFY_DIR", processNotifyFolder().c_str()) {
    for (const char* sub : {"data", "services"}) std::filesystem::create_directories(dir_.path() / sub);
    std::filesystem::create_directories(processNotifyFolder());
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv data_, services_, notify_;
};

}  // namespace dbprocess
