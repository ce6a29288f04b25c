// Whether bookmark data refers to a node, over a real disk-backed tree under a
// temporary platform root: real bookmarks, and copies of them whose recorded
// values were changed one at a time.
#include "filesystem/QBAliasMatching.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "BookmarkTestSupport.h"
#include "FSNodeTestSupport.h"
#include "filesystem/FSNodeBookmark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace {

using kr::Ref;
using nodetest::node;

class AliasMatchesNode : public ::testing::Test {
 protected:
  fstest::TempTree tree_;
  fstest::ScopedEnv root_{"QB_ROOT", tree_.root().c_str()};
  std::string app_ = tree_.dir("Applications/Tool.app");
  std::string sibling_ = tree_.dir("Applications/Other.app");

  static Ref<KRDataRef> bookmarkOf(const std::string& path) {
    return FSNodeBookmarks::bookmarkDataRelativeToNode(*node(path), nullptr, nullptr);
  }
};

TEST_F(AliasMatchesNode, RealBookmarks) {
  Ref<KRDataRef> app = bookmarkOf(app_);
  ASSERT_TRUE(app);
  EXPECT_TRUE(_QBAliasMatchesNode(app, node(app_)));
  EXPECT_TRUE(_QBAliasMatchesNode(app, node(app_ + "/", kFSNodeFlagIsDirectory)));
  EXPECT_FALSE(_QBAliasMatchesNode(app, node(sibling_)));
  EXPECT_FALSE(_QBAliasMatchesNode(bookmarkOf(sibling_), node(app_)));
  EXPECT_FALSE(_QBAliasMatchesNode(nullptr, node(app_)));
  EXPECT_FALSE(_QBAliasMatchesNode(app, nullptr));
}

TEST_F(AliasMatchesNode, RenamedItemMatchesByIdentifier) {
  Ref<KRDataRef> app = bookmarkOf(app_);
  uint64_t identifier = 0;
  if (!FSNodeBookmarks::getFileIdentifierForBookmarkData(&identifier, app, nullptr))
    GTEST_SKIP() << "the test volume keeps no persistent file identifiers";
  std::string renamed = tree_.path("Applications/Renamed.app");
  std::filesystem::rename(app_, renamed);
  EXPECT_TRUE(_QBAliasMatchesNode(app, node(renamed)));
  // Another item that took the old name is not the bookmark's item.
  tree_.dir("Applications/Tool.app");
  EXPECT_FALSE(_QBAliasMatchesNode(app, node(app_)));
}

TEST_F(AliasMatchesNode, EveryRecordedFactMustAgree) {
  Ref<KRDataRef> app = bookmarkOf(app_);
  ASSERT_TRUE(app);
  Ref<FSNode> appNode = node(app_);
  std::string elsewhere = tree_.path("Applications/Elsewhere.app");
  auto flip = [](KRStringRef key) {
    return [key](KRMutableDictionaryRef d) {
      KRTypeRef v = KRDictionaryGetValue(d, key);
      KRDictionarySetValue(d, key, v == kKRBooleanTrue ? kKRBooleanFalse : kKRBooleanTrue);
    };
  };
  struct Case {
    const char* what;
    std::function<void(KRMutableDictionaryRef)> change;
    bool matches;
  } cases[] = {
      {"unchanged", [](KRMutableDictionaryRef) {}, true},
      // An item of an ejectable volume never matches a node of a fixed one.
      {"ejectable", flip(kKRURLVolumeIsEjectableKey), false},
      {"not local", flip(kKRURLVolumeIsLocalKey), false},
      {"automounted", flip(kKRURLVolumeIsAutomountedKey), false},
      {"volume flags not recorded", [](KRMutableDictionaryRef d) {
         KRDictionaryRemoveValue(d, kKRURLVolumeIsLocalKey);
       },
       false},
      {"another volume UUID", [](KRMutableDictionaryRef d) {
         KRDictionarySetValue(d, kKRURLVolumeUUIDStringKey, kr::makeString("00000000-0000-4000-8000-000000000000").get());
       },
       false},
      {"other name, no identifier", [&](KRMutableDictionaryRef d) {
         KRDictionarySetValue(d, kKRURLPathKey, kr::makeString(elsewhere).get());
         KRDictionaryRemoveValue(d, _kKRURLFileIDKey);
       },
       false},
      {"other name, untrusted identifier", [&](KRMutableDictionaryRef d) {
         KRDictionarySetValue(d, kKRURLPathKey, kr::makeString(elsewhere).get());
         KRDictionarySetValue(d, kKRURLVolumeSupportsPersistentIDsKey, kKRBooleanFalse);
       },
       false},
      {"no path recorded", [](KRMutableDictionaryRef d) { KRDictionaryRemoveValue(d, kKRURLPathKey); }, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bool(_QBAliasMatchesNode(bookmarktest::remake(app, c.change), appNode)), c.matches) << c.what;
}

TEST_F(AliasMatchesNode, UnreadableFactsMatchNothing) {
  Ref<FSNode> appNode = node(app_);
  Ref<KRDataRef> unreadable[] = {bookmarktest::damaged(), bookmarktest::bytes(""), bookmarktest::bytes("garbage"),
                                 bookmarktest::make(bookmarktest::Recorded{.path = std::nullopt})};
  for (const auto& data : unreadable) EXPECT_FALSE(_QBAliasMatchesNode(data, appNode));
  // The path form records no volume: it never matches a node of a local volume.
  EXPECT_FALSE(_QBAliasMatchesNode(bookmarktest::bytes(app_), appNode));
  // A node whose own facts cannot be read matches nothing either.
  std::filesystem::remove_all(app_);
  EXPECT_FALSE(_QBAliasMatchesNode(bookmarkOf(sibling_), node(app_)));
}

}  // namespace

namespace {

// The comparison behind alias units: what the node's cache and the bookmark's
// recorded values say, with a volume identifier and an inode number that the
// caller may give.
class AliasStillRefersToNode : public AliasMatchesNode {};

TEST_F(AliasStillRefersToNode, Table) {
  std::string twin = tree_.dir("Elsewhere/Tool.app");  // the same name in another folder
  Ref<FSNode> appNode = node(app_), twinNode = node(twin);
  Ref<KRDataRef> app = bookmarkOf(app_);
  ASSERT_TRUE(app);
  uint64_t volume = 0, twinInode = 0;
  double twinCreation = 0;
  ASSERT_TRUE(appNode->getVolumeIdentifier(&volume, nullptr));
  ASSERT_TRUE(twinNode->getInodeNumber(&twinInode, nullptr));
  ASSERT_TRUE(twinNode->getCreationDate(&twinCreation, nullptr));
  auto without = [](KRStringRef key) { return [key](KRMutableDictionaryRef d) { KRDictionaryRemoveValue(d, key); }; };
  // The app's bookmark made to look like one of the twin's age, without an
  // identifier: only the inode number given by the caller can tie them.
  Ref<KRDataRef> twinAged = bookmarktest::remake(app, [&](KRMutableDictionaryRef d) {
    KRDictionaryRemoveValue(d, _kKRURLFileIDKey);
    KRDictionarySetValue(d, kKRURLCreationDateKey, kr::adopt(KRDateCreate(nullptr, twinCreation)).get());
  });
  struct Case {
    const char* what;
    Ref<KRDataRef> bookmark;
    const FSNode* node;
    uint64_t volume, inode;
    bool refers;
  } cases[] = {
      {"its own bookmark", app, appNode.get(), 0, 0, true},
      {"its own bookmark, its volume given", app, appNode.get(), volume, 0, true},
      {"another volume given", app, appNode.get(), volume + 1, 0, false},
      {"same name, another folder", app, twinNode.get(), 0, 0, false},
      {"same name, another folder, its inode given, dates agree", twinAged, twinNode.get(), 0, twinInode, true},
      {"same name, another folder, another inode given", twinAged, twinNode.get(), 0, twinInode + 1, false},
      {"recorded path ends in //, no identifier",
       bookmarktest::remake(app, [&](KRMutableDictionaryRef d) {
         KRDictionarySetValue(d, kKRURLPathKey, kr::makeString(app_ + "//").get());
         KRDictionaryRemoveValue(d, _kKRURLFileIDKey);
       }),
       appNode.get(), 0, 0, true},
      // Facts that cannot be read never make a match (any node would do).
      {"no recorded name", bookmarktest::remake(app, without(kKRURLNameKey)), appNode.get(), 0, 0, false},
      {"no recorded path, no identifier", bookmarktest::remake(app, [&](KRMutableDictionaryRef d) {
         KRDictionaryRemoveValue(d, kKRURLPathKey);
         KRDictionaryRemoveValue(d, _kKRURLFileIDKey);
       }),
       appNode.get(), 0, 0, false},
      {"damaged", bookmarktest::damaged(), appNode.get(), 0, 0, false},
      {"empty", bookmarktest::bytes(""), appNode.get(), 0, 0, false},
      {"null", nullptr, appNode.get(), 0, 0, false},
      // The path form: its path is all it records.
      {"path form of the node's path", bookmarktest::bytes(app_ + "/"), appNode.get(), 0, 0, true},
      {"path form of the twin's path", bookmarktest::bytes(twin), appNode.get(), 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quaybell::aliasDataStillRefersToNode(c.bookmark, c.volume, c.inode, *c.node), c.refers) << c.what;
    // The same over the bytes alone, as an alias unit in place is compared.
    const KRDataRef data = c.bookmark.get();
    std::vector<uint8_t> bytes(data ? KRDataGetBytePtr(data) : nullptr,
                               data ? KRDataGetBytePtr(data) + KRDataGetLength(data) : nullptr);
    EXPECT_EQ(Quaybell::aliasBytesStillReferToNode(data ? bytes.data() : nullptr, bytes.size(), c.volume, c.inode,
                                                   *c.node),
              c.refers)
        << c.what << " (bytes)";
  }

  // A renamed item keeps its identifier and creation date.
  uint64_t identifier = 0;
  if (FSNodeBookmarks::getFileIdentifierForBookmarkData(&identifier, app, nullptr)) {
    std::string renamed = tree_.path("Applications/Renamed.app");
    std::filesystem::rename(app_, renamed);
    EXPECT_TRUE(Quaybell::aliasDataStillRefersToNode(app, 0, 0, *node(renamed)));
  }
  // A node whose own facts cannot be read is referred to by nothing.
  EXPECT_FALSE(Quaybell::aliasDataStillRefersToNode(bookmarkOf(sibling_), 0, 0, *node(tree_.path("missing"))));
}

}  // namespace
