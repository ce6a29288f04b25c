// Bookmark data of nodes over a real disk-backed tree under a temporary
// platform root: full and path forms made, resolved, read and compared.
#include "filesystem/FSNodeBookmark.h"

#include "FSNodeTestSupport.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRURL.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using kr::Ref;
using nodetest::code;
using nodetest::node;
using nodetest::pathOf;

class NodeBookmarks : public ::testing::Test {
 protected:
  // The order of these members matters, as they are initialised from top to bottom: the tree must
  // exist before its root goes into the environment, and the items are made after that.
  // Destruction runs the other way, so the tree outlives the environment setting.
  fstest::TempTree tree_;
  fstest::ScopedEnv root_{"QB_ROOT", tree_.root().c_str()};
  std::string app_ = tree_.dir("Applications/Tool.app");
  std::string file_ = tree_.file("Applications/Tool.app/Contents/Info.plist");
  std::string other_ = tree_.file("Applications/Other.txt");

  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. The
  // result may therefore be null after a failure, and a caller that would go on to use it should
  // check.
  Ref<KRDataRef> bookmarkOf(const std::string& path, const FSNode* relativeTo = nullptr) {
    Ref<FSNode> n = node(path);
    Ref<const RZError> error;
    Ref<KRDataRef> data = FSNodeBookmarks::bookmarkDataRelativeToNode(*n, relativeTo, &error);
    EXPECT_TRUE(data) << path << " " << code(error);
    return data;
  }

  static Ref<KRDataRef> pathForm(const std::string& path) {
    // The data is the bare path without a terminator. The create call returns a reference that the
    // caller owns, and adopt takes it over without adding another.
    return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size())));
  }
};

TEST_F(NodeBookmarks, FullFormRoundTrip) {
  // Covers a directory and a plain file, so that the directory check further down sees both
  // answers.
  for (const std::string& path : {app_, file_}) {
    Ref<FSNode> original = node(path);
    Ref<KRDataRef> data = bookmarkOf(path);
    ASSERT_TRUE(data);
    EXPECT_TRUE(FSNodeBookmarks::isBookmarkDataFull(data));

    // Starts as true so that the false expected below must have been written by the call.
    bool stale = true;
    Ref<const RZError> error;
    Ref<FSNode> resolved = FSNodeBookmarks::nodeByResolvingBookmarkData(data, nullptr, &stale, &error);
    ASSERT_TRUE(resolved) << code(error);
    EXPECT_FALSE(stale);
    EXPECT_TRUE(resolved->equals(*original));
    EXPECT_EQ(resolved->isDirectory(), path == app_);

    // What it records, read without resolving.
    EXPECT_EQ(nodetest::str(FSNodeBookmarks::pathForBookmarkData(data, nullptr).get()), path);
    EXPECT_EQ(nodetest::str(FSNodeBookmarks::nameForBookmarkData(data, nullptr).get()),
              std::filesystem::path(path).filename().string());
    uint64_t recorded = 0, actual = 0;
    ASSERT_TRUE(original->getFileIdentifier(&actual, nullptr));
    // Compared just when the bookmark yields an identifier, because a temporary tree may lie on a
    // volume that keeps no persistent ones.
    if (FSNodeBookmarks::getFileIdentifierForBookmarkData(&recorded, data, nullptr)) {
      EXPECT_EQ(recorded, actual);
    }
    double recordedCreation = -1, creation = 0;
    EXPECT_TRUE(FSNodeBookmarks::getCreationDateForBookmarkData(&recordedCreation, data, nullptr));
    // Not every file system reports a creation date. Reading the recorded one must succeed
    // regardless, but the values are compared only if the node has a real date.
    if (original->getCreationDate(&creation, nullptr) && creation != 0) {
      EXPECT_DOUBLE_EQ(recordedCreation, creation);
    }
    uint64_t volume = 0, recordedVolume = 0;
    ASSERT_TRUE(original->getVolumeIdentifier(&volume, nullptr));
    ASSERT_TRUE(FSNodeBookmarks::getVolumeIdentifierForBookmarkData(&recordedVolume, data, nullptr));
    EXPECT_EQ(recordedVolume, volume);
    EXPECT_FALSE(FSNodeBookmarks::isBookmarkDataInTrash(data));
  }
}

TEST_F(NodeBookmarks, RecordsTheValuesToInclude) {
  Ref<KRDataRef> data = bookmarkOf(app_);
  // Asks the platform directly for the recorded values, so this checks what the bookmark contains
  // without going through the FSNodeBookmarks readers.
  Ref<KRDictionaryRef> values = kr::adopt(KRURLCreateResourcePropertiesForKeysFromBookmarkData(
      nullptr, FSNodeBookmarks::bookmarkDataPropertiesToInclude(), data));
  ASSERT_TRUE(values);
  // The volume's flags are recorded for alias matching (the UUID only where
  // the volume has one).
  for (KRStringRef key : {kKRURLPathKey, kKRURLNameKey, _kKRURLFileIDKey, kKRURLVolumeSupportsPersistentIDsKey,
                          kKRURLVolumeIsEjectableKey, kKRURLVolumeIsLocalKey, kKRURLVolumeIsAutomountedKey})
    EXPECT_TRUE(KRDictionaryGetValue(values, key)) << kr::utf8(key);
}

TEST_F(NodeBookmarks, FollowsAMoveAndReportsStaleness) {
  Ref<FSNode> original = node(app_);
  Ref<KRDataRef> data = bookmarkOf(app_);
  uint64_t identifier = 0;
  // Finding the item under a new name depends on its identifier, so without a persistent one there
  // is nothing to test here.
  if (!FSNodeBookmarks::getFileIdentifierForBookmarkData(&identifier, data, nullptr))
    GTEST_SKIP() << "the test volume keeps no persistent file identifiers";
  std::string moved = tree_.path("Applications/Renamed.app");
  std::filesystem::rename(app_, moved);
  // Starts as false, the opposite of the round trip test, so that the true expected after the move
  // must come from the call.
  bool stale = false;
  Ref<FSNode> resolved = FSNodeBookmarks::nodeByResolvingBookmarkData(data, nullptr, &stale, nullptr);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(stale);
  EXPECT_EQ(pathOf(*resolved), moved);
  // The recorded path is still the old one: reading does not resolve.
  EXPECT_EQ(nodetest::str(FSNodeBookmarks::pathForBookmarkData(data, nullptr).get()), app_);
}

// The base node given when resolving need not be at the place it had when the bookmark was made.
// The part below it, Tool.app/Contents/Info.plist, is what leads to the item in the moved folder.
TEST_F(NodeBookmarks, RelativeToANode) {
  Ref<FSNode> base = node(tree_.path("Applications"), kFSNodeFlagIsDirectory);
  Ref<KRDataRef> data = bookmarkOf(file_, base.get());
  // The whole folder moves; the bookmark resolved against its new place finds
  // the item there.
  std::string movedFolder = tree_.path("Moved");
  std::filesystem::rename(tree_.path("Applications"), movedFolder);
  // A decoy: it recreates the old absolute path with another file. Resolving by that path would
  // succeed and return the wrong item, which the final path check would reveal.
  tree_.file("Applications/Tool.app/Contents/Info.plist", "a new item at the old path");
  Ref<FSNode> newBase = node(movedFolder, kFSNodeFlagIsDirectory);
  bool stale = false;
  Ref<FSNode> resolved = FSNodeBookmarks::nodeByResolvingBookmarkData(data, newBase.get(), &stale, nullptr);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(pathOf(*resolved), movedFolder + "/Tool.app/Contents/Info.plist");
}

TEST_F(NodeBookmarks, MissingItemFailsWithThePlatformsError) {
  // The bookmark has to be made while the item still exists; the removal follows.
  Ref<KRDataRef> data = bookmarkOf(other_);
  std::filesystem::remove(other_);
  Ref<const RZError> error;
  // The null in third place shows that a caller with no interest in staleness may leave it out.
  EXPECT_FALSE(FSNodeBookmarks::nodeByResolvingBookmarkData(data, nullptr, nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->hasDomain(RZMochrelErrorDomain));
  EXPECT_EQ(error->code(), RZFileNoSuchFileError);
  uint64_t volume = 0;
  // Unlike the path or the name, the volume identifier is not available from the data alone: once
  // the item is gone, this call fails.
  EXPECT_FALSE(FSNodeBookmarks::getVolumeIdentifierForBookmarkData(&volume, data, nullptr));
}

// A path form becomes a node without a look at the disk, so even a missing item yields one and the
// result is not stale. A trailing slash is what marks a directory: the row with app_ + "/" gives
// the path app_ without the slash and a node already known to be a directory.
TEST_F(NodeBookmarks, PathFormIsAPathNeverResolved) {
  struct Case {
    std::string bytes;
    bool resolves;
    std::string path;  // of the node
    bool isDirectory;
  } cases[] = {
      {file_, true, file_, false},
      {app_ + "/", true, app_, true},
      // A path that does not exist still makes a node: nothing was resolved.
      {tree_.path("nowhere/Item"), true, tree_.path("nowhere/Item"), false},
      {"/" + std::string(1023, 'a'), false, "", false},
      {"", false, "", false},
  };
  for (const Case& c : cases) {
    bool stale = true;
    Ref<const RZError> error;
    Ref<FSNode> resolved = FSNodeBookmarks::nodeByResolvingBookmarkData(pathForm(c.bytes), nullptr, &stale, &error);
    if (!c.resolves) {
      // Prints the size, since one of the failing rows is 1024 bytes long and the other is empty.
      EXPECT_FALSE(resolved) << c.bytes.size();
      ASSERT_TRUE(error);
      EXPECT_EQ(code(error), -50);
      continue;
    }
    ASSERT_TRUE(resolved) << c.bytes;
    EXPECT_FALSE(stale);
    EXPECT_EQ(pathOf(*resolved), c.path);
    // The remaining rows make no claim about the directory fact, so a false here means "not
    // stated" rather than "not a directory".
    if (c.isDirectory) {
      EXPECT_EQ(resolved->directoryFact(), FSNodeDirectoryFact::directory);
      EXPECT_TRUE(KRURLHasDirectoryPath(resolved->URL()));
    }
  }
  Ref<const RZError> error;
  EXPECT_FALSE(FSNodeBookmarks::nodeByResolvingBookmarkData(nullptr, nullptr, nullptr, &error));
  EXPECT_EQ(code(error), -50);
}

TEST_F(NodeBookmarks, ComparingBookmarks) {
  Ref<KRDataRef> app = bookmarkOf(app_), appAgain = bookmarkOf(app_), other = bookmarkOf(other_);
  EXPECT_EQ(FSNodeBookmarks::compareBookmarkData(app, appAgain), kFSNodeBookmarkSameItem);
  uint64_t identifier = 0;
  // Two bookmarks of one item match in either case. Telling two items apart takes trusted
  // identifiers; where the volume has none, the honest answer is undecided, so the expectation
  // follows what the volume offers.
  if (FSNodeBookmarks::getFileIdentifierForBookmarkData(&identifier, app, nullptr)) {
    EXPECT_EQ(FSNodeBookmarks::compareBookmarkData(app, other), kFSNodeBookmarkDifferentItems);
  } else {
    EXPECT_EQ(FSNodeBookmarks::compareBookmarkData(app, other), kFSNodeBookmarkUndecided);
  }
}

TEST_F(NodeBookmarks, InTrash) {
  std::string trashed = tree_.file(".Trash/Old.txt");
  EXPECT_TRUE(FSNodeBookmarks::isBookmarkDataInTrash(bookmarkOf(trashed)));
  // This path is never created in the tree, which shows that the answer comes from the text of the
  // path and not from the disk. The full form above needs a real file, because its bookmark is
  // made from a node.
  EXPECT_TRUE(FSNodeBookmarks::isBookmarkDataInTrash(pathForm(tree_.path(".Trashes/1000/Old.txt"))));
}

}  // namespace
