// Reading bookmark data without resolving it: both forms, recorded values
// that are missing or untrusted, and the error each failure reports.
#include "filesystem/FSNodeBookmark.h"

#include "BookmarkTestSupport.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using bookmarktest::Recorded;
using kr::Ref;

// Starts from the default record and lets the caller alter it, so a case names just the field it
// is about. Resetting persistentIDs, for instance, keeps the default name, identifier and date.
Recorded with(std::function<void(Recorded&)> change) {
  Recorded r;
  change(r);
  return r;
}

// The error's status and debug description ("" when it has none).
std::pair<int64_t, std::string> failure(const Ref<const RZError>& error) {
  // A missing error has to stay distinct from an error without a description. A row with empty
  // expectations holds {0, ""}, which this text does not match, so a call that fails without
  // reporting an error cannot pass.
  if (!error) return {0, "no error"};
  auto text = static_cast<KRStringRef>(error->userInfoValue(RZDebugDescriptionErrorKey));
  return {error->code(), text ? std::string(kr::utf8(text)) : ""};
}

// The test is a cheap one on the leading byte: null, empty data and a leading slash are not the
// full form, and anything else shown here is. The lone "x" counts as full although it holds no
// record, so a true answer does not promise that the data can be read.
TEST(BookmarkForms, FirstByteDecides) {
  EXPECT_FALSE(FSNodeBookmarks::isBookmarkDataFull(nullptr));
  EXPECT_FALSE(FSNodeBookmarks::isBookmarkDataFull(bookmarktest::bytes("")));
  EXPECT_FALSE(FSNodeBookmarks::isBookmarkDataFull(bookmarktest::bytes("/a")));
  EXPECT_TRUE(FSNodeBookmarks::isBookmarkDataFull(bookmarktest::make({})));
  EXPECT_TRUE(FSNodeBookmarks::isBookmarkDataFull(bookmarktest::bytes("x")));
}

// Both forms go through the same two readers. The path form is taken literally: its trailing slash
// stays in the path but not in the name. The longest one accepted is 1023 bytes, so "/" plus 1022
// letters reads back while "/" plus 1023 letters fails with -50. The NUL row passes the length 7
// explicitly, because a string built from the bare literal would already end at the NUL.
TEST(BookmarkReading, PathAndName) {
  struct Case {
    const char* what;
    Ref<KRDataRef> data;
    std::optional<std::string> path;  // none: fails
    std::optional<std::string> name;
    // Looked at just when the optional of the same kind is empty. The root row needs them apart:
    // its path "/" reads well, while its name fails with -37 and no description.
    std::pair<int64_t, std::string> pathError, nameError;
  } cases[] = {
      {"full form", bookmarktest::make({}), "/Volumes/Data/Apps/Tool.app", "Tool.app", {}, {}},
      {"full form, path beyond ASCII", bookmarktest::make(Recorded{.path = "/Users/Zo\u00eb/\u00c5pp.app"}),
       "/Users/Zo\u00eb/\u00c5pp.app", "\u00c5pp.app", {}, {}},
      {"path form", bookmarktest::bytes("/a/b.txt"), "/a/b.txt", "b.txt", {}, {}},
      {"path form beyond ASCII", bookmarktest::bytes("/a/\u00e9t\u00e9"), "/a/\u00e9t\u00e9", "\u00e9t\u00e9", {}, {}},
      {"path form of a folder", bookmarktest::bytes("/a/b/"), "/a/b/", "b", {}, {}},
      {"path form ends at a NUL", bookmarktest::bytes(std::string("/a/b\0/c", 7)), "/a/b", "b", {}, {}},
      {"root", bookmarktest::bytes("/"), "/", std::nullopt, {}, {-37, ""}},
      {"path form of 1024 bytes", bookmarktest::bytes("/" + std::string(1023, 'a')), std::nullopt, std::nullopt,
       {-50, "invalid input parameters"}, {-50, "invalid input parameters"}},
      {"path form of 1023 bytes", bookmarktest::bytes("/" + std::string(1022, 'a')), "/" + std::string(1022, 'a'),
       std::string(1022, 'a'), {}, {}},
      {"empty data", bookmarktest::bytes(""), std::nullopt, std::nullopt, {-50, "invalid input parameters"},
       {-50, "invalid input parameters"}},
      {"full form without a path", bookmarktest::make(Recorded{.path = std::nullopt}), std::nullopt, std::nullopt,
       {-50, "invalid input parameters"}, {-50, "invalid input parameters"}},
      {"damaged", bookmarktest::damaged(), std::nullopt, std::nullopt, {-50, "invalid input parameters"},
       {-50, "invalid input parameters"}},
      {"null", nullptr, std::nullopt, std::nullopt, {-50, "bookmark"}, {-50, "bookmark"}},
  };
  for (auto& c : cases) {
    Ref<const RZError> error;
    Ref<KRStringRef> path = FSNodeBookmarks::pathForBookmarkData(c.data, &error);
    if (c.path) {
      EXPECT_EQ(kr::utf8(path.get()), *c.path) << c.what;
      // Success must leave the error unset, so callers may test either the result or the error.
      EXPECT_FALSE(error) << c.what;
    } else {
      EXPECT_FALSE(path) << c.what;
      EXPECT_EQ(failure(error), c.pathError) << c.what;
    }
    // Cleared so that the name reader is judged by its own error. In the damaged row both readers
    // expect the same -50, and a leftover from the path call would hide a name call that reported
    // nothing.
    error = nullptr;
    Ref<KRStringRef> name = FSNodeBookmarks::nameForBookmarkData(c.data, &error);
    if (c.name) {
      EXPECT_EQ(kr::utf8(name.get()), *c.name) << c.what;
    } else {
      EXPECT_FALSE(name) << c.what;
      EXPECT_EQ(failure(error), c.nameError) << c.what;
    }
  }
}

// An identifier is handed out when it is recorded and the volume is recorded as keeping
// identifiers persistent. A missing persistence flag counts as no, the same as false. The value
// 0x8000000000000001 is 2^63 + 1, which would turn negative in a signed 64-bit integer, so it
// checks that the unsigned value survives the whole way.
TEST(BookmarkReading, FileIdentifierIsTrustedOnlyOnPersistentVolumes) {
  struct Case {
    const char* what;
    Ref<KRDataRef> data;
    bool readable;
    uint64_t identifier;
  } cases[] = {
      {"recorded and trusted", bookmarktest::make({}), true, 4242},
      {"above 2^63", bookmarktest::make(with([](Recorded& r) { r.fileID = 0x8000000000000001ull; })), true,
       0x8000000000000001ull},
      {"volume without persistent identifiers", bookmarktest::make(with([](Recorded& r) { r.persistentIDs = false; })),
       false, 0},
      {"persistence not recorded", bookmarktest::make(with([](Recorded& r) { r.persistentIDs.reset(); })), false, 0},
      {"no identifier", bookmarktest::make(with([](Recorded& r) { r.fileID.reset(); })), false, 0},
      {"path form", bookmarktest::bytes("/a/b"), false, 0},
      {"damaged", bookmarktest::damaged(), false, 0},
  };
  for (auto& c : cases) {
    // The 99 shows whether the call wrote its output. Unreadable rows expect 0, so this reader
    // clears the output when it fails, unlike the combined reader tested further down.
    uint64_t identifier = 99;
    Ref<const RZError> error;
    EXPECT_EQ(FSNodeBookmarks::getFileIdentifierForBookmarkData(&identifier, c.data, &error), c.readable) << c.what;
    EXPECT_EQ(identifier, c.identifier) << c.what;
    if (!c.readable) {
      // The unreadable rows share one code without a description; the error does not tell a path
      // form from damaged data or an untrusted volume.
      EXPECT_EQ(failure(error), std::make_pair(int64_t(-10813), std::string())) << c.what;
    }
  }
  // A null output pointer is a caller's mistake, so it reports -50 with a description even though
  // the data is good, rather than the -10813 used for values that cannot be read.
  Ref<const RZError> error;
  EXPECT_FALSE(FSNodeBookmarks::getFileIdentifierForBookmarkData(nullptr, bookmarktest::make({}), &error));
  EXPECT_EQ(failure(error), std::make_pair(int64_t(-50), std::string("invalid input parameters")));
}

// Here the return value does not tell whether a date was recorded: the call succeeds for a path
// form and even for damaged data. A caller has to take 0.0 as "unknown".
TEST(BookmarkReading, CreationDateIsZeroWhenNotRecorded) {
  double seconds = -1;
  EXPECT_TRUE(FSNodeBookmarks::getCreationDateForBookmarkData(&seconds, bookmarktest::make({}), nullptr));
  EXPECT_EQ(seconds, 700000000.0);
  for (const Ref<KRDataRef>& data : {bookmarktest::bytes("/a/b"), bookmarktest::damaged(),
                                     bookmarktest::make(with([](Recorded& r) { r.creation.reset(); }))}) {
    // Reset on each turn, so that the 0.0 must come from this call and not from the one before.
    seconds = -1;
    EXPECT_TRUE(FSNodeBookmarks::getCreationDateForBookmarkData(&seconds, data, nullptr));
    EXPECT_EQ(seconds, 0.0);
  }
}

// The three values are not equals. The name is required, and without it the call fails; an
// untrusted identifier or a missing date merely becomes 0 while the call still succeeds. Code that
// needs the identifier must therefore check it for 0.
TEST(BookmarkReading, NameIdentifierAndDateTogether) {
  struct Case {
    const char* what;
    Ref<KRDataRef> data;
    bool readable;
    const char* name;
    uint64_t identifier;
    double creation;
  } cases[] = {
      {"all recorded", bookmarktest::make({}), true, "Tool.app", 4242, 700000000.0},
      {"untrusted identifier", bookmarktest::make(with([](Recorded& r) { r.persistentIDs = false; })), true,
       "Tool.app", 0, 700000000.0},
      {"no date", bookmarktest::make(with([](Recorded& r) { r.creation.reset(); })), true, "Tool.app", 4242, 0.0},
      // The recorded name, not the path's last component.
      {"name differs from path", bookmarktest::make(with([](Recorded& r) { r.name = "Shown"; })), true, "Shown", 4242,
       700000000.0},
      {"no name", bookmarktest::make(with([](Recorded& r) { r.name.reset(); })), false, nullptr, 0, 0},
      {"path form", bookmarktest::bytes("/a/Tool.app"), false, nullptr, 0, 0},
      {"damaged", bookmarktest::damaged(), false, nullptr, 0, 0},
  };
  for (auto& c : cases) {
    Ref<KRStringRef> name;
    // Neither 99 nor -1 is an expected result, so an output left unwritten on success shows up as
    // a mismatch.
    uint64_t identifier = 99;
    double creation = -1;
    Ref<const RZError> error;
    bool ok = FSNodeBookmarks::getNameFileIdentifierCreationDateForBookmarkData(&name, &identifier, &creation, c.data,
                                                                                &error);
    EXPECT_EQ(ok, c.readable) << c.what;
    if (ok) {
      EXPECT_EQ(kr::utf8(name.get()), c.name) << c.what;
      EXPECT_EQ(identifier, c.identifier) << c.what;
      EXPECT_EQ(creation, c.creation) << c.what;
    } else {
      EXPECT_EQ(failure(error), std::make_pair(int64_t(-10813), std::string())) << c.what;
      EXPECT_FALSE(name) << c.what;
      // On failure the outputs keep what the caller put there, whereas
      // getFileIdentifierForBookmarkData sets its output to 0.
      EXPECT_EQ(identifier, 99u) << c.what;
    }
  }
}

TEST(BookmarkReading, FileSystemRepresentation) {
  char buffer[kFSNodeBookmarkPathBufferSize];
  // Filled with a visible byte first, so that the NUL found later in the last position can only
  // have been written by the call.
  std::memset(buffer, 'z', sizeof buffer);
  ASSERT_TRUE(FSNodeBookmarks::getFileSystemRepresentationForBookmarkData(buffer, bookmarktest::bytes("/a/b")));
  EXPECT_STREQ(buffer, "/a/b");
  EXPECT_EQ(buffer[sizeof buffer - 1], '\0');  // zeroed, not just terminated
  ASSERT_TRUE(FSNodeBookmarks::getFileSystemRepresentationForBookmarkData(buffer, bookmarktest::make({})));
  EXPECT_STREQ(buffer, "/Volumes/Data/Apps/Tool.app");
  // The length limit holds for both forms: a path of 1 + 1023 = 1024 bytes is refused whether it
  // is the raw data or recorded in a full bookmark.
  EXPECT_FALSE(FSNodeBookmarks::getFileSystemRepresentationForBookmarkData(buffer,
                                                                          bookmarktest::bytes("/" + std::string(1023, 'a'))));
  EXPECT_FALSE(FSNodeBookmarks::getFileSystemRepresentationForBookmarkData(
      buffer, bookmarktest::make(Recorded{.path = "/" + std::string(1023, 'a')})));
  EXPECT_FALSE(FSNodeBookmarks::getFileSystemRepresentationForBookmarkData(nullptr, bookmarktest::bytes("/a")));
  EXPECT_FALSE(FSNodeBookmarks::getFileSystemRepresentationForBookmarkData(buffer, nullptr));
}

// The trash is recognised from the recorded path, by the dotted folder names. "Trash" without the
// dot does not count, wherever it stands.
TEST(BookmarkReading, InTrash) {
  struct Case {
    const char* path;
    bool inTrash;
  } cases[] = {
      {"/home/ann/.Trash/Old.app", true},             // a user's trash
      {"/Volumes/Disk/.Trashes/1000/Old.app", true},  // a volume's trash
      {"/home/ann/Trash/Old.app", false},
      {"/home/ann/Apps/Old.app", false},
  };
  for (auto& c : cases) {
    // Each path is tried as a full bookmark and then as a path form, since the answer must not
    // depend on the form.
    EXPECT_EQ(FSNodeBookmarks::isBookmarkDataInTrash(bookmarktest::make(Recorded{.path = c.path})), c.inTrash) << c.path;
    EXPECT_EQ(FSNodeBookmarks::isBookmarkDataInTrash(bookmarktest::bytes(c.path)), c.inTrash) << c.path;
  }
  EXPECT_FALSE(FSNodeBookmarks::isBookmarkDataInTrash(nullptr));
}

// Identity decides, not the path. The path form row holds the very path that the default record
// has and still compares as a different item. A missing date does not prevent a match when the
// identifiers agree, whereas an untrusted identifier on one side leaves the result undecided.
TEST(BookmarkComparison, MapsThePlatformsResult) {
  Ref<KRDataRef> item = bookmarktest::make({});
  struct Case {
    const char* what;
    Ref<KRDataRef> other;
    FSNodeBookmarkComparison result;
  } cases[] = {
      {"same identity", bookmarktest::make({}), kFSNodeBookmarkSameItem},
      {"same identifier, no date", bookmarktest::make(with([](Recorded& r) { r.creation.reset(); })),
       kFSNodeBookmarkSameItem},
      {"other identifier", bookmarktest::make(with([](Recorded& r) { r.fileID = 1; })), kFSNodeBookmarkDifferentItems},
      {"untrusted identity", bookmarktest::make(with([](Recorded& r) { r.persistentIDs = false; })),
       kFSNodeBookmarkUndecided},
      {"path form", bookmarktest::bytes("/Volumes/Data/Apps/Tool.app"), kFSNodeBookmarkDifferentItems},
      {"damaged", bookmarktest::damaged(), kFSNodeBookmarkDifferentItems},
  };
  for (auto& c : cases) EXPECT_EQ(FSNodeBookmarks::compareBookmarkData(item, c.other), c.result) << c.what;
}

TEST(BookmarkReading, PropertiesToIncludeInOrder) {
  KRArrayRef keys = FSNodeBookmarks::bookmarkDataPropertiesToInclude();
  ASSERT_EQ(keys, FSNodeBookmarks::bookmarkDataPropertiesToInclude());  // made once
  // The null at index 2 marks the file identifier key, which is compared with its constant after
  // the loop instead of being spelled out here. A property added to the list needs an entry at the
  // same position, or the count check stops the test.
  const char* expected[] = {"KRURLPathKey", "KRURLNameKey", nullptr, "KRURLVolumeSupportsPersistentIDsKey",
                            "KRURLCreationDateKey", "KRURLVolumeUUIDStringKey", "KRURLVolumeIsEjectableKey",
                            "KRURLVolumeIsLocalKey", "KRURLVolumeIsAutomountedKey"};
  ASSERT_EQ(KRArrayGetCount(keys), KRIndex(std::size(expected)));
  for (size_t i = 0; i < std::size(expected); ++i) {
    auto key = static_cast<KRStringRef>(KRArrayGetValueAtIndex(keys, KRIndex(i)));
    if (expected[i]) {
      EXPECT_EQ(kr::utf8(key), expected[i]);
    }
  }
  EXPECT_TRUE(KREqual(KRArrayGetValueAtIndex(keys, 2), _kKRURLFileIDKey));
}

}  // namespace
