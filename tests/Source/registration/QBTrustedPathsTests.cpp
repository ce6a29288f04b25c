// Trusted locations: resolved paths, whole components, case kept, under the
// platform root.
#include <gtest/gtest.h>

#include "Kelvane/KRURL.h"
#include "Platform/FileTestTree.h"
#include "Quaybell/registration/QBTrustedPaths.h"

namespace {

TEST(TrustedPaths, ResolvedPathsInsideTheTrustedFoldersByWholeComponents) {
  fstest::TempTree tree;
  fstest::ScopedEnv root("QB_ROOT", tree.root().c_str());
  for (const char* folder : {"Applications/Mail.app", "System/Applications/Notes.app", "System/ApplicationsX/Evil.app",
                             "System/Library/CoreServices/Finder.app", "Library/Printers/Laser.app", "Users/me/Apps"})
    tree.dir(folder);
  tree.link("Users/me/Apps/Linked.app", tree.path("Applications/Mail.app"));
  tree.link("Applications/Escape.app", tree.path("Users/me/Apps"));
  struct Case {
    const char* path;
    bool trusted;
  } cases[] = {
      {"Applications/Mail.app", true},
      {"Applications", false},  // the folder itself: only what lies below it
      {"applications/Mail.app", false},
      {"System/Applications", true},
      {"System/Applications/Notes.app", true},
      {"System/ApplicationsX/Evil.app", false},
      {"System/Library/CoreServices/Finder.app", true},
      {"Library/Printers/Laser.app", true},
      {"Library/PrintersX/Laser.app", false},
      {"Users/me/Apps/Linked.app", true},  // a link into a trusted folder is what it reaches
      {"Applications/Escape.app", false},  // a link out of one is not
      {"Applications/../Users/me/Apps", false},
      {"Applications/NotYet.app", true},   // an item that does not exist yet
  };
  for (const Case& c : cases) {
    const std::string path = tree.path(c.path);
    EXPECT_EQ(bool(_QBPathIsTrusted(path.c_str())), c.trusted) << c.path;
    EXPECT_EQ(bool(_QBURLIsAlwaysTrusted(fstest::fileURL(path).get())), c.trusted) << c.path;
  }
  EXPECT_FALSE(_QBPathIsTrusted("/Applications/Mail.app")) << "outside the platform root";
  EXPECT_FALSE(_QBPathIsTrusted(nullptr));
  EXPECT_FALSE(_QBPathIsTrusted("Applications/Mail.app")) << "a relative path";
  EXPECT_FALSE(_QBURLIsAlwaysTrusted(nullptr));
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.invalid/Applications/x"), nullptr));
  EXPECT_FALSE(_QBURLIsAlwaysTrusted(web.get()));
  const std::string longPath = tree.path("Applications/") + std::string(1100, 'a');
  EXPECT_FALSE(_QBURLIsAlwaysTrusted(fstest::fileURL(longPath).get())) << "a path past the platform's limit";
}

}  // namespace
