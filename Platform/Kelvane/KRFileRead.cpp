// Whole-file reads bounded in size.
#include "Kelvane/KRFileRead.h"

#include "KRURLFileCache.h"
#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRXattr.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kr {
namespace {

// Shared by both public overloads. out and *status are assigned only after every check has passed,
// so a failure leaves them as they were.
template <typename Bytes>
int readBounded(int fd, size_t maxSize, Bytes& out, struct stat* status) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<uint64_t>(st.st_size) > maxSize) return EFBIG;
  Bytes bytes;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    // Room for more than the size said shows a file that grew meanwhile.
    if (done == bytes.size()) {
      // With a 10-byte file and maxSize 5000 the buffer grows to 4106 bytes, the next read returns
      // 0 and the result is cut back to 10. At maxSize the loop stops without having seen the end
      // of the file.
      if (bytes.size() >= maxSize) break;
      bytes.resize(std::min(maxSize, bytes.size() + 4096));
    }
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  // A full buffer does not tell a file of exactly maxSize bytes from a longer one, so one byte
  // past the limit is probed. With maxSize 0 an empty file still passes.
  if (done == maxSize) {
    char extra;
    if (::pread(fd, &extra, 1, static_cast<off_t>(done)) > 0) return EFBIG;
  }
  bytes.resize(done);
  out = std::move(bytes);
  // This is the status from before the read, so st_size can differ from the size of out.
  if (status) *status = st;
  return 0;
}

}  // namespace

int readDescriptorBounded(int fd, size_t maxSize, std::vector<uint8_t>& out, struct stat* status) {
  return readBounded(fd, maxSize, out, status);
}

int readDescriptorBounded(int fd, size_t maxSize, std::string& out, struct stat* status) {
  return readBounded(fd, maxSize, out, status);
}

int readPathBounded(const std::string& path, size_t maxSize, std::vector<uint8_t>& out) {
  static constexpr std::string_view kForkSuffix = "/..namedfork/rsrc";
  // The strict comparison means the suffix alone, with no item before it, is opened as an ordinary
  // path.
  if (path.size() > kForkSuffix.size() && path.compare(path.size() - kForkSuffix.size(), kForkSuffix.size(),
                                                         kForkSuffix) == 0) {
    const std::string item = path.substr(0, path.size() - kForkSuffix.size());
    const ssize_t size = xattr::size(item, urlres::kResourceForkAttribute, kKRXattrNoFollow);
    if (size < 0) return errno;
    // Asking for the size first refuses a large attribute before it is loaded; the value is
    // measured again below because it can change in between.
    if (static_cast<size_t>(size) > maxSize) return EFBIG;
    std::string value;
    if (int rc = xattr::read(item, urlres::kResourceForkAttribute, value, kKRXattrNoFollow)) return rc;
    if (value.size() > maxSize) return EFBIG;
    out.assign(value.begin(), value.end());
    return 0;
  }
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return errno;
  return readBounded(fd.get(), maxSize, out, nullptr);
}

}  // namespace kr
