// Named data between processes of one user, and what keeps it the user's own.
#include "VXStore/VXNamedData.h"

#include "VXStoreTestSupport.h"

#include "Platform/TestSupport.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace vxtest;

// Tests named data as files in a VXStore folder, under a runtime folder that the fixture puts in
// XDG_RUNTIME_DIR for the length of a test. Children made by inChild inherit that environment, so
// parent and child meet in the same folder. The tests then look at the folder directly, checking
// modes, owners and the number of files as well as the values read back.
class VXNamedData : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv, which may invalidate the pointer from getenv. The flag beside it keeps
    // an unset variable apart from an empty one, so TearDown restores either.
    saved_ = old ? old : "";
    hadValue_ = old != nullptr;
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadValue_)
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

  // Runs body in a child process; gives its exit status.
  template <class F>
  int inChild(F body) {
    pid_t pid = fork();
    // _exit skips exit handlers and destructors, so the child does not run the parent's test
    // cleanup. Just the low 8 bits of the result reach the parent.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempFolder runtime_;
  std::string saved_;
  bool hadValue_ = false;
};

TEST_F(VXNamedData, ValuesPassBetweenProcesses) {
  const char* name = "com.orvane.Quaybell.chinaRegion";
  unsigned char byte = 0;
  // Starts at a wrong value so that the 1 checked below must come from the call.
  size_t length = 99;
  EXPECT_EQ(_VXGetNamedData(name, kVXNamedDataKindUser, &byte, 1, &length), -43) << "nothing stored yet";

  EXPECT_EQ(inChild([&] {
              unsigned char code = 2;
              return _VXSetNamedData(name, kVXNamedDataKindUser, &code, 1) == 0 ? 0 : 1;
            }),
            0);
  ASSERT_EQ(_VXGetNamedData(name, kVXNamedDataKindUser, &byte, 1, &length), 0);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(byte, 2);

  unsigned char code = 1;
  ASSERT_EQ(_VXSetNamedData(name, kVXNamedDataKindUser, &code, 1), 0);
  EXPECT_EQ(inChild([&] {
              unsigned char got = 0;
              size_t n = 0;
              // The exit status carries the byte itself; 100 stands for a failed read or a wrong
              // length.
              return _VXGetNamedData(name, kVXNamedDataKindUser, &got, 1, &n) == 0 && n == 1 ? got : 100;
            }),
            1);

  struct stat info;
  std::string folder = runtime_.path() + "/VXStore";
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    ASSERT_EQ(stat(e.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << e.path();
  }
}

TEST_F(VXNamedData, LimitsAndNames) {
  char big[kVXNamedDataMaxLength + 1] = {};
  EXPECT_EQ(_VXSetNamedData("n", kVXNamedDataKindUser, big, sizeof big), -9497);
  ASSERT_EQ(_VXSetNamedData("n", kVXNamedDataKindUser, big, 10), 0);
  char small[4];
  size_t length = 0;
  // Ten bytes do not fit in four: the read fails but still reports 10, so a caller can size its
  // buffer.
  EXPECT_EQ(_VXGetNamedData("n", kVXNamedDataKindUser, small, sizeof small, &length), -9497);
  EXPECT_EQ(length, 10u) << "the whole length is told";
  ASSERT_EQ(_VXSetNamedData("empty", kVXNamedDataKindUser, nullptr, 0), 0);
  // An empty value counts as stored, unlike a missing one, which gives -43.
  EXPECT_EQ(_VXGetNamedData("empty", kVXNamedDataKindUser, nullptr, 0, &length), 0);
  EXPECT_EQ(length, 0u);

  EXPECT_EQ(_VXSetNamedData("n", 1, big, 1), -50) << "only the user kind";
  EXPECT_EQ(_VXSetNamedData("", kVXNamedDataKindUser, big, 1), -50);
  EXPECT_EQ(_VXSetNamedData(std::string(201, 'x').c_str(), kVXNamedDataKindUser, big, 1), -50);

  // Names never reach outside the folder.
  ASSERT_EQ(_VXSetNamedData("../../escape", kVXNamedDataKindUser, "x", 1), 0);
  ASSERT_EQ(_VXSetNamedData("..", kVXNamedDataKindUser, "y", 1), 0);
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(runtime_.path())) {
    if (e.is_directory()) continue;
    EXPECT_EQ(e.path().parent_path(), runtime_.path() + "/VXStore") << e.path();
    ++files;
  }
  // The files are those of "n", "empty", "../../escape" and "..", so the refused calls left none.
  // An escaped file would land above the folder walked here and show up as a count of 3.
  EXPECT_EQ(files, 4u);
  char got = 0;
  ASSERT_EQ(_VXGetNamedData("..", kVXNamedDataKindUser, &got, 1, &length), 0);
  EXPECT_EQ(got, 'y');
}

TEST_F(VXNamedData, AUserWithoutARuntimeFolderKeepsValuesInItsOwnHome) {
  constexpr uid_t kUser = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testsupport::RootWithHome root(kUser);
  if (root.home().empty()) GTEST_SKIP() << "user 65534 has no home folder in the user database";
  // Another user holds the fixed name that such a user once got in /tmp.
  testsupport::TakenName taken("/tmp/VXStore-65534", 0);
  ASSERT_TRUE(taken.heldByAnotherThan(kUser));
  testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr), state("XDG_STATE_HOME", nullptr),
      platformRoot("QB_ROOT", root.root().c_str());
  EXPECT_EQ(inChild([] {
              // Groups and gid go first, because after setuid the process may no longer change
              // them. This runs in a child since the step cannot be undone, and each exit code
              // names the step that failed.
              if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) return 10;
              unsigned char code = 7, got = 0;
              size_t length = 0;
              if (_VXSetNamedData("com.orvane.test.value", kVXNamedDataKindUser, &code, 1) != 0) return 11;
              if (_VXGetNamedData("com.orvane.test.value", kVXNamedDataKindUser, &got, 1, &length) != 0) return 12;
              return got == 7 && length == 1 ? 0 : 13;
            }),
            0);
  struct stat info;
  // lstat does not follow a link, so the folder itself must belong to the user. The mask 07777
  // also rules out the setuid, setgid and sticky bits.
  ASSERT_EQ(lstat((root.home() + "/.local/state/VXStore").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kUser);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(VXNamedData, FolderOthersCanEnterIsRefused) {
  ASSERT_EQ(_VXSetNamedData("n", kVXNamedDataKindUser, "x", 1), 0);
  std::string folder = runtime_.path() + "/VXStore";
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  char got;
  size_t length;
  EXPECT_EQ(_VXGetNamedData("n", kVXNamedDataKindUser, &got, 1, &length), -54);
  // Still refused after the read above, so neither call quietly repairs the folder's mode.
  EXPECT_EQ(_VXSetNamedData("n", kVXNamedDataKindUser, "x", 1), -54);
  // With the mode restored, the refusal below can only come from the file's owner.
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);

  if (geteuid() == 0) {
    // A value owned by someone else does not count.
    std::string file;
    for (auto& e : std::filesystem::directory_iterator(folder)) file = e.path();
    ASSERT_EQ(chown(file.c_str(), 12345, 12345), 0);
    EXPECT_EQ(_VXGetNamedData("n", kVXNamedDataKindUser, &got, 1, &length), -54);
  }
}

}  // namespace
