// The service-manager units of quaybelld pass the manager's own check (with
// the program path pointed at the built quaybelld), socket-activate a
// quaybelld that then answers, and the environment.d file names the user's
// instance.
#include "Platform/TestSupport.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "SessionProcesses.h"
#include "Support/ChildProcess.h"
#include "Support/ServiceUnitCheck.h"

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

TEST(QuaybelldUnits, BothPairsPassTheServiceManagersCheck) {
  qbtest::expectUnitPairsPassTheServiceManagersCheck(
      QB_QUAYBELLD_UNITS_DIR, "/usr/bin/quaybelld", QB_QUAYBELLD_PROGRAM,
      {{"user", "quaybelld.socket", "quaybelld.service", "--user"},
       {"system", "quaybelld-system.socket", "quaybelld-system.service", "--system"}});
}

TEST(QuaybelldUnits, TheEnvironmentFileNamesTheUsersInstanceThatTheUserSocketHolds) {
  const std::string environment = qbtest::readWholeFile(fs::path(QB_QUAYBELLD_UNITS_DIR) / ".." / "environment.d" / "60-quaybelld.conf");
  const std::string assignment = std::string(kQBSessionServiceNameVariable) + "=" + kQBSessionServiceName + "\n";
  EXPECT_NE(environment.find("\n" + assignment), std::string::npos) << environment;
  const std::string socket = qbtest::readWholeFile(fs::path(QB_QUAYBELLD_UNITS_DIR) / "user" / "quaybelld.socket");
  EXPECT_NE(socket.find(std::string("ListenStream=%t/quaybell-services/") + kQBSessionServiceName + "\n"), std::string::npos);
  const std::string system = qbtest::readWholeFile(fs::path(QB_QUAYBELLD_UNITS_DIR) / "system" / "quaybelld-system.socket");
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
  const qbtest::ChildProcess quaybelld(QB_QUAYBELLD_PROGRAM,
                                       {.streams = qbtest::ChildStreams::Output, .handed = {listening}});
  ::close(listening);
  EXPECT_TRUE(world.waitUntilAnswering());
}
