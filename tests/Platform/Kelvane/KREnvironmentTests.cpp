// Reading the environment: one reader for every platform layer, which a
// privileged program's caller cannot steer.
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRPlaces.h"

#include "Support/RunSelf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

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
  qbtest::RoleOutcome plain = qbtest::runSelf(env);
  EXPECT_EQ(plain.output, "secure 0\nvariable from the caller\nroot /elsewhere/tmp\n");

  std::string whyNot;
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
  const std::regex reading(R"((^|[^A-Za-z0-9_])((secure_)?getenv\s*\(|environ\b))");
  // NotifyFolder.cpp reads its folder variables itself until it moves onto
  // the reader.
  const std::vector<std::string> exempt = {"Kelvane/KREnvironment.cpp"};
  std::vector<std::string> offenders;
  size_t sources = 0;
  for (const auto& entry : fs::recursive_directory_iterator(platform)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    ++sources;
    const std::string name = fs::relative(entry.path(), platform).string();
    if (std::find(exempt.begin(), exempt.end(), name) != exempt.end()) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::string code = line.substr(0, line.find("//"));
      if (std::regex_search(code, reading)) offenders.push_back(name + ":" + std::to_string(number) + ": " + line);
    }
  }
  EXPECT_GT(sources, 100u);
  EXPECT_EQ(offenders, std::vector<std::string>{});
}

}  // namespace
