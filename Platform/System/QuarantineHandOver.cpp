// QuarantineHandOver.cpp — a process's quarantine record handed to the
// processes it starts, on a sealed memfd at a fixed descriptor.
//
// The launcher writes its record into a memfd named kQuarantineHandOverName
// and seals it against any change before the child runs; the child finds it
// at descriptor 3 when System is loaded, reads it once and closes it. Only a
// memfd of that name with exactly those seals counts, so a descriptor 3 that
// a process inherited from elsewhere (a pipe, a file, a writable memfd) is
// neither mistaken for a record nor touched. Nothing goes through the
// environment, which the launched process gets exactly as given.
#include "QuarantineSelf.h"
#include "System/Quarantine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Log/Log.h"

const char* const sys::kQuarantineHandOverName = "qb-process-quarantine";

namespace sys {

namespace {

constexpr int kHandOverSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

const Log::Handle& log() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.system", "quarantine");
  return handle;
}

// Whether the descriptor is a hand-over: a memfd of our name, sealed.
bool isHandOver(int fd) {
  if (::fcntl(fd, F_GET_SEALS) != kHandOverSeals) return false;
  char link[128];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  const std::string expected = std::string("/memfd:") + kQuarantineHandOverName;
  const std::string_view target(link, static_cast<size_t>(n));
  return target == expected || target == expected + " (deleted)";
}

bool writeAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

__attribute__((constructor)) void adoptAtLoad() { (void)adoptHandedOverQuarantine(); }

}  // namespace

int makeQuarantineHandOver() {
  const std::optional<ProcessQuarantineRecord> record = selfQuarantineRecord();
  if (!record) {
    errno = 0;
    return -1;
  }
  const int fd = ::memfd_create(kQuarantineHandOverName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!writeAll(fd, serializeProcessQuarantineRecord(*record)) || ::fcntl(fd, F_ADD_SEALS, kHandOverSeals) != 0) {
    const int error = errno ? errno : EIO;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int adoptHandedOverQuarantine() {
  const int fd = kQuarantineHandOverDescriptor;
  if (!isHandOver(fd)) return QTN_NOT_QUARANTINED;
  // One byte more than the longest record, to tell a longer one apart.
  std::string bytes(QTN_PROC_SERIALIZED_DATA_MAX + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::optional<ProcessQuarantineRecord> record =
      parseProcessQuarantineRecord({reinterpret_cast<const uint8_t*>(bytes.data()), got});
  if (!record) {
    QB_LOG_ERROR(log(), "dropped a malformed quarantine record handed over by the launcher (%zu bytes)", got);
    return QTN_MALFORMED_RECORD;
  }
  setSelfQuarantineRecord(std::move(*record));
  return 0;
}

}  // namespace sys
