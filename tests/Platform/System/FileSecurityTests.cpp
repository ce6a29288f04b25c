// The security of items on real folders: read from one item, set on
// another, links read and changed as links.
#include "System/FileSecurity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../TestSupport.h"

namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FileSecurity, TheSecurityOfOneItemIsSetOnAnotherWithoutFollowingLinks) {
  testsupport::TempDir dir;
  const fs::path source = dir.path() / "source", target = dir.path() / "target", link = dir.path() / "link";
  fs::create_directories(source);
  std::ofstream(target) << "x";
  fs::create_symlink(target, link);
  ASSERT_EQ(::chmod(source.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);

  sys::files::FileSecurity security;
  ASSERT_EQ(sys::files::readFileSecurity(source.c_str(), security), 0);
  EXPECT_EQ(security.mode, mode_t(0750));
  EXPECT_EQ(security.owner, ::geteuid());
  EXPECT_EQ(sys::files::applyFileSecurity(target.c_str(), security), 0);
  EXPECT_EQ(modeOf(target), mode_t(0750));

  // The link takes the settings itself (a link mode counts as set where the
  // system has none); what it points at keeps its own.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  security.mode = 0644;
  EXPECT_EQ(sys::files::applyFileSecurity(link.c_str(), security), 0);
  EXPECT_EQ(sys::files::setModeWithoutFollowing(link.c_str(), 0644), 0);
  EXPECT_EQ(modeOf(target), mode_t(0600));

  sys::files::FileSecurity ofLink;
  ASSERT_EQ(sys::files::readFileSecurity(link.c_str(), ofLink), 0);
  EXPECT_TRUE(ofLink.accessList.empty());

  EXPECT_EQ(sys::files::readFileSecurity((dir.path() / "missing").c_str(), security), ENOENT);
  EXPECT_EQ(sys::files::applyFileSecurity((dir.path() / "missing").c_str(), security), ENOENT);
}

}  // namespace
