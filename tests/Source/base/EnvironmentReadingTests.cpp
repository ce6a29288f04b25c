// The library reads its variables through Kelvane's one reader: a privileged
// program's caller cannot name its store file or its services.
#include "Kelvane/KRString.h"
#include "base/QBNames.h"

#include "Support/EnvironmentReaders.h"
#include "Support/RunSelf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

QB_TEST_ROLE_MAIN(libraryNames) {
  qbtest::sayExecutionMode();
  qbtest::say("store " + Quaybell::names::storeFileName(6291460) + "\n");
  kr::Ref<KRStringRef> service = Quaybell::names::serviceName(0, false);
  qbtest::say("service " + std::string(kr::utf8(service.get())) + "\n");
  return 0;
}

TEST(LibraryEnvironment, APrivilegedProgramIgnoresItsCallersNames) {
  const std::vector<std::string> env = {"QB_TEST_ROLE=libraryNames", "QB_NAME_PREFIX=org.example.Caller",
                                        "QBD_SERVICE_BASE=org.example.caller"};
  qbtest::RoleOutcome plain = qbtest::runSelf(env);
  EXPECT_EQ(plain.output,
            "secure 0\nstore org.example.Caller-6291460-v2.vxstore\nservice org.example.caller.mapdb\n");

  std::string whyNot;
  auto privileged = qbtest::runPrivileged(env, 65534, whyNot);
  if (!privileged) GTEST_SKIP() << whyNot;
  EXPECT_EQ(privileged->exitStatus, 0);
  EXPECT_EQ(privileged->output, "secure 1\nstore com.orvane.Quaybell-6291460-v2.vxstore\nservice com.orvane.qbd.mapdb\n");
}

// Every variable of the library goes through kr::environment, so that none
// can forget secure-execution mode.
TEST(LibraryEnvironment, NoLibrarySourceReadsTheEnvironmentItself) {
  const fs::path tree = fs::path(QB_TEST_FIXTURES).parent_path().parent_path();
  for (const char* folder : {"Source", "include/Quaybell"}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(fs::is_directory(tree / folder));
    const qbtest::EnvironmentReaders found = qbtest::environmentReadersBelow(tree / folder);
    EXPECT_GT(found.sourcesRead, 10u);
    EXPECT_EQ(found.lines, std::vector<std::string>{});
  }
}

}  // namespace
