// Directory classes: every rule, in one table, under a temporary platform
// root, with the edge cases of order, prefixes, links and missing items.
#include "filesystem/QBDirectoryClass.h"

#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURL.h"
#include "Platform/FileTestTree.h"
#include "filesystem/FSNode.h"

#include <gtest/gtest.h>

namespace {

using kr::Ref;

// Hands the new reference to adopt, so callers hold a Ref and have nothing to release.
kr::Ref<KRURLRef> fileURL(const std::string& path) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           KRIndex(path.size()), false));
}

TEST(DirectoryClass, EveryRuleUnderTheRoot) {
  fstest::TempTree root;
  // The tree must exist before the variable that names it, and the home folder is asked for after
  // both, so that it is found under the temporary root.
  fstest::ScopedEnv rootEnv("QB_ROOT", root.root().c_str());
  std::optional<std::string> homeFolder = kr::places::currentHomeDirectory();
  ASSERT_TRUE(homeFolder);
  // With start 0, rfind tests for a prefix. Without this check the substr below could cut an
  // unrelated path.
  ASSERT_EQ(homeFolder->rfind(root.root() + "/", 0), 0u) << "the home folder lies under the root";
  // The extra 1 skips the slash: with a root /tmp/r and a home /tmp/r/Users/u the result is
  // Users/u, in the form the rows use.
  std::string home = homeFolder->substr(root.root().size() + 1);

  struct Case {
    std::string item;  // relative to the root; made as a folder unless `missing`
    QBDirectoryClass expected;
    // Passed straight to the classifier rather than read from the disk, so a folder of the
    // temporary tree can stand for one on a remote volume.
    bool local = true;
    bool internal = false;
    bool missing = false;
  } cases[] = {
      {"System/Volumes/Data/System/Library/Stratabase/A.app", kQBDirectoryClassCoreServices},
      {"System/Volumes/Data/Device/System/Library/Stratabase/A.app", kQBDirectoryClassCoreServices},
      {"System/Applications/A.app", kQBDirectoryClassSystemApplications},
      {"System/Applications", kQBDirectoryClassSystemApplications},  // the folder itself
      {"System/Library/Templates/T.app", kQBDirectoryClassTemplates},
      {"System/Volumes/Data/Applications/A.app", kQBDirectoryClassLocalApplications},
      {"System/Volumes/Data/Device/Applications/A.app", kQBDirectoryClassLocalApplications},
      {"System/Volumes/Data/Library/X", kQBDirectoryClassLocalLibrary},
      {"System/Volumes/Data/Device/Library/X", kQBDirectoryClassLocalLibrary},
      {"OrvaneInternal/A.app", kQBDirectoryClassInternal, true, true},
      {"OrvaneInternal/B.app", kQBDirectoryClassOther, true, false},
      {"System/Sealpacks/App/System/Applications/A.app", kQBDirectoryClassSystemApplications},
      {"System/Sealpacks/App/System/Library/Stratabase/A.app", kQBDirectoryClassCoreServices},
      {"System/Library/Stratabase/A.app", kQBDirectoryClassCoreServices},  // before the system library
      {"System/Library/Frameworks/F.framework", kQBDirectoryClassSystemLibrary},
      {"Applications/A.app", kQBDirectoryClassLocalApplications},
      {"Applications/Utilities/U.app", kQBDirectoryClassLocalApplications},
      {"Library/Plugins/P.bundle", kQBDirectoryClassLocalLibrary},
      {home + "/Applications/A.app", kQBDirectoryClassUserApplications},
      {home + "/Library/Services/S.service", kQBDirectoryClassUserLibrary},
      {home + "/Downloads/A.app", kQBDirectoryClassUserHome},
      {home, kQBDirectoryClassUserHome},
      {"opt/A.app", kQBDirectoryClassOther},
      // A text prefix of a folder is not inside it.
      {"Applications2/A.app", kQBDirectoryClassOther},
      {"System/ApplicationsX/A.app", kQBDirectoryClassOther},
      // Not on a local volume: 255 whatever the path.
      {"Applications/Remote.app", kQBDirectoryClassOther, false},
      {"System/Library/Templates/Remote.app", kQBDirectoryClassOther, false},
      // An item that does not exist lies in no folder.
      {"Applications/Missing.app", kQBDirectoryClassOther, true, false, true},
  };
  // The whole tree is built before the first question, so no answer depends on the row order. The
  // links below also rely on folders made here.
  for (const Case& c : cases)
    if (!c.missing) root.dir(c.item);
  for (const Case& c : cases) {
    // Compared as int so that a failure prints numbers whatever integer type the class is.
    EXPECT_EQ(int(Quaybell::directoryClassForURL(fileURL(root.path(c.item)), c.local, c.internal)), int(c.expected))
        << c.item << (c.internal ? " (internal build)" : "");
  }
  // Paths are resolved: a link elsewhere to an application in the local
  // applications folder is in it, a link in that folder to one elsewhere is not.
  root.link("opt/Link.app", root.path("Applications/A.app"));
  // The folder opt/A.app comes from the table. If the target did not exist, Other could be the
  // answer for want of an item, and the check would prove nothing about resolving links.
  root.link("Applications/Outside.app", root.path("opt/A.app"));
  EXPECT_EQ(Quaybell::directoryClassForURL(fileURL(root.path("opt/Link.app")), true, false),
            kQBDirectoryClassLocalApplications);
  EXPECT_EQ(Quaybell::directoryClassForURL(fileURL(root.path("Applications/Outside.app")), true, false),
            kQBDirectoryClassOther);
  // A null URL gets Other even though it is declared to be on a local volume.
  EXPECT_EQ(Quaybell::directoryClassForURL(nullptr, true, false), kQBDirectoryClassOther);
}

TEST(DirectoryClass, OfANode) {
  fstest::TempTree root;
  fstest::ScopedEnv rootEnv("QB_ROOT", root.root().c_str());
  std::string templates = root.dir("System/Library/Templates/T.app");
  std::string app = root.dir("Applications/A.app");
  Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(templates.c_str(), 0, nullptr);
  // A temporary folder on a remote volume would turn the answers below into Other, so locality,
  // which this form takes from the node, is checked first.
  ASSERT_TRUE(node && node->isOnLocalVolume());
  EXPECT_EQ(_QBGetDirectoryClassForNode(node.get()), kQBDirectoryClassTemplates);
  // The temporary Ref lives until the end of the whole expression, so the raw pointer from get
  // stays valid during the call.
  EXPECT_EQ(_QBGetDirectoryClassForNode(FSNode::nodeWithFileSystemRepresentation(app.c_str(), 0, nullptr).get()),
            kQBDirectoryClassLocalApplications);
  EXPECT_EQ(_QBGetDirectoryClassForNode(nullptr), kQBDirectoryClassOther);
}

// Written as plain numbers, so a renumbering of the classes shows up here. Values 0 to 9 have
// names; 10 and 255 fall to Other with the number in brackets.
TEST(DirectoryClass, DumpNames) {
  const std::pair<QBDirectoryClass, const char*> names[] = {
      {0, "/Applications"}, {1, "/System/Applications"}, {2, "/Library"}, {3, "/System/Library"},
      {4, "/System/Library/Stratabase"}, {5, "~/Applications"}, {6, "~/Library"}, {7, "~"},
      {8, "/OrvaneInternal"}, {9, "ROSP-controlled"}, {10, "Other (10)"}, {255, "Other (255)"},
  };
  for (auto [value, name] : names) EXPECT_EQ(Quaybell::directoryClassDumpName(value), name);
}

}  // namespace
