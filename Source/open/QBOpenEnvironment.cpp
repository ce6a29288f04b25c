// What an open passes to the applications it launches and to the processes
// it hands documents to: the environment filter, the target-specific
// restore, the requested slices and the documents' sandbox extensions.
#include "open/QBOpenEnvironment.h"
#include "open/QBURLOpenEvent.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <cstring>

#include "Kelvane/KRData.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "System/Sandbox.h"
#include "launch/QBLaunchEngine.h"
#include "Quaybell/open/QBOpenDiagnostics.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"

namespace Quaybell::Open {
namespace {

// Decides what a launched application or a process receiving a document gets from an open.
// Environment entries pass a filter one at a time, and one particular target then has a few
// variables put back from the original request. Requested architectures become slice objects, with
// the options taking precedence over the parameters. For documents, the receiving process's own
// rights are checked first, and a sandbox token no stronger than those rights is attached to the
// URL. The string helpers lend out pointers, so their buffers must outlive the use of the bytes.
const Log::Handle& log() { return *_QBOpenLog(); }

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

// The variables the one target application gets back from the request.
constexpr const char* kRestoredForTarget[] = {"SHOWING_ONBOARDING_ALERT", "CLIENT_BUNDLE_DISPLAY_NAME",
                                              "CONTROL_MODE_STRING", "CLIENT_BUNDLE_IDENTIFIER"};

// Names with these prefixes are refused when the launcher is sandboxed. On this platform DYLD_
// names steer the dynamic loader and Malloc names the allocator, so they would change how the
// launched process runs.
bool hasSandboxedOnlyPrefix(KRStringRef name) {
  return KRStringHasPrefix(name, KRSTR("__DWQ_")) || KRStringHasPrefix(name, KRSTR("DYLD_")) ||
         KRStringHasPrefix(name, KRSTR("Malloc"));
}

// Whether this process's own value of name is value, byte for byte.
bool sameAsThisProcess(KRStringRef name, KRStringRef value) {
  // Each string needs its own buffer: a returned pointer may point into it, and a shared one would
  // be overwritten by the second conversion.
  std::string nameBuffer, valueBuffer;
  const char* nameBytes = getKRStringBytes(name, nameBuffer);
  const char* valueBytes = getKRStringBytes(value, valueBuffer);
  if (!nameBytes || !valueBytes) return false;
  const char* own = kr::environment::value(nameBytes);
  // A variable this process does not have counts as different.
  return own && strcmp(own, valueBytes) == 0;
}

// Asks whether the token's process may perform operation on path; a check
// without an answer counts as "may not".
bool tokenMay(const audit_token_t& token, const char* operation, const char* path) {
  // The result has three cases: 0 means allowed, a positive value denied, and a negative one that
  // the check itself failed. Only 0 gives true.
  const int result = sandbox_check_by_audit_token(
      token, operation, SANDBOX_FILTER_PATH | SANDBOX_CHECK_NO_REPORT | SANDBOX_CHECK_CANONICAL, path);
  if (result < 0)
    QB_LOG_ERROR(log(), "LAUNCH: Error %{public}d/%{public}d checking if audit token can perform %{public}s on item %{private}s.",
                 errno, result, operation, path);
  return result == 0;
}

// Sets a newly issued token (with its NUL) on the URL under key; false when
// none could be issued.
bool setIssuedExtension(KRURLRef url, const char* extensionClass, const char* path, KRStringRef key) {
  // The issued token is a heap string that must be freed here. Its bytes are copied into the data
  // object first, then wiped and freed, and only then is the copy checked, so a failed copy leaks
  // nothing.
  char* token = sandbox_extension_issue_file(extensionClass, path, SANDBOX_EXTENSION_CANONICAL);
  if (!token) return false;
  const kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(token), KRIndex(strlen(token) + 1)));
  // The token is a capability: wipe it before giving the memory back.
  explicit_bzero(token, strlen(token));
  free(token);
  if (!data) return false;
  KRURLSetTemporaryResourcePropertyForKey(url, key, data.get());
  return true;
}

// The two values are alternatives, single bits that are not combined here; 0 stands for the
// read-write case.
constexpr uint64_t kNoImplicitScope = 0x20000000;
constexpr uint64_t kReadOnlyExtension = 0x40000000;

}  // namespace

KRStringRef copyEnvString(KRStringRef name) {
  if (!name) return nullptr;
  std::string buffer;
  const char* bytes = getKRStringBytes(name, buffer);
  const char* value = bytes ? kr::environment::value(bytes) : nullptr;
  if (!value) return nullptr;
  // The encodings are tried in order and the first that accepts the bytes wins. A value ending in
  // the lone byte 0x8E is not valid UTF-8, so it falls through to Mac Roman, where that byte is
  // "é". The caller owns the string.
  for (KRStringEncoding encoding : {kKRStringEncodingUTF8, kKRStringEncodingMacRoman, kKRStringEncodingASCII})
    if (KRStringRef text = KRStringCreateWithCString(nullptr, value, encoding)) return text;
  return nullptr;
}

const char* getKRStringBytes(KRStringRef string, std::string& buffer) {
  if (!string) return nullptr;
  // This pointer belongs to the string and leaves the buffer untouched, so it is good only while
  // the string lives and is unchanged.
  if (const char* own = KRStringGetCStringPtr(string, kKRStringEncodingUTF8)) return own;
  // The size is the worst case for the length, with one byte more for the NUL.
  const KRIndex size = KRStringGetMaximumSizeForEncoding(KRStringGetLength(string), kKRStringEncodingUTF8) + 1;
  buffer.assign(size_t(size), '\0');
  if (!KRStringGetCString(string, buffer.data(), size, kKRStringEncodingUTF8)) return nullptr;
  // The buffer was filled out to the worst case, so it is cut back to the text actually written.
  // The pointer is taken after the cut.
  buffer.resize(strlen(buffer.c_str()));
  return buffer.c_str();
}

bool takenFromThisProcessForSandboxedLauncher(KRStringRef name) {
  return KREqual(name, KRSTR("HOME")) || KREqual(name, KRSTR("TMPDIR"));
}

bool environmentEntryPermitted(KRTypeRef name, KRTypeRef value, const _QBLauncherOptions* launcherOptions,
                               KRSetRef permissible) {
  if (!isString(name) || !isString(value)) return false;
  const auto key = static_cast<KRStringRef>(name);
  // Without launcher options the launcher is treated as sandboxed, the stricter case.
  const bool sandboxed = !launcherOptions || launcherOptions->launcherInSandbox();
  // The prefix rule comes before the permissible list, so for a sandboxed launcher a DYLD_ name is
  // refused even if the list contains it.
  if (sandboxed && hasSandboxedOnlyPrefix(key)) {
    QB_LOG_DEBUG(log(), "LAUNCH: Ignoring well-known environment variable %{public}@ in launch from sandboxed client.",
                 key);
    return false;
  }
  if (permissible && !KRSetContainsValue(permissible, key)) {
    // The comparison affects only the log. The entry is refused either way, but dropping a value
    // equal to this process's own is not worth a message.
    if (!sameAsThisProcess(key, static_cast<KRStringRef>(value)))
      QB_LOG_INFO(log(),
                  "LAUNCH: Ignoring environment variable %{public}@ because this %{public}@launcher does not permit it to be set.",
                  key, sandboxed ? KRSTR("sandboxed ") : KRSTR(""));
    return false;
  }
  return true;
}

KRDictionaryRef launchEnvironmentForTarget(KRDictionaryRef environment, KRDictionaryRef requestedEnvironment,
                                           KRStringRef bundleIdentifier, kr::Ref<KRDictionaryRef>* holder) {
  if (!bundleIdentifier || !requestedEnvironment || !KREqual(bundleIdentifier, KRSTR("com.orvane.TqViewSrvc")))
    return environment;
  const kr::Ref<KRMutableArrayRef> names = kr::adopt(KRArrayCreateMutable(nullptr, 4, &kKRTypeArrayCallBacks));
  for (const char* name : kRestoredForTarget) {
    const kr::Ref<KRStringRef> key = kr::adopt(KRStringCreateWithCString(nullptr, name, kKRStringEncodingUTF8));
    // The restore is all or nothing: if the request lacks even one of the four names, the
    // environment is returned as it came, before anything is copied.
    if (!KRDictionaryGetValue(requestedEnvironment, key.get())) return environment;
    KRArrayAppendValue(names.get(), key.get());
  }
  QB_LOG_DEFAULT(log(), "Restoring environment variables in launch due to target specific environment rules: %@",
                 names.get());
  // The changes go into a copy, because the given environment is borrowed and may be in use for
  // other targets. With no environment the copy starts empty and ends with just the four
  // variables.
  const kr::Ref<KRMutableDictionaryRef> restored =
      environment ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, environment))
                  : kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                        &kKRTypeDictionaryValueCallBacks));
  for (KRIndex i = 0; i < KRArrayGetCount(names.get()); ++i) {
    const void* key = KRArrayGetValueAtIndex(names.get(), i);
    // The requested value replaces whatever the filtered environment holds under that name.
    KRDictionarySetValue(restored.get(), key, KRDictionaryGetValue(requestedEnvironment, key));
  }
  *holder = kr::adopt(KRDictionaryCreateCopy(nullptr, restored.get()));
  // The result is borrowed from the holder, which must outlive it. On the earlier returns the
  // holder is not written, so callers should use the returned pointer and not the holder.
  return holder->get();
}

KRDictionaryRef launchEnvironmentForOpenState(const QBOpenState& state, QBBundleID unit,
                                              kr::Ref<KRDictionaryRef>* holder) {
  KRDictionaryRef environment = state.appParams.environment;
  // Looking up the bundle identifier needs an open context and a nonzero unit; without them no
  // target rule can apply.
  if (!state.contextOpen || !unit) return environment;
  // The lookup takes a non-const context while the state is const here.
  QBContext* context = const_cast<QBContext*>(&state.context);
  const kr::Ref<KRStringRef> identifier = Launch::bundleIdentifierForBundleID(context, unit);
  return launchEnvironmentForTarget(environment, state.callerEnvironment.get(), identifier.get(), holder);
}

KRArrayRef requestedSlicesForAppParamsAndOpen2Options(const QBApplicationParameters_V1* appParams,
                                                      const _QBOpen2Options* options) {
  // An array in the options wins even when empty, so an empty list there is not replaced by the
  // parameters' architectures.
  if (options && options->requestedArchitectures()) return KRArrayCreateCopy(nullptr, options->requestedArchitectures());
  if (!appParams || appParams->version < 1 || !appParams->architectures) return nullptr;
  KRMutableArrayRef slices = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  KRArrayApplyBlock(appParams->architectures, KRStringGetTypeID(), [&](const void* name) {
    // A name without a known slice is skipped. If none is known, the caller gets an empty array,
    // which differs from the null returned when no architectures were given.
    if (const QBSliceInfo* slice = QBSliceInfoForCPUTypeString(static_cast<KRStringRef>(name)))
      KRArrayAppendValue(slices, slice);
    return true;
  });
  return slices;
}

KRStringRef readWriteSandboxExtensionKey() { return KRSTR("com.orvane.private.CustomSandboxExtension.read-write"); }
KRStringRef readOnlySandboxExtensionKey() { return KRSTR("com.orvane.private.CustomSandboxExtension.read-only"); }

uint64_t URLSetSandboxExtensionForRealPathAndAuditToken(KRURLRef url, const audit_token_t& token) {
  // A path that does not fit in this buffer fails the conversion and ends as no extension.
  char path[4096];
  if (!url || !KRURLGetFileSystemRepresentation(url, true, reinterpret_cast<uint8_t*>(path), sizeof path))
    return kNoImplicitScope;
  const bool isRoot = strcmp(path, "/") == 0;
  // Reading is checked before writing, since a process that may not read the item gets no token at
  // all. A process that may read but not write goes on to the read-only branch, and one that may
  // do both gets read-write.
  if (!tokenMay(token, "file-read-data", path)) {
    if (isRoot)
      QB_LOG_INFO(log(), "LAUNCH: Not adding sandbox extension for an open of the root directory.");
    else
      QB_LOG_ERROR(log(),
                   "LAUNCH: Not adding sandbox extensions when creating bookmark because audit token does not have access to item %{private}s.",
                   path);
    return kNoImplicitScope;
  }
  // The root directory gets no token even when it is readable, as one would cover the whole file
  // system.
  if (isRoot) {
    QB_LOG_INFO(log(), "LAUNCH: Not adding sandbox extension for an open of the root directory.");
    return kNoImplicitScope;
  }
  if (!tokenMay(token, "file-write-data", path)) {
    QB_LOG_INFO(log(),
                "LAUNCH: Only including a read-only extension when creating bookmark because audit token does not have access to item %{private}s.",
                path);
    // The key must match the class of the token, since the key tells a later reader which access
    // it grants.
    if (!setIssuedExtension(url, APP_SANDBOX_READ, path, readOnlySandboxExtensionKey())) {
      QB_LOG_ERROR(log(), "LAUNCH: Failed to generate read-only sandbox extension for %{private}s! No extension will be generated.",
                   path);
      return kNoImplicitScope;
    }
    return kReadOnlyExtension;
  }
  QB_LOG_INFO(log(), "LAUNCH: Allowing bookmark to add sandbox extension for %{private}s", path);
  // A failure here does not fall back to a read-only token; the document goes without an
  // extension.
  if (!setIssuedExtension(url, APP_SANDBOX_READ_WRITE, path, readWriteSandboxExtensionKey())) {
    QB_LOG_ERROR(log(), "LAUNCH: Failed to generate read-write sandbox extension for %{private}s! No extension will be generated.",
                 path);
    return kNoImplicitScope;
  }
  return 0;
}

void installParametersCalls(RoutingCalls& calls) {
  calls.environmentEntryPermitted = environmentEntryPermitted;
  // The call goes through the public setter, so its harness check still applies on the request
  // path.
  calls.open2SetDiagnostics = [](int type, KRTypeRef value) { _QBOpen2SetDiagnostics(type, value); };
  calls.createURLOpenEvent = &createURLOpenEvent;
}

}  // namespace Quaybell::Open
