// ProcessFixtures.h — what the record tests over real processes share: a
// private place for one qbd (its platform root with the built-in types, its
// service base and runtime folder, set in this process so that every child
// started from it is qbd's client), qbd itself, and programs that run inside
// bundle folders so that a lookup by audit token finds those bundles.
#pragma once

#include "Support/WaitUntil.h"
#include "Support/ChildProcess.h"
#include "Support/PlatformRootCopy.h"
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DWQ/DWQServiceFolder.h"
#include "Platform/TestSupport.h"
#include "Support/BundleFixture.h"

namespace recordprocess {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The feature that lets an application declare its own extension points in
// Contents/Extensions/*.appexpt, which the service bundles of the tests use.
inline constexpr const char* kExtensionPointFlag = "Annexory/allows_unentitled_app_extension_point_declaration";

// A private place for one daemon, its folders set in this process's
// environment for the place's life.
class QbdPlace {
 public:
  QbdPlace() {
    if (!qbtest::copyPlatformContent(QB_PLATFORM_ROOT, root_)) std::abort();
    fs::create_directories(dir_.path() / "runtime");
    fs::create_directories(bundles());
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
  }
  const fs::path& path() const { return dir_.path(); }
  // Where the tests' bundles go: outside the root, so that seeding does not
  // register them.
  fs::path bundles() const { return dir_.path() / "bundles"; }
  std::string base() const { return base_; }
  // The platform's application folder under the root: bundles that root
  // owns there register trusted, which registers their plug-ins too.
  fs::path applications() const { return fs::path(root_) / "Applications"; }

 private:
  testsupport::TempDir dir_;
  std::string root_ = (dir_.path() / "root").string(), base_ = (dir_.path() / "services").string(),
              runtime_ = (dir_.path() / "runtime").string(), data_ = (dir_.path() / "data").string();
  testsupport::ScopedEnv rootEnv_{"QB_ROOT", root_.c_str()};
  testsupport::ScopedEnv baseEnv_{"QBD_SERVICE_BASE", base_.c_str()};
  testsupport::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.c_str()};
  testsupport::ScopedEnv dataEnv_{"XDG_DATA_HOME", data_.c_str()};
  testsupport::ScopedEnv flags_{"QB_FEATURE_FLAGS", kExtensionPointFlag};
};

// qbd as a child of this process, its log (standard error) read until it
// says that it serves.
class Qbd : public qbtest::ChildProcess {
 public:
  explicit Qbd(const QbdPlace& place) : Qbd(place.base()) {}
  // qbd on the service base `base` (QBD_SERVICE_BASE of this process), for a
  // place of another harness's making.
  explicit Qbd(const std::string& base) : ChildProcess(QB_QBD_PROGRAM, {.streams = qbtest::ChildStreams::Error}) {
    const fs::path folder = fs::path(base) / (::geteuid() == 0 ? "system" : "uid-" + std::to_string(::geteuid()));
    const fs::path socket = folder / dwq::serviceFileName(base + ".mapdb");
    if (!waitForLine("Starting services:", 20s).empty())
      serving_ = qbtest::waitUntil([&] { return fs::exists(socket); });
  }
  bool serving() const { return serving_; }

 private:
  bool serving_ = false;
};

// The bytes of a small program that waits, copied into bundles so that a
// process runs from inside them (the kernel names the copy as the process's
// executable).
inline std::string waitingProgram() {
  std::ifstream in("/bin/sleep", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An application bundle whose executable is the waiting program.
inline qbtest::BundleFixture application(const fs::path& folder, const std::string& identifier) {
  qbtest::BundleFixture app(folder);
  app.info({{"KRBundleIdentifier", qbtest::plistString(identifier)},
            {"KRBundleExecutable", qbtest::plistString("Run")},
            {"KRBundlePackageType", qbtest::plistString("APPL")},
            {"KRBundleShortVersionString", qbtest::plistString("1.0")}})
      .executable("Run", waitingProgram());
  return app;
}

// An IPC service bundle of the extension point `point` whose executable is
// the waiting program.
inline qbtest::BundleFixture serviceBundle(qbtest::BundleFixture bundle, const std::string& identifier,
                                           const std::string& point) {
  bundle
      .info({{"KRBundleIdentifier", qbtest::plistString(identifier)},
             {"KRBundleExecutable", qbtest::plistString("Service")},
             {"KRBundleShortVersionString", qbtest::plistString("1.0")},
             {"RZExtension", qbtest::plistDict({{"RZExtensionPointIdentifier", qbtest::plistString(point)},
                                                {"RZExtensionAttributes", qbtest::plistDict({})}})}})
      .executable("Service", waitingProgram());
  return bundle;
}

// The declaration of an extension point that an application carries.
inline void declareExtensionPoint(qbtest::BundleFixture& app, const std::string& point) {
  const qbtest::PlistValue attributes = qbtest::plistDict(
      {{"RZExtensionPointName", qbtest::plistString(point)}, {"RZExtensionPointVersion", qbtest::plistString("1.0")}});
  const qbtest::PlistValue sdk =
      qbtest::plistDict({{"RZExtension", qbtest::plistDict({{"RZExtensionAttributes", attributes}})}});
  app.file("Extensions/Points.appexpt", qbtest::plistDocument(qbtest::plistDict({{point, sdk}})));
}

// A program started from its path, ended (killed) with the object. Once
// started() is true the kernel names the program as the process's executable.
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& program) : program_(fs::canonical(program)), process_(program_, std::vector<std::string>{"60"}) {
    started_ = qbtest::waitUntil([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(pid()) + "/exe", ec) == program_;
    });
  }
  pid_t pid() const { return process_.pid(); }
  bool started() const { return started_; }

 private:
  fs::path program_;
  qbtest::ChildProcess process_;
  bool started_ = false;
};

}  // namespace recordprocess
