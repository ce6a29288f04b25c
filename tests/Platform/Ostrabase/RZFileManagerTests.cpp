// The file manager and its walks, over a real tree, and the errors that the
// Kelvane file layer reports through Ostrabase.
#include "Platform/FileTestTree.h"
#include "Support/RunSelf.h"

#include "Kelvane/KRBookmark.h"
#include "Kelvane/KRXattr.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Ostrabase/RZURLResourceKeys.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstring>

using namespace fstest;

namespace {

RZFileManager* fm() { return RZFileManager::defaultManager(); }

// The path function returns an owned string; adopting it lets the Ref release it.
std::string pathOf(KRURLRef url) {
  kr::Ref<KRStringRef> p = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return text(p.get());
}

// Marks folders with a closing slash, so an expected list tells a folder URL from a file URL; the
// root stays "/" and does not become "//". A null array gives an empty list.
std::vector<std::string> paths(KRArrayRef urls) {
  std::vector<std::string> out;
  for (KRIndex i = 0; urls && i < KRArrayGetCount(urls); ++i) {
    auto u = static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, i));
    out.push_back(pathOf(u) + (KRURLHasDirectoryPath(u) && pathOf(u) != "/" ? "/" : ""));
  }
  return out;
}

// Checks that there is an error and that it is a POSIX one, then gives its code. Without an error
// it records a failure and returns 0, so the caller's comparison fails too instead of crashing on
// null.
int64_t posixCode(const kr::Ref<const RZError>& e) {
  EXPECT_TRUE(e);
  if (!e) return 0;
  EXPECT_TRUE(e->hasDomain(RZPOSIXErrorDomain)) << text(e->domain());
  return e->code();
}

TEST(RZFileManager, StandardFoldersComeFromTheSearchPathTable) {
  // Moves the local and system folders below /r. The user's folders do not follow it: the next
  // check expects them under the real home folder.
  ScopedEnv root("QB_ROOT", "/r");
  // Local comes before system in the result; the mask is a set of bits and carries no order of its
  // own.
  EXPECT_EQ(paths(fm()->URLsForDirectory(kKRLibraryDirectory, kKRLocalDomainMask | kKRSystemDomainMask)),
            (std::vector<std::string>{"/r/Library/", "/r/System/Library/"}));
  std::string home = *kr::places::currentHomeDirectory();
  EXPECT_EQ(paths(fm()->URLsForDirectory(kKRApplicationSupportDirectory, kKRUserDomainMask)),
            (std::vector<std::string>{home + "/Library/Application Support/"}));
  // The system domain has no Desktop. paths reads a null array and an empty one alike, so this
  // accepts either.
  EXPECT_EQ(paths(fm()->URLsForDirectory(kKRDesktopDirectory, kKRSystemDomainMask)), std::vector<std::string>{});
  EXPECT_EQ(fm(), RZFileManager::defaultManager());
  EXPECT_NE(RZFileManager::make().get(), fm());
}

TEST(RZFileManager, AStandardFolderIsMadeWhenAskedFor) {
  TempTree t;
  ScopedEnv root("QB_ROOT", t.root().c_str());
  kr::Ref<const RZError> error;
  // With false the URL is worked out and returned though the folder does not exist, and nothing is
  // made on disk.
  kr::Ref<KRURLRef> lib = fm()->URLForDirectory(kKRLibraryDirectory, kKRLocalDomainMask, nullptr, false, &error);
  ASSERT_TRUE(lib);
  EXPECT_EQ(pathOf(lib), t.path("Library"));
  EXPECT_FALSE(fs::exists(t.path("Library")));
  // With true the whole way is made: System, Library and Caches are all absent from the fresh
  // tree.
  lib = fm()->URLForDirectory(kKRCachesDirectory, kKRSystemDomainMask, nullptr, true, &error);
  ASSERT_TRUE(lib) << text(error ? error->domain() : nullptr);
  EXPECT_TRUE(fs::is_directory(t.path("System/Library/Caches")));
  // No such folder is defined for this domain, so there is nothing to make and the call fails even
  // with true.
  EXPECT_FALSE(fm()->URLForDirectory(kKRDesktopDirectory, kKRSystemDomainMask, nullptr, true, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOENT);
}

TEST(RZFileManager, TheItemReplacementFolderIsOnTheItemsVolume) {
  TempTree t;
  ScopedEnv tmp("TMPDIR", t.dir("tmp").c_str());
  std::string item = t.file("docs/Report.txt", "old");
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> dir = fm()->URLForDirectory(kKRItemReplacementDirectory, kKRUserDomainMask, fileURL(item), true, &error);
  ASSERT_TRUE(dir);
  std::string d = pathOf(dir);
  // rfind with position 0 can only match at the start, so this is a test for the prefix.
  EXPECT_EQ(d.rfind(t.path("tmp") + "/", 0), 0u) << d;
  struct stat ds, is;
  ASSERT_EQ(stat(d.c_str(), &ds), 0);
  stat(item.c_str(), &is);
  // rename cannot cross file systems. A replacement built on another device could not be moved
  // over the item, so the device numbers must agree.
  EXPECT_EQ(ds.st_dev, is.st_dev);
  EXPECT_EQ(ds.st_mode & 07777, 0700u);
  // Each call makes a new folder; the result can be renamed into place.
  kr::Ref<KRURLRef> again = fm()->URLForDirectory(kKRItemReplacementDirectory, kKRUserDomainMask, fileURL(item), true, &error);
  EXPECT_NE(pathOf(again), d);
  std::string built = d + "/Report.txt";
  std::ofstream(built) << "new";
  ASSERT_EQ(rename(built.c_str(), item.c_str()), 0);
  EXPECT_EQ(readFile(item), "new");

  // Here the item is on /dev/shm while TMPDIR still names the first tree, so the folder has to
  // follow the item and not TMPDIR.
  if (isTmpfs("/dev/shm")) {
    TempTree shm("/dev/shm");
    std::string other = shm.file("x");
    dir = fm()->URLForDirectory(kKRItemReplacementDirectory, kKRUserDomainMask, fileURL(other), true, &error);
    ASSERT_TRUE(dir);
    ASSERT_EQ(stat(pathOf(dir).c_str(), &ds), 0);
    stat(other.c_str(), &is);
    EXPECT_EQ(ds.st_dev, is.st_dev);
    // The folder need not lie inside the shm tree, so it is removed on its own.
    fm()->removeItemAtURL(dir, nullptr);
  }
  // The item decides the volume, so without one the request is invalid.
  EXPECT_FALSE(fm()->URLForDirectory(kKRItemReplacementDirectory, kKRUserDomainMask, nullptr, true, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorEINVAL);
}

// A volume whose root anyone may write (a tmpfs of mode 1777), prepared by
// another user (kAttacker) before the victim asks for an item-replacement
// folder. The role mounts the volume in a mount namespace of its own, so
// nothing outlives it, and prints where the victim's folder was made.
constexpr uid_t kVictim = 65534, kAttacker = 65533;

// Runs `body` as the attacker, in a child that makes only system calls.
bool asAttacker(void (*body)(const std::string&), const std::string& volume) {
  // The child never returns into the test program: each way out is _exit, which runs no
  // destructors or exit handlers copied from the parent.
  pid_t pid = fork();
  if (pid == 0) {
    // Groups and group id go first, because after setuid the process no longer has the right to
    // change them. If a step fails the child leaves with 1, so body never runs with root's rights.
    if (setgroups(0, nullptr) != 0 || setgid(kAttacker) != 0 || setuid(kAttacker) != 0) _exit(1);
    // Lets the modes given to mkdir through unchanged; under a umask of 022, 0777 would become
    // 0755 and the setup would be a different one.
    umask(0);
    body(volume);
    _exit(0);
  }
  int status = 0;
  // True means that the change of user worked and body ran to its end, not that the calls inside
  // body succeeded.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root's shared folder as the platform makes it.
void sharedItemsFolder(const std::string& volume) {
  // Made with mode 0, so other users cannot enter it before its mode is final. chmod then sets
  // 01777 exactly, as it ignores the umask. The sticky bit lets anyone add entries but keeps users
  // from removing or renaming each other's.
  mkdir((volume + "/.TemporaryItems").c_str(), 0);
  chmod((volume + "/.TemporaryItems").c_str(), 01777);
}

// Sets up the volume as root, by the setup names in the test's table. A name that matches no
// branch, such as "nothing", leaves the volume bare.
void prepareVolume(const std::string& setup, const std::string& volume, uid_t victim) {
  const std::string items = volume + "/.TemporaryItems", mine = items + "/uid-" + std::to_string(victim);
  if (setup == "attacker's folder") {
    asAttacker([](const std::string& v) { mkdir((v + "/.TemporaryItems").c_str(), 0777); }, volume);
  } else if (setup == "attacker's sticky folder") {
    asAttacker([](const std::string& v) { mkdir((v + "/.TemporaryItems").c_str(), 01777); }, volume);
  } else if (setup == "attacker's link") {
    asAttacker(
        [](const std::string& v) {
          // The link leads to a folder that the other user owns. The role reports later if
          // something was made in there.
          mkdir((v + "/trap").c_str(), 0777);
          symlink((v + "/trap").c_str(), (v + "/.TemporaryItems").c_str());
        },
        volume);
  } else if (setup == "shared, user folder planted") {
    // Root's folder must come first: being open to all, it then lets the other user take the name
    // uid-65534 before its owner does. The lambda becomes a plain function pointer and cannot
    // capture, so it uses kVictim; the table runs this setup with that user only.
    sharedItemsFolder(volume);
    asAttacker([](const std::string& v) {
      mkdir((v + "/.TemporaryItems/uid-" + std::to_string(kVictim)).c_str(), 0777);
    }, volume);
  } else if (setup == "shared, user folder a link") {
    sharedItemsFolder(volume);
    asAttacker(
        [](const std::string& v) {
          mkdir((v + "/trap").c_str(), 0777);
          symlink((v + "/trap").c_str(), (v + "/.TemporaryItems/uid-" + std::to_string(kVictim)).c_str());
        },
        volume);
  } else if (setup == "shared, own folder open to others") {
    // Here the owner is right and only the mode is wrong: 0755 lets others look inside. The
    // expected result is that this folder is passed over.
    sharedItemsFolder(volume);
    mkdir(mine.c_str(), 0755);
    chmod(mine.c_str(), 0755);
    chown(mine.c_str(), victim, victim);
  } else if (setup == "shared, not sticky") {
    // Root owns this one, but without the sticky bit other users could rename or delete the
    // entries in it, so the right owner alone is not enough.
    mkdir(items.c_str(), 0);
    chmod(items.c_str(), 0777);
  } else if (setup == "shared") {
    sharedItemsFolder(volume);
  }
}

// Masks off the file type and keeps the permission bits with the sticky and set-id ones, as four
// octal digits: 01777 gives "1777" and 0700 gives "0700".
std::string modeText(mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", unsigned(mode & 07777));
  return octal;
}

// Runs as root in a child process and needs the three QB_TEST_ variables set. It prepares the
// volume, gives up root, asks for the folder and prints what it got; the parent compares the
// printed text.
QB_TEST_ROLE_MAIN(replacementFolder) {
  const std::string volume = std::getenv("QB_TEST_VOLUME"), setup = std::getenv("QB_TEST_SETUP");
  const uid_t victim = uid_t(std::atoi(std::getenv("QB_TEST_VICTIM")));
  // The order matters: first a mount namespace of its own, then the whole tree made private so
  // that the new mount does not spread back to the parent's namespace, and only then the mount.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("qbtest", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    // The parent looks for the "skip: " at the start and shows what follows, so a machine that
    // forbids mounting skips the test instead of failing it.
    qbtest::say(std::string("skip: cannot mount a tmpfs in a mount namespace of its own: ") + std::strerror(errno));
    return 0;
  }
  // This and the files below need root, so they come before the change of user.
  prepareVolume(setup, volume, victim);
  const std::string home = volume + "/victim", item = home + "/Report.txt";
  mkdir(home.c_str(), 0755);
  close(open(item.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  chown(home.c_str(), victim, victim);
  chown(item.c_str(), victim, victim);
  // A failure ends with 2, which the parent reports. For user 0 the condition stops at once and
  // the role stays root.
  if (victim != 0 && (setgroups(0, nullptr) != 0 || setgid(victim) != 0 || setuid(victim) != 0)) return 2;

  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> made =
      fm()->URLForDirectory(kKRItemReplacementDirectory, kKRUserDomainMask, fileURL(item), true, &error);
  // An error is printed and not treated as a failure here. No expected text has an error line, so
  // the parent's comparison catches it.
  if (!made) {
    qbtest::say("error " + std::to_string(error ? error->code() : 0) + "\n");
    return 0;
  }
  std::string path = pathOf(made), place = fs::path(path).parent_path().string();
  struct stat st {};
  lstat(path.c_str(), &st);
  // Cuts off the mount point, which differs from run to run, so a folder made in the item's own
  // folder reads "/victim". A place outside the volume is printed whole.
  std::string report = "made in " + (place.rfind(volume, 0) == 0 ? place.substr(volume.size()) : place) + ", owner " +
                       std::to_string(st.st_uid) + ", mode " + modeText(st.st_mode) + "\n";
  // lstat looks at the entry itself. In the setup with a link it reports the link's owner and its
  // mode 0777, not those of the folder it leads to.
  if (lstat((volume + "/.TemporaryItems").c_str(), &st) == 0)
    report += "shared folder owner " + std::to_string(st.st_uid) + ", mode " + modeText(st.st_mode) + "\n";
  std::error_code ec;
  // Adds a line only when the request was led through a link. No case expects that line, so its
  // presence fails the comparison.
  if (fs::exists(volume + "/trap") && !fs::is_empty(volume + "/trap", ec)) report += "trap holds something\n";
  qbtest::say(report);
  return 0;
}

TEST(RZFileManager, AnotherUsersItemsFolderOnASharedVolumeIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a volume and to act as two other users";
  const std::string mine = "/.TemporaryItems/uid-" + std::to_string(kVictim);
  // The fallback: a private folder next to the item, in the user's own home, where the other user
  // cannot write.
  const std::string beside = "made in /victim, owner 65534, mode 0700\n";
  // Only two cases end in a uid- folder: a proper shared folder made by root, and a bare volume
  // when root itself asks. The others must fall back beside the item and leave the shared folder
  // with the owner and mode it had.
  const struct {
    const char* setup;
    uid_t victim;
    std::string expected;
  } cases[] = {
      {"attacker's folder", kVictim, beside + "shared folder owner 65533, mode 0777\n"},
      {"attacker's sticky folder", kVictim, beside + "shared folder owner 65533, mode 1777\n"},
      {"attacker's link", kVictim, beside + "shared folder owner 65533, mode 0777\n"},
      {"shared, not sticky", kVictim, beside + "shared folder owner 0, mode 0777\n"},
      {"shared, user folder planted", kVictim, beside + "shared folder owner 0, mode 1777\n"},
      {"shared, user folder a link", kVictim, beside + "shared folder owner 0, mode 1777\n"},
      {"shared, own folder open to others", kVictim, beside + "shared folder owner 0, mode 1777\n"},
      {"shared", kVictim, "made in " + mine + ", owner 65534, mode 0700\nshared folder owner 0, mode 1777\n"},
      // Only root may make the shared folder: another user's would be refused.
      {"nothing", kVictim, beside},
      {"nothing", 0, "made in /.TemporaryItems/uid-0, owner 0, mode 0700\nshared folder owner 0, mode 1777\n"},
  };
  TempTree mountPoint;
  chmod(mountPoint.root().c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setup) + " as user " + std::to_string(c.victim));
    qbtest::RoleOutcome r = qbtest::runSelf({"QB_TEST_ROLE=replacementFolder", "QB_TEST_VOLUME=" + mountPoint.root(),
                                             "QB_TEST_SETUP=" + std::string(c.setup),
                                             "QB_TEST_VICTIM=" + std::to_string(c.victim), "TMPDIR=", "QB_ROOT="});
    // Skipping returns from the whole test, so the first role that cannot mount ends the loop for
    // the remaining cases as well.
    if (r.output.rfind("skip: ", 0) == 0) GTEST_SKIP() << r.output.substr(6);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, c.expected);
  }
}

TEST(RZFileManager, MakingFolders) {
  TempTree t;
  kr::Ref<const RZError> error;
  int64_t mode = 0750;
  kr::Ref<KRNumberRef> m = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &mode));
  const void* k[] = {RZFilePosixPermissions};
  const void* v[] = {m.get()};
  kr::Ref<KRDictionaryRef> attributes =
      kr::adopt(KRDictionaryCreate(nullptr, k, v, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  ASSERT_TRUE(fm()->createDirectoryAtURL(fileURL(t.path("a/b/c"), true), true, attributes, &error));
  struct stat st;
  ASSERT_EQ(stat(t.path("a/b/c").c_str(), &st), 0);
  // Only the last folder is checked for the given mode; what a and b get is left open.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // With parents allowed, a folder that is already there counts as success. The same call without
  // parents fails with EEXIST.
  EXPECT_TRUE(fm()->createDirectoryAtURL(fileURL(t.path("a/b/c"), true), true, nullptr, &error));
  EXPECT_FALSE(fm()->createDirectoryAtURL(fileURL(t.path("a/b/c"), true), false, nullptr, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorEEXIST);
  EXPECT_FALSE(fm()->createDirectoryAtURL(fileURL(t.path("x/y"), true), false, nullptr, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOENT);
  // A file in the middle of the path cannot be turned into a folder, so allowing parents does not
  // help.
  t.file("file");
  EXPECT_FALSE(fm()->createDirectoryAtURL(fileURL(t.path("file/sub"), true), true, nullptr, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOTDIR);
}

TEST(RZFileManager, ContentsOfAFolder) {
  TempTree t;
  t.file("b", "12");
  t.file("a");
  t.file(".h");
  t.file("sub/deep");
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> keys =
      kr::adopt(KRArrayCreate(nullptr, std::array<const void*, 1>{RZURLFileSizeKey}.data(), 1, &kKRTypeArrayCallBacks));
  kr::Ref<KRArrayRef> items = fm()->contentsOfDirectoryAtURL(fileURL(t.root(), true), keys, 0, &error);
  // The list is sorted by name, with "." before the letters, and goes one level deep: sub is there
  // but sub/deep is not.
  EXPECT_EQ(paths(items), (std::vector<std::string>{t.path(".h"), t.path("a"), t.path("b"), t.path("sub") + "/"}));
  items = fm()->contentsOfDirectoryAtURL(fileURL(t.root(), true), keys, RZDirectoryEnumerationSkipsHiddenFiles, &error);
  // Without .h three items are left: a, b and sub. Index 1 is b, whose content "12" gives the size
  // 2 below.
  ASSERT_EQ(KRArrayGetCount(items), 3);
  KRTypeRef size = nullptr;
  // Reads the cache alone, so the size must have been fetched during the listing, because its key
  // was passed in. The value comes back owned and is released below.
  ASSERT_TRUE(_KRURLCopyResourcePropertyForKeyFromCache(static_cast<KRURLRef>(KRArrayGetValueAtIndex(items, 1)),
                                                        RZURLFileSizeKey, &size));
  EXPECT_EQ(intOf(size), 2);
  KRRelease(size);
  EXPECT_FALSE(fm()->contentsOfDirectoryAtURL(fileURL(t.path("none"), true), nullptr, 0, &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOENT);
}

TEST(RZFileManager, RelationshipsAreDecidedOnResolvedPaths) {
  TempTree t;
  t.file("Foo.app/Contents/Info.plist");
  // Shares its first letters with Foo.app. A plain comparison of text prefixes would put its
  // contents inside Foo.app, so whole path components have to be compared.
  t.file("Foo.app2/Contents/Info.plist");
  // Looks as if it were inside but leads out: Foo.app/Escape/Contents resolves to
  // Foo.app2/Contents, which is "other".
  t.link("Foo.app/Escape", t.path("Foo.app2"));
  t.link("Alias.app", t.path("Foo.app"));
  // The question has a direction: Foo.app contains its Contents, but asked the other way round the
  // answer is "other".
  struct Case {
    const char* dir;
    const char* item;
    RZURLRelationship expected;
  } cases[] = {
      {"Foo.app", "Foo.app/Contents/Info.plist", RZURLRelationship::contains},
      {"Foo.app", "Foo.app", RZURLRelationship::same},
      {"Alias.app", "Foo.app", RZURLRelationship::same},
      {"Alias.app", "Foo.app/Contents", RZURLRelationship::contains},
      {"Foo.app", "Foo.app2/Contents", RZURLRelationship::other},
      {"Foo.app", "Foo.app/Escape/Contents", RZURLRelationship::other},
      {"Foo.app/Contents", "Foo.app", RZURLRelationship::other},
  };
  for (const Case& c : cases) {
    RZURLRelationship r = RZURLRelationship::same;
    kr::Ref<const RZError> error;
    ASSERT_TRUE(fm()->getRelationship(&r, fileURL(t.path(c.dir), true), fileURL(t.path(c.item)), &error))
        << c.dir << " " << c.item;
    EXPECT_EQ(r, c.expected) << c.dir << " " << c.item;
  }
  kr::Ref<const RZError> error;
  RZURLRelationship r;
  // Paths are resolved on disk, so a folder that does not exist gives an error and no
  // relationship; r is not read afterwards.
  EXPECT_FALSE(fm()->getRelationship(&r, fileURL(t.path("none"), true), fileURL(t.path("Foo.app")), &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOENT);
}

TEST(RZFileManager, RemovingNeverFollowsLinks) {
  TempTree t;
  std::string keep = t.file("keep/precious");
  t.file("doomed/sub/f");
  // Following this link would delete keep/precious. Removal must take away the link itself and
  // leave its target alone.
  t.link("doomed/link", t.path("keep"));
  kr::Ref<const RZError> error;
  ASSERT_TRUE(fm()->removeItemAtURL(fileURL(t.path("doomed"), true), &error));
  EXPECT_FALSE(fs::exists(t.path("doomed")));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_FALSE(fm()->removeItemAtURL(fileURL(t.path("doomed"), true), &error));
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOENT);
  EXPECT_EQ(text(fm()->stringWithFileSystemRepresentation("/a/b", 4).get()), "/a/b");
  // The byte 0xFF never occurs in UTF-8, so these three bytes make no string and the result is
  // null.
  EXPECT_FALSE(fm()->stringWithFileSystemRepresentation("/a\xff", 3));
}

// Writes a walk as a list of texts: the path below the root, "@" and the level, with "-" in front
// when a folder comes up again after its contents. The file x in folder a is "a/x@2". If skip
// names an entry, the walk does not go down into it.
std::vector<std::string> walk(const TempTree& t, RZDirectoryEnumerationOptions options, KRArrayRef keys = nullptr,
                              RZDirectoryEnumerator::ErrorHandler handler = nullptr,
                              const char* skip = nullptr) {
  kr::Ref<RZDirectoryEnumerator> e = fm()->enumeratorAtURL(fileURL(t.root(), true), keys, options, std::move(handler));
  std::vector<std::string> out;
  while (kr::Ref<KRURLRef> url = e->nextObject()) {
    std::string rel = pathOf(url).substr(t.root().size() + 1);
    out.push_back((e->isEnumeratingDirectoryPostOrder() ? "-" : "") + rel + "@" + std::to_string(e->level()));
    // Has to come right after the folder was returned and before the next nextObject, as it
    // applies to the current entry.
    if (skip && rel == skip) e->skipDescendants();
  }
  // A finished walk stays finished: asking once more gives null again.
  EXPECT_FALSE(e->nextObject());
  return out;
}

TEST(RZFileManager, EnumeratorOptions) {
  TempTree t;
  t.file("a/x");
  t.file(".hidden/y");
  t.file("P.app/Contents/z");
  uint8_t record[32] = {};
  uint16_t package = 0x2000;
  std::memcpy(record + 8, &package, 2);
  // Set before the first walk, so the walks below all see the same P.app. Linux lets ordinary
  // programs set attributes on files only under the "user." prefix.
  setxattr(t.path("P.app").c_str(), "user.com.orvane.PathwickInfo", record, 32, 0);
  using L = std::vector<std::string>;
  // A folder comes before its contents, and names at one level are sorted by byte: "." is 0x2E,
  // "P" 0x50 and "a" 0x61.
  EXPECT_EQ(walk(t, 0), (L{".hidden@1", ".hidden/y@2", "P.app@1", "P.app/Contents@2", "P.app/Contents/z@3", "a@1", "a/x@2"}));
  EXPECT_EQ(walk(t, RZDirectoryEnumerationSkipsSubdirectoryDescendants), (L{".hidden@1", "P.app@1", "a@1"}));
  // A hidden folder goes together with what is in it, while a package is still listed and only its
  // contents are left out.
  EXPECT_EQ(walk(t, RZDirectoryEnumerationSkipsHiddenFiles | RZDirectoryEnumerationSkipsPackageDescendants),
            (L{"P.app@1", "a@1", "a/x@2"}));
  // Folders come up twice, the inner one closing before the outer: "-P.app/Contents@2", then
  // "-P.app@1". Files come up once.
  EXPECT_EQ(walk(t, RZDirectoryEnumerationSkipsHiddenFiles | RZDirectoryEnumerationIncludesDirectoriesPostOrder),
            (L{"P.app@1", "P.app/Contents@2", "P.app/Contents/z@3", "-P.app/Contents@2", "-P.app@1", "a@1", "a/x@2",
               "-a@1"}));
  EXPECT_EQ(walk(t, RZDirectoryEnumerationSkipsHiddenFiles, nullptr, nullptr, "P.app"), (L{"P.app@1", "a@1", "a/x@2"}));
}

TEST(RZFileManager, EnumeratorErrorsGoToTheHandler) {
  TempTree t;
  t.file("a/bad");
  t.file("a/good");
  t.file("b/bad");
  t.file("c");
  kr::Ref<KRArrayRef> keys =
      kr::adopt(KRArrayCreate(nullptr, std::array<const void*, 1>{failingKey()}.data(), 1, &kKRTypeArrayCallBacks));
  std::vector<std::string> failed;
  // Notes the failed path and returns true, which tells the walk to go on.
  auto goOn = [&](KRURLRef url, const RZError* error) {
    failed.push_back(pathOf(url).substr(t.root().size() + 1));
    EXPECT_TRUE(error);
    return true;
  };
  using L = std::vector<std::string>;
  // An entry whose properties cannot be read goes to the handler and is left out of the results;
  // its neighbours and later folders are still visited.
  EXPECT_EQ(walk(t, 0, keys, goOn), (L{"a@1", "a/good@2", "b@1", "c@1"}));
  EXPECT_EQ(failed, (L{"a/bad", "b/bad"}));
  failed.clear();
  // Returning false ends the whole walk and not just the folder: a was already given out, a/bad
  // fails, and a/good, b and c are never reached.
  EXPECT_EQ(walk(t, 0, keys, [&](KRURLRef url, const RZError* error) { return !goOn(url, error); }), (L{"a@1"}));
  EXPECT_EQ(failed, (L{"a/bad"}));
  EXPECT_EQ(walk(t, 0, keys), (L{"a@1", "a/good@2", "b@1", "c@1"}));  // no handler: go on
}

TEST(RZFileManager, KelvaneFileErrorsArriveAsPlatformErrors) {
  TempTree t;
  kr::Ref<KRURLRef> url = fileURL(t.file("f"));
  KRErrorRef raw = nullptr;
  EXPECT_FALSE(KRURLCopyExtendedAttribute(url, KRSTR("com.orvane.Quaybell.OpenWith"), 0, &raw));
  // A failing call leaves an owned error in raw. It has to be adopted before the next call reuses
  // raw, or the reference is lost.
  kr::Ref<const RZError> error = kr::Ref<const RZError>::adopt(raw);
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorENOATTR);
  // Compares pointers: the error carries the very URL that was passed in. The handle type is not
  // related to kr::Object for the compiler, hence the step through void.
  EXPECT_EQ(error->userInfoValue(RZURLErrorKey), static_cast<const kr::Object*>(static_cast<const void*>(url.get())));
  EXPECT_EQ(text(error->userInfoValue(RZFilePathErrorKey)), t.path("f"));

  KRTypeRef v = nullptr;
  EXPECT_FALSE(KRURLCopyResourcePropertyForKey(fileURL(t.path("missing")), RZURLIsDirectoryKey, &v, &raw));
  EXPECT_EQ(posixCode(kr::Ref<const RZError>::adopt(raw)), kRZPOSIXErrorENOENT);

  // Linux allows 255 bytes for an attribute name, so 300 is too long and gives ERANGE.
  std::string name(300, 'n');
  EXPECT_FALSE(KRURLSetExtendedAttribute(url, kr::makeString(name), nullptr, 0, &raw));
  error = kr::Ref<const RZError>::adopt(raw);
  EXPECT_EQ(posixCode(error), kRZPOSIXErrorERANGE);
  EXPECT_EQ(text(error->userInfoValue(RZDebugDescriptionErrorKey)), "Extended attribute name too long or invalid.");

  // The bookmark is made while the file exists and resolved after it was deleted. Unlike the calls
  // above, the failure then comes in RZMochrelErrorDomain and not as a POSIX error.
  kr::Ref<KRDataRef> bookmark = kr::adopt(KRURLCreateBookmarkData(nullptr, url, 0, nullptr, nullptr, &raw));
  ASSERT_TRUE(bookmark);
  unlink(t.path("f").c_str());
  EXPECT_FALSE(KRURLCreateByResolvingBookmarkData(nullptr, bookmark, 0x4300, nullptr, nullptr, nullptr, &raw));
  error = kr::Ref<const RZError>::adopt(raw);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->hasDomain(RZMochrelErrorDomain));
  EXPECT_EQ(error->code(), RZFileNoSuchFileError);

  // An error made from a given domain and code must keep both as they are; -43 is not turned into
  // a POSIX code.
  kr::Ref<const RZError> standard = kr::Ref<const RZError>::adopt(
      _KRURLCreateStandardError(nullptr, RZOSStatusErrorDomain, -43, TRUE, url, nullptr));
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->code(), -43);
  EXPECT_TRUE(standard->hasDomain(RZOSStatusErrorDomain));
}

}  // namespace
