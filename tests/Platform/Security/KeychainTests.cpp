/*
 * Exercises adding, finding and deleting a password item, and the file permissions beneath. Tests
 * build their dictionaries from one base query, so an item is looked up with the attributes it was
 * added under. Each test that stores items first makes a KeychainRoot, which points QB_ROOT at a
 * temporary folder before the first item call. Persistence is checked by starting this program
 * again with a test filter and the expected secret in its environment. Access by another user is
 * checked in a forked child that answers through its exit code.
 */
#include "Security/WyrItem.h"

#include "Platform/TestSupport.h"
#include "Security/PlatformPaths.h"
#include "Support/OtherUser.h"

#include "Kelvane/Kelvane.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

using testsupport::ScopedEnv;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The dictionary stays mutable so that a test can add to it or spoil one entry. A null account
// leaves that attribute out altogether.
kr::Ref<KRMutableDictionaryRef> query(const char* account = "test account") {
  auto q = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(q, kWyrClass, kWyrClassGenericPassword);
  if (account) KRDictionarySetValue(q, kWyrAttrAccount, kr::makeString(account).get());
  KRDictionarySetValue(q, kWyrAttrAccessGroup, KRSTR("com.example.tests"));
  KRDictionarySetValue(q, kWyrAttrSynchronizable, kKRBooleanFalse);
  KRDictionarySetValue(q, kWyrAttrNoLegacy, kKRBooleanTrue);
  KRDictionarySetValue(q, kWyrUseAuthenticationUI, kWyrUseAuthenticationUIFail);
  return q;
}

// The length comes from the string's size, so a secret may contain zero bytes.
OSStatus add(const std::string& secret, const char* account = "test account") {
  auto q = query(account);
  auto data = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(secret.data()), KRIndex(secret.size())));
  KRDictionarySetValue(q, kWyrValueData, data.get());
  KRDictionarySetValue(q, kWyrAttrAccessible, kWyrAttrAccessibleAfterFirstUnlock);
  return WyrItemAdd(q, nullptr);
}

// Writes to *secret only when the call hands back data, so a caller can tell from a still empty
// string that nothing leaked out with an error. The returned object is released here after its
// bytes are copied.
OSStatus find(std::string* secret, const char* account = "test account") {
  auto q = query(account);
  KRDictionarySetValue(q, kWyrReturnData, kKRBooleanTrue);
  KRDictionarySetValue(q, kWyrMatchLimit, kWyrMatchLimitOne);
  KRTypeRef result = nullptr;
  OSStatus status = WyrItemCopyMatching(q, &result);
  if (result) {
    auto data = static_cast<KRDataRef>(result);
    secret->assign(reinterpret_cast<const char*>(KRDataGetBytePtr(data)), size_t(KRDataGetLength(data)));
    KRRelease(result);
  }
  return status;
}

// Depends on the effective user at the time of the call: root has the system folder under the
// platform root, other users a folder in their own library.
std::string keychainFolder() {
  return geteuid() == 0 ? sec::inPlatformRoot("/Library/Keychains/System")
                        : sec::userLibrary(geteuid()) + "/Keychains/Items";
}

// A platform root of the test's own, readable by everyone so that refusals
// come from the keychain's own folder.
struct KeychainRoot {
  // Must stay declared before env, whose initialiser reads root.path(); members are also destroyed
  // in reverse order, so the folder outlives the variable's scope.
  TempDir root;
  ScopedEnv env{"QB_ROOT", root.path().c_str()};
  KeychainRoot() { ::chmod(root.path().c_str(), 0755); }
};

TEST(Keychain, AddFindAndDelete) {
  KeychainRoot r;
  std::string secret;
  EXPECT_EQ(find(&secret), errWyrItemNotFound);
  // The explicit length keeps all six bytes; without it the string would end at the zero byte,
  // after "s3cr".
  ASSERT_EQ(add(std::string("s3cr\0t", 6)), 0);
  // A second add for the same account must fail and leave the first secret in place, which the
  // next find confirms.
  EXPECT_EQ(add("other"), errWyrDuplicateItem);
  ASSERT_EQ(find(&secret), 0);
  EXPECT_EQ(secret, std::string("s3cr\0t", 6));
  EXPECT_EQ(find(&secret, "another account"), errWyrItemNotFound);

  struct stat st;
  ASSERT_EQ(::stat(keychainFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto& entry : fs::directory_iterator(keychainFolder())) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entry.path().filename().string().size(), 64u + 5u);  // hex digest + ".item"
  }

  EXPECT_EQ(WyrItemDelete(query()), 0);
  EXPECT_EQ(find(&secret), errWyrItemNotFound);
  EXPECT_EQ(WyrItemDelete(query()), errWyrItemNotFound);
}

TEST(Keychain, MalformedQueriesAreParameterErrors) {
  KeychainRoot r;
  std::string secret;
  // Each query below departs from the valid one in a single way: no account, a synchronizable
  // item, another class, or data requested with nowhere to put it.
  auto noAccount = query(nullptr);
  EXPECT_EQ(WyrItemCopyMatching(noAccount, nullptr), errWyrParam);
  auto synced = query();
  KRDictionarySetValue(synced, kWyrAttrSynchronizable, kKRBooleanTrue);
  EXPECT_EQ(WyrItemCopyMatching(synced, nullptr), errWyrParam);
  auto otherClass = query();
  KRDictionarySetValue(otherClass, kWyrClass, KRSTR("certificate"));
  EXPECT_EQ(WyrItemDelete(otherClass), errWyrParam);
  auto wantsData = query();
  KRDictionarySetValue(wantsData, kWyrReturnData, kKRBooleanTrue);
  EXPECT_EQ(WyrItemCopyMatching(wantsData, nullptr), errWyrParam);
}

TEST(Keychain, RefusesAFolderWithWrongModeOrALink) {
  KeychainRoot r;
  ASSERT_EQ(add("secret"), 0);
  std::string folder = keychainFolder(), secret;
  ::chmod(folder.c_str(), 0755);
  // Mode 0755 lets others list the folder, and that alone must stop both reading and adding.
  EXPECT_EQ(find(&secret), errWyrNotAvailable);
  EXPECT_EQ(add("secret", "second"), errWyrNotAvailable);
  EXPECT_TRUE(secret.empty());
  ::chmod(folder.c_str(), 0700);
  // The mode is back to 0700 and the item is still inside the renamed folder, so a refusal now can
  // come only from the link.
  fs::rename(folder, folder + ".real");
  fs::create_directory_symlink(folder + ".real", folder);
  EXPECT_EQ(find(&secret), errWyrNotAvailable);
  EXPECT_EQ(WyrItemDelete(query()), errWyrNotAvailable);
}

// Answers the child's exit code, or -1 when it could not be started or did not exit normally. The
// child inherits QB_ROOT too and so looks in the same keychain.
int runChild(const std::string& filter, const std::string& expected) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filterArg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filterArg.data(), nullptr};
  // Has to be set before posix_spawn, which passes on the environment as it is at that moment.
  ScopedEnv env("QB_KEYCHAIN_CHILD_EXPECTS", expected.c_str());
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Run by ItemsSurviveANewProcess in a process of its own.
TEST(KeychainChild, ReadsTheItem) {
  const char* expected = std::getenv("QB_KEYCHAIN_CHILD_EXPECTS");
  if (!expected) GTEST_SKIP() << "runs only as the child of ItemsSurviveANewProcess";
  std::string secret;
  ASSERT_EQ(find(&secret), 0);
  EXPECT_EQ(secret, expected);
}

TEST(Keychain, ItemsSurviveANewProcess) {
  KeychainRoot r;
  ASSERT_EQ(add("kept across processes"), 0);
  EXPECT_EQ(runChild("KeychainChild.ReadsTheItem", "kept across processes"), 0);
  // A skipped test, or a filter that matches nothing, would also exit with 0. This mismatch must
  // fail, which proves that the child really read and compared the secret.
  EXPECT_NE(runChild("KeychainChild.ReadsTheItem", "something else"), 0);
}

TEST(Keychain, AnotherUserGetsNothing) {
  KeychainRoot r;
  // The refusal must come from the keychain's own folder, not from a folder
  // above the test's root that the user could not enter anyway.
  QB_SKIP_UNLESS_USER_CAN_REACH(65534, r.root.path().string());
  ASSERT_EQ(add("root's secret"), 0);
  std::string file;
  // The new root holds one item, so the loop ends with the path of its file.
  for (auto& entry : fs::directory_iterator(keychainFolder())) file = entry.path().string();
  ASSERT_FALSE(file.empty());
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first: once setuid has given up root, setgid would no longer be
    // permitted.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    std::string secret;
    OSStatus status = find(&secret);
    int fd = ::open(file.c_str(), O_RDONLY);
    // 10 means the user could not be changed, 11 that the lookup succeeded or gave data, 12 that
    // the item's file could be opened directly, and 0 that both were refused. _exit skips the exit
    // handlers and buffered output copied from the parent.
    _exit(status == 0 || !secret.empty() ? 11 : fd >= 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
