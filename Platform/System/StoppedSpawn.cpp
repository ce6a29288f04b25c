// StoppedSpawn.cpp — a spawn and fexecve of our own, with a stopped start
// through tracing.
#include "System/StoppedSpawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Kelvane/KRHex.h"
#include "Kelvane/KRPOSIXErrno.h"
#include "Security/WyrStaticCode.h"
#include "System/Quarantine.h"
#include "System/VerifiedProcess.h"

namespace sys {

namespace {

// What the child writes on the error pipe: the step that failed and errno.
enum ChildStep : int { kStepExec = 1, kStepSetup = 2, kStepTracingRefused = 3 };
struct ChildMessage {
  int step;
  int error;
};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

SpawnResult failure(int code, int posixCode) {
  SpawnResult r;
  r.code = code;
  r.posixCode = posixCode;
  return r;
}

// The C library's errno as the lifecycle service reports it: the
// platform's number, and the service's own for an unknown image format.
int posixCodeOf(int error) {
  return error == ENOEXEC ? kSpawnPOSIXBadExecutable : kr::posixErrorFromLinuxErrno(error);
}

// Whether the file starts with "#!": the kernel then runs its interpreter
// with the script as /dev/fd/<n>, so that descriptor must survive the exec.
bool isScript(int fd) {
  char magic[2] = {};
  return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

bool hashAllowed(int executableFd, const SpawnRequest& request) {
  OSStatus status = 0;
  const kr::Ref<const sec::Code> code =
      sec::Code::createDynamic(executableFd, request.executablePath, request.bundlePath, &status);
  if (!code) return false;
  const std::optional<sec::SHA256Digest> digest = code->signatureDigest();
  if (!digest) return false;
  std::string hex;
  kr::appendHex(hex, *digest);
  return std::any_of(request.allowedCodeHashes->begin(), request.allowedCodeHashes->end(), [&](std::string allowed) {
    std::transform(allowed.begin(), allowed.end(), allowed.begin(), [](unsigned char c) { return std::tolower(c); });
    return allowed == hex;
  });
}

int openStream(const std::string& path, int flags) {
  return ::open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC, 0644);
}

[[noreturn]] void childFails(int pipeFd, int step) {
  const ChildMessage message{step, errno};
  [[maybe_unused]] ssize_t written = ::write(pipeFd, &message, sizeof message);
  ::_exit(127);
}

// Between the child's start and its exec: async-signal-safe calls only.
// Places the launcher's quarantine record at its descriptor, open across the
// exec; the executable's and the pipe's descriptors move out of its way first.
bool placeQuarantineHandOver(int handOverFd, int* executableFd, int* pipeFd) {
  const int target = kQuarantineHandOverDescriptor;
  for (int* fd : {executableFd, pipeFd})
    if (*fd == target && handOverFd != target && (*fd = ::fcntl(target, F_DUPFD_CLOEXEC, target + 1)) < 0) return false;
  if (handOverFd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(handOverFd, target) == target;
}

// How the child is made. kShared: it runs on the launcher's memory (no copy
// of its page tables) while the launching thread waits until it has exec'd
// or exited; it must then not stop before exec, so a refused tracing ends
// it with kStepTracingRefused and the launcher starts a copied child
// instead. kCopied: fork, which may stop itself before exec.
enum class ChildKind { kShared, kCopied };

// The sanitizers' run-times follow a forked child, not one that runs
// instrumented code on the launcher's memory: their builds fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr ChildKind kFirstChild = ChildKind::kCopied;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr ChildKind kFirstChild = ChildKind::kCopied;
#else
constexpr ChildKind kFirstChild = ChildKind::kShared;
#endif
#else
constexpr ChildKind kFirstChild = ChildKind::kShared;
#endif

struct ChildSetup {
  const SpawnRequest* request;
  int executableFd;
  bool script;
  const int* streams;
  int pipeFd;
  int handOverFd;
  char* const* argv;
  char* const* envp;
  ChildKind kind;
  const sigset_t* callerMask;  // the launching thread's mask, for a shared child
};

// A shared child starts with every signal blocked (no handler of the
// launcher may run on its memory in the child): the handlers the launcher
// catches go back to their defaults, then the launcher's mask comes back,
// so the new image starts with what a fork and exec give it.
void restoreSignals(const sigset_t& callerMask) {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    (void)::sigaction(signal, &action, nullptr);
  }
  (void)::sigprocmask(SIG_SETMASK, &callerMask, nullptr);
}

[[noreturn]] void runChild(const ChildSetup& c) {
  const SpawnRequest& request = *c.request;
  int executableFd = c.executableFd, pipeFd = c.pipeFd;
  if (c.kind == ChildKind::kShared) restoreSignals(*c.callerMask);
  for (int i = 0; i < 3; ++i)
    if (::dup2(c.streams[i], i) < 0) childFails(pipeFd, kStepSetup);
  // Every other descriptor is closed by the exec; the executable's and the
  // pipe's already are close-on-exec.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != pipeFd && fd != executableFd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (c.handOverFd >= 0 && !placeQuarantineHandOver(c.handOverFd, &executableFd, &pipeFd))
    childFails(pipeFd, kStepSetup);
  // A script's interpreter opens it through this descriptor: only then does
  // it stay open across the exec, in this child alone.
  if (c.script && ::fcntl(executableFd, F_SETFD, 0) != 0) childFails(pipeFd, kStepSetup);
  if (::chdir("/") != 0) childFails(pipeFd, kStepSetup);
  if (request.disableAddressRandomization && ::personality(ADDR_NO_RANDOMIZE) == -1) childFails(pipeFd, kStepSetup);
  if (request.stopped && (request.tracingRefusedForTesting ? (errno = EPERM, true)
                                                           : ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)) {
    // Tracing refused: say so. A copied child stops here until the launcher
    // lets go; a shared one ends, and the launcher starts a copied one.
    const ChildMessage message{kStepTracingRefused, errno};
    [[maybe_unused]] ssize_t written = ::write(pipeFd, &message, sizeof message);
    if (c.kind == ChildKind::kShared) ::_exit(127);
    ::raise(SIGSTOP);
  }
  ::fexecve(executableFd, c.argv, c.envp);
  childFails(pipeFd, kStepExec);
}

int sharedChildEntry(void* setup) { runChild(*static_cast<const ChildSetup*>(setup)); }

// The shared child's stack: enough for the calls above and fexecve's
// fallback path through /proc (which builds the path on the stack).
constexpr size_t kSharedChildStack = 64 * 1024;

// Starts the child; its pid, or -1 with errno.
pid_t startChild(ChildSetup& setup) {
  if (setup.kind == ChildKind::kCopied) {
    const pid_t pid = ::fork();
    if (pid == 0) runChild(setup);
    return pid;
  }
  void* stack = ::mmap(nullptr, kSharedChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, callerMask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &callerMask);
  setup.callerMask = &callerMask;
  // CLONE_VFORK: this thread resumes once the child has exec'd (its memory
  // then is its own) or exited; until then nothing here changes under it.
  const pid_t pid = ::clone(sharedChildEntry, static_cast<char*>(stack) + kSharedChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  ::munmap(stack, kSharedChildStack);
  errno = error;
  return pid;
}

// Reads one child message; false at end of file (the exec closed the pipe).
bool readMessage(int fd, ChildMessage* out) {
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(out);
  while (got < sizeof *out) {
    const ssize_t n = ::read(fd, bytes + got, sizeof *out - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }
}

// Waits until the pidfd's process reports a stop (without reaping it).
bool waitStopped(int pidfd) {
  siginfo_t info{};
  while (true) {
    info = {};
    if (::waitid(static_cast<idtype_t>(3) /* P_PIDFD */, static_cast<id_t>(pidfd), &info, WSTOPPED | WNOWAIT) == 0)
      return info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED;
    if (errno != EINTR) return false;
  }
}

// Starts one child and settles it: its exec failure reported, a stopped
// start left stopped. *retry is set (and nothing is left) when a shared
// child could not be traced: the caller starts a copied one.
SpawnResult startAndSettle(ChildSetup& setup, bool* retry) {
  const SpawnRequest& request = *setup.request;
  *retry = false;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failure(kSpawnErrorFailed, posixCodeOf(errno));
  Descriptor readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  setup.pipeFd = writeEnd.get();

  const pid_t pid = startChild(setup);
  if (pid < 0) return failure(kSpawnErrorFailed, posixCodeOf(errno));
  writeEnd.reset();

  SpawnResult result;
  result.pid = pid;
  Descriptor pidfd(openPidfd(pid));

  ChildMessage message{};
  bool haveMessage = readMessage(readEnd.get(), &message);
  if (haveMessage && message.step == kStepTracingRefused && setup.kind == ChildKind::kShared) {
    reap(pid);
    *retry = true;
    return failure(kSpawnErrorFailed, posixCodeOf(message.error));
  }
  if (haveMessage && message.step == kStepTracingRefused) {
    result.stoppedBeforeExec = true;
    if (pidfd.get() < 0 || !waitStopped(pidfd.get())) {
      ::kill(pid, SIGKILL);
      reap(pid);
      return failure(kSpawnErrorFailed, posixCodeOf(message.error));
    }
    result.pidfd = pidfd.release();
    return result;
  }
  if (haveMessage) {
    reap(pid);
    return failure(kSpawnErrorFailed, posixCodeOf(message.error));
  }
  if (request.stopped) {
    // The traced exec stops the new image with SIGTRAP; leave it stopped by
    // SIGSTOP, untraced.
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, __WALL)) < 0 && errno == EINTR) {
    }
    if (waited != pid || !WIFSTOPPED(status) || ::ptrace(PTRACE_DETACH, pid, nullptr, SIGSTOP) != 0 ||
        pidfd.get() < 0 || !waitStopped(pidfd.get())) {
      const int error = errno;
      ::kill(pid, SIGKILL);
      if (waited == pid && WIFSTOPPED(status)) ::ptrace(PTRACE_DETACH, pid, nullptr, SIGKILL);
      reap(pid);
      return failure(kSpawnErrorFailed, posixCodeOf(error));
    }
  }
  result.pidfd = pidfd.release();
  return result;
}

}  // namespace

SpawnResult spawn(const SpawnRequest& request) {
  if (request.injectedCode) return failure(*request.injectedCode, request.injectedPOSIXCode);
  if (request.executablePath.empty() || request.arguments.empty()) return failure(kSpawnErrorInvalidParameters, 0);

  Descriptor executable(::open(request.executablePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (executable.get() < 0) return failure(kSpawnErrorFailed, posixCodeOf(errno));
  if (request.allowedCodeHashes && !hashAllowed(executable.get(), request))
    return failure(kSpawnErrorLaunchPrevented, 0);

  Descriptor in(openStream(request.standardInPath, O_RDONLY));
  Descriptor out(openStream(request.standardOutPath, O_WRONLY | O_CREAT | O_APPEND));
  Descriptor err(openStream(request.standardErrorPath, O_WRONLY | O_CREAT | O_APPEND));
  if (in.get() < 0 || out.get() < 0 || err.get() < 0) return failure(kSpawnErrorFailed, posixCodeOf(errno));
  const int streams[3] = {in.get(), out.get(), err.get()};
  const bool script = isScript(executable.get());

  // Every pointer the child needs is made before the child starts.
  std::vector<char*> argv, envp;
  for (const std::string& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The launcher's quarantine record goes with the child; a record that
  // cannot be handed over fails the spawn rather than start it unquarantined.
  Descriptor handOver(makeQuarantineHandOver());
  if (handOver.get() < 0 && errno != 0) return failure(kSpawnErrorFailed, posixCodeOf(errno));

  ChildSetup setup{&request, executable.get(), script, streams, -1, handOver.get(), argv.data(), envp.data(),
                   kFirstChild, nullptr};
  bool retried = false;
  const SpawnResult result = startAndSettle(setup, &retried);
  if (!retried) return result;
  setup.kind = ChildKind::kCopied;
  return startAndSettle(setup, &retried);
}

}  // namespace sys
