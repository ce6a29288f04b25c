// Content sniffing: the kind of a file told by its first bytes.
#include "Kelvane/KRFileContentType.h"

#include "KRFileErrors.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// The length test comes first, so an empty or shorter input gives null without bytes being read at
// all.
KRStringRef kindOf(const uint8_t* bytes, size_t length) {
  static constexpr uint8_t kELF[4] = {0x7F, 'E', 'L', 'F'};
  if (length >= sizeof kELF && std::memcmp(bytes, kELF, sizeof kELF) == 0)
    return KRStringCreateWithCString(nullptr, "elf", kKRStringEncodingUTF8);
  return nullptr;
}

}  // namespace

KRStringRef _KRBundleCopyFileTypeForFileURL(KRURLRef url) {
  std::string path;
  if (kr::files::filePath(url, path) != 0) return nullptr;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. Both matter because the type is checked
  // only after the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  uint8_t bytes[kKRFileContentTypeSniffLength];
  size_t got = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < sizeof bytes) {
      const ssize_t n = ::pread(fd, bytes + got, sizeof bytes - got, off_t(got));
      // End of file and a read error both just stop the loop; kindOf then judges whatever prefix
      // arrived.
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  ::close(fd);
  return kindOf(bytes, got);
}

KRStringRef _KRBundleCopyFileTypeForFileData(KRDataRef data) {
  if (!data) return nullptr;
  // Cut to the same prefix length that the file variant reads.
  const KRIndex length = KRDataGetLength(data);
  return kindOf(KRDataGetBytePtr(data), length < kKRFileContentTypeSniffLength ? size_t(length)
                                                                               : size_t(kKRFileContentTypeSniffLength));
}
