// The recorded path read in place: what it answers itself and what it leaves
// to the platform's reader.
#include "filesystem/FSNodeBookmarkRecord.h"

#include "BookmarkTestSupport.h"

#include <gtest/gtest.h>

namespace {

using bookmarktest::Recorded;
using Lookup = FSNodeBookmarkPathLookup;

// Bookmark bytes whose dictionary holds the path key twice.
kr::Ref<KRDataRef> pathKeyTwice() {
  kr::Ref<KRDataRef> made = bookmarktest::make(Recorded{.path = "/first", .name = "/second"});
  std::string bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(made)), size_t(KRDataGetLength(made)));
  size_t at = bytes.find("KRURLNameKey");
  bytes.replace(at, 12, "KRURLPathKey");
  return bookmarktest::bytes(bytes);
}

// The same bytes with the body's length in the framing one too large.
kr::Ref<KRDataRef> badLength() {
  kr::Ref<KRDataRef> made = bookmarktest::make({});
  std::string bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(made)), size_t(KRDataGetLength(made)));
  bytes[8] = char(bytes[8] + 1);
  return bookmarktest::bytes(bytes);
}

TEST(BookmarkRecordedPath, InPlaceOrByThePlatform) {
  struct Case {
    const char* what;
    kr::Ref<KRDataRef> data;
    Lookup lookup;
    const char* path;
  } cases[] = {
      {"full form", bookmarktest::make({}), Lookup::found, "/Volumes/Data/Apps/Tool.app"},
      {"path beyond ASCII", bookmarktest::make(Recorded{.path = "/Zo\u00eb"}), Lookup::usePlatform, nullptr},
      {"path key twice", pathKeyTwice(), Lookup::usePlatform, nullptr},
      {"no path", bookmarktest::make(Recorded{.path = std::nullopt}), Lookup::none, nullptr},
      {"empty path", bookmarktest::make(Recorded{.path = ""}), Lookup::none, nullptr},
      {"damaged body", bookmarktest::damaged(), Lookup::none, nullptr},
      {"wrong body length", badLength(), Lookup::none, nullptr},
      {"path form", bookmarktest::bytes("/a/b/"), Lookup::found, "/a/b/"},
      {"path form up to a NUL", bookmarktest::bytes(std::string("/a\0b", 4)), Lookup::found, "/a"},
      {"path form beyond ASCII", bookmarktest::bytes("/\u00e9"), Lookup::usePlatform, nullptr},
      {"path form of 1024 bytes", bookmarktest::bytes("/" + std::string(1023, 'x')), Lookup::none, nullptr},
      {"empty", bookmarktest::bytes(""), Lookup::none, nullptr},
      {"null", nullptr, Lookup::none, nullptr},
  };
  for (auto& c : cases) {
    std::string_view path;
    EXPECT_EQ(int(FSNodeBookmarkFindRecordedPath(c.data, &path)), int(c.lookup)) << c.what;
    if (c.path) {
      EXPECT_EQ(path, c.path) << c.what;
    }
  }
}

}  // namespace
