// Sandbox.h — the sandbox's answers: whether a process is sandboxed, whether
// its sandbox allows an operation, its container, and sandbox extensions.
//
// Linux has no such sandbox, so these are answers, never enforcement. A
// process counts as sandboxed when its trusted signature (WyrTask.h) carries
// the entitlement "com.orvane.security.app-sandbox" with a true value (a true
// Boolean or a non-zero integer); unsigned and ad-hoc code is never
// sandboxed. A sandboxed process's container is its data container,
// "<home>/Library/Containers/<signing identifier>/Data" of the process's
// effective user (PlatformPaths.h). Its profile allows:
//   reading ("file-read-data", "file-read-metadata", any "file-read-…"): its
//     container, its own bundle (or the folder of a lone executable), the
//     platform's "<root>/System" and "<root>/Applications", the system's
//     /usr, /lib, /lib64 and /bin, and paths of extensions it holds;
//   writing ("file-write-data", any "file-write-…"): its container and paths
//     of read-write extensions it holds;
//   "service-lookup" and "mach-lookup" of a global name: names beginning with
//     "com.orvane." and names listed (as a string or an array of strings) in
//     its entitlement "com.orvane.security.temporary-exception.mach-lookup.global-name";
//   "qbopen";
// and denies every other operation. An unsandboxed process is allowed every
// operation.
//
// Paths are judged after resolution: the longest existing prefix through
// realpath, then the rest, which may not hold "." or ".." components; a path
// lies in a folder when the folder's components are a prefix of its own. With
// SANDBOX_CHECK_CANONICAL a path that is not already in that form is denied.
// A path must be absolute (EINVAL otherwise).
//
// Results: 0 allowed (with no operation: not sandboxed), 1 denied (with no
// operation: sandboxed), -1 with errno set when there is no answer (ESRCH for
// an all-zero token or a process that is gone, EINVAL for bad arguments).
// Every call is thread-safe.
//
// Extensions are tokens that grant one path, read or read-write, to a holder:
// any process of the issuer's user (sandbox_extension_issue_file), or the one
// process an audit token names (…_to_process, which must run as the same
// user). A token carries the path, the rights, the holder and an HMAC-SHA-256
// of them keyed by a secret of the user kept in the keychain (WyrItem.h), so
// a forged or altered token, or one presented by another holder, is refused.
// A consumer that accepts a token records it in its own file
// "<home>/Library/Sandbox/Extensions/<pid>-<process version>" (private, mode
// 0600), which is how other processes of the user learn what it holds; every
// recorded token is verified again at every check, so writing that file
// grants nothing. Checks by processes of another user see no extensions.
#pragma once

#include "System/AuditToken.h"

#include <sys/types.h>

#include <array>
#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

KR_EXTERN_C_BEGIN

// Filter types, and flags ORed into them (one enumeration, so they combine
// without conversions).
enum : int {
  SANDBOX_FILTER_NONE = 0,
  SANDBOX_FILTER_PATH = 1,         // the argument is a path (const char *)
  SANDBOX_FILTER_GLOBAL_NAME = 2,  // the argument is a service name (const char *)
  SANDBOX_CHECK_CANONICAL = 0x20000000,  // deny a path that is not canonical
  SANDBOX_CHECK_NO_REPORT = 0x40000000,  // a denial leaves no report (there are none)
};

// Extension classes and flags.
KR_EXPORT extern const char* const APP_SANDBOX_READ;        // "com.orvane.app-sandbox.read"
KR_EXPORT extern const char* const APP_SANDBOX_READ_WRITE;  // "com.orvane.app-sandbox.read-write"
enum : uint32_t {
  SANDBOX_EXTENSION_DEFAULT = 0,
  SANDBOX_EXTENSION_CANONICAL = 1u << 1,  // refuse a path that is not canonical
};

// operation may be NULL; type is a filter type with flags, followed by the
// filter's argument.
KR_EXPORT int sandbox_check(pid_t pid, const char* operation, int type, ...);
KR_EXPORT int sandbox_check_by_audit_token(audit_token_t token, const char* operation, int type, ...);

// The container path into buffer (NUL-terminated): 0, or -1 with errno
// (ESRCH no such process, ENOENT not sandboxed, ERANGE buffer too small).
KR_EXPORT int sandbox_container_path_for_pid(pid_t pid, char* buffer, size_t size);
KR_EXPORT int sandbox_container_path_for_audit_token(audit_token_t token, char* buffer, size_t size);

// A new token (free() it) for an existing path, or NULL with errno: EINVAL for
// an unknown class or a relative, missing or (with the canonical flag)
// non-canonical path; EPERM when the issuer's own sandbox does not allow the
// access or the holder runs as another user; EIO when the user's secret cannot
// be had.
KR_EXPORT char* sandbox_extension_issue_file(const char* extension_class, const char* path, uint32_t flags);
KR_EXPORT char* sandbox_extension_issue_file_to_process(const char* extension_class, const char* path, uint32_t flags,
                                                        audit_token_t holder);
// Takes a token into force for this process: a handle of 1 or more, or 0 with
// errno set (EINVAL malformed, EPERM forged, altered or meant for another
// holder, EIO when it cannot be recorded).
KR_EXPORT int64_t sandbox_extension_consume(const char* token);
// Ends a consumed extension: 0, or -1 with errno EINVAL for an unknown handle.
KR_EXPORT int sandbox_extension_release(int64_t handle);

KR_EXTERN_C_END

namespace sys {

KR_EXPORT extern const char* const kAppSandboxEntitlement;  // "com.orvane.security.app-sandbox"

// The resolved form of an absolute path (see above); none for a relative path,
// a "." or ".." past the existing prefix, or one that cannot be resolved.
KR_EXPORT std::optional<std::string> resolveSandboxPath(std::string_view path);
// Whether path lies in folder, component by component (both resolved).
KR_EXPORT bool pathWithinFolder(std::string_view path, std::string_view folder) noexcept;
// "<home of uid>/Library/Containers/<identifier>/Data".
KR_EXPORT std::string dataContainerPath(uid_t uid, std::string_view identifier);

struct SandboxExtension {
  std::string path;  // resolved
  bool readWrite;
};

// The sandbox of a process as the checks see it; none when the token names
// no running process.
struct SandboxProfile {
  bool sandboxed = false;
  std::string container;       // resolved; empty when not sandboxed
  std::vector<std::string> readable;  // resolved folders, besides the container
  std::vector<std::string> lookupNames;
  std::vector<SandboxExtension> extensions;
};
KR_EXPORT std::optional<SandboxProfile> sandboxProfileForAuditToken(const audit_token_t& token);

// The profile that a verified identity of the token's process gives it
// (WyrTask.h), without the extensions it holds: what a caller that keeps the
// verified program of a peer may keep with it, since only the extensions
// change while the process runs that program. None when the identity names
// no running process.
struct ProcessIdentity;
KR_EXPORT std::optional<SandboxProfile> sandboxProfileForIdentity(const audit_token_t& token,
                                                                  const ProcessIdentity& identity);
// sandbox_check_by_audit_token by a profile kept that way: the arguments and
// results are the same, and the extensions the process holds are read (and
// verified) at each check that they can change. With no profile, the one the
// process's signature gives now, as sandbox_check_by_audit_token reads it.
KR_EXPORT int sandboxCheckWithProfile(const SandboxProfile* profile, const audit_token_t& token,
                                      const char* operation, int type, va_list args);

// A token's fields: "QBX1;<r|rw>;<uid>;<pid>;<version>;<hex path>;<hex MAC>"
// (pid and version 0: any process of the user). Parsing checks the form only;
// the MAC is checked by the consumer and by the checks.
struct SandboxExtensionToken {
  bool readWrite = false;
  uint32_t uid = 0, pid = 0, version = 0;
  std::string path;
  std::array<uint8_t, 32> mac{};
};
KR_EXPORT std::optional<SandboxExtensionToken> parseSandboxExtensionToken(std::string_view text);

// The extensions that the holder's record lists and that verify for it.
KR_EXPORT std::vector<SandboxExtension> extensionsHeldBy(const audit_token_t& holder);

}  // namespace sys
