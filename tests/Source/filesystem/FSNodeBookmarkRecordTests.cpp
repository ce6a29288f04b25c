// The recorded path and identity read in place: what the reader answers
// itself and what it leaves to the platform's reader.
#include "filesystem/FSNodeBookmarkRecord.h"

#include "BookmarkTestSupport.h"
#include "filesystem/FSNodeBookmark.h"

#include <gtest/gtest.h>

namespace {

using bookmarktest::Recorded;
using Lookup = FSNodeBookmarkPathLookup;

// Bookmark bytes in which the key `from` (of the same length) is renamed
// `to`, so that the dictionary holds `to` twice.
kr::Ref<KRDataRef> withKeyRenamed(const Recorded& recorded, std::string_view from, std::string_view to) {
  // The two keys must have equal length because the bytes are swapped in place, so nothing after
  // them shifts and the framing still fits. Only the first occurrence is replaced, and the key has
  // to be present: otherwise find returns npos and replace throws.
  kr::Ref<KRDataRef> made = bookmarktest::make(recorded);
  std::string bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(made)), size_t(KRDataGetLength(made)));
  bytes.replace(bytes.find(from), from.size(), to);
  return bookmarktest::bytes(bytes);
}

// Gives the path key both "/first" and "/second" and leaves no name key at all. That is why the
// path lookup hands this data to the platform, while the identity lookup answers none.
kr::Ref<KRDataRef> pathKeyTwice() {
  return withKeyRenamed(Recorded{.path = "/first", .name = "/second"}, "KRURLNameKey", "KRURLPathKey");
}

// The mirror case: the name key holds both "Other.app" and the default name, and no path key is
// left.
kr::Ref<KRDataRef> nameKeyTwice() {
  return withKeyRenamed(Recorded{.path = "Other.app"}, "KRURLPathKey", "KRURLNameKey");
}

// The same bytes with the body's length in the framing one too large.
kr::Ref<KRDataRef> badLength() {
  kr::Ref<KRDataRef> made = bookmarktest::make({});
  std::string bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(made)), size_t(KRDataGetLength(made)));
  // The body is left as it was, so a refusal comes from the length alone and not from damaged
  // contents.
  bytes[8] = char(bytes[8] + 1);
  return bookmarktest::bytes(bytes);
}

// There are three outcomes to keep apart. Found means the path was read in place; none means there
// is nothing usable, as with an empty path or 1024 bytes of path form; usePlatform means the
// reader declines to decide. It declines for text beyond ASCII and for a key that occurs twice,
// where picking one of the two values could contradict the platform.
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
    // A view owns no text, so the data it was read from must outlive it; here the table keeps that
    // data alive.
    std::string_view path;
    EXPECT_EQ(int(FSNodeBookmarkFindRecordedPath(c.data, &path)), int(c.lookup)) << c.what;
    // Rows without an expected path assert nothing about the view, so callers should not use it
    // unless the lookup says found.
    if (c.path) {
      EXPECT_EQ(path, c.path) << c.what;
    }
  }
}

// The identity read in place agrees with the platform's reader wherever it
// answers itself.
TEST(BookmarkRecordedIdentity, InPlaceOrByThePlatform) {
  struct Case {
    const char* what;
    kr::Ref<KRDataRef> data;
    Lookup lookup;
    const char* name;
    // An identifier that is missing or untrusted is 0 with the lookup still found. One of 2^63 =
    // 9223372036854775808, the first value past the signed 64-bit range, goes to the platform
    // instead.
    uint64_t fileIdentifier;
    double creation;
  } cases[] = {
      {"full form", bookmarktest::make({}), Lookup::found, "Tool.app", 4242, 700000000.0},
      {"identifier on a volume without persistent ones", bookmarktest::make(Recorded{.persistentIDs = false}),
       Lookup::found, "Tool.app", 0, 700000000.0},
      {"persistence not recorded", bookmarktest::make(Recorded{.persistentIDs = std::nullopt}), Lookup::found,
       "Tool.app", 0, 700000000.0},
      {"no identifier", bookmarktest::make(Recorded{.fileID = std::nullopt}), Lookup::found, "Tool.app", 0,
       700000000.0},
      {"no creation date", bookmarktest::make(Recorded{.creation = std::nullopt}), Lookup::found, "Tool.app", 4242, 0.0},
      {"identifier past 2^63", bookmarktest::make(Recorded{.fileID = uint64_t(1) << 63}), Lookup::usePlatform,
       nullptr, 0, 0},
      {"name beyond ASCII", bookmarktest::make(Recorded{.name = "Zo\u00eb.app"}), Lookup::usePlatform, nullptr, 0, 0},
      {"name key twice", nameKeyTwice(), Lookup::usePlatform, nullptr, 0, 0},
      {"path key twice, no name", pathKeyTwice(), Lookup::none, nullptr, 0, 0},
      {"no name", bookmarktest::make(Recorded{.name = std::nullopt}), Lookup::none, nullptr, 0, 0},
      {"damaged body", bookmarktest::damaged(), Lookup::none, nullptr, 0, 0},
      {"wrong body length", badLength(), Lookup::none, nullptr, 0, 0},
      {"path form", bookmarktest::bytes("/a/Tool.app"), Lookup::none, nullptr, 0, 0},
      {"null", nullptr, Lookup::none, nullptr, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FSNodeBookmarkIdentity identity{};
    // Stops the test on a mismatch, since the comparisons below depend on which outcome was
    // reached.
    ASSERT_EQ(int(FSNodeBookmarkFindRecordedIdentity(c.data, &identity)), int(c.lookup));
    kr::Ref<KRStringRef> name;
    uint64_t identifier = 0;
    double creation = 0;
    // The platform's reader serves as the reference for the same bytes. Null data skips the call
    // and counts as a failure, which fits the none expected of that row.
    const bool platform = c.data && FSNodeBookmarks::getNameFileIdentifierCreationDateForBookmarkData(
                                        &name, &identifier, &creation, c.data, nullptr);
    // None is a final answer, so it must not be given for data the platform could still read; such
    // data has to yield usePlatform.
    if (c.lookup == Lookup::none) {
      EXPECT_FALSE(platform);
    }
    // For usePlatform the name, identifier and date in the row are mere fillers, and nothing is
    // claimed about what the platform returns.
    if (c.lookup != Lookup::found) continue;
    EXPECT_EQ(identity.name, c.name);
    EXPECT_EQ(identity.fileIdentifier, c.fileIdentifier);
    EXPECT_EQ(identity.creationDate, c.creation);
    ASSERT_TRUE(platform);
    // Comparing both readers directly, besides the table, catches a change that alters one of them
    // alone. The untrusted identifier, for example, must be 0 in both.
    EXPECT_EQ(kr::utf8(name.get()), identity.name);
    EXPECT_EQ(identifier, identity.fileIdentifier);
    EXPECT_EQ(creation, identity.creationDate);
  }
}

}  // namespace
