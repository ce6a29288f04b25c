/*
 * Starts real child processes and checks that what is bound to an audit token stays tied to the
 * program file running at that moment. The token is taken for an expected file, bindExecutable
 * records the file, and bindSignature then adds what the signature check found. The tests cover a
 * process that moves on to another program, and a signed and an unsigned program.
 */
#include "System/ExecutableBinding.h"

#include "System/WyrTask.h"

#include "Platform/Security/SigningTestSupport.h"
#include "SystemTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using systest::tokenOnceRunning;

// exec keeps the process ID and start time, so the token still names the
// process; the binding tells that it runs another program.
TEST(ExecutableBinding, AProcessThatStartsAnotherProgramNoLongerMatches) {
  testsupport::TempDir dir;
  // The shell blocks on opening this FIFO until the test opens it for writing, so the binding is
  // made before the exec.
  const fs::path go = dir.path() / "go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  systest::Child child("/bin/sh", {"sh", "-c", "read line < '" + go.string() + "'; exec /bin/sleep 30"});
  ASSERT_GT(child.pid(), 0);
  audit_token_t token = tokenOnceRunning(child, fs::canonical("/bin/sh"));
  sys::ExecutableBinding binding = sys::bindExecutable(token);
  ASSERT_TRUE(binding.bound);
  auto process = sys::VerifiedProcess::open(token);
  ASSERT_TRUE(process);
  EXPECT_TRUE(sys::runsBoundFile(*process, binding));

  std::ofstream(go) << "go\n";
  // Asking for /bin/sleep here puts the checks below after the exec; otherwise they could still
  // meet the shell.
  tokenOnceRunning(child, fs::canonical("/bin/sleep"));
  EXPECT_TRUE(sys::VerifiedProcess::open(token)) << "the token still names the process";
  EXPECT_FALSE(sys::runsBoundFile(*process, binding));
  sys::bindSignature(token, binding);
  EXPECT_FALSE(binding.signatureBound) << "a signature is bound only for the bound file";
}

TEST(ExecutableBinding, TheSignatureBoundIsTheOneVerified) {
  signtest::TestTrustStore store;
  kr::Ref<KRDictionaryRef> ents = signtest::entitlements({{"com.example.feature", kKRBooleanTrue}});
  fs::path bundle = signtest::makeBundle(store.dir.path(), "Signed", "com.example.signed", "/bin/sleep");
  ASSERT_EQ(signtest::sign(bundle, store.trusted.privateKeyPEM, "ABCDE12345", ents.get()), 0);
  fs::path plain = store.dir.path() / "plain";
  fs::copy_file("/bin/sleep", plain);

  struct Case {
    const char* name;
    fs::path executable;
    bool signature;
  };
  const Case cases[] = {{"signed", signtest::bundleExecutable(bundle), true}, {"unsigned", plain, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systest::Child child(c.executable, {"sleep", "30"});
    audit_token_t token = tokenOnceRunning(child, c.executable);
    sys::ExecutableBinding binding = sys::bindExecutable(token);
    sys::bindSignature(token, binding);
    // This holds for the unsigned program too: signatureBound tells that the check was made for
    // the bound file, and the optional signature tells whether it found one.
    ASSERT_TRUE(binding.signatureBound);
    ASSERT_EQ(binding.signature.has_value(), c.signature);
    kr::Ref<const sys::Task> task = sys::Task::create(token);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->identity().executable, binding.file);
    if (c.signature) {
      EXPECT_EQ(*binding.signature, task->identity().code.cdhash);
    }
  }
}

}  // namespace
