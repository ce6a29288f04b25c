/*
 * Checks how a service name and a user id become a socket path, and which folders are accepted to
 * hold that socket. Name and location cases compare strings, the latter under scoped environment
 * variables; folder cases build real directories with a chosen owner and mode, then expect an open
 * descriptor or -1. Two cases start processes as user 65534 and are skipped without root; one of
 * them also runs this binary's set-user-ID client role and compares what it prints.
 */
#include "DWQ/DWQServiceFolder.h"
#include "Kelvane/KRPlaces.h"

#include "DWQTestServer.h"
#include "DWQTestSupport.h"
#include "Support/RunSelf.h"

#include "DWQ/DWQ.h"

#include <gtest/gtest.h>

using namespace dwqtest;

namespace {

// Bytes outside letters, digits, '-', '_' and '.' become %XX, one escape per byte, so the two
// bytes of an accented letter give "%C3%A9". A dot is escaped only in front: ".." becomes "%2E.",
// which no longer means the parent folder, and with '/' escaped a name stays one path component.
// Escaping '%' too keeps a plain name from posing as an escaped one.
TEST(DWQServiceFolder, NamesNeverLeaveTheFolder) {
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"com.orvane.qbd.mapdb", "com.orvane.qbd.mapdb"},
      {"a-b_C9", "a-b_C9"},
      {"..", "%2E."},
      {".hidden", "%2Ehidden"},
      {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
      {"/abs", "%2Fabs"},
      {"100%", "100%25"},
      {"~x", "%7Ex"},
      {"sp ace\n", "sp%20ace%0A"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (auto& c : cases) EXPECT_EQ(dwq::serviceFileName(c.name), c.file) << c.name;
  // An empty name, one with a NUL inside (the explicit length 3 keeps it in the string) and one a
  // byte over the limit all have no file name.
  EXPECT_EQ(dwq::serviceFileName(""), "");
  EXPECT_EQ(dwq::serviceFileName(std::string("a\0b", 3)), "");
  EXPECT_EQ(dwq::serviceFileName(std::string(dwq::kMaxServiceNameLength + 1, 'a')), "");
  // The lock file starts with a dot, which no service file can, since a leading dot in a service
  // name is escaped.
  EXPECT_EQ(dwq::lockFileName("com.x"), ".com.x.lock");
}

TEST(DWQServiceFolder, LongNamesAreHashedApart) {
  std::string a(200, 'a'), b = a;
  // The names differ only in their last byte, so merely cutting them short would make them
  // collide. The '~' in front marks the hashed form, and a plain name cannot start with it because
  // "~x" is written "%7Ex".
  b.back() = 'b';
  std::string fa = dwq::serviceFileName(a), fb = dwq::serviceFileName(b);
  EXPECT_EQ(fa.size(), 33u);
  EXPECT_EQ(fa[0], '~');
  EXPECT_NE(fa, fb);
  EXPECT_EQ(fa, dwq::serviceFileName(a));
  // Exactly at the limit the plain form is kept.
  EXPECT_EQ(dwq::serviceFileName(std::string(dwq::kMaxPlainFileName, 'z')), std::string(dwq::kMaxPlainFileName, 'z'));
}

TEST(DWQServiceFolder, LocationsFollowTheBaseFolder) {
  TempDir dir;
  ScopedEnv base("QBD_SERVICE_BASE", dir.path().c_str());
  auto system = dwq::systemServiceLocation();
  EXPECT_EQ(system.folder, dir.path().string() + "/system");
  EXPECT_EQ(system.owner, 0u) << "the system folder is root's under any base";
  EXPECT_TRUE(system.system);
  // User 0 has no folder of its own: its location is the system folder.
  EXPECT_EQ(dwq::userServiceLocation(0).folder, system.folder);
  auto user = dwq::userServiceLocation(501);
  EXPECT_EQ(user.folder, dir.path().string() + "/uid-501");
  EXPECT_EQ(user.owner, 501u);
  EXPECT_FALSE(user.system);
}

TEST(DWQServiceFolder, MachineLocationsWithoutABase) {
  ScopedEnv base("QBD_SERVICE_BASE", nullptr), state("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(dwq::systemServiceLocation().folder, "/run/quaybell-services");
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/somewhere");
    // Root is left out because its user location is the system folder, whatever XDG_RUNTIME_DIR
    // says.
    if (geteuid() != 0) {
      EXPECT_EQ(dwq::userServiceLocation(geteuid()).folder, "/somewhere/quaybell-services");
    }
  }
  // A user without a runtime folder gets a folder in its own home, never a
  // fixed name in /tmp; without a home, none.
  if (auto home = kr::places::homeDirectory(65534); home && !fs::exists("/run/user/65534")) {
    EXPECT_EQ(dwq::userServiceLocation(65534).folder, *home + "/.local/state/quaybell-services");
  }
  // An id that is expected to have no home gets an empty folder name, and opening that fails with
  // a reason even when creation is asked for.
  EXPECT_EQ(dwq::userServiceLocation(4000123).folder, "");
  std::string error;
  EXPECT_EQ(dwq::openServiceFolder(dwq::userServiceLocation(4000123), true, &error), -1);
  EXPECT_EQ(error, "user 4000123 has no folder for services");
}

TEST(DWQServiceFolder, ASystemFolderNotOwnedByRootIsRefusedUnderABase) {
  TempDir dir;
  ScopedEnv base("QBD_SERVICE_BASE", dir.path().c_str());
  fs::create_directory(dir.path() / "system");
  chmod((dir.path() / "system").c_str(), 0755);
  // Either way the folder's owner is not 0: root gives it away to 65534, any other caller already
  // owns what it created. Mode 0755 is acceptable for a system folder, so only the owner can cause
  // the refusal.
  const uid_t someone = geteuid() == 0 ? 65534 : geteuid();
  if (geteuid() == 0) {
    // Neither the base's owner nor the system folder's counts.
    ASSERT_EQ(chown(dir.path().c_str(), someone, someone), 0);
    ASSERT_EQ(chown((dir.path() / "system").c_str(), someone, someone), 0);
  }
  std::string error;
  EXPECT_EQ(dwq::openServiceFolder(dwq::systemServiceLocation(), true, &error), -1);
  EXPECT_EQ(error, (dir.path() / "system").string() + ": owned by user " + std::to_string(someone) + ", not 0");
  if (geteuid() != 0) return;
  // Only the system folder goes back to root while the base stays with 65534, so this success
  // shows that the folder's own owner decides.
  ASSERT_EQ(chown((dir.path() / "system").c_str(), 0, 0), 0);
  int fd = dwq::openServiceFolder(dwq::systemServiceLocation(), false, &error);
  EXPECT_GE(fd, 0) << error;
  close(fd);
}

// A set-user-ID client asks for the system's service; its caller set the
// service base to a folder of its own, where its own listener waits.
QB_TEST_ROLE_MAIN(privilegedClient) {
  // The lines printed here are the result: the test compares the whole output, so their wording
  // and order must match its expected string.
  qbtest::sayExecutionMode();
  qbtest::say("system folder " + dwq::systemServiceLocation().folder + "\n");
  dwq_connection_t c = dwq_connection_create_mach_service(std::getenv("DWQ_TEST_SERVICE"), dispatch::Queue(),
                                                          DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED);
  dwq_connection_set_event_handler(c, [](dwq_object_t) {});
  dwq_connection_activate(c);
  dwq_object_t request = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(request, "op", "identity");
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(c, request);
  qbtest::say(dwq_get_type(reply) == DWQ_TYPE_DICTIONARY ? "answered\n" : "no answer\n");
  return 0;
}

TEST(DWQServiceFolder, AUsersListenerNeverAnswersInTheSystemServicesPlace) {
  constexpr uid_t kUser = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const fs::path base = dir.path() / "base";
  fs::create_directory(base);
  // The user owns the base and could create a "system" folder in it, so the listener's failure is
  // not for want of write permission.
  ASSERT_EQ(chown(base.c_str(), kUser, kUser), 0);
  ScopedEnv baseEnv("QBD_SERVICE_BASE", base.c_str());
  const std::string service = "com.orvane.test.system-service";
  ServerProcess listener("server", service, DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED, kUser);
  EXPECT_FALSE(listener.ready()) << "the user listens in the system service's place";

  std::string whyNot;
  auto client = qbtest::runPrivileged({"QB_TEST_ROLE=privilegedClient", "DWQ_TEST_SERVICE=" + service}, kUser, whyNot);
  if (!client) GTEST_SKIP() << whyNot;
  // The folder expected is the machine's, not one under `base`: a process in secure execution does
  // not follow QBD_SERVICE_BASE.
  EXPECT_EQ(client->output, "secure 1\nsystem folder /run/quaybell-services\nno answer\n");
}

TEST(DWQServiceFolder, AUserWithoutARuntimeFolderGetsItsServicesInItsOwnHome) {
  constexpr uid_t kUser = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run services as another user";
  if (fs::exists("/run/user/65534")) GTEST_SKIP() << "user 65534 has a runtime folder on this machine";
  testsupport::RootWithHome root(kUser);
  if (root.home().empty()) GTEST_SKIP() << "user 65534 has no home folder in the user database";
  // Another user holds the fixed name that such a user once got in /tmp.
  testsupport::TakenName taken("/tmp/quaybell-services-65534", 0);
  ASSERT_TRUE(taken.heldByAnotherThan(kUser));
  ScopedEnv base("QBD_SERVICE_BASE", nullptr), runtime("XDG_RUNTIME_DIR", nullptr), state("XDG_STATE_HOME", nullptr),
      platformRoot("QB_ROOT", root.root().c_str());
  const std::string service = "com.orvane.test.fallback";
  ServerProcess server("server", service, 0, kUser);
  ASSERT_TRUE(server.ready()) << "the user's listener did not come up";
  // Server and client each work out the folder on their own; status 0 means they met and the
  // client found its identity reported correctly.
  ServerProcess client("identity-client", service, 0, kUser);
  EXPECT_EQ(client.wait(), 0) << "the user's client did not reach the user's own service";
  struct stat st {};
  ASSERT_EQ(lstat((root.home() + "/.local/state/quaybell-services").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(DWQServiceFolder, FoldersAreMadePrivateAndCheckedBeforeUse) {
  TempDir dir;
  dwq::ServiceLocation mine{(dir.path() / "mine").string(), geteuid(), false};
  std::string error;
  EXPECT_EQ(dwq::openServiceFolder(mine, false, &error), -1);  // missing, not made
  int fd = dwq::openServiceFolder(mine, true, &error);
  ASSERT_GE(fd, 0) << error;
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  sockaddr_un address;
  socklen_t length;
  // The address goes through the descriptor of the folder already checked, so replacing the
  // folder's path afterwards does not redirect it. It holds only in this process and while `fd` is
  // open.
  ASSERT_TRUE(dwq::serviceAddress(fd, "svc", address, length));
  EXPECT_EQ(std::string(address.sun_path), "/proc/self/fd/" + std::to_string(fd) + "/svc");
  close(fd);

  // Another user's folder, a folder others may enter, and a symbolic link
  // are all refused.
  dwq::ServiceLocation wrongOwner = mine;
  // Asking for a different owner than the real one tests the mismatch without needing root to
  // change the folder.
  wrongOwner.owner = geteuid() + 1;
  EXPECT_EQ(dwq::openServiceFolder(wrongOwner, false, &error), -1);
  EXPECT_NE(error.find("owned by user"), std::string::npos) << error;

  fs::create_directory(dir.path() / "open");
  chmod((dir.path() / "open").c_str(), 0755);
  dwq::ServiceLocation open{(dir.path() / "open").string(), geteuid(), false};
  // Passing true creates a missing folder but does not repair an existing one: mode 0755 is still
  // refused.
  EXPECT_EQ(dwq::openServiceFolder(open, true, &error), -1);
  EXPECT_NE(error.find("mode 0755"), std::string::npos) << error;
  open.system = true;  // a system folder may be entered, not written
  fd = dwq::openServiceFolder(open, false, &error);
  EXPECT_GE(fd, 0) << error;
  close(fd);
  chmod((dir.path() / "open").c_str(), 0775);
  EXPECT_EQ(dwq::openServiceFolder(open, false, &error), -1);

  // The target passed these checks above, so the refusal is due to the link itself.
  fs::create_directory_symlink(dir.path() / "mine", dir.path() / "link");
  dwq::ServiceLocation link{(dir.path() / "link").string(), geteuid(), false};
  EXPECT_EQ(dwq::openServiceFolder(link, true, &error), -1);
}

}  // namespace
