// SessionProcesses.h — a session daemon and application processes for the
// session tests.
//
// SessionWorld makes a temporary world for one test: a service base, a root,
// a runtime folder, a session number, and a service name of its own
// (__QBDWQSERVICENAME), all set in this process's environment so that the
// library's connection in the test process and every child started from it
// reach the world's quaybelld. startDaemon() runs the built quaybelld there
// and waits until it answers; stopDaemon() kills it (SIGKILL), so a test can
// start it again.
//
// Applications are this test program started again in a role (the roles of
// Source/database/DaemonProcessSupport.h): a role reads one command per line
// and answers one line per command. SessionWorld::startApplication starts one
// and waits for its "ready". Each source file registers its roles with
// dbprocess::registerRoles.
//
//   SessionWorld world;
//   world.startDaemon();
//   auto app = world.startApplication("app");
//   EXPECT_EQ(app->ask("checkin"), "checked in 0x...");
#pragma once

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Platform/TestSupport.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "Quaybell/session/QBSharedMemory.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Support/ChildProcess.h"
#include "Support/SpawnSelf.h"
#include "Support/WaitUntil.h"
#include "session/QBApplicationCheckInInternal.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBReconnection.h"
#include "session/QBSessionASNInternal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sessiontest {

namespace fs = std::filesystem;

inline constexpr const char* kTestSession = "424242";

// quaybelld as a child process, with its arguments, its standard output
// read line by line.
class DaemonProcess : public qbtest::ChildProcess {
 public:
  DaemonProcess(const std::vector<std::string>& env, const std::vector<std::string>& arguments)
      : ChildProcess(QB_QUAYBELLD_PROGRAM, {.arguments = arguments,
                                            .environment = qbtest::changedEnvironment(env),
                                            .streams = qbtest::ChildStreams::Output}) {}
  // Reads until a line begins with `prefix`.
  bool waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return !waitForLineWhere([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, limit).empty();
  }
};

class SessionWorld {
 public:
  // The user's instance on a service name of the world's own; or the
  // machine-wide instance (quaybelld --system) on the default, privileged
  // name, which processes of other users reach too.
  // UserUnderDefaultName: the user's instance under the default name, which
  // the environment names as a login session's environment does.
  enum class Instance { User, System, UserUnderDefaultName };

  explicit SessionWorld(Instance instance = Instance::User) : instance_(instance) {
    forgetProcessState();
    for (const char* folder : {"root", "runtime", "services"}) fs::create_directories(dir_.path() / folder);
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
    ::chmod(dir_.path().c_str(), 0755);  // processes of other users reach the service base
    serviceName_ = instance == Instance::User ? "com.orvane.stratabase.quaybelld.test" + std::to_string(::getpid())
                                              : std::string(kQBSessionServiceName);
    const bool named = instance != Instance::System;
    env_ = {"QB_ROOT=" + (dir_.path() / "root").string(),
            "QBD_SERVICE_BASE=" + (dir_.path() / "services").string(),
            "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string(),
            std::string(kQBSessionServiceNameVariable) + "=" + (named ? serviceName_ : ""),
            std::string("QB_SECURITY_SESSION=") + kTestSession};
    for (const std::string& entry : env_) {
      const size_t eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      const char* before = std::getenv(name.c_str());
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      if (eq + 1 == entry.size()) ::unsetenv(name.c_str());
      else ::setenv(name.c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  // The environment goes back to what it was: a later test of the program
  // must not find the places of this world, which are gone with it.
  ~SessionWorld() {
    stopDaemon();
    forgetProcessState();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  SessionWorld(const SessionWorld&) = delete;
  SessionWorld& operator=(const SessionWorld&) = delete;

  const fs::path& path() const { return dir_.path(); }
  const std::string& serviceName() const { return serviceName_; }
  const std::vector<std::string>& environment() const { return env_; }

  // The library keeps one connection to the session daemon per process,
  // its status flags, the check-in and the canonical number for the
  // process's life; a world is a new session daemon, so each world starts
  // and ends without what an earlier test left (a connection to a daemon
  // that is gone, a connection forgotten for good, a shutdown flag, the
  // pages of an earlier daemon, which a lost connection drops too).
  // A program that only starts other processes against the world (and links
  // the library's exported interface alone) defines
  // QB_SESSION_WORLD_WITHOUT_PROCESS_STATE: it has no such state to forget.
  static void forgetProcessState() {
#ifndef QB_SESSION_WORLD_WITHOUT_PROCESS_STATE
    Quaybell::Session::resetConnectionStateForTesting();
    Quaybell::Session::resetCheckInStateForTesting();
    Quaybell::Session::resetCanonicalASNForTesting();
    // A process the last daemon made its session's helper would hand that
    // session to the next world's daemon, which has the same name.
    Quaybell::Session::forgetSavedSessionInformationForTesting();
    _QBSharedMemoryInvalidateCachedSharedMemoryPages(-4);
#endif
  }

  // Starts quaybelld and waits until it answers a greeting.
  void startDaemon() {
    stopDaemon();
    std::vector<std::string> arguments;
    if (instance_ == Instance::System) arguments.push_back("--system");
    daemon_ = std::make_unique<DaemonProcess>(env_, arguments);
    ASSERT_GT(daemon_->pid(), 0);
    ASSERT_TRUE(daemon_->waitFor("quaybelld: serving")) << "quaybelld did not start";
    ASSERT_TRUE(waitUntilAnswering()) << "quaybelld does not answer";
  }
  void stopDaemon() { daemon_.reset(); }
  pid_t daemonPid() const { return daemon_ ? daemon_->pid() : 0; }

  std::unique_ptr<dbprocess::Child> startApplication(const std::string& role, std::vector<std::string> env = {},
                                                     std::optional<uid_t> uid = std::nullopt) {
    return dbprocess::startRole(role, std::move(env), uid);
  }

  // A greeting on a connection of its own, not the library's, so the test
  // process's shared connection is made only when a test makes it.
  bool waitUntilAnswering(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return qbtest::waitUntil([&] {
      dwq_connection_t probe = dwq_connection_create_mach_service(
          serviceName_.c_str(), dispatch::Queue(), instance_ == Instance::System ? DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED : 0);
      dwq_connection_set_event_handler(probe, [](dwq_object_t) {});
      dwq_connection_activate(probe);
      dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
      dwq_dictionary_set_int64(message, "command", kQBDWQInitializeConnection);
      dwq_dictionary_set_uint64(message, "clientversion", kQBSessionProtocolVersion);
      dwq_object_t reply = dwq_connection_send_message_with_reply_sync_within(probe, message, 2'000'000'000ull);
      const bool answered = dwq_get_type(reply) == DWQ_TYPE_DICTIONARY &&
                            dwq_dictionary_get_uint64(reply, "serverversion") == kQBSessionProtocolVersion;
      dwq_release(reply);
      dwq_release(message);
      dwq_connection_cancel(probe);
      dwq_release(probe);
      return answered;
    }, limit);
  }

 private:
  testsupport::TempDir dir_;
  Instance instance_;
  std::string serviceName_;
  std::vector<std::string> env_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // the variables as they were
  std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace sessiontest

namespace sessiontest {

// A stand-in session daemon inside the test process, listening on the
// world's service name: it records every message it receives and answers
// each with what `answer` makes of it (nothing: the sender gets no reply; a
// reply of its own: that one). `drop` closes the sender's connection instead
// of answering, so the client sees its connection interrupted.
//
// The process's shared connection to the session daemon outlives a test, so
// the stand-in ends every peer it accepted when it goes and waits until each
// peer's handler has run for the last time: a peer left behind would answer
// the next test's requests with this one's `answer` (and its state, gone
// with this test's stack).
class FakeSessionDaemon {
 public:
  enum class Action { Answer, Drop };
  using Answer = std::function<Action(dwq_object_t message, dwq_object_t reply)>;

  FakeSessionDaemon(const std::string& serviceName, Answer answer) : answer_(std::move(answer)) {
    listener_ = dwq_connection_create_mach_service(serviceName.c_str(), dispatch::Queue::serial("fake.quaybelld"),
                                                   DWQ_CONNECTION_MACH_SERVICE_LISTENER);
    dwq_connection_set_event_handler(listener_, [this](dwq_object_t event) {
      if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
      dwq_connection_t peer = dwq_retain(event);
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (closing_) {
          dwq_connection_cancel(peer);
          dwq_release(peer);
          return;
        }
        peers_.push_back(peer);
      }
      dwq_connection_set_event_handler(peer, [this, peer](dwq_object_t message) {
        if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) {
          if (message == DWQ_ERROR_CONNECTION_INVALID) peerEnded(peer);
          return;
        }
        {
          std::lock_guard<std::mutex> guard(lock_);
          received_.push_back(dwq_copy(message));
        }
        dwq_object_t reply = dwq_dictionary_create_reply(message);
        if (answer_(message, reply) == Action::Drop) dwq_connection_cancel(peer);
        else if (reply) dwq_connection_send_message(peer, reply);
        dwq_release(reply);
      });
      dwq_connection_resume(peer);
    });
    dwq_connection_activate(listener_);
  }
  ~FakeSessionDaemon() {
    dwq_connection_cancel(listener_);
    dwq_release(listener_);
    std::vector<dwq_connection_t> peers;
    {
      std::lock_guard<std::mutex> guard(lock_);
      closing_ = true;
      peers = peers_;
    }
    for (dwq_connection_t peer : peers) dwq_connection_cancel(peer);
    {
      // Each cancelled peer's last event is its invalidation.
      std::unique_lock<std::mutex> guard(lock_);
      ended_.wait_for(guard, std::chrono::seconds(10), [this] { return peers_.empty(); });
    }
    for (dwq_object_t m : received_) dwq_release(m);
  }
  FakeSessionDaemon(const FakeSessionDaemon&) = delete;
  FakeSessionDaemon& operator=(const FakeSessionDaemon&) = delete;

  // How many peers are connected and not yet ended.
  size_t peerCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return peers_.size();
  }
  // The commands received so far, in order.
  std::vector<int64_t> commands() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<int64_t> list;
    for (dwq_object_t m : received_) list.push_back(dwq_dictionary_get_int64(m, "command"));
    return list;
  }
  // The last message received with `command` (borrowed; valid while the
  // daemon lives), or null.
  dwq_object_t last(int64_t command) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = received_.rbegin(); it != received_.rend(); ++it)
      if (dwq_dictionary_get_int64(*it, "command") == command) return *it;
    return nullptr;
  }

  // The greeting a real daemon gives.
  static void greet(dwq_object_t reply, uint64_t version = kQBSessionProtocolVersion) {
    dwq_dictionary_set_uint64(reply, "serverversion", version);
  }

 private:
  void peerEnded(dwq_connection_t peer) {
    dwq_release(peer);
    // Notified under the lock: the destructor may return as soon as it sees
    // the list empty.
    std::lock_guard<std::mutex> guard(lock_);
    peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
    ended_.notify_all();
  }

  Answer answer_;
  dwq_connection_t listener_ = nullptr;
  std::mutex lock_;
  std::condition_variable ended_;
  bool closing_ = false;
  std::vector<dwq_connection_t> peers_;
  std::vector<dwq_object_t> received_;
};

}  // namespace sessiontest
