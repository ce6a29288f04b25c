#include "System/AuditToken.h"

#include "SystemTestSupport.h"
#include "System/SecuritySession.h"
#include "System/VerifiedProcess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>

using namespace systest;

namespace {

// Field 22 of our own stat record, read here independently of the layer.
uint64_t ownStartTime() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::string rest = text.substr(text.rfind(')') + 2);
  uint64_t value = 0;
  int field = 3;
  size_t pos = 0;
  while (field < 22) {
    pos = rest.find(' ', pos) + 1;
    ++field;
  }
  std::sscanf(rest.c_str() + pos, "%" SCNu64, &value);
  return value;
}

uint32_t ownLoginUID() {
  std::ifstream in("/proc/self/loginuid");
  uint64_t value = 0xFFFFFFFF;
  in >> value;
  return uint32_t(value);
}

// X.app/Contents/MacOS/X: a copy of sleep inside a bundle folder.
struct FixtureBundle {
  TempDir dir;
  fs::path bundle = dir.path() / "X.app";
  fs::path executable = bundle / "Contents" / "MacOS" / "X";
  FixtureBundle() {
    fs::create_directories(executable.parent_path());
    std::ofstream(bundle / "Contents" / "Info.plist") << "<plist/>";
    fs::copy_file("/bin/sleep", executable);
  }
};

TEST(AuditToken, OwnTokenHoldsTheKernelsFacts) {
  auto token = sys::auditTokenForSelf();
  ASSERT_TRUE(token);
  EXPECT_EQ(audit_token_to_pid(*token), getpid());
  EXPECT_EQ(audit_token_to_euid(*token), geteuid());
  EXPECT_EQ(audit_token_to_egid(*token), getegid());
  EXPECT_EQ(audit_token_to_ruid(*token), getuid());
  EXPECT_EQ(audit_token_to_rgid(*token), getgid());
  uint32_t login = ownLoginUID();
  EXPECT_EQ(audit_token_to_auid(*token), login == 0xFFFFFFFF ? geteuid() : login);
  EXPECT_EQ(audit_token_to_asid(*token), sys::kernelSessionOf(0));
  EXPECT_NE(audit_token_to_asid(*token), 0u);
  EXPECT_EQ(uint32_t(audit_token_to_pidversion(*token)), sys::processVersion(ownStartTime()));

  // Asked by process ID, or through a socket to ourselves, the token is the same.
  auto byPid = sys::auditTokenForPid(getpid());
  ASSERT_TRUE(byPid);
  EXPECT_TRUE(sys::sameAuditToken(*byPid, *token));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto byPeer = sys::auditTokenForSocketPeer(pair[0]);
  close(pair[0]);
  close(pair[1]);
  ASSERT_TRUE(byPeer);
  EXPECT_TRUE(sys::sameAuditToken(*byPeer, *token));
  EXPECT_TRUE(sys::isAuditTokenProcessAlive(*token));
}

TEST(AuditToken, ForkedChildGetsItsOwnToken) {
  auto parent = sys::auditTokenForSelf();
  ASSERT_TRUE(parent);
  int pipeFDs[2];
  ASSERT_EQ(pipe(pipeFDs), 0);
  pid_t child = fork();
  if (child == 0) {
    // A token before leaving the parent's process session, one after.
    (void)sys::auditTokenForSelf();
    setsid();
    auto token = sys::auditTokenForSelf();
    ssize_t n = token ? write(pipeFDs[1], token->val, sizeof token->val) : 0;
    _exit(n == sizeof token->val ? 0 : 1);
  }
  close(pipeFDs[1]);
  audit_token_t fromChild{};
  ASSERT_EQ(read(pipeFDs[0], fromChild.val, sizeof fromChild.val), ssize_t(sizeof fromChild.val));
  close(pipeFDs[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(audit_token_to_pid(fromChild), child);
  EXPECT_EQ(audit_token_to_euid(fromChild), audit_token_to_euid(*parent));
  // Started later, so its version word comes from its own start time, not the parent's.
  EXPECT_FALSE(sys::sameAuditToken(fromChild, *parent));
  if (ownLoginUID() == 0xFFFFFFFF) {
    // Without an audit session the process session counts, as it is now.
    EXPECT_EQ(audit_token_to_asid(fromChild), sys::kProcessSessionTag | uint32_t(child));
  }
}

TEST(AuditToken, ChildProcessMapsToItsExecutableAndBundle) {
  FixtureBundle fixture;
  Child child(fixture.executable, {"X", "30"});
  ASSERT_GT(child.pid(), 0);
  std::optional<audit_token_t> token;
  // posix_spawn returns once the child runs; it runs sleep's image once exec is done.
  (void)qbtest::waitUntil([&] {
    token = sys::auditTokenForPid(child.pid());
    return token && sys::executablePathForAuditToken(*token) == fixture.executable.string();
  });
  ASSERT_TRUE(token);
  EXPECT_EQ(audit_token_to_pid(*token), child.pid());
  EXPECT_EQ(audit_token_to_euid(*token), geteuid());
  EXPECT_TRUE(sys::isAuditTokenProcessAlive(*token));
  EXPECT_EQ(sys::executablePathForAuditToken(*token), fixture.executable.string());
  EXPECT_EQ(sys::bundlePathForAuditToken(*token), fixture.bundle.string());

  auto process = sys::VerifiedProcess::open(*token);
  ASSERT_TRUE(process);
  int fd = process->openExecutable();
  ASSERT_GE(fd, 0);
  struct stat opened, onDisk;
  ASSERT_EQ(fstat(fd, &opened), 0);
  ASSERT_EQ(stat(fixture.executable.c_str(), &onDisk), 0);
  EXPECT_EQ(opened.st_ino, onDisk.st_ino);
  close(fd);

  // A token whose version word does not match the process's start time, as
  // for a later process that got the same ID, resolves to nothing.
  audit_token_t reused = *token;
  reused.val[sys::kAuditTokenProcessVersion] ^= 1;
  EXPECT_FALSE(sys::isAuditTokenProcessAlive(reused));
  EXPECT_EQ(sys::executablePathForAuditToken(reused), "");
  EXPECT_EQ(sys::bundlePathForAuditToken(reused), "");
  EXPECT_FALSE(sys::VerifiedProcess::open(reused));

  // Exited but not yet reaped: a zombie is not alive and has no executable.
  ASSERT_TRUE(child.killAndAwaitExit());
  EXPECT_FALSE(sys::isAuditTokenProcessAlive(*token));
  EXPECT_EQ(sys::executablePathForAuditToken(*token), "");
  EXPECT_FALSE(sys::auditTokenForPid(child.pid()));
  EXPECT_FALSE(process->running());
  EXPECT_EQ(process->executablePath(), "");
  EXPECT_EQ(process->openExecutable(), -1);

  child.reap();
  EXPECT_FALSE(sys::isAuditTokenProcessAlive(*token));
  EXPECT_EQ(sys::bundlePathForAuditToken(*token), "");
  EXPECT_FALSE(sys::auditTokenForPid(audit_token_to_pid(*token)));
}

TEST(AuditToken, PathThatNoLongerNamesTheRunningFileIsNotReported) {
  // An executable replaced after its start (the path now names another
  // file, perhaps another program's) or deleted must not be reported: facts
  // read from that path would belong to other code.
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    FixtureBundle fixture;
    struct stat original;
    ASSERT_EQ(stat(fixture.executable.c_str(), &original), 0);
    Child child(fixture.executable, {"X", "30"});
    ASSERT_GT(child.pid(), 0);
    std::optional<audit_token_t> token;
    (void)qbtest::waitUntil([&] {
      token = sys::auditTokenForPid(child.pid());
      return token && !sys::executablePathForAuditToken(*token).empty();
    });
    ASSERT_TRUE(token);
    ASSERT_EQ(sys::executablePathForAuditToken(*token), fixture.executable.string());
    if (replace) {
      fs::copy_file("/bin/true", fixture.dir.path() / "other");
      fs::rename(fixture.dir.path() / "other", fixture.executable);
    } else {
      fs::remove(fixture.executable);
    }
    EXPECT_EQ(sys::executablePathForAuditToken(*token), "");
    EXPECT_EQ(sys::bundlePathForAuditToken(*token), "");
    EXPECT_TRUE(sys::isAuditTokenProcessAlive(*token));
    // The running file itself can still be opened.
    auto process = sys::VerifiedProcess::open(*token);
    ASSERT_TRUE(process);
    int fd = process->openExecutable();
    ASSERT_GE(fd, 0);
    struct stat opened;
    ASSERT_EQ(fstat(fd, &opened), 0);
    EXPECT_EQ(opened.st_ino, original.st_ino);
    close(fd);
  }
}

TEST(AuditToken, PeerOfAConnectedSocketIsTheConnectingChild) {
  TempDir dir;
  std::string path = (dir.path() / "s").string();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  pid_t child = fork();
  if (child == 0) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    char c;
    (void)!read(s, &c, 1);  // until the parent hangs up
    _exit(0);
  }
  int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  auto peer = sys::auditTokenForSocketPeer(connection);
  auto byPid = sys::auditTokenForPid(child);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(byPid);
  EXPECT_EQ(audit_token_to_pid(*peer), child);
  EXPECT_TRUE(sys::sameAuditToken(*peer, *byPid));
  EXPECT_TRUE(sys::isAuditTokenProcessAlive(*peer));

  // Once the peer is gone, the connection names no process any more.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(sys::auditTokenForSocketPeer(connection));
  EXPECT_FALSE(sys::isAuditTokenProcessAlive(*peer));
  close(connection);
  close(listener);

  EXPECT_FALSE(sys::auditTokenForSocketPeer(-1));
  int notSocket = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(sys::auditTokenForSocketPeer(notSocket));
  close(notSocket);
}

TEST(AuditToken, AllZeroTokenNamesNoProcess) {
  audit_token_t zero{};
  EXPECT_TRUE(sys::isNullAuditToken(zero));
  EXPECT_FALSE(sys::isAuditTokenProcessAlive(zero));
  EXPECT_EQ(sys::executablePathForAuditToken(zero), "");
  EXPECT_EQ(sys::bundlePathForAuditToken(zero), "");
  EXPECT_FALSE(sys::VerifiedProcess::open(zero));
  EXPECT_FALSE(sys::auditTokenForPid(0));
  EXPECT_FALSE(sys::auditTokenForPid(-1));

  // Only the process ID filled in, ours: a guessed token is not ours.
  auto self = sys::auditTokenForSelf();
  ASSERT_TRUE(self);
  EXPECT_FALSE(sys::isNullAuditToken(*self));
  audit_token_t guessed{};
  guessed.val[sys::kAuditTokenProcessID] = uint32_t(getpid());
  if (self->val[sys::kAuditTokenProcessVersion] != 0) {
    EXPECT_FALSE(sys::isAuditTokenProcessAlive(guessed));
  }
}

}  // namespace
