// Whole-file reads bounded in size.
#include "Kelvane/KRFileRead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kr {
namespace {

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
  if (done == maxSize) {
    char extra;
    if (::pread(fd, &extra, 1, static_cast<off_t>(done)) > 0) return EFBIG;
  }
  bytes.resize(done);
  out = std::move(bytes);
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

}  // namespace kr
