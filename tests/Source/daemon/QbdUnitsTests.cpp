// The service-manager units of qbd pass the manager's own check, with the
// program path pointed at the built qbd.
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

TEST(QbdUnits, BothPairsPassTheServiceManagersCheck) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  const struct {
    const char* folder;
    const char* socket;
    const char* service;
    const char* scope;
  } pairs[] = {{"user", "qbd.socket", "qbd.service", "--user"},
               {"system", "qbd-system.socket", "qbd-system.service", "--system"}};
  for (const auto& pair : pairs) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "units");
    fs::create_directories(dir.path() / "runtime");
    ::chmod((dir.path() / "runtime").c_str(), 0700);
    for (const char* unit : {pair.socket, pair.service}) {
      std::ifstream in(fs::path(QB_UNITS_DIR) / pair.folder / unit);
      ASSERT_TRUE(in) << unit;
      std::stringstream text;
      text << in.rdbuf();
      std::string content = text.str();
      for (size_t at; (at = content.find("/usr/bin/qbd")) != std::string::npos;)
        content.replace(at, std::strlen("/usr/bin/qbd"), QB_QBD_PROGRAM);
      std::ofstream(dir.path() / "units" / unit) << content;
    }
    const std::string command = "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string() + " systemd-analyze " +
                                pair.scope + " verify " + (dir.path() / "units" / pair.socket).string() + " " +
                                (dir.path() / "units" / pair.service).string() + " > " +
                                (dir.path() / "out").string() + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream out(dir.path() / "out");
    std::stringstream said;
    said << out.rdbuf();
    EXPECT_EQ(status, 0) << pair.folder << ": " << said.str();
    EXPECT_EQ(said.str(), "") << pair.folder;
  }
}
