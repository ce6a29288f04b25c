// The service-manager units of quaybelld pass the manager's own check (with
// the program path pointed at the built quaybelld), socket-activate a
// quaybelld that then answers, and the environment.d file names the user's
// instance.
#include "Platform/TestSupport.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "SessionProcesses.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(QuaybelldUnits, BothPairsPassTheServiceManagersCheck) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  const struct {
    const char* folder;
    const char* socket;
    const char* service;
    const char* scope;
  } pairs[] = {{"user", "quaybelld.socket", "quaybelld.service", "--user"},
               {"system", "quaybelld-system.socket", "quaybelld-system.service", "--system"}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.folder);
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "units");
    fs::create_directories(dir.path() / "runtime");
    ::chmod((dir.path() / "runtime").c_str(), 0700);
    for (const char* unit : {pair.socket, pair.service}) {
      std::string content = readFile(fs::path(QB_QUAYBELLD_UNITS_DIR) / pair.folder / unit);
      ASSERT_FALSE(content.empty()) << unit;
      for (size_t at; (at = content.find("/usr/bin/quaybelld")) != std::string::npos;)
        content.replace(at, std::strlen("/usr/bin/quaybelld"), QB_QUAYBELLD_PROGRAM);
      std::ofstream(dir.path() / "units" / unit) << content;
    }
    const std::string command = "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string() + " systemd-analyze " + pair.scope +
                                " verify " + (dir.path() / "units" / pair.socket).string() + " " +
                                (dir.path() / "units" / pair.service).string() + " > " + (dir.path() / "out").string() +
                                " 2>&1";
    const int status = std::system(command.c_str());
    const std::string said = readFile(dir.path() / "out");
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "");
  }
}

TEST(QuaybelldUnits, TheEnvironmentFileNamesTheUsersInstanceThatTheUserSocketHolds) {
  const std::string environment = readFile(fs::path(QB_QUAYBELLD_UNITS_DIR) / ".." / "environment.d" / "60-quaybelld.conf");
  const std::string assignment = std::string(kQBSessionServiceNameVariable) + "=" + kQBSessionServiceName + "\n";
  EXPECT_NE(environment.find("\n" + assignment), std::string::npos) << environment;
  const std::string socket = readFile(fs::path(QB_QUAYBELLD_UNITS_DIR) / "user" / "quaybelld.socket");
  EXPECT_NE(socket.find(std::string("ListenStream=%t/quaybell-services/") + kQBSessionServiceName + "\n"), std::string::npos);
  const std::string system = readFile(fs::path(QB_QUAYBELLD_UNITS_DIR) / "system" / "quaybelld-system.socket");
  EXPECT_NE(system.find(std::string("ListenStream=/run/quaybell-services/") + kQBSessionServiceName + "\n"), std::string::npos);
}

TEST(QuaybelldUnits, AHandedOverSocketIsAdoptedAndAnswers) {
  // The service manager's part: bind and listen, then start quaybelld with
  // the socket as descriptor 3.
  sessiontest::SessionWorld world;
  const fs::path folder = world.path() / "services" / ("uid-" + std::to_string(::geteuid()));
  fs::path socketPath;
  {
    // The world's quaybelld makes the folder as it must be; the socket that
    // it leaves is the path a manager would bind.
    world.startDaemon();
    world.stopDaemon();
  }
  for (const auto& entry : fs::directory_iterator(::geteuid() == 0 ? world.path() / "services" / "system" : folder))
    if (entry.path().filename().string().find("quaybelld") != std::string::npos &&
        entry.path().filename().string()[0] != '.')
      socketPath = entry.path();
  ASSERT_FALSE(socketPath.empty());
  fs::remove(socketPath);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int on = 1;
  ::setsockopt(listening, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  ASSERT_EQ(::listen(listening, 16), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(listening, 3);
    const std::string listenPid = "LISTEN_PID=" + std::to_string(::getpid());
    ::putenv(const_cast<char*>(listenPid.c_str()));
    ::putenv(const_cast<char*>("LISTEN_FDS=1"));
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::execl(QB_QUAYBELLD_PROGRAM, QB_QUAYBELLD_PROGRAM, nullptr);
    ::_exit(127);
  }
  ::close(listening);
  EXPECT_TRUE(world.waitUntilAnswering());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}
