// Where names' files go: the encoding of names, the checks on folders and
// files, and the system folder seen by an unprivileged user.
#include "Notify/Notify.h"

#include "NotifyHelper.h"
#include "Support/OtherUser.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using notifytest::Helper;
using notifytest::ownFolder;
using notifytest::parse;
using notifytest::scratchFolder;
using notifytest::testRoot;

constexpr uid_t kNobody = 65534;
const std::string kFailed = std::to_string(NOTIFY_STATUS_FAILED);

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

bool isValidEncoding(const std::string& fileName) {
  std::string plain = fileName.substr(0, fileName.find('~'));
  for (size_t i = 0; i < plain.size(); ++i)
    if (plain[i] == '%' && (i + 2 >= plain.size() || !isxdigit(plain[i + 1]) || !isxdigit(plain[i + 2])))
      return false;
  return true;
}

TEST(NotifyNames, EncodedIntoFilesInsideTheFolder) {
  const std::string longName(512, 'x');
  const struct {
    std::string name;
    uint32_t status;
    std::string fileName;  // "" when refused
  } cases[] = {
      {"com.orvane.Quaybell.database", NOTIFY_STATUS_OK, "com.orvane.Quaybell.database"},
      {"user.uid.501.com.orvane.Quaybell.settings", NOTIFY_STATUS_OK, "user.uid.501.com.orvane.Quaybell.settings"},
      {"com.orvane.Quaybell.DatabaseChange.501", NOTIFY_STATUS_OK, "com.orvane.Quaybell.DatabaseChange.501"},
      {".", NOTIFY_STATUS_OK, "%2E"},
      {"..", NOTIFY_STATUS_OK, "%2E."},
      {".hidden", NOTIFY_STATUS_OK, "%2Ehidden"},
      {"caf\xC3\xA9", NOTIFY_STATUS_OK, "caf%C3%A9"},
      {"a b%c~", NOTIFY_STATUS_OK, "a%20b%25c%7E"},
      {"tab\t\n", NOTIFY_STATUS_OK, "tab%09%0A"},
      {"\\..\\x", NOTIFY_STATUS_OK, "%5C..%5Cx"},
      {"", NOTIFY_STATUS_INVALID_NAME, ""},
      {"a/b", NOTIFY_STATUS_INVALID_NAME, ""},
      {"../escape", NOTIFY_STATUS_INVALID_NAME, ""},
      {"/absolute", NOTIFY_STATUS_INVALID_NAME, ""},
      {longName + "y", NOTIFY_STATUS_INVALID_NAME, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notify_post(c.name.c_str()), c.status) << c.name;
    if (!c.fileName.empty()) {
      EXPECT_TRUE(entries(ownFolder()).count(c.fileName)) << c.name << " -> " << c.fileName;
    }
  }
  EXPECT_EQ(notify_post("abc\0def"), NOTIFY_STATUS_OK) << "a C name ends at its NUL";
  EXPECT_TRUE(entries(ownFolder()).count("abc"));
  EXPECT_FALSE(entries(testRoot()).count("escape")) << "nothing is made beside the folder";
  EXPECT_NE(access("/absolute", F_OK), 0);
}

TEST(NotifyNames, LongNamesAreHashedAndKeptApart) {
  // Names of their own in each run, as the files stay in the folder.
  static int run = 0;
  const std::string tag = "r" + std::to_string(++run);
  const std::string base = tag + std::string(511 - tag.size(), 'x');
  // The encoding of 'é' is six bytes, so the cut falls inside one of them.
  std::string accented = tag + std::string(159 - tag.size(), 'a');
  for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
  const std::string names[] = {base + "1", base + "2", accented, accented + "z",
                               std::string(512 - tag.size(), '.') + tag};
  const auto before = entries(ownFolder());
  int tokens[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) {
    ASSERT_EQ(notify_register_check(names[i].c_str(), &tokens[i]), NOTIFY_STATUS_OK) << i;
  }
  std::set<std::string> added;
  for (const std::string& f : entries(ownFolder()))
    if (!before.count(f) && f[0] != '.') added.insert(f);  // names' files only
  ASSERT_EQ(added.size(), std::size(names)) << "each name has its own file";
  for (const std::string& f : added) {
    EXPECT_LE(f.size(), 200u) << f;
    EXPECT_NE(f.find('~'), std::string::npos) << f;
    EXPECT_TRUE(isValidEncoding(f)) << f;
  }
  // Posting one long name is not seen by its neighbour.
  ASSERT_EQ(notify_post(names[0].c_str()), NOTIFY_STATUS_OK);
  int changed = -1;
  EXPECT_EQ(notify_check(tokens[1], &changed), NOTIFY_STATUS_OK);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(notify_check(tokens[0], &changed), NOTIFY_STATUS_OK);
  EXPECT_EQ(changed, 1);
  for (int t : tokens) EXPECT_EQ(notify_cancel(t), NOTIFY_STATUS_OK);
}

// Each case runs in a fresh process whose notify folder is the case's path.
TEST(NotifyFolders, UnsafeFoldersAreRefused) {
  const std::string root = scratchFolder();
  ASSERT_EQ(mkdir((root + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((root + "/open").c_str(), 0700), 0);
  ASSERT_EQ(chmod((root + "/open").c_str(), 0777), 0);
  std::ofstream(root + "/file") << "not a folder";
  const bool root_ = geteuid() == 0;
  if (root_) {
    ASSERT_EQ(mkdir((root + "/foreign").c_str(), 0700), 0);
    ASSERT_EQ(chown((root + "/foreign").c_str(), kNobody, kNobody), 0);
  }
  const struct {
    const char* folder;
    std::string status;
  } cases[] = {
      {"link", kFailed}, {"open", kFailed}, {"file", kFailed}, {"missing/parent", kFailed}, {"fresh", "0"},
  };
  for (const auto& c : cases) {
    Helper helper({"QB_NOTIFY_DIR=" + root + "/" + c.folder});
    EXPECT_EQ(helper.request("post some.name"), c.status) << c.folder;
  }
  if (root_) {
    Helper helper({"QB_NOTIFY_DIR=" + root + "/foreign"});
    EXPECT_EQ(helper.request("post some.name"), kFailed) << "a folder of another user";
  }
  struct stat st;
  ASSERT_EQ(lstat((root + "/fresh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, root_ ? 0755u : 0700u);
  EXPECT_TRUE(entries(root + "/real").empty()) << "nothing was written through the link";
}

TEST(NotifyFolders, UnsafeRecordFilesAreRefused) {
  const std::string folder = scratchFolder() + "/records";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Files that hold a well-formed record, so that only the check under test
  // can refuse them.
  const std::string record = std::string("QBNT\x01\0\0\0", 8) + std::string(56, '\0');
  const std::string target = folder + "/../target";
  std::ofstream(target) << record;
  ASSERT_EQ(symlink(target.c_str(), (folder + "/evil").c_str()), 0);
  std::ofstream(folder + "/short") << "abc";
  ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
  { std::ofstream(folder + "/garbage") << std::string(64, 'g'); }
  const bool root_ = geteuid() == 0;
  if (root_) {
    std::ofstream(folder + "/foreign") << record;
    ASSERT_EQ(chown((folder + "/foreign").c_str(), kNobody, kNobody), 0);
  }
  Helper helper({"QB_NOTIFY_DIR=" + folder});
  for (const char* name : {"evil", "short", "fifo", "garbage"})
    EXPECT_EQ(helper.request(std::string("post ") + name), kFailed) << name;
  if (root_) {
    EXPECT_EQ(helper.request("post foreign"), kFailed);
  }
  EXPECT_EQ(helper.request("post fine"), "0") << "the folder itself is usable";
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, record) << "nothing was written through the link";
}

// Without a runtime folder a user's names go to a folder of the user's own in
// the home, checked as strictly as it is made, never to a fixed name in a
// folder that others can write (where another user could take it first).
TEST(NotifyFolders, WithoutARuntimeFolderUsersKeepTheirNamesAtHome) {
  const bool asRoot = geteuid() == 0;
  const uid_t user = asRoot ? kNobody : geteuid();
  const passwd* entry = getpwuid(user);
  ASSERT_NE(entry, nullptr);
  const std::string passwdHome = entry->pw_dir;
  auto makeOwned = [&](const std::string& path, mode_t mode) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    if (asRoot) {
      ASSERT_EQ(chown(path.c_str(), user, user), 0) << path;
    }
  };
  const struct {
    const char* what;
    std::string stateHome;  // XDG_STATE_HOME below the case's root, or "" for none
    std::function<void(const std::string& folder)> prepare;
    std::string status;
  } cases[] = {
      {"a home without a state folder", "", [](const std::string&) {}, "0"},
      {"the state home", "/state", [](const std::string&) {}, "0"},
      {"a folder left with mode 0700", "", [&](const std::string& f) { makeOwned(f, 0700); }, "0"},
      {"a link", "",
       [&](const std::string& f) {
         makeOwned(f + ".real", 0700);
         ASSERT_EQ(symlink((f + ".real").c_str(), f.c_str()), 0);
       },
       kFailed},
      {"a folder the group can read", "", [&](const std::string& f) { makeOwned(f, 0750); }, kFailed},
      {"a file", "",
       [&](const std::string& f) {
         makeOwned(f.substr(0, f.rfind('/')), 0700);
         std::ofstream(f) << "not a folder";
       },
       kFailed},
      {"a home that is missing", "", [&](const std::string& f) {
         std::filesystem::remove_all(f.substr(0, f.rfind("/.local/")));
       },
       kFailed},
      {"another user's folder", "",
       [&](const std::string& f) {
         std::filesystem::create_directories(f);
         chmod(f.c_str(), 0700);
         if (asRoot) {
      ASSERT_EQ(chown(f.c_str(), 0, 0), 0);
    }
       },
       asRoot ? kFailed : "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The user may write everywhere below the root, so that only Notify's
    // rules keep it from making a home.
    const std::string root = scratchFolder();
    const std::string home = root + passwdHome;
    for (std::string at = home; at.size() >= root.size(); at = at.substr(0, at.rfind('/'))) makeOwned(at, 0755);
    std::vector<std::string> env = {"QB_ROOT=" + root, "QB_NOTIFY_DIR=", "XDG_RUNTIME_DIR=",
                                    "QB_NOTIFY_SYSTEM_DIR=" + root + "/system"};
    std::string folder = home + "/.local/state/quaybell-notify";
    if (c.stateHome.empty()) {
      env.push_back("XDG_STATE_HOME=");
    } else {
      makeOwned(root + c.stateHome, 0700);
      env.push_back("XDG_STATE_HOME=" + root + c.stateHome);
      folder = root + c.stateHome + "/quaybell-notify";
    }
    c.prepare(folder);
    const bool hadHome = access(home.c_str(), F_OK) == 0;
    Helper helper(env);
    if (asRoot) {
      ASSERT_EQ(helper.request("setuid " + std::to_string(user)), "ok");
    }
    EXPECT_EQ(helper.request("post com.orvane.Quaybell.database"), c.status);
    EXPECT_EQ(access(home.c_str(), F_OK) == 0, hadHome) << "a home is never made";
    if (c.status != "0") continue;
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(entries(folder).count("com.orvane.Quaybell.database"));
  }
}

// A program started set-user-ID (or with raised capabilities) must not let
// its caller move its folders: every variable that names one is ignored. The
// privileged program is a set-user-ID copy of this test program owned by
// nobody, started by root; the same helper started plainly and then
// switching to nobody follows the variables.
TEST(NotifyFolders, PrivilegedProgramsIgnoreTheEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "a set-user-ID copy of another user needs root to make";
  const std::string scratch = scratchFolder();
  const std::string program = scratch + "/privileged-helper";
  std::filesystem::copy_file("/proc/self/exe", program);
  ASSERT_EQ(chown(program.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(program.c_str(), 04755), 0);
  {
    Helper probe({}, program);
    if (probe.request("secure") != "1") GTEST_SKIP() << "set-user-ID bits are ignored where the test folder lies";
  }

  const struct {
    const char* variable;
    std::string folder;  // what the variable names
    std::string files;   // where a process that follows it keeps its names
  } cases[] = {
      {"QB_NOTIFY_DIR", scratch + "/own", scratch + "/own"},
      {"XDG_RUNTIME_DIR", scratch + "/run", scratch + "/run/quaybell-notify"},
      {"XDG_STATE_HOME", scratch + "/state", scratch + "/state/quaybell-notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ASSERT_EQ(mkdir(c.folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(c.folder.c_str(), kNobody, kNobody), 0);
    std::vector<std::string> env = {"QB_NOTIFY_DIR=", "XDG_RUNTIME_DIR=", "XDG_STATE_HOME=",
                                    "QB_NOTIFY_SYSTEM_DIR=" + scratch + "/system", "QB_ROOT=" + scratch};
    env.push_back(std::string(c.variable) + "=" + c.folder);
    {
      Helper privileged(env, program);
      (void)privileged.request("post com.orvane.Quaybell.database");
      EXPECT_TRUE(entries(c.files).empty()) << "followed in secure-execution mode";
    }
    Helper plain(env);
    ASSERT_EQ(plain.request("setuid " + std::to_string(kNobody)), "ok");
    EXPECT_EQ(plain.request("post com.orvane.Quaybell.database"), "0");
    EXPECT_TRUE(entries(c.files).count("com.orvane.Quaybell.database")) << "not followed by a plain process";
  }
}

// Root posts into the system folder; a user's process sees those posts next
// to its own, but cannot post into that folder or use it as its own.
TEST(NotifyFolders, UsersWatchTheSystemFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root posts into the system folder, and the user's process is root's child switched to user nobody";
  const auto [scratch, home, system] = notifytest::userAndSystemFolders(kNobody);
  QB_SKIP_UNLESS_USER_CAN_REACH(kNobody, scratch);
  Helper root({"QB_NOTIFY_DIR=" + system});
  auto rootCheck = parse(root.request("check-register com.orvane.os-eligibility-domain.change"));
  ASSERT_EQ(rootCheck.status, NOTIFY_STATUS_OK);

  Helper user({"QB_NOTIFY_DIR=" + home + "/notify", "QB_NOTIFY_SYSTEM_DIR=" + system});
  ASSERT_EQ(user.request("setuid " + std::to_string(kNobody)), "ok");
  auto check = parse(user.request("check-register com.orvane.os-eligibility-domain.change"));
  auto dispatch = parse(user.request("dispatch-register com.orvane.os-eligibility-domain.change"));
  ASSERT_EQ(check.status, NOTIFY_STATUS_OK);
  ASSERT_EQ(dispatch.status, NOTIFY_STATUS_OK);
  // A name the system folder does not have yet: root makes it by posting.
  auto lateCheck = parse(user.request("check-register com.orvane.late"));
  ASSERT_EQ(lateCheck.status, NOTIFY_STATUS_OK);

  EXPECT_EQ(root.request("post com.orvane.os-eligibility-domain.change"), "0");
  EXPECT_EQ(root.request("check " + std::to_string(rootCheck.value)), "0 1");
  EXPECT_TRUE(user.waitForDelivery(static_cast<int>(dispatch.value)));
  EXPECT_EQ(user.request("check " + std::to_string(check.value)), "0 1");
  EXPECT_EQ(root.request("post com.orvane.late"), "0");
  EXPECT_TRUE(qbtest::waitUntil([&] { return user.request("check " + std::to_string(lateCheck.value)) == "0 1"; }))
      << "a name that root made after the user registered";
  EXPECT_EQ(user.request("check " + std::to_string(lateCheck.value)), "0 0") << "seen once, then quiet";

  // The user's own post stays in the user's folder.
  EXPECT_EQ(user.request("post com.orvane.os-eligibility-domain.change"), "0");
  EXPECT_TRUE(user.waitForDelivery(static_cast<int>(dispatch.value)));
  EXPECT_EQ(root.request("check " + std::to_string(rootCheck.value)), "0 0") << "root does not see users' posts";

  struct stat st;
  ASSERT_EQ(stat((system + "/com.orvane.os-eligibility-domain.change").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((home + "/notify/com.orvane.os-eligibility-domain.change").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kNobody);

  Helper intruder({"QB_NOTIFY_DIR=" + system});
  ASSERT_EQ(intruder.request("setuid " + std::to_string(kNobody)), "ok");
  EXPECT_EQ(intruder.request("post com.orvane.os-eligibility-domain.change"), kFailed);
}

}  // namespace
