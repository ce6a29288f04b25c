// QbdProcess.h — the built qbd as a child of a test, on a private place of
// its own: the place's folders (set in this process too, so that it and
// the programs it starts are qbd's clients), the daemon with its log on a
// pipe, and the built qbtool run against it.
#pragma once

#include "Support/ChildProcess.h"
#include "Support/ToolOutput.h"
#include "Support/WaitUntil.h"

#include "DWQ/DWQServiceFolder.h"
#include "Platform/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qbdtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private place for one daemon: its root, service base and runtime
// folders, set in this process too so that it is qbd's client (the
// notification folder is the program's own, PrivateNotifyFolder.cpp). The
// user's home, and so the user's preferences and database, are below the
// place's root.
class DaemonPlace {
 public:
  DaemonPlace() {
    for (const char* folder : {"root", "runtime"}) fs::create_directories(dir_.path() / folder);
    ::chmod((dir_.path() / "runtime").c_str(), 0700);
  }
  std::string base() const { return (dir_.path() / "services").string(); }
  fs::path path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::string root_ = (dir_.path() / "root").string(), base_ = (dir_.path() / "services").string(),
              runtime_ = (dir_.path() / "runtime").string();
  testsupport::ScopedEnv rootEnv_{"QB_ROOT", root_.c_str()};
  testsupport::ScopedEnv baseEnv_{"QBD_SERVICE_BASE", base_.c_str()};
  testsupport::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.c_str()};
};

// How a qbd child is started.
struct QbdOptions {
  std::vector<std::string> arguments;
  // Passed as the service manager passes listening sockets: as descriptors
  // 3, 4, … with LISTEN_PID (qbd's, or its parent's when not `forQbd`) and
  // LISTEN_FDS.
  std::vector<int> handed;
  bool forQbd = true;
  // A folder qbd sees as a full file system: qbd runs in mounts of its own
  // (in a user namespace that maps its user to itself, unless it is root),
  // where a small tmpfs over the folder holds copies of the files the folder
  // held and is then filled up. When that cannot be made, qbd does not run
  // and exits with kCannotMakeFullFolder.
  std::optional<fs::path> fullFolder;
};

inline constexpr int kCannotMakeFullFolder = 125;

// What the child needs to make a full folder, prepared before the fork so
// that the child makes only system calls.
struct FullFolder {
  std::string folder;
  std::vector<std::pair<std::string, std::string>> files;  // path in the folder, contents
  std::string uidMap, gidMap;
  std::string filler, size;

  explicit FullFolder(const fs::path& at) : folder(at.string()), filler(at.string() + "/.filler") {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(at, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      std::FILE* in = std::fopen(entry.path().c_str(), "rb");
      std::string bytes;
      char buffer[4096];
      for (size_t n; in && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, n);
      if (in) std::fclose(in);
      files.emplace_back(entry.path().string(), std::move(bytes));
    }
    size_t bytes = 1 << 20;
    for (const auto& file : files) bytes += file.second.size() + 8192;
    size = "size=" + std::to_string(bytes) + ",mode=0700";
    uidMap = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
    gidMap = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
  }

  static bool writeAll(const char* path, const std::string& bytes, int flags) {
    const int fd = ::open(path, flags | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    return written;
  }

  // In the child: false when the folder cannot be made full.
  bool make() const {
    if (::geteuid() != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      (void)writeAll("/proc/self/setgroups", "deny", 0);
      if (!writeAll("/proc/self/uid_map", uidMap, 0) || !writeAll("/proc/self/gid_map", gidMap, 0)) return false;
    } else if (::unshare(CLONE_NEWNS) != 0) {
      return false;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) return false;
    for (const auto& [path, bytes] : files)
      if (!writeAll(path.c_str(), bytes, O_CREAT | O_TRUNC)) return false;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static char zeros[65536];
    while (::write(fd, zeros, sizeof zeros) > 0) {}
    while (::write(fd, zeros, 1) > 0) {}
    ::close(fd);
    return true;
  }
};

// qbd as a child whose standard error (its log) the test reads. It dies
// with the thread that started it, and is killed when destroyed.
class Qbd : public qbtest::ChildProcess {
 public:
  Qbd() : Qbd(QbdOptions{}) {}
  explicit Qbd(std::vector<std::string> arguments, const std::vector<int>& handed = {}, bool forQbd = true)
      : Qbd(QbdOptions{std::move(arguments), handed, forQbd, std::nullopt}) {}
  explicit Qbd(QbdOptions options) : ChildProcess(QB_QBD_PROGRAM, childOptions(std::move(options))) {}

 private:
  static qbtest::ChildOptions childOptions(QbdOptions options) {
    std::shared_ptr<const FullFolder> full;
    if (options.fullFolder) full = std::make_shared<const FullFolder>(*options.fullFolder);
    return {.arguments = std::move(options.arguments),
            .streams = qbtest::ChildStreams::Error,
            .handed = std::move(options.handed),
            .handedToParent = !options.forQbd,
            .beforeExec = [full] {
              ::prctl(PR_SET_PDEATHSIG, SIGKILL);
              if (full && !full->make()) ::_exit(kCannotMakeFullFolder);
            }};
  }
};

// The folder that holds this process's instance of the services under the base.
inline fs::path serviceFolder(const DaemonPlace& place) {
  return fs::path(place.base()) / (geteuid() == 0 ? "system" : "uid-" + std::to_string(geteuid()));
}

// The socket file of the service named base + infix + suffix.
inline fs::path serviceSocket(const DaemonPlace& place, const char* infix, const char* suffix) {
  return serviceFolder(place) / dwq::serviceFileName(place.base() + infix + suffix);
}

// Whether the socket of the service appears within the deadline.
inline bool waitForService(const DaemonPlace& place, const char* infix, const char* suffix) {
  return qbtest::waitUntil([&] { return fs::exists(serviceSocket(place, infix, suffix)); });
}

// Starts qbd and waits until its read service listens.
inline bool started(Qbd& qbd, const DaemonPlace& place) {
  return !qbd.waitForLine("Starting services:").empty() && waitForService(place, ".", "mapdb");
}

#ifdef QB_QBTOOL_PATH
// Runs the built qbtool with the arguments (a shell's words): its exit
// status and its own lines (the library's log lines, which begin with their
// date, are left out).
// `environment` ("NAME=value ", a shell's assignments) goes before it.
inline std::pair<int, std::string> runQbtool(const std::string& arguments, const std::string& environment = "") {
  return qbtest::runTool(environment + std::string(QB_QBTOOL_PATH) + " " + arguments);
}
#endif

}  // namespace qbdtest
