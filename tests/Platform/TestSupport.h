// Helpers shared by the platform tests: temporary folders and environment
// changes undone at scope end.
#pragma once

#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qbsys.XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    // The kernel reports canonical paths; compare against the same form.
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A platform root (for QB_ROOT) that holds the home folder of a user, as the
// user database names it, made and owned by that user (the caller must be
// root): that user's places then lie in the test's own folder. home() is
// empty when the user database has no home folder for the user.
class RootWithHome {
 public:
  explicit RootWithHome(uid_t uid) {
    ::chmod(root_.path().c_str(), 0755);
    const passwd* entry = ::getpwuid(uid);
    if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') return;
    home_ = root_.path().string() + entry->pw_dir;
    std::error_code ec;
    fs::create_directories(home_, ec);
    if (ec || ::chown(home_.c_str(), uid, entry->pw_gid) != 0) home_.clear();
  }
  const fs::path& root() const { return root_.path(); }
  const std::string& home() const { return home_; }

 private:
  TempDir root_;
  std::string home_;
};

// A folder at a fixed path, made (mode 0700, for `owner`) unless something
// is there already, and removed at scope end only when made here: a name
// taken first by another user.
class TakenName {
 public:
  TakenName(std::string path, uid_t owner) : path_(std::move(path)) {
    made_ = ::mkdir(path_.c_str(), 0700) == 0 && ::chown(path_.c_str(), owner, owner) == 0;
  }
  ~TakenName() {
    std::error_code ec;
    if (made_) fs::remove_all(path_, ec);
  }
  TakenName(const TakenName&) = delete;
  TakenName& operator=(const TakenName&) = delete;
  // Whether the name is held by someone other than `user`.
  bool heldByAnotherThan(uid_t user) const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && st.st_uid != user;
  }

 private:
  std::string path_;
  bool made_ = false;
};

// Lowers this process's soft limit of open descriptors for the scope, so that
// a child started meanwhile inherits the lower limit.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    saved_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
    if (!saved_) return;
    rlimit lower = old_;
    lower.rlim_cur = soft < old_.rlim_cur ? soft : old_.rlim_cur;
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~ScopedDescriptorLimit() {
    if (saved_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit old_{};
  bool saved_ = false;
};

// How many descriptors a process has open (0 when it cannot be read).
inline size_t openDescriptorCount(pid_t pid) {
  std::error_code ec;
  size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

// The most descriptors a process holds at any of the samples taken every
// 20 ms over `period` (a measure over time, not a wait for an event).
inline size_t mostDescriptorsOver(pid_t pid, std::chrono::milliseconds period) {
  size_t most = 0;
  for (auto end = std::chrono::steady_clock::now() + period; std::chrono::steady_clock::now() < end;) {
    most = std::max(most, openDescriptorCount(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return most;
}

// A process's resident memory in bytes (VmRSS; 0 when it cannot be read).
inline size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
  return 0;
}

}  // namespace testsupport
