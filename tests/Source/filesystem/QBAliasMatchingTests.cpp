// Alias matching without file-system access: bookmark against bookmark and
// bookmark against path, over bookmarks made by hand so that every recorded
// value can be missing, untrusted or contradicting.
#include "Quaybell/filesystem/QBAliasMatching.h"

#include "Kelvane/KRString.h"
#include "BookmarkTestSupport.h"

#include "Log/Sink.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using bookmarktest::Recorded;

struct AliasCase {
  const char* what;
  Recorded a, b;
  bool matches;
};

// Applies the change to a default record, so that a row spells out just what differs. Setting
// fileID to 4243 on one side, with {} on the other, gives two bookmarks that agree in everything
// but the identifier.
Recorded with(std::function<void(Recorded&)> change) {
  Recorded r;
  change(r);
  return r;
}

// The rows fix which recorded value outranks which. Disagreeing volume properties end in no match,
// although the paths agree. Usable identifiers come next: equal ones match under two different
// paths, and different ones fail under the same path. Where identifiers cannot be used, the paths
// decide. A missing creation date does not speak against equal identifiers, whereas two different
// dates do.
TEST(AliasMatchesAliasNoIO, DecidesFromRecordedValuesAlone) {
  const AliasCase cases[] = {
      {"the same recorded values", {}, {}, true},
      {"one item under two names (same identifier)", {}, with([](Recorded& r) {
         r.path = "/Volumes/Data/Apps/Renamed.app";
         r.name = "Renamed.app";
       }),
       true},
      {"same identifier, one creation date missing", {}, with([](Recorded& r) { r.creation.reset(); }), true},
      {"another volume UUID", {}, with([](Recorded& r) { r.volumeUUID = "6F1E3C2A-0000-4000-8000-00000000AB02"; }),
       false},
      {"ejectable on one side only", {}, with([](Recorded& r) { r.ejectable = true; }), false},
      {"volume UUID recorded on one side only", {}, with([](Recorded& r) { r.volumeUUID.reset(); }), false},
      {"different identifiers on one volume", {}, with([](Recorded& r) { r.fileID = 4243; }), false},
      // A deleted file's number given to a new file: the dates tell them apart.
      {"same identifier, other creation date (reused number)", {},
       with([](Recorded& r) { r.creation = 700000500.0; }), false},
      {"untrusted identifiers, same path (undecided, paths equal)",
       with([](Recorded& r) { r.persistentIDs = false; }), with([](Recorded& r) { r.persistentIDs = false; }), true},
      {"untrusted identifiers, other path",
       with([](Recorded& r) { r.persistentIDs = false; }), with([](Recorded& r) {
         // Both sides still record the same fileID here. With the flag false it must not count, so
         // the different path gives no match; the row with Renamed.app shows a different path
         // matching while the identifier is trusted.
         r.persistentIDs = false;
         r.path = "/Volumes/Data/Apps/Other.app";
       }),
       false},
      {"no identifiers, same path", with([](Recorded& r) { r.fileID.reset(); }),
       with([](Recorded& r) { r.fileID.reset(); }), true},
      {"identifier zero on both", with([](Recorded& r) { r.fileID = 0; }), with([](Recorded& r) {
         // Zero equals zero, yet it stands for no identifier: were it compared as one, these two
         // would match despite their different paths.
         r.fileID = 0;
         r.path = "/Volumes/Data/Apps/Other.app";
       }),
       false},
      {"neither records a path", with([](Recorded& r) {
         // Two absent paths are not two equal paths. With the identifier gone as well, nothing
         // ties the two bookmarks together and the answer is no.
         r.path.reset();
         r.fileID.reset();
       }),
       with([](Recorded& r) {
         r.path.reset();
         r.fileID.reset();
       }),
       false},
      {"no volume properties recorded on either side, no identity, same path",
       with([](Recorded& r) {
         // Properties absent on both sides count as agreeing, so the equal paths may still decide.
         // Absence on one side is a difference, as the row with a single volume UUID shows.
         r.ejectable.reset(), r.local.reset(), r.automounted.reset(), r.volumeUUID.reset(), r.persistentIDs.reset();
       }),
       with([](Recorded& r) {
         r.ejectable.reset(), r.local.reset(), r.automounted.reset(), r.volumeUUID.reset(), r.persistentIDs.reset();
       }),
       true},
  };
  for (const AliasCase& c : cases) {
    kr::Ref<KRDataRef> a = bookmarktest::make(c.a), b = bookmarktest::make(c.b);
    EXPECT_EQ(bool(_QBAliasMatchesAlias_NoIO(a, b)), c.matches) << c.what;
    // Many rows change b alone, so the swapped call is what tests the same difference on the first
    // argument.
    EXPECT_EQ(bool(_QBAliasMatchesAlias_NoIO(b, a)), c.matches) << c.what << " (swapped)";
  }
}

TEST(AliasMatchesAliasNoIO, LogsWhenAnIdentifierCannotBeRead) {
  Log::CaptureSink capture;
  kr::Ref<KRDataRef> trusted = bookmarktest::make({});
  kr::Ref<KRDataRef> untrusted = bookmarktest::make(with([](Recorded& r) { r.persistentIDs = false; }));
  EXPECT_TRUE(_QBAliasMatchesAlias_NoIO(trusted, trusted));
  // Shows that a comparison decided by identifiers logs nothing, so the one entry counted below
  // must come from the second call.
  EXPECT_TRUE(capture.entries().empty());
  // Undecided by the platform, decided by the equal paths.
  EXPECT_TRUE(_QBAliasMatchesAlias_NoIO(trusted, untrusted));
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].category, "default");
  EXPECT_EQ(capture.entries()[0].level, Log::Level::Error);
  EXPECT_EQ(capture.entries()[0].text, "Could not get a file identifier comparing alias data");
}

TEST(AliasMatchesAliasNoIO, UnreadableDataMatchesNothing) {
  kr::Ref<KRDataRef> good = bookmarktest::make({});
  kr::Ref<KRDataRef> unreadable[] = {bookmarktest::damaged(), bookmarktest::bytes(""),
                                     bookmarktest::bytes("/Volumes/Data/Apps/Tool.app"), bookmarktest::bytes("garbage")};
  for (const auto& bad : unreadable) {
    EXPECT_FALSE(_QBAliasMatchesAlias_NoIO(bad, good));
    EXPECT_FALSE(_QBAliasMatchesAlias_NoIO(good, bad));
    // Even data compared with itself must fail, so a shortcut for identical pointers or equal
    // bytes placed before the reading would break this.
    EXPECT_FALSE(_QBAliasMatchesAlias_NoIO(bad, bad));
  }
  EXPECT_FALSE(_QBAliasMatchesAlias_NoIO(nullptr, good));
}

struct PathCase {
  const char* recorded;  // the path a full bookmark records
  const char* path;
  // Gives the direction of the containment: /A/B against /A/B/C matches when the path may lie
  // below the alias and fails when the alias may lie below the path.
  QBAliasPathMatchType type;
  bool matches;
};

TEST(AliasDataMatchesPathNoIO, ComparesWholeComponents) {
  const PathCase cases[] = {
      {"/A/B", "/A/B", kQBAliasPathMatchEqual, true},
      {"/A/B", "/A/B/", kQBAliasPathMatchEqual, true},
      {"/A/B//", "/A/B", kQBAliasPathMatchEqual, true},
      {"/A/B", "/A/BC", kQBAliasPathMatchEqual, false},
      {"/A/B", "/A/b", kQBAliasPathMatchEqual, false},
      {"/A/B", "/A/B/C", kQBAliasPathMatchPathAtOrBelowAlias, true},
      {"/A/B", "/A/B/C", kQBAliasPathMatchAliasAtOrBelowPath, false},
      {"/A/B/C", "/A/B", kQBAliasPathMatchAliasAtOrBelowPath, true},
      {"/A/B/C", "/A/B", kQBAliasPathMatchPathAtOrBelowAlias, false},
      {"/A/B", "/A/B/", kQBAliasPathMatchPathAtOrBelowAlias, true},
      {"/A/B/", "/A/B", kQBAliasPathMatchAliasAtOrBelowPath, true},
      // A text prefix is not containment.
      {"/a/b", "/a/bc", kQBAliasPathMatchPathAtOrBelowAlias, false},
      {"/a/bc", "/a/b", kQBAliasPathMatchAliasAtOrBelowPath, false},
      {"/X/Foo.app2/Wrapper/In.app", "/X/Foo.app", kQBAliasPathMatchAliasAtOrBelowPath, false},
      {"/X/Foo.app/Wrapper/In.app", "/X/Foo.app", kQBAliasPathMatchAliasAtOrBelowPath, true},
      // Spellings of one location; ".." only the file system could settle.
      {"/a/b", "/a//b/./c", kQBAliasPathMatchPathAtOrBelowAlias, true},
      {"/a/b", "/a/b/../c", kQBAliasPathMatchPathAtOrBelowAlias, false},
      {"/a/b/../c", "/a/b", kQBAliasPathMatchAliasAtOrBelowPath, false},
      {"/", "/x", kQBAliasPathMatchPathAtOrBelowAlias, true},
      {"/x", "/", kQBAliasPathMatchAliasAtOrBelowPath, true},
      {"/a/b", "a/b/c", kQBAliasPathMatchPathAtOrBelowAlias, false},
      {"/a/b", "", kQBAliasPathMatchAliasAtOrBelowPath, false},
      {"/Users/Zo\u00eb/App.app", "/Users/Zo\u00eb/App.app/", kQBAliasPathMatchEqual, true},
      {"/Users/Zo\u00eb/App.app", "/Users/Zoe/App.app", kQBAliasPathMatchEqual, false},
      {"/Users/Zo\u00eb", "/Users/Zo\u00eb/App.app", kQBAliasPathMatchPathAtOrBelowAlias, true},
      {"/a/b", "/a/b/c", 3, false},
      {"/a/b", "/a/b", -1, false},
  };
  for (const PathCase& c : cases) {
    kr::Ref<KRDataRef> alias = bookmarktest::make(Recorded{.path = c.recorded});
    // Types 3 and -1 come through here as well: an unknown type gives no match and no failure,
    // even for equal paths.
    EXPECT_EQ(bool(_QBAliasDataMatchesPath_NoIO(alias, kr::makeString(c.path), c.type)), c.matches)
        << c.recorded << " / " << c.path << " type " << c.type;
  }
}

TEST(AliasDataMatchesPathNoIO, PathFormAndUnreadableData) {
  // The path form records its bytes.
  EXPECT_TRUE(_QBAliasDataMatchesPath_NoIO(bookmarktest::bytes("/A/B"), kr::makeString("/A/B/C"),
                                           kQBAliasPathMatchPathAtOrBelowAlias));
  EXPECT_TRUE(_QBAliasDataMatchesPath_NoIO(bookmarktest::bytes("/A/B/"), kr::makeString("/A/B"), kQBAliasPathMatchEqual));
  // No recorded path: no match under any type, even against "" or "/".
  kr::Ref<KRDataRef> unreadable[] = {bookmarktest::damaged(), bookmarktest::bytes(""),
                                     bookmarktest::make(Recorded{.path = std::nullopt}),
                                     bookmarktest::bytes("/" + std::string(1023, 'a'))};
  // If a missing path were read as an empty one, it could equal "" or pass as a parent of "/";
  // hence these two paths under all three types. The last item is 1 + 1023 = 1024 bytes long and
  // counts as recording no path, unlike the short path forms above.
  for (const auto& bad : unreadable)
    for (QBAliasPathMatchType type : {kQBAliasPathMatchEqual, kQBAliasPathMatchPathAtOrBelowAlias,
                                      kQBAliasPathMatchAliasAtOrBelowPath})
      for (const char* path : {"", "/"}) EXPECT_FALSE(_QBAliasDataMatchesPath_NoIO(bad, kr::makeString(path), type));
}

// Null arguments end the process here, whereas _QBAliasMatchesAlias_NoIO answers false for a null
// alias. GoogleTest runs each statement in a child process, so the test program itself goes on.
TEST(AliasDataMatchesPathNoIODeathTest, RequiresBothArguments) {
  kr::Ref<KRDataRef> alias = bookmarktest::make({});
  EXPECT_DEATH(_QBAliasDataMatchesPath_NoIO(nullptr, kr::makeString("/a"), 0),
               "Invalid parameter not satisfying: inAlias != nil");
  EXPECT_DEATH(_QBAliasDataMatchesPath_NoIO(alias, nullptr, 0), "Invalid parameter not satisfying: inPath != nil");
}

}  // namespace
