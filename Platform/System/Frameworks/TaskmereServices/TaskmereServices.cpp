// TaskmereServices.cpp — the process-lifecycle framework of this platform:
// the WQF… classes of System/Taskmere.h over the stopped spawn
// (System/StoppedSpawn.h).
//
// A request turns its context into one spawn request: the real executable,
// the program name followed by the context's arguments, exactly the
// context's environment, the standard streams, stopped when spawn-flag bit
// 0 asks, address randomisation off for bit 3, and the code-directory hashes
// of the constraint. Slices, persona, role attributes, the bundle path before
// translocation and the execution options are kept in the context and
// described, not applied: this machine runs one architecture and has no
// personas, roles or pointer authentication.
//
// The launcher is the parent of every process it launches. So that no
// launched process is left a zombie, one reaper thread per process (started
// with the first launch) waits for every launched process's pidfd and reaps
// it when it exits.
#include <sys/epoll.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRHex.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZPOSIXError.h"
#include "System/AuditToken.h"
#include "System/StoppedSpawn.h"
#include "System/Taskmere.h"

extern "C" {
// Callers start from the exported class objects, build an identity, a context around it and a
// request around the context, then call execute on the request. There fill checks and translates
// the context, a queued test outcome is added if there is one, and the result goes to sys::spawn.
// A successful spawn gives a process handle and an assertion and registers the child with the
// reaper; a refusal or failure gives an error in WQFRequestErrorDomain instead. The reaper and the
// outcome queue are the state that requests share.
KR_EXPORT extern const KRStringRef WQFRequestErrorDomain;
}
const KRStringRef WQFRequestErrorDomain = KRSTR("WQFRequestErrorDomain");

namespace {

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(null)"); }

kr::Ref<KRStringRef> describe(std::string s) { return kr::makeString(s); }

bool isString(KRTypeRef v) { return v && KRGetTypeID(v) == KRStringGetTypeID(); }

// ---- Reaping --------------------------------------------------------------

class Reaper {
 public:
  // Never deleted, because the detached thread keeps using it; the first call creates it and
  // starts that thread.
  static Reaper& shared() {
    static Reaper* const reaper = new Reaper;  // lives as long as the process
    return *reaper;
  }

  // Reaps the pidfd's process once it exits (the pidfd is duplicated).
  void watch(int pidfd) {
    // The duplicate belongs to the reaper, so a ProcessHandle may close its own pidfd at any time
    // without ending the watch.
    const int fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) ::close(fd);
  }

 private:
  // epoll_ is set before the thread starts, since run() uses it at once; without an epoll instance
  // no thread is started.
  Reaper() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ >= 0) std::thread([this] { run(); }).detach();
  }

  [[noreturn]] void run() {
    epoll_event events[16];
    while (true) {
      // A failed wait returns -1, so the loop below is skipped and the wait begins again.
      const int n = ::epoll_wait(epoll_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        siginfo_t info{};
        // WNOHANG keeps one process from holding up the others. waitid gives 0 with si_pid still 0
        // when nothing has exited, which is why info is zeroed first.
        const int r = ::waitid(static_cast<idtype_t>(3) /* P_PIDFD */, static_cast<id_t>(fd), &info,
                               WEXITED | WNOHANG);
        // The registration is level-triggered, so a process skipped here is reported again once it
        // is ready. Any other result, an error included, ends the watch and closes the duplicate.
        if (r == 0 && info.si_pid == 0) continue;  // not exited yet
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
      }
    }
  }

  int epoll_;
};

// ---- Outcomes injected by tests -------------------------------------------

struct InjectedOutcome {
  int code;
  int posixCode;
};
std::mutex gInjectedLock;  // guards gInjected; nothing nests inside
std::deque<InjectedOutcome> gInjected;

std::optional<InjectedOutcome> takeInjectedOutcome() {
  std::lock_guard<std::mutex> lock(gInjectedLock);
  if (gInjected.empty()) return std::nullopt;
  const InjectedOutcome outcome = gInjected.front();
  gInjected.pop_front();
  return outcome;
}

// ---- The objects ----------------------------------------------------------

class Identity final : public WQFProcessIdentity {
 public:
  Identity(bool unbundled, kr::Ref<KRStringRef> label, kr::Ref<KRStringRef> description)
      : WQFProcessIdentity(unbundled, std::move(label)), description_(std::move(description)) {}
  // Leaks a fresh reference to the stored description, so the caller owns one and the identity
  // keeps its own.
  KRStringRef copyDescription() const override { return kr::Ref<KRStringRef>(description_).leak(); }

 private:
  kr::Ref<KRStringRef> description_;
};

class Attribute final : public WQFDomainAttribute {
 public:
  Attribute(kr::Ref<KRStringRef> domain, kr::Ref<KRStringRef> name)
      : WQFDomainAttribute(std::move(domain), std::move(name)) {}
  KRStringRef copyDescription() const override {
    return describe("<WQFDomainAttribute " + text(domain()) + ":" + text(name()) + ">").leak();
  }
};

class Context final : public WQFLaunchContext {
 public:
  explicit Context(const WQFProcessIdentity* identity) : WQFLaunchContext(identity) {}
  KRStringRef copyDescription() const override {
    std::string d = "<WQFLaunchContext " + text(explanation()) + " executable=" + text(executablePath()) +
                    " spawnFlags=" + std::to_string(qbSpawnFlags());
    if (qbPersona()) d += " persona=" + std::to_string(*qbPersona());
    if (executionOptions()) d += " executionOptions=" + std::to_string(executionOptions());
    if (spawnConstraint()) d += " constrained";
    return describe(d + ">").leak();
  }
};

// Owns the pidfd passed in and closes it in the destructor. The pid and token are copies taken at
// launch, so they stay readable after the process has exited and been reaped; the pid may by then
// belong to another process.
class ProcessHandle final : public WQFProcessHandle {
 public:
  ProcessHandle(pid_t pid, int pidfd, audit_token_t token, bool stoppedBeforeExec)
      : pid_(pid), pidfd_(pidfd), token_(token), stoppedBeforeExec_(stoppedBeforeExec) {}
  ~ProcessHandle() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  pid_t pid() const noexcept override { return pid_; }
  audit_token_t auditToken() const noexcept override { return token_; }
  int pidfd() const noexcept override { return pidfd_; }
  bool stoppedBeforeExec() const noexcept override { return stoppedBeforeExec_; }
  KRStringRef copyDescription() const override {
    return describe("<WQFProcessHandle pid=" + std::to_string(pid_) + ">").leak();
  }

 private:
  pid_t pid_;
  int pidfd_;
  audit_token_t token_;
  bool stoppedBeforeExec_;
};

// An assertion is only a flag: invalidate() stops no process and releases nothing.
class Assertion final : public WQFAssertion {
 public:
  void invalidate() noexcept override { valid_.store(false, std::memory_order_relaxed); }
  bool isValid() const noexcept override { return valid_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> valid_{true};
};

// Puts the reason in the debug description and, for a nonzero posixCode, nests a POSIX error as
// the underlying one. A refusal by fill passes 0 and so has no underlying error.
kr::Ref<const RZError> requestError(int64_t code, int posixCode, const std::string& reason) {
  const kr::Ref<KRMutableDictionaryRef> info = kr::adopt(KRDictionaryCreateMutable(
      nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(info.get(), RZDebugDescriptionErrorKey, describe(reason).get());
  if (posixCode != 0) {
    const kr::Ref<const RZError> underlying = RZError::errorWithDomain(RZPOSIXErrorDomain, posixCode);
    KRDictionarySetValue(info.get(), RZUnderlyingErrorKey, underlying.get());
  }
  return RZError::errorWithDomain(WQFRequestErrorDomain, code, info.get());
}

// The spawn request of a context, or the reason it is refused.
std::optional<std::string> fill(const WQFLaunchContext& context, sys::SpawnRequest& r) {
  // Checks are mixed with the filling, so a refusal can leave r half filled; execute() does not
  // spawn from it then.
  if (!context.identity()) return "no identity";
  if (!isString(context.executablePath()) || kr::utf8(context.executablePath()).empty()) return "no executable";
  r.executablePath = std::string(kr::utf8(context.executablePath()));
  // The path serves as the program name. Arguments "-v" and "x" for /bin/tool give the list
  // /bin/tool, -v, x.
  r.arguments.push_back(r.executablePath);
  if (KRArrayRef arguments = context.arguments()) {
    for (KRIndex i = 0, n = KRArrayGetCount(arguments); i < n; ++i) {
      KRTypeRef a = KRArrayGetValueAtIndex(arguments, i);
      if (!isString(a)) return "an argument that is not a string";
      r.arguments.emplace_back(kr::utf8(static_cast<KRStringRef>(a)));
    }
  }
  if (KRDictionaryRef environment = context.environment()) {
    const KRIndex n = KRDictionaryGetCount(environment);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    KRDictionaryGetKeysAndValues(environment, keys.data(), values.data());
    for (KRIndex i = 0; i < n; ++i) {
      if (!isString(keys[i]) || !isString(values[i])) return "an environment entry that is not a string";
      const std::string_view name = kr::utf8(static_cast<KRStringRef>(keys[i]));
      // An '=' in a name would move the split: name "A=B" with value "c" would be written "A=B=c"
      // and read back as A with value "B=c". An empty name is refused with the same message.
      if (name.empty() || name.find('=') != std::string_view::npos) return "an environment name with '='";
      r.environment.push_back(std::string(name) + "=" + std::string(kr::utf8(static_cast<KRStringRef>(values[i]))));
    }
    // The entries arrive in the dictionary's own order; sorting makes the block depend on its
    // contents only.
    std::sort(r.environment.begin(), r.environment.end());
  }
  // A path that is null or not a string becomes empty, whereas a bad argument or environment entry
  // refuses the whole request.
  const auto path = [](KRStringRef p) { return isString(p) ? std::string(kr::utf8(p)) : std::string(); };
  r.standardInPath = path(context.standardInPath());
  r.standardOutPath = path(context.standardOutputPath());
  r.standardErrorPath = path(context.standardErrorPath());
  r.stopped = (context.qbSpawnFlags() & kWQFSpawnFlagStartStopped) != 0;
  r.disableAddressRandomization = (context.qbSpawnFlags() & kWQFSpawnFlagDisableAddressRandomization) != 0;
  if (KRDictionaryRef constraint = context.spawnConstraint()) {
    // The form read here is a dictionary whose "cdhash" is a dictionary whose "$in" is an array of
    // data.
    KRTypeRef cdhash = KRDictionaryGetValue(constraint, KRSTR("cdhash"));
    if (cdhash) {
      KRTypeRef in = KRGetTypeID(cdhash) == KRDictionaryGetTypeID()
                         ? KRDictionaryGetValue(static_cast<KRDictionaryRef>(cdhash), KRSTR("$in"))
                         : nullptr;
      if (!in || KRGetTypeID(in) != KRArrayGetTypeID()) return "a cdhash constraint without an \"$in\" array";
      std::vector<std::string> hashes;
      const auto array = static_cast<KRArrayRef>(in);
      for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
        KRTypeRef h = KRArrayGetValueAtIndex(array, i);
        if (!h || KRGetTypeID(h) != KRDataGetTypeID()) continue;
        const auto data = static_cast<KRDataRef>(h);
        std::string hex;
        // Two hex digits a byte: a 20-byte hash becomes a string of 40 digits.
        kr::appendHex(hex, std::span<const uint8_t>(KRDataGetBytePtr(data), static_cast<size_t>(KRDataGetLength(data))));
        hashes.push_back(std::move(hex));
      }
      r.allowedCodeHashes = std::move(hashes);
    }
  }
  return std::nullopt;
}

// Holds its own reference to the context and translates it anew in each execute(), so executing
// twice launches two processes, each from the context as it then stands.
class Request final : public WQFLaunchRequest {
 public:
  explicit Request(const WQFLaunchContext* context) : context_(context) {}

  bool execute(kr::Ref<WQFProcessHandle>* outProcess, kr::Ref<WQFAssertion>* outAssertion,
               kr::Ref<const RZError>* outError) const override {
    sys::SpawnRequest spawnRequest;
    kr::Ref<const RZError> error;
    kr::Ref<WQFProcessHandle> process;
    // fill runs before an injected outcome is taken, so an invalid context is refused and leaves
    // the queue as it was.
    if (const std::optional<std::string> refused = context_ ? fill(*context_, spawnRequest) : "no context") {
      error = requestError(kWQFRequestErrorInvalidParameters, 0, *refused);
    } else {
      if (const std::optional<InjectedOutcome> injected = takeInjectedOutcome()) {
        // The outcome is carried into sys::spawn, so an injected failure comes back through the
        // same path as a real one.
        spawnRequest.injectedCode = injected->code;
        spawnRequest.injectedPOSIXCode = injected->posixCode;
      }
      const sys::SpawnResult result = sys::spawn(spawnRequest);
      if (result.ok()) {
        // Read before the reaper is told: until it is reaped the child keeps its pid, so the
        // lookup cannot meet another process with that number. A failed lookup leaves a token of
        // zeros.
        const audit_token_t token = sys::auditTokenForPid(result.pid).value_or(audit_token_t{});
        Reaper::shared().watch(result.pidfd);
        process = kr::Ref<WQFProcessHandle>::adopt(
            new ProcessHandle(result.pid, result.pidfd, token, result.stoppedBeforeExec));
      } else {
        // A failed result may still carry a pidfd, which no handle will own.
        if (result.pidfd >= 0) ::close(result.pidfd);
        error = requestError(result.code, result.posixCode, "the spawn of " + spawnRequest.executablePath + " failed");
      }
    }
    const bool ok = process != nullptr;
    // The three outputs are optional and are written on both paths: success sets the error to
    // null, failure sets the process and assertion to null.
    if (outAssertion) *outAssertion = ok ? kr::Ref<WQFAssertion>::adopt(new Assertion) : nullptr;
    if (outProcess) *outProcess = process;
    if (outError) *outError = error;
    return ok;
  }

  KRStringRef copyDescription() const override {
    return describe("<WQFLaunchRequest " + (context_ ? text(context_->explanation()) : std::string("-")) + ">").leak();
  }

 private:
  kr::Ref<const WQFLaunchContext> context_;
};

// ---- The class objects ----------------------------------------------------

class IdentityClass final : public WQFProcessIdentityClass {
 public:
  // The record must be present but is not otherwise used; the uuid is optional and shows only in
  // the description.
  kr::Ref<WQFProcessIdentity> identityForQBApplicationIdentity(const RZObject* identity, const RZObject* record,
                                                               KRUUIDRef uuid) const override {
    if (!identity || !record) return nullptr;
    std::string d = "<WQFProcessIdentity app=" + text(rz::description(identity).get());
    if (uuid) d += " uuid=" + text(kr::adopt(KRUUIDCreateString(nullptr, uuid)).get());
    return kr::Ref<WQFProcessIdentity>::adopt(new Identity(false, nullptr, describe(d + ">")));
  }
  kr::Ref<WQFProcessIdentity> identityForUnbundledHaldenApplicationJobLabel(KRStringRef label) const override {
    if (!isString(label)) return nullptr;
    return kr::Ref<WQFProcessIdentity>::adopt(new Identity(
        true, kr::Ref<KRStringRef>(label), describe("<WQFProcessIdentity unbundled label=" + text(label) + ">")));
  }
};

class ContextClass final : public WQFLaunchContextClass {
 public:
  // A null identity is not refused here but by fill, when the request is executed.
  kr::Ref<WQFLaunchContext> contextWithIdentity(const WQFProcessIdentity* identity) const override {
    return kr::Ref<WQFLaunchContext>::adopt(new Context(identity));
  }
};

class RequestClass final : public WQFLaunchRequestClass {
 public:
  kr::Ref<WQFLaunchRequest> initWithContext(const WQFLaunchContext* context) const override {
    return kr::Ref<WQFLaunchRequest>::adopt(new Request(context));
  }
};

class AttributeClass final : public WQFDomainAttributeClass {
 public:
  kr::Ref<WQFDomainAttribute> attributeWithDomain(KRStringRef domain, KRStringRef name) const override {
    if (!isString(domain) || !isString(name)) return nullptr;
    return kr::Ref<WQFDomainAttribute>::adopt(new Attribute(kr::Ref<KRStringRef>(domain), kr::Ref<KRStringRef>(name)));
  }
};

const IdentityClass kIdentityClass;
const ContextClass kContextClass;
const RequestClass kRequestClass;
const AttributeClass kAttributeClass;

}  // namespace

// Each class object is exported under its class's name, which is how callers
// look a class up.
extern "C" {
// The assembler name sets the exported symbol, so looking up WQFProcessIdentity yields the address
// of this pointer, not of the class object, and the caller must load through it once. The C++ name
// stays distinct from that of the type.
KR_EXPORT extern const WQFProcessIdentityClass* const gWQFProcessIdentityClass __asm__("WQFProcessIdentity") = &kIdentityClass;
KR_EXPORT extern const WQFLaunchContextClass* const gWQFLaunchContextClass __asm__("WQFLaunchContext") = &kContextClass;
KR_EXPORT extern const WQFLaunchRequestClass* const gWQFLaunchRequestClass __asm__("WQFLaunchRequest") = &kRequestClass;
KR_EXPORT extern const WQFDomainAttributeClass* const gWQFDomainAttributeClass __asm__("WQFDomainAttribute") =
    &kAttributeClass;

// Tests: the next request executed fails with this request-error code and
// underlying POSIX code (0: none) without starting anything; each call
// queues one outcome, taken in order.
KR_EXPORT void WQFInjectRequestOutcomeForTesting(int code, int posixCode) {
  std::lock_guard<std::mutex> lock(gInjectedLock);
  gInjected.push_back({code, posixCode});
}
}
