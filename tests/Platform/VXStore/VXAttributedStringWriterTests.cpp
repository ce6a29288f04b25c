// The dump writer: what each operation writes (text and attributes, against
// a golden file), elision and newline switches, fields recovered from the
// attributes alone, attributed format arguments, scopes and shared text.
#include "VXStore/VXAttributedStringWriter.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Support/GoldenFile.h"
#include "VXStoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

using VXStore2::AttributedStringWriter;
using Text = kr::Ref<RZMutableAttributedString>;

// Drives the dump writer and checks both the text it appends and the attributes it lays over that
// text. A writer is given a store, for looking up strings and units, and the caller's attributed
// string, which the tests read back through plain, debug and fields. The fixture gives each test a
// new store, text and writer. One test compares a run of operations with a golden file; the others
// each pin down a rule, such as eliding, newlines, marks, format arguments or colour scopes.
std::string plain(const RZMutableAttributedString* text) { return std::string(text->utf8()); }
// The copied description belongs to the caller, and adopt releases it after the std::string is
// made. The golden file includes it because plain text shows no attributes.
std::string debug(const RZMutableAttributedString* text) {
  kr::Ref<KRStringRef> d = kr::adopt(text->copyDebugDescription());
  return std::string(kr::utf8(d.get()));
}

kr::Ref<KRNumberRef> number(int64_t v) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)); }

// The array retains its values, so temporaries in the list need to live only until the call
// returns.
kr::Ref<KRArrayRef> arrayOf(std::initializer_list<const void*> values) {
  std::vector<const void*> v(values);
  return kr::adopt(KRArrayCreate(nullptr, v.data(), KRIndex(v.size()), &kKRTypeArrayCallBacks));
}

// A store with one table of two units and some strings.
struct Store {
  // Members are initialised in the order they are declared, and each later one needs the store or
  // the table, so this order must be kept.
  vxtest::StoreRef store = vxtest::makeStore();
  VXStoreTableID table = _VXStoreAddTable(store.get(), "Widget", 0, nullptr);
  VXStoreUnitID unit = VXStoreAllocUnitWithData(store.get(), table, 4, "abcd");
  VXStringID hello = vxtest::intern(store.get(), "hello");
  VXStringID world = vxtest::intern(store.get(), "world");
};

// The fields of a text as its attributes give them: each title with the
// text of the value range that follows it ("" when none does).
std::vector<std::pair<std::string, std::string>> fields(const RZMutableAttributedString* text) {
  // One marked run of text. `name` is the attribute's value, which a title and its value have in
  // common.
  struct Mark {
    KRRange range;
    bool title;
    std::string name;
  };
  std::vector<Mark> marks;
  for (bool title : {true, false})
    text->enumerateAttribute(title ? _VXVisualizerTitleAttributeName : _VXVisualizerValueAttributeName,
                             KRRangeMake(0, text->length()), [&](KRTypeRef value, KRRange range, bool*) {
                               // Stretches of text without the attribute come with no value and
                               // are skipped.
                               if (value) marks.push_back({range, title, std::string(kr::utf8(static_cast<KRStringRef>(value)))});
                             });
  // Titles and values were gathered in two passes; sorting by position puts each value directly
  // after its title.
  std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.range.location < b.range.location; });
  const std::string all = plain(text);  // ASCII in these tests: units are bytes
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (!marks[i].title) continue;
    std::string value;
    // A value counts only if it is the very next mark and has the same name. A title whose value
    // is empty is followed by some other mark, or by none, and so gives "".
    if (i + 1 < marks.size() && !marks[i + 1].title && marks[i + 1].name == marks[i].name)
      value = all.substr(size_t(marks[i + 1].range.location), size_t(marks[i + 1].range.length));
    out.emplace_back(marks[i].name, value);
  }
  return out;
}

class AttributedStringWriterTest : public ::testing::Test {
 protected:
  // Sets the time zone to UTC so that written times do not depend on the machine. tzset makes the
  // C library take up the new TZ.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The writer is built from the store and the text, so it has to stay declared after both.
  Store s;
  Text text = RZMutableAttributedString::create();
  AttributedStringWriter writer{s.store.get(), text.get()};
};

TEST_F(AttributedStringWriterTest, EveryOperationWritesItsFieldAndMarks) {
  // The null ID in the middle shows how a list treats an entry that has no string.
  const VXStringID names[] = {s.hello, kVXStoreNullID, s.world};
  VXArrayID array = _VXArrayCreate(s.store.get(), names, 3, nullptr);
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/Applications/Tool.app"),
                                                                 kKRURLPOSIXPathStyle, true));

  writer.string(KRSTR("an untitled line"));
  writer.string(KRSTR("title"), KRSTR("value"));
  writer.string(KRSTR("store string"), s.hello);
  // This ID was never interned, unlike the null ID on the next line, so the golden file keeps the
  // two cases apart.
  writer.string(KRSTR("missing string"), VXStringID(0xABC0));
  writer.string(KRSTR("no string"), kVXStoreNullID);
  writer.format(KRSTR("format"), KRSTR("%d %@ and %@"), 3, writer.link(s.table, s.unit, nullptr).get(), KRSTR("text"));
  writer.number(KRSTR("number"), number(42));
  writer.timestamp(KRSTR("time"), 86400.5);
  writer.timestamp(KRSTR("no time"), 0);
  writer.fourCharCode(KRSTR("code"), 0x4150504C);
  // All four bytes are below 0x20, so this code has no printable characters.
  writer.fourCharCode(KRSTR("odd code"), 0x00010203);
  writer.stringArray(KRSTR("names"), array);
  writer.array(KRSTR("array"), arrayOf({KRSTR("one"), writer.link(url, nullptr).get(), number(7).get()}));
  writer.childUnit(KRSTR("child"), s.table, s.unit);
  writer.childUnit(KRSTR("no child"), s.table, kVXStoreNullID);
  writer.string(KRSTR("named link"), writer.link(s.table, s.unit, KRSTR("the widget")).get());
  // 0x5 has bits 0x1 and 0x4 set and 0x2 clear. The calls below thus cover flags that are set, one
  // that is clear, and missingFlag on that same clear bit.
  writer.beginFlags(KRSTR("flags"), 0x5);
  writer.flag(0x1, KRSTR("one"), 0xFF0000);
  writer.flag(0x2, KRSTR("two"));
  writer.missingFlag(0x2, KRSTR("no-two"), 0x666666);
  writer.flag(0x4, KRSTR("four"));
  writer.endFlags();
  // This kind of group has no mask: each member passes its own value, non-zero meaning set.
  writer.beginBitfieldFlags(KRSTR("bits"));
  writer.flag(1, KRSTR("set"));
  writer.flag(0, KRSTR("clear"));
  writer.missingFlag(0, KRSTR("missing"));
  writer.endFlags();
  writer.withWarningColors([&] { writer.string(KRSTR("warning"), KRSTR("!")); });
  // The outer field is written after the inner scope has closed, which shows that the outer colour
  // applies again.
  writer.withTextColor(0x00FF00, [&] {
    writer.withTextColor(0x0000FF, [&] { writer.string(KRSTR("inner"), KRSTR("blue")); });
    writer.string(KRSTR("outer"), KRSTR("green"));
  });
  writer.withReferenceToUnit(s.table, s.unit, [&] { writer.string(KRSTR("referenced"), KRSTR("x")); });
  writer.separator('-', nullptr);
  writer.separator('=', KRSTR("Section"));
  writer.attributedString(AttributedStringWriter::Separator('*', KRSTR("end")).get());

  // Text and attribute runs share one golden file, split by a marker line, so a change in either
  // fails the comparison.
  qbtest::expectMatchesGolden(plain(text.get()) + "\n---- runs ----\n" + debug(text.get()),
                              "VXAttributedStringWriter-operations.txt");
}

TEST_F(AttributedStringWriterTest, EmptyValuesAreLeftOutOnlyWhileEliding) {
  const struct {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers and get the writer
    // and the store as arguments.
    void (*write)(AttributedStringWriter&, const Store&);
  } cases[] = {
      {"empty text", [](AttributedStringWriter& w, const Store&) { w.string(KRSTR("t"), KRSTR("")); }},
      {"null text", [](AttributedStringWriter& w, const Store&) { w.string(KRSTR("t"), static_cast<KRStringRef>(nullptr)); }},
      {"string 0", [](AttributedStringWriter& w, const Store&) { w.string(KRSTR("t"), kVXStoreNullID); }},
      {"array 0", [](AttributedStringWriter& w, const Store&) { w.stringArray(KRSTR("t"), kVXStoreNullID); }},
      {"no strings", [](AttributedStringWriter& w, const Store&) { w.stringArray(KRSTR("t"), nullptr, 0); }},
      {"empty array", [](AttributedStringWriter& w, const Store&) { w.array(KRSTR("t"), arrayOf({}).get()); }},
      {"unit 0", [](AttributedStringWriter& w, const Store& s) { w.childUnit(KRSTR("t"), s.table, 0); }},
      {"time 0", [](AttributedStringWriter& w, const Store&) { w.timestamp(KRSTR("t"), 0); }},
      {"empty format", [](AttributedStringWriter& w, const Store&) { w.format(KRSTR("t"), KRSTR("%s"), ""); }},
      {"no members", [](AttributedStringWriter& w, const Store&) {
         w.beginBitfieldFlags(KRSTR("t"));
         w.flag(0, KRSTR("clear"));
         w.endFlags();
       }},
  };
  for (const auto& c : cases) {
    for (bool elides : {true, false}) {
      // Each run starts from an empty text and a new writer, so no output or setting carries over
      // from the case before.
      Text out = RZMutableAttributedString::create();
      AttributedStringWriter w(s.store.get(), out.get());
      w.setElidesEmptyValues(elides);
      c.write(w, s);
      // Eliding drops the title together with the value. Otherwise the title stands alone as "t:",
      // with no padding after it.
      EXPECT_EQ(plain(out.get()), elides ? "" : "t:\n") << c.what << (elides ? " (eliding)" : "");
    }
  }
  // A value flag group always has its value.
  writer.setElidesEmptyValues(true);
  // A mask of 0 with no members is still a value, so the field appears even while eliding. "mask:"
  // takes 5 characters and 23 spaces follow, which puts the value at column 28.
  writer.beginFlags(KRSTR("mask"), 0);
  writer.endFlags();
  EXPECT_EQ(plain(text.get()), "mask:                       0x0\n");
}

TEST_F(AttributedStringWriterTest, WithoutNewlinesWritesRunTogether) {
  writer.setInsertsNewlines(false);
  writer.string(KRSTR("a"), KRSTR("1"));
  writer.string(KRSTR("plain"));
  writer.stringArray(KRSTR("list"), std::vector<VXStringID>{s.hello, s.world}.data(), 2);
  writer.separator('-', KRSTR("x"));
  // A title is followed by one space instead of padding, and list entries are joined by ", "
  // instead of taking a line each. The separator is 80 characters wide: 7 for "---- x " and 4 + 69
  // dashes.
  EXPECT_EQ(plain(text.get()), "a: 1plainlist: hello, world---- x ----" + std::string(69, '-'));
}

TEST_F(AttributedStringWriterTest, FieldsAreRecoveredFromTheirMarks) {
  writer.string(KRSTR("name"), KRSTR("Tool"));
  writer.string(KRSTR("untitled"));
  writer.string(KRSTR("empty"), KRSTR(""));
  writer.stringArray(KRSTR("list"), std::vector<VXStringID>{s.hello, s.world}.data(), 2);
  writer.beginFlags(KRSTR("flags"), 3);
  writer.flag(1, KRSTR("a"));
  writer.flag(2, KRSTR("b"));
  writer.endFlags();
  writer.childUnit(KRSTR("unit"), s.table, s.unit);
  writer.string(KRSTR("a title far longer than the title column"), KRSTR("v"));
  // The untitled line has no title mark and so does not appear. The list's value runs over two
  // lines, the second indented by 28 spaces to the value column. The last title is wider than that
  // column and still keeps its value.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"name", "Tool"},
      {"empty", ""},
      {"list", "hello\n                            world"},
      {"flags", "0x3 (a, b)"},
      {"unit", "Widget 0x4"},
      {"a title far longer than the title column", "v"},
  };
  EXPECT_EQ(fields(text.get()), expected);

  // The numbers behind names are there too.
  KRTypeRef n = text->attribute(_VXVisualizerNumericValueAttributeName, KRIndex(plain(text.get()).find("0x3")), nullptr);
  ASSERT_TRUE(n);
  EXPECT_TRUE(KREqual(n, number(3)));
  KRTypeRef reference = text->attribute(_VXVisualizerUnitReferenceAttributeName,
                                        KRIndex(plain(text.get()).find("Widget")), nullptr);
  uint64_t packed = 0;
  ASSERT_TRUE(reference && _KRNumberGetUInt64Value(static_cast<KRNumberRef>(reference), &packed));
  // The table sits in the upper 32 bits and the unit in the lower 32. The cast comes before the
  // shift, which would otherwise push the table out of a 32-bit value.
  EXPECT_EQ(packed, uint64_t(s.table) << 32 | s.unit);
}

// A plain %@ inserts the argument unchanged and keeps its attributes. %3@ pads "w" to "  w", which
// is no longer the argument's own text, so it goes in without them.
TEST_F(AttributedStringWriterTest, FormatKeepsAnAttributedArgumentUnlessItsTextChanged) {
  Text link = writer.link(s.table, s.unit, KRSTR("w"));
  writer.format(nullptr, KRSTR("\xC3\xA9\xF0\x9F\x98\x80 %@|%3@"), link.get(), link.get());
  ASSERT_EQ(plain(text.get()), "\xC3\xA9\xF0\x9F\x98\x80 w|  w\n");
  // "é😀 " is four UTF-16 units: the first link is unit 4; the padded one is plain.
  KRRange at;
  EXPECT_TRUE(text->attribute(_VXVisualizerUnitReferenceAttributeName, 4, &at));
  EXPECT_EQ(at.location, 4);
  EXPECT_EQ(at.length, 1);
  // Unit 8 is the padded "w": the first link is at 4, the bar at 5 and the padding at 6 and 7.
  EXPECT_FALSE(text->attribute(_VXVisualizerUnitReferenceAttributeName, 8, nullptr));
}

TEST_F(AttributedStringWriterTest, ScopesCoverWhatTheirBlockWroteAndInnerScopesWin) {
  writer.string(KRSTR("before"));
  writer.withTextColor(0x111111, [&] {
    writer.string(KRSTR("outer"));
    writer.withTextColor(0x222222, [&] { writer.string(KRSTR("inner")); });
    AttributedStringWriter copy = writer;  // a copy made inside the block writes to the same text
    // The setting belongs to the copy alone: "copy" gets no newline, while the original writer
    // still ends "after" with one.
    copy.setInsertsNewlines(false);
    copy.string(KRSTR("copy"));
  });
  writer.string(KRSTR("after"));
  EXPECT_EQ(plain(text.get()), "before\nouter\ninner\ncopyafter\n");
  // Gives -1 where the text has no colour, a value that none of the colours used here can have.
  auto colourAt = [&](size_t index) {
    KRTypeRef c = text->attribute(_VXVisualizerForegroundColorAttributeName, KRIndex(index), nullptr);
    int64_t v = -1;
    if (c) KRNumberGetValue(static_cast<KRNumberRef>(c), kKRNumberSInt64Type, &v);
    return v;
  };
  // The text is ASCII, so a byte offset from find is also an index into the attributed string.
  const std::string all = plain(text.get());
  EXPECT_EQ(colourAt(all.find("before")), -1);
  EXPECT_EQ(colourAt(all.find("outer")), 0x111111);
  // "outer" has 5 characters, so this index is the newline right after it.
  EXPECT_EQ(colourAt(all.find("outer") + 5), 0x111111) << "the newline between lines inside the block";
  EXPECT_EQ(colourAt(all.find("inner")), 0x222222);
  // The copy wrote this text, yet it takes the outer colour: a scope covers whatever reached the
  // text while its block ran, whichever writer put it there.
  EXPECT_EQ(colourAt(all.find("copy")), 0x111111);
  EXPECT_EQ(colourAt(all.find("after")), -1);
}

// A null store is accepted. A string ID is shown as missing, a unit by its number without a table
// name, and an array as if it were empty; a format that needs no look-up is unaffected.
TEST(AttributedStringWriter, WithoutAStoreReferencesAreMissing) {
  Text text = RZMutableAttributedString::create();
  AttributedStringWriter writer(nullptr, text.get());
  writer.string(KRSTR("string"), VXStringID(8));
  writer.childUnit(KRSTR("unit"), 4, 8);
  writer.stringArray(KRSTR("array"), VXArrayID(12));
  writer.format(nullptr, KRSTR("%d plain values"), 2);
  EXPECT_EQ(plain(text.get()),
            "string:                     <missing string 8>\n"
            "unit:                       unit 0x8\n"
            "array:\n"
            "2 plain values\n");
  // Index 28 is the start of the value column, here the first character of "<missing string 8>".
  EXPECT_TRUE(text->attribute(_VXVisualizerBackgroundColorAttributeName, 28, nullptr)) << "shown as a warning";
}

}  // namespace
