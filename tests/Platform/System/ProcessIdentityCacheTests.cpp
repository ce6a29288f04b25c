// The identities kept for running processes: they answer again only while
// nothing that verifying them read has changed, and never for another
// process or program.
#include "System/WyrTask.h"

#include "Platform/Security/SigningTestSupport.h"
#include "SystemTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using systest::tokenOnceRunning;

bool hasEntitlement(const audit_token_t& token, const char* name) {
  sys::ProcessIdentity identity = sys::identityForAuditToken(token);
  KRDictionaryRef ents = identity.code.entitlements;
  return ents && KREqual(KRDictionaryGetValue(ents, kr::makeString(name).get()), kKRBooleanTrue);
}

struct Fixture : signtest::TestTrustStore {
  Fixture() { sys::forgetProcessIdentities(); }
  ~Fixture() { sys::forgetProcessIdentities(); }
  // A bundle running a copy of program, signed with the trusted key and the
  // one entitlement given.
  fs::path signedBundle(const std::string& name, const char* entitlement, const fs::path& program = "/bin/sleep") {
    fs::path b = signtest::makeBundle(dir.path(), name, "com.example." + name, program);
    EXPECT_EQ(sign(b, entitlement), 0);
    return b;
  }
  OSStatus sign(const fs::path& bundle, const char* entitlement) {
    auto ents = signtest::entitlements({{entitlement, kKRBooleanTrue}});
    return signtest::sign(bundle, trusted.privateKeyPEM, "ABCDE12345", ents.get());
  }
};

// Each change below alters what a fresh verification finds; the kept answer
// must give way to it.
TEST(ProcessIdentityCache, KeptAnswersFollowWhatVerificationReads) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, const fs::path& bundle)> change;
    bool first, second;  // the entitlements found afterwards
    uint32_t status;
  };
  const Case cases[] = {
      {"nothing changes", [](Fixture&, const fs::path&) {}, true, false, kWyrCodeStatusValid},
      {"signed anew with another entitlement",
       [](Fixture& f, const fs::path& b) { EXPECT_EQ(f.sign(b, "com.example.second"), 0); }, false, true,
       kWyrCodeStatusValid},
      {"its key no longer trusted", [](Fixture& f, const fs::path&) { fs::remove(f.store / "test.pem"); }, false,
       false, 0},
      {"Info.plist changed in place",
       [](Fixture&, const fs::path& b) { std::ofstream(b / "Contents" / "Info.plist", std::ios::app) << " "; }, false,
       false, 0},
      {"signature removed", [](Fixture&, const fs::path& b) { fs::remove_all(b / "Contents" / "_CodeSignature"); },
       false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::path bundle = f.signedBundle("Kept", "com.example.first");
    fs::path exe = signtest::bundleExecutable(bundle);
    systest::Child child(exe, {"sleep", "30"});
    audit_token_t token = tokenOnceRunning(child, exe);
    ASSERT_TRUE(hasEntitlement(token, "com.example.first"));
    c.change(f, bundle);
    sys::ProcessIdentityCacheCounts before = sys::processIdentityCacheCounts();
    EXPECT_EQ(hasEntitlement(token, "com.example.first"), c.first);
    EXPECT_EQ(hasEntitlement(token, "com.example.second"), c.second);
    auto task = kr::adopt(WyrTaskCreateWithAuditToken(nullptr, token));
    EXPECT_EQ(WyrTaskGetCodeSignStatus(task), c.status);
    sys::ProcessIdentityCacheCounts after = sys::processIdentityCacheCounts();
    if (std::string_view(c.name) == "nothing changes") {
      EXPECT_EQ(after.misses, before.misses) << "an unchanged process is answered from what was kept";
      EXPECT_EQ(after.hits, before.hits + 3);
    } else {
      EXPECT_GT(after.misses, before.misses);
    }
  }
}

// exec keeps the process ID and start time, so the token stays the same; the
// kept identity of the first program must not speak for the second.
TEST(ProcessIdentityCache, AProcessThatStartsAnotherProgramIsVerifiedAgain) {
  Fixture f;
  fs::path second = signtest::bundleExecutable(f.signedBundle("Second", "com.example.second"));
  fs::path shell = signtest::bundleExecutable(f.signedBundle("Shell", "com.example.first", fs::canonical("/bin/sh")));
  const fs::path go = f.dir.path() / "go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  systest::Child child(shell, {"sh", "-c", "read line < '" + go.string() + "'; exec '" + second.string() + "' 30"});
  audit_token_t token = tokenOnceRunning(child, shell);
  ASSERT_TRUE(hasEntitlement(token, "com.example.first"));
  ASSERT_TRUE(hasEntitlement(token, "com.example.first"));

  std::ofstream(go) << "go\n";
  audit_token_t after = tokenOnceRunning(child, second);
  ASSERT_TRUE(sys::sameAuditToken(token, after));
  EXPECT_FALSE(hasEntitlement(token, "com.example.first"));
  EXPECT_TRUE(hasEntitlement(token, "com.example.second"));
  EXPECT_EQ(sys::identityForAuditToken(token).executablePath, second.string());
}

// A kept identity never answers for a process that has gone, nor for a token
// that names its process ID with another start time (a recycled ID).
TEST(ProcessIdentityCache, GoneAndRecycledProcessesGetNothing) {
  Fixture f;
  fs::path exe = signtest::bundleExecutable(f.signedBundle("Gone", "com.example.first"));
  systest::Child child(exe, {"sleep", "30"});
  audit_token_t token = tokenOnceRunning(child, exe);
  ASSERT_TRUE(hasEntitlement(token, "com.example.first"));
  ASSERT_EQ(sys::processIdentityCacheCounts().entries, 1u);

  audit_token_t recycled = token;
  recycled.val[sys::kAuditTokenProcessVersion] += 1;
  EXPECT_EQ(sys::identityForAuditToken(recycled).status, errWyrCSNoSuchCode);
  EXPECT_FALSE(kr::adopt(WyrTaskCreateWithAuditToken(nullptr, recycled)));
  EXPECT_TRUE(hasEntitlement(token, "com.example.first")) << "the real process keeps its entry";

  ASSERT_TRUE(child.killAndAwaitExit());
  EXPECT_EQ(sys::identityForAuditToken(token).status, errWyrCSNoSuchCode);
  EXPECT_EQ(sys::processIdentityCacheCounts().entries, 0u) << "a gone process's entry is dropped";
}

// The cache holds a bounded number of processes; the one used least recently
// gives way and is verified again when asked about.
TEST(ProcessIdentityCache, TheLeastRecentlyUsedGivesWay) {
  Fixture f;
  std::vector<std::unique_ptr<systest::Child>> children;
  std::vector<audit_token_t> tokens;
  for (size_t i = 0; i <= sys::kProcessIdentityCacheCapacity; ++i) {
    children.push_back(std::make_unique<systest::Child>("/bin/sleep", std::vector<std::string>{"sleep", "30"}));
    tokens.push_back(tokenOnceRunning(*children.back(), fs::canonical("/bin/sleep")));
  }
  for (size_t i = 0; i < sys::kProcessIdentityCacheCapacity; ++i)
    ASSERT_EQ(sys::identityForAuditToken(tokens[i]).status, errWyrCSUnsigned);
  EXPECT_EQ(sys::processIdentityCacheCounts().entries, sys::kProcessIdentityCacheCapacity);
  // The first is used again, so the second is now the least recent.
  ASSERT_EQ(sys::identityForAuditToken(tokens[0]).status, errWyrCSUnsigned);
  ASSERT_EQ(sys::identityForAuditToken(tokens.back()).status, errWyrCSUnsigned);
  EXPECT_EQ(sys::processIdentityCacheCounts().entries, sys::kProcessIdentityCacheCapacity);

  sys::ProcessIdentityCacheCounts before = sys::processIdentityCacheCounts();
  EXPECT_EQ(sys::identityForAuditToken(tokens[0]).status, errWyrCSUnsigned);
  EXPECT_EQ(sys::processIdentityCacheCounts().hits, before.hits + 1) << "the first was kept";
  EXPECT_EQ(sys::identityForAuditToken(tokens[1]).status, errWyrCSUnsigned);
  EXPECT_EQ(sys::processIdentityCacheCounts().misses, before.misses + 1) << "the second gave way";
}

// Threads asking about several processes at once, while the cache is cleared
// under them, each get the answer of the process asked about.
TEST(ProcessIdentityCache, ThreadsGetTheAnswersOfTheirOwnProcesses) {
  Fixture f;
  fs::path first = signtest::bundleExecutable(f.signedBundle("First", "com.example.first"));
  fs::path second = signtest::bundleExecutable(f.signedBundle("Second", "com.example.second"));
  systest::Child a(first, {"sleep", "30"}), b(second, {"sleep", "30"});
  const audit_token_t tokens[] = {tokenOnceRunning(a, first), tokenOnceRunning(b, second)};
  const char* const names[] = {"com.example.first", "com.example.second"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        int which = (t + i) % 2;
        if (!hasEntitlement(tokens[which], names[which]) || hasEntitlement(tokens[which], names[1 - which]))
          ++wrong;
        if (t == 0 && i % 20 == 0) sys::forgetProcessIdentities();
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A process's checks of its own unsigned program go on in other threads while
// it exits: they read stat facts only, so the exit handlers of the libraries
// a signature check would use (already run by then) are never reached.
TEST(ProcessIdentityCache, ChecksWhileTheProcessExitsEndCleanly) {
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sys::forgetProcessIdentities();
      const std::optional<audit_token_t> self = sys::auditTokenForSelf();
      if (!self) ::_exit(3);
      static std::atomic<bool> exiting{false};
      std::atexit([] { exiting = true; });
      for (int i = 0; i < 2; ++i)
        std::thread([token = *self] {
          while (!exiting) std::this_thread::yield();
          for (;;) sys::identityForAuditToken(token);
        }).detach();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": " << (WIFSIGNALED(status) ? "signal " : "status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
}

}  // namespace
