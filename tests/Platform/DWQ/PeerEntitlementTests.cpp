// The entitlements a service grants its peer: those of the program the peer
// ran when it connected, and only as far as the peer is that program's. A
// signed copy of this test program, with an entitlement, is run in the ways
// a user can run it (as itself, with a library of the user's loaded into it,
// with more rights than its user, or handed a connection that another
// program made) against a root service and against the user's own instance.
#include <unistd.h>
#include "DWQ/DWQ.h"
#include "DWQ/DWQWire.h"

#include "Platform/Security/SigningTestSupport.h"
#include "RawPeer.h"
#include "ServiceTest.h"
#include "Support/OtherUser.h"
#include "Support/RunSelf.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <fstream>

using namespace dwqtest;

namespace {

namespace fs = std::filesystem;

constexpr char kEntitlement[] = "com.example.feature";
constexpr uid_t kUser = 65534;

// ---- The client's roles ----------------------------------------------------------------

// One request and its reply over a connected socket, by hand (a role may run
// where DWQ's own folders cannot be found: in secure-execution mode the
// environment that moves them is ignored).
std::string describeEntitlement(dwq_object_t reply) {
  return "present " + std::to_string(dwq_dictionary_get_bool(reply, "present")) + " grant " +
         std::to_string(dwq_dictionary_get_int64(reply, "grant")) + " user " +
         std::to_string(dwq_dictionary_get_bool(reply, "user")) + " shared " +
         std::to_string(dwq_dictionary_get_bool(reply, "shared_state"));
}

std::string ask(int fd, dwq_object_t request, std::string (*describe)(dwq_object_t reply) = &describeEntitlement) {
  if (!writeAll(fd, frameBytes(request, dwq::wire::kFrameWantsReply, 1))) return "closed";
  dwq::wire::FrameAssembler assembler;
  for (;;) {
    dwq::wire::FrameAssembler::Frame frame;
    auto result = assembler.next(frame, nullptr);
    // The service's hello comes first on a new connection.
    if (result == dwq::wire::FrameAssembler::Result::Frame && (frame.header.flags & dwq::wire::kFrameHello)) continue;
    if (result == dwq::wire::FrameAssembler::Result::Frame) return describe(frame.body.get());
    if (result == dwq::wire::FrameAssembler::Result::Malformed) return "malformed";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "no reply";
    size_t room = 0;
    uint8_t* space = assembler.prepare(65536, &room);
    ssize_t n = ::recv(fd, space, room, 0);
    if (n <= 0) return "closed";
    assembler.commit(size_t(n));
  }
}

std::string askEntitlement(int fd) {
  dwq_object_t request = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(request, "op", "entitlement");
  dwq_dictionary_set_string(request, "name", kEntitlement);
  std::string answer = ask(fd, request);
  dwq_release(request);
  return answer;
}

// Whether the service keeps a value for this program ("kept 0|1").
std::string askBound(int fd) {
  dwq_object_t request = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(request, "op", "bound");
  std::string answer = ask(fd, request, [](dwq_object_t reply) {
    return "kept " + std::to_string(dwq_dictionary_get_bool(reply, "kept"));
  });
  dwq_release(request);
  return answer;
}

// Whether the service finds this program sandboxed ("sandboxed 1|0|-1").
std::string askSandbox(int fd) {
  dwq_object_t request = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(request, "op", "sandbox");
  std::string answer = ask(fd, request, [](dwq_object_t reply) {
    return "sandboxed " + std::to_string(dwq_dictionary_get_int64(reply, "sandboxed"));
  });
  dwq_release(request);
  return answer;
}

// A connection to DWQ_TEST_SOCKET that survives exec, once the service has
// answered on it (so it is bound to this program); -1 when there is none.
int connectAndGreet() {
  RawPeer* peer = new RawPeer(std::getenv("DWQ_TEST_SOCKET"));  // kept open for the process
  if (!peer->connected()) return -1;
  ::fcntl(peer->fd(), F_SETFL, 0);
  ::fcntl(peer->fd(), F_SETFD, 0);
  dwq_object_t echo = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(echo, "op", "echo");
  std::string greeted = ask(peer->fd(), echo);
  dwq_release(echo);
  return greeted.rfind("present", 0) == 0 ? peer->fd() : -1;
}

// Runs the signed tool (DWQ_TEST_SIGNED_TOOL) in `role` in this process.
[[noreturn]] void execSignedTool(const char* role) {
  ::setenv("QB_TEST_ROLE", role, 1);
  char name[] = "tool";
  char* argv[] = {name, nullptr};
  ::execve(std::getenv("DWQ_TEST_SIGNED_TOOL"), argv, environ);
  _exit(122);
}

// Asks for the entitlement, on the inherited connection DWQ_TEST_FD or on a
// new one.
QB_TEST_ROLE_MAIN(entitlementClient) {
  const char* inherited = std::getenv("DWQ_TEST_FD");
  if (inherited) {
    qbtest::say(askEntitlement(std::atoi(inherited)) + "\n");
    return 0;
  }
  RawPeer peer(std::getenv("DWQ_TEST_SOCKET"));
  if (!peer.connected()) return 101;
  ::fcntl(peer.fd(), F_SETFL, 0);
  qbtest::say(askEntitlement(peer.fd()) + "\n");
  return 0;
}

// Connects, then runs the signed tool, which asks on the connection it
// inherited.
QB_TEST_ROLE_MAIN(execClient) {
  int fd = connectAndGreet();
  if (fd < 0) return 101;
  ::setenv("DWQ_TEST_FD", std::to_string(fd).c_str(), 1);
  execSignedTool("entitlementClient");
}

// Connects and forks; this process runs the signed tool, and the child,
// once it does, asks on the connection they share.
QB_TEST_ROLE_MAIN(forkExecClient) {
  int fd = connectAndGreet();
  if (fd < 0) return 101;
  const std::string tool = std::getenv("DWQ_TEST_SIGNED_TOOL");
  pid_t child = ::fork();
  if (child == 0) {
    const std::string parentExe = "/proc/" + std::to_string(::getppid()) + "/exe";
    (void)qbtest::waitUntil([&] {
      std::error_code ec;
      return fs::read_symlink(parentExe, ec) == tool;
    });
    qbtest::say(askEntitlement(fd) + "\n");
    _exit(0);
  }
  execSignedTool("awaitChild");
}

// Asks `question` twice on one connection, then runs the unsigned program
// (DWQ_TEST_UNSIGNED_TOOL) in `role`, which asks on the connection it
// inherited.
int askTwiceThenExecUnsigned(std::string (*question)(int fd), const char* role) {
  RawPeer* peer = new RawPeer(std::getenv("DWQ_TEST_SOCKET"));  // kept open across exec
  if (!peer->connected()) return 101;
  ::fcntl(peer->fd(), F_SETFL, 0);
  ::fcntl(peer->fd(), F_SETFD, 0);
  qbtest::say(question(peer->fd()) + "\n");
  qbtest::say(question(peer->fd()) + "\n");
  ::setenv("DWQ_TEST_FD", std::to_string(peer->fd()).c_str(), 1);
  ::setenv("QB_TEST_ROLE", role, 1);
  char name[] = "unsigned";
  char* argv[] = {name, nullptr};
  ::execve(std::getenv("DWQ_TEST_UNSIGNED_TOOL"), argv, environ);
  _exit(122);
}

// The entitlement, twice, then in the unsigned program: what was verified
// for the first program must not answer for the second.
QB_TEST_ROLE_MAIN(askTwiceThenExecClient) { return askTwiceThenExecUnsigned(&askEntitlement, "entitlementClient"); }

// "bound" twice, then in the unsigned program.
QB_TEST_ROLE_MAIN(boundTwiceThenExecClient) { return askTwiceThenExecUnsigned(&askBound, "boundClient"); }

QB_TEST_ROLE_MAIN(boundClient) {
  qbtest::say(askBound(std::atoi(std::getenv("DWQ_TEST_FD"))) + "\n");
  return 0;
}

// "sandbox" twice, then in the unsigned program.
QB_TEST_ROLE_MAIN(sandboxTwiceThenExecClient) { return askTwiceThenExecUnsigned(&askSandbox, "sandboxClient"); }

// "sandbox" twice as the unsigned program, then in the signed tool
// (DWQ_TEST_SIGNED_TOOL) on the same connection.
QB_TEST_ROLE_MAIN(sandboxTwiceThenExecSignedClient) {
  RawPeer* peer = new RawPeer(std::getenv("DWQ_TEST_SOCKET"));  // kept open across exec
  if (!peer->connected()) return 101;
  ::fcntl(peer->fd(), F_SETFL, 0);
  ::fcntl(peer->fd(), F_SETFD, 0);
  qbtest::say(askSandbox(peer->fd()) + "\n");
  qbtest::say(askSandbox(peer->fd()) + "\n");
  ::setenv("DWQ_TEST_FD", std::to_string(peer->fd()).c_str(), 1);
  execSignedTool("sandboxClient");
}

QB_TEST_ROLE_MAIN(sandboxClient) {
  qbtest::say(askSandbox(std::atoi(std::getenv("DWQ_TEST_FD"))) + "\n");
  return 0;
}

QB_TEST_ROLE_MAIN(awaitChild) {
  int status = 0;
  ::wait(&status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 120;
}

// ---- The tests -------------------------------------------------------------------------

class DWQPeerEntitlements : public ServiceTest {
 protected:
  DWQPeerEntitlements() {
    // Every user reaches the trust store (a user's own instance reads it),
    // the tools and the user's library.
    chmod(store_.dir.path().c_str(), 0755);
    chmod(tools_.path().c_str(), 0755);
  }

  // A signed copy of this program with the entitlement; with `capability`,
  // one that the kernel runs with a capability, in secure-execution mode.
  fs::path signedTool(const std::string& name, bool capability, const char* entitlement = kEntitlement) {
    fs::path tool = tools_.path() / name;
    fs::copy_file("/proc/self/exe", tool);
    kr::Ref<KRDictionaryRef> ents = signtest::entitlements({{entitlement, kKRBooleanTrue}});
    EXPECT_EQ(signtest::sign(tool, store_.trusted.privateKeyPEM, "ABCDE12345", ents.get()), 0);
    chmod(tool.c_str(), 0755);
    if (capability) {
      // Version 2 of the file-capability record: effective, CAP_NET_BIND_SERVICE permitted.
      const uint32_t record[5] = {0x02000000 | 1, 1u << 10, 0, 0, 0};
      if (setxattr(tool.c_str(), "security.capability", record, sizeof record, 0) != 0) return {};
    }
    return tool;
  }

  // A copy, owned by `uid`, of a library this program loads anyway.
  fs::path usersLibrary(uid_t uid) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      size_t at = line.find('/');
      if (at == std::string::npos || line.find("/libm.so") == std::string::npos) continue;
      fs::path library = tools_.path() / ("user-" + std::to_string(uid));
      fs::create_directories(library);
      chown(library.c_str(), uid, uid);
      library /= "libm.so.6";
      fs::copy_file(line.substr(at), library);
      chown(library.c_str(), uid, uid);
      return library;
    }
    return {};
  }

  signtest::TestTrustStore store_;
  testsupport::TempDir tools_;
};

TEST_F(DWQPeerEntitlements, AreThoseOfTheProgramThatConnectedAndOnlyAsFarAsItIsThatPrograms) {
  QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(kUser);
  QB_SKIP_UNLESS_USER_CAN_REACH(kUser, dir_.path().string());
  QB_SKIP_UNLESS_USER_CAN_REACH(kUser, tools_.path().string());
  const fs::path tool = signedTool("tool", false);
  const fs::path capable = signedTool("capable-tool", true);
  const fs::path library = usersLibrary(kUser);
  ASSERT_FALSE(library.empty());
  struct statvfs volume {};
  const bool capabilities =
      !capable.empty() && statvfs(tools_.path().c_str(), &volume) == 0 && !(volume.f_flag & ST_NOSUID);

  enum Service { kSystem, kUsersOwn };
  struct Case {
    const char* name;
    Service service;
    const char* role;
    fs::path executable;  // what the client process starts as
    std::optional<uid_t> user;
    std::vector<std::string> env;
    std::string answer;  // one line per question
  };
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // A sanitizer runtime, where this program has one, would refuse to run
  // behind a preloaded library.
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  const std::string preloadAllowed =
      std::string("ASAN_OPTIONS=") + (sanitizerOptions ? std::string(sanitizerOptions) + ":" : "") +
      "verify_asan_link_order=0";
  // What the service answers: whether the plain look-up gives the value,
  // the grant (0 refused, 1 the user's claim, 2 granted), whether that
  // allows a request within the user's reach, and whether the peer may
  // change shared state.
  const char* const granted = "present 1 grant 2 user 1 shared 1";
  const char* const claimed = "present 0 grant 1 user 1 shared 0";
  const char* const refused = "present 0 grant 0 user 0 shared 0";
  const std::string claimedTwiceThenRefused = std::string(claimed) + "\n" + claimed + "\n" + refused;
  const std::string grantedTwiceThenRefused = std::string(granted) + "\n" + granted + "\n" + refused;
  const Case cases[] = {
      {"the signed tool run by root", kSystem, "entitlementClient", tool, std::nullopt, {}, granted},
      {"the signed tool run by a user", kSystem, "entitlementClient", tool, kUser, {}, claimed},
      {"the signed tool with the user's library loaded", kSystem, "entitlementClient", tool, kUser,
       {"LD_PRELOAD=" + library.string(), preloadAllowed}, claimed},
      {"the signed tool given a capability", kSystem, "entitlementClient", capable, kUser, {}, granted},
      {"an unsigned program", kSystem, "entitlementClient", self, kUser, {}, refused},
      {"a child of a process that ran the signed tool after connecting", kSystem, "forkExecClient", self, kUser, {},
       "closed"},
      {"the signed tool on a connection an unsigned program made", kSystem, "execClient", self, kUser, {}, refused},
      {"the signed tool on a connection an unsigned program of root made", kSystem, "execClient", self,
       std::nullopt, {}, refused},
      {"the signed tool asking twice, then an unsigned program it starts on the same connection", kSystem,
       "askTwiceThenExecClient", tool, kUser, {}, claimedTwiceThenRefused},
      {"the same, run by root", kSystem, "askTwiceThenExecClient", tool, std::nullopt, {}, grantedTwiceThenRefused},
      {"the signed tool run by a user, in that user's own instance", kUsersOwn, "entitlementClient", tool, kUser, {},
       "present 1 grant 1 user 1 shared 1"},
  };
  chmod(dir_.path().c_str(), 01777);  // the user makes its own folder inside
  ServerProcess system("server", service_, DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED);
  ASSERT_TRUE(system.ready());
  ServerProcess usersOwn("server", service_, 0, kUser);
  ASSERT_TRUE(usersOwn.ready());
  const std::string sockets[] = {serviceSocketPath(service_, true),
                                 dwq::userServiceLocation(kUser).folder + "/" + dwq::serviceFileName(service_)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.executable == capable && !capabilities) continue;  // no file capabilities here
    std::vector<std::string> env = {"QB_TEST_ROLE=" + std::string(c.role),
                                    "DWQ_TEST_SOCKET=" + sockets[c.service],
                                    "DWQ_TEST_SIGNED_TOOL=" + tool.string(),
                                    "DWQ_TEST_UNSIGNED_TOOL=" + self.string()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    qbtest::RoleOutcome outcome = qbtest::runSelf(env, c.user, c.executable.string());
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
    EXPECT_EQ(outcome.output, c.answer + "\n");
  }
}

// A value kept for the peer's program answers while the peer runs that
// program, and not once it has started another on the same connection.
TEST_F(DWQPeerEntitlements, AValueKeptForThePeersProgramEndsWhenItRunsAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server listens as the system instance, in the system's folder of services, which is root's";
  const fs::path tool = signedTool("tool", false);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ServerProcess system("server", service_, DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED);
  ASSERT_TRUE(system.ready());
  qbtest::RoleOutcome outcome =
      qbtest::runSelf({"QB_TEST_ROLE=boundTwiceThenExecClient", "DWQ_TEST_SOCKET=" + serviceSocketPath(service_, true),
                       "DWQ_TEST_UNSIGNED_TOOL=" + self.string()},
                      std::nullopt, tool.string());
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "kept 0\nkept 1\nkept 0\n");
}

// The peer's sandbox is judged by the profile kept with the program it was
// verified for, and judged again once it runs another program on the same
// connection.
TEST_F(DWQPeerEntitlements, ThePeersSandboxIsThatOfTheProgramItRunsNow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server listens as the system instance, in the system's folder of services, which is root's";
  const fs::path tool = signedTool("sandboxed-tool", false, "com.orvane.security.app-sandbox");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ServerProcess system("server", service_, DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED);
  ASSERT_TRUE(system.ready());
  const struct {
    const char* role;
    fs::path executable;
    const char* answer;
  } cases[] = {
      {"sandboxTwiceThenExecClient", tool, "sandboxed 1\nsandboxed 1\nsandboxed 0\n"},
      {"sandboxTwiceThenExecSignedClient", self, "sandboxed 0\nsandboxed 0\nsandboxed 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    qbtest::RoleOutcome outcome = qbtest::runSelf(
        {"QB_TEST_ROLE=" + std::string(c.role), "DWQ_TEST_SOCKET=" + serviceSocketPath(service_, true),
         "DWQ_TEST_SIGNED_TOOL=" + tool.string(), "DWQ_TEST_UNSIGNED_TOOL=" + self.string()},
        std::nullopt, c.executable.string());
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
    EXPECT_EQ(outcome.output, c.answer);
  }
}

}  // namespace
