// VerifiedProcess.h — a process named by an audit token, held by a pidfd, so
// that what is read about it from /proc belongs to that very process.
//
// open() takes a pidfd for the token's process ID, reads the start time from
// /proc and keeps the handle only when it gives the token's version word. A
// process ID is not given to another process before its process has exited
// and been reaped, and the pidfd tells when it has exited; so a fact read from
// /proc/<pid> after open() and before running() answers true is a fact about
// the token's process. Every reader below follows that order and answers
// nothing when the process is gone.
//
// A VerifiedProcess is move-only and owns its descriptor; it is meant for one
// question or a few, on one thread at a time.
#pragma once

#include "System/AuditToken.h"

#include <optional>
#include <string>

namespace sys {

// A file as the kernel knows it: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class KR_EXPORT VerifiedProcess {
 public:
  static std::optional<VerifiedProcess> open(const audit_token_t& token) noexcept;

  VerifiedProcess(VerifiedProcess&& other) noexcept;
  VerifiedProcess& operator=(VerifiedProcess&& other) noexcept;
  VerifiedProcess(const VerifiedProcess&) = delete;
  VerifiedProcess& operator=(const VerifiedProcess&) = delete;
  ~VerifiedProcess();

  pid_t pid() const noexcept { return pid_; }
  int pidfd() const noexcept { return pidfd_; }

  // False once the process has exited, zombie or reaped.
  bool running() const noexcept;
  // The executable's path (see executablePathForAuditToken), or empty.
  std::string executablePath() const;
  // A read-only descriptor of the running executable itself (the file the
  // process was started from, even when its path now names another), or -1.
  // The caller closes it.
  int openExecutable() const noexcept;
  // The running executable's identity, from the kernel alone: its file
  // system is not asked, so one that hangs cannot stall the caller. None
  // when the process is gone.
  std::optional<FileIdentity> executableFile() const noexcept;
  // Whether the kernel runs the process's program in secure-execution mode
  // (AT_SECURE, ProcFiles.h): then its user cannot load code into it or
  // trace it. None when the process is gone or its vector cannot be read.
  std::optional<bool> secureExecution() const noexcept;

 private:
  VerifiedProcess(pid_t pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
};

// A pidfd (close-on-exec) for a process ID, or -1 with errno set.
KR_EXPORT int openPidfd(pid_t pid) noexcept;
// Whether a pidfd's process has not exited.
KR_EXPORT bool pidfdRunning(int pidfd) noexcept;
// A pidfd (close-on-exec) to signal the process `pid` through: when `token`
// is audit-token data (32 bytes, as a session keeps a launched process's
// "QBAuditToken") it must name this very process, still running, so that a
// process ID reused since is never hit; without such data the process ID
// alone names it. -1 with errno set otherwise (ESRCH for a token of another
// or an ended process).
KR_EXPORT int pidfdForProcess(pid_t pid, KRTypeRef token) noexcept;

}  // namespace sys
