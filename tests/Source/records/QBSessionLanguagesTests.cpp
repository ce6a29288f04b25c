// The session-languages request across processes: a daemon-role process
// serves "mapdb" with fake session languages (QBSL_LANGUAGES, comma-separated;
// unset: the absent daemon body), and a client process asks it directly and
// through its ten-second cache.
//
// Roles, driven as tests/Source/database/DaemonProcessSupport.h describes:
//   languages-daemon  commands: asks (the number of requests answered), quit.
//   languages-client  commands: ask (one request: "languages <a,b>" or
//       "err <code>"), fallback (the process's fallback lookup: the same
//       answer form), quit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Quaybell/base/QBDefaults.h"
#include "Source/database/DaemonProcessSupport.h"
#include "database/QBDReadService.h"
#include "records/QBSessionLanguages.h"
#include "tables/QBDaemonServices.h"

namespace {

using namespace Quaybell;
using dbprocess::say;

// Tests one request that crosses processes: the daemon role answers it from a fake that counts its
// calls, the client role turns each answer into one line of text, and the tests compare those
// lines. The count lives in the daemon's memory, so a test can read it only through the daemon's
// asks command. Each test starts its own processes, so counts begin afresh, and a daemon has to be
// started before the client asks.
std::atomic<int> gAnswered{0};

// Splits the variable at commas: "fr,de-CH" gives the items fr and de-CH, and an unset variable
// gives an empty array, not null. The returned copy is not wrapped, so its reference passes to the
// caller.
KRArrayRef copyFakeLanguages(kr::Ref<const RZError>*) {
  ++gAnswered;
  const char* languages = std::getenv("QBSL_LANGUAGES");
  kr::Ref<KRMutableArrayRef> list = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  std::istringstream in(languages ? languages : "");
  for (std::string item; std::getline(in, item, ',');) KRArrayAppendValue(list.get(), kr::makeString(item).get());
  return KRArrayCreateCopy(nullptr, list.get());
}

// An empty list gives "languages " with its trailing space, which keeps it apart from a missing
// list; that gives the error's code, or 0 when no error came with it.
std::string outcome(const kr::Ref<KRArrayRef>& languages, const RZError* error) {
  if (!languages) return "err " + std::to_string(error ? error->code() : 0);
  std::string line = "languages ";
  for (KRIndex i = 0, n = KRArrayGetCount(languages.get()); i < n; ++i)
    line += (i ? "," : "") + std::string(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(languages.get(), i))));
  return line;
}

int runDaemon() {
  dbprocess::becomeDaemon(false);
  if (std::getenv("QBSL_LANGUAGES")) {
    // One entry is replaced in a copy of the current table, so the other bodies stay as they were.
    // This comes before the service starts, so that no request meets the old body.
    DaemonServices bodies = Hooks<DaemonServices>::get();
    bodies._QBServer_CopySessionLanguages = &copyFakeLanguages;
    Hooks<DaemonServices>::install(bodies);
  }
  std::shared_ptr<MapDB::ReadService> service = MapDB::ReadService::startForDaemon();
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream&) {
    if (command == "asks") say("asks " + std::to_string(gAnswered.load()));
  };
  return dbprocess::serveAsDaemon(commands, service);
}

int runClient() {
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream&) {
    if (command == "ask") {
      kr::Ref<const RZError> error;
      kr::Ref<KRArrayRef> languages = Records::SessionLanguages::askDaemon(&error);
      say(outcome(languages, error.get()));
    } else if (command == "fallback") {
      // No error is handed to outcome here, so a missing list reads "err 0".
      say(outcome(_QBGetDefaultPreferredLocalizationsWithFallbackForImproperlyLocalizedProcesses(), nullptr));
    }
  };
  dbprocess::serveCommands(commands);
  return 0;
}

const bool gRoles =
    dbprocess::registerRoles({{"languages-daemon", &runDaemon}, {"languages-client", &runClient}});

TEST(SessionLanguagesProcess, TheDaemonAnswersAndTheClientCachesItsAnswer) {
  ASSERT_TRUE(gRoles);
  dbprocess::SharedFolders folders;
  auto daemon = dbprocess::startRole("languages-daemon", {"QBSL_LANGUAGES=fr,de-CH"});
  auto client = dbprocess::startRole("languages-client");
  EXPECT_EQ(client->ask("ask"), "languages fr,de-CH");
  EXPECT_EQ(client->ask("fallback"), "languages fr,de-CH");
  EXPECT_EQ(client->ask("fallback"), "languages fr,de-CH");
  // The direct ask counts 1 and the first fallback 2, which also shows that the direct ask leaves
  // nothing for the fallback to reuse.
  EXPECT_EQ(daemon->ask("asks"), "asks 2") << "the second fallback lookup within ten seconds is the cache's";
}

TEST(SessionLanguagesProcess, ADaemonWithoutSessionLanguagesAnswersAnError) {
  dbprocess::SharedFolders folders;
  auto daemon = dbprocess::startRole("languages-daemon");
  auto client = dbprocess::startRole("languages-client");
  EXPECT_EQ(client->ask("ask"), "err -4");
  EXPECT_EQ(client->ask("fallback"), "err 0") << "no list, and the fallback reports none";
}

TEST(SessionLanguagesProcess, NoDaemonGivesNoLanguages) {
  dbprocess::SharedFolders folders;
  auto client = dbprocess::startRole("languages-client");
  const std::string answer = client->ask("ask", std::chrono::seconds(20));
  // Only the prefix is compared, so whichever code the client reports will pass.
  EXPECT_EQ(answer.rfind("err ", 0), 0u) << answer;
}

}  // namespace
