// Audit tokens from the kernel's facts about a process.
#include "System/AuditToken.h"

#include "System/BundleLocator.h"
#include "System/ProcFiles.h"
#include "System/SecuritySession.h"
#include "System/VerifiedProcess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace sys {

namespace {

struct Identity {
  uint32_t euid, egid, ruid, rgid;
};

audit_token_t makeToken(pid_t pid, const Identity& ids, uint32_t version, std::optional<uint32_t> login,
                        uint32_t session) noexcept {
  audit_token_t token{};
  token.val[kAuditTokenAuditUserID] = login.value_or(ids.euid);
  token.val[kAuditTokenEffectiveUserID] = ids.euid;
  token.val[kAuditTokenEffectiveGroupID] = ids.egid;
  token.val[kAuditTokenRealUserID] = ids.ruid;
  token.val[kAuditTokenRealGroupID] = ids.rgid;
  token.val[kAuditTokenProcessID] = static_cast<uint32_t>(pid);
  token.val[kAuditTokenSessionID] = session;
  token.val[kAuditTokenProcessVersion] = version;
  return token;
}

// The token of another process, read under its pidfd (owned here). peer, when
// given, supplies the effective IDs the kernel recorded for a connection.
std::optional<audit_token_t> tokenUnderPidfd(pid_t pid, int pidfd, const ucred* peer) noexcept {
  std::optional<audit_token_t> token;
  auto start = proc::readStartTime(pid);
  auto creds = proc::readCredentials(pid);
  if (start && creds) {
    Identity ids{creds->effectiveUID, creds->effectiveGID, creds->realUID, creds->realGID};
    if (peer) {
      ids.euid = peer->uid;
      ids.egid = peer->gid;
    }
    audit_token_t made =
        makeToken(pid, ids, processVersion(*start), proc::readLoginUID(pid), kernelSessionOf(pid));
    // Everything above was read while the process still ran: it is its own.
    if (pidfdRunning(pidfd)) token = made;
  }
  ::close(pidfd);
  return token;
}

// What the calling process's token takes from /proc: its start time never
// changes, and the kernel changes its login user ID and audit session only
// when the process itself sets its login user ID, which no program of this
// system does after making its first token. Kept per thread and per process
// ID, so a forked child reads its own.
struct SelfFacts {
  pid_t pid = 0;
  uint32_t version = 0;
  std::optional<uint32_t> login, auditSession;
};
thread_local SelfFacts tSelf;

}  // namespace

bool isNullAuditToken(const audit_token_t& token) noexcept {
  for (unsigned v : token.val)
    if (v) return false;
  return true;
}

bool sameAuditToken(const audit_token_t& a, const audit_token_t& b) noexcept {
  return std::memcmp(a.val, b.val, sizeof a.val) == 0;
}

std::optional<audit_token_t> auditTokenForSelf() noexcept {
  pid_t pid = ::getpid();
  if (tSelf.pid != pid) {
    auto start = proc::readStartTime(0);
    if (!start) return std::nullopt;
    tSelf = {pid, processVersion(*start), proc::readLoginUID(0), proc::readAuditSessionID(0)};
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  ::getresuid(&ruid, &euid, &suid);
  ::getresgid(&rgid, &egid, &sgid);
  // Without an audit session the process session counts, which setsid() changes.
  uint32_t session = tSelf.auditSession ? *tSelf.auditSession : processSessionID(0);
  return makeToken(pid, {euid, egid, ruid, rgid}, tSelf.version, tSelf.login, session);
}

std::optional<audit_token_t> auditTokenForPid(pid_t pid) noexcept {
  if (pid <= 0) return std::nullopt;
  int pidfd = openPidfd(pid);
  if (pidfd < 0) return std::nullopt;
  return tokenUnderPidfd(pid, pidfd, nullptr);
}

std::optional<audit_token_t> auditTokenForPidfd(pid_t pid, int pidfd) noexcept {
  if (pid <= 0 || pidfd < 0 || !pidfdRunning(pidfd)) return std::nullopt;
  int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  return tokenUnderPidfd(pid, own, nullptr);
}

std::optional<audit_token_t> auditTokenForSocketPeer(int socket) noexcept {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer || peer.pid <= 0)
    return std::nullopt;
  // The kernel's pidfd of the peer, which cannot name a later process with
  // the same ID; kernels without it get a pidfd by process ID.
  // The fallback has a window: a peer that exits and whose ID is taken by a
  // new process before pidfd_open would be read as that new process.
  int pidfd = -1;
  length = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
    if (errno != ENOPROTOOPT && errno != EINVAL) return std::nullopt;
    pidfd = openPidfd(peer.pid);
  } else if (length != sizeof pidfd) {
    return std::nullopt;
  }
  if (pidfd < 0) return std::nullopt;
  return tokenUnderPidfd(peer.pid, pidfd, &peer);
}

bool isAuditTokenProcessAlive(const audit_token_t& token) noexcept {
  auto process = VerifiedProcess::open(token);
  return process && process->running();
}

std::string executablePathForAuditToken(const audit_token_t& token) {
  auto process = VerifiedProcess::open(token);
  return process ? process->executablePath() : std::string();
}

std::string bundlePathForAuditToken(const audit_token_t& token) {
  std::string executable = executablePathForAuditToken(token);
  return executable.empty() ? std::string() : enclosingBundlePath(executable);
}

}  // namespace sys
