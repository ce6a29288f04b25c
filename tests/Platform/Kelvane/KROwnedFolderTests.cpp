// Folders opened only when they are real folders of the right owner and mode.
#include "Kelvane/KROwnedFolder.h"

#include "Platform/FileTestTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

using namespace fstest;

namespace {

// lstat looks at a link itself, and the mask drops the file-type bits. A path that cannot be
// examined gives 0, which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(KROwnedFolder, MadeWithExactlyTheirModeWhateverTheUmask) {
  TempTree t;
  // This umask would turn a plain mkdir with 0700 into 0500, so the expected modes need more than
  // the mode passed at creation. The umask is process-wide and is put back before the first
  // assertion, which may leave the test early.
  mode_t old = ::umask(0277);
  struct stat seen {};
  kr::FileDescriptor fd = kr::openOwnedFolder(AT_FDCWD, t.path("a/b/private"), ::geteuid(), 0700, true, &seen);
  kr::FileDescriptor shared = kr::openOwnedFolder(AT_FDCWD, t.path("shared"), ::geteuid(), 01777, true);
  ::umask(old);
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(seen.st_mode));
  EXPECT_EQ(modeOf(t.path("a/b/private")), 0700u);
  EXPECT_EQ(modeOf(t.path("a")), 0700u) << "folders above are made 0700";
  ASSERT_GE(shared.get(), 0) << std::strerror(errno);
  EXPECT_EQ(modeOf(t.path("shared")), 01777u);

  // Relative to a folder's descriptor, and an existing folder is opened.
  kr::FileDescriptor b = kr::openPrivateFolder(t.path("a/b"), false);
  ASSERT_GE(b.get(), 0);
  kr::FileDescriptor inner = kr::openOwnedFolder(b.get(), "private", ::geteuid(), 0700, false);
  EXPECT_GE(inner.get(), 0) << std::strerror(errno);
  // The last argument is false, so the absent folder is reported and not made.
  kr::FileDescriptor missing = kr::openOwnedFolder(b.get(), "missing", ::geteuid(), 0700, false);
  EXPECT_LT(missing.get(), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST(KROwnedFolder, WhatIsNotTheOwnersPrivateFolderIsRefused) {
  TempTree t;
  t.dir("real");
  t.file("file");
  t.link("link", t.path("real"));
  t.dir("open");
  ::chmod(t.path("open").c_str(), 0750);
  // Each case lists the errno values accepted. Opening a link as a folder without following it may
  // report ELOOP or ENOTDIR.
  const struct {
    const char* name;
    uid_t owner;
    std::vector<int> errnos;
  } cases[] = {
      {"link", ::geteuid(), {ELOOP, ENOTDIR}},
      {"file", ::geteuid(), {ENOTDIR}},
      {"open", ::geteuid(), {EPERM}},
      {"real", ::geteuid() + 1, {EPERM}},
      {"", ::geteuid(), {ENOENT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that an error left by an earlier case cannot satisfy the check.
    errno = 0;
    // The empty name is passed on as it is, since joining it to the tree's path would no longer
    // test an empty path.
    kr::FileDescriptor fd = kr::openOwnedFolder(AT_FDCWD, c.name[0] ? t.path(c.name) : "", c.owner, 0700, true);
    EXPECT_LT(fd.get(), 0);
    EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), errno), c.errnos.end()) << std::strerror(errno);
  }
  EXPECT_EQ(modeOf(t.path("open")), 0750u) << "an existing folder keeps its mode";
  // Nothing is made for another user.
  kr::FileDescriptor other = kr::openOwnedFolder(AT_FDCWD, t.path("theirs"), ::geteuid() + 1, 0700, true);
  EXPECT_LT(other.get(), 0);
  EXPECT_FALSE(fs::exists(t.path("theirs")));
}

}  // namespace
