// The caller's security session, from the environment and the kernel.
#include "System/SecuritySession.h"

#include "System/ProcFiles.h"

#include "Kelvane/KREnvironment.h"

#include <unistd.h>

#include <cstdlib>

namespace sys {

namespace {

// Read as Kelvane/KREnvironment.h reads: a privileged program's caller
// cannot name its session.
bool present(const char* name) noexcept {
  const char* value = kr::environment::value(name);
  return value && *value;
}

std::optional<uint32_t> environmentNumber(const char* name) noexcept {
  const char* value = kr::environment::value(name);
  return value ? proc::parseUnsigned32(value) : std::nullopt;
}

}  // namespace

uint32_t processSessionID(pid_t pid) noexcept {
  // A session led from outside this PID namespace reads as 0; the tag alone
  // still is a valid, non-zero ID.
  pid_t sid = ::getsid(pid);
  return kProcessSessionTag | (sid > 0 ? static_cast<uint32_t>(sid) & ~kProcessSessionTag : 0);
}

uint32_t kernelSessionOf(pid_t pid) noexcept {
  if (auto audit = proc::readAuditSessionID(pid)) return *audit;
  return processSessionID(pid);
}

SessionInfo callerSessionInfo() noexcept {
  SessionInfo info{};
  auto configured = environmentNumber("QB_SECURITY_SESSION");
  info.id = configured && *configured >= 1 && *configured <= 0x7FFFFFFFu ? *configured : kernelSessionOf(0);

  if (auto bits = environmentNumber("QB_SECURITY_SESSION_ATTRIBUTES")) {
    info.attributes = *bits & (kSessionIsRoot | kSessionHasGraphicAccess);
  } else {
    auto login = proc::readLoginUID(0);
    if (!login || *login == 0) info.attributes |= kSessionIsRoot;
    if (present("DISPLAY") || present("WAYLAND_DISPLAY")) info.attributes |= kSessionHasGraphicAccess;
  }
  return info;
}

}  // namespace sys

OSStatus SessionGetInfo(SessionIdentifier session, SessionIdentifier* sessionID, SessionAttributeBits* attributes) {
  sys::SessionInfo info = sys::callerSessionInfo();
  if (session != kSessionCaller && session != info.id) return kSessionUnknownError;
  if (sessionID) *sessionID = info.id;
  if (attributes) *attributes = info.attributes;
  return 0;
}
