// Spawning with an explicit argument vector and environment: what the child
// gets, the stopped start, exec failures and the hash constraint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <iterator>
#include <sstream>

#include "SystemTestSupport.h"
#include "System/StoppedSpawn.h"

namespace {

using systest::TempDir;
namespace fs = std::filesystem;

// A file that does not exist reads as empty, so an empty result does not prove that the file was
// created.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for the process to end and answers its exit status, -1 otherwise.
int exitStatus(pid_t pid) {
  int status = 0;
  // A process ended by a signal also gives -1, which keeps it apart from real exit statuses of 0
  // to 255.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The process's state letter from /proc ("T" stopped, "t" traced-stopped).
char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The program name stands in parentheses and may itself contain spaces or a closing one, so the
  // search runs from the end. In "12 (a) b) T 1" the letter is two places past the last
  // parenthesis.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// After -c and the script, sh takes the next argument as $0, so "extra argument" shows up there.
// The first argument differs from the path on purpose: it shows that the child's argument vector
// is the one given.
sys::SpawnRequest shell(const std::string& script, const fs::path& out) {
  sys::SpawnRequest r;
  r.executablePath = "/bin/sh";
  r.arguments = {"qb-fixture", "-c", script, "extra argument"};
  r.environment = {"GREETING=hello world", "PATH=/usr/bin:/bin"};
  r.standardOutPath = out.string();
  return r;
}

TEST(StoppedSpawn, TheChildGetsExactlyItsArgumentsEnvironmentDirectoryAndStreams) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  // An open descriptor of the test must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The first ten bytes of cmdline are exactly "qb-fixture". Each later command prints one line,
  // which the test reads back in the same order; the last goes to standard error and so to a file
  // of its own.
  sys::SpawnRequest r = shell(
      "head -c 10 /proc/$$/cmdline; echo \"|$0|$GREETING\"; pwd; env | sort | tr '\\n' ';'; echo; "
      "ls /proc/self/fd | wc -l; read line; echo \"in=[$line]\" >&2",
      out);
  r.standardErrorPath = (dir.path() / "err").string();
  const sys::SpawnResult result = sys::spawn(r);
  ::close(leaked);
  ASSERT_TRUE(result.ok()) << result.code << "/" << result.posixCode;
  EXPECT_GE(result.pidfd, 0);
  // Waiting comes before reading, because the output is complete only when the shell has ended.
  EXPECT_EQ(exitStatus(result.pid), 0);
  ::close(result.pidfd);
  std::istringstream lines(readFile(out));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "qb-fixture|extra argument|hello world");
  std::getline(lines, line);
  // The request names no directory, and the child starts in the root rather than in the test's own
  // folder.
  EXPECT_EQ(line, "/");
  std::getline(lines, line);
  // The shell adds PWD, SHLVL and _ of its own; nothing of the test's environment.
  EXPECT_NE(line.find("GREETING=hello world;PATH=/usr/bin:/bin;"), std::string::npos) << line;
  EXPECT_EQ(line.find("HOME="), std::string::npos) << line;
  std::getline(lines, line);
  EXPECT_EQ(line, "4");  // 0, 1, 2 and the one ls opens to list them
  EXPECT_EQ(readFile(dir.path() / "err"), "in=[]\n");  // standard input is /dev/null
}

TEST(StoppedSpawn, AStoppedStartRunsNothingUntilContinued) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  sys::SpawnRequest r = shell("echo ran", out);
  r.stopped = true;
  const sys::SpawnResult result = sys::spawn(r);
  ASSERT_TRUE(result.ok()) << result.code << "/" << result.posixCode;
  EXPECT_EQ(stateOf(result.pid), 'T');
  if (!result.stoppedBeforeExec) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(result.pid) + "/exe", ec), fs::canonical("/bin/sh"));
  }
  // Stopped, it runs nothing until continued: no pause would show more.
  EXPECT_EQ(readFile(out), "");
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, result.pidfd, SIGCONT, nullptr, 0u), 0);
  EXPECT_EQ(exitStatus(result.pid), 0);
  EXPECT_EQ(readFile(out), "ran\n");
  ::close(result.pidfd);
}

TEST(StoppedSpawn, FailuresAreReportedAndNoProcessIsLeft) {
  TempDir dir;
  const fs::path text = dir.path() / "not-a-program";
  // Starts with the first byte of an ELF file but is none, and the permissions below make it
  // executable, so the failure comes from the format and not from access rights.
  std::ofstream(text) << "\x7f" << "garbage";
  fs::permissions(text, fs::perms::owner_all);
  const fs::path signedNot = dir.path() / "plain";
  fs::copy_file("/bin/true", signedNot);
  struct Case {
    const char* name;
    sys::SpawnRequest request;
    int code;
    int posixCode;
  };
  std::vector<Case> cases;
  // Each case starts from a request for /bin/true and changes only what the edit touches, so the
  // expected error can be traced to that change.
  auto add = [&](const char* name, auto edit, int code, int posix) {
    sys::SpawnRequest r;
    r.executablePath = "/bin/true";
    r.arguments = {"true"};
    edit(r);
    cases.push_back({name, r, code, posix});
  };
  add("missing executable", [](auto& r) { r.executablePath = "/nonexistent/qb"; }, sys::kSpawnErrorFailed, ENOENT);
  add("no arguments", [](auto& r) { r.arguments.clear(); }, sys::kSpawnErrorInvalidParameters, 0);
  add("no path", [](auto& r) { r.executablePath.clear(); }, sys::kSpawnErrorInvalidParameters, 0);
  add("an image of no known format", [&](auto& r) { r.executablePath = text.string(); }, sys::kSpawnErrorFailed,
      sys::kSpawnPOSIXBadExecutable);
  add("the same, stopped", [&](auto& r) { r.executablePath = text.string(); r.stopped = true; },
      sys::kSpawnErrorFailed, sys::kSpawnPOSIXBadExecutable);
  add("a hash constraint an unsigned file cannot meet",
      [&](auto& r) { r.executablePath = signedNot.string(); r.allowedCodeHashes = std::vector<std::string>{"00ff"}; },
      sys::kSpawnErrorLaunchPrevented, 0);
  add("an unreachable output path", [](auto& r) { r.standardOutPath = "/nonexistent/out"; },
      sys::kSpawnErrorFailed, ENOENT);
  // Injected codes come back unchanged and start nothing: even code 0 is expected with -1 for both
  // the process and its descriptor. Only code 5 is given a POSIX number here.
  for (int code : {0, 1, 2, 3, 4, 5, 6, 7})
    add("injected", [code](auto& r) { r.injectedCode = code; r.injectedPOSIXCode = code == 5 ? 4 : 0; }, code,
        code == 5 ? 4 : 0);
  add("injected POSIX 80", [](auto& r) { r.injectedCode = 5; r.injectedPOSIXCode = 80; }, 5, 80);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sys::SpawnResult result = sys::spawn(c.request);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.posixCode, c.posixCode);
    EXPECT_EQ(result.pid, -1);
    EXPECT_EQ(result.pidfd, -1);
  }
  // No child of the failures is left to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means the test program has no children whatsoever, running or waiting to be reaped.
  // Tests that ran earlier in the same process must therefore have reaped theirs too.
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace

namespace {

TEST(StoppedSpawn, AddressRandomizationIsTurnedOffOnlyWhenAsked) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    TempDir dir;
    const fs::path out = dir.path() / "out";
    sys::SpawnRequest r = shell("cat /proc/self/personality", out);
    r.disableAddressRandomization = disable;
    const sys::SpawnResult result = sys::spawn(r);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(exitStatus(result.pid), 0);
    ::close(result.pidfd);
    // The kernel prints the personality in hexadecimal without a prefix, hence base 16. It is
    // inherited across fork and exec, so cat shows the value its shell was started with.
    const unsigned long persona = std::stoul(readFile(out), nullptr, 16);
    // Only this one flag is compared, because other personality bits may be set by the
    // surroundings.
    EXPECT_EQ((persona & ADDR_NO_RANDOMIZE) != 0, disable);
  }
}

}  // namespace

namespace {

// A "#!" script is run by its interpreter, which reads it through the
// descriptor spawn opened; stopped or not, the script runs whole.
TEST(StoppedSpawn, AScriptRunsThroughItsInterpreter) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    TempDir dir;
    const fs::path script = dir.path() / "tool";
    // The interpreter receives the script's path and then the arguments after the first, so "tool"
    // is dropped and $1 is "first".
    std::ofstream(script) << "#!/bin/sh\necho \"script $1 $GREETING\"\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path out = dir.path() / "out";
    sys::SpawnRequest r;
    r.executablePath = script.string();
    r.arguments = {"tool", "first"};
    r.environment = {"GREETING=hello"};
    r.standardOutPath = out.string();
    r.stopped = stopped;
    const sys::SpawnResult result = sys::spawn(r);
    ASSERT_TRUE(result.ok()) << result.code << "/" << result.posixCode;
    if (stopped) {
      EXPECT_EQ(stateOf(result.pid), 'T');
      // Without the signal the stopped child would never run, and the wait below would not return.
      ASSERT_EQ(::syscall(SYS_pidfd_send_signal, result.pidfd, SIGCONT, nullptr, 0u), 0);
    }
    EXPECT_EQ(exitStatus(result.pid), 0);
    ::close(result.pidfd);
    EXPECT_EQ(readFile(out), "script first hello\n");
  }
}

// Errors come back under the platform's numbers, not Linux's.
TEST(StoppedSpawn, ErrorNumbersAreThePlatforms) {
  TempDir dir;
  sys::SpawnRequest r;
  // A name of 300 bytes is over the usual Linux limit of 255, so opening it fails with
  // ENAMETOOLONG and not with a missing file.
  r.executablePath = (dir.path() / std::string(300, 'x')).string();  // a name too long
  r.arguments = {"x"};
  const sys::SpawnResult result = sys::spawn(r);
  EXPECT_EQ(result.code, sys::kSpawnErrorFailed);
  EXPECT_EQ(result.posixCode, 63) << "ENAMETOOLONG is 63 on the platform, 36 on Linux";
}

}  // namespace

namespace {

// The child of a stopped start holds whichever way it stops (traced at its
// new image, or before exec where tracing is refused): it runs nothing until
// continued, then has exactly its arguments, environment, directory and
// standard descriptors.
TEST(StoppedSpawn, AStoppedStartHoldsAndKeepsWhatTheChildGetsWhereTracingIsRefused) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "tracing refused" : "traced");
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    sys::SpawnRequest r = shell("echo \"$0|$GREETING\"; pwd; env | grep -c '^HOME='; ls /proc/self/fd | wc -l", out);
    r.stopped = true;
    r.tracingRefusedForTesting = refused;
    const sys::SpawnResult result = sys::spawn(r);
    ::close(leaked);
    ASSERT_TRUE(result.ok()) << result.code << "/" << result.posixCode;
    EXPECT_EQ(result.stoppedBeforeExec, refused);
    EXPECT_EQ(stateOf(result.pid), 'T');
    EXPECT_EQ(readFile(out), "");
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, result.pidfd, SIGCONT, nullptr, 0u), 0);
    EXPECT_EQ(exitStatus(result.pid), 0);
    ::close(result.pidfd);
    EXPECT_EQ(readFile(out), "extra argument|hello world\n/\n0\n4\n");
  }
  // Where tracing is refused, the first child (which may not stop before its
  // exec) is gone: nothing is left to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The signal state of the child's new image is what a fork and exec give:
// the launcher's blocked and ignored signals, and none of its handlers
// (the child starts with every signal blocked while it runs on the
// launcher's memory, and gives the mask back before exec).
TEST(StoppedSpawn, TheChildHasTheLaunchersSignalMaskAndIgnoredSignals) {
  struct sigaction ignore {}, caught {}, oldUsr2 {}, oldWinch {};
  ignore.sa_handler = SIG_IGN;
  caught.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &oldUsr2), 0);
  ASSERT_EQ(::sigaction(SIGWINCH, &caught, &oldWinch), 0);
  sigset_t blocked, oldMask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    TempDir dir;
    const fs::path out = dir.path() / "out";
    sys::SpawnRequest r;
    r.executablePath = "/bin/grep";
    r.arguments = {"grep", "-E", "^Sig(Blk|Ign|Cgt):", "/proc/self/status"};
    r.standardOutPath = out.string();
    r.stopped = stopped;
    const sys::SpawnResult result = sys::spawn(r);
    ASSERT_TRUE(result.ok()) << result.code << "/" << result.posixCode;
    if (stopped) {
      ASSERT_EQ(::syscall(SYS_pidfd_send_signal, result.pidfd, SIGCONT, nullptr, 0u), 0);
    }
    EXPECT_EQ(exitStatus(result.pid), 0);
    ::close(result.pidfd);
    std::map<std::string, unsigned long long> masks;
    std::istringstream lines(readFile(out));
    for (std::string line; std::getline(lines, line);)
      masks[line.substr(0, 6)] = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    const auto bit = [](int signal) { return 1ull << (signal - 1); };
    EXPECT_EQ(masks["SigBlk"] & (bit(SIGUSR1) | bit(SIGUSR2) | bit(SIGWINCH) | bit(SIGTERM)), bit(SIGUSR1));
    EXPECT_NE(masks["SigIgn"] & bit(SIGUSR2), 0u);
    EXPECT_EQ(masks["SigIgn"] & bit(SIGWINCH), 0u);
    EXPECT_EQ(masks["SigCgt"] & bit(SIGWINCH), 0u);
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ::sigaction(SIGWINCH, &oldWinch, nullptr);
}

}  // namespace
