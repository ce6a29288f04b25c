// Bookmarks across renames and moves, staleness, comparison, recorded values,
// refusal of bad data, and alias files.
#include "FileTestSupport.h"
#include "Kelvane/KRBookmark.h"
#include "Support/GoldenFile.h"

#include <cerrno>
#include <cstdio>

using namespace fstest;

namespace {

// A failure is recorded without stopping the test, and the caller then gets an empty reference; a
// test that goes on to read the bytes has to assert first. The URL is made without the directory
// flag, for folders too.
kr::Ref<KRDataRef> bookmark(const std::string& path, KRArrayRef keys = nullptr, KRURLRef relativeTo = nullptr,
                            KRURLBookmarkCreationOptions options = 0) {
  KRErrorRef error = nullptr;
  kr::Ref<KRDataRef> d = kr::adopt(KRURLCreateBookmarkData(nullptr, fileURL(path), options, keys, relativeTo, &error));
  EXPECT_TRUE(d) << path << " " << seen(error).code;
  return d;
}

// After a failed resolution only `error` is filled in: `path` stays empty and both flags stay
// false. After a successful one `error` keeps its defaults, so a test can check `path` alone to
// tell the two apart.
struct Resolution {
  std::string path;
  bool stale = false;
  bool directory = false;
  ErrorSeen error;
};

Resolution resolve(KRDataRef data, KRURLRef relativeTo = nullptr) {
  Resolution r;
  // Starts as TRUE so that a resolver that left it unset would fail the tests that expect a fresh
  // bookmark.
  Boolean stale = TRUE;
  KRErrorRef error = nullptr;
  kr::Ref<KRURLRef> url = kr::adopt(
      KRURLCreateByResolvingBookmarkData(nullptr, data, 0x4300, relativeTo, nullptr, &stale, &error));
  if (!url) {
    r.error = seen(error);
    return r;
  }
  kr::Ref<KRStringRef> p = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  r.path = text(p.get());
  r.stale = stale;
  r.directory = KRURLHasDirectoryPath(url);
  return r;
}

// Looks the value up in the bookmark data alone, without resolving it, so the item need not exist
// any more. "(none)" stands for a null result and for a value that is not a string.
std::string recorded(KRDataRef data, KRStringRef key) {
  kr::Ref<KRTypeRef> v = kr::adopt(KRURLCreateResourcePropertyForKeyFromBookmarkData(nullptr, key, data));
  return text(v.get());
}

TEST(KRBookmark, TheFormatBeginsWithBookAndRecordsTheEssentials) {
  TempTree t;
  std::string p = t.file("a/Item.txt");
  kr::Ref<KRDataRef> d = bookmark(p);
  ASSERT_TRUE(d);
  const uint8_t* b = KRDataGetBytePtr(d);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "book");
  // The low byte of the version, which is stored after the four magic bytes with its lowest byte
  // first; bookmarkBytes below builds the same header.
  EXPECT_EQ(b[4], 1);
  EXPECT_LE(KRDataGetLength(d), kKRBookmarkMaxLength);
  EXPECT_EQ(recorded(d, kKRURLPathKey), p);
  EXPECT_EQ(recorded(d, kKRURLNameKey), "Item.txt");
  struct stat st;
  stat(p.c_str(), &st);
  // The recorded file identifier is the inode number, so it can be compared with what stat reports
  // for the same path.
  kr::Ref<KRTypeRef> fileID = kr::adopt(KRURLCreateResourcePropertyForKeyFromBookmarkData(nullptr, _kKRURLFileIDKey, d));
  EXPECT_EQ(intOf(fileID.get()), int64_t(st.st_ino));
  kr::Ref<KRArrayRef> keys = kr::adopt(KRArrayCreate(
      nullptr, std::array<const void*, 3>{kKRURLPathKey, kKRURLCreationDateKey, KRSTR("NotRecorded")}.data(), 3,
      &kKRTypeArrayCallBacks));
  kr::Ref<KRDictionaryRef> values = kr::adopt(KRURLCreateResourcePropertiesForKeysFromBookmarkData(nullptr, keys, d));
  ASSERT_TRUE(values);
  // Three keys are asked for and two come back: the creation date is there although bookmark() was
  // given no extra keys, and the unknown key is left out.
  EXPECT_EQ(KRDictionaryGetCount(values), 2);
  kr::Ref<KRStringRef> description = kr::adopt(_KRURLBookmarkCopyDescription(d));
  std::string desc = text(description.get());
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means
  // "starts with". The byte count in the heading is that of the whole data, header included.
  EXPECT_EQ(desc.rfind("Bookmark version 1, " + std::to_string(KRDataGetLength(d)) + " bytes\n", 0), 0u) << desc;
  EXPECT_NE(desc.find("  KRURLPathKey = \"" + p + "\"\n"), std::string::npos) << desc;
}

TEST(KRBookmark, ExtraKeysAreRecordedUnlessTheBookmarkIsMinimal) {
  TempTree t;
  std::string p = t.file("f", "12345");
  kr::Ref<KRArrayRef> keys = kr::adopt(KRArrayCreate(
      nullptr, std::array<const void*, 2>{kKRURLFileSizeKey, kKRURLVolumeURLKey}.data(), 2, &kKRTypeArrayCallBacks));
  kr::Ref<KRDataRef> full = bookmark(p, keys);
  // The file holds "12345", hence 5. The size is a number, so it is read through intOf and not
  // through recorded().
  kr::Ref<KRTypeRef> size = kr::adopt(KRURLCreateResourcePropertyForKeyFromBookmarkData(nullptr, kKRURLFileSizeKey, full));
  EXPECT_EQ(intOf(size.get()), 5);
  // A URL is no property-list value: left out.
  EXPECT_EQ(recorded(full, kKRURLVolumeURLKey), "(none)");
  kr::Ref<KRDataRef> minimal = bookmark(p, keys, nullptr, kKRURLBookmarkCreationMinimalBookmarkMask);
  EXPECT_EQ(recorded(minimal, kKRURLFileSizeKey), "(none)");
  EXPECT_EQ(recorded(minimal, kKRURLPathKey), p);
}

TEST(KRBookmark, ResolvesAcrossRenamesAndMoves) {
  TempTree t;
  std::string p = t.file("docs/report.txt");
  kr::Ref<KRDataRef> d = bookmark(p);
  Resolution r = resolve(d);
  EXPECT_EQ(r.path, p);
  EXPECT_FALSE(r.stale);

  ASSERT_EQ(rename(p.c_str(), t.path("docs/renamed.txt").c_str()), 0);
  // The same data is resolved after each move and never made anew. It still records
  // docs/report.txt, so the item has to be found by its identity, and the bookmark counts as stale
  // because the path differs.
  r = resolve(d);
  EXPECT_EQ(r.path, t.path("docs/renamed.txt"));
  EXPECT_TRUE(r.stale);

  t.dir("archive/2024");
  ASSERT_EQ(rename(t.path("docs/renamed.txt").c_str(), t.path("archive/2024/moved.txt").c_str()), 0);
  // By now the item is two moves away from the recorded path and in a folder that did not exist
  // when the bookmark was made.
  r = resolve(d);
  EXPECT_EQ(r.path, t.path("archive/2024/moved.txt"));
  EXPECT_TRUE(r.stale);

  // A folder resolves to a directory URL.
  std::string folder = t.dir("docs/Folder.app");
  kr::Ref<KRDataRef> fd = bookmark(folder);
  ASSERT_EQ(rename(folder.c_str(), t.path("Folder2.app").c_str()), 0);
  r = resolve(fd);
  EXPECT_EQ(r.path, t.path("Folder2.app"));
  // bookmark() passed a URL without the directory flag, so this has to come from the item itself
  // and not from the URL that was bookmarked.
  EXPECT_TRUE(r.directory);
}

TEST(KRBookmark, AReplacedItemIsFoundByPathAndTheBookmarkIsStale) {
  TempTree t;
  std::string p = t.file("f", "old");
  kr::Ref<KRDataRef> d = bookmark(p);
  // The new file may well get the old inode number; its creation date tells
  // it apart from the bookmarked item.
  unlink(p.c_str());
  usleep(20000);  // so that the creation dates differ by more than the clock's step
  t.file("f", "new");
  Resolution r = resolve(d);
  EXPECT_EQ(r.path, p);
  EXPECT_TRUE(r.stale);
  unlink(p.c_str());
  // Now neither the bookmarked item nor a substitute at its path is left, so resolving fails
  // instead of returning the recorded path.
  r = resolve(d);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.error.domain, "RZMochrelErrorDomain");
  EXPECT_EQ(r.error.code, 4);
}

TEST(KRBookmark, ARelativeBookmarkFollowsItsBase) {
  TempTree t;
  std::string p = t.file("Base/Contents/Item");
  kr::Ref<KRURLRef> base = fileURL(t.path("Base"), true);
  kr::Ref<KRDataRef> d = bookmark(p, nullptr, base);
  // The path is recorded from the base downwards, without a leading slash, so it can be applied to
  // another base.
  EXPECT_EQ(recorded(d, KRSTR("_KRBookmarkRelativePath")), "Contents/Item");
  TempTree copyPlace;
  std::string copy = copyPlace.file("Base/Contents/Item");
  // The original still exists here, yet the item under the given base wins. It is a different file
  // from the bookmarked one, which makes the result stale.
  Resolution r = resolve(d, fileURL(copyPlace.path("Base"), true));
  EXPECT_EQ(r.path, copy);
  EXPECT_TRUE(r.stale);
  // Without a base the same data leads back to the original, which has not moved, so it is not
  // stale.
  r = resolve(d);
  EXPECT_EQ(r.path, p);
  EXPECT_FALSE(r.stale);
}

TEST(KRBookmark, ComparingTwoBookmarks) {
  TempTree t;
  std::string a = t.file("a"), b = t.file("b");
  kr::Ref<KRDataRef> a1 = bookmark(a), b1 = bookmark(b);
  ASSERT_EQ(rename(a.c_str(), t.path("a-renamed").c_str()), 0);
  // Made after the rename, so a1 and a2 record different paths for one file. Their comparison
  // shows that the identity decides and not the path.
  kr::Ref<KRDataRef> a2 = bookmark(t.path("a-renamed"));
  EXPECT_EQ(_KRURLBookmarkDataCompare(a1, a1), kKRURLBookmarkComparisonSameItem);
  EXPECT_EQ(_KRURLBookmarkDataCompare(a1, a2), kKRURLBookmarkComparisonSameItem);
  EXPECT_EQ(_KRURLBookmarkDataCompare(a1, b1), kKRURLBookmarkComparisonDifferent);
  // Four bytes without the "book" header: data that cannot be read as a bookmark compares as
  // different.
  kr::Ref<KRDataRef> junk = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>("/a/b"), 4));
  EXPECT_EQ(_KRURLBookmarkDataCompare(a1, junk), kKRURLBookmarkComparisonDifferent);
  if (isTmpfs("/dev/shm")) {
    // tmpfs keeps no persistent file identifiers: nothing can be decided.
    TempTree shm("/dev/shm");
    // The first initialiser creates the file and the second only names it; they run from left to
    // right, so the file exists for both. Even two bookmarks of one unmoved file stay undecided
    // here.
    kr::Ref<KRDataRef> s1 = bookmark(shm.file("s")), s2 = bookmark(shm.path("s"));
    EXPECT_EQ(_KRURLBookmarkDataCompare(s1, s2), kKRURLBookmarkComparisonUndecided);
    // One side without a persistent identifier is enough to leave the answer open, even though the
    // other side has one.
    EXPECT_EQ(_KRURLBookmarkDataCompare(s1, a1), kKRURLBookmarkComparisonUndecided);
    ASSERT_EQ(rename(shm.path("s").c_str(), shm.path("s2").c_str()), 0);
    EXPECT_EQ(resolve(s1).error.code, 4);  // no identity to follow
  }
}

// Builds bookmark data by hand: "book", the version, the length of the property list, then the
// list itself. `lengthDelta` makes the stated length wrong on purpose: a list of 100 bytes with a
// delta of 1 is announced as 101.
std::string bookmarkBytes(const std::string& plist, uint32_t version = 1, int lengthDelta = 0) {
  std::string s = "book";
  auto put = [&](uint32_t v) {
    // Writes the lowest byte first, whatever the machine's own byte order: version 2 becomes 02 00
    // 00 00.
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
  };
  put(version);
  put(uint32_t(int(plist.size()) + lengthDelta));
  return s + plist;
}

TEST(KRBookmark, DataFromOutsideIsChecked) {
  TempTree t;
  kr::Ref<KRDataRef> good = bookmark(t.file("f"));
  // Cuts off the 12 header bytes (4 of magic, 4 of version, 4 of length) to get a valid list.
  // Cases that wrap it in a wrong header can then be refused only for that header.
  std::string body(reinterpret_cast<const char*>(KRDataGetBytePtr(good)) + 12, size_t(KRDataGetLength(good)) - 12);
  // From the top: no header at all, a header cut short, an unexpected version, a length one too
  // large and one too small, half a list under a matching length, lists of the wrong form or with
  // damaged contents, and data over the limit. The last body alone has kKRBookmarkMaxLength bytes,
  // so with its header the data is 12 bytes too long.
  const std::string cases[] = {
      "",
      "/path/form",
      "book",
      bookmarkBytes(body, 2),
      bookmarkBytes(body, 1, 1),
      bookmarkBytes(body, 1, -1),
      bookmarkBytes(body.substr(0, body.size() / 2), 1),
      bookmarkBytes("<?xml version=\"1.0\"?><plist><dict/></plist>"),
      bookmarkBytes(std::string("bplist00") + std::string(40, '\xff')),
      bookmarkBytes(std::string(kKRBookmarkMaxLength, 'x')),
  };
  for (const std::string& c : cases) {
    kr::Ref<KRDataRef> d = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(c.data()), KRIndex(c.size())));
    Resolution r = resolve(d);
    // The size names the failing case, because the contents are partly binary.
    EXPECT_EQ(r.path, "") << c.size();
    EXPECT_EQ(r.error.code, 259) << c.size();
    // The description and the single-value lookup check the data for themselves: they are called
    // directly, without a resolution before them, and have to refuse it too.
    EXPECT_EQ(kr::adopt(_KRURLBookmarkCopyDescription(d)).get(), nullptr);
    EXPECT_EQ(kr::adopt(KRURLCreateResourcePropertyForKeyFromBookmarkData(nullptr, kKRURLPathKey, d)).get(), nullptr);
  }
}

TEST(KRBookmark, BookmarksWrittenByAnotherPropertyListWriterAreRead) {
  // The seed of the fuzz target, made by a script with a different writer.
  std::string seed = fstest::readFile(std::string(QB_TEST_FIXTURES) + "/../../fuzz/corpus/bookmark/full");
  ASSERT_FALSE(seed.empty());
  kr::Ref<KRDataRef> d = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(seed.data()), KRIndex(seed.size())));
  // The data is only read and never resolved, so no such file has to exist on the machine running
  // the test.
  EXPECT_EQ(recorded(d, kKRURLPathKey), "/var/tmp/docs/Report.txt");
  EXPECT_EQ(recorded(d, kKRURLVolumeUUIDStringKey), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  // Every recorded value, as the description lists them.
  qbtest::expectMatchesGolden(text(kr::adopt(_KRURLBookmarkCopyDescription(d)).get()), "KRBookmark-description.txt");
  EXPECT_EQ(_KRURLBookmarkDataCompare(d, d), kKRURLBookmarkComparisonSameItem);
}

TEST(KRBookmark, AliasFilesHoldBookmarksAndResolveToTheirTarget) {
  TempTree t;
  std::string target = t.file("Target.txt");
  std::string aliasPath = t.path("Alias");
  kr::Ref<KRDataRef> d = bookmark(target);
  KRErrorRef error = nullptr;
  ASSERT_TRUE(KRURLWriteBookmarkDataToFile(d, fileURL(aliasPath), 0, &error));
  // The file opens with its own magic and not with "book", so it is not the bare bookmark data;
  // reading it back below has to give exactly that data.
  EXPECT_EQ(fstest::readFile(aliasPath).substr(0, 4), "KRAL");
  // Compares pointers, which works because the two boolean values are single shared objects.
  EXPECT_EQ(value(fileURL(aliasPath), kKRURLIsAliasFileKey).get(), KRTypeRef(kKRBooleanTrue));
  EXPECT_EQ(value(fileURL(target), kKRURLIsAliasFileKey).get(), KRTypeRef(kKRBooleanFalse));
  kr::Ref<KRDataRef> back = kr::adopt(KRURLCreateBookmarkDataFromFile(nullptr, fileURL(aliasPath), &error));
  ASSERT_TRUE(back);
  EXPECT_TRUE(KREqual(back, d));

  ASSERT_EQ(rename(target.c_str(), t.path("Moved.txt").c_str()), 0);
  // The alias file was written before the rename, so following it depends on the bookmark inside
  // finding the moved target.
  kr::Ref<KRURLRef> resolved = kr::adopt(_KRURLCreateByResolvingAliasFile(nullptr, fileURL(aliasPath), 0x4300, &error));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(text(kr::adopt(KRURLCopyFileSystemPath(resolved, kKRURLPOSIXPathStyle)).get()), t.path("Moved.txt"));

  // A link to the alias file resolves through both.
  t.link("LinkToAlias", aliasPath);
  resolved = kr::adopt(_KRURLCreateByResolvingAliasFile(nullptr, fileURL(t.path("LinkToAlias")), 0x4300, &error));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(text(kr::adopt(KRURLCopyFileSystemPath(resolved, kKRURLPOSIXPathStyle)).get()), t.path("Moved.txt"));

  // Any other item is its own answer, the very URL object.
  kr::Ref<KRURLRef> plain = fileURL(t.path("Moved.txt"));
  resolved = kr::adopt(_KRURLCreateByResolvingAliasFile(nullptr, plain, 0x4300, &error));
  EXPECT_EQ(resolved.get(), plain.get());

  t.link("Dangling", t.path("nothing"));
  EXPECT_EQ(_KRURLCreateByResolvingAliasFile(nullptr, fileURL(t.path("Dangling")), 0x4300, &error), nullptr);
  EXPECT_EQ(seen(error).code, ENOENT);
  // An ordinary file is not an alias file, and reading a bookmark from it gives the same code as
  // malformed bookmark data.
  EXPECT_EQ(KRURLCreateBookmarkDataFromFile(nullptr, plain, &error), nullptr);
  EXPECT_EQ(seen(error).code, 259);
}

}  // namespace
