// BaseTestSupport.h — small helpers of the base utilities' tests: a temporary
// folder removed afterwards, and environment changes undone afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qbtest {

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbbase-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) environment variables for its lifetime.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> changes) {
    for (const auto& [name, value] : changes) set(name, value);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points the Notify layer at a folder of this process's own, once, before
// its first use (the folder is read when notifications are first used). A
// folder the program has already (Support/PrivateNotifyFolder.h) is kept:
// earlier tests may have used it, and the Notify layer stays with it.
inline void useOwnNotifyFolder() {
  static TemporaryFolder* folder = []() -> TemporaryFolder* {
    if (const char* set = std::getenv("QB_NOTIFY_DIR"); set && *set) return nullptr;
    auto* f = new TemporaryFolder;  // lives as long as the process
    setenv("QB_NOTIFY_DIR", f->path().c_str(), 1);
    return f;
  }();
  (void)folder;
}

}  // namespace qbtest
