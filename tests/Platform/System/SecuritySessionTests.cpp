/*
 * Checks which session and attributes SessionGetInfo reports, and which source wins: the kernel,
 * the two configuration variables or the display variables. Tests that ask within this process
 * first clear those variables, as the shell that started them may have set some. The privilege
 * test instead starts this program again in a role that prints what it sees, once normally and
 * once privileged.
 */
#include "System/SecuritySession.h"

#include "SystemTestSupport.h"
#include "Support/RunSelf.h"
#include "System/AuditToken.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace systest;

namespace {

// Isolates a test from the environment it was started in.
struct CleanSessionEnvironment {
  ScopedEnv session{"QB_SECURITY_SESSION", nullptr};
  ScopedEnv attributes{"QB_SECURITY_SESSION_ATTRIBUTES", nullptr};
  ScopedEnv display{"DISPLAY", nullptr};
  ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
};

// A file that cannot be opened leaves the preset value, so it counts as no login.
uint32_t loginUID() {
  std::ifstream in("/proc/self/loginuid");
  uint64_t value = 0xFFFFFFFF;
  in >> value;
  return uint32_t(value);
}

// 0xFFFFFFFF is -1 as an unsigned user ID, which the kernel shows for a process without a login.
bool hasLogin() { return loginUID() != 0xFFFFFFFF; }

TEST(SecuritySession, ConfiguredSessionIDAndItsLimits) {
  CleanSessionEnvironment clean;
  const uint32_t kernel = sys::kernelSessionOf(0);
  // Accepted values are plain decimal numbers from 1 to 2147483647. Zero, a sign, a leading space,
  // trailing letters or an empty text all fall back to the kernel's session rather than causing an
  // error.
  const std::pair<const char*, uint32_t> cases[] = {
      {"100257", 100257},   {"1", 1},            {"2147483647", 2147483647},
      {"0", kernel},        {"-1", kernel},      {"2147483648", kernel},  // would read as a negative session
      {"4294967295", kernel}, {"", kernel},      {"12ab", kernel},  {" 7", kernel},
  };
  for (auto [value, expected] : cases) {
    SCOPED_TRACE(value);
    ScopedEnv configured("QB_SECURITY_SESSION", value);
    SessionIdentifier id = 0;
    ASSERT_EQ(SessionGetInfo(kSessionCaller, &id, nullptr), 0);
    EXPECT_EQ(id, expected);
  }
}

TEST(SecuritySession, KernelSessionIsNeverZeroAndTokensIgnoreTheEnvironment) {
  CleanSessionEnvironment clean;
  uint32_t kernel = sys::kernelSessionOf(0);
  EXPECT_NE(kernel, 0u);
  EXPECT_LE(kernel, 0x7FFFFFFFu);
  SessionIdentifier id = 0;
  ASSERT_EQ(SessionGetInfo(kSessionCaller, &id, nullptr), 0);
  EXPECT_EQ(id, kernel);

  // From here SessionGetInfo would answer 100257, yet the audit token must still carry the
  // kernel's session.
  ScopedEnv configured("QB_SECURITY_SESSION", "100257");
  auto token = sys::auditTokenForSelf();
  ASSERT_TRUE(token);
  EXPECT_EQ(audit_token_to_asid(*token), kernel);
}

TEST(SecuritySession, NewProcessSessionIsAnotherSecuritySessionWithoutLogins) {
  CleanSessionEnvironment clean;
  if (hasLogin()) GTEST_SKIP() << "this process has an audit session, which setsid keeps";
  int pipeFDs[2];
  ASSERT_EQ(pipe(pipeFDs), 0);
  pid_t child = fork();
  if (child == 0) {
    // Makes the child the leader of a new session whose ID is its own process ID, which is why the
    // expected value below is built from child.
    setsid();
    SessionIdentifier id = 0;
    if (SessionGetInfo(kSessionCaller, &id, nullptr) != 0) _exit(1);
    // Leaves through _exit, so the copy of the test program neither runs exit handlers nor flushes
    // output buffered before the fork.
    _exit(write(pipeFDs[1], &id, sizeof id) == sizeof id ? 0 : 1);
  }
  // With the parent's writing end closed, the read below returns 0 if the child dies without
  // writing, instead of blocking.
  close(pipeFDs[1]);
  SessionIdentifier childID = 0, ownID = 0;
  ASSERT_EQ(read(pipeFDs[0], &childID, sizeof childID), ssize_t(sizeof childID));
  close(pipeFDs[0]);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(SessionGetInfo(kSessionCaller, &ownID, nullptr), 0);
  EXPECT_EQ(childID, sys::kProcessSessionTag | uint32_t(child));
  EXPECT_NE(childID, ownID);
}

TEST(SecuritySession, Attributes) {
  CleanSessionEnvironment clean;
  SessionAttributeBits bits = 0;
  ASSERT_EQ(SessionGetInfo(kSessionCaller, nullptr, &bits), 0);
  EXPECT_EQ(bits & kSessionHasGraphicAccess, 0u);
  // No login, or root's, is the root session.
  bool root = !hasLogin() || loginUID() == 0;
  EXPECT_EQ((bits & kSessionIsRoot) != 0, root);

  // Either variable is enough for graphic access, but only with a value: an empty one counts as no
  // display.
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    SCOPED_TRACE(variable);
    {
      ScopedEnv display(variable, ":0");
      ASSERT_EQ(SessionGetInfo(kSessionCaller, nullptr, &bits), 0);
      EXPECT_NE(bits & kSessionHasGraphicAccess, 0u);
    }
    ScopedEnv empty(variable, "");
    ASSERT_EQ(SessionGetInfo(kSessionCaller, nullptr, &bits), 0);
    EXPECT_EQ(bits & kSessionHasGraphicAccess, 0u);
  }

  // The configured attributes replace both bits; other bits are dropped; a
  // malformed value is not a configuration.
  ScopedEnv display("DISPLAY", ":0");
  // With DISPLAY set, the values 0 and 1 show that a configuration can also take the graphic bit
  // away. 0x11 is 16 for graphic access plus 1 for root, and 0xFFFF shrinks to the same two bits.
  const std::pair<const char*, SessionAttributeBits> configured[] = {
      {"0", 0}, {"16", kSessionHasGraphicAccess}, {"0x11", kSessionIsRoot | kSessionHasGraphicAccess},
      {"0xFFFF", kSessionIsRoot | kSessionHasGraphicAccess}, {"1", kSessionIsRoot},
  };
  for (auto [value, expected] : configured) {
    SCOPED_TRACE(value);
    ScopedEnv attributes("QB_SECURITY_SESSION_ATTRIBUTES", value);
    ASSERT_EQ(SessionGetInfo(kSessionCaller, nullptr, &bits), 0);
    EXPECT_EQ(bits, expected);
  }
  ScopedEnv malformed("QB_SECURITY_SESSION_ATTRIBUTES", "lots");
  ASSERT_EQ(SessionGetInfo(kSessionCaller, nullptr, &bits), 0);
  // DISPLAY is still ":0", so the computed graphic bit is back once the value cannot be parsed.
  EXPECT_NE(bits & kSessionHasGraphicAccess, 0u);
}

QB_TEST_ROLE_MAIN(sessionInfo) {
  qbtest::sayExecutionMode();
  SessionIdentifier id = 0;
  SessionAttributeBits attributes = 0;
  if (SessionGetInfo(kSessionCaller, &id, &attributes) != 0) return 1;
  // Prints words in place of the numbers, since the kernel's session differs between machines and
  // the expected output must not.
  qbtest::say(std::string("session ") + (id == 100257 ? "configured" : "the kernel's") + ", attributes " +
              (attributes == kSessionHasGraphicAccess ? "configured" : "computed") + "\n");
  return 0;
}

TEST(SecuritySession, APrivilegedProgramIgnoresTheConfiguredSession) {
  // Computed attributes never equal graphic access alone without a display.
  const std::vector<std::string> env = {"QB_TEST_ROLE=sessionInfo", "QB_SECURITY_SESSION=100257",
                                        "QB_SECURITY_SESSION_ATTRIBUTES=16", "DISPLAY=", "WAYLAND_DISPLAY="};
  // An ordinary process honours both variables. This run is the control for the privileged one,
  // which gets the same environment.
  EXPECT_EQ(qbtest::runSelf(env).output, "secure 0\nsession configured, attributes configured\n");

  std::string whyNot;
  auto privileged = qbtest::runPrivileged(env, 65534, whyNot);
  // Not every machine permits a privileged start, so the test then skips with the reason.
  if (!privileged) GTEST_SKIP() << whyNot;
  EXPECT_EQ(privileged->output, "secure 1\nsession the kernel's, attributes computed\n");
}

TEST(SecuritySession, OnlyTheCallersSessionIsKnown) {
  CleanSessionEnvironment clean;
  ScopedEnv configured("QB_SECURITY_SESSION", "100257");
  SessionIdentifier id = 0;
  // The caller's own session may also be named by its number; any other number, even the next one,
  // is unknown.
  EXPECT_EQ(SessionGetInfo(100257, &id, nullptr), 0);
  EXPECT_EQ(id, 100257u);
  EXPECT_EQ(SessionGetInfo(100258, &id, nullptr), kSessionUnknownError);
  EXPECT_EQ(SessionGetInfo(kSessionNone, &id, nullptr), kSessionUnknownError);
  // Both results are optional, and asking for neither still succeeds.
  EXPECT_EQ(SessionGetInfo(kSessionCaller, nullptr, nullptr), 0);
}

}  // namespace
