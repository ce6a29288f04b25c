// The per-application preferences across processes, as an unprivileged
// user: a daemon owns the values and keeps them in its preferences file;
// clients fetch its tree and send their changes through the modify service.
#include <gtest/gtest.h>

#include "SettingsProcessSupport.h"
#include "Platform/Security/SigningTestSupport.h"
#include "SettingsTestSupport.h"

namespace {

using namespace settingsprocess;
using settingstest::makeApp;

// Runs a daemon and its clients as separate processes over one set of folders and drives them with
// text commands, comparing each reply with an expected line. A change sent by one client goes to
// the daemon, and another client then reads it back, so a value that stayed in the sender's own
// cache would not pass. Each test starts the daemon before its clients. The two bundles made in
// SetUp share a name and an identifier, so a value can reach the right copy only through its
// location. The tests also cover refused requests, a daemon without persistent preferences and a
// restart.
class PrefsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_SKIP_UNLESS_SETTINGS_PROCESSES_CAN_RUN(folders_);
    first_ = makeApp(folders_.apps() / "One", "Viewer", "com.example.viewer").string();
    second_ = makeApp(folders_.apps() / "Two", "Viewer", "com.example.viewer").string();
  }
  Folders folders_;
  std::string first_, second_;
};

TEST_F(PrefsProcessTest, AClientsChangeIsSeenByItsNextReadByOtherClientsAndInTheFile) {
  auto daemon = start("settings-daemon", folders_);
  auto setter = start("settings-client", folders_);
  auto reader = start("settings-client", folders_);
  // The reader looks once before anything is set, so its later "value 1" cannot come from a first
  // fetch; it has to notice that what it holds is out of date.
  EXPECT_EQ(reader->ask("get QBTestKey " + first_), "none -10813");

  EXPECT_EQ(setter->ask("set QBTestKey " + first_ + " 1"), "ok");
  EXPECT_EQ(setter->ask("get QBTestKey " + first_), "value 1") << "the setter's next read asks the daemon";
  EXPECT_EQ(reader->ask("get QBTestKey " + first_), "value 1") << "the state moved, so the reader fetched again";
  EXPECT_EQ(setter->ask("set QBTestKey " + second_ + " copy"), "ok");
  EXPECT_EQ(reader->ask("get QBTestKey " + second_), "value copy");
  EXPECT_EQ(reader->ask("get QBTestKey " + first_), "value 1") << "each copy keeps its own value";
  EXPECT_EQ(daemon->ask("get QBTestKey " + first_), "value 1");

  // The file holds one (bookmark, value) pair per copy, in the order added.
  daemon->send("file");
  // The pairs follow the order of the set commands above: first_ was given 1 and then second_ was
  // given copy. Both copies have the same identifier, so they share one bracketed name and differ
  // only by bookmark.
  EXPECT_EQ(daemon->readLine(), "pair QBTestKey [com.example.viewer] bookmark 1");
  EXPECT_EQ(daemon->readLine(), "pair QBTestKey [com.example.viewer] bookmark copy");
  EXPECT_EQ(daemon->readLine(), "end file");

  // Removing a value goes the same way.
  EXPECT_EQ(reader->ask("set QBTestKey " + first_ + " -"), "ok");
  // The roles are swapped here: the reader removes and the former setter looks, so the setter must
  // give up the value 1 it has already read.
  EXPECT_EQ(setter->ask("get QBTestKey " + first_), "none -10813");
}

TEST_F(PrefsProcessTest, ASetCapabilityIsSeenEverywhereAndRowNinesNotificationReachesOthers) {
  auto daemon = start("settings-daemon", folders_);
  auto setter = start("settings-client", folders_);
  auto reader = start("settings-client", folders_);
  auto watcher = start("settings-client", folders_);
  // The watcher has to be listening before row 9 is set further down. Waiting for its "watching"
  // reply makes sure of that order; a notification posted earlier could be missed.
  ASSERT_EQ(watcher->ask("watch com.orvane.quaybell.setsystemhidden"), "watching");
  EXPECT_EQ(reader->ask("cap-get 3 " + first_), "cap 0");
  EXPECT_EQ(setter->ask("cap-set 3 " + first_ + " 1"), "ok");
  EXPECT_EQ(setter->ask("cap-get 3 " + first_), "cap 1") << "the setter's next read";
  EXPECT_EQ(reader->ask("cap-get 3 " + first_), "cap 1") << "another client, once the state moved";
  EXPECT_EQ(reader->ask("cap-get 3 " + second_), "cap 0") << "the other copy";
  // The choice is stored with the bit of a bundle that did not declare it
  // explicitly.
  EXPECT_EQ(daemon->ask("get QBeGPUIsPreferred " + first_), "value 3");

  EXPECT_EQ(setter->ask("cap-set 9 " + second_ + " 1"), "ok");
  // The notification arrives on its own and not as a reply to a command, so the test waits for the
  // line instead of asking for it.
  EXPECT_TRUE(watcher->waitFor("posted com.orvane.quaybell.setsystemhidden")) << "row 9's notification";
  EXPECT_EQ(reader->ask("cap-get 9 " + second_), "cap 1");
}

TEST_F(PrefsProcessTest, TheArchitectureAndTheKeyStateGoThroughTheModifyService) {
  // Two applications around copies of this program: one registered, one not.
  const fs::path keyed = signtest::makeBundle(folders_.apps(), "Keyed", "com.example.keyed", "/proc/self/exe");
  // Both bundles get this test program as their executable, so a client started from inside one
  // runs as that application. The keystate commands name no path, so the application they concern
  // has to come from the calling process.
  const fs::path stranger = signtest::makeBundle(folders_.apps(), "Stranger", "com.example.stranger", "/proc/self/exe");
  // Only the keyed bundle is listed as registered. The stranger is built the same way, so the
  // different answers below come from the registration alone.
  auto daemon = start("settings-daemon", folders_, {"QBSET_REGISTERED=" + keyed.string() + "=com.example.keyed"});
  auto app = start("settings-client", folders_, {}, signtest::bundleExecutable(keyed).string());
  auto other = start("settings-client", folders_, {}, signtest::bundleExecutable(stranger).string());
  auto reader = start("settings-client", folders_);

  EXPECT_EQ(app->ask("keystate-get"), "none -10813") << "no value, not false";
  EXPECT_EQ(app->ask("keystate-set 1"), "ok");
  EXPECT_EQ(app->ask("keystate-get"), "keystate 1") << "read back from the daemon";
  // The client's 1 is found in the daemon under the application's path as a boolean, through the
  // same get command that reads ordinary keys.
  EXPECT_EQ(daemon->ask("get _QBKeyStatePreference " + keyed.string()), "value true");
  EXPECT_EQ(app->ask("keystate-set 0"), "ok");
  EXPECT_EQ(app->ask("keystate-get"), "keystate 0");
  // Only the self-settable key, and only for a registered application.
  EXPECT_EQ(app->ask("self-set QBSystemHiddenPreferred 1"), "err -50 prefKey");
  EXPECT_EQ(other->ask("keystate-set 1"), "err -600");
  // Read after the refused change, this shows that the refusal left nothing stored for the
  // stranger.
  EXPECT_EQ(other->ask("keystate-get"), "none -10813");

  // The architecture: set by one client, seen by another; obsolete names
  // never answer.
  EXPECT_EQ(reader->ask("arch-set " + first_ + " ppc"), "ok");
  // The set of ppc was answered with ok, so the name is turned away when it is read and not when
  // it is stored. A caller cannot take a successful set as proof that a later get will answer.
  EXPECT_EQ(app->ask("arch-get " + first_), "none -10813");
  EXPECT_EQ(reader->ask("arch-set " + first_ + " arm64"), "ok");
  EXPECT_EQ(app->ask("arch-get " + first_), "arch arm64");
  EXPECT_EQ(reader->ask("arch-set " + first_ + " -"), "ok");
  EXPECT_EQ(app->ask("arch-get " + first_), "none -10813");

  // Bad inputs are refused by the daemon.
  EXPECT_EQ(reader->ask("raw-set - file://" + first_ + " 1"), "err -50 bad inputs");
  // The key is good this time and the URL is not a file URL, so this line checks the URL rule
  // apart from the key rule of the line before.
  EXPECT_EQ(reader->ask("raw-set QBTestKey https://example.com/app 1"), "err -50 bad inputs");
}

TEST_F(PrefsProcessTest, WithoutPersistentPreferencesTheDaemonKeepsChangesInMemory) {
  auto daemon = start("settings-daemon", folders_, {"QB_NO_PERSISTENT_PREFS=1"});
  auto setter = start("settings-client", folders_);
  auto reader = start("settings-client", folders_);
  EXPECT_EQ(setter->ask("set QBTestKey " + first_ + " 5"), "ok");
  EXPECT_EQ(reader->ask("get QBTestKey " + first_), "value 5");
  daemon->send("file");
  // The value 5 was readable from another client just before, so the change did reach the daemon;
  // only the file is absent.
  EXPECT_EQ(daemon->readLine(), "end no-file");
  EXPECT_FALSE(fs::exists(folders_.preferencesFolder() / "com.orvane.Quaybell.plist"));
}

TEST_F(PrefsProcessTest, ANewDaemonReadsTheValuesBackFromItsFile) {
  {
    // The inner block ends the first daemon and its client before the second pair starts. The
    // value can then come only from what was left in the folders, not from a process that still
    // remembers it.
    auto daemon = start("settings-daemon", folders_);
    auto setter = start("settings-client", folders_);
    ASSERT_EQ(setter->ask("set QBTestKey " + first_ + " kept"), "ok");
  }
  auto daemon = start("settings-daemon", folders_);
  auto reader = start("settings-client", folders_);
  EXPECT_EQ(reader->ask("get QBTestKey " + first_), "value kept");
}

}  // namespace
