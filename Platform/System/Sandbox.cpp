// Sandbox answers from the profile of a process's signature.
#include "System/Sandbox.h"
#include "System/ProtectedBundles.h"

#include "System/WyrTask.h"

#include "Security/PlatformPaths.h"

#include "Kelvane/Kelvane.h"

#include <limits.h>
#include <stdarg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Decides whether a process may do an operation, from the entitlements in its code signature and
// the extensions it holds. The public calls turn a pid into an audit token where needed and pass
// it to check, which validates the filter and argument, obtains a profile and leaves the decision
// to answer. There 0 means allowed and 1 denied, while -1 with errno set comes from the steps
// before it. Path rules compare plain text, so the folders in a profile and the path asked about
// both go through resolveSandboxPath first.
const char* const sys::kAppSandboxEntitlement = "com.orvane.security.app-sandbox";

namespace sys {

namespace {

constexpr const char* kLookupExceptionEntitlement = "com.orvane.security.temporary-exception.mach-lookup.global-name";
constexpr std::string_view kPlatformServicePrefix = "com.orvane.";
// The low 16 bits of a check's type select the filter; the bits above them are flags such as
// SANDBOX_CHECK_CANONICAL.
constexpr int kFilterMask = 0xFFFF;

// Accepts a boolean true or a non-zero integer. A missing value, a float or a string such as
// "true" does not count.
bool isTrue(KRTypeRef value) {
  if (!value) return false;
  if (KRGetTypeID(value) == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(value));
  if (KRGetTypeID(value) == KRNumberGetTypeID() && !KRNumberIsFloatType(static_cast<KRNumberRef>(value))) {
    int64_t n = 0;
    return KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n) && n != 0;
  }
  return false;
}

void addStrings(KRTypeRef value, std::vector<std::string>& out) {
  if (!value) return;
  if (KRGetTypeID(value) == KRStringGetTypeID()) {
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(value)));
  } else if (KRGetTypeID(value) == KRArrayGetTypeID()) {
    KRArrayApplyBlock(static_cast<KRArrayRef>(value), KRStringGetTypeID(), [&](const void* s) {
      out.emplace_back(kr::utf8(static_cast<KRStringRef>(s)));
      return true;
    });
  }
}

// A folder that cannot be resolved is left out and so grants nothing.
void addResolved(std::vector<std::string>& out, const std::string& path) {
  if (auto resolved = resolveSandboxPath(path)) out.push_back(std::move(*resolved));
}

bool within(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& f : folders)
    if (pathWithinFolder(path, f)) return true;
  return false;
}

bool startsWith(const char* text, std::string_view prefix) { return std::strncmp(text, prefix.data(), prefix.size()) == 0; }

// `extensions` gives the extensions the process holds, asked only where they
// can change the answer.
template <class Extensions>
int answer(const SandboxProfile& profile, const Extensions& extensions, const char* operation, int filter, int flags,
           const char* argument) {
  // Without an operation the question is simply whether the process is sandboxed at all.
  if (!operation) return profile.sandboxed ? 1 : 0;
  std::optional<std::string> resolved;
  if (filter == SANDBOX_FILTER_PATH) resolved = resolveSandboxPath(argument);
  // Nothing may write inside a protected application bundle (ProtectedBundles.h).
  if (resolved && startsWith(operation, "file-write-") && sys::protectedBundleContaining(*resolved)) return 1;
  // Must stay below the bundle test, which binds unsandboxed processes too.
  if (!profile.sandboxed) return 0;
  if (std::strcmp(operation, "qbopen") == 0) return 0;
  // Lookups pass for names under the platform prefix and for names listed exactly in the
  // entitlement. The argument is not null here, because check refuses a null one for this filter.
  if (std::strcmp(operation, "service-lookup") == 0 || std::strcmp(operation, "mach-lookup") == 0) {
    if (filter != SANDBOX_FILTER_GLOBAL_NAME) return 1;
    if (startsWith(argument, kPlatformServicePrefix)) return 0;
    for (const std::string& name : profile.lookupNames)
      if (name == argument) return 0;
    return 1;
  }
  bool read = startsWith(operation, "file-read-"), write = startsWith(operation, "file-write-");
  if ((!read && !write) || filter != SANDBOX_FILTER_PATH || !resolved) return 1;
  // The caller insists on a path already in resolved form: "/usr/../etc" resolves to "/etc",
  // differs from the argument and is denied.
  if ((flags & SANDBOX_CHECK_CANONICAL) && *resolved != argument) return 1;
  // The empty test matters: pathWithinFolder with an empty folder is true for every path starting
  // with '/', so without it a missing container would open the whole file system.
  if (!profile.container.empty() && pathWithinFolder(*resolved, profile.container)) return 0;
  if (read && within(*resolved, profile.readable)) return 0;
  // Any extension covering the path allows a read, but a write needs one with readWrite. Asked
  // last, since the call may have to read the holder's record.
  for (const SandboxExtension& e : extensions())
    if ((read || e.readWrite) && pathWithinFolder(*resolved, e.path)) return 0;
  return 1;
}

// The check of `operation` for the token's process, by `profile` when one is
// given (kept for the program the process runs), else by the profile read now.
int check(const SandboxProfile* profile, const audit_token_t& token, const char* operation, int type, va_list args) {
  int filter = type & kFilterMask, flags = type & ~kFilterMask;
  if (filter != SANDBOX_FILTER_NONE && filter != SANDBOX_FILTER_PATH && filter != SANDBOX_FILTER_GLOBAL_NAME) {
    errno = EINVAL;
    return -1;
  }
  // The variadic argument is fetched only for filters that take one; a caller using
  // SANDBOX_FILTER_NONE need not pass it.
  const char* argument = filter == SANDBOX_FILTER_NONE ? nullptr : va_arg(args, const char*);
  if (filter != SANDBOX_FILTER_NONE && (!argument || (filter == SANDBOX_FILTER_PATH && argument[0] != '/'))) {
    errno = EINVAL;
    return -1;
  }
  // The extensions held are read only when the answer depends on them.
  std::optional<std::vector<SandboxExtension>> held;
  const auto extensions = [&]() -> const std::vector<SandboxExtension>& {
    if (!held) held = extensionsHeldBy(token);
    return *held;
  };
  if (profile) return answer(*profile, extensions, operation, filter, flags, argument);
  // Asks for the profile by identity, which leaves its extensions unfilled; answer gets them
  // through the lambda instead.
  const std::optional<SandboxProfile> now = sandboxProfileForIdentity(token, identityForAuditToken(token));
  if (!now) {
    errno = ESRCH;
    return -1;
  }
  return answer(*now, extensions, operation, filter, flags, argument);
}

int containerPath(const audit_token_t& token, char* buffer, size_t size) {
  auto profile = sandboxProfileForAuditToken(token);
  if (!profile) {
    errno = ESRCH;
    return -1;
  }
  if (!profile->sandboxed || profile->container.empty()) {
    errno = ENOENT;
    return -1;
  }
  // The terminating NUL needs room as well: a container path of 30 bytes takes a buffer of at
  // least 31.
  if (!buffer || size <= profile->container.size()) {
    errno = ERANGE;
    return -1;
  }
  std::memcpy(buffer, profile->container.c_str(), profile->container.size() + 1);
  return 0;
}

}  // namespace

// Resolves paths whose tail does not exist yet, such as a file about to be created. Components are
// moved from prefix to rest until realpath succeeds: if only "/a" exists, "/a/b/c" fails twice,
// then "/a" resolves and "b/c" is appended.
std::optional<std::string> resolveSandboxPath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string prefix(path);
  std::string rest;
  char resolved[PATH_MAX];
  for (;;) {
    if (::realpath(prefix.c_str(), resolved)) break;
    // Only a missing component is worth retrying one level up. Other errors, such as a denied
    // folder or a link loop, give no answer.
    if (errno != ENOENT) return std::nullopt;
    size_t slash = prefix.find_last_of('/');
    std::string last = prefix.substr(slash + 1);
    // A dot component below something missing cannot be resolved by the file system, and keeping
    // it as text would defeat the prefix comparison in pathWithinFolder.
    if (last == "." || last == "..") return std::nullopt;
    // An empty component comes from a trailing or doubled slash and is dropped.
    if (!last.empty()) rest = rest.empty() ? last : last + "/" + rest;
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
  }
  std::string out = resolved;
  if (!rest.empty()) out += (out == "/" ? "" : "/") + rest;
  return out;
}

// Matches whole components: "/usr" holds "/usr" and "/usr/lib" but not "/usrlocal". The folder
// must carry no trailing slash, except "/" itself, which is handled apart.
bool pathWithinFolder(std::string_view path, std::string_view folder) noexcept {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string dataContainerPath(uid_t uid, std::string_view identifier) {
  std::string library = sec::userLibrary(uid);
  if (library.empty()) return {};
  return library + "/Containers/" + std::string(identifier) + "/Data";
}

std::optional<SandboxProfile> sandboxProfileForAuditToken(const audit_token_t& token) {
  std::optional<SandboxProfile> profile = sandboxProfileForIdentity(token, identityForAuditToken(token));
  if (profile && profile->sandboxed) profile->extensions = extensionsHeldBy(token);
  return profile;
}

std::optional<SandboxProfile> sandboxProfileForIdentity(const audit_token_t& token, const ProcessIdentity& identity) {
  // No value means there is no such process; code without the entitlement still gets a profile,
  // with sandboxed left unset.
  if (identity.status == errWyrCSNoSuchCode) return std::nullopt;
  SandboxProfile profile;
  KRDictionaryRef entitlements = identity.code.entitlements;
  if (identity.status != 0 || !entitlements ||
      !isTrue(KRDictionaryGetValue(entitlements, kr::constantString(kAppSandboxEntitlement))))
    return profile;
  profile.sandboxed = true;
  std::string container = dataContainerPath(audit_token_to_euid(token), identity.code.identifier);
  // If the path cannot be resolved, container stays empty, which grants nothing and makes
  // containerPath report ENOENT.
  if (auto resolved = resolveSandboxPath(container)) profile.container = std::move(*resolved);
  std::string own = identity.bundlePath;
  // Outside a bundle the executable's own folder is used: "/opt/tool" gives "/opt". The minimum of
  // 1 keeps the slash for "/tool", where rfind returns 0.
  if (own.empty()) own = identity.executablePath.substr(0, std::max<size_t>(1, identity.executablePath.rfind('/')));
  addResolved(profile.readable, own);
  addResolved(profile.readable, sec::inPlatformRoot("/System"));
  addResolved(profile.readable, sec::inPlatformRoot("/Applications"));
  // Resolved like the rest, since /bin or /lib may be links into /usr and requests are compared in
  // resolved form.
  for (const char* system : {"/usr", "/lib", "/lib64", "/bin"}) addResolved(profile.readable, system);
  addStrings(KRDictionaryGetValue(entitlements, kr::constantString(kLookupExceptionEntitlement)), profile.lookupNames);
  return profile;
}

// For callers that keep a profile. The token is still needed, because held extensions are read for
// it at the time of the check.
int sandboxCheckWithProfile(const SandboxProfile* profile, const audit_token_t& token, const char* operation, int type,
                            va_list args) {
  return check(profile, token, operation, type, args);
}

}  // namespace sys

int sandbox_check(pid_t pid, const char* operation, int type, ...) {
  auto token = sys::auditTokenForPid(pid);
  if (!token) {
    errno = ESRCH;
    return -1;
  }
  va_list args;
  va_start(args, type);
  int result = sys::check(nullptr, *token, operation, type, args);
  va_end(args);
  return result;
}

int sandbox_check_by_audit_token(audit_token_t token, const char* operation, int type, ...) {
  va_list args;
  va_start(args, type);
  int result = sys::check(nullptr, token, operation, type, args);
  va_end(args);
  return result;
}

int sandbox_container_path_for_pid(pid_t pid, char* buffer, size_t size) {
  auto token = sys::auditTokenForPid(pid);
  if (!token) {
    errno = ESRCH;
    return -1;
  }
  return sys::containerPath(*token, buffer, size);
}

int sandbox_container_path_for_audit_token(audit_token_t token, char* buffer, size_t size) {
  return sys::containerPath(token, buffer, size);
}
