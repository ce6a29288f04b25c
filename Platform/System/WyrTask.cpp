// Code objects and tasks for running processes.
#include "System/WyrTask.h"

#include "System/BundleLocator.h"
#include "System/VerifiedProcess.h"

#include "Security/TrustStore.h"

#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/Kelvane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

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

// The state of one file as stat(2) gives it (following links, as reading it
// does), or the error that stat gave. Equal stamps mean the same contents:
// every write, rename, link or change of owner or mode sets a new change
// time, which no one can set back.
struct FileStamp {
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  int64_t modified = 0, modifiedNs = 0, changed = 0, changedNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stampOfStatus(const struct stat& st) {
  return {0,          st.st_dev,         st.st_ino,         st.st_size,        st.st_uid,
          st.st_mode, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

FileStamp stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileStamp{errno == 0 ? -1 : errno};
  return stampOfStatus(st);
}

// Everything verifying a running process's signature reads, stamped: the
// running file, the file at its path, what decides which signature counts
// and what it seals (the bundle's layout, its manifest, signature and
// Info.plist, or a lone signature; a file that is absent is stamped by its
// error, so its appearing shows), and the trust store. Taken before verifying, so that a change made meanwhile shows
// as a difference the next time.
struct VerificationStamp {
  FileStamp running;
  std::array<FileStamp, 5> files{};
  std::string trust;
  friend bool operator==(const VerificationStamp&, const VerificationStamp&) = default;
};

VerificationStamp stampVerification(const FileStamp& running, const std::string& path, const std::string& bundle) {
  VerificationStamp stamp;
  stamp.running = running;
  stamp.files[0] = stampOf(path);  // a folder renamed or replaced on the way gives another file here
  if (bundle.empty()) {
    stamp.files[1] = stampOf(path + ".qbsig");
  } else {
    std::string contents = bundle + "/Contents";
    stamp.files[1] = stampOf(contents);
    std::string base = stamp.files[1].error == 0 && S_ISDIR(stamp.files[1].mode) ? contents : bundle;
    stamp.files[2] = stampOf(base + "/_CodeSignature/Manifest");
    stamp.files[3] = stampOf(base + "/_CodeSignature/Signature");
    stamp.files[4] = stampOf(base + "/Info.plist");
  }
  stamp.trust = sec::trustStoreStamp();
  return stamp;
}

// Verified identities of running processes, by process ID and start time (a
// recycled process ID has another start time, so it never meets an entry
// of the process before it). An entry answers only while the process still
// runs, still runs the file it was verified for, at the same path and in the
// same bundle, and the stamps of everything its verification read are the
// same; otherwise the process is verified again. Only outcomes that depend
// on those files alone are kept: a verified signature and the absence of
// one (a read that failed for another reason is tried again next time).
// Bounded: the entry used least recently gives way.
struct CachedIdentity {
  pid_t pid = 0;
  uint32_t version = 0;
  uint64_t lastUse = 0;
  VerificationStamp stamp;
  std::shared_ptr<const ProcessIdentity> identity;
};

class IdentityCache {
 public:
  std::shared_ptr<const ProcessIdentity> find(const audit_token_t& token, VerificationStamp* stamp) {
    std::lock_guard lock(mutex_);
    for (CachedIdentity& entry : entries_)
      if (matches(entry, token)) {
        entry.lastUse = ++clock_;
        *stamp = entry.stamp;
        return entry.identity;
      }
    return nullptr;
  }

  void keep(const audit_token_t& token, const VerificationStamp& stamp, ProcessIdentity identity) {
    auto kept = std::make_shared<const ProcessIdentity>(std::move(identity));
    std::lock_guard lock(mutex_);
    CachedIdentity* slot = nullptr;
    for (CachedIdentity& entry : entries_)
      if (matches(entry, token)) slot = &entry;
    if (!slot && entries_.size() < kProcessIdentityCacheCapacity) slot = &entries_.emplace_back();
    if (!slot) {
      slot = &entries_.front();
      for (CachedIdentity& entry : entries_)
        if (entry.lastUse < slot->lastUse) slot = &entry;
    }
    *slot = CachedIdentity{audit_token_to_pid(token), token.val[kAuditTokenProcessVersion], ++clock_, stamp,
                           std::move(kept)};
  }

  void forget(const audit_token_t& token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const CachedIdentity& entry) { return matches(entry, token); });
  }

  void forgetAll() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    hits_ = misses_ = 0;
  }

  void count(bool hit) {
    std::lock_guard lock(mutex_);
    ++(hit ? hits_ : misses_);
  }

  ProcessIdentityCacheCounts counts() {
    std::lock_guard lock(mutex_);
    return {entries_.size(), hits_, misses_};
  }

 private:
  static bool matches(const CachedIdentity& entry, const audit_token_t& token) {
    return entry.pid == audit_token_to_pid(token) && entry.version == token.val[kAuditTokenProcessVersion];
  }
  std::mutex mutex_;  // guards the fields below; nothing nests inside
  std::vector<CachedIdentity> entries_;  // guarded by mutex_
  uint64_t clock_ = 0, hits_ = 0, misses_ = 0;
};

IdentityCache& identityCache() {
  static IdentityCache* cache = new IdentityCache();  // never destroyed: checks may run during exit
  return *cache;
}

struct OpenedCode {
  std::optional<VerifiedProcess> process;
  kr::FileDescriptor fd;
  std::string path, bundle;
  kr::Ref<const sec::Code> code;
  OSStatus status = errWyrCSNoSuchCode;
  VerificationStamp stamp;
};

// Opens the token's process and the code it runs; with stamp, stamps what
// verifying it will read before anything is read.
void openCode(const audit_token_t& token, OpenedCode& out, bool stamp = false) {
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
  if (stamp) out.stamp = stampVerification(stampOfStatus(held), out.path, out.bundle);
  out.code = sec::Code::createDynamic(out.fd.get(), out.path, out.bundle, &out.status);
}

// The kept identity of the token's process, if it still holds: see
// IdentityCache. The kept stamps of the running file and of the file at its
// path were of one file, so equal stamps now mean the path still names it.
std::shared_ptr<const ProcessIdentity> keptIdentity(const audit_token_t& token, const VerifiedProcess& process) {
  VerificationStamp kept;
  std::shared_ptr<const ProcessIdentity> identity = identityCache().find(token, &kept);
  if (!identity) return nullptr;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(process.pid()));
  char path[PATH_MAX];
  const ssize_t n = ::readlink(link, path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path ||
      std::string_view(path, static_cast<size_t>(n)) != identity->executablePath ||
      enclosingBundlePath(identity->executablePath) != identity->bundlePath ||
      stampVerification(stampOf(link), identity->executablePath, identity->bundlePath) != kept || !process.running())
    return nullptr;
  return identity;
}

ProcessIdentity verifyIdentity(const audit_token_t& token) {
  ProcessIdentity identity;
  OpenedCode opened;
  openCode(token, opened, true);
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
  } else {
    identity.codeSignStatus = kWyrCodeStatusValid;
    if (identity.code.adhoc) identity.codeSignStatus |= kWyrCodeStatusAdhoc;
    if (!identity.code.adhoc && (identity.code.flags & kWyrCodeSignaturePlatformBinary))
      identity.codeSignStatus |= kWyrCodeStatusPlatformBinary;
  }
  if (identity.status == 0 || identity.status == errWyrCSUnsigned) identityCache().keep(token, opened.stamp, identity);
  return identity;
}

}  // namespace

kr::Ref<const sec::Code> codeForAuditToken(const audit_token_t& token, OSStatus* status) {
  OpenedCode opened;
  openCode(token, opened);
  *status = opened.code ? 0 : opened.status;
  return opened.code;
}

namespace {

// found: whether the token named a running process when asked.
ProcessIdentity identityOf(const audit_token_t& token, bool* found) {
  *found = false;
  if (isNullAuditToken(token)) return ProcessIdentity{};
  std::optional<VerifiedProcess> process = VerifiedProcess::open(token);
  if (!process) {
    identityCache().forget(token);
    return ProcessIdentity{};
  }
  *found = true;
  if (std::shared_ptr<const ProcessIdentity> kept = keptIdentity(token, *process)) {
    identityCache().count(true);
    return *kept;
  }
  identityCache().count(false);
  return verifyIdentity(token);
}

}  // namespace

ProcessIdentity identityForAuditToken(const audit_token_t& token) {
  bool found = false;
  return identityOf(token, &found);
}

ProcessIdentityCacheCounts processIdentityCacheCounts() noexcept { return identityCache().counts(); }

void forgetProcessIdentities() noexcept { identityCache().forgetAll(); }

KRTypeID Task::staticTypeID() noexcept {
  static const KRTypeID id = kr::registerBuiltinClass("WyrTask");
  return id;
}

Task::Task(const audit_token_t& token, ProcessIdentity identity) noexcept
    : Object(staticTypeID()), token_(token), identity_(std::move(identity)) {}

kr::Ref<const Task> Task::create(const audit_token_t& token) {
  bool found = false;
  ProcessIdentity identity = identityOf(token, &found);
  if (!found) return nullptr;
  return kr::Ref<const Task>::adopt(new Task(token, std::move(identity)));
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
