// Whole-file reads bounded in size.
#include "FileTestSupport.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRXattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

using namespace fstest;

namespace {

// Opens without blocking, so that a FIFO with no writer can be opened too. fd is -1 if the open
// failed, and then nothing is closed.
struct Fd {
  int fd;
  explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(KRFileRead, ReadsUpToTheBoundAndRefusesMore) {
  TempTree t;
  // The bound is inclusive: 10 bytes fit a bound of 10, while 11 bytes give EFBIG.
  struct Case {
    size_t size, maxSize;
    int rc;
  } cases[] = {{0, 0, 0}, {0, 10, 0}, {10, 10, 0}, {10, 11, 0}, {11, 10, EFBIG}, {10000, 9999, EFBIG}, {10000, 1 << 20, 0}};
  for (const Case& c : cases) {
    std::string contents(c.size, 'q');
    // The bytes run through the alphabet, so a read that began at the wrong place would differ:
    // from offset 3 it would start with d.
    for (size_t i = 0; i < c.size; ++i) contents[i] = char('a' + i % 26);
    Fd f(t.file("f" + std::to_string(c.size), contents));
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(::lseek(f.fd, 3, SEEK_SET), 3);  // the offset does not matter
    // A refused read must leave the caller's buffer as it was, which this marker shows.
    std::string out = "untouched";
    struct stat st = {};
    EXPECT_EQ(kr::readDescriptorBounded(f.fd, c.maxSize, out, &st), c.rc) << c.size << " of " << c.maxSize;
    EXPECT_EQ(out, c.rc ? "untouched" : contents);
    if (c.rc == 0) {
      EXPECT_EQ(size_t(st.st_size), c.size);
    }
  }
}

TEST(KRFileRead, PseudoFilesGrowTheBufferAndOnlyRegularFilesAreRead) {
  // /proc reports a size of 0 for files that have contents.
  Fd status("/proc/self/status");
  std::vector<uint8_t> bytes;
  ASSERT_EQ(kr::readDescriptorBounded(status.fd, 1 << 20, bytes), 0);
  EXPECT_GT(bytes.size(), 100u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "Name:");
  // The reported size of 0 is below the bound, so EFBIG can only come from counting the bytes
  // actually read.
  EXPECT_EQ(kr::readDescriptorBounded(status.fd, 10, bytes), EFBIG);

  TempTree t;
  Fd folder(t.root());
  // The folder opens without trouble; it is the reader that turns it away. The same goes for the
  // FIFO, which has no data to give, and for /dev/zero, which has no end.
  EXPECT_EQ(kr::readDescriptorBounded(folder.fd, 100, bytes), EINVAL);
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0600), 0);
  Fd fifo(t.path("fifo"));  // non-blocking: opens without a writer
  ASSERT_GE(fifo.fd, 0);
  EXPECT_EQ(kr::readDescriptorBounded(fifo.fd, 100, bytes), EINVAL);
  Fd zero("/dev/zero");
  EXPECT_EQ(kr::readDescriptorBounded(zero.fd, 100, bytes), EINVAL);
  EXPECT_EQ(kr::readDescriptorBounded(-1, 100, bytes), EBADF);
}

}  // namespace

namespace {

// "<item>/..namedfork/rsrc" reads the item's fork attribute; every other path
// is a bounded read of a file opened without waiting.
TEST(KRFileReadPath, ReadsFilesAndTheResourceForkAttribute) {
  TempTree t;
  const std::string withFork = t.file("app", "data fork");
  const std::string withoutFork = t.file("plain", "data fork");
  // The explicit length 4 keeps the leading NUL bytes, which a plain literal would lose. The
  // attribute is 8 bytes long, so the case with a bound of 7 is one byte short and gives EFBIG.
  ASSERT_EQ(kr::xattr::write(withFork, "com.orvane.ResourceFork", std::string("\0\0\0\x10", 4) + "fork", 0), 0);
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0600), 0);
  // An item without the attribute gives ENODATA and a missing item ENOENT, so a caller can tell
  // the two apart. The FIFO must be refused without waiting, as the function opens the path
  // itself.
  struct Case {
    std::string path;
    size_t maxSize;
    int rc;
    std::string bytes;
  } cases[] = {
      {withFork, 100, 0, "data fork"},
      {withFork + "/..namedfork/rsrc", 100, 0, std::string("\0\0\0\x10", 4) + "fork"},
      {withFork + "/..namedfork/rsrc", 7, EFBIG, ""},
      {withoutFork + "/..namedfork/rsrc", 100, ENODATA, ""},
      {t.path("missing") + "/..namedfork/rsrc", 100, ENOENT, ""},
      {t.path("fifo"), 100, EINVAL, ""},
      {t.path("missing"), 100, ENOENT, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(kr::readPathBounded(c.path, c.maxSize, out), c.rc) << c.path;
    // The bytes are compared only after success; nothing is asserted here about the buffer of a
    // failed read.
    if (c.rc == 0) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.path;
    }
  }
}

}  // namespace
