// Legacy file references: round trips, and references that no longer name
// their item.
#include "FileTestSupport.h"
#include "Kelvane/KRFSRef.h"

#include <cstring>
#include <filesystem>

using namespace fstest;

namespace {

// Gives "(none)" for a null URL or one without a file path, so that a failed conversion shows up
// as a readable mismatch instead of a null dereference.
std::string pathOf(KRURLRef url) {
  char buffer[4096];
  return url && KRURLGetFileSystemRepresentation(url, true, reinterpret_cast<uint8_t*>(buffer), sizeof buffer)
             ? std::string(buffer)
             : std::string("(none)");
}

TEST(KRFSRef, ConvertsItemsBackToTheirURLs) {
  TempTree t;
  // The link is an item of its own: its reference must lead back to the link's path and not to
  // doc.txt, which it points to.
  for (const std::string& item : {t.file("doc.txt"), t.dir("Folder"), t.link("link", "doc.txt")}) {
    FSRef ref;
    ASSERT_TRUE(KRURLGetFSRef(fileURL(item), &ref)) << item;
    kr::Ref<KRURLRef> back = kr::adopt(_KRURLCreateFileReferenceURLFromFSRef(nullptr, &ref));
    EXPECT_EQ(pathOf(back.get()), item);
    // symlink_status looks at the item itself and does not follow a link, in line with the
    // conversion above.
    EXPECT_EQ(KRURLHasDirectoryPath(back.get()), std::filesystem::is_directory(std::filesystem::symlink_status(item)))
        << item;
  }
  // The same item converts to the same bytes.
  FSRef a, b;
  ASSERT_TRUE(KRURLGetFSRef(fileURL(t.path("doc.txt")), &a));
  ASSERT_TRUE(KRURLGetFSRef(fileURL(t.path("doc.txt")), &b));
  // The whole structure is compared, so bytes that carry no information must be set to the same
  // values each time too.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  // The output may be null: the call then only tells whether the item has a reference.
  EXPECT_TRUE(KRURLGetFSRef(fileURL(t.path("doc.txt")), nullptr));
}

TEST(KRFSRef, AReferenceNoLongerNamingItsItemConvertsToNothing) {
  TempTree t;
  // Each change is made after a valid reference was taken. The first three alter the tree and
  // leave the reference alone; the last three alter bytes of the reference while doc.txt stays in
  // place.
  struct Case {
    const char* what;
    void (*change)(const TempTree& t, FSRef& ref);
  } cases[] = {
      {"removed", [](const TempTree& t, FSRef&) { std::filesystem::remove(t.path("doc.txt")); }},
      {"replaced by another file",
       [](const TempTree& t, FSRef&) {
         // other.txt is created while doc.txt still exists, so the two are distinct files. After
         // the rename the old path exists again, and a check of the path alone would wrongly
         // accept the reference.
         t.file("other.txt");
         std::filesystem::rename(t.path("other.txt"), t.path("doc.txt"));
       }},
      {"renamed away", [](const TempTree& t, FSRef&) { std::filesystem::rename(t.path("doc.txt"), t.path("moved")); }},
      {"of another process", [](const TempTree&, FSRef& ref) { ref.hidden[8] ^= 0x5A; }},
      {"an index no path has", [](const TempTree&, FSRef& ref) { std::memset(ref.hidden + 4, 0xFF, 4); }},
      {"no reference at all", [](const TempTree&, FSRef& ref) { std::memset(ref.hidden, 0x41, sizeof ref.hidden); }},
  };
  for (const Case& c : cases) {
    // Makes doc.txt afresh, as an earlier case may have removed or renamed it.
    t.file("doc.txt");
    FSRef ref;
    ASSERT_TRUE(KRURLGetFSRef(fileURL(t.path("doc.txt")), &ref));
    c.change(t, ref);
    EXPECT_FALSE(kr::adopt(_KRURLCreateFileReferenceURLFromFSRef(nullptr, &ref))) << c.what;
  }
  EXPECT_FALSE(_KRURLCreateFileReferenceURLFromFSRef(nullptr, nullptr));
}

TEST(KRFSRef, OnlyExistingLocalItemsHaveReferences) {
  TempTree t;
  FSRef ref;
  EXPECT_FALSE(KRURLGetFSRef(fileURL(t.path("missing")), &ref));
  // A well-formed URL that is no file URL is refused, just as a missing file and a null URL are.
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/a"), nullptr));
  EXPECT_FALSE(KRURLGetFSRef(web.get(), &ref));
  EXPECT_FALSE(KRURLGetFSRef(nullptr, &ref));
}

}  // namespace
