// StoppedSpawn.cpp — fork and fexecve of our own, with a stopped start
// through tracing.
#include "System/StoppedSpawn.h"

#include <fcntl.h>
#include <signal.h>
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

// Between fork and exec: async-signal-safe calls only.
// Places the launcher's quarantine record at its descriptor, open across the
// exec; the executable's and the pipe's descriptors move out of its way first.
bool placeQuarantineHandOver(int handOverFd, int* executableFd, int* pipeFd) {
  const int target = kQuarantineHandOverDescriptor;
  for (int* fd : {executableFd, pipeFd})
    if (*fd == target && handOverFd != target && (*fd = ::fcntl(target, F_DUPFD_CLOEXEC, target + 1)) < 0) return false;
  if (handOverFd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(handOverFd, target) == target;
}

[[noreturn]] void runChild(const SpawnRequest& request, int executableFd, bool script, const int streams[3],
                           int pipeFd, int handOverFd, char* const* argv, char* const* envp) {
  for (int i = 0; i < 3; ++i)
    if (::dup2(streams[i], i) < 0) childFails(pipeFd, kStepSetup);
  // Every other descriptor is closed by the exec; the executable's and the
  // pipe's already are close-on-exec.
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != pipeFd && fd != executableFd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (handOverFd >= 0 && !placeQuarantineHandOver(handOverFd, &executableFd, &pipeFd)) childFails(pipeFd, kStepSetup);
  // A script's interpreter opens it through this descriptor: only then does
  // it stay open across the exec, in this child alone.
  if (script && ::fcntl(executableFd, F_SETFD, 0) != 0) childFails(pipeFd, kStepSetup);
  if (::chdir("/") != 0) childFails(pipeFd, kStepSetup);
  if (request.disableAddressRandomization && ::personality(ADDR_NO_RANDOMIZE) == -1) childFails(pipeFd, kStepSetup);
  if (request.stopped && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    // Tracing refused: say so, and stop here until the launcher lets go.
    const ChildMessage message{kStepTracingRefused, errno};
    [[maybe_unused]] ssize_t written = ::write(pipeFd, &message, sizeof message);
    ::raise(SIGSTOP);
  }
  ::fexecve(executableFd, argv, envp);
  childFails(pipeFd, kStepExec);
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

  // Every pointer the child needs is made before fork.
  std::vector<char*> argv, envp;
  for (const std::string& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The launcher's quarantine record goes with the child; a record that
  // cannot be handed over fails the spawn rather than start it unquarantined.
  Descriptor handOver(makeQuarantineHandOver());
  if (handOver.get() < 0 && errno != 0) return failure(kSpawnErrorFailed, posixCodeOf(errno));

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failure(kSpawnErrorFailed, posixCodeOf(errno));
  Descriptor readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return failure(kSpawnErrorFailed, posixCodeOf(errno));
  if (pid == 0) runChild(request, executable.get(), script, streams, writeEnd.get(), handOver.get(), argv.data(),
                         envp.data());
  writeEnd.reset();

  SpawnResult result;
  result.pid = pid;
  Descriptor pidfd(openPidfd(pid));

  ChildMessage message{};
  bool haveMessage = readMessage(readEnd.get(), &message);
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

}  // namespace sys
