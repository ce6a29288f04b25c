// Ending the processes a test started from programs below its folder: a
// binary, a script run by its path and a script run from a descriptor (as
// the launch engine starts one) are ended; a program elsewhere is not.
#include "Support/ProcessesBelow.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Forks a child that runs `program` with `arguments`; with `scriptFd`, the
// script is opened first on that descriptor.
pid_t start(const std::string& program, const std::vector<std::string>& arguments, const std::string& script = {},
            int scriptFd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (scriptFd >= 0) {
    const int fd = ::open(script.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, scriptFd) < 0) ::_exit(127);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

bool ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

TEST(ProcessesBelow, BinariesAndScriptsBelowTheFolderEndAndOthersStay) {
  char pattern[] = "/tmp/qbbelow.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const fs::path binary = folder / "App.app/sleep", script = folder / "Script.app/run";
  fs::create_directories(binary.parent_path());
  fs::create_directories(script.parent_path());
  fs::copy_file("/bin/sleep", binary);
  std::ofstream(script) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  fs::permissions(script, fs::perms::owner_all);

  const pid_t ownBinary = start(binary.string(), {"30"});
  const pid_t byPath = start("/bin/sh", {script.string()});
  const pid_t byDescriptor = start("/bin/sh", {"/dev/fd/21"}, script.string(), 21);
  const pid_t elsewhere = start("/bin/sleep", {"30"});
  // Each has become its program once its command line names it.
  for (const pid_t pid : {ownBinary, byPath, byDescriptor, elsewhere}) {
    ASSERT_TRUE(qbtest::waitUntil([&] {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string first;
      std::getline(in, first, '\0');
      return first.find("sleep") != std::string::npos || first == "/bin/sh";
    }));
  }

  // At least the three: a script's shell may be caught between its fork and
  // the exec of its `sleep`, and that child runs the script too.
  EXPECT_GE(qbtest::killProcessesRunningBelow(folder), 3);
  for (const pid_t pid : {ownBinary, byPath, byDescriptor})
    EXPECT_TRUE(qbtest::waitUntil([&] { return ended(pid); })) << pid;
  EXPECT_FALSE(ended(elsewhere)) << "a program outside the folder runs on";
  ::kill(elsewhere, SIGKILL);
  ::waitpid(elsewhere, nullptr, 0);
  fs::remove_all(folder);
}

}  // namespace
