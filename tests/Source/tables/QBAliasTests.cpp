// Alias units over a real tree under a temporary platform root: adding from
// data, nodes and URLs with their errors, reading back, resolving after a
// rename and a move, comparing with nodes (where unreadable bookmarks match
// nothing), matching paths, and the dump hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Platform/FileTestTree.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "DumpText.h"
#include "ScopedHooks.h"
#include "ScratchDatabase.h"
#include "Source/filesystem/BookmarkTestSupport.h"
#include "Support/GoldenFile.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "tables/QBAlias.h"
#include "tables/QBIconServices.h"

namespace {

using kr::Ref;

// A null string becomes "(null)", so a missing answer differs from an empty one in a comparison
// and is readable in a failure message.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(null)"); }

// A null error counts as 0, so a check for a nonzero code such as -50 also fails when a call set
// no error at all.
int64_t code(const Ref<const RZError>& error) { return error ? error->code() : 0; }

// Looks the description up in the error's user info. A missing error, user info or entry ends in
// an empty string; a value that is present is cast unchecked, so it must be a string.
std::string debugDescription(const Ref<const RZError>& error) {
  KRDictionaryRef info = error ? error->userInfo() : nullptr;
  KRTypeRef value = info ? KRDictionaryGetValue(info, RZDebugDescriptionErrorKey) : nullptr;
  return value ? text(static_cast<KRStringRef>(value)) : std::string();
}

Ref<FSNode> node(const std::string& path) { return FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr); }

// The length handed over is the path's size in bytes, and the directory flag is false even for the
// application folders used here.
Ref<KRURLRef> fileURL(const std::string& path) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           KRIndex(path.size()), false));
}

// Fixture with a tree, a database and one application folder for each test. The order of the
// members matters: the tree must exist before QB_ROOT can name it, the table identifier is read
// from the finished database, and app_ is created in the tree. Destruction runs the other way, so
// root_ goes before the tree it points to. Tests may rename or delete app_, since the next test
// builds a new fixture.
class Aliases : public ::testing::Test {
 protected:
  fstest::TempTree tree_;
  fstest::ScopedEnv root_{"QB_ROOT", tree_.root().c_str()};
  tablestest::ScratchDatabase db_;
  VXStoreTableID table_ = db_.schema().aliasTable;
  std::string app_ = tree_.dir("Applications/Tool.app");

  // Stores an alias through the node and reports a failure with the error's description. An EXPECT
  // is used because gtest's fatal assertions need a void function, so a caller goes on with unit 0
  // after a failure.
  QBAliasID addPath(const std::string& path) {
    Ref<const RZError> error;
    const QBAliasID unit = _QBAliasAddNode(db_, node(path).get(), &error);
    EXPECT_NE(unit, 0u) << text(error ? rz::description(error.get()).get() : nullptr);
    return unit;
  }
  // Drops the error, so a caller that depends on the unit has to check it for 0 itself.
  QBAliasID addData(KRDataRef data) { return _QBAliasAdd(db_, data, nullptr); }
  // Adopts the reference that the getter returns, so the data is released with the Ref; a unit
  // that does not exist gives an empty Ref.
  Ref<KRDataRef> bytesOf(QBAliasID unit) { return kr::adopt(_QBAliasGet(db_, unit)); }
  // Asks the stored bookmark, not the file, whether it yields a file identifier. The tests that
  // rename and move the item skip themselves without one, since following the item depends on it.
  bool persistentIdentifiers(QBAliasID unit) {
    uint64_t identifier = 0;
    return FSNodeBookmarks::getFileIdentifierForBookmarkData(&identifier, bytesOf(unit).get(), nullptr);
  }
};

TEST_F(Aliases, AddingRefusesMissingInputAndStoresNothing) {
  Ref<KRDataRef> data = bookmarktest::bytes("book");
  Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/Tool.app"), nullptr));
  // Taken before the first attempt and compared after the last, so a unit left behind by any of
  // the refused calls shows up.
  const uint32_t before = db_.unitCount(table_);
  // Each case is a function of the error pointer, so the same bad call can be made once with an
  // error to fill and once with null.
  struct Case {
    const char* what;
    std::function<QBAliasID(Ref<const RZError>*)> add;
  } cases[] = {
      {"data without a database", [&](auto* e) { return _QBAliasAdd(nullptr, data.get(), e); }},
      {"no data", [&](auto* e) { return _QBAliasAdd(db_, nullptr, e); }},
      {"a node without a database", [&](auto* e) { return _QBAliasAddNode(nullptr, node(app_).get(), e); }},
      {"no node", [&](auto* e) { return _QBAliasAddNode(db_, nullptr, e); }},
      {"no URL", [&](auto* e) { return _QBAliasAddURL(db_, nullptr, e); }},
      {"a URL that is not a file URL", [&](auto* e) { return _QBAliasAddURL(db_, web.get(), e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<const RZError> error;
    EXPECT_EQ(c.add(&error), 0u);
    EXPECT_EQ(code(error), -50);
    EXPECT_EQ(debugDescription(error), "invalid input parameters");
    EXPECT_EQ(c.add(nullptr), 0u) << "the error is optional";
  }
  // An item that does not exist has no bookmark: the node's error.
  Ref<const RZError> error;
  // This folder was not created in the tree. The URL itself is well formed, so the call gets past
  // the parameter checks above and fails later; the test asks just for some error, not for a
  // particular code.
  EXPECT_EQ(_QBAliasAddURL(db_, fileURL(tree_.path("Applications/Missing.app")).get(), &error), 0u);
  EXPECT_NE(error, nullptr);
  EXPECT_EQ(db_.unitCount(table_), before);
}

TEST_F(Aliases, StoresTheBookmarkAndReadsItBackWithoutFileAccess) {
  Ref<const RZError> error;
  const QBAliasID unit = _QBAliasAddURL(db_, fileURL(app_).get(), &error);
  ASSERT_NE(unit, 0u);
  // A second bookmark of the same node serves as a measure. The stored data has to agree with it
  // in length and begin with "book"; the remaining bytes are not compared.
  Ref<KRDataRef> expected = FSNodeBookmarks::bookmarkDataRelativeToNode(*node(app_), nullptr, nullptr);
  Ref<KRDataRef> stored = bytesOf(unit);
  ASSERT_TRUE(stored);
  ASSERT_EQ(KRDataGetLength(stored.get()), KRDataGetLength(expected.get()));
  EXPECT_EQ(std::memcmp(KRDataGetBytePtr(stored.get()), "book", 4), 0);
  EXPECT_EQ(text(Ref<KRStringRef>::adopt(_QBAliasGetPath(db_, unit)).get()), app_);
  EXPECT_EQ(text(Ref<KRStringRef>::adopt(_QBAliasGetName(db_, unit)).get()), "Tool.app");

  // Nothing is read from the item: a removed item still answers.
  std::filesystem::remove_all(app_);
  EXPECT_EQ(text(Ref<KRStringRef>::adopt(_QBAliasGetPath(db_, unit)).get()), app_);

  // Neither 0 nor 0x7FFC names a unit here, and the getters answer null for them. The two refused
  // removals come before the real one, which still has to find the unit and return 0.
  EXPECT_EQ(_QBAliasGet(db_, 0), nullptr);
  EXPECT_EQ(_QBAliasGetPath(db_, 0x7FFC), nullptr);
  EXPECT_EQ(_QBAliasGetName(db_, 0x7FFC), nullptr);
  EXPECT_EQ(_QBAliasRemove(db_, 0), -50);
  EXPECT_EQ(_QBAliasRemove(nullptr, unit), -50);
  EXPECT_EQ(_QBAliasRemove(db_, unit), 0);
  EXPECT_EQ(_QBAliasGet(db_, unit), nullptr);
}

TEST_F(Aliases, ReportsUnitsOfOddSizesAndAnswersThemAnyway) {
  const std::string big(9000, 'x');
  // The sink has to be in place before the unit is added and read, so that it catches the report
  // whichever of the two steps makes it.
  Log::CaptureSink sink;
  const QBAliasID unit = addData(bookmarktest::bytes(big).get());
  ASSERT_NE(unit, 0u);
  Ref<KRDataRef> data = bytesOf(unit);
  ASSERT_TRUE(data);
  EXPECT_EQ(KRDataGetLength(data.get()), KRIndex(big.size()));
  bool reported = false;
  // Looks for a part of the message in every captured text, so other log lines and the wording
  // around the size do not matter.
  for (const std::string& t : sink.texts()) reported |= t.find("size 9000 too big") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(Aliases, ResolvesAfterRenameAndMove) {
  const QBAliasID unit = addPath(app_);
  if (!persistentIdentifiers(unit)) GTEST_SKIP() << "the test volume keeps no persistent file identifiers";
  // Starts as true so that the false expected below must have been written by the call.
  Boolean stale = true;
  Ref<const RZError> error;
  Ref<FSNode> resolved = kr::Ref<FSNode>::adopt(_QBAliasCopyResolvedNode(db_, unit, nullptr, &stale, &error));
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(stale);

  // The list is built before the loop runs, which creates the Utilities folder in time for the
  // rename that needs it as a parent.
  struct Step {
    const char* what;
    std::string to;
  } steps[] = {{"renamed", tree_.path("Applications/Renamed.app")},
               {"moved to another folder", tree_.dir("Utilities") + "/Renamed.app"}};
  std::string at = app_;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // The steps build on each other: Tool.app becomes Applications/Renamed.app, and that item then
    // moves to Utilities/Renamed.app. The alias is resolved after each step, with the path
    // recorded at the start as its only stored location.
    std::filesystem::rename(at, s.to);
    at = s.to;
    resolved = kr::Ref<FSNode>::adopt(_QBAliasCopyResolvedNode(db_, unit, nullptr, &stale, &error));
    ASSERT_TRUE(resolved) << code(error);
    EXPECT_EQ(text(resolved->canonicalPathWithError(nullptr).get()), s.to);
    EXPECT_TRUE(stale);
    // The unit never changes: it still records where the item was.
    EXPECT_EQ(text(Ref<KRStringRef>::adopt(_QBAliasGetPath(db_, unit)).get()), app_);
  }
  EXPECT_EQ(_QBAliasCopyResolvedNode(db_, 0x7FFC, nullptr, &stale, &error), nullptr);
  EXPECT_EQ(code(error), -9499);
}

TEST_F(Aliases, StillRefersToTheNodeAfterRenameAndMoveButNeverOnUnreadableFacts) {
  const std::string other = tree_.dir("Other/Tool.app");
  const QBAliasID unit = addPath(app_);
  if (!persistentIdentifiers(unit)) GTEST_SKIP() << "the test volume keeps no persistent file identifiers";
  Ref<FSNode> otherNode = node(other);
  double otherCreation = 0;
  uint64_t otherInode = 0, volume = 0;
  ASSERT_TRUE(otherNode->getCreationDate(&otherCreation, nullptr));
  ASSERT_TRUE(otherNode->getInodeNumber(&otherInode, nullptr));
  ASSERT_TRUE(otherNode->getVolumeIdentifier(&volume, nullptr));

  // Bookmarks of that name elsewhere that record no trusted identifier.
  bookmarktest::Recorded sameName;
  // Combines the path of app_ with the creation date of the other item and no file identifier.
  // Compared with the other node, the name and the date agree but the folder does not, so the
  // answer hangs on the inode the caller passes.
  sameName.path = app_;
  sameName.fileID.reset();
  sameName.creation = otherCreation;
  const QBAliasID elsewhere = addData(bookmarktest::make(sameName).get());
  bookmarktest::Recorded slashes = sameName;
  slashes.path = other + "//";
  const QBAliasID trailing = addData(bookmarktest::make(slashes).get());
  const QBAliasID damaged = addData(bookmarktest::damaged().get());
  const QBAliasID pathForm = addData(bookmarktest::bytes(other).get());

  // A volume or inode of 0 stands for "not given". The unit elsewhere shows the effect: with 0 it
  // does not refer to the other node, with otherInode it does, and with otherInode + 1 it does
  // not. The unit trailing matches by its path until the wrong volume, volume + 1, is passed.
  struct Case {
    const char* what;
    QBAliasID unit;
    uint64_t volume;
    uint64_t inode;
    bool refers;
  } cases[] = {
      {"the same name elsewhere", elsewhere, 0, 0, false},
      {"the same name elsewhere with its inode and creation date", elsewhere, 0, otherInode, true},
      {"the same name elsewhere with another inode", elsewhere, 0, otherInode + 1, false},
      {"a recorded path ending in slashes", trailing, 0, 0, true},
      {"the path form at the node's path", pathForm, 0, 0, true},
      {"damaged data", damaged, 0, 0, false},
      {"damaged data, volume given", damaged, volume, 0, false},
      {"no such unit", 0x7FFC, 0, 0, false},
      {"another volume given", trailing, volume + 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bool(_QBAliasCompareToNode(db_, c.unit, c.volume, c.inode, otherNode.get())), c.refers);
  }

  // The alias made from the real item matches its own node and not the folder of the same name,
  // then keeps matching as the item becomes Renamed.app and moves to Utilities/Tool.app. After the
  // move the comparison is also given the right volume.
  EXPECT_TRUE(_QBAliasCompareToNode(db_, unit, 0, 0, node(app_).get()));
  EXPECT_FALSE(_QBAliasCompareToNode(db_, unit, 0, 0, otherNode.get()));
  const std::string renamed = tree_.path("Applications/Renamed.app");
  std::filesystem::rename(app_, renamed);
  EXPECT_TRUE(_QBAliasCompareToNode(db_, unit, 0, 0, node(renamed).get())) << "identifier and creation date agree";
  const std::string moved = tree_.dir("Utilities") + "/Tool.app";
  std::filesystem::rename(renamed, moved);
  EXPECT_TRUE(_QBAliasCompareToNode(db_, unit, volume, 0, node(moved).get()));
  EXPECT_FALSE(_QBAliasCompareToNode(db_, unit, 0, 0, nullptr));

  // A lookup that walks aliases for a node takes the one that refers to it,
  // not an unreadable one it meets first.
  const QBAliasID walked[] = {damaged, elsewhere, unit};
  // The loop stops at the first match, and the damaged and the same-named unit come before the
  // right one. Finding unit therefore proves that both of them were refused for the moved node.
  QBAliasID found = 0;
  for (QBAliasID candidate : walked)
    if (_QBAliasCompareToNode(db_, candidate, 0, 0, node(moved).get())) {
      found = candidate;
      break;
    }
  EXPECT_EQ(found, unit);
}

TEST_F(Aliases, MatchesPathsWithoutFileAccess) {
  const QBAliasID unit = addPath(app_);
  // The paths probe the borders of a match: a trailing slash still counts as equal, and a file
  // inside the bundle lies below it. "Tool.app2" begins with the whole text of the alias path, so
  // a plain prefix comparison would wrongly accept it.
  Ref<KRStringRef> same = kr::makeString(app_ + "/");
  Ref<KRStringRef> inside = kr::makeString(app_ + "/Contents/Info.plist");
  Ref<KRStringRef> sibling = kr::makeString(app_ + "2");
  EXPECT_TRUE(_QBAliasMatchesPath_NoIO(db_, unit, same.get(), kQBAliasPathMatchEqual));
  EXPECT_TRUE(_QBAliasMatchesPath_NoIO(db_, unit, inside.get(), kQBAliasPathMatchPathAtOrBelowAlias));
  EXPECT_FALSE(_QBAliasMatchesPath_NoIO(db_, unit, sibling.get(), kQBAliasPathMatchPathAtOrBelowAlias));
  EXPECT_FALSE(_QBAliasMatchesPath_NoIO(db_, 0x7FFC, same.get(), kQBAliasPathMatchEqual));
  // A null database or path ends the process with the failed condition as its message. gtest runs
  // each statement in a child process, so the test itself goes on.
  EXPECT_DEATH(_QBAliasMatchesPath_NoIO(nullptr, unit, same.get(), 0), "inDB != nil");
  EXPECT_DEATH(_QBAliasMatchesPath_NoIO(db_, unit, nullptr, 0), "inPath != nil");
}

TEST_F(Aliases, DumpsTheRecordedPathAndTheBookmark) {
  tablestest::Dump dump(db_.get());
  QBContext* context = &dump.context;
  const QBAliasID bookmark = addData(bookmarktest::make({}).get());
  const QBAliasID pathForm = addData(bookmarktest::bytes("/Applications/Tool.app").get());
  const QBAliasID junk = addData(bookmarktest::bytes("JUNK: not a bookmark").get());
  const _QBDatabaseTableVisualizationFunctions hooks = _QBAliasGetVisualizationFunctions();

  // The golden file holds the three displays in this order, each after a separator. Data that is
  // no bookmark is still displayed and answers true.
  for (QBAliasID unit : {bookmark, pathForm, junk}) {
    dump.writer.separator('=', KRSTR("alias"));
    EXPECT_TRUE(hooks.display(context, table_, unit, dump.writer));
  }
  // An unknown unit answers false. The call stands before the golden comparison, so any text it
  // wrote would show as a difference.
  EXPECT_FALSE(hooks.display(context, table_, 0x7FFC, dump.writer));
  qbtest::expectMatchesGolden(qbtest::Normaliser().dates()(dump.written()), "Alias-display.txt");

  Ref<KRStringRef> summary = kr::adopt(hooks.getSummary(context, table_, bookmark));
  EXPECT_EQ(text(summary.get()), "/Volumes/Data/Apps/Tool.app");
  // Junk data has no summary although its display above succeeded, so a caller of the summary hook
  // must expect null.
  EXPECT_EQ(hooks.getSummary(context, table_, junk), nullptr);
}

// What the icon subsystem was asked for.
struct IconCalls {
  // Static because the fakes below capture nothing and can reach no local of the test. It outlives
  // the test body, hence the clear before the calls that are checked.
  static inline std::vector<std::string> log;
};

TEST_F(Aliases, IconBindingIsABadgedVariantOfTheBookmarksBinding) {
  QBContext context{Ref<_QBDatabase>(db_.get())};
  const QBAliasID unit = addData(bookmarktest::make({}).get());
  const _QBDatabaseTableVisualizationFunctions hooks = _QBAliasGetVisualizationFunctions();
  EXPECT_EQ(hooks.copyBindingForVisualization(&context, table_, unit), nullptr) << "no icon subsystem yet";

  Quaybell::IconServices fakes;
  fakes._QBBindingCreateWithBookmarkData = [](KRAllocatorRef, KRDataRef data) -> KRTypeRef {
    IconCalls::log.push_back("binding of " + std::to_string(KRDataGetLength(data)) + " bytes");
    // Retained because a create function hands its caller a reference to release.
    return KRRetain(KRSTR("binding"));
  };
  // Writes down the binding it was given, so the log shows that the variant is made from the
  // result of the first fake.
  fakes._QBBindingCreateVariant = [](KRAllocatorRef, KRTypeRef binding, uint32_t flags, uint32_t options) -> KRTypeRef {
    IconCalls::log.push_back("variant of " + text(static_cast<KRStringRef>(binding)) + " " + std::to_string(flags) +
                             " " + std::to_string(options));
    return KRRetain(KRSTR("variant"));
  };
  qbtest::ScopedHooks<Quaybell::IconServices> installed(fakes);
  IconCalls::log.clear();
  Ref<KRTypeRef> variant = kr::adopt(hooks.copyBindingForVisualization(&context, table_, unit));
  EXPECT_EQ(text(static_cast<KRStringRef>(variant.get())), "variant");
  const std::string size = std::to_string(KRDataGetLength(bytesOf(unit).get()));
  // Checks the order of the calls as well as their arguments: first a binding from all bytes of
  // the stored bookmark, then a variant of it with flags 0 and options 512. The size comes from
  // the stored unit, so the test does not fix the length of a bookmark.
  EXPECT_EQ(IconCalls::log, (std::vector<std::string>{"binding of " + size + " bytes", "variant of binding 0 512"}));
  EXPECT_EQ(hooks.copyBindingForVisualization(&context, table_, 0x7FFC), nullptr);
}

}  // namespace
