// ServiceUnitCheck.h — a program's socket and service units, as installed,
// must pass the service manager's own check once their program path is
// pointed at the built program.
#pragma once

#include "Platform/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace qbtest {

// The whole text of a file; empty when it cannot be read.
inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A socket unit and its service, from one folder of unitsDir, checked in
// one manager scope ("--user" or "--system").
struct ServiceUnitPair {
  const char* folder;
  const char* socket;
  const char* service;
  const char* scope;
};

// Copies each pair into a temporary folder with installedProgram replaced by
// builtProgram, and expects the check to pass without a word. Skips the test
// where the checker is not installed.
inline void expectUnitPairsPassTheServiceManagersCheck(const std::filesystem::path& unitsDir,
                                                       const std::string& installedProgram,
                                                       const std::string& builtProgram,
                                                       std::initializer_list<ServiceUnitPair> pairs) {
  namespace fs = std::filesystem;
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.folder);
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "units");
    fs::create_directories(dir.path() / "runtime");
    ::chmod((dir.path() / "runtime").c_str(), 0700);
    for (const char* unit : {pair.socket, pair.service}) {
      std::string content = readWholeFile(unitsDir / pair.folder / unit);
      ASSERT_FALSE(content.empty()) << unit;
      for (size_t at; (at = content.find(installedProgram)) != std::string::npos;)
        content.replace(at, installedProgram.size(), builtProgram);
      std::ofstream(dir.path() / "units" / unit) << content;
    }
    const std::string command = "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string() + " systemd-analyze " +
                                pair.scope + " verify " + (dir.path() / "units" / pair.socket).string() + " " +
                                (dir.path() / "units" / pair.service).string() + " > " +
                                (dir.path() / "out").string() + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string said = readWholeFile(dir.path() / "out");
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "");
  }
}

}  // namespace qbtest
