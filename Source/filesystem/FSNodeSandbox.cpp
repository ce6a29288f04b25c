// Sandbox checks of items, by URL or node, for a process named by its token.
#include "filesystem/FSNodeSandbox.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "DWQ/DWQEntitlements.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "System/Sandbox.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"

namespace FSNodeSandbox {

namespace {

constexpr const char* kReadData = "file-read-data";
constexpr const char* kWriteData = "file-write-data";
constexpr const char* kReadMetadata = "file-read-metadata";

// What the sandbox judges: the real path of the URL's canonical path, read
// from the URL itself.
kr::Ref<KRStringRef> realPathOfURL(KRURLRef url) {
  KRStringRef canonical = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url, kKRURLCanonicalPathKey, &canonical, nullptr) || !canonical) return nullptr;
  kr::Ref<KRStringRef> owned = kr::adopt(canonical);
  if (KRGetTypeID(canonical) != KRStringGetTypeID() || KRStringGetLength(canonical) == 0) return nullptr;
  kr::Ref<KRStringRef> real = fileSystemRealPath(canonical, nullptr);
  return real && KRStringGetLength(real) > 0 ? real : nullptr;
}

// Whom the sandbox judges: a process named by its token (null: the calling
// process), or a connection's peer, by the profile kept with the program it
// was verified for.
struct Judged {
  const audit_token_t* token = nullptr;
  dwq_connection_t peer = nullptr;
};

// The sandbox's answer about the URL's real path: none when there is
// nothing to ask about (no URL, no token, no real path) or the sandbox could
// not answer.

// Whether the item of a file URL has a real path: whether its path, every
// link followed, leads to an item. One stat answers that as resolving the
// path would (a missing item, a dangling link or a loop has none), without
// a readlink for each component.
bool hasRealPath(KRURLRef url) {
  uint8_t path[PATH_MAX];
  if (!Quaybell::fsnode::isFileURL(url) || !KRURLGetFileSystemRepresentation(url, true, path, sizeof path)) return false;
  // The canonical path the sandbox would judge names the item without a
  // trailing slash, whatever the URL says.
  size_t length = std::strlen(reinterpret_cast<const char*>(path));
  while (length > 1 && path[length - 1] == '/') path[--length] = '\0';
  struct stat facts;
  return length > 0 && path[0] == '/' && ::stat(reinterpret_cast<const char*>(path), &facts) == 0;
}

std::optional<bool> sandboxAnswer(KRURLRef url, Judged judged, const char* operation) {
  if (!url || !operation) return std::nullopt;
  const bool self = !judged.peer && !judged.token;
  if (self) judged.token = _QBGetAuditTokenForSelf();
  if (!judged.peer && !judged.token) return std::nullopt;
  // A process without a sandbox may read whatever has a real path: its own
  // reads need no profile, nor the real path itself, only that there is one.
  if (self && std::string_view(operation).starts_with("file-read-") && callerIsUnsandboxed())
    return hasRealPath(url) ? std::optional<bool>(true) : std::nullopt;
  kr::Ref<KRStringRef> real = realPathOfURL(url);
  const char* representation = real ? KRStringGetCStringPtr(real, kKRStringEncodingUTF8) : nullptr;
  if (!representation) return std::nullopt;
  constexpr int kType = SANDBOX_FILTER_PATH | SANDBOX_CHECK_NO_REPORT | SANDBOX_CHECK_CANONICAL;
  const int result = judged.peer ? dwq_connection_sandbox_check(judged.peer, operation, kType, representation)
                                 : sandbox_check_by_audit_token(*judged.token, operation, kType, representation);
  if (result < 0) return std::nullopt;
  return result == 0;
}

// Metadata the sandbox denies for the item itself may still be read through
// the folder that holds it. A missing item has no real path and so no
// metadata to read.
bool readMetadataOr(KRURLRef url, Judged judged) {
  const std::optional<bool> answer = sandboxAnswer(url, judged, kReadMetadata);
  if (!answer) return false;
  if (*answer) return true;
  kr::Ref<KRURLRef> parent = kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, url));
  return parent && sandboxAnswer(parent, judged, kReadData).value_or(false);
}

KRURLRef urlOf(const FSNode* node) { return node ? node->URL() : nullptr; }

}  // namespace

// Its code signature's entitlements decide that, and they cannot change
// while it runs: asked once.
bool callerIsUnsandboxed() {
  static const bool unsandboxed = [] {
    const audit_token_t* self = _QBGetAuditTokenForSelf();
    return self && sandbox_check_by_audit_token(*self, nullptr, SANDBOX_FILTER_NONE) == 0;
  }();
  return unsandboxed;
}

bool canAccessURLWithAuditToken(KRURLRef url, const audit_token_t* token, const char* operation) {
  return sandboxAnswer(url, Judged{token}, operation).value_or(false);
}

bool canReadURLWithAuditToken(KRURLRef url, const audit_token_t* token) {
  return canAccessURLWithAuditToken(url, token, kReadData);
}
bool canWriteURLWithAuditToken(KRURLRef url, const audit_token_t* token) {
  return canAccessURLWithAuditToken(url, token, kWriteData);
}
bool canReadMetadataOfURLWithAuditToken(KRURLRef url, const audit_token_t* token) {
  return readMetadataOr(url, Judged{token});
}

// The plain check already refuses a nil URL and judges the calling process
// for a null token.
bool canAccessURLFromSandboxWithAuditToken(KRURLRef url, const audit_token_t* token, const char* operation) {
  return canAccessURLWithAuditToken(url, token, operation);
}
bool canReadURLFromSandboxWithAuditToken(KRURLRef url, const audit_token_t* token) {
  return canAccessURLFromSandboxWithAuditToken(url, token, kReadData);
}
bool canWriteURLFromSandboxWithAuditToken(KRURLRef url, const audit_token_t* token) {
  return canAccessURLFromSandboxWithAuditToken(url, token, kWriteData);
}
bool canReadMetadataOfURLFromSandboxWithAuditToken(KRURLRef url, const audit_token_t* token) {
  return readMetadataOr(url, Judged{token});
}
bool canReadMetadataOfURLForPeer(KRURLRef url, dwq_connection_t peer) {
  return peer && readMetadataOr(url, Judged{nullptr, peer});
}

bool canReadWithAuditToken(const FSNode* node, const audit_token_t* token) {
  return canReadURLWithAuditToken(urlOf(node), token);
}
bool canWriteWithAuditToken(const FSNode* node, const audit_token_t* token) {
  return canWriteURLWithAuditToken(urlOf(node), token);
}
bool canReadMetadataWithAuditToken(const FSNode* node, const audit_token_t* token) {
  return canReadMetadataOfURLWithAuditToken(urlOf(node), token);
}
bool canReadFromSandboxWithAuditToken(const FSNode* node, const audit_token_t* token) {
  return canReadURLFromSandboxWithAuditToken(urlOf(node), token);
}
bool canWriteFromSandboxWithAuditToken(const FSNode* node, const audit_token_t* token) {
  return canWriteURLFromSandboxWithAuditToken(urlOf(node), token);
}
bool canReadMetadataFromSandboxWithAuditToken(const FSNode* node, const audit_token_t* token) {
  return canReadMetadataOfURLFromSandboxWithAuditToken(urlOf(node), token);
}

}  // namespace FSNodeSandbox

kr::Ref<KRStringRef> fileSystemRealPath(KRStringRef path, kr::Ref<const RZError>* error) {
  if (!path || KRStringGetLength(path) == 0) {
    if (error) *error = RZError::errorWithDomain(RZOSStatusErrorDomain, kQBFileNotFoundErr);
    return nullptr;
  }
  const std::string_view given = kr::utf8(path);
  if (given.find('\0') != std::string_view::npos) {  // no file-system path holds a NUL
    if (error) *error = _QBMakeRZError(RZPOSIXErrorDomain, kRZPOSIXErrorEINVAL, nullptr);
    return nullptr;
  }
  // realpath allocates a buffer of the size the result needs.
  std::unique_ptr<char, decltype(&free)> real(realpath(std::string(given).c_str(), nullptr), &free);
  if (!real) {
    const int failure = errno;
    if (error) *error = _QBMakeRZError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(failure), nullptr);
    return nullptr;
  }
  if (error) error->reset();
  if (given == real.get()) return kr::Ref<KRStringRef>(path);
  return kr::makeString(real.get());
}
