// pidfd-checked access to the process an audit token names.
#include "System/VerifiedProcess.h"

#include "System/ProcFiles.h"

#include "Kelvane/KRData.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <utility>

namespace sys {

int openPidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

bool pidfdRunning(int pidfd) noexcept {
  pollfd p = {pidfd, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  // Readable means exited; an error means no answer, which counts as gone.
  return n == 0;
}

std::optional<VerifiedProcess> VerifiedProcess::open(const audit_token_t& token) noexcept {
  pid_t pid = audit_token_to_pid(token);
  if (pid <= 0) return std::nullopt;
  int fd = openPidfd(pid);
  if (fd < 0) return std::nullopt;
  VerifiedProcess process(pid, fd);
  auto start = proc::readStartTime(pid);
  if (!start || processVersion(*start) != token.val[kAuditTokenProcessVersion] || !process.running())
    return std::nullopt;
  return process;
}

VerifiedProcess::VerifiedProcess(VerifiedProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::exchange(other.pidfd_, -1)) {}

VerifiedProcess& VerifiedProcess::operator=(VerifiedProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

VerifiedProcess::~VerifiedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool VerifiedProcess::running() const noexcept { return pidfd_ >= 0 && pidfdRunning(pidfd_); }

std::string VerifiedProcess::executablePath() const {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid_));
  char path[PATH_MAX];
  ssize_t n = ::readlink(link, path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return {};
  path[n] = '\0';
  // The link names the file by the path it had; it must still name the very
  // file that runs (the kernel marks a deleted one with " (deleted)").
  struct stat running, named;
  if (::stat(link, &running) != 0 || ::stat(path, &named) != 0 || running.st_dev != named.st_dev ||
      running.st_ino != named.st_ino || !this->running())
    return {};
  return std::string(path, static_cast<size_t>(n));
}

int VerifiedProcess::openExecutable() const noexcept {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid_));
  int fd = ::open(link, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && !running()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<FileIdentity> VerifiedProcess::executableFile() const noexcept {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid_));
  // The link leads to the inode the process holds; with AT_STATX_DONT_SYNC
  // the attributes it already has are taken, and device and inode are
  // always among them.
  struct statx file {};
  if (::statx(AT_FDCWD, link, AT_STATX_DONT_SYNC, STATX_INO, &file) != 0 || !running()) return std::nullopt;
  return FileIdentity{makedev(file.stx_dev_major, file.stx_dev_minor), file.stx_ino};
}

std::optional<bool> VerifiedProcess::secureExecution() const noexcept {
  std::optional<bool> secure = proc::readSecureExecution(pid_);
  return running() ? secure : std::nullopt;
}

int pidfdForProcess(pid_t pid, KRTypeRef token) noexcept {
  if (token && KRGetTypeID(token) == KRDataGetTypeID() &&
      KRDataGetLength(static_cast<KRDataRef>(token)) == KRIndex(sizeof(audit_token_t))) {
    audit_token_t t;
    std::memcpy(&t, KRDataGetBytePtr(static_cast<KRDataRef>(token)), sizeof t);
    std::optional<VerifiedProcess> process;
    if (audit_token_to_pid(t) == pid) process = VerifiedProcess::open(t);
    if (!process || !process->running()) {
      errno = ESRCH;
      return -1;
    }
    return ::fcntl(process->pidfd(), F_DUPFD_CLOEXEC, 0);
  }
  return openPidfd(pid);
}

}  // namespace sys
