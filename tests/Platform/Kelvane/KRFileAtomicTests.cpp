// Atomic replacement of files, including writers killed halfway.
#include "FileTestSupport.h"
#include "Kelvane/KRFileAtomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <random>

using namespace fstest;

namespace {

// Sorted, because a directory is listed in no particular order. Hidden names are included, so a
// temporary file left behind by a write shows up in the comparisons.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KRFileAtomic, ReplacesTheFileWithExactlyTheGivenModeAndLeavesNothingElse) {
  TempTree t;
  std::string p = t.file("store.db", "old contents");
  EXPECT_EQ(kr::writeFileAtomically(p, "new", 0640), 0);
  EXPECT_EQ(readFile(p), "new");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // not reduced by the umask
  // The target does not exist yet: the default form creates as well as replaces.
  EXPECT_EQ(kr::writeFileAtomically(t.path("fresh"), std::string(100000, 'z'), 0600), 0);
  EXPECT_EQ(readFile(t.path("fresh")).size(), 100000u);
  EXPECT_EQ(entries(t.root()), (std::vector<std::string>{"fresh", "store.db"}));
}

TEST(KRFileAtomic, FailuresLeaveTheOldFileAndReportTheErrno) {
  TempTree t;
  EXPECT_EQ(kr::writeFileAtomically(t.path("missing/x"), "a", 0644), ENOENT);
  std::string dir = t.dir("adir");
  EXPECT_EQ(kr::writeFileAtomically(dir, "a", 0644), EISDIR);
  // The folder "x" does not exist, yet the answer is EISDIR and not ENOENT: the final ".." is
  // refused before the missing folder matters. The folder form below answers EINVAL for the same
  // name.
  EXPECT_EQ(kr::writeFileAtomically(t.path("x/.."), "a", 0644), EISDIR);
  EXPECT_EQ(kr::writeFileAtomically("", "a", 0644), EINVAL);
  // None of the four failed calls may leave a temporary file beside the folder.
  EXPECT_EQ(entries(t.root()), (std::vector<std::string>{"adir"}));
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("hi"), 2));
  KRErrorRef error = nullptr;
  EXPECT_FALSE(_KRDataWriteToURLAtomically(data, fileURL(t.path("missing/y")), 0644, &error));
  ErrorSeen e = seen(error);
  EXPECT_EQ(e.code, ENOENT);
  // The error has to be marked as a Linux errno, since the bare number could be read in another
  // error domain.
  EXPECT_TRUE(e.linuxErrno);
  EXPECT_TRUE(_KRDataWriteToURLAtomically(data, fileURL(t.path("y")), 0644, &error));
  EXPECT_EQ(readFile(t.path("y")), "hi");
}

TEST(KRFileAtomic, TheFolderFormJoinsPiecesCreatesOnlyWhenAskedAndKeepsToOneName) {
  TempTree t;
  int folder = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The empty piece in the middle adds nothing and does not end the list: the file becomes
  // "head-body".
  std::string_view pieces[] = {"head-", "", "body"};
  EXPECT_EQ(kr::writeFileAtomicallyAt(folder, "item", pieces, 0600, true), 0);
  EXPECT_EQ(readFile(t.path("item")), "head-body");
  std::string_view other[] = {"other"};
  // The last argument asks for creation only. It succeeded above while the name was free; now it
  // has to fail and leave the contents alone.
  EXPECT_EQ(kr::writeFileAtomicallyAt(folder, "item", other, 0600, true), EEXIST);
  EXPECT_EQ(readFile(t.path("item")), "head-body");
  EXPECT_EQ(kr::writeFileAtomicallyAt(folder, "item", other, 0600), 0);
  EXPECT_EQ(readFile(t.path("item")), "other");
  std::string_view unsynced[] = {"run-time ", "state"};
  // Without durability the replacement looks the same to a reader, which is all this test can
  // observe.
  EXPECT_EQ(kr::writeFileAtomicallyAt(folder, "item", unsynced, 0600, false, kr::Durability::none), 0);
  EXPECT_EQ(readFile(t.path("item")), "run-time state");
  // The last name is given its length explicitly; without it the string would end at the zero byte
  // and become the valid name "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\0b", 3)})
    EXPECT_EQ(kr::writeFileAtomicallyAt(folder, bad, other, 0600), EINVAL) << bad;
  EXPECT_EQ(entries(t.root()), (std::vector<std::string>{"item"}));
  ::close(folder);
}

// A writer killed between linking its file in and renaming it leaves the
// file under a temporary name; the file's one writer removes exactly those.
TEST(KRFileAtomic, TheTemporaryFilesOfDeadWritersAreRemovedAndNothingElse) {
  const struct {
    std::string name;
    bool temporary;
  } names[] = {
      {".db.0123456789abcdef", true},
      {".db.fedcba9876543210", true},
      {".db.0123456789ABCDEF", false},  // upper case: not the writers'
      {".db.0123456789abcde", false},   // 15 digits
      {".db.0123456789abcdef0", false}, // 17 digits
      {".db.0123456789abcdeg", false},  // not hexadecimal
      {"db.0123456789abcdef", false},   // not hidden
      {".db_corrupt.0123456789abcdef", false},
      {".d.0123456789abcdef", false},
      {"..db.0123456789abcdef", false},
      {".db0123456789abcdef", false},
      {"db", false},
  };
  TempTree t;
  for (const auto& n : names) {
    // One table drives both halves: each name is put to the predicate, then created as a real file
    // for the removal below.
    EXPECT_EQ(kr::isTemporaryNameFor("db", n.name), n.temporary) << n.name;
    t.file(n.name, "contents");
  }
  // With an empty file name the pattern of dot, name, dot and 16 digits would fit this string
  // exactly, so the empty name has to be refused explicitly.
  EXPECT_FALSE(kr::isTemporaryNameFor("", ".." + std::string(16, '0')));
  // Entries of a temporary name that no writer makes are left alone.
  t.dir(".db.00000000000000aa");
  t.link(".db.00000000000000bb", "db");

  int folder = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // Two regular files in the table match. The folder and the link have matching names too, but are
  // neither removed nor counted.
  EXPECT_EQ(kr::removeLeftoverTemporaryFiles(folder, "db"), 2);
  std::vector<std::string> kept = {".db.00000000000000aa", ".db.00000000000000bb"};
  for (const auto& n : names)
    if (!n.temporary) kept.push_back(n.name);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(t.root()), kept);
  EXPECT_EQ(kr::removeLeftoverTemporaryFiles(folder, "db"), 0);
  ::close(folder);
  // Cleared first so that EBADF can only come from the next call. The result -1 keeps a failure
  // apart from 0, which means nothing was left to remove.
  errno = 0;
  EXPECT_EQ(kr::removeLeftoverTemporaryFiles(-1, "db"), -1);
  EXPECT_EQ(errno, EBADF);
}

// Version n of the file: a header naming n and a body whose size and bytes
// depend on n, so that a mix of two versions is never a version.
std::string version(unsigned n) {
  std::string s = "version " + std::to_string(n) + "\n";
  // Version 0 has 200000 times 'a' and version 1 has 230011 times 'b'. Versions 1 and 183 share
  // the same body, and only the header tells them apart.
  s.append(200000 + (n % 7) * 30011, char('a' + n % 26));
  return s;
}

// Rebuilds the version the header names and compares every byte, so a right header over a short or
// mixed body fails. An empty file fails at the header.
bool isWholeVersion(const std::string& contents) {
  unsigned n = 0;
  if (std::sscanf(contents.c_str(), "version %u\n", &n) != 1) return false;
  return contents == version(n);
}

TEST(KRFileAtomic, AWriterKilledAtAnyPointLeavesTheOldOrTheNewFile) {
  TempTree t;
  std::string p = t.path("db");
  // Written before the first fork, so there is a whole file to find even if a child dies before
  // finishing its first write.
  ASSERT_EQ(kr::writeFileAtomically(p, version(0), 0644), 0);
  std::mt19937 random(12345);
  unsigned kills = 0;
  for (int round = 0; round < 30; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes until it is killed and leaves only when a write fails. _exit then skips
      // the exit handlers and buffered output it inherited from the test process.
      for (unsigned n = 1;; ++n)
        if (kr::writeFileAtomically(p, version(n), 0644) != 0) _exit(1);
    }
    usleep(useconds_t(random() % 20000));  // killed at a random point of its writes: the case under test
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped nobody writes any more, so the read below sees a settled file.
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++kills;
    std::string contents = readFile(p);
    ASSERT_TRUE(isWholeVersion(contents)) << "round " << round << ": torn file of " << contents.size() << " bytes";
  }
  // A child that left through _exit(1) is not counted, so 30 also proves that no write failed.
  EXPECT_EQ(kills, 30u);
  // Whatever the killed writers left is theirs, and goes.
  int folder = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // How many files are left depends on where the kills fell, so any count will do and only -1 is a
  // failure.
  EXPECT_GE(kr::removeLeftoverTemporaryFiles(folder, "db"), 0);
  ::close(folder);
  EXPECT_EQ(entries(t.root()), std::vector<std::string>{"db"});
}

}  // namespace
