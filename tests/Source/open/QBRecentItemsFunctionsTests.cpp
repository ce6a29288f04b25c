// The exported recent-items functions over the facility staged in the build's
// root (the program's data folder: see QBRecentItemsTests.cpp), and the
// update after an open against a real database: only what would stay on a
// list is added, in array order.
#include "OpenWorld.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/open/QBRecentItems.h"
#include "filesystem/FSNode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path dataFolder() { return fs::path(std::getenv("XDG_DATA_HOME")); }

// The display names of a list's copy, front first.
std::string copiedNames(QBRecentItemListType type) {
  // A failed copy reads "(failed)" and an empty list reads "", so the two cannot be mistaken for
  // each other in an expectation.
  KRArrayRef items = nullptr;
  if (_QBCopyRecentItems(type, &items) != 0) return "(failed)";
  // The copy hands its reference to the caller; adopting it releases the array on return, and the
  // items read below are borrowed from it until then.
  kr::Ref<KRArrayRef> owned = kr::adopt(items);
  std::string out;
  for (KRIndex i = 0; i < KRArrayGetCount(items); ++i) {
    KRDictionaryRef item = static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(items, i));
    if (!out.empty()) out += ' ';
    out += std::string(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(item, KRSTR("DisplayName")))));
    // An item must carry a Bookmark and no Alias. Otherwise its name gets a "?", as in
    // "first.txt?", so each comparison of plain names checks both keys as well.
    if (KRDictionaryGetValue(item, KRSTR("Alias")) || !KRDictionaryGetValue(item, KRSTR("Bookmark"))) out += "?";
  }
  return out;
}

TEST(RecentItemsFunctions, KindsWithoutAListAndTheArgumentsTable) {
  // A marker address that is never dereferenced. It shows whether a failing copy writes to its out
  // parameter, which a null start value could not tell from a null being stored.
  KRArrayRef untouched = reinterpret_cast<KRArrayRef>(0x10);
  // 4 and -1 lie on either side of the kinds 1 to 3 that have a list. Copying and removing answer
  // -36 for them, setting a count answers -50, and adding quietly answers 0.
  for (QBRecentItemListType kind : {QBRecentItemListType(4), QBRecentItemListType(-1)}) {
    SCOPED_TRACE(kind);
    KRArrayRef items = untouched;
    EXPECT_EQ(_QBCopyRecentItems(kind, &items), -36);
    EXPECT_EQ(items, untouched);
    EXPECT_EQ(_QBRemoveRecentItems(kind), -36);
    EXPECT_EQ(_QBSetRecentItemCount(5, kind), -50);
    EXPECT_EQ(_QBAddRecentItem("/tmp/x", kind), 0);
  }
  EXPECT_EQ(_QBAddRecentItem(nullptr, 2), -50);
  // Kind 0 is an argument error when adding, unlike 4 and -1 above, which are accepted without
  // effect on the status.
  EXPECT_EQ(_QBAddRecentItem("/tmp/x", 0), -50);
}

TEST(RecentItemsFunctions, AddedPathsAreCopiedFrontFirstAndTheChangeSeedFollowsEveryList) {
  const fs::path folder = dataFolder() / "functions";
  fs::create_directories(folder);
  for (const char* name : {"first.txt", "second.txt"}) std::ofstream(folder / name) << name;
  _QBRecentsInit(true);
  ASSERT_EQ(_QBRemoveRecentItems(2), 0) << "the documents other tests of the program added";
  for (QBRecentItemListType kind : {1, 2, 3}) (void)_QBCopyRecentItems(QBRecentItemListType(kind), nullptr);
  EXPECT_FALSE(_QBRecentItemsChanged()) << "every list was just copied";

  ASSERT_EQ(_QBAddRecentItem((folder / "first.txt").c_str(), 2), 0);
  ASSERT_EQ(_QBAddRecentItem((folder / "second.txt").c_str(), 2), 0);
  EXPECT_TRUE(_QBRecentItemsChanged());
  EXPECT_EQ(copiedNames(2), "second.txt first.txt");
  EXPECT_FALSE(_QBRecentItemsChanged());
  ASSERT_EQ(_QBRemoveRecentItems(2), 0);
  EXPECT_TRUE(_QBRecentItemsChanged());
  EXPECT_EQ(copiedNames(2), "");
  EXPECT_FALSE(_QBRecentItemsChanged());
  ASSERT_EQ(_QBAddRecentItem((folder / "first.txt").c_str(), 2), 0);
  ASSERT_EQ(_QBAddRecentItem((folder / "second.txt").c_str(), 2), 0);

  SCOPED_TRACE("an item whose file is gone has no bookmark and is left out of the copy");
  fs::remove(folder / "first.txt");
  EXPECT_EQ(copiedNames(2), "second.txt");
  ASSERT_EQ(_QBRemoveRecentItems(2), 0);
}

// Takes the path as it stands and creates nothing, so the bundle or folder has to be there first.
kr::Ref<FSNode> nodeOf(const fs::path& path) {
  return FSNode::nodeWithPath(kr::makeString(path.string()).get(), 0, nullptr);
}

// The names in the applications list file, front first.
std::string applicationsOnFile() {
  std::ifstream in(dataFolder() / "com.orvane.Tallyfile/RecentApplications.plist", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::string out;
  // Each item's URL names the application's folder; its display name may
  // name the application too, so only the URLs count.
  constexpr std::string_view folder = "/Applications/";
  for (size_t at = bytes.find(folder); at != std::string::npos; at = bytes.find(folder, at + 1)) {
    at += folder.size();
    const size_t end = bytes.find(".app", at);
    if (end == std::string::npos || end - at > 4) continue;
    if (!out.empty()) out += ' ';
    out += bytes.substr(at, end - at);
  }
  return out;
}

TEST(RecentItemsAfterOpening, OnlyTheLastOnesThatWouldStayAreAddedAndApplicationsOfOtherKindsNever) {
  _QBRecentsInit(false);  // the facility of the build's root, before the world names its own root
  opentest::OpenWorld world;
  ASSERT_TRUE(world.ready());
  const auto app = [&](const std::string& name, const char* flagKey) {
    const fs::path bundle = world.path() / "Applications" / (name + ".app");
    qbtest::PlistEntries info = {
        {"KRBundleIdentifier", qbtest::plistString("com.example." + name)},
        {"KRBundleExecutable", qbtest::plistString("run")},
        {"KRBundlePackageType", qbtest::plistString("APPL")}};
    if (flagKey) info.push_back({flagKey, qbtest::plistBool(true)});
    qbtest::BundleFixture(bundle).info(info).executable("run", "#!/bin/sh\n");
    // EXPECT and not ASSERT, because a fatal assertion can only be used where the function returns
    // nothing, and this lambda returns a node.
    EXPECT_NE(world.registerBundle(bundle), 0u);
    return nodeOf(bundle);
  };
  // With a maximum of 3, not all five applications below can stay on the list.
  ASSERT_EQ(_QBSetRecentItemCount(3, 1), 0);
  std::vector<kr::Ref<FSNode>> nodes = {app("App1", nullptr), app("App2", nullptr), app("App3", nullptr),
                                        app("App4", "QBUIElement"), app("App5", nullptr)};
  kr::Ref<FSNode> unregistered = nodeOf(world.path());  // a plain folder: never a recent document
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& n : nodes) KRArrayAppendValue(array.get(), rz::handle<KRTypeRef>(n.get()));
  KRArrayAppendValue(array.get(), rz::handle<KRTypeRef>(unregistered.get()));
  // Both lists start empty, so the expectations below see only what this update adds.
  ASSERT_EQ(_QBRemoveRecentItems(1), 0);
  ASSERT_EQ(_QBRemoveRecentItems(2), 0);
  _QBAddNodesToRecentsAfterOpening(array.get());
  // App3, App4 and App5 are the last three. App4 is a UI element and is not listed, yet it uses up
  // one of the three places, or App2 would appear. The others go in by array order, App3 then
  // App5, which puts App5 in front. The folder at the end of the array takes no place.
  EXPECT_EQ(applicationsOnFile(), "App5 App3") << "the last three, the UI element only marked as used";
  EXPECT_EQ(copiedNames(2), "") << "the folder is no package";
  ASSERT_EQ(_QBSetRecentItemCount(0, 1), 0);
  // The list is emptied again so that the old names cannot hide whether the second update added
  // something.
  ASSERT_EQ(_QBRemoveRecentItems(1), 0);
  _QBAddNodesToRecentsAfterOpening(array.get());
  EXPECT_EQ(applicationsOnFile(), "") << "a maximum of 0 adds nothing";
  // Back to 10, the count that ListTypesAndTheirCounts expects for every kind with a list.
  ASSERT_EQ(_QBSetRecentItemCount(10, 1), 0);

  SCOPED_TRACE("by URL: an item that cannot be reached is skipped");
  const auto urlOf = [](const fs::path& path) {
    return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.c_str()),
                                                             KRIndex(path.native().size()), true));
  };
  // No bundle of this name was created, so its URL leads nowhere.
  kr::Ref<KRURLRef> gone = urlOf(world.path() / "Applications" / "Gone.app");
  kr::Ref<KRURLRef> second = urlOf(world.path() / "Applications" / "App2.app");
  const void* urls[] = {second.get(), gone.get()};
  kr::Ref<KRArrayRef> urlArray = kr::adopt(KRArrayCreate(nullptr, urls, 2, &kKRTypeArrayCallBacks));
  _QBAddToRecentsAfterOpening(urlArray.get());
  // The list was empty before this call, since the update with a maximum of 0 added nothing. App2
  // alone shows that the unreachable URL neither gets an entry nor stops the others.
  EXPECT_EQ(applicationsOnFile(), "App2");
}

}  // namespace
