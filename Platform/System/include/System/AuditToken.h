// AuditToken.h — audit tokens: the kernel's identity of a process, made into
// the platform's 32-byte record.
//
// An audit_token_t is eight unsigned 32-bit words:
//   [0] audit user ID: the login user ID (/proc/<pid>/loginuid), or the
//       effective user ID when the process has no login
//   [1] effective user ID        [2] effective group ID
//   [3] real user ID             [4] real group ID
//   [5] process ID
//   [6] audit session ID: the kernel's audit session of the process, or, when
//       it has none, kProcessSessionTag | its process session (getsid)
//       (SecuritySession.h)
//   [7] process version: the process's start time (field 22 of
//       /proc/<pid>/stat, clock ticks since boot) folded to 32 bits, so that a
//       process ID used again by a later process gives another token
//
// Tokens are made from what the kernel says, never from what a process says
// about itself. A token is a plain value: copy it freely, between threads and
// processes. It stays true of its process for that process's life; a question
// about the process (alive? executable? bundle?) is answered only after a
// pidfd check shows that the process with that ID and version still runs
// (VerifiedProcess.h), so a reused process ID is never mistaken for the
// token's process. The all-zero token names no process: every question about
// it fails.
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

KR_EXTERN_C_BEGIN

typedef struct {
  unsigned int val[8];
} audit_token_t;

KR_INLINE uid_t audit_token_to_auid(audit_token_t token) { return (uid_t)token.val[0]; }
KR_INLINE uid_t audit_token_to_euid(audit_token_t token) { return (uid_t)token.val[1]; }
KR_INLINE gid_t audit_token_to_egid(audit_token_t token) { return (gid_t)token.val[2]; }
KR_INLINE uid_t audit_token_to_ruid(audit_token_t token) { return (uid_t)token.val[3]; }
KR_INLINE gid_t audit_token_to_rgid(audit_token_t token) { return (gid_t)token.val[4]; }
KR_INLINE pid_t audit_token_to_pid(audit_token_t token) { return (pid_t)token.val[5]; }
KR_INLINE uint32_t audit_token_to_asid(audit_token_t token) { return token.val[6]; }
KR_INLINE int audit_token_to_pidversion(audit_token_t token) { return (int)token.val[7]; }

KR_EXTERN_C_END

namespace sys {

// Word indices of the layout above.
enum AuditTokenWord : unsigned {
  kAuditTokenAuditUserID = 0,
  kAuditTokenEffectiveUserID = 1,
  kAuditTokenEffectiveGroupID = 2,
  kAuditTokenRealUserID = 3,
  kAuditTokenRealGroupID = 4,
  kAuditTokenProcessID = 5,
  kAuditTokenSessionID = 6,
  kAuditTokenProcessVersion = 7,
};

// The version word for a start time.
constexpr uint32_t processVersion(uint64_t startTime) noexcept {
  return static_cast<uint32_t>(startTime) ^ static_cast<uint32_t>(startTime >> 32);
}

KR_EXPORT bool isNullAuditToken(const audit_token_t& token) noexcept;
KR_EXPORT bool sameAuditToken(const audit_token_t& a, const audit_token_t& b) noexcept;

// The calling process's token. The IDs and the process session are read at
// every call; the start time, login user ID and audit session, which the
// kernel changes only when a process sets its own login user ID, are read
// once per thread and process ID (a forked child reads its own). None only
// when /proc cannot be read.
KR_EXPORT std::optional<audit_token_t> auditTokenForSelf() noexcept;
// The token of a running process; none when it does not exist, has exited
// (a zombie included) or cannot be read.
KR_EXPORT std::optional<audit_token_t> auditTokenForPid(pid_t pid) noexcept;
// The same, read under a pidfd of that process held by the caller (who
// keeps it): none once the process it was opened for has exited, so a
// process ID that has passed to another process is never read as it.
KR_EXPORT std::optional<audit_token_t> auditTokenForPidfd(pid_t pid, int pidfd) noexcept;
// The token of the process at the other end of a connected Unix socket: user
// and group from the kernel's peer credentials (fixed when the connection was
// made), the rest read from /proc under a pidfd of the peer. None when the
// peer has exited or lives in another PID namespace.
KR_EXPORT std::optional<audit_token_t> auditTokenForSocketPeer(int socket) noexcept;

// Whether the token's process runs (it exists, has not exited, and its start
// time matches the version word).
KR_EXPORT bool isAuditTokenProcessAlive(const audit_token_t& token) noexcept;
// The path of the token's running executable; empty when the process is gone
// or its ID was reused, and when the path no longer names the running file
// (deleted, or replaced by another file since it was started).
KR_EXPORT std::string executablePathForAuditToken(const audit_token_t& token);
// The bundle that encloses the token's executable (BundleLocator.h); empty
// when there is no executable path or no enclosing bundle.
KR_EXPORT std::string bundlePathForAuditToken(const audit_token_t& token);

}  // namespace sys
