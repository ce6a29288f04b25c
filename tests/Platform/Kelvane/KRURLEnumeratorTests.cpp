// The C walk of folders: order, depth, post-order results, skipping, errors
// and prefetched keys.
#include "FileTestSupport.h"
#include "Kelvane/KRURLEnumerator.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

using namespace fstest;

namespace {

// One line per result: "+" success, "-" post-order, "!" error; the path
// relative to the root and the level.
std::vector<std::string> walk(const TempTree& t, KRURLEnumeratorOptions options,
                              const std::function<bool(const std::string&)>& skip = nullptr, KRArrayRef keys = nullptr) {
  // The root is passed as a directory URL, and the enumerator is adopted, so it is released on
  // return even when an expectation fails. A null skip or null keys leave that part of the walk
  // out.
  kr::Ref<KRURLEnumeratorRef> e =
      kr::adopt(KRURLEnumeratorCreateForDirectoryURL(nullptr, fileURL(t.root(), true), options, keys));
  EXPECT_TRUE(e);
  std::vector<std::string> lines;
  // The bound of 1000 steps turns an enumerator that fails to reach its end into a failed
  // expectation below instead of a hanging test.
  for (int guard = 0; guard < 1000; ++guard) {
    KRURLRef url = nullptr;
    KRErrorRef error = nullptr;
    KRURLEnumeratorResult r = KRURLEnumeratorGetNextURL(e, &url, &error);
    if (r == kKRURLEnumeratorEnd) break;
    // The URL is used for error results too, because an error has to name the item it concerns.
    kr::Ref<KRStringRef> p = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
    // Cuts off the root and the slash after it: with the root "/tmp/t" the path "/tmp/t/a/x" loses
    // 7 characters and gives "a/x". The min keeps substr in range when the path is no longer than
    // the root.
    std::string rel = text(p.get()).substr(std::min(text(p.get()).size(), t.root().size() + 1));
    if (KRURLHasDirectoryPath(url)) rel += "/";
    const char* mark = r == kKRURLEnumeratorSuccess ? "+" : r == kKRURLEnumeratorDirectoryPostOrderSuccess ? "-" : "!";
    // The level is read after the step, so it belongs to the item just returned: direct children
    // of the root have level 1, and "a/deep/y" gives "+a/deep/y 3".
    lines.push_back(mark + rel + " " + std::to_string(KRURLEnumeratorGetDescendentLevel(e)));
    // Skipping acts on the folder returned last, so it has to be asked for before the next step.
    // Post-order results and errors do not ask.
    if (r == kKRURLEnumeratorSuccess && skip && skip(rel)) KRURLEnumeratorSkipDescendents(e);
  }
  // After the end it stays at the end.
  EXPECT_EQ(KRURLEnumeratorGetNextURL(e, nullptr, nullptr), kKRURLEnumeratorEnd);
  return lines;
}

void makeTree(TempTree& t) {
  t.file("b.txt");
  t.file("a/x");
  t.file("a/deep/y");
  t.file(".hidden/z");
  t.file("Pkg.app/Contents/Info.plist");
  // Builds a zeroed 32-byte record with the flag word at offset 8. The flag 0x2000 is what makes
  // the folder count as a package in the cases below.
  uint8_t record[32] = {};
  uint16_t package = 0x2000;
  std::memcpy(record + 8, &package, 2);
  setxattr(t.path("Pkg.app").c_str(), "user.com.orvane.PathwickInfo", record, 32, 0);
  // The link points to a folder, yet the walks below expect one plain entry without a slash and
  // nothing beneath it, so links are not followed.
  t.link("link", "a");
}

using Lines = std::vector<std::string>;

// Siblings are expected in byte order, so ".hidden" comes before "Pkg.app" and capitals before
// "a". A folder is reported before its contents, and these come before its next sibling.
TEST(KRURLEnumerator, OrderDepthAndOptions) {
  TempTree t;
  makeTree(t);
  struct Case {
    KRURLEnumeratorOptions options;
    Lines expected;
  } cases[] = {
      {0, {"+.hidden/ 1", "+Pkg.app/ 1", "+a/ 1", "+b.txt 1", "+link 1"}},
      {kKRURLEnumeratorDescendRecursively,
       {"+.hidden/ 1", "+.hidden/z 2", "+Pkg.app/ 1", "+Pkg.app/Contents/ 2", "+Pkg.app/Contents/Info.plist 3",
        "+a/ 1", "+a/deep/ 2", "+a/deep/y 3", "+a/x 2", "+b.txt 1", "+link 1"}},
      {kKRURLEnumeratorDescendRecursively | kKRURLEnumeratorSkipInvisibles | kKRURLEnumeratorSkipPackageContents,
       {"+Pkg.app/ 1", "+a/ 1", "+a/deep/ 2", "+a/deep/y 3", "+a/x 2", "+b.txt 1", "+link 1"}},
      {kKRURLEnumeratorDescendRecursively | kKRURLEnumeratorSkipInvisibles | kKRURLEnumeratorSkipPackageContents |
           kKRURLEnumeratorIncludeDirectoriesPostOrder,
       {"+Pkg.app/ 1", "+a/ 1", "+a/deep/ 2", "+a/deep/y 3", "-a/deep/ 2", "+a/x 2", "-a/ 1", "+b.txt 1",
        "+link 1"}},
  };
  // The cases share one tree but each gets its own enumerator. The post-order case shows that a
  // skipped package gets no closing "-" line, while "a/deep/" and "a/" do.
  for (const Case& c : cases) EXPECT_EQ(walk(t, c.options), c.expected) << "options " << c.options;
  // The package option is left out here, so it is the skip call alone that keeps the walk out of
  // "Pkg.app/".
  EXPECT_EQ(walk(t, kKRURLEnumeratorDescendRecursively | kKRURLEnumeratorSkipInvisibles,
                 [](const std::string& rel) { return rel == "a/" || rel == "Pkg.app/"; }),
            (Lines{"+Pkg.app/ 1", "+a/ 1", "+b.txt 1", "+link 1"}));
}

TEST(KRURLEnumerator, KeysArePrefetchedAndErrorsDoNotEndTheWalk) {
  TempTree t;
  t.file("open/f", "12");
  t.file("closed/bad");
  // Mode 0 does not stop root from reading a folder, so the permission part of this test runs for
  // other users only.
  if (geteuid() != 0) chmod(t.path("closed").c_str(), 0);
  kr::Ref<KRArrayRef> keys = kr::adopt(KRArrayCreate(nullptr, std::array<const void*, 1>{kKRURLFileSizeKey}.data(), 1,
                                                     &kKRTypeArrayCallBacks));
  kr::Ref<KRURLEnumeratorRef> e = kr::adopt(KRURLEnumeratorCreateForDirectoryURL(
      nullptr, fileURL(t.path("open"), true), kKRURLEnumeratorDescendRecursively, keys));
  KRURLRef url = nullptr;
  ASSERT_EQ(KRURLEnumeratorGetNextURL(e, &url, nullptr), kKRURLEnumeratorSuccess);
  KRTypeRef v = nullptr;
  // This call looks in the cache without fetching, so a hit shows that the enumerator loaded the
  // size before it returned the URL. The file holds "12", hence 2.
  ASSERT_TRUE(_KRURLCopyResourcePropertyForKeyFromCache(url, kKRURLFileSizeKey, &v));
  EXPECT_EQ(intOf(v), 2);
  KRRelease(v);

  // The unreadable folder appears twice at level 1: first as an item of its parent, then as an
  // error when its contents cannot be listed. The walk then goes on with "open/".
  if (geteuid() != 0) {
    Lines lines = walk(t, kKRURLEnumeratorDescendRecursively);
    EXPECT_EQ(lines, (Lines{"+closed/ 1", "!closed/ 1", "+open/ 1", "+open/f 2"}));
    // The folder must be readable again, because the next walk expects to reach "closed/bad"
    // inside it.
    chmod(t.path("closed").c_str(), 0755);
  }
  // An item whose keys cannot be fetched is an error of its own.
  kr::Ref<KRArrayRef> failKeys =
      kr::adopt(KRArrayCreate(nullptr, std::array<const void*, 1>{failingKey()}.data(), 1, &kKRTypeArrayCallBacks));
  // The error takes the place of the success result for "closed/bad", and its neighbours are still
  // delivered.
  EXPECT_EQ(walk(t, kKRURLEnumeratorDescendRecursively, nullptr, failKeys),
            (Lines{"+closed/ 1", "!closed/bad 2", "+open/ 1", "+open/f 2"}));
  // A folder that is not there: one error, then the end.
  kr::Ref<KRURLEnumeratorRef> missing =
      kr::adopt(KRURLEnumeratorCreateForDirectoryURL(nullptr, fileURL(t.path("none"), true), 0, nullptr));
  KRErrorRef error = nullptr;
  // Creating an enumerator for a missing folder succeeds; the failure comes out of the first step.
  EXPECT_EQ(KRURLEnumeratorGetNextURL(missing, &url, &error), kKRURLEnumeratorError);
  EXPECT_NE(error, nullptr);
  EXPECT_EQ(KRURLEnumeratorGetNextURL(missing, &url, &error), kKRURLEnumeratorEnd);
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/"), nullptr));
  // A URL that is not a file URL is refused at creation already, so there is no enumerator to
  // step.
  EXPECT_EQ(KRURLEnumeratorCreateForDirectoryURL(nullptr, web, 0, nullptr), nullptr);
}

}  // namespace
