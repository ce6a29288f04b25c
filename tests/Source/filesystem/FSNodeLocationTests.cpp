// Every type and location test of a node, over one fixture item of each kind.
#include "Source/filesystem/FSNodeFixture.h"

#include "Kelvane/KRURLResources.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

using kr::Ref;

namespace {

using Test = bool (FSNode::*)() const;

// A test's name with its member pointer. The name serves as the key in the expected sets and as
// the message when an answer is wrong.
struct NamedTest {
  const char* name;
  Test test;
};

// Tests in this table are run over every item of the first test, so a new entry also needs its
// name added to the set of each item that should answer true.
const NamedTest kTests[] = {
    {"isDirectory", &FSNode::isDirectory},
    {"isBusyDirectory", &FSNode::isBusyDirectory},
    {"isExecutableModeFile", &FSNode::isExecutableModeFile},
    {"isExecutable", &FSNode::isExecutable},
    {"isResolvable", &FSNode::isResolvable},
    {"isSymbolicLink", &FSNode::isSymbolicLink},
    {"isAliasFile", &FSNode::isAliasFile},
    {"isSideFault", &FSNode::isSideFault},
    {"hasPackageBit", &FSNode::hasPackageBit},
    {"isRegularFile", &FSNode::isRegularFile},
    {"isHidden", &FSNode::isHidden},
    {"hasHiddenExtension", &FSNode::hasHiddenExtension},
    {"isDataContainer", &FSNode::isDataContainer},
    {"isVolume", &FSNode::isVolume},
    {"isMountTrigger", &FSNode::isMountTrigger},
    {"isOnDiskImage", &FSNode::isOnDiskImage},
    {"isOnEbbvaultVolume", &FSNode::isOnEbbvaultVolume},
    {"isInTrash", &FSNode::isInTrash},
    {"isTrashFolder", &FSNode::isTrashFolder},
    {"isAVCHDCollection", &FSNode::isAVCHDCollection},
    {"isInMailbox", &FSNode::isInMailbox},
    {"isInTemporaryDirectory", &FSNode::isInTemporaryDirectory},
    // Answered by the volume: checked against the platform below.
    {"isOnLocalVolume", &FSNode::isOnLocalVolume},
    {"isSecuredSystemContent", &FSNode::isSecuredSystemContent},
};

// The root and preboot volume nodes are made once per process, under the
// platform root of that moment. A test's root is gone when it ends, so the
// program finds them first, under the root it was started with, as any
// process does at its start; the tests then see the same volumes whether
// they run alone or all in one process.
class StandardVolumesFoundAtStart : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)FSNode::rootVolumeNode();
    (void)FSNode::prebootVolumeNode();
  }
};

[[maybe_unused]] ::testing::Environment* const gStandardVolumes =
    ::testing::AddGlobalTestEnvironment(new StandardVolumesFoundAtStart);

// The tests lay out folders under the temporary root as the platform would, then ask nodes about
// them. Several keep a node while the item behind its path changes, to show which answers are kept
// and what makes them go.
class FSNodeLocationTest : public nodetest::PlatformRoot {};

TEST_F(FSNodeLocationTest, EveryTestOverEveryKindOfItem) {
  const std::string folder = tree.dir("folder");
  const std::string package = tree.dir("Apps/Tool.app/Contents");
  set(tree.path("Apps/Tool.app"), kKRURLIsPackageKey, rz::object(kKRBooleanTrue));
  const std::string bundle = tree.dir("Library/Plug.bundle/Contents");
  const std::string tool = tree.file("bin/tool", "#!/bin/sh\n");
  const std::string script = tree.file("bin/tool.sh", "#!/bin/sh\n");
  const std::string textTool = tree.file("bin/texttool", "#!/bin/sh\n");
  // The three files get the same mode, so they are alike in isExecutableModeFile. Only the one
  // with neither an extension nor a type code counts as isExecutable.
  for (const std::string& p : {tool, script, textTool}) chmod(p.c_str(), 0755);
  set(textTool, _kKRURLPathwickInfoKey, rz::object(pathwick(0x54455854).get()));  // "TEXT"
  const std::string hiddenExtension = tree.file("report.txt");
  set(hiddenExtension, kKRURLHasHiddenExtensionKey, rz::object(kKRBooleanTrue));
  const std::string trash = home + "/.Trash";
  std::filesystem::create_directories(trash);
  std::ofstream(trash + "/old.txt") << "x";
  // The name begins with ".Trash" but goes on, so matching by prefix alone would wrongly put its
  // contents in the trash.
  tree.dir("decoys/.Trashy");
  std::ofstream(tree.path("decoys/.Trashy/x")) << "x";
  tree.dir("private/tmp");
  // The temporary folder is a link to private/tmp, so an item named by its real path has to be
  // recognised as well.
  tree.link("tmp", "private/tmp");
  tree.file("private/tmp/scratch");
  // Shares only the first letters with tmp, and must not count as temporary.
  tree.file("tmpfoo/scratch");
  // Of the two per-user folders, items under T count as temporary and those under C do not.
  tree.file("var/folders/ab/cd/T/scratch");
  tree.file("var/folders/ab/cd/C/cached");
  tree.dir("Users/u/Library/Containers/com.example.app");
  tree.file("Mail/In.mbox/message");
  tree.file("Users/u/Library/Mail Downloads/attachment");
  // The index file is what makes a folder a video collection; media/bdmv below has a fitting name
  // but no index.
  tree.file("media/avchd/BDMV/INDEX.BDMV");
  tree.dir("media/bdmv");
  tree.file("Volumes/.ebbvault/snapshot/file");
  tree.link("link", "folder");
  aliasFile(tree.path("alias"), folder);
  tree.file(".hidden");
  // The volume's root depends on where the temporary tree is mounted, so it is asked for and not
  // written down.
  Ref<FSNode> volume = nodetest::node(tree.root())->volumeNodeWithFlags(0, nullptr);
  ASSERT_TRUE(volume);
  const std::string volumeRoot = nodetest::pathOf(*volume);

  struct Case {
    const char* what;
    std::string path;
    // Names of the tests that must answer true. Those left out must answer false, so a row checks
    // the whole table and not only the tests it lists.
    std::set<std::string> yes;
  } cases[] = {
      {"file", tree.file("file.txt"), {"isRegularFile"}},
      {"folder", folder, {"isDirectory"}},
      {"package", tree.path("Apps/Tool.app"), {"isDirectory", "hasPackageBit"}},
      {"bundle", tree.path("Library/Plug.bundle"), {"isDirectory"}},
      {"symbolic link to a folder", tree.path("link"), {"isResolvable", "isSymbolicLink"}},
      {"alias file", tree.path("alias"), {"isResolvable", "isAliasFile", "isRegularFile"}},
      {"hidden file", tree.path(".hidden"), {"isRegularFile", "isHidden"}},
      {"file with hidden extension", hiddenExtension, {"isRegularFile", "hasHiddenExtension"}},
      {"executable", tool, {"isRegularFile", "isExecutableModeFile", "isExecutable"}},
      {"executable with an extension", script, {"isRegularFile", "isExecutableModeFile"}},
      {"executable with a type code", textTool, {"isRegularFile", "isExecutableModeFile"}},
      {"volume root", volumeRoot, {"isDirectory", "isVolume"}},
      {"trash folder", trash, {"isDirectory", "isHidden", "isInTrash", "isTrashFolder"}},
      {"item in the trash", trash + "/old.txt", {"isRegularFile", "isInTrash"}},
      {"item in a folder named like a trash", tree.path("decoys/.Trashy/x"), {"isRegularFile"}},
      {"temporary item through a linked folder", tree.path("private/tmp/scratch"),
       {"isRegularFile", "isInTemporaryDirectory"}},
      {"item in a folder named like the temporary folder", tree.path("tmpfoo/scratch"), {"isRegularFile"}},
      {"per-user temporary item", tree.path("var/folders/ab/cd/T/scratch"), {"isRegularFile", "isInTemporaryDirectory"}},
      {"per-user cache item", tree.path("var/folders/ab/cd/C/cached"), {"isRegularFile"}},
      {"data container", tree.path("Users/u/Library/Containers/com.example.app"), {"isDirectory", "isDataContainer"}},
      {"mail message", tree.path("Mail/In.mbox/message"), {"isRegularFile", "isInMailbox"}},
      {"mailbox itself", tree.path("Mail/In.mbox"), {"isDirectory"}},
      {"mail download", tree.path("Users/u/Library/Mail Downloads/attachment"), {"isRegularFile", "isInMailbox"}},
      {"video collection", tree.path("media/avchd"), {"isDirectory", "isAVCHDCollection"}},
      {"video folder without an index", tree.path("media/bdmv"), {"isDirectory"}},
      {"backup snapshot item", tree.path("Volumes/.ebbvault/snapshot/file"), {"isRegularFile", "isOnEbbvaultVolume"}},
      {"missing item", tree.path("missing"), {}},
  };

  struct stat rootStat {};
  // Checked before the node is dereferenced on the next line.
  ASSERT_TRUE(FSNode::rootVolumeNode());
  ASSERT_EQ(lstat(nodetest::pathOf(*FSNode::rootVolumeNode()).c_str(), &rootStat), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two answers that depend on the volume are worked out here, since they vary with the
    // machine. lstat does not follow links, so a link is judged by its own device. A missing item
    // gets neither name, which leaves its expected set empty and every test false.
    struct stat st {};
    const bool exists = lstat(c.path.c_str(), &st) == 0;
    std::set<std::string> expected = c.yes;
    if (exists) expected.insert("isOnLocalVolume");
    // An item on the same device as the root volume is expected to count as secured system
    // content.
    if (exists && st.st_dev == rootStat.st_dev) expected.insert("isSecuredSystemContent");
    // Each test on a fresh node, so that no answer leans on another's cache.
    for (const NamedTest& t : kTests) {
      Ref<FSNode> n = nodetest::node(c.path);
      ASSERT_TRUE(n);
      // The count is 1 for a listed name and 0 otherwise, which gives the expected answer as a
      // bool.
      EXPECT_EQ(((*n).*(t.test))(), expected.count(t.name) == 1) << t.name;
    }
  }
}

TEST_F(FSNodeLocationTest, NodesThatReadTheFileCacheAnswerAlike) {
  // The file cache is filled by a first read; a node that may read it must
  // answer every flag test as a plain node does.
  const std::string hidden = tree.file(".dot");
  const std::string folder = tree.dir("folder");
  tree.link("link", "folder");
  for (const std::string& p : {hidden, folder, tree.path("link")}) {
    SCOPED_TRACE(p);
    Ref<FSNode> plain = nodetest::node(p);
    Ref<FSNode> cached = nodetest::node(p, kFSNodeFlagUseFileCache);
    Ref<const kr::Object> warm;
    // These reads come before the comparison so that the cached node has stored values to answer
    // from. The value itself is not used.
    ASSERT_TRUE(cached->getResourceValue(&warm, RZURLIsHiddenKey, kFSNodeResourceValueAllowIO, nullptr));
    ASSERT_TRUE(cached->getResourceValue(&warm, RZURLIsDirectoryKey, kFSNodeResourceValueAllowIO, nullptr));
    for (const NamedTest& t : kTests) EXPECT_EQ(((*cached).*(t.test))(), ((*plain).*(t.test))()) << t.name;
  }
}

TEST_F(FSNodeLocationTest, TrashFolderNames) {
  // A user's number can serve as a trash folder's name. When the effective user is root, the real
  // user's number is taken. For user 501 the name "501" is accepted and "5010" is not, so the
  // whole name must match.
  const std::string uid = std::to_string(geteuid() != 0 ? geteuid() : getuid());
  struct Case {
    Ref<KRStringRef> name;
    bool yes;
  } cases[] = {
      {nullptr, false},
      {kr::makeString(".Trash"), true},
      {kr::makeString(".trash"), false},
      {kr::makeString(".Trashes"), false},
      {kr::makeString(uid), true},
      {kr::makeString(uid + "0"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(FSNode::looksLikeTrashFolderName(c.name), c.yes) << nodetest::str(c.name);
}

TEST_F(FSNodeLocationTest, StandardNodes) {
  Ref<FSNode> n = nodetest::node(tree.file("f"));
  Ref<const RZError> error;
  // The test makes no .Trash itself, yet the call must give a node, and one already marked as a
  // directory.
  Ref<FSNode> trash = n->trashNodeWithError(&error);
  ASSERT_TRUE(trash);
  EXPECT_EQ(nodetest::pathOf(*trash), home + "/.Trash");
  EXPECT_EQ(trash->directoryFact(), FSNodeDirectoryFact::directory);

  Ref<FSNode> temporary = n->temporaryDirectoryNodeWithFlags(0, &error);
  ASSERT_TRUE(temporary);
  // The fixture clears TMPDIR, so the answer is /tmp under the platform root.
  EXPECT_EQ(nodetest::pathOf(*temporary), rooted("/tmp"));
  EXPECT_TRUE(temporary->isDirectory());
  {
    // Inside this block TMPDIR names the scratch folder, and both the temporary node and the test
    // for temporary items have to follow it.
    fstest::ScopedEnv tmpdir("TMPDIR", tree.dir("scratch").c_str());
    Ref<FSNode> own = n->temporaryDirectoryNodeWithFlags(0, &error);
    ASSERT_TRUE(own);
    EXPECT_EQ(nodetest::pathOf(*own), tree.path("scratch"));
    // Items there count as temporary.
    EXPECT_TRUE(nodetest::node(tree.file("scratch/x"))->isInTemporaryDirectory());
  }

  Ref<FSNode> volume = n->volumeNodeWithFlags(0, &error);
  ASSERT_TRUE(volume);
  EXPECT_TRUE(volume->isVolume());
  EXPECT_EQ(volume->directoryFact(), FSNodeDirectoryFact::directory);
  // Cleared so that the error checked below can come only from this call.
  error.reset();
  EXPECT_FALSE(nodetest::node(tree.path("missing/x"))->volumeNodeWithFlags(0, &error));
  EXPECT_TRUE(error);

  // The disk image behind the volume: a file that exists when the volume is
  // on one, else none (and no error).
  error.reset();
  Ref<KRURLRef> image = n->diskImageURLWithFlags(0, &error);
  // Whether the temporary tree lies on a disk image depends on the machine, so the URL is checked
  // against the node's own flag instead of a fixed answer.
  if (n->isOnDiskImage()) {
    ASSERT_TRUE(image);
    EXPECT_TRUE(std::filesystem::exists(fstest::text(kr::adopt(KRURLCopyFileSystemPath(image, kKRURLPOSIXPathStyle)).get())));
  } else {
    EXPECT_FALSE(image);
    EXPECT_FALSE(error);
  }
}

}  // namespace

// The extension and the volume, package-bit and data-container tests are kept
// with the URL's cached values: while those stand, a changed item is answered
// as the cache knows it (as every cached value is), and whatever way the
// cached values go, the kept answers go with them.
TEST_F(FSNodeLocationTest, KeptAnswersGoWithTheCachedValuesTheyCameFrom) {
  // Two packages of the same name, one in a container folder and one outside. The path used below
  // goes through a link, so pointing the link elsewhere changes the item without changing the
  // node's path.
  const std::string containers = tree.dir("home/Library/Containers");
  tree.dir("home/Library/Containers/Kept.APP");
  tree.dir("elsewhere/Kept.APP");
  struct Way {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and get the node and the clock
    // as arguments.
    void (*clear)(const FSNode& node, nodetest::ManualClock& clock);
  };
  const Way ways[] = {
      {"the URL's cache cleared", [](const FSNode& n, nodetest::ManualClock&) { KRURLClearResourcePropertyCache(n.URL()); }},
      {"the cache life over",
       [](const FSNode&, nodetest::ManualClock& clock) { clock.advance(_FSNodeInfoLifetimeAbsolute() + 1); }},
      {"the record and canonical path dropped",
       [](const FSNode& n, nodetest::ManualClock&) {
         // Dropping these two values, with the rest of the cache left alone, must be enough for
         // the package-bit and container answers to be worked out again.
         n.removeCachedResourceValueForKey(_kKRURLPathwickInfoKey);
         n.removeCachedResourceValueForKey(RZURLCanonicalPathKey);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    nodetest::ManualClock clock;
    // From the second round on, the link still leads to elsewhere and has to be made anew. In the
    // first round there is nothing to remove, which is not an error.
    std::filesystem::remove(tree.path("c"));
    tree.link("c", containers);
    const std::string path = tree.path("c/Kept.APP");
    set(tree.path("home/Library/Containers/Kept.APP"), kKRURLIsPackageKey, rz::object(kKRBooleanFalse));
    set(tree.path("elsewhere/Kept.APP"), kKRURLIsPackageKey, rz::object(kKRBooleanTrue));
    Ref<FSNode> n = nodetest::node(path);
    for (int ask = 0; ask < 2; ++ask) {  // worked out, then kept
      // The folder is named Kept.APP, and the extension comes back in lower case.
      EXPECT_EQ(nodetest::str(n->extensionWithError(nullptr)), "app");
      EXPECT_FALSE(n->isVolume());
      EXPECT_FALSE(n->hasPackageBit());
      EXPECT_TRUE(n->isDataContainer());
      EXPECT_FALSE(n->isAVCHDCollection());
    }
    // The link now leads to a package outside any container folder.
    std::filesystem::remove(tree.path("c"));
    tree.link("c", tree.path("elsewhere"));
    // The item now reached is a package outside any container, so fresh answers would be true and
    // false. The old ones prove that they came from the cache.
    EXPECT_FALSE(n->hasPackageBit());
    EXPECT_TRUE(n->isDataContainer());

    way.clear(*n, clock);
    // Both answers turn round once the cached values are gone. The volume and extension answers
    // are the same for both items, so they must simply stay right.
    EXPECT_TRUE(n->hasPackageBit());
    EXPECT_FALSE(n->isDataContainer());
    EXPECT_FALSE(n->isVolume());
    EXPECT_EQ(nodetest::str(n->extensionWithError(nullptr)), "app");
    // A fresh node agrees with the one whose answers were kept.
    Ref<FSNode> fresh = nodetest::node(path);
    // The whole table is compared, so a value left over in n would show even in a test not named
    // above.
    for (const NamedTest& t : kTests) EXPECT_EQ(((*n).*(t.test))(), ((*fresh).*(t.test))()) << t.name;
  }
}

// A test whose read failed is asked again: the item that appears later is
// answered, not the failure.
TEST_F(FSNodeLocationTest, FailedReadsAreNotKept) {
  const std::string path = tree.path("later.pkg");
  // The flag states that the path is a directory although nothing is there yet. Cached values do
  // not expire on this node, so the changed answer at the end cannot be put down to the passing of
  // time.
  Ref<FSNode> n = nodetest::node(path, kFSNodeFlagIsDirectory | kFSNodeFlagNoCacheExpiry);
  Ref<const kr::Object> name;
  (void)n->getResourceValue(&name, RZURLNameKey, kFSNodeResourceValueAllowIO, nullptr);  // the cache exists
  // False because there is no item to read, and this must not be stored as the answer. If it were,
  // the last check would still see it after the folder is made.
  EXPECT_FALSE(n->hasPackageBit());
  EXPECT_FALSE(n->isDataContainer());
  tree.dir("later.pkg");
  set(path, kKRURLIsPackageKey, rz::object(kKRBooleanTrue));
  EXPECT_TRUE(n->hasPackageBit());
}

// A node names a path: after its item is renamed the node's kept extension
// is that of its own path, before and after its cache goes, and a node of the
// new path has the new one.
TEST_F(FSNodeLocationTest, AnExtensionFollowsTheNodesPathAcrossARename) {
  const std::string before = tree.file("Report.TXT", "x");
  // One node may read the file cache and the other may not; both must hold on to the extension of
  // their own path.
  Ref<FSNode> n = nodetest::node(before, kFSNodeFlagUseFileCache);
  Ref<FSNode> plain = nodetest::node(before);
  EXPECT_EQ(nodetest::str(n->extensionWithError(nullptr)), "txt");
  EXPECT_EQ(nodetest::str(plain->extensionWithError(nullptr)), "txt");
  const std::string after = tree.path("Report.Pages");
  ASSERT_EQ(std::rename(before.c_str(), after.c_str()), 0);
  // The node still names Report.TXT, although no file of that name is left.
  EXPECT_EQ(nodetest::str(n->extensionWithError(nullptr)), "txt");
  // With the cache cleared the extension has to be worked out again. The file is gone from this
  // path, so "txt" can come only from the path itself.
  KRURLClearResourcePropertyCache(plain->URL());
  EXPECT_EQ(nodetest::str(plain->extensionWithError(nullptr)), "txt");
  EXPECT_EQ(nodetest::str(nodetest::node(after)->extensionWithError(nullptr)), "pages");
}
