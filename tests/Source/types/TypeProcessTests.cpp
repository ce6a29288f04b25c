// Types across processes: a daemon loads the built-in types, saves and
// serves its store; a client answers tag lookups and conformance from its
// mapping, sees a new declaration once the daemon has saved it, and makes
// again the records the daemon sends it, by archive and by persistent
// identifier.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "Source/database/DaemonProcessSupport.h"

namespace {

using dbprocess::Child;
using namespace std::chrono_literals;

class TypeProcessTest : public ::testing::Test {
 protected:
  // A daemon whose seeded database holds the built-in types, saved once.
  std::unique_ptr<Child> startDaemonWithBuiltInTypes() {
    auto daemon = dbprocess::startRole("types-daemon");
    EXPECT_EQ(daemon->ask("seed-begin"), "ok");
    const std::string loaded = daemon->ask("pellmark");
    EXPECT_EQ(loaded.rfind("ok ", 0), 0u);
    EXPECT_GT(std::stoi(loaded.substr(3)), 100);
    EXPECT_EQ(daemon->ask("seed-end"), "ok");
    daemon->send("save");
    EXPECT_TRUE(daemon->waitFor("saved 1"));
    return daemon;
  }
  // Asks until the answer is expected (until the deadline); the last answer.
  static std::string askUntil(Child& child, const std::string& command, const std::string& expected) {
    std::string answer;
    qbtest::waitUntil([&] { return (answer = child.ask(command)) == expected; });
    return answer;
  }
  // "archive <archive> <pi>" → the two words.
  static std::pair<std::string, std::string> archived(const std::string& line) {
    std::istringstream in(line);
    std::string word, archive, pi;
    in >> word >> archive >> pi;
    EXPECT_EQ(word, "archive") << line;
    return {archive, pi};
  }

  dbprocess::SharedFolders folders_;
};

TEST_F(TypeProcessTest, AClientAnswersFromItsMappingAndSeesANewDeclarationAfterTheDaemonSaves) {
  auto daemon = startDaemonWithBuiltInTypes();
  auto client = dbprocess::startRole("types-client");
  EXPECT_EQ(client->ask("type jpg"), "type public.jpeg");
  EXPECT_EQ(client->ask("conforms public.jpeg public.image"), "conforms 1");
  EXPECT_EQ(client->ask("conforms public.image public.jpeg"), "conforms 0");
  const std::string before = client->ask("type sdoc");
  EXPECT_EQ(before.rfind("type dyn.a", 0), 0u) << before;

  // An undeclared identifier archived now, declared before it is decoded.
  const auto [undeclaredArchive, undeclaredPI] = archived(daemon->ask("archive org.sample.doc"));
  EXPECT_EQ(daemon->ask("declare org.sample.doc sdoc public.data"), "declared 0");
  daemon->send("save");
  ASSERT_TRUE(daemon->waitFor("saved 1"));
  EXPECT_EQ(askUntil(*client, "type sdoc", "type org.sample.doc"), "type org.sample.doc");
  EXPECT_EQ(client->ask("conforms org.sample.doc public.data"), "conforms 1");
  EXPECT_EQ(client->ask("decode " + undeclaredArchive), "record _JWDeclaredTypeRecord org.sample.doc attached data");
  EXPECT_EQ(client->ask("quit"), "bye");
  EXPECT_EQ(daemon->ask("quit"), "bye");
}

TEST_F(TypeProcessTest, RecordsTravelByArchiveAndByPersistentIdentifier) {
  auto daemon = startDaemonWithBuiltInTypes();
  auto client = dbprocess::startRole("types-client");
  struct Case {
    const char* identifier;
    const char* decoded;  // what the archive gives the client
    const char* found;    // what the persistent identifier gives it
  };
  const Case cases[] = {
      {"public.jpeg", "record _JWDeclaredTypeRecord public.jpeg detached data",
       "record _JWDeclaredTypeRecord public.jpeg attached data"},
      {"dyn.ah62d4rv4ge81k8dy", "record _JWDynamicTypeRecord dyn.ah62d4rv4ge81k8dy detached data",
       "record _JWDynamicTypeRecord dyn.ah62d4rv4ge81k8dy attached data"},
      {"org.sample.Nothing", "record _JWUndeclaredTypeRecord org.sample.Nothing detached not-data",
       "record _JWUndeclaredTypeRecord org.sample.Nothing attached not-data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    const auto [archive, pi] = archived(daemon->ask(std::string("archive ") + c.identifier));
    EXPECT_EQ(client->ask("decode " + archive), c.decoded);
    EXPECT_EQ(client->ask("pi " + pi), c.found);
  }
  // Bytes that are no archive and no identifier make nothing.
  EXPECT_EQ(client->ask("decode 62706c6973743030"), "record none");
  EXPECT_EQ(client->ask("pi 00000000"), "record none");
}

}  // namespace
