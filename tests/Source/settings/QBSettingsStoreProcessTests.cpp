// The elections across processes, as an unprivileged user: a daemon owns
// the database and serves clients on the listener whose endpoint its read
// service hands out; changes need a signed program holding the
// extension-management entitlement, and are announced to every observer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "Platform/Security/SigningTestSupport.h"
#include "SettingsProcessSupport.h"
#include "SettingsTestSupport.h"

namespace {

using namespace settingsprocess;

class ElectionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { QB_SKIP_UNLESS_SETTINGS_PROCESSES_CAN_RUN(folders_); }
  // The processes check signatures against the test's trust store.
  std::vector<std::string> trust() const { return {"QB_TRUST_STORE=" + store_.store.string()}; }
  // A signed copy of this program, with or without the entitlement.
  std::string signedCopy(const std::string& name, bool entitled) {
    ::chmod(store_.dir.path().c_str(), 0755);
    kr::Ref<KRDictionaryRef> entitlements = signtest::entitlements(
        {{entitled ? "com.orvane.private.annexory.extension-management" : "com.example.other", kKRBooleanTrue}});
    const fs::path bundle =
        signtest::makeBundle(store_.dir.path(), name, "com.example." + name, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(signtest::sign(bundle, store_.trusted.privateKeyPEM, "ABCDE12345", entitlements.get()), 0);
    return signtest::bundleExecutable(bundle).string();
  }
  Folders folders_;
  signtest::TestTrustStore store_;
};

TEST_F(ElectionProcessTest, OnlyAnEntitledSignedProgramChangesElectionsAndEveryObserverHearsOfIt) {
  const std::string entitled = signedCopy("Manager", true);
  const std::string other = signedCopy("Other", false);
  auto daemon = start("settings-daemon", folders_, trust());
  auto manager = start("settings-client", folders_, trust(), entitled);
  auto unsignedClient = start("settings-client", folders_, trust());
  auto signedWithout = start("settings-client", folders_, trust(), other);
  auto watcher = start("settings-client", folders_, trust());
  ASSERT_EQ(watcher->ask("elect-watch"), "watching");

  EXPECT_EQ(unsignedClient->ask("elect-get com.example.ext"), "election 0") << "a missing key reads 0";
  EXPECT_EQ(unsignedClient->ask("elect-set 1 com.example.ext"), "err -54");
  EXPECT_EQ(signedWithout->ask("elect-set 1 com.example.ext"), "err -54");
  EXPECT_EQ(unsignedClient->ask("elect-reset"), "err -54");

  EXPECT_EQ(manager->ask("elect-set 2 com.example.ext"), "ok");
  EXPECT_TRUE(watcher->waitFor("changed")) << "the observer in a third process";
  EXPECT_EQ(manager->ask("elect-get com.example.ext"), "election 2") << "the setter's next read";
  EXPECT_EQ(unsignedClient->ask("elect-get com.example.ext"), "election 2") << "reads need no right";
  EXPECT_EQ(manager->ask("elect-reset"), "ok");
  EXPECT_TRUE(watcher->waitFor("changed"));
  EXPECT_EQ(unsignedClient->ask("elect-get com.example.ext"), "election 0");
  EXPECT_TRUE(fs::exists(folders_.preferencesFolder() / "com.orvane.Quaybell.SettingsStore.sql"));
}

TEST_F(ElectionProcessTest, AClientReachesARestartedDaemonAndItsElections) {
  const std::string entitled = signedCopy("Manager", true);
  auto manager = start("settings-client", folders_, trust(), entitled);
  {
    auto daemon = start("settings-daemon", folders_, trust());
    ASSERT_EQ(manager->ask("elect-set 7 com.example.ext"), "ok");
    daemon->kill();
  }
  auto daemon = start("settings-daemon", folders_, trust());
  // The client notices the lost connection on its own: it reads again until
  // the new daemon answers.
  std::string read;
  qbtest::waitUntil([&] { return (read = manager->ask("elect-get com.example.ext")) == "election 7"; });
  EXPECT_EQ(read, "election 7") << "a new endpoint, the same file";
  EXPECT_EQ(manager->ask("elect-set 8 com.example.ext"), "ok");
}

}  // namespace
