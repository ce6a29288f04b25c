// The show-all-extensions preference across processes: each role runs in a
// process of its own under a temporary platform root, so the user's real
// preferences are never read or written.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Support/WaitUntil.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Ostrabase/RZNotificationCenter.h"
#include "Quaybell/urlproperties/QBDisplayNames.h"
#include "Source/base/BaseTestSupport.h"
#include "Support/RunSelf.h"
#include "base/QBSmallFiles.h"
#include "urlproperties/QBDisplayNameConstructor.h"

// Three small programs set, read or watch one preference, and the tests start them by running this
// executable again with the role, the value and the root folder in its environment. Results come
// back as printed text and exit statuses, while the fixture also reads the stored property list
// itself, so the file is checked as well as the answers. The watcher must have printed its start
// line before another process changes the value.
QB_TEST_ROLE_MAIN(showAllSetter) {
  const char* value = std::getenv("QB_SHOW_ALL_VALUE");
  // Only the first character counts: "1" sets true, while "0", an empty value or an unset variable
  // sets false.
  _QBDisplayNameConstructor::setShowAllExtensions(value && value[0] == '1');
  return 0;
}

QB_TEST_ROLE_MAIN(showAllReader) {
  qbtest::say(_QBGetShowAllExtensionsPreference() ? "1\n" : "0\n");
  return 0;
}

// Reads the flag, says so, then waits for the local notification of a change.
QB_TEST_ROLE_MAIN(showAllWatcher) {
  static std::atomic<bool> changed{false};
  (void)RZNotificationCenter::defaultCenter()
      ->addObserverForName(KRSTR("com.orvane.Quaybell.ShowAllExtensionsChanged"),
                           [](const RZNotification*) { changed = true; })
      .leak();
  // Printed only once the observer is in place, so a parent that waits for this line can change
  // the value without the watcher missing the notification.
  qbtest::say(std::string("start ") + (_QBDisplayNameConstructor::showAllExtensions() ? "1" : "0") + "\n");
  if (!qbtest::waitUntil([] { return changed.load(); })) return 1;
  qbtest::say(std::string("changed ") + (_QBDisplayNameConstructor::showAllExtensions() ? "1" : "0") + "\n");
  return 0;
}

namespace {

// Reads from the descriptor until the text holds `until` or 10 s pass.
std::string readUntil(int fd, const std::string& until) {
  std::string text;
  // The deadline is fixed once, so output that arrives in small pieces does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The time left is tested first because poll takes a negative timeout as no limit. A timeout
    // or a poll error ends the loop, and the caller gets whatever text has arrived.
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // Zero means the other end has closed, as when the child has exited.
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

class ShowAllExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {"QB_ROOT=" + root_.path()};
    // The user's home under the temporary root.
    qbtest::ScopedEnvironment rooted({{"QB_ROOT", root_.path()}});
    // Looked up while QB_ROOT is set in this process too, so that preferences_ names the file the
    // child processes use.
    const std::optional<std::string> home = kr::places::currentHomeDirectory();
    ASSERT_TRUE(home);
    // Only the home folder is made here, so a test starts with no preferences file.
    std::filesystem::create_directories(*home);
    preferences_ = *home + "/Library/Preferences/.GlobalPreferences.plist";
  }

  qbtest::RoleOutcome run(const char* role, const char* value = "") {
    std::vector<std::string> env = env_;
    env.push_back(std::string("QB_TEST_ROLE=") + role);
    env.push_back(std::string("QB_SHOW_ALL_VALUE=") + value);
    return qbtest::runSelf(env);
  }
  // The stored value: "true", "absent", or "no file".
  std::string stored() const {
    kr::Ref<KRDictionaryRef> plist = Quaybell::readDictionaryFile(preferences_, 1 << 20);
    if (!plist) return "no file";
    KRTypeRef value = KRDictionaryGetValue(plist.get(), KRSTR("OrvaneShowAllExtensions"));
    if (!value) return "absent";
    // Compares with the boolean object itself, so an integer 1 or the string YES gives "other"
    // although the reader accepts both.
    return value == kKRBooleanTrue ? "true" : "other";
  }
  // Tells whether the file was replaced: a new file moved into its place has another inode number.
  // Returns 0 when there is no file.
  ino_t inode() const {
    struct stat info {};
    return ::stat(preferences_.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  qbtest::TemporaryFolder root_;
  std::vector<std::string> env_;
  std::string preferences_;
};

TEST_F(ShowAllExtensions, ASettingInOneProcessReachesTheOthers) {
  std::vector<std::string> env = env_;
  env.push_back("QB_TEST_ROLE=showAllWatcher");
  qbtest::SpawnedSelf watcher = qbtest::spawnSelf(env);
  ASSERT_GT(watcher.pid, 0);
  EXPECT_NE(readUntil(watcher.output, "start ").find("start 0"), std::string::npos);

  EXPECT_EQ(run("showAllSetter", "1").exitStatus, 0);
  EXPECT_NE(readUntil(watcher.output, "changed").find("changed 1"), std::string::npos);
  int status = 0;
  ASSERT_EQ(waitpid(watcher.pid, &status, 0), watcher.pid);
  // Status 0 means the watcher was notified; it exits with 1 when its wait runs out.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(watcher.input);
  close(watcher.output);

  EXPECT_EQ(stored(), "true");
  EXPECT_EQ(run("showAllReader").output, "1\n");
}

TEST_F(ShowAllExtensions, FalseRemovesTheKeyAndTheSameValueWritesNothing) {
  EXPECT_EQ(run("showAllReader").output, "0\n");
  EXPECT_EQ(run("showAllSetter", "1").exitStatus, 0);
  const ino_t written = inode();
  ASSERT_NE(written, ino_t(0));
  EXPECT_EQ(run("showAllSetter", "1").exitStatus, 0);
  EXPECT_EQ(inode(), written) << "setting the current value replaced the file";
  EXPECT_EQ(run("showAllSetter", "0").exitStatus, 0);
  // "absent" and not "no file": the key goes but the file stays.
  EXPECT_EQ(stored(), "absent");
  EXPECT_EQ(run("showAllReader").output, "0\n");
}

TEST_F(ShowAllExtensions, AValueThatReadsAsABooleanCounts) {
  struct Case {
    const char* plist;
    const char* expected;
  } cases[] = {
      {"<true/>", "1\n"},
      {"<integer>1</integer>", "1\n"},
      {"<string>YES</string>", "1\n"},
      {"<string>no</string>", "0\n"},
      {"<array/>", "0\n"},
  };
  std::filesystem::create_directories(std::filesystem::path(preferences_).parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plist);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the reader starts.
    std::ofstream(preferences_, std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Other</key><string>kept</string><key>OrvaneShowAllExtensions</key>"
        << c.plist << "</dict></plist>\n";
    EXPECT_EQ(run("showAllReader").output, c.expected);
  }
  // Writing keeps the other entries.
  EXPECT_EQ(run("showAllSetter", "1").exitStatus, 0);
  kr::Ref<KRDictionaryRef> plist = Quaybell::readDictionaryFile(preferences_, 1 << 20);
  ASSERT_TRUE(plist);
  EXPECT_TRUE(KREqual(KRDictionaryGetValue(plist.get(), KRSTR("Other")), KRSTR("kept")));
  // The last case left an array under this key, so the setter has replaced a value of another type
  // with a real boolean.
  EXPECT_EQ(stored(), "true");
}

}  // namespace
