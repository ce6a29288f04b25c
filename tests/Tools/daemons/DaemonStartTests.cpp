// How the daemons start and end, as a person or the service manager starts
// them: a second daemon for the same place, a folder of services that other
// users may write, sockets handed over that no service of the daemon
// listens on, and a data folder that cannot hold a database each end the
// daemon at once with one line and a status of its own
// (Quaybell/base/QBExitStatus.h); "Starting services" and "quaybelld:
// serving" are said only once clients can connect; a stop signal ends each
// daemon with 0.
#include "Support/WaitUntil.h"
#include "Support/SignalProcess.h"
#include "DaemonProcess.h"
#include "Quaybell/base/QBExitStatus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace daemontest;

struct Daemon {
  const char* name;
  const char* program;
  // The end of the name of its (first) service, which its socket file's name holds.
  const char* socket;
  // What it says once it serves; null: nothing.
  const char* serving;
};

const Daemon kDaemons[] = {
    {"qbd", QB_QBD_PROGRAM, ".mapdb", "Starting services:"},
    {"quaybelld", QB_QUAYBELLD_PROGRAM, ".quaybelld", "quaybelld: serving"},
    {"qbagent", QB_QBAGENT_PROGRAM, ".quarantine-resolver", nullptr},
};

// The socket file in the folder whose name holds `part`; empty when none.
fs::path socketFile(const fs::path& folder, const std::string& part) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.' && name.find(part) != std::string::npos && fs::is_socket(entry.status())) return entry.path();
  }
  return {};
}

bool connects(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Waits until the daemon serves: it said so (when it says anything) and its
// socket accepts.
bool serving(Process& process, const Place& place, const Daemon& daemon) {
  if (daemon.serving && !process.waitForLine(daemon.serving)) return false;
  return qbtest::waitUntil(
      [&] {
        const fs::path socket = socketFile(place.serviceFolder(), daemon.socket);
        return !socket.empty() && connects(socket);
      },
      std::chrono::seconds(30));
}

// The folder of the services as the service manager makes it.
void makeServiceFolder(const Place& place, mode_t mode) {
  fs::create_directories(place.serviceFolder());
  ::chmod(place.base().c_str(), 0755);
  ::chmod(place.serviceFolder().c_str(), mode);
}

// Expects that the daemon ended with `status`, saying `why` in one line of
// its own and nothing at the error level, and never that it serves.
void expectEndedWithOneLine(Process& process, const Daemon& daemon, int status, const std::string& why) {
  EXPECT_EQ(process.waitForExit(), status) << process.output();
  const std::vector<std::string> lines = process.linesWith(why);
  ASSERT_EQ(lines.size(), 1u) << process.output();
  EXPECT_EQ(lines[0].rfind(std::string(daemon.name) + ": ", 0), 0u) << lines[0];
  EXPECT_TRUE(process.linesWith("<Error>").empty()) << process.output();
  EXPECT_TRUE(process.linesWith("<Fault>").empty()) << process.output();
  if (daemon.serving) {
    EXPECT_TRUE(process.linesWith(daemon.serving).empty()) << process.output();
  }
}

class EachDaemon : public ::testing::TestWithParam<Daemon> {};

TEST_P(EachDaemon, ASecondOneForTheSamePlaceEndsWithOneLineAndTheFirstServesOn) {
  const Daemon& daemon = GetParam();
  Place place;
  Process first(daemon.program, {}, place.environment());
  ASSERT_TRUE(serving(first, place, daemon)) << first.output();
  Process second(daemon.program, {}, place.environment());
  expectEndedWithOneLine(second, daemon, kQBExitCannotServe, "another process listens on ");
  EXPECT_EQ(first.waitForExit(0ms), -1) << "the first daemon runs on";
  EXPECT_TRUE(connects(socketFile(place.serviceFolder(), daemon.socket)));
}

TEST_P(EachDaemon, AFolderOfServicesThatOtherUsersMayWriteEndsItWithOneLine) {
  const Daemon& daemon = GetParam();
  Place place;
  makeServiceFolder(place, 0777);
  Process process(daemon.program, {}, place.environment());
  expectEndedWithOneLine(process, daemon, kQBExitCannotServe,
                         place.serviceFolder().string() + ": mode 0777 lets other users in");
}

TEST_P(EachDaemon, SocketsHandedOverThatNoServiceOfItListensOnEndItWithOneLine) {
  const Daemon& daemon = GetParam();
  // A listening socket at a path that none of its services has, and a pipe.
  struct Case {
    const char* what;
    bool pipe;
  };
  for (const Case& handed : {Case{"a socket of another name", false}, Case{"a pipe", true}}) {
    SCOPED_TRACE(handed.what);
    Place place;
    makeServiceFolder(place, ::geteuid() == 0 ? 0755 : 0700);
    const fs::path stray = place.serviceFolder() / "stray";
    int fds[2] = {-1, -1};
    if (handed.pipe) {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    } else {
      fds[0] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, stray.c_str(), sizeof address.sun_path - 1);
      ASSERT_EQ(::bind(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(fds[0], 4), 0);
    }
    Process process(daemon.program, {}, place.environment(), {fds[0]});
    expectEndedWithOneLine(process, daemon, kQBExitUnusableConfiguration,
                           handed.pipe ? "handed over sockets that no service of this daemon listens on: descriptor 3 "
                                         "(not a listening Unix stream socket bound to a path)"
                                       : "handed over sockets that no service of this daemon listens on: " +
                                             stray.string());
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
}

TEST_P(EachDaemon, AStopSignalEndsItWithZero) {
  const Daemon& daemon = GetParam();
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Place place;
    Process process(daemon.program, {}, place.environment());
    ASSERT_TRUE(serving(process, place, daemon)) << process.output();
    ASSERT_EQ(qbtest::signalProcess(process.pid(), signal), 0);
    EXPECT_EQ(process.waitForExit(), 0) << process.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Daemons, EachDaemon, ::testing::ValuesIn(kDaemons),
                         [](const ::testing::TestParamInfo<Daemon>& info) { return std::string(info.param.name); });

// The moment a daemon says it serves, every socket of its services accepts.
TEST(DaemonStart, ItSaysItServesOnlyOnceEachOfItsSocketsAccepts) {
  struct Case {
    const Daemon& daemon;
    std::vector<const char*> sockets;
  };
  for (const Case& c : {Case{kDaemons[0], {".mapdb", ".modifydb", ".open", ".advertisingidentifiers", ".trustedsignatures"}},
                        Case{kDaemons[1], {".quaybelld"}}}) {
    SCOPED_TRACE(c.daemon.name);
    Place place;
    Process process(c.daemon.program, {}, place.environment());
    ASSERT_TRUE(process.waitForLine(c.daemon.serving)) << process.output();
    for (const char* socket : c.sockets) {
      const fs::path file = socketFile(place.serviceFolder(), socket);
      EXPECT_TRUE(!file.empty() && connects(file)) << socket;
    }
    EXPECT_EQ(process.linesWith(c.daemon.serving).size(), 1u) << process.output();
  }
}

TEST(QbdStart, ADataFolderThatCannotHoldTheDatabaseEndsItWithOneLine) {
  Place place;
  // The data folder is a file: nothing can be made below it, not even by root.
  const fs::path data = place.path() / "data-file";
  std::ofstream(data) << "not a folder\n";
  Process process(QB_QBD_PROGRAM, {}, place.environment({{"XDG_DATA_HOME", data.string()}}));
  expectEndedWithOneLine(process, kDaemons[0], kQBExitCannotKeepDatabase,
                         "cannot keep its database in " + data.string() + "/com.orvane.Quaybell.dv: Not a directory");
}

}  // namespace
