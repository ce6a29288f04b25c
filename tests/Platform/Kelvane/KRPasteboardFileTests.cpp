// Shared pasteboards: contents written by one process and read by another,
// generations, flags, and files that any process of the user may have damaged.
#include "Kelvane/KRPasteboard.h"
#include "Platform/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The two items cover what is easily lost in a file: an identity that uses all 64 bits, flags
// other than zero, two flavors in one item, and a flavor with no data.
std::vector<kr::PasteboardItem> sampleItems() {
  return {
      {0x1000, {{"public.utf8-plain-text", 0, bytesOf("hello")}, {"public.url", 9, bytesOf("https://a.example/")}}},
      {0xdeadbeefcafef00dull, {{"com.orvane.empty", 0x80, {}}}},
  };
}

// Points XDG_RUNTIME_DIR at a temporary folder for each test, so that tests do not meet each
// other's pasteboards or the user's. dir must stay declared above runtime, whose initializer uses
// it. folder() names the place where the pasteboard files are expected.
class SharedPasteboard : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};
  std::string folder() const { return (dir.path() / "quaybell-pasteboards").string(); }
};

TEST_F(SharedPasteboard, ChildProcessWritesAndParentReadsWithGenerations) {
  // A pasteboard that was never written reads as a success with generation 0, not as an error.
  kr::PasteboardContents before;
  ASSERT_EQ(kr::readSharedPasteboard("com.orvane.general", before), 0);
  EXPECT_EQ(before.generation, 0u);
  EXPECT_TRUE(before.items.empty());

  // The child reports through its exit status, since its variables are not shared with the parent.
  // It leaves with _exit so that it neither runs the exit handlers inherited from the parent nor
  // goes on with the remaining tests.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint64_t g1 = 0, g2 = 0;
    bool ok = kr::writeSharedPasteboard("com.orvane.general", {{7, {{"public.data", 1, bytesOf("x")}}}}, &g1) == 0 &&
              kr::writeSharedPasteboard("com.orvane.general", sampleItems(), &g2) == 0 && g1 == 1 && g2 == 2;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  kr::PasteboardContents read;
  std::string message;
  ASSERT_EQ(kr::readSharedPasteboard("com.orvane.general", read, &message), 0) << message;
  EXPECT_EQ(read.generation, 2u);
  EXPECT_EQ(read.items, sampleItems());  // identities, flag bytes, empty data kept as written

  // An empty write clears the items but still counts, so the generation goes from 2 to 3.
  uint64_t g3 = 0;
  ASSERT_EQ(kr::writeSharedPasteboard("com.orvane.general", {}, &g3), 0);
  EXPECT_EQ(g3, 3u);
  ASSERT_EQ(kr::readSharedPasteboard("com.orvane.general", read), 0);
  EXPECT_EQ(read.generation, 3u);
  EXPECT_TRUE(read.items.empty());

  // Names are encoded and pasteboards are apart; the folder is private.
  ASSERT_EQ(kr::writeSharedPasteboard("..odd name", sampleItems()), 0);
  // Of the two dots just the leading one is escaped, along with the space.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder() + "/%2E.odd%20name"));
  ASSERT_EQ(kr::readSharedPasteboard("..odd name", read), 0);
  EXPECT_EQ(read.generation, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Four children write 25 times each. If reading the old generation and storing the next were not
// one step across processes, two writers could store the same number and the end would fall below
// 100. One item remains because a write replaces the contents instead of adding to them.
TEST_F(SharedPasteboard, ConcurrentWritersNeverShareAGeneration) {
  constexpr int kWriters = 4, kWrites = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kWrites; ++i)
        if (kr::writeSharedPasteboard("busy", {{uint64_t(w), {{"public.data", 0, bytesOf("w")}}}}) != 0) ::_exit(1);
      ::_exit(0);
    }
    children.push_back(child);
  }
  // Waiting starts after the last fork, so that the writers can overlap.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  kr::PasteboardContents read;
  ASSERT_EQ(kr::readSharedPasteboard("busy", read), 0);
  EXPECT_EQ(read.generation, uint64_t(kWriters * kWrites));
  ASSERT_EQ(read.items.size(), 1u);
}

TEST_F(SharedPasteboard, RefusedNamesAndTypes) {
  kr::PasteboardContents read;
  // The explicit length 3 keeps the NUL inside the string; without it the name would be just "a".
  // The last name is one character over the limit.
  for (std::string name : {std::string(), std::string("a\0b", 3), std::string("../escape"),
                           std::string(kr::kPasteboardNameMax + 1, 'n')}) {
    EXPECT_EQ(kr::writeSharedPasteboard(name, sampleItems()), EINVAL);
    EXPECT_EQ(kr::readSharedPasteboard(name, read), EINVAL);
  }
  for (std::string type : {std::string(), std::string("a\0b", 3), std::string(kr::kPasteboardTypeMax + 1, 't')})
    EXPECT_EQ(kr::writeSharedPasteboard("p", {{1, {{type, 0, {}}}}}), EINVAL);
  // A refused write leaves what was there.
  ASSERT_EQ(kr::writeSharedPasteboard("p", sampleItems()), 0);
  EXPECT_EQ(kr::writeSharedPasteboard("p", {{1, {{"", 0, {}}}}}), EINVAL);
  ASSERT_EQ(kr::readSharedPasteboard("p", read), 0);
  EXPECT_EQ(read.items, sampleItems());
}

// The file of sampleItems() at generation 5, for damaging.
std::string goodFile() {
  // The encoder's result is dereferenced unchecked, so the sample items must stay encodable.
  kr::PasteboardContents c{5, sampleItems()};
  return *kr::encodePasteboardFile(c);
}

// Copies the value in the machine's own byte order, which is little-endian on a little-endian
// host.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST_F(SharedPasteboard, DamagedFilesReadAsEmptyWithAMessage) {
  const std::string good = goodFile();
  // The "cut in item" case raises this file's item count, at offset 16, to 2 and adds 4 bytes,
  // fewer than the 12 that the identity and flavor count of a second item take.
  const std::string oneItem = *kr::encodePasteboardFile({1, {{1, {{"t", 0, {}}}}}});
  // Offsets: header 20 bytes; item 1 at 20 (identity, flavor count), its
  // first flavor at 32 (flags, type length at 33, type at 35).
  struct Case {
    const char* what;
    std::string bytes;
    // A part of the expected message; the reader's text may say more.
    const char* message;
  } cases[] = {
      {"empty", "", "no pasteboard header"},
      {"short header", good.substr(0, 19), "no pasteboard header"},
      {"wrong magic", "XBPB" + good.substr(4), "no pasteboard header"},
      {"unknown version", good.substr(0, 4) + le32(2) + good.substr(8), "unknown version"},
      {"huge item count", good.substr(0, 16) + le32(0xffffffff) + good.substr(20), "item count"},
      {"huge flavor count", good.substr(0, 28) + le32(0xffffffff) + good.substr(32), "flavor count"},
      {"type length past end", good.substr(0, 33) + "\xff\xff" + good.substr(35), "ends inside a flavor"},
      {"zero type length", good.substr(0, 33) + std::string("\0\0", 2) + good.substr(35), "bad flavor type"},
      {"cut in data", good.substr(0, good.size() - 1), "ends inside"},
      {"cut in item", oneItem.substr(0, 16) + le32(2) + oneItem.substr(20) + "abcd", "ends inside an item"},
      {"trailing bytes", good + "z", "bytes after"},
  };
  ASSERT_EQ(kr::writeSharedPasteboard("p", {}), 0);  // makes the folder
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the read.
    std::ofstream(folder() + "/p", std::ios::binary | std::ios::trunc) << c.bytes;
    // Filled beforehand, so that the check below shows a failed read clearing what the caller
    // passed in.
    kr::PasteboardContents read{9, sampleItems()};
    std::string message;
    EXPECT_EQ(kr::readSharedPasteboard("p", read, &message), EBADMSG);
    EXPECT_EQ(read, kr::PasteboardContents{});
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // The next write replaces the damage and starts the count again.
    uint64_t generation = 0;
    ASSERT_EQ(kr::writeSharedPasteboard("p", sampleItems(), &generation), 0);
    EXPECT_EQ(generation, 1u);
  }
}

TEST_F(SharedPasteboard, LinksAndNonFilesAreNotRead) {
  ASSERT_EQ(kr::writeSharedPasteboard("target", sampleItems()), 0);
  kr::PasteboardContents read;
  ASSERT_EQ(::symlink((folder() + "/target").c_str(), (folder() + "/link").c_str()), 0);
  EXPECT_EQ(kr::readSharedPasteboard("link", read), ELOOP);
  // Opening a FIFO that has no writer normally waits, so a reader that opened it plainly would
  // hang the test here.
  ASSERT_EQ(::mkfifo((folder() + "/fifo").c_str(), 0600), 0);
  EXPECT_NE(kr::readSharedPasteboard("fifo", read), 0);  // refused at once, never blocks
  EXPECT_TRUE(read.items.empty());
  // A write replaces the link itself, never what it leads to.
  ASSERT_EQ(kr::writeSharedPasteboard("link", {}), 0);
  ASSERT_EQ(kr::readSharedPasteboard("target", read), 0);
  EXPECT_EQ(read.items, sampleItems());
}

}  // namespace
