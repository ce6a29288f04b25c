// The execution policy's stand-in: which paths its deny list names, which
// items its preflight and the user's intents refuse, and when the list is
// not to be trusted.
#include "System/ExecutionPolicy.h"

#include "SystemTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace systest;

namespace {

// A platform root of the test's own, in force while the object lives.
struct PolicyRoot {
  TempDir dir;
  ScopedEnv env{"QB_ROOT", dir.path().c_str()};
  fs::path list = dir.path() / "System/Library/ExecutionPolicy/DeniedApplications";
  fs::path apps = dir.path() / "Apps";
  PolicyRoot() {
    fs::create_directories(list.parent_path());
    fs::create_directories(apps / "Denied.app");
    fs::create_directories(apps / "Other.app");
    fs::create_symlink(apps / "Denied.app", apps / "Alias.app");
  }
  void write(const std::string& text, mode_t mode = 0644) const {
    std::ofstream(list, std::ios::trunc) << text;
    ::chmod(list.c_str(), mode);
  }
  bool allowed(const fs::path& path) const {
    bool answer = false;
    kr::Ref<const RZError> error;
    EXPECT_TRUE(sys::executionPolicyPreflight(path.string(), 5, &answer, &error));
    return answer;
  }
};

TEST(ExecutionPolicy, TheDenyListNamesPathsOnePerLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "the deny list counts only as root's file, which an ordinary user cannot make";
  PolicyRoot root;
  root.write("# applications refused here\n\n  " + (root.apps / "Denied.app").string() + "/\t\r\nnot/a/path\n" +
             "/Apps/Gone.app");
  EXPECT_EQ(sys::executionPolicyDeniedPaths(),
            (std::vector<std::string>{(root.apps / "Denied.app").string() + "/", "/Apps/Gone.app"}));
  const struct {
    const char* name;
    fs::path path;
    bool allowed;
  } cases[] = {
      {"a listed bundle", root.apps / "Denied.app", false},
      {"the same bundle through a link", root.apps / "Alias.app", false},
      {"with a trailing slash", root.apps / "Denied.app/", false},
      {"a listed path that does not resolve", "/Apps/Gone.app", false},
      {"another bundle", root.apps / "Other.app", true},
      {"a folder inside a listed bundle", root.apps / "Denied.app/Contents", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(root.allowed(c.path), c.allowed);
    kr::Ref<const RZError> error;
    EXPECT_EQ(sys::executionPolicyAddUserIntent(c.path.string(), &error), c.allowed);
    EXPECT_EQ(error != nullptr, !c.allowed);
    if (error) {
      EXPECT_TRUE(error->hasDomain(RZPOSIXErrorDomain));
      EXPECT_EQ(error->code(), EPERM);
    }
  }
}

TEST(ExecutionPolicy, AListThatIsAbsentOrUntrustedDeniesNothing) {
  PolicyRoot root;
  const fs::path denied = root.apps / "Denied.app";
  EXPECT_TRUE(sys::executionPolicyDeniedPaths().empty()) << "no list";
  EXPECT_TRUE(root.allowed(denied));
  const struct {
    const char* name;
    mode_t mode;
    bool needsRoot;
  } cases[] = {
      {"a list of another user than root", 0644, false},
      {"a list of root's that others may write", 0646, true},
      {"a list of root's that its group may write", 0664, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can make a file of root's
    root.write(denied.string() + "\n", c.mode);
    if (!c.needsRoot && ::geteuid() == 0) {
      ASSERT_EQ(::chown(root.list.c_str(), 1000, gid_t(-1)), 0);
    }
    EXPECT_TRUE(sys::executionPolicyDeniedPaths().empty());
    EXPECT_TRUE(root.allowed(denied));
    EXPECT_TRUE(sys::executionPolicyAddUserIntent(denied.string(), nullptr));
  }
  // A folder, or a link, in the list's place.
  fs::remove(root.list);
  fs::create_directory(root.list);
  EXPECT_TRUE(sys::executionPolicyDeniedPaths().empty());
  fs::remove(root.list);
  const fs::path elsewhere = root.dir.path() / "list";
  std::ofstream(elsewhere) << denied.string() << "\n";
  fs::create_symlink(elsewhere, root.list);
  EXPECT_TRUE(sys::executionPolicyDeniedPaths().empty());
  EXPECT_TRUE(root.allowed(denied));
}

}  // namespace
