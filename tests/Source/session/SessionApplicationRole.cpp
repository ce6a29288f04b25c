// The application role of the session tests: a child process that talks to
// the world's quaybelld through the library. Commands (one line each):
//   connected   says "connected" or "not connected"
//   pid         says its process ID
//   quit        ends the role
#include "SessionProcesses.h"
#include "session/QBClientToServerConnection.h"

#include <unistd.h>

namespace {

int runApplication() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream&) {
    if (command == "connected") dbprocess::say(IsQBServerConnected(-1, true) ? "connected" : "not connected");
    else if (command == "pid") dbprocess::say(std::to_string(::getpid()));
    else if (command != "quit") dbprocess::say("unknown command " + command);
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"app", &runApplication}});

}  // namespace

TEST(SessionApplicationRole, AChildApplicationReachesTheWorldsDaemon) {
  sessiontest::SessionWorld world;
  world.startDaemon();
  auto app = world.startApplication("app");
  EXPECT_EQ(app->ask("connected"), "connected");
}
