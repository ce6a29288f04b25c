// Whether a child of another user can reach a file or run this program: the
// answer against folders of known modes, and against really trying.
#include "Support/OtherUser.h"

#include "Platform/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
// The expected messages below spell this number out as 65534, so changing it here means changing
// them too. programStartsAs also uses it as the group ID.
constexpr uid_t kNobody = 65534;

// The root folder is open to everyone, so the second check shows that missing privilege is
// reported before any path is tried.
TEST(OtherUser, WithoutRootTheAnswerIsThatRootIsNeeded) {
  if (geteuid() == 0) GTEST_SKIP() << "runs as a user other than root";
  EXPECT_EQ(qbtest::whyUserCannotRunThisProgram(kNobody), "needs root to run a process as user 65534");
  EXPECT_EQ(qbtest::whyUserCannotReach(kNobody, "/"), "needs root to run a process as user 65534");
}

TEST(OtherUser, EveryFolderOnTheWayCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  testsupport::TempDir dir;
  // If the user cannot even reach the place where temporary folders are made, every row would
  // report that folder instead of the one under test.
  QB_SKIP_UNLESS_USER_CAN_REACH(kNobody, dir.path().parent_path().string());
  // Opens the temporary folder to others, leaving the modes set in the rows to decide the answer.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const fs::path folder = dir.path() / "private";
  const fs::path tool = folder / "tool";
  fs::create_directory(folder);
  std::ofstream(tool) << "#!/bin/sh\n";
  // The message names the folder that stops the user first and then the target, so the reader
  // knows which mode to change.
  const std::string cannotEnter = "user 65534 cannot enter " + folder.string() +
                                  " (Permission denied), a folder on the way to " + tool.string();
  // Entering needs the execute bit, not the read bit: 0744 gives others only reading and blocks
  // the way, while 0711 gives only entering and suffices. No value in the last field means that
  // the target can be reached.
  const struct {
    const char* what;
    mode_t folderMode, toolMode;
    std::string target;
    std::optional<std::string> why;
  } cases[] = {
      {"a private folder on the way", 0700, 0755, tool.string(), cannotEnter},
      {"a folder others may read but not enter", 0744, 0755, tool.string(), cannotEnter},
      {"a folder others may only enter", 0711, 0755, tool.string(), std::nullopt},
      {"a file others may not read", 0755, 0700, tool.string(),
       "user 65534 cannot read " + tool.string() + " (Permission denied)"},
      {"the private folder itself", 0700, 0755, folder.string(),
       "user 65534 cannot enter " + folder.string() + " (Permission denied)"},
      {"a missing file", 0755, 0755, (folder / "missing").string(),
       "user 65534 cannot read " + (folder / "missing").string() + " (No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both modes are set anew for each row, so nothing carries over from the one before.
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(chmod(tool.c_str(), c.toolMode), 0);
    EXPECT_EQ(qbtest::whyUserCannotReach(kNobody, c.target), c.why);
  }
}

// Executes this program as the user, as the tests' children do, and answers
// whether the new program started.
bool programStartsAs(uid_t uid) {
  // The real path is needed: executing /proc/self/exe would go straight to the file without
  // passing through its folders, and their permissions would not be tested.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Matches no test, so a program that starts runs nothing, does not come back here, and exits
  // with 0.
  std::string filter = "--gtest_filter=None.None";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  char* envp[] = {nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    // The groups go first, since after setuid the process no longer has the right to change them.
    // The exit codes 121 and 122 are both non-zero and so count as not started.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(121);
    execve(self.c_str(), argv, envp);
    _exit(122);
  }
  int status = 0;
  // A failed fork gives -1, which must not reach waitpid, where it would mean any child. Death by
  // a signal also counts as not started.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(OtherUser, TheAnswerForThisProgramIsWhatTryingShows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::optional<std::string> why = qbtest::whyUserCannotRunThisProgram(kNobody);
  // Holds the answer to the real attempt in both directions: a reason given although the program
  // starts fails as surely as none given when it does not.
  EXPECT_EQ(!why, programStartsAs(kNobody)) << why.value_or("(no reason given)");
  if (why) {
    EXPECT_NE(why->find("build under a folder every user can enter"), std::string::npos) << *why;
  }
}

}  // namespace
