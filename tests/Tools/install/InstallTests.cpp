// `cmake --install <build> --prefix <p>`, as the README shows it, into a
// temporary prefix: the programs and libraries find each other there
// (RUNPATH $ORIGIN/../lib or $ORIGIN, nothing of the build), the platform root's
// content, the units and the environment.d file name the prefix, and a qbd
// started from the prefix answers the prefix's qbtool.
#include "Support/WaitUntil.h"
#include "../daemons/DaemonProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace daemontest;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a shell command printed (standard output and error), and its status.
Ran shell(const std::string& command) {
  std::vector<std::string> env;
  for (char** variable = environ; *variable; ++variable) env.emplace_back(*variable);
  return run("/bin/sh", {"-c", command}, env);
}

// The KEY=VALUE lines of an environment.d file.
std::map<std::string, std::string> assignments(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#' && line.find('=') != std::string::npos)
      out[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  return out;
}

// One installation for every test of the program: made once, removed at the end.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // cmake --install writes its manifest into the build folder.
    if (::access(QB_BUILD_DIR, W_OK) != 0) return;
    manifestExisted_ = fs::exists(fs::path(QB_BUILD_DIR) / "install_manifest.txt");
    prefix_ = new testsupport::TempDir;
    const Ran ran = shell("cmake --install '" QB_BUILD_DIR "' --prefix '" + prefix_->path().string() + "'");
    status_ = ran.status;
    output_ = ran.output;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
    std::error_code ec;
    if (!manifestExisted_) fs::remove(fs::path(QB_BUILD_DIR) / "install_manifest.txt", ec);
  }
  void SetUp() override {
    if (!prefix_)
      GTEST_SKIP() << "cmake --install writes install_manifest.txt into the build folder " QB_BUILD_DIR
                      ", which this user may not write";
    ASSERT_EQ(status_, 0) << output_;
  }
  static fs::path prefix() { return prefix_->path(); }

 private:
  static inline testsupport::TempDir* prefix_ = nullptr;
  static inline int status_ = -1;
  static inline std::string output_;
  static inline bool manifestExisted_ = false;
};

TEST_F(Installed, TheProgramsAndLibrariesFindEachOtherBelowThePrefixAlone) {
  // A program names lib/ beside its bin/; a library its own folder, lib/.
  struct Place {
    const char* path;
    const char* runpath;
  };
  for (const auto& [path, runpath] : {Place{"bin/qbd", "$ORIGIN/../lib"}, Place{"bin/quaybelld", "$ORIGIN/../lib"},
                                      Place{"bin/qbagent", "$ORIGIN/../lib"}, Place{"bin/qbtool", "$ORIGIN/../lib"},
                                      Place{"lib/libQuaybell.so", "$ORIGIN"}, Place{"lib/libKelvane.so", "$ORIGIN"},
                                      Place{"lib/libDWQ.so", "$ORIGIN"}, Place{"lib/libOV.so", "$ORIGIN/../lib"}}) {
    SCOPED_TRACE(path);
    const fs::path file = prefix() / path;
    ASSERT_TRUE(fs::exists(file));
    const Ran dynamic = shell("readelf -d '" + file.string() + "'");
    EXPECT_NE(dynamic.output.find(std::string("(RUNPATH)            Library runpath: [") + runpath + "]"),
              std::string::npos)
        << dynamic.output;
    EXPECT_EQ(dynamic.output.find(QB_BUILD_DIR), std::string::npos) << "the build folder is named:\n" << dynamic.output;
    // Every library of the project that it loads is the prefix's.
    const Ran loads = shell("ldd '" + file.string() + "'");
    EXPECT_EQ(loads.status, 0) << loads.output;
    EXPECT_EQ(loads.output.find("not found"), std::string::npos) << loads.output;
    EXPECT_EQ(loads.output.find(QB_BUILD_DIR), std::string::npos) << loads.output;
    if (std::string(path) != "lib/libKelvane.so") {
      EXPECT_NE(loads.output.find("libKelvane.so => " + prefix().string() + "/"), std::string::npos) << loads.output;
    }
  }
}

TEST_F(Installed, ThePlatformRootTheUnitsAndTheEnvironmentFileNameThePrefix) {
  const fs::path root = prefix() / "share/quaybell/root";
  for (const char* content : {"System/Library/Stratabase/Pellmark.bundle/Contents/Info.plist",
                              "System/Library/Stratabase/URLOverrides.plist",
                              "System/Library/PrivateFrameworks/TaskmereServices.framework/TaskmereServices"})
    EXPECT_TRUE(fs::exists(root / content)) << content;
  const std::map<std::string, std::string> environment =
      assignments(readFile(prefix() / "lib/environment.d/60-quaybell.conf"));
  EXPECT_EQ(environment.count("QB_ROOT") ? environment.at("QB_ROOT") : "", root.string());
  EXPECT_EQ(environment.count("__QBDWQSERVICENAME") ? environment.at("__QBDWQSERVICENAME") : "",
            "com.orvane.stratabase.quaybelld");
  struct Unit {
    const char* path;
    const char* program;  // what ExecStart= starts; null for a socket
    const char* hardening;
  };
  for (const Unit& unit : {Unit{"share/systemd/user/qbd.socket", nullptr, nullptr},
                           Unit{"share/systemd/user/qbd.service", "qbd", "NoNewPrivileges=yes"},
                           Unit{"share/systemd/user/quaybelld.socket", nullptr, nullptr},
                           Unit{"share/systemd/user/quaybelld.service", "quaybelld", "NoNewPrivileges=yes"},
                           Unit{"share/systemd/user/qbagent.socket", nullptr, nullptr},
                           Unit{"share/systemd/user/qbagent.service", "qbagent --policy", nullptr},
                           Unit{"lib/systemd/system/qbd-system.socket", nullptr, nullptr},
                           Unit{"lib/systemd/system/qbd-system.service", "qbd", "NoNewPrivileges=yes"},
                           Unit{"lib/systemd/system/quaybelld-system.socket", nullptr, nullptr},
                           Unit{"lib/systemd/system/quaybelld-system.service", "quaybelld --system",
                                "ProtectSystem=full\nPrivateTmp=yes"}}) {
    SCOPED_TRACE(unit.path);
    const std::string text = readFile(prefix() / unit.path);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("\nDocumentation=file:" + (prefix() / "share/doc/quaybell/README.md").string() + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("/usr/"), std::string::npos) << text;
    if (unit.program) {
      EXPECT_NE(text.find("\nExecStart=" + (prefix() / "bin").string() + "/" + unit.program), std::string::npos) << text;
      EXPECT_NE(text.find("\nEnvironmentFile=-" + (prefix() / "lib/environment.d/60-quaybell.conf").string() + "\n"),
                std::string::npos)
          << text;
    }
    if (unit.hardening) {
      EXPECT_NE(text.find(unit.hardening), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(fs::exists(prefix() / "share/doc/quaybell/README.md"));
  // The user units as installed pass the service manager's own check.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  Place place;
  for (const char* pair : {"qbd", "quaybelld", "qbagent"}) {
    const std::string units = (prefix() / "share/systemd/user").string() + "/" + pair;
    const Ran verify = shell("XDG_RUNTIME_DIR='" + (place.path() / "runtime").string() +
                             "' systemd-analyze --user verify '" + units + ".socket' '" + units + ".service'");
    EXPECT_EQ(verify.status, 0) << pair << ":\n" << verify.output;
    EXPECT_EQ(verify.output, "") << pair;
  }
}

TEST_F(Installed, AQbdStartedFromThePrefixAnswersThePrefixsQbtool) {
  Place place;
  // The environment a user's session gets from the environment.d file, the
  // place's folders for everything the daemon writes (its root below the
  // prefix holds the built-in types).
  std::map<std::string, std::string> changes = assignments(readFile(prefix() / "lib/environment.d/60-quaybell.conf"));
  changes["LD_LIBRARY_PATH"] = "";
  const std::vector<std::string> env = place.environment(changes);
  Process qbd((prefix() / "bin/qbd").string(), {}, env);
  ASSERT_TRUE(qbd.waitForLine("Starting services:")) << qbd.output();
  // It runs on the prefix's libraries and no other of the project's.
  const std::string maps = readFile("/proc/" + std::to_string(qbd.pid()) + "/maps");
  EXPECT_NE(maps.find((prefix() / "lib/libQuaybell.so").string()), std::string::npos);
  EXPECT_EQ(maps.find(QB_BUILD_DIR), std::string::npos) << "a library of the build is loaded";
  Ran status{};
  qbtest::waitUntil(
      [&] {
        status = run((prefix() / "bin/qbtool").string(), {"status"}, place.environment([&] {
                       auto quiet = changes;
                       quiet["QB_LOG_LEVEL"] = "off";
                       return quiet;
                     }()));
        return status.output.find("seeding") == std::string::npos;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(status.output, "status 0x100 seeded\n");
}

}  // namespace
