// Recent items through the facility staged in the build's platform root,
// writing into a temporary data folder: the list types and their counts, the
// argument and add-flag cases as one table, the desktop bookmark file (front
// insertion, one bookmark per URL, foreign content kept, a malformed file
// never overwritten), the applications list, and a process without the
// facility.
#include "Support/PlatformRootCopy.h"
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/open/QBRecentItems.h"
#include "filesystem/FSNode.h"
#include "Support/ScratchFolder.h"
#include "open/QBTallyfileFacility.h"

namespace fs = std::filesystem;

namespace {

// Every test of this program shares one data folder and a copy of the
// build's root (where the facility is built; a copy, since the processes'
// homes lie below it): the facility is opened once per process, under the
// root of that moment, so it is opened here, before any test names a root
// of its own (a launch in another test's world adds its application to the
// recent items). A death test's fresh child leaves it to the test, which may
// want a process that has not opened it; the lists themselves are made on
// first use.
class RecentItemsPlace : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string folderText = qbtest::scratchPattern("qb-recents-XXXXXX");
    char* folder = folderText.data();
    ASSERT_NE(::mkdtemp(folder), nullptr);
    path = folder;
    ASSERT_TRUE(qbtest::copyPlatformContent(QB_PLATFORM_ROOT, path / "root"));
    ::setenv("QB_ROOT", (path / "root").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
      ASSERT_TRUE(Quaybell::Open::tallyfileFacility());
    }
  }
  void TearDown() override { fs::remove_all(path); }
  static inline fs::path path;
};

// Registered during static initialization, before any test runs. GoogleTest takes ownership of the
// object and deletes it, so nothing here may do so.
const auto* const gPlace = ::testing::AddGlobalTestEnvironment(new RecentItemsPlace);

// A missing file reads as an empty string, so a search for an entry finds nothing in that case
// too.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes the file before making the node, replacing earlier content of the same name. The error is
// dropped; a failure shows only as a null node.
kr::Ref<FSNode> node(const fs::path& file) {
  std::ofstream(file) << "x";
  kr::Ref<const RZError> error;
  return FSNode::nodeWithPath(kr::makeString(file.string()).get(), 0, &error);
}

fs::path bookmarks() { return RecentItemsPlace::path / "data/recently-used.xbel"; }

std::string names(const std::string& text, const std::string& marker) {
  std::string out;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const size_t begin = text.rfind('/', text.find('"', at + marker.size())) + 1;
    out += (out.empty() ? "" : " ") + text.substr(begin, text.find('"', at + marker.size()) - begin);
  }
  return out;
}

TEST(RecentItems, ListTypesAndTheirCounts) {
  const struct {
    QBRecentItemListType type;
    bool hasList;
  } rows[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {-1, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    // Starts as null, so a kind without a list must leave it null or set it so.
    std::atomic<uint32_t>* seed = nullptr;
    QBTallyfileRef list = _QBGetRecentItemsSharedList(row.type, &seed);
    EXPECT_EQ(list != nullptr, row.hasList);
    EXPECT_EQ(seed != nullptr, row.hasList) << "a seed word only with a list";
    EXPECT_EQ(_QBGetRecentItemsSharedList(row.type, nullptr), list) << "one handle per type";
    // -1 is no possible count, so it shows that the -36 path leaves the out parameter alone. The
    // 10 is the count before anything sets one; a test that changes it has to put it back.
    int16_t count = -1;
    EXPECT_EQ(_QBGetRecentItemCount(&count, row.type), row.hasList ? 0 : -36);
    EXPECT_EQ(count, row.hasList ? 10 : -1);
  }
}

TEST(RecentItems, ArgumentsAndTheAddFlagAsOneTable) {
  // The name is used by no other test, so finding it in the bookmark file could only come from one
  // of the rows below.
  kr::Ref<FSNode> file = node(RecentItemsPlace::path / "flagged.txt");
  ASSERT_TRUE(file);
  // Allocated but never given a path, which is how a node comes to have no URL.
  kr::Ref<FSNode> unset = FSNode::alloc();
  const struct {
    const char* what;
    const FSNode* node;
    QBRecentItemListType type;
    bool add;
    OSStatus expected;
  } rows[] = {
      {"no node", nullptr, 2, true, -50},
      {"type 0", file.get(), 0, true, -50},
      {"type 4: no list", file.get(), 4, true, 0},
      {"add flag false", file.get(), 2, false, 0},
      {"a node without a URL", unset.get(), 2, true, -36},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The statuses fall into three groups: -50 for unusable arguments, -36 for a node that cannot
    // be recorded, and 0 where there is nothing to do.
    EXPECT_EQ(_QBAddRecentNode(nullptr, row.node, nullptr, row.type, row.add), row.expected);
  }
  // The rows that answer 0 report success without adding, so the status alone would not prove it;
  // the file has to be looked at.
  EXPECT_EQ(read(bookmarks()).find("flagged.txt"), std::string::npos) << "nothing was added";
}

TEST(RecentItems, DocumentsGoToTheDesktopBookmarkFileFrontFirst) {
  // An output stream does not create missing folders, and this test may be the first to need this
  // one.
  fs::create_directories(bookmarks().parent_path());
  // Another program's bookmark and elements of its own stay.
  std::ofstream(bookmarks()) << "<?xml version=\"1.0\"?>\n<xbel version=\"1.0\"><title>mine</title>"
                                "<bookmark href=\"file:///elsewhere/theirs.txt\" modified=\"2001-01-01T00:00:00Z\">"
                                "<title>theirs</title><info><metadata owner=\"other\"><kept/></metadata></info>"
                                "</bookmark></xbel>\n";
  kr::Ref<FSNode> a = node(RecentItemsPlace::path / "a & b.txt");
  kr::Ref<FSNode> b = node(RecentItemsPlace::path / "second.txt");
  // The third addition repeats the first document. It has to move the existing bookmark to the
  // front and raise its count to 2, not make a second bookmark.
  for (const FSNode* n : {a.get(), b.get(), a.get()}) EXPECT_EQ(_QBAddRecentNode(nullptr, n, nullptr, 2, true), 0);
  const std::string text = read(bookmarks());
  // The name "a & b.txt" is escaped twice over: the spaces become %20 in the URL, and the
  // ampersand becomes &amp; in the XML attribute.
  EXPECT_EQ(names(text, "<bookmark href=\""), "a%20&amp;%20b.txt second.txt theirs.txt")
      << "the document added last is first, once";
  EXPECT_NE(text.find("<title>theirs</title>"), std::string::npos) << text;
  EXPECT_NE(text.find("<kept/>"), std::string::npos) << "foreign metadata kept";
  EXPECT_NE(text.find("<title>mine</title>"), std::string::npos);
  EXPECT_NE(text.find("count=\"2\""), std::string::npos) << "this program counted twice for the first document";
  // Compared for equality, so a single permission bit for the group or for others fails the test.
  EXPECT_EQ(fs::status(bookmarks()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RecentItems, AMalformedBookmarkFileIsNeverOverwritten) {
  fs::create_directories(bookmarks().parent_path());
  // Neither the bookmark nor the root element is closed, so this is not well-formed XML.
  const std::string broken = "<xbel version=\"1.0\"><bookmark href=\"file:///x\">";
  std::ofstream(bookmarks()) << broken;
  kr::Ref<FSNode> doc = node(RecentItemsPlace::path / "lost.txt");
  EXPECT_EQ(_QBAddRecentNode(nullptr, doc.get(), nullptr, 2, true), -36);
  // The content must be the same byte for byte; the failed addition may not even write back a
  // repaired form.
  EXPECT_EQ(read(bookmarks()), broken);
  // Removed so that a later test does not meet the broken file, to which nothing can be added.
  fs::remove(bookmarks());
}

TEST(RecentItems, ApplicationsListIsNewestFirstWithoutDuplicatesAndBounded) {
  std::vector<kr::Ref<FSNode>> apps;
  // Twelve items against a maximum of 10, so app0 and app1 have to fall off.
  for (int i = 0; i < 12; ++i) apps.push_back(node(RecentItemsPlace::path / ("app" + std::to_string(i))));
  for (const auto& app : apps) ASSERT_EQ(_QBAddRecentNode(nullptr, app.get(), nullptr, 1, true), 0);
  // app5 is still on the list at this point, which holds app11 down to app2. Adding it again moves
  // it to the front and pushes nothing else out.
  ASSERT_EQ(_QBAddRecentNode(nullptr, apps[5].get(), nullptr, 1, true), 0);
  const std::string text = read(RecentItemsPlace::path / "data/com.orvane.Tallyfile/RecentApplications.plist");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(text.rfind("bplist", 0), 0u) << "a binary property list";
  // Ten items: app5 first, then app11 down to app2 without app5 again.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("/app"), 10u);
  EXPECT_EQ(count("/app5"), 1u);
  // The order of the paths in the file's bytes stands for the order of the list.
  EXPECT_LT(text.find("/app5"), text.find("/app11"));
  EXPECT_EQ(count("/app0"), 0u) << "the oldest fell off";
  // The search text is a prefix, so it matches app10 and app11. A third match would mean that app1
  // itself was still there.
  EXPECT_EQ(count("/app1"), 2u) << "app10 and app11 only";
}

TEST(RecentItemsRaces, ThreadsThatRaceForAFirstListAgreeOnOneHandle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process whose lists are not made yet
  // Each thread writes only its own slot of a vector that is sized beforehand, so no lock is
  // needed, and the joins come before the first read. The check for null keeps eight failed calls
  // from counting as agreement.
  EXPECT_EXIT(
      {
        std::vector<QBTallyfileRef> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i)
          threads.emplace_back([&seen, i] { seen[i] = _QBGetRecentItemsSharedList(3, nullptr); });
        for (std::thread& thread : threads) thread.join();
        bool same = seen[0] != nullptr;
        for (QBTallyfileRef list : seen) same = same && list == seen[0] && list == _QBGetRecentItemsSharedList(3, nullptr);
        ::_exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RecentItemsWithoutFacility, AMissingLibraryIsAMissingList) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process that has not opened it
  EXPECT_EXIT(
      {
        std::string folderText = qbtest::scratchPattern("qb-noroot-XXXXXX");
        char* folder = folderText.data();
        if (!::mkdtemp(folder)) ::_exit(2);
        ::setenv("QB_ROOT", folder, 1);
        int16_t count = 0;
        kr::Ref<FSNode> doc = node(fs::path(folder) / "doc.txt");
        const bool ok = !_QBGetRecentItemsSharedList(2, nullptr) && _QBGetRecentItemCount(&count, 2) == -36 &&
                        _QBAddRecentNode(nullptr, doc.get(), nullptr, 2, true) == 0;
        fs::remove_all(folder);
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
