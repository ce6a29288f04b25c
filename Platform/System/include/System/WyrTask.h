// WyrTask.h — the code of running processes: code objects for an audit token
// or for the calling process, and tasks, which answer a process's
// entitlements and code-signing status.
//
// A process's code is the file it runs, read through a descriptor of
// /proc/<pid>/exe taken while a pidfd shows that the token's process still
// runs (VerifiedProcess.h), together with the signature found for that file's
// path (the enclosing bundle's when its manifest names the file, else a lone
// "<file>.qbsig"; WyrStaticCode.h). The path counts only while it still names
// the running file. Nothing a process says about itself plays a part.
//
// A task takes its answers once, when it is made: the entitlements of a
// trusted signature that verifies (unsigned, ad-hoc, altered and untrusted
// code has none), and the status bits. After verifying, it checks again that
// the process still runs that very file, so an answer never belongs to a
// process that has exited or started another program meanwhile; then the
// task holds nothing for it. The all-zero token names no process. Tasks are
// immutable and may be shared between threads. Entitlement values are given
// as the signature holds them; reading them as Booleans is the caller's.
#pragma once

#include "System/AuditToken.h"
#include "System/VerifiedProcess.h"

#include "Security/WyrStaticCode.h"

namespace sys {
class Task;
}

KR_EXTERN_C_BEGIN

typedef const sys::Task* WyrTaskRef;

// Keys of the guest attributes.
KR_EXPORT extern const KRStringRef kWyrGuestAttributeAudit;        // data: the 32 bytes of an audit token
KR_EXPORT extern const KRStringRef kWyrGuestAttributeDynamicCode;  // Boolean true: running code (the only kind)

// The calling process's code (flags must be 0).
[[nodiscard]] KR_EXPORT OSStatus WyrCodeCopySelf(WyrCSFlags flags, WyrCodeRef* self);
// The code of the process an audit token names; errWyrCSNoSuchCode when the
// token is all zeros or its process is gone.
[[nodiscard]] KR_EXPORT OSStatus WyrCodeCreateWithAuditToken(const audit_token_t* token, WyrCSFlags flags, WyrCodeRef* code);
// The same through guest attributes: host must be NULL and the attributes
// hold kWyrGuestAttributeAudit (and optionally kWyrGuestAttributeDynamicCode
// true); anything else gives errWyrCSUnsupportedGuestAttributes.
[[nodiscard]] KR_EXPORT OSStatus WyrCodeCopyGuestWithAttributes(WyrCodeRef host, KRDictionaryRef attributes, WyrCSFlags flags,
                                                  WyrCodeRef* guest);

KR_EXPORT KRTypeID WyrTaskGetTypeID(void);
// A task for the process; NULL when the token is all zeros or its process is
// gone.
KR_EXPORT WyrTaskRef WyrTaskCreateWithAuditToken(KRAllocatorRef allocator, audit_token_t token);
KR_EXPORT WyrTaskRef WyrTaskCreateFromSelf(KRAllocatorRef allocator);
// The entitlement's value (+1), or NULL when the process lacks it. error, when
// given, receives NULL.
KR_EXPORT KRTypeRef WyrTaskCopyValueForEntitlement(WyrTaskRef task, KRStringRef entitlement, KRErrorRef* error);
// All entitlements (+1 dictionary), or NULL when there are none.
KR_EXPORT KRDictionaryRef WyrTaskCopyEntitlements(WyrTaskRef task, KRErrorRef* error);
// kWyrCodeStatus… bits; 0 for unsigned or broken code and a NULL task.
KR_EXPORT uint32_t WyrTaskGetCodeSignStatus(WyrTaskRef task);

KR_EXTERN_C_END

namespace sys {

// The code of the token's process; null with *status set when there is none.
KR_EXPORT kr::Ref<const sec::Code> codeForAuditToken(const audit_token_t& token, OSStatus* status);

// What a process's signature says, as a task holds it.
struct ProcessIdentity {
  OSStatus status = errWyrCSNoSuchCode;  // 0: the signature verifies
  uint32_t codeSignStatus = 0;
  sec::CodeIdentity code;                // entitlements only when trusted
  std::string executablePath;
  std::string bundlePath;                // the enclosing bundle, or empty
  FileIdentity executable;               // the running file that was verified
};
// Verifying a process's signature reads and hashes its executable, so the
// identity found is kept for the process (by process ID and start time, so a
// recycled process ID never meets it) and answers again only while the
// process runs the same file at the same path and everything the
// verification read (the running file, the signature's files, the bundle's
// layout and Info.plist, the trust store) has the same device, inode, size,
// owner, mode and modification and change times; otherwise the process is
// verified again. At most kProcessIdentityCacheCapacity processes are kept;
// the one used least recently gives way. Thread-safe.
KR_EXPORT ProcessIdentity identityForAuditToken(const audit_token_t& token);

inline constexpr size_t kProcessIdentityCacheCapacity = 64;
// What the kept identities are: how many processes, and how many look-ups
// were answered by a kept identity or verified.
struct ProcessIdentityCacheCounts {
  size_t entries = 0;
  uint64_t hits = 0, misses = 0;
};
KR_EXPORT ProcessIdentityCacheCounts processIdentityCacheCounts() noexcept;
// Forgets every kept identity and the counts.
KR_EXPORT void forgetProcessIdentities() noexcept;

class KR_EXPORT Task final : public kr::Object {
 public:
  static KRTypeID staticTypeID() noexcept;
  static kr::Ref<const Task> create(const audit_token_t& token);
  const audit_token_t& auditToken() const noexcept { return token_; }
  const ProcessIdentity& identity() const noexcept { return identity_; }

 private:
  Task(const audit_token_t& token, ProcessIdentity identity) noexcept;
  ~Task() override = default;
  audit_token_t token_;
  ProcessIdentity identity_;
};

}  // namespace sys
