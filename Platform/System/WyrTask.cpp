// Code objects and tasks for running processes.
#include "System/WyrTask.h"

#include "System/BundleLocator.h"
#include "System/VerifiedProcess.h"

#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/Kelvane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

const KRStringRef kWyrGuestAttributeAudit = kr::constantString("audit");
const KRStringRef kWyrGuestAttributeDynamicCode = kr::constantString("dynamic-code");

namespace sys {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the process still runs the file that fd holds.
bool stillRuns(const VerifiedProcess& process, int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(process.pid()));
  struct stat running, held;
  return ::stat(link, &running) == 0 && ::fstat(fd, &held) == 0 && sameFile(running, held) && process.running();
}

struct OpenedCode {
  std::optional<VerifiedProcess> process;
  kr::FileDescriptor fd;
  std::string path, bundle;
  kr::Ref<const sec::Code> code;
  OSStatus status = errWyrCSNoSuchCode;
};

void openCode(const audit_token_t& token, OpenedCode& out) {
  if (isNullAuditToken(token)) return;
  out.process = VerifiedProcess::open(token);
  if (!out.process) return;
  out.path = out.process->executablePath();
  out.fd.reset(out.process->openExecutable());
  struct stat named, held;
  if (out.fd.get() < 0) return;
  if (out.path.empty() || ::stat(out.path.c_str(), &named) != 0 || ::fstat(out.fd.get(), &held) != 0 ||
      !sameFile(named, held)) {
    // The file that runs is no longer at any path we know: nothing signs it.
    out.status = errWyrCSUnsigned;
    return;
  }
  out.bundle = enclosingBundlePath(out.path);
  out.code = sec::Code::createDynamic(out.fd.get(), out.path, out.bundle, &out.status);
}

}  // namespace

kr::Ref<const sec::Code> codeForAuditToken(const audit_token_t& token, OSStatus* status) {
  OpenedCode opened;
  openCode(token, opened);
  *status = opened.code ? 0 : opened.status;
  return opened.code;
}

ProcessIdentity identityForAuditToken(const audit_token_t& token) {
  ProcessIdentity identity;
  OpenedCode opened;
  openCode(token, opened);
  identity.status = opened.status;
  if (!opened.code) return identity;
  identity.executablePath = opened.path;
  identity.bundlePath = opened.bundle;
  struct stat held {};
  if (::fstat(opened.fd.get(), &held) == 0) identity.executable = FileIdentity{held.st_dev, held.st_ino};
  identity.status = opened.code->identity(&identity.code);
  if (!stillRuns(*opened.process, opened.fd.get())) return ProcessIdentity{};
  if (identity.status != 0) {
    identity.code = {};
    return identity;
  }
  identity.codeSignStatus = kWyrCodeStatusValid;
  if (identity.code.adhoc) identity.codeSignStatus |= kWyrCodeStatusAdhoc;
  if (!identity.code.adhoc && (identity.code.flags & kWyrCodeSignaturePlatformBinary))
    identity.codeSignStatus |= kWyrCodeStatusPlatformBinary;
  return identity;
}

KRTypeID Task::staticTypeID() noexcept {
  static const KRTypeID id = kr::registerBuiltinClass("WyrTask");
  return id;
}

Task::Task(const audit_token_t& token, ProcessIdentity identity) noexcept
    : Object(staticTypeID()), token_(token), identity_(std::move(identity)) {}

kr::Ref<const Task> Task::create(const audit_token_t& token) {
  if (isNullAuditToken(token) || !isAuditTokenProcessAlive(token)) return nullptr;
  return kr::Ref<const Task>::adopt(new Task(token, identityForAuditToken(token)));
}

}  // namespace sys

OSStatus WyrCodeCreateWithAuditToken(const audit_token_t* token, WyrCSFlags flags, WyrCodeRef* code) {
  if (!code) return errWyrCSObjectRequired;
  *code = nullptr;
  if (flags != 0) return errWyrCSInvalidFlags;
  if (!token) return errWyrCSNoSuchCode;
  OSStatus status = 0;
  auto found = sys::codeForAuditToken(*token, &status);
  if (found) *code = found.leak();
  return status;
}

OSStatus WyrCodeCopySelf(WyrCSFlags flags, WyrCodeRef* self) {
  auto token = sys::auditTokenForSelf();
  if (!token) {
    if (self) *self = nullptr;
    return errWyrCSNoSuchCode;
  }
  return WyrCodeCreateWithAuditToken(&*token, flags, self);
}

OSStatus WyrCodeCopyGuestWithAttributes(WyrCodeRef host, KRDictionaryRef attributes, WyrCSFlags flags,
                                        WyrCodeRef* guest) {
  if (!guest) return errWyrCSObjectRequired;
  *guest = nullptr;
  if (host || !attributes || KRGetTypeID(attributes) != KRDictionaryGetTypeID())
    return errWyrCSUnsupportedGuestAttributes;
  KRTypeRef audit = KRDictionaryGetValue(attributes, kWyrGuestAttributeAudit);
  KRTypeRef dynamic = KRDictionaryGetValue(attributes, kWyrGuestAttributeDynamicCode);
  if (!audit || KRGetTypeID(audit) != KRDataGetTypeID() ||
      KRDataGetLength(static_cast<KRDataRef>(audit)) != KRIndex(sizeof(audit_token_t)) ||
      (dynamic && !KREqual(dynamic, kKRBooleanTrue)) || KRDictionaryGetCount(attributes) != (dynamic ? 2 : 1))
    return errWyrCSUnsupportedGuestAttributes;
  audit_token_t token;
  std::memcpy(&token, KRDataGetBytePtr(static_cast<KRDataRef>(audit)), sizeof token);
  return WyrCodeCreateWithAuditToken(&token, flags, guest);
}

KRTypeID WyrTaskGetTypeID(void) { return sys::Task::staticTypeID(); }

WyrTaskRef WyrTaskCreateWithAuditToken(KRAllocatorRef, audit_token_t token) {
  return sys::Task::create(token).leak();
}

WyrTaskRef WyrTaskCreateFromSelf(KRAllocatorRef allocator) {
  auto token = sys::auditTokenForSelf();
  return token ? WyrTaskCreateWithAuditToken(allocator, *token) : nullptr;
}

KRTypeRef WyrTaskCopyValueForEntitlement(WyrTaskRef task, KRStringRef entitlement, KRErrorRef* error) {
  if (error) *error = nullptr;
  const sys::Task* t = kr::as<sys::Task>(task);
  if (!t || !entitlement || !t->identity().code.entitlements) return nullptr;
  KRTypeRef value = KRDictionaryGetValue(t->identity().code.entitlements, entitlement);
  return value ? KRRetain(value) : nullptr;
}

KRDictionaryRef WyrTaskCopyEntitlements(WyrTaskRef task, KRErrorRef* error) {
  if (error) *error = nullptr;
  const sys::Task* t = kr::as<sys::Task>(task);
  if (!t || !t->identity().code.entitlements) return nullptr;
  return static_cast<KRDictionaryRef>(KRRetain(t->identity().code.entitlements.get()));
}

uint32_t WyrTaskGetCodeSignStatus(WyrTaskRef task) {
  const sys::Task* t = kr::as<sys::Task>(task);
  return t ? t->identity().codeSignStatus : 0;
}
