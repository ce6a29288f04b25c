// Renames with the exclusive and swap flags on real folders: what each flag
// leaves at both places, and the refusals.
#include "System/FileRename.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "../TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so the comparison with the expected letter
// fails.
std::string contents(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts with two folders whose mark file holds the folder's first letter. As a() and
// b() name places and not folders, reading mark there tells which folder a rename has left at that
// place.
class FileRename : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(a());
    std::ofstream(a() / "mark") << "a";
    fs::create_directories(b());
    std::ofstream(b() / "mark") << "b";
  }
  fs::path a() const { return dir_.path() / "a"; }
  fs::path b() const { return dir_.path() / "b"; }
  testsupport::TempDir dir_;
};

TEST_F(FileRename, ExclusiveNeverReplacesAndSwapExchangesBothItems) {
  errno = 0;
  EXPECT_EQ(renamex_np(a().c_str(), b().c_str(), RENAME_EXCL), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(contents(a() / "mark"), "a");
  EXPECT_EQ(contents(b() / "mark"), "b");

  ASSERT_EQ(renamex_np(a().c_str(), b().c_str(), RENAME_SWAP), 0);
  EXPECT_EQ(contents(a() / "mark"), "b");
  EXPECT_EQ(contents(b() / "mark"), "a");

  // Nothing is at c yet, so the exclusive rename goes through. The folder it moves began as b,
  // because the swap had put it at a.
  const fs::path c = dir_.path() / "c";
  ASSERT_EQ(renamex_np(a().c_str(), c.c_str(), RENAME_EXCL), 0);
  EXPECT_FALSE(fs::exists(a()));
  EXPECT_EQ(contents(c / "mark"), "b");
}

TEST_F(FileRename, ASwapNeedsBothItemsAndUnknownFlagsAreRefused) {
  // The cases hold bare pointers into these strings, so the strings must be named and outlive the
  // table.
  const std::string from = a().string(), to = b().string(), missing = (dir_.path() / "missing").string();
  const struct {
    const char* name;
    const char* from;
    const char* to;
    unsigned flags;
    int error;
  } cases[] = {
      {"swap with nothing", from.c_str(), missing.c_str(), RENAME_SWAP, ENOENT},
      {"both flags", from.c_str(), to.c_str(), RENAME_SWAP | RENAME_EXCL, EINVAL},
      {"an unknown flag", from.c_str(), to.c_str(), 0x100, EINVAL},
      {"no source", nullptr, to.c_str(), RENAME_EXCL, EFAULT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(renamex_np(c.from, c.to, c.flags), -1);
    EXPECT_EQ(errno, c.error);
    // A refusal must leave both folders as they were, which also gives the next case the same
    // start.
    EXPECT_EQ(contents(a() / "mark"), "a");
    EXPECT_EQ(contents(b() / "mark"), "b");
  }
}

}  // namespace
