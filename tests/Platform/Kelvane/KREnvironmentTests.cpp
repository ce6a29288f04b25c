// Reading the environment: one reader for every platform layer, which a
// privileged program's caller cannot steer.
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRPlaces.h"

#include "Support/EnvironmentReaders.h"
#include "Support/RunSelf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs in the child process that the test below starts, chosen by QB_TEST_ROLE. The test compares
// the whole output, so the lines and their order here must match its expected strings.
QB_TEST_ROLE_MAIN(environmentReader) {
  qbtest::sayExecutionMode();
  const char* value = kr::environment::value("QB_TEST_VARIABLE");
  qbtest::say(std::string("variable ") + (value ? value : "(none)") + "\n");
  qbtest::say("root " + kr::places::temporaryDirectory() + "\n");
  return 0;
}

TEST(KREnvironment, APrivilegedProgramIgnoresItsCallersVariables) {
  const std::vector<std::string> env = {"QB_TEST_ROLE=environmentReader", "QB_TEST_VARIABLE=from the caller",
                                        "QB_ROOT=/elsewhere", "TMPDIR="};
  // The plain run proves that both variables take effect when allowed: QB_ROOT turns the temporary
  // directory into /elsewhere/tmp. Without it, their absence from the privileged run could just
  // mean that they never arrived.
  qbtest::RoleOutcome plain = qbtest::runSelf(env);
  EXPECT_EQ(plain.output, "secure 0\nvariable from the caller\nroot /elsewhere/tmp\n");

  std::string whyNot;
  // An empty result means that no privileged run could be made here; the test is then skipped with
  // the reason, after the plain half has been checked.
  auto privileged = qbtest::runPrivileged(env, 65534, whyNot);
  if (!privileged) GTEST_SKIP() << whyNot;
  EXPECT_EQ(privileged->exitStatus, 0);
  EXPECT_EQ(privileged->output, "secure 1\nvariable (none)\nroot /tmp\n");
}

// Every platform layer reads the environment through kr::environment, so
// that no layer can forget secure-execution mode.
TEST(KREnvironment, NoPlatformSourceReadsTheEnvironmentItself) {
  const fs::path platform = fs::path(QB_TEST_FIXTURES).parent_path().parent_path() / "Platform";
  ASSERT_TRUE(fs::is_directory(platform)) << platform;
  const qbtest::EnvironmentReaders found = qbtest::environmentReadersBelow(platform, {"Kelvane/KREnvironment.cpp"});
  // A scan that read next to nothing would also find no offending lines, so the count keeps the
  // next check from passing emptily.
  EXPECT_GT(found.sourcesRead, 100u);
  EXPECT_EQ(found.lines, std::vector<std::string>{});
}

}  // namespace
