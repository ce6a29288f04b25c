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
#include "DWQ/DWQValues.h"
#include "Platform/TestSupport.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "Source/database/DaemonProcessSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sessiontest {

namespace fs = std::filesystem;

inline constexpr const char* kTestSession = "424242";

class SessionWorld {
 public:
  SessionWorld() {
    for (const char* folder : {"root", "runtime", "services"}) fs::create_directories(dir_.path() / folder);
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
    serviceName_ = "com.orvane.stratabase.quaybelld.test" + std::to_string(::getpid());
    env_ = {"QB_ROOT=" + (dir_.path() / "root").string(),
            "QBD_SERVICE_BASE=" + (dir_.path() / "services").string(),
            "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string(),
            std::string(kQBSessionServiceNameVariable) + "=" + serviceName_,
            std::string("QB_SECURITY_SESSION=") + kTestSession};
    for (const std::string& entry : env_) {
      const size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  ~SessionWorld() { stopDaemon(); }
  SessionWorld(const SessionWorld&) = delete;
  SessionWorld& operator=(const SessionWorld&) = delete;

  const fs::path& path() const { return dir_.path(); }
  const std::string& serviceName() const { return serviceName_; }
  const std::vector<std::string>& environment() const { return env_; }

  // Starts quaybelld and waits until it answers a greeting.
  void startDaemon() {
    stopDaemon();
    daemon_ = std::make_unique<dbprocess::Child>("quaybelld", env_, std::nullopt, QB_QUAYBELLD_PROGRAM);
    ASSERT_TRUE(daemon_->running());
    ASSERT_TRUE(daemon_->waitFor("quaybelld: serving")) << "quaybelld did not start";
    ASSERT_TRUE(waitUntilAnswering()) << "quaybelld does not answer";
  }
  void stopDaemon() { daemon_.reset(); }
  pid_t daemonPid() const { return daemon_ ? daemon_->pid() : 0; }

  std::unique_ptr<dbprocess::Child> startApplication(const std::string& role, std::vector<std::string> env = {}) {
    return dbprocess::startRole(role, std::move(env));
  }

  // A greeting on a connection of its own, not the library's, so the test
  // process's shared connection is made only when a test makes it.
  bool waitUntilAnswering(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      dwq_connection_t probe = dwq_connection_create_mach_service(serviceName_.c_str(), dispatch::Queue(), 0);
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
      if (answered) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  testsupport::TempDir dir_;
  std::string serviceName_;
  std::vector<std::string> env_;
  std::unique_ptr<dbprocess::Child> daemon_;
};

}  // namespace sessiontest
