// qbagent's service-manager units pass the manager's own check, with the
// program path pointed at the built qbagent.
#include "Platform/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

// Copies both units to a temporary folder, replaces the program path, and has systemd-analyze
// verify the copies together.
TEST(QBAgentUnits, PassTheServiceManagersCheck) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "units");
  // The user manager's runtime folder must belong to its user alone, hence the mode 0700 set next.
  fs::create_directories(dir.path() / "runtime");
  ::chmod((dir.path() / "runtime").c_str(), 0700);
  for (const char* unit : {"qbagent.socket", "qbagent.service"}) {
    std::ifstream in(fs::path(QB_QBAGENT_UNITS_DIR) / unit);
    ASSERT_TRUE(in) << unit;
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    // Each round searches from the start again, so the loop ends only if the replacement path does
    // not itself contain "/usr/bin/qbagent".
    for (size_t at; (at = content.find("/usr/bin/qbagent")) != std::string::npos;)
      content.replace(at, std::strlen("/usr/bin/qbagent"), QB_QBAGENT_PROGRAM);
    std::ofstream(dir.path() / "units" / unit) << content;
  }
  const std::string command = "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string() +
                              " systemd-analyze --user verify " + (dir.path() / "units" / "qbagent.socket").string() +
                              " " + (dir.path() / "units" / "qbagent.service").string() + " > " +
                              (dir.path() / "out").string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(dir.path() / "out");
  std::stringstream said;
  said << out.rdbuf();
  EXPECT_EQ(status, 0) << said.str();
  // The check can print warnings and still exit with 0, so silence is required as well.
  EXPECT_EQ(said.str(), "");
}
