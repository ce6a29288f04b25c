// The calling process's identity, the sandbox state and code-signing status
// of a token, and the bundle a token's process belongs to.
#include "base/QBCallerIdentity.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "DWQ/DWQConnection.h"
#include "DWQ/DWQEntitlements.h"
#include "Dispatch/Once.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Security/WyrCSBase.h"
#include "System/BundleLocator.h"
#include "System/Sandbox.h"
#include "System/SecuritySession.h"
#include "System/WyrTask.h"
#include "base/QBPlatformQueries.h"

namespace {

// Answers who a process is, whether it is sandboxed and which bundle it belongs to, starting from
// its audit token. Facts about this process, such as its own token, its main bundle and its root
// session, are worked out once and kept, failures included. For another process the path runs from
// token to executable, enclosing bundle, information dictionary and identifier. The connection
// variants fetch the peer's token and hand over to the token variants. Functions with Copy in
// their name return a reference the caller must release, while _QBGetMainBundleURL lends the one
// it keeps.
kr::Ref<KRURLRef> fileURL(const std::string& path, bool isDirectory) {
  if (path.empty()) return nullptr;
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           static_cast<KRIndex>(path.size()), isDirectory));
}

// Whether the token names this very process (its ID and start time).
bool isOwnToken(const audit_token_t& token) {
  // A process ID can be reused after its process exits, so the version has to match too. If this
  // process's token could not be read, no token counts as its own.
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  return self && audit_token_to_pid(token) == audit_token_to_pid(*self) &&
         audit_token_to_pidversion(token) == audit_token_to_pidversion(*self);
}

bool isServer() { return __QBDefaultsGetSharedInstance()->isServer(); }

// The false defaults are the answer when this process has no token, because ownSandboxStateNow
// then skips the check.
struct SandboxState {
  Boolean sandboxed = false;
  Boolean appSandboxed = false;
};

SandboxState ownSandboxStateNow() {
  SandboxState state;
  if (const audit_token_t* self = _QBGetAuditTokenForSelf())
    _QBIsAuditTokenSandboxed(self, &state.sandboxed, &state.appSandboxed);
  return state;
}

}  // namespace

// ---- Own identity ---------------------------------------------------------------

const audit_token_t* _QBGetAuditTokenForSelf(void) {
  static dispatch::OnceFlag once;
  static audit_token_t token;
  // Stays null when the token cannot be read, so callers see null and never a zeroed token. The
  // failure is not retried.
  static const audit_token_t* pointer = nullptr;
  dispatch::once(once, [] {
    if (std::optional<audit_token_t> own = sys::auditTokenForSelf()) {
      token = *own;
      pointer = &token;
    } else {
      QB_LOG_ERROR(_QBDefaultLog(), "failed to get audit token for current process: %llx",
                   static_cast<unsigned long long>(RZPOSIXErrorFromLinuxErrno(errno)));
    }
  });
  return pointer;
}

pid_t _QBGetPIDFromToken(const audit_token_t* token) { return token ? audit_token_to_pid(*token) : 0; }

Boolean _QBIsAgent(void) {
  static dispatch::OnceFlag once;
  static bool agent = false;
  // A null own token finds no entitlement value, so the answer becomes false and stays so.
  dispatch::once(once, [] { agent = _QBCheckEntitlementForAuditToken(_QBGetAuditTokenForSelf(), kQBIsStratabaseUIAgentEntitlement); });
  return agent;
}

KRURLRef _QBGetMainBundleURL(void) {
  static dispatch::OnceFlag once;
  static KRURLRef url = nullptr;  // kept for the process
  dispatch::once(once, [] {
    const std::string bundle = Quaybell::platform::mainBundlePath();
    if (bundle.empty()) return;
    // The canonical form: every link resolved, as a node made with the
    // resolving and canonical-path flags would give it.
    char real[PATH_MAX];
    // When the path cannot be resolved, the URL is made from the path as it was given.
    const bool resolved = realpath(bundle.c_str(), real) != nullptr;
    url = fileURL(resolved ? std::string(real) : bundle, true).leak();
  });
  return url;
}

Boolean _QBGetConsoleOwnerUID(uid_t* outUID) {
  struct stat info;
  // The owner is read afresh on each call, so a change of console user is seen. On failure outUID
  // keeps its old value.
  if (lstat("/dev/console", &info) != 0) return false;
  if (outUID) *outUID = info.st_uid;
  return true;
}

namespace Quaybell {

bool runningInRootBootstrapSession() {
  static dispatch::OnceFlag once;
  static bool root = false;
  dispatch::once(once, [] {
    SessionAttributeBits attributes = 0;
    // A failed query counts as not root, and that answer is kept as well.
    root = SessionGetInfo(kSessionCaller, nullptr, &attributes) == 0 && (attributes & kSessionIsRoot) != 0;
  });
  return root;
}

}  // namespace Quaybell

// ---- Sandbox and code signing -------------------------------------------------------

void _QBIsAuditTokenSandboxed(const audit_token_t* token, Boolean* outSandboxed, Boolean* outAppSandboxed) {
  // Without a token neither output is written, so callers must set them beforehand, as
  // SandboxState does.
  if (!token) return;
  // With no operation named, the check asks whether the process is sandboxed at all: 0 means it is
  // not, a positive result that it is, and a negative one that the check failed.
  const int result = sandbox_check_by_audit_token(*token, nullptr, SANDBOX_FILTER_NONE);
  if (result == 0) {
    if (outSandboxed) *outSandboxed = false;
    if (outAppSandboxed) *outAppSandboxed = false;
    return;
  }
  if (result < 0 && isServer()) {
    const int error = errno;
    QB_LOG_FAULT(_QBDefaultLog(), "sandbox_check_by_audit_token failed in qbd! That's a bad bug! errno=%d",
                 RZPOSIXErrorFromLinuxErrno(error));
  }
  // A failed check counts as sandboxed: the safe answer.
  if (outSandboxed) *outSandboxed = true;
  if (outAppSandboxed) {
    // Only the success of the lookup matters: a process with a container counts as app-sandboxed.
    // The path itself is dropped.
    char container[1024];
    *outAppSandboxed = sandbox_container_path_for_audit_token(*token, container, sizeof container) == 0;
  }
}

void _QBIsDWQConnectionSandboxed(dwq_connection_t connection, Boolean* outSandboxed, Boolean* outAppSandboxed) {
  // As with a null token, the outputs are left as they were.
  if (!connection) return;
  audit_token_t token{};
  dwq_connection_get_audit_token(connection, &token);
  _QBIsAuditTokenSandboxed(&token, outSandboxed, outAppSandboxed);
}

Boolean _QBIsCurrentProcessSandboxed(Boolean* outAppSandboxed) {
  // The server process never runs the check and reports false for both answers. Other processes
  // get either a fresh answer or the kept one, as the switch below decides.
  SandboxState state;
  if (!isServer()) {
    static dispatch::OnceFlag switchOnce;
    static bool willBeSandboxed = false;
    dispatch::once(switchOnce, [] {
      const char* value = kr::environment::value("QB_PROCESS_WILL_BE_SANDBOXED");
      // "1" turns the switch on. An unset variable, "0" and text such as "yes", which strtol reads
      // as 0, leave it off.
      willBeSandboxed = value && strtol(value, nullptr, 10) != 0;
    });
    if (willBeSandboxed) {
      // The process enters its sandbox later: an answer kept now would be stale.
      state = ownSandboxStateNow();
    } else {
      static dispatch::OnceFlag once;
      static SandboxState kept;
      dispatch::once(once, [] { kept = ownSandboxStateNow(); });
      state = kept;
    }
  }
  if (outAppSandboxed) *outAppSandboxed = state.appSandboxed;
  return state.sandboxed;
}

Boolean _QBIsAuditTokenPlatformBinary(const audit_token_t* token) {
  if (!token) return false;
  kr::Ref<WyrTaskRef> task = kr::adopt(WyrTaskCreateWithAuditToken(nullptr, *token));
  // A task that cannot be created gives false, the same as one without the flag.
  return task && (WyrTaskGetCodeSignStatus(task) & kWyrCodeStatusPlatformBinary) != 0;
}

// ---- Bundle of a process --------------------------------------------------------------

void _QBSplitApplicationIdentifier(KRStringRef applicationIdentifier, kr::Ref<KRStringRef>* outTeamIdentifier,
                                   kr::Ref<KRStringRef>* outBundleIdentifier) {
  constexpr KRIndex kTeamLength = 10;
  if (outTeamIdentifier) outTeamIdentifier->reset();
  // Both outputs get their fallback before any test, so each early return below leaves no team and
  // the whole string as the bundle identifier.
  if (outBundleIdentifier) *outBundleIdentifier = kr::Ref<KRStringRef>(applicationIdentifier);
  if (!applicationIdentifier) return;
  const KRIndex length = KRStringGetLength(applicationIdentifier);
  // The first dot must stand at index 10 with at least one character after it, hence the minimum
  // length of 12. "ABCDE12345.com.example" splits into "ABCDE12345" and "com.example";
  // "com.example.app" has its first dot at 3 and stays whole.
  if (length < kTeamLength + 2 || KRStringFind(applicationIdentifier, KRSTR("."), 0).location != kTeamLength) return;
  if (outTeamIdentifier)
    *outTeamIdentifier = kr::adopt(KRStringCreateWithSubstring(nullptr, applicationIdentifier, KRRangeMake(0, kTeamLength)));
  if (outBundleIdentifier)
    *outBundleIdentifier = kr::adopt(KRStringCreateWithSubstring(
        nullptr, applicationIdentifier, KRRangeMake(kTeamLength + 1, length - kTeamLength - 1)));
}

KRStringRef _QBCopyBundleIdentifierForAuditToken(const audit_token_t* token, Boolean preferMainBundle) {
  if (!token) return nullptr;
  // The first name that has a value decides. A value that is not a string ends the search without
  // trying the next name, and the identifier is then looked for in the bundle.
  for (KRStringRef name : {KRSTR("com.orvane.application-identifier"), KRSTR("application-identifier")}) {
    kr::Ref<KRTypeRef> value = kr::adopt(_QBCopyEntitlementValueForAuditToken(token, name));
    if (!value) continue;
    if (KRGetTypeID(value) != KRStringGetTypeID()) break;
    kr::Ref<KRStringRef> bundleIdentifier;
    _QBSplitApplicationIdentifier(static_cast<KRStringRef>(value.get()), nullptr, &bundleIdentifier);
    return bundleIdentifier.leak();
  }
  const kr::Object* identifier = nullptr;
  // Declared outside the branch because identifier may point into this dictionary, which must live
  // until the identifier is retained at the end.
  kr::Ref<KRDictionaryRef> info;
  // For this process the main bundle's information is at hand, so no path has to be found and no
  // dictionary read. preferMainBundle plays no part in this branch.
  if (isOwnToken(*token) && _QBGetMainBundleURL()) {
    identifier = Quaybell::platform::mainBundleInfoValue(KRSTR("KRBundleIdentifier"));
  } else {
    kr::Ref<KRURLRef> url = kr::adopt(_QBCopyBundleURLForAuditToken(token, preferMainBundle));
    kr::Ref<KRStringRef> path = url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : nullptr;
    if (!path) return nullptr;
    info = Quaybell::platform::readBundleInfoDictionary(std::string(kr::utf8(path)));
    if (info) identifier = static_cast<const kr::Object*>(KRDictionaryGetValue(info, KRSTR("KRBundleIdentifier")));
  }
  if (!identifier || KRGetTypeID(identifier) != KRStringGetTypeID()) return nullptr;
  return static_cast<KRStringRef>(KRRetain(identifier));
}

KRURLRef _QBCopyExecutableURLForAuditToken(const audit_token_t* token) {
  if (!token) return nullptr;
  // An unknown executable gives an empty path, which fileURL turns into null.
  return fileURL(sys::executablePathForAuditToken(*token), false).leak();
}

KRURLRef _QBCopyBundleURLForAuditToken(const audit_token_t* token, Boolean preferMainBundle) {
  if (!token) return nullptr;
  // The shortcut is for this process only and is never taken in the server. Without a main bundle
  // URL the search goes on through the executable's path.
  if (preferMainBundle == 1 && !isServer() && isOwnToken(*token))
    if (KRURLRef main = _QBGetMainBundleURL()) return static_cast<KRURLRef>(KRRetain(main));
  const std::string executable = sys::executablePathForAuditToken(*token);
  if (executable.empty()) return nullptr;
  // The locator answers only folders whose name has an extension, so a bare
  // executable's folder gives the executable itself.
  const std::string bundle = sys::enclosingBundlePath(executable);
  return (bundle.empty() ? fileURL(executable, false) : fileURL(bundle, true)).leak();
}

KRURLRef _QBCopyBundleURLForDWQConnection(dwq_connection_t connection, Boolean preferMainBundle) {
  if (!connection) return nullptr;
  // Finding the peer's bundle reads its executable's path and walks its
  // folders; the answer is kept on the connection for as long as the peer
  // runs the program its entitlements were verified for.
  if (!preferMainBundle)
    if (KRTypeRef kept = dwq_connection_copy_bound_value(connection)) return static_cast<KRURLRef>(kept);
  audit_token_t token{};
  dwq_connection_get_audit_token(connection, &token);
  KRURLRef found = _QBCopyBundleURLForAuditToken(&token, preferMainBundle);
  // An answer found with preferMainBundle may differ from the plain one, so it is neither kept nor
  // served from what was kept. A null answer is not kept either, and the next call searches again.
  if (found && !preferMainBundle) dwq_connection_keep_bound_value(connection, found);
  return found;
}
