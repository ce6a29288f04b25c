// SecuritySession.h — security sessions: which login session a process belongs
// to, and what that session may do.
//
// The caller's session ID is, first that applies:
//   1. QB_SECURITY_SESSION from the environment, a number from 1 to
//      0x7fffffff (tests and demos set it to stand for a login session);
//   2. the kernel's audit session (/proc/self/sessionid) when one is set;
//   3. kProcessSessionTag | the process session (getsid): processes started
//      outside any login (daemons, containers, CI) are told apart by their
//      process sessions, and the tag keeps those IDs apart from audit
//      session IDs.
// The ID is never 0, and never one of the negative special values of the
// signed session numbers built on it (-1, -2, -4).
//
// Attributes: kSessionIsRoot when the process has no login or logged in as
// root (login user ID unset or 0); kSessionHasGraphicAccess when DISPLAY or
// WAYLAND_DISPLAY is set and not empty. QB_SECURITY_SESSION_ATTRIBUTES, a
// number (decimal or 0x hex), replaces both bits when set (other bits in it
// are ignored).
//
// Every answer is computed at the call from the environment and the kernel,
// so a test can change the environment between calls. Thread-safe as far as
// the environment is not changed while another thread reads it.
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/types.h>

KR_EXTERN_C_BEGIN

typedef uint32_t SessionIdentifier;
typedef uint32_t SessionAttributeBits;

enum : SessionIdentifier {
  kSessionNone = 0,
  kSessionCaller = 0xFFFFFFFFu,  // the caller's own session (-1)
};

enum : SessionAttributeBits {
  kSessionIsRoot = 0x0001,
  kSessionHasGraphicAccess = 0x0010,
};

enum : OSStatus { kSessionUnknownError = -50 };

// The ID and attributes of a session: kSessionCaller, or the caller's own ID.
// Other sessions are not visible to a process and give kSessionUnknownError
// (so does kSessionNone). Either out-pointer may be NULL.
[[nodiscard]] KR_EXPORT OSStatus SessionGetInfo(SessionIdentifier session, SessionIdentifier* sessionID,
                                  SessionAttributeBits* attributes);

KR_EXTERN_C_END

namespace sys {

constexpr uint32_t kProcessSessionTag = 0x40000000u;

// The session word of a process's audit token: its audit session when set,
// else kProcessSessionTag | getsid(pid). pid 0 is the calling process. The
// environment plays no part: tokens hold only what the kernel says.
KR_EXPORT uint32_t kernelSessionOf(pid_t pid) noexcept;
// kProcessSessionTag | getsid(pid), the second half of that rule.
KR_EXPORT uint32_t processSessionID(pid_t pid) noexcept;

struct SessionInfo {
  SessionIdentifier id;
  SessionAttributeBits attributes;
};
KR_EXPORT SessionInfo callerSessionInfo() noexcept;

}  // namespace sys
