// Stored property lists: the pinned common-string table and its tokens, the
// compaction of single strings and of a dictionary's positions, the reader's
// test, the table's add, get and remove, and the unit's dump (golden file).
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "PlistTestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXStoreTable.h"
#include "tables/QBPlist.h"
#include "tables/QBPlistCommonStrings.h"

namespace {

using plisttest::binary;
using plisttest::bytesOf;
using plisttest::dataOf;
using plisttest::describe;
using plisttest::dictionary;
using plisttest::string;

// Checks stored property lists from three sides: the tokens that stand for common strings, the
// translation of strings and whole dictionaries to stored form and back, and the units that hold
// the result in a scratch database. Most dictionaries start as OpenStep text, are compacted to
// bytes, and are then compared twice: with the body parsed as it lies, and after restoring. The
// table tests expect a unit to hold the very bytes that compaction gives. The four-byte marker
// below leads the stored data whenever compaction changed something.
const std::string kMarker = "zovp";

// The table's entries are string views; the copy into a string lets the tests join them into
// OpenStep text with +.
std::string entry(size_t position) { return std::string(kQBPlistCommonStrings[position]); }

// The stored bytes of a dictionary.
std::string compacted(KRDictionaryRef dict) { return bytesOf(kr::adopt(_QBPlistCompact(dict)).get()); }

// The dictionary as stored: the body parsed as it is, without restoring.
kr::Ref<KRDictionaryRef> storedForm(const std::string& stored) {
  // Cuts the marker off if it is there, so the rest parses as an ordinary list and tokens and
  // escapes stay visible. Input shorter than four bytes compares unequal and is passed on whole.
  const std::string body = stored.compare(0, 4, kMarker) == 0 ? stored.substr(4) : stored;
  return dictionary(body);
}

kr::Ref<KRDictionaryRef> restored(const std::string& stored) {
  // Goes through the reader itself, marker included, unlike storedForm(). The result is null when
  // the bytes hold no dictionary, so callers must test it or compare it with KREqual.
  return kr::adopt(_QBPlistRestore(dataOf(stored).get()));
}

// 64-bit FNV-1a over the entries, each followed by a NUL.
uint64_t tableHash() {
  // The NUL step makes the borders between entries count: "ab", "c" and "a", "bc" hold the same
  // letters but hash differently.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::string_view text : kQBPlistCommonStrings) {
    // The cast to uint8_t keeps a char with its top bit set from being sign-extended, which would
    // flip the upper bits of the hash on platforms where char is signed.
    for (char c : text) hash = (hash ^ uint8_t(c)) * 0x100000001b3ULL;
    // XOR with 0 changes nothing by itself; the multiplication after it is what moves the hash on
    // for the terminator.
    hash = (hash ^ 0) * 0x100000001b3ULL;
  }
  return hash;
}

TEST(PlistCommonStrings, TheTableIsFixedAndEveryEntryHasItsOwnPosition) {
  // Stored data is read back with this very table: a changed entry or order
  // reads every existing store wrong. Never update this value.
  EXPECT_EQ(tableHash(), 0x78e430bc0867d756ULL) << std::hex << tableHash();
  // A set drops repeats, so a string listed twice makes the size fall short. Two positions for one
  // string would leave the second token unreachable when compacting.
  std::set<std::string_view> distinct(kQBPlistCommonStrings.begin(), kQBPlistCommonStrings.end());
  EXPECT_EQ(distinct.size(), kQBPlistCommonStringCount);
  KROrderedSetRef set = _QBPlistGetCommonStrings();
  // Stops the test on a wrong count, since the index checks below would then compare tables of
  // different length.
  ASSERT_EQ(KROrderedSetGetCount(set), KRIndex(kQBPlistCommonStringCount));
  for (size_t i = 0; i < kQBPlistCommonStringCount; ++i)
    EXPECT_EQ(KROrderedSetGetIndexOfValue(set, string(entry(i)).get()), KRIndex(i)) << entry(i);
}

// The first character is the low digit and a second one counts 64s. Position 65 is 1 + 1 * 64, so
// "bb"; 128 is 0 + 2 * 64, so "ac"; 255 is 63 + 3 * 64, so "_d".
TEST(PlistCommonStrings, TokensAreBase64LowDigitFirst) {
  const struct {
    KRIndex position;
    const char* token;
  } rows[] = {{0, "a"}, {25, "z"}, {26, "A"}, {51, "Z"}, {52, "~"}, {62, ")"}, {63, "_"},
              {64, "ab"}, {65, "bb"}, {127, "_b"}, {128, "ac"}, {192, "ad"}, {255, "_d"}};
  // Checks both directions on literal tokens; the round trip further down would also pass if both
  // functions shared the same wrong alphabet.
  for (const auto& row : rows) {
    EXPECT_EQ(kr::utf8(_QBPlistLookUpCompactedStringByIndex(row.position)), row.token) << row.position;
    EXPECT_EQ(_QBPlistLookUpIndexOfCompactedString(string(row.token).get()), row.position) << row.token;
  }
  // Covers the positions the rows above skip: the index must survive the way to its token and
  // back.
  for (KRIndex i = 0; i < KRIndex(kQBPlistTokenCount); ++i)
    EXPECT_EQ(_QBPlistLookUpIndexOfCompactedString(_QBPlistLookUpCompactedStringByIndex(i)), i);
  // 256 is the first position past "_d". Both ends outside the range give null, not a longer
  // token.
  EXPECT_EQ(_QBPlistLookUpCompactedStringByIndex(256), nullptr);
  EXPECT_EQ(_QBPlistLookUpCompactedStringByIndex(-1), nullptr);
  // A high digit of 0 is a short token written long; 4 and above pass 255.
  for (const char* text : {"", "aa", "ba", "_a", "ae", "a_", "abc", "?", "-", "\b", "é"})
    EXPECT_EQ(_QBPlistLookUpIndexOfCompactedString(string(text).get()), kKRNotFound) << text;
}

// Three outcomes are possible: a common string turns into its token, a string that could be
// mistaken for a token or an escape gets "\b" in front, and the rest stays as it is. Without the
// escape, a stored "a" would come back as the first common string.
TEST(PlistCompactString, EachCaseAndItsWayBack) {
  const struct {
    std::string plain;
    std::string stored;
    bool changed;
  } rows[] = {
      {"", "\b", true},                      // the empty string: the escape alone
      {"a", "\ba", true},                    // a token is escaped
      {"_d", "\b_d", true},
      {"\bx", "\b\bx", true},                // so is a string that begins with the escape
      {"\b", "\b\b", true},
      {entry(0), "a", true},                 // common strings become their tokens
      {entry(63), "_", true},
      {entry(64), "ab", true},
      {entry(255), "_d", true},
      {entry(256), entry(256), false},       // the 257th has no token
      {"ba", "ba", false},                   // not a token
      {"NotACommonString", "NotACommonString", false},
  };
  for (const auto& row : rows) {
    // Starts as false for each row because the function sets the flag but does not clear it, as
    // the check after the loop shows.
    bool changed = false;
    kr::Ref<KRStringRef> stored = _QBPlistCompactString(string(row.plain).get(), &changed);
    EXPECT_EQ(kr::utf8(stored.get()), row.stored) << row.plain;
    EXPECT_EQ(changed, row.changed) << row.plain;
    // Restoring is run on the compacted string, so a row also proves that its stored form has one
    // reading.
    EXPECT_EQ(kr::utf8(_QBPlistRestoreString(stored.get()).get()), row.plain) << row.plain;
  }
  bool changed = true;  // never cleared
  EXPECT_EQ(_QBPlistCompactString(string("plain").get(), &changed).get() != nullptr, true);
  EXPECT_TRUE(changed);
  // Null passes through in both directions as null, so a caller need not test a missing string
  // first.
  EXPECT_EQ(_QBPlistCompactString(nullptr, &changed).get(), nullptr);
  EXPECT_EQ(_QBPlistRestoreString(nullptr).get(), nullptr);
}

// Position decides what is translated: top-level keys, strings in a top-level array, and the keys
// and string values of an inner dictionary. A top-level string value, an array inside an inner
// dictionary and the third level stay as they are. Compacting more or less than this would change
// the stored format.
TEST(PlistStoredFormat, CompactionEdgeCases) {
  // These entries have the tokens "a", "b" and "c"; the last one, at position 256, is the first
  // without a token.
  const std::string e0 = entry(0), e1 = entry(1), e2 = entry(2), e256 = entry(256);
  const struct {
    const char* name;
    std::string text;      // the dictionary, OpenStep text
    bool marker;
    // Backspace is written as "\\b" here: the C++ literal leaves \b in the text, and the OpenStep
    // parser turns that into the escape character.
    std::string stored;    // the stored dictionary, OpenStep text
  } rows[] = {
      {"empty", "{}", false, "{}"},
      {"nothing common", "{ Key = (one, two); Other = { key = val; }; }", false,
       "{ Key = (one, two); Other = { key = val; }; }"},
      {"single letters are tokens", "{ Key = (x, y); Other = { k = v; }; }", true,
       "{ Key = (\"\\bx\", \"\\by\"); Other = { \"\\bk\" = \"\\bv\"; }; }"},
      {"a key equal to a token", "{ a = 1; }", true, "{ \"\\ba\" = 1; }"},
      {"an empty key", "{ \"\" = 1; }", true, "{ \"\\b\" = 1; }"},
      {"an empty string in a top-level array", "{ Key = (\"\", one); }", true, "{ Key = (\"\\b\", one); }"},
      {"a common top-level value stays, in an array it is its token",
       "{ Key = " + e0 + "; List = (" + e0 + ", one); }", true, "{ Key = " + e0 + "; List = (a, one); }"},
      {"keys and strings of an inner dictionary",
       "{ Inner = { " + e1 + " = " + e2 + "; key = (" + e0 + "); }; }", true,
       "{ Inner = { b = c; key = (" + e0 + "); }; }"},
      {"three levels deep stays", "{ Outer = { Inner = { " + e0 + " = " + e0 + "; }; }; }", false,
       "{ Outer = { Inner = { " + e0 + " = " + e0 + "; }; }; }"},
      {"the 257th entry stays", "{ " + e256 + " = (" + e256 + "); }", false, "{ " + e256 + " = (" + e256 + "); }"},
      {"a common key", "{ " + e0 + " = one; }", true, "{ a = one; }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kr::Ref<KRDictionaryRef> plain = dictionary(row.text);
    // A row whose text does not parse would give null; stopping here keeps a typing error in the
    // table from looking like a compaction failure.
    ASSERT_TRUE(plain);
    const std::string stored = compacted(plain.get());
    EXPECT_EQ(stored.compare(0, 4, kMarker) == 0, row.marker);
    kr::Ref<KRDictionaryRef> expected = dictionary(row.stored);
    ASSERT_TRUE(expected);
    // Compares parsed dictionaries, not bytes, so the order in which keys were written does not
    // matter.
    EXPECT_TRUE(KREqual(storedForm(stored).get(), expected.get())) << describe(storedForm(stored).get());
    // Data that gains nothing is the plain binary property list itself.
    if (!row.marker) {
      // Here the bytes themselves must match: with no marker, other property list readers can take
      // the data as it is.
      EXPECT_EQ(stored, binary(plain.get()));
    }
    kr::Ref<KRDictionaryRef> back = restored(stored);
    EXPECT_TRUE(KREqual(back.get(), plain.get())) << describe(back.get());
  }
}

// The marker counts only together with the start of a binary list: "zovpbplist", ten bytes, passes
// the test, while "zovpbplis", nine bytes, does not. Passing it still promises nothing about the
// body, as the row with garbage after the header shows.
TEST(PlistStoredFormat, TheReadersTestAndWhatDoesNotRestore) {
  // Both "a" and "x" are also tokens, so restoring this unmarked data by mistake would replace
  // them with common strings and fail the row.
  kr::Ref<KRDictionaryRef> tokenKey = dictionary("{ a = x; }");
  const std::string plainBinary = binary(tokenKey.get());
  const struct {
    const char* name;
    std::string data;
    const char* expected;  // OpenStep text, or nullptr for no dictionary
  } rows[] = {
      // Without the marker nothing is restored: the key "a" stays "a".
      {"plain binary data", plainBinary, "{ a = x; }"},
      {"plain XML data", "<plist><dict><key>a</key><string>x</string></dict></plist>", "{ a = x; }"},
      {"nine bytes that begin like compacted data", "zovpbplis", nullptr},
      {"the marker before data that is no binary list", "zovp{ a = x; }", nullptr},
      {"the marker alone", "zovp", nullptr},
      {"the marker and the header, then garbage", "zovpbplist00garbage", nullptr},
      {"a root that is an array", binary(plisttest::parse("(a, b)").get()), nullptr},
      {"nothing", "", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kr::Ref<KRDictionaryRef> back = restored(row.data);
    // Null stands for a refusal and must not be confused with an empty dictionary, which is a
    // valid result.
    if (!row.expected) {
      EXPECT_FALSE(back) << describe(back.get());
      continue;
    }
    EXPECT_TRUE(KREqual(back.get(), dictionary(row.expected).get())) << describe(back.get());
  }
  EXPECT_FALSE(_QBPlistDataIsBinary(dataOf("zovpbplis").get()));
  EXPECT_TRUE(_QBPlistDataIsBinary(dataOf("zovpbplist").get()));
  EXPECT_EQ(_QBPlistRestore(nullptr), nullptr);
  EXPECT_EQ(_QBPlistCompact(nullptr), nullptr);
  // Only a dictionary is compacted.
  EXPECT_EQ(_QBPlistCompact(rz::handle<KRDictionaryRef>(plisttest::parse("(a)").get())), nullptr);
}

// Follows one unit through its life and counts the table's units after adding and removing, so a
// leftover unit would show. An identifier of 0 means that nothing was stored.
TEST(PlistTable, AddGetAndRemoveOwnTheirUnits) {
  tablestest::ScratchDatabase db;
  const VXStoreTableID table = db.schema().propertyListTable;
  kr::Ref<KRDictionaryRef> info = dictionary("{ " + entry(0) + " = com.example.app; Other = 1; }");
  const QBPlistID unit = _QBPlistAdd(db, info.get());
  ASSERT_NE(unit, 0u);
  EXPECT_EQ(db.unitCount(table), 1u);

  kr::Ref<KRDataRef> data = kr::adopt(_QBPlistGet(db, unit));
  ASSERT_TRUE(data);
  // The table adds no header of its own: the unit is the output of the compaction.
  EXPECT_EQ(bytesOf(data.get()), compacted(info.get()));
  // The data reads the unit in place.
  EXPECT_EQ(KRDataGetBytePtr(data.get()), VXStoreGetUnit(db.store(), table, unit, nullptr));
  EXPECT_TRUE(KREqual(_QBPlistGetDictionary(db, unit).get(), info.get()));

  _QBPlistRemove(db, unit);
  EXPECT_EQ(db.unitCount(table), 0u);
  EXPECT_EQ(_QBPlistGet(db, unit), nullptr);
  _QBPlistRemove(db, unit);  // already gone: nothing happens

  EXPECT_EQ(_QBPlistAdd(nullptr, info.get()), 0u);
  // Missing or wrong input is refused with 0; the array passed as a dictionary shows that the real
  // type is tested, not the static one. The final count proves that none of these calls left a
  // unit behind.
  EXPECT_EQ(_QBPlistAdd(db, nullptr), 0u);
  EXPECT_EQ(_QBPlistAdd(db, rz::handle<KRDictionaryRef>(plisttest::parse("(a)").get())), 0u);
  EXPECT_EQ(_QBPlistGet(db, 0), nullptr);
  EXPECT_EQ(_QBPlistGet(nullptr, unit), nullptr);
  _QBPlistRemove(nullptr, unit);
  _QBPlistRemove(db, 0);
  EXPECT_EQ(db.unitCount(table), 0u);
}

// The golden file receives the characters and the attribute runs, so a change in styling alone
// also fails the comparison.
std::string textAndRuns(const RZMutableAttributedString* out) {
  kr::Ref<KRStringRef> runs = kr::adopt(out->copyDebugDescription());
  return std::string(out->utf8()) + "---- runs ----\n" + std::string(kr::utf8(runs.get()));
}

TEST(PlistTable, DisplayLeavesOutDocumentTypes) {
  tablestest::ScratchDatabase db;
  const VXStoreTableID table = db.schema().propertyListTable;
  const QBPlistID full = _QBPlistAdd(
      db, dictionary("{ KRBundleDocumentTypes = ({ KRBundleTypeName = Text; }); KRBundleName = Hello; "
                     "Modes = (audio, fetch); }")
              .get());
  // Its single key is one the dump leaves out, so nothing remains to print, yet display must still
  // report success.
  const QBPlistID onlyTypes = _QBPlistAdd(db, dictionary("{ KRBundleDocumentTypes = (); }").get());
  // Written past _QBPlistAdd, which would refuse it; 11 is the length of the text without its NUL.
  const QBPlistID garbage = db.addUnit(table, "not a plist", 11);
  ASSERT_TRUE(full && onlyTypes && garbage);

  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  kr::Ref<RZMutableAttributedString> out = RZMutableAttributedString::create();
  Quaybell::DumpWriter writer(db, out.get());
  _QBDatabaseTableVisualizationFunctions hooks = _QBPlistGetVisualizationFunctions();
  ASSERT_TRUE(hooks.display);
  EXPECT_EQ(hooks.getSummary, nullptr);
  EXPECT_EQ(hooks.copyBindingForVisualization, nullptr);
  EXPECT_TRUE(hooks.display(&context, table, full, writer));
  EXPECT_TRUE(hooks.display(&context, table, onlyTypes, writer));
  // A copy, since the buffer behind utf8() may change with later writes and the comparison below
  // needs the old text.
  const std::string before(out->utf8());
  // A unit that holds no dictionary, or none at all, writes nothing.
  EXPECT_FALSE(hooks.display(&context, table, garbage, writer));
  EXPECT_FALSE(hooks.display(&context, table, 0x400, writer));
  EXPECT_EQ(out->utf8(), before);
  qbtest::expectMatchesGolden(textAndRuns(out.get()), "PropertyList-display.txt");
}

}  // namespace
