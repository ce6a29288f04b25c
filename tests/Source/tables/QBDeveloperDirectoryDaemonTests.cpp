// The selected developer directory across processes: a client asks the
// daemon's read service, which answers from the daemon's own selection
// library, while the client's own answer comes from its own library (an
// unsandboxed client never asks the daemon).
#include <gtest/gtest.h>

#include <filesystem>

#include "Source/database/DaemonProcessSupport.h"
#include "Support/QuellSelTestSupport.h"

namespace {

TEST(DeveloperDirectoryProcess, TheDaemonAnswersFromItsLibraryAndTheClientFromItsOwn) {
  dbprocess::SharedFolders folders;
  qbtest::QuellSelRoot daemonRoot;  // the children's QB_ROOT unless they name another
  daemonRoot.answer("dir=/Tools/Suite-2\n");
  const std::filesystem::path clientRoot = folders.path() / "client-root";  // no library there
  std::filesystem::create_directories(clientRoot);

  auto daemon = dbprocess::startRole("devdir-daemon");
  auto client = dbprocess::startRole("devdir-client", {"QB_ROOT=" + clientRoot.string()});
  EXPECT_EQ(client->ask("ask-daemon"), "dir /Tools/Suite-2");
  EXPECT_EQ(client->ask("ask"), "none") << "an unsandboxed client reads its own library";

  daemonRoot.answer("");  // the daemon's library now selects nothing
  EXPECT_EQ(client->ask("ask-daemon"), "none");

  daemon->ask("quit", std::chrono::milliseconds(200));
  daemon->kill();
  EXPECT_EQ(client->ask("ask-daemon", std::chrono::seconds(15)), "none") << "no daemon: none";
}

}  // namespace
