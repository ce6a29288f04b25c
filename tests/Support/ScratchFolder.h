// ScratchFolder.h — where tests make their temporary files.
//
// A test program's main makes one folder of its own below the temporary
// folder and names it in QB_TEST_SCRATCH_DIR for the program and every
// process it starts (roles, daemons, tools); tests make their folders there
// through scratchPattern, and the folder goes with everything in it when main
// ends. A child that ends with _exit, or is killed, leaves what it made there,
// so no run leaves folders behind in the machine's temporary folder. TMPDIR is
// left alone: the system under test treats bundles in the temporary folder
// apart, and fixtures must not become such bundles by where they are made.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qbtest {

inline constexpr const char* kScratchVariable = "QB_TEST_SCRATCH_DIR";

// A mkdtemp or mkstemp pattern of `leaf` (ending in "XXXXXX") in the
// program's scratch folder, or the temporary folder outside a test main.
inline std::string scratchPattern(std::string_view leaf) {
  const char* scratch = std::getenv(kScratchVariable);
  std::filesystem::path folder =
      scratch && *scratch ? std::filesystem::path(scratch) : std::filesystem::temp_directory_path();
  return (folder / std::string(leaf)).string();
}

class ProgramScratchFolder {
 public:
  ProgramScratchFolder() {
    // A process a test started (a role, a daemon, a tool) works in the
    // folder of the program that started it, which removes it; a child that
    // made its own would leave it behind when it ends with _exit.
    if (const char* inherited = std::getenv(kScratchVariable); inherited && *inherited) return;
    std::string pattern = scratchPattern("qbt.XXXXXX");
    if (!::mkdtemp(pattern.data())) return;
    path_ = pattern;
    // Tests that switch to another user reach their own folders through it.
    ::chmod(path_.c_str(), 0711);
    ::setenv(kScratchVariable, path_.c_str(), 1);
  }
  ~ProgramScratchFolder() {
    if (path_.empty()) return;
    ::unsetenv(kScratchVariable);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ProgramScratchFolder(const ProgramScratchFolder&) = delete;
  ProgramScratchFolder& operator=(const ProgramScratchFolder&) = delete;

 private:
  std::string path_;
};

}  // namespace qbtest
