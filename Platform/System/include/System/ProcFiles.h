// ProcFiles.h — reading the kernel's per-process records under /proc.
//
// The parsers take the text exactly as read and trust none of it beyond the
// kernel's own layout: a process chooses its command name, which may hold
// spaces, parentheses and digits, so fields are found from the last ")" of a
// stat record and from the last line of a kind in a status record. The
// readers read into fixed buffers on the stack and allocate nothing. Nothing
// here tells whether the process read is still the one meant: callers pair
// these reads with a pidfd check (VerifiedProcess.h).
#pragma once

#include "Kelvane/KRBase.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sys::proc {

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
KR_EXPORT std::optional<uint64_t> parseStatStartTime(std::string_view stat) noexcept;

struct Credentials {
  uint32_t realUID, effectiveUID, realGID, effectiveGID;
};
// The "Uid:" and "Gid:" lines of /proc/<pid>/status (real, effective, saved, file-system).
KR_EXPORT std::optional<Credentials> parseStatusCredentials(std::string_view status) noexcept;

// An unsigned 32-bit decimal number, or a hexadecimal one after "0x"; one
// trailing newline is allowed (files under /proc end with one). Anything
// else — signs, spaces, other characters, overflow, no digits — is none.
KR_EXPORT std::optional<uint32_t> parseUnsigned32(std::string_view text) noexcept;

// Whether /proc/<pid>/auxv, the auxiliary vector the kernel gave the
// process's program, has AT_SECURE set: the kernel ran the program in
// secure-execution mode (set-user-ID, set-group-ID, file capabilities), in
// which the loader ignores LD_PRELOAD and the like, and the process cannot be
// traced by its user. The vector is read as pairs of native words up to
// AT_NULL; none unless it is whole, has AT_SECURE 0 or 1 once, and gives
// AT_PHENT the size of this word size's program header (the vector of a
// program of the other word size, read this way, would say anything).
KR_EXPORT std::optional<bool> parseAuxvSecureExecution(std::span<const uint8_t> auxv) noexcept;

// Reads at most buffer.size() bytes of the file; the byte count, or -1 with
// errno set. A record that fills the buffer completely counts as an error
// (EOVERFLOW), since it may have been cut.
KR_EXPORT ssize_t readRecord(const char* path, std::span<char> buffer) noexcept;

// The readers below take pid 0 for the calling process.
KR_EXPORT std::optional<uint64_t> readStartTime(pid_t pid) noexcept;
KR_EXPORT std::optional<Credentials> readCredentials(pid_t pid) noexcept;
// The login user ID; none when unset (no login) or unreadable.
KR_EXPORT std::optional<uint32_t> readLoginUID(pid_t pid) noexcept;
// The kernel's audit session ID; none when unset (0 or 0xffffffff) or unreadable.
KR_EXPORT std::optional<uint32_t> readAuditSessionID(pid_t pid) noexcept;
// parseAuxvSecureExecution of /proc/<pid>/auxv (readable by whoever may
// trace the process, root always).
KR_EXPORT std::optional<bool> readSecureExecution(pid_t pid) noexcept;

}  // namespace sys::proc
