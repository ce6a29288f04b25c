// The visualizer, its archive and the attributed-text operations of dumps:
// table functions and the store's fallback, fields read back by their marks,
// an archive written and read to equal texts, damaged and truncated archives
// ending with the offset after the units before them, and text reaching a
// stream with control characters escaped and colours only on a terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "VXStoreTestSupport.h"
#include "VXStore/VXAttributedStringWriter.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXVisualizationArchive.h"
#include "VXStore/VXVisualizer.h"

namespace {

using Text = kr::Ref<RZMutableAttributedString>;

// A store with a table "Things" of three units and a visualizer whose
// description of a unit is a titled field per byte value and a reference.
struct Fixture {
  // Declared before the visualizer, so it is built first and destroyed last.
  vxtest::StoreRef store = vxtest::makeStore();
  VXStoreTableID things = 0;
  std::vector<VXStoreUnitID> units;
  kr::Ref<_VXVisualizer> visualizer;

  Fixture() {
    OSStatus status = 0;
    things = _VXStoreAddTable(store.get(), "Things", 0, &status);
    // Each unit holds one byte. The identifiers come out as 4, 8 and 12, and the tests below rely
    // on these numbers.
    for (uint8_t n : {1, 2, 3}) units.push_back(VXStoreAllocUnitWithData(store.get(), things, 1, &n));
    visualizer = _VXVisualizer::initWithStore(store.get());
    _VXVisualizerTableFunctions functions;
    functions.setGetSummary([](_VXVisualizer*, VXStoreTableID, VXStoreUnitID unit) {
      return kr::makeString("thing " + std::to_string(unit));
    });
    // Builds four titled fields: a link to the unit itself, a number, a note in warning colours
    // and a URL. The lambda captures nothing, so it reaches the store through the visualizer it is
    // handed.
    functions.setGetDescription([](_VXVisualizer* v, VXStoreTableID table, VXStoreUnitID unit) -> Text {
      Text text = RZMutableAttributedString::create();
      VXStore2::AttributedStringWriter writer(v->store(), text.get());
      writer.string(KRSTR("thing id"), writer.link(table, unit, nullptr).get());
      writer.number(KRSTR("Value"), kr::adopt(_KRNumberCreateWithUInt64(nullptr, unit * 10)).get());
      // The accented letter and the emoji make byte, character and UTF-16 counts differ, so a
      // range counted in the wrong unit shows up in the field tests.
      writer.withWarningColors([&] { writer.string(KRSTR("Note"), KRSTR("h\xC3\xA9llo \xF0\x9F\x98\x80")); });
      kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///tmp/x"), nullptr));
      writer.string(KRSTR("Where"), writer.link(url.get(), nullptr).get());
      return unit == 8 ? nullptr : text;  // the second unit is not described
    });
    visualizer->setFunctionsForTable(functions, things);
  }
};

TEST(Visualizer, TableFunctionsAnswerAndEveryOtherTableFallsBackOnTheStore) {
  Fixture f;
  EXPECT_EQ(kr::utf8(f.visualizer->summaryOfUnit(4, f.things).get()), "thing 4");
  EXPECT_FALSE(f.visualizer->descriptionOfUnit(8, f.things)) << "a function that answers null describes nothing";
  // The catalog's units are summarised by their tables' names; a table
  // without functions gets the store's description of the bytes.
  const VXStoreTableID catalog = _VXStoreGetCatalogTable(f.store.get());
  // A table's identifier doubles as its unit in the catalog, which is why things is passed as the
  // unit here.
  EXPECT_EQ(kr::utf8(f.visualizer->summaryOfUnit(f.things, catalog).get()), "Things");
  OSStatus status = 0;
  const VXStoreTableID other = _VXStoreAddTable(f.store.get(), "Other", 0, &status);
  const uint8_t byte = 0x41;
  const VXStoreUnitID unit = VXStoreAllocUnitWithData(f.store.get(), other, 1, &byte);
  Text fallback = f.visualizer->descriptionOfUnit(unit, other);
  ASSERT_TRUE(fallback);
  // A search with rfind from position 0 is a prefix test. The first unit of this table is 0x4 as
  // well, so identifiers are numbered per table, not across the store.
  EXPECT_EQ(std::string(fallback->utf8()).rfind("<unit 0x4 of Other", 0), 0u) << fallback->utf8();
  // The fallback covers descriptions only: a table without functions has no summary.
  EXPECT_FALSE(f.visualizer->summaryOfUnit(unit, other));
  // Without the standard functions the catalog's units fall back too.
  kr::Ref<_VXVisualizer> bare = _VXVisualizer::initWithStore(f.store.get(), false);
  EXPECT_FALSE(bare->hasFunctionsForTable(catalog));
  EXPECT_TRUE(f.visualizer->hasFunctionsForTable(catalog));
}

TEST(Visualizer, FieldsAreReadBackByTheirMarksWithTheirRanges) {
  Fixture f;
  Text text = f.visualizer->descriptionOfUnit(4, f.things);
  ASSERT_TRUE(text);
  struct Field {
    std::string title, value, textAtValue;
  };
  std::vector<Field> fields;
  _VXVisualizer::enumerateValuesForTitlesInDescription(
      text.get(), [&](KRStringRef title, KRRange, KRStringRef value, KRRange valueRange, bool*) {
        // Cuts the value out of the whole text by its reported range, so that the loop below can
        // compare it with the value handed over.
        Text piece = vx_attributedSubstring(text.get(), valueRange);
        fields.push_back({std::string(kr::utf8(title)), std::string(kr::utf8(value)), std::string(piece->utf8())});
      });
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].title, "thing id");
  EXPECT_EQ(fields[0].value, "Things 0x4");
  EXPECT_EQ(fields[1].value, "40");
  // The note is 8 UTF-16 units, two of them for the emoji, but 11 bytes in UTF-8. Byte offsets
  // would cut this value wrongly and shift the URL field after it.
  EXPECT_EQ(fields[2].value, "h\xC3\xA9llo \xF0\x9F\x98\x80") << "ranges count UTF-16 units";
  for (const Field& field : fields) EXPECT_EQ(field.value, field.textAtValue) << field.title;
  // Stopping ends the walk.
  int seen = 0;
  _VXVisualizer::enumerateValuesForTitlesInDescription(text.get(),
                                                       [&](KRStringRef, KRRange, KRStringRef, KRRange, bool* stop) {
                                                         ++seen;
                                                         *stop = true;
                                                       });
  EXPECT_EQ(seen, 1);
}

// What a reader hands over, and the archive's bytes.
struct Collected final : _VXVisualizationUnarchiverDelegate {
  VXStoreTableID catalog = 0;
  std::vector<std::tuple<VXStoreTableID, VXStoreUnitID, std::string, Text>> units;
  bool visualizationUnarchiverDidReadCatalog(VXStoreTableID table) override {
    catalog = table;
    return true;
  }
  bool visualizationUnarchiverDidReadUnit(VXStoreUnitID unit, VXStoreTableID table, KRStringRef summary,
                                          const RZMutableAttributedString* description) override {
    units.emplace_back(table, unit, summary ? std::string(kr::utf8(summary)) : "<none>",
                       description ? vx_attributedSubstring(description, KRRangeMake(0, description->length()))
                                   : nullptr);
    return true;
  }
};

// Writes the archive of the "Things" table into memory and returns its bytes. The stream brings
// buffer and size up to date only when it is flushed or closed, so they are read after
// finishWriting, and the malloc'ed buffer is freed here.
std::string archiveOf(Fixture& f) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  kr::Ref<const RZError> error;
  std::unique_ptr<_VXVisualizationArchiver> archiver =
      _VXVisualizationArchiver::initWithVisualizer(f.visualizer.get(), out, true, &error);
  EXPECT_TRUE(archiver);
  EXPECT_TRUE(archiver->writeAllUnitsInTable(f.things, nullptr));
  EXPECT_TRUE(archiver->finishWriting(&error));
  std::string bytes(buffer, size);
  std::free(buffer);
  return bytes;
}

bool read(const std::string& bytes, Collected* into, kr::Ref<const RZError>* error) {
  // The cast only satisfies fmemopen's signature; mode "rb" never writes to the string's bytes.
  // They must outlive the reader, which works on them directly.
  FILE* in = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  std::unique_ptr<_VXVisualizationUnarchiver> reader =
      _VXVisualizationUnarchiver::initForReadingWithFileHandle(in, true, into, error);
  return reader->readAllUnitsReturningError(error);
}

TEST(VisualizationArchive, ReadsBackTheCatalogAndEveryDescribedUnitAsEqualTexts) {
  Fixture f;
  const std::string bytes = archiveOf(f);
  Collected got;
  kr::Ref<const RZError> error;
  ASSERT_TRUE(read(bytes, &got, &error));
  EXPECT_EQ(got.catalog, _VXStoreGetCatalogTable(f.store.get()));
  // The catalog's units (one per table, Things among them, each summarised
  // by its table's name), then the described units (not 8).
  const VXStoreTableID catalog = got.catalog;
  size_t tables = 0;
  // The tables are counted rather than assumed, because a new store already has some of its own.
  _VXStoreEnumerateTables(f.store.get(), [&](VXStoreTableID, const char*, bool*) { ++tables; });
  ASSERT_EQ(got.units.size(), tables + 2);
  for (size_t i = 0; i < tables; ++i) EXPECT_EQ(std::get<0>(got.units[i]), catalog);
  EXPECT_EQ(std::get<2>(got.units[tables - 1]), "Things");
  // Drops all catalog units but the last. With 3 tables there are 5 entries and 2 go, leaving
  // "Things" at index 0 and the described units at 1 and 2, where the loop looks.
  got.units.erase(got.units.begin(), got.units.begin() + long(tables) - 1);
  for (size_t i : {1u, 2u}) {
    const auto& [table, unit, summary, description] = got.units[i];
    EXPECT_EQ(table, f.things);
    EXPECT_EQ(summary, "thing " + std::to_string(unit));
    // Builds the description afresh from the store, so the archived text is compared with an
    // independent one.
    Text original = f.visualizer->descriptionOfUnit(unit, table);
    ASSERT_TRUE(description && original);
    EXPECT_TRUE(description->equals(*original)) << description->copyDebugDescription();
  }
  EXPECT_EQ(std::get<1>(got.units[1]), 4u);
  EXPECT_EQ(std::get<1>(got.units[2]), 12u);

  // A predicate over the descriptions leaves the others out.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  auto archiver = _VXVisualizationArchiver::initWithVisualizer(f.visualizer.get(), out, true, &error);
  // Matches the link text of unit 12, "Things 0xc"; unit 4 has "Things 0x4" and is left out.
  kr::Ref<const RZPredicate> p = RZPredicate::predicateWithFormat(KRSTR("SELF CONTAINS \"0xc\""));
  archiver->setUnitDescriptionPredicate(p.get());
  archiver->writeAllUnitsInTable(f.things, nullptr);
  archiver->finishWriting(&error);
  const std::string filtered(buffer, size);
  std::free(buffer);
  Collected some;
  ASSERT_TRUE(read(filtered, &some, &error));
  ASSERT_EQ(std::get<0>(some.units.back()), f.things);
  EXPECT_EQ(std::get<1>(some.units.back()), 12u);
  // The entry just before unit 12 already belongs to the catalog, which proves that unit 4 was not
  // written between them.
  EXPECT_EQ(std::get<0>(some.units[some.units.size() - 2]), some.catalog) << "the catalog is written whole";
}

TEST(VisualizationArchive, ADamagedOrCutArchiveEndsWithItsOffsetAfterTheUnitsBeforeIt) {
  Fixture f;
  const std::string bytes = archiveOf(f);
  // The records' offsets: the header is 8 bytes, each record 5 and its payload.
  std::vector<size_t> records;
  for (size_t at = 8; at < bytes.size();) {
    records.push_back(at);
    // A record is a kind byte, a four-byte payload length and the payload, so one at 8 with 20
    // payload bytes is followed by one at 33. The length starts at an odd distance into the
    // record, hence memcpy instead of a cast that needs alignment.
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 1, 4);
    at += 5 + length;
  }
  // The catalog, its units, the two described units, the end.
  ASSERT_GE(records.size(), 5u);
  const size_t end = records.back(), lastUnit = records[records.size() - 2];
  // The catalog record and the end record are not units. With 3 tables there are 7 records: the
  // catalog, 3 catalog units, 2 described units and the end, so this gives 5.
  const size_t all = records.size() - 2;  // units before the end
  struct Case {
    const char* what;
    std::string bytes;
    size_t unitsBefore;
    std::string offset;
  } cases[] = {
      {"cut inside the last unit", bytes.substr(0, lastUnit + 20), all - 1, std::to_string(lastUnit)},
      {"cut before the end record", bytes.substr(0, end), all, std::to_string(end)},
      {"a length past the end", [&] {
         std::string b = bytes;
         // Bytes 1 to 4 of a record are its length, lowest byte first, so byte 4 weighs most. The
         // reader has to report the record instead of trusting a length the archive cannot hold.
         b[lastUnit + 4] = char(0x7F);  // the length's top byte: about 2 GB
         return b;
       }(), all - 1, std::to_string(lastUnit)},
      {"a kind nobody knows", [&] {
         std::string b = bytes;
         b[lastUnit] = 9;
         return b;
       }(), all - 1, std::to_string(lastUnit)},
      {"text that is no UTF-8", [&] {
         std::string b = bytes;
         // 5 skips kind and length, 4 + 4 + 1 + 4 the fields ahead of the summary's characters,
         // and 2 lands on its "i". The byte 0xFF occurs nowhere in valid UTF-8.
         b[lastUnit + 5 + 4 + 4 + 1 + 4 + 2] = char(0xFF);  // inside the summary "thing 12"
         return b;
       }(), all - 1, std::to_string(lastUnit)},
      {"not an archive", "VXVY" + bytes.substr(4), 0, "0"},
  };
  for (const Case& c : cases) {
    Collected got;
    kr::Ref<const RZError> error;
    EXPECT_FALSE(read(c.bytes, &got, &error)) << c.what;
    // Units ahead of the damage have already been delivered although the read as a whole fails.
    EXPECT_EQ(got.units.size(), c.unitsBefore) << c.what;
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->code(), kVXStoreErrBadFormat) << c.what;
    const std::string description(kr::utf8(kr::adopt(error->copyDebugDescription()).get()));
    // The word before the number and the colon after it force a whole match: without the colon,
    // offset 12 would also be found in 120.
    EXPECT_NE(description.find("offset " + c.offset + ":"), std::string::npos) << c.what << ": " << description;
  }
}

std::string writtenTo(FILE* out, const RZMutableAttributedString* text) {
  EXPECT_TRUE(vx_writeToFileHandle(text, out));
  // Pushes the text out of the stdio buffer, so it has reached the memory buffer or the terminal
  // before the caller goes on.
  std::fflush(out);
  return {};
}

TEST(VisualizerText, ControlCharactersAreEscapedAndColoursReachOnlyATerminal) {
  // Holds an escape, a bell, a tab, a newline and U+009B, a control character that takes two bytes
  // in UTF-8. The literal is split so that the "e" of "end" is not read as part of the hex escape.
  Text text = RZMutableAttributedString::createWithString(KRSTR("name: \x1b[2Jevil\x07\tok\n\xC2\x9B" "end"));
  text->addAttribute(_VXVisualizerForegroundColorAttributeName, kr::adopt(_KRNumberCreateWithUInt64(nullptr, 0xFF0000)).get(),
                     KRRangeMake(0, 4));
  const std::string escaped = "name: \\x1B[2Jevil\\x07\tok\n\\u{009B}end";

  char* buffer = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&buffer, &size);
  writtenTo(file, text.get());
  std::fclose(file);
  EXPECT_EQ(std::string(buffer, size), escaped) << "no colours for a stream that is no terminal";
  std::free(buffer);

  int master = -1, slave = -1;
  // A pseudo-terminal makes the writer see a real terminal on the slave side, while the master
  // side reads back what was sent.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FILE* terminal = fdopen(slave, "w");
  writtenTo(terminal, text.get());
  std::fclose(terminal);
  std::string seen;
  char chunk[256];
  // The global qualifier picks the POSIX call over the read function declared above. Output may
  // arrive in pieces, so each chunk is appended before "end" is looked for; end of file or an
  // error also ends the loop.
  for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) {
    seen.append(chunk, size_t(n));
    if (seen.find("end") != std::string::npos) break;
  }
  close(master);
  // The terminal turns "\n" into "\r\n".
  EXPECT_EQ(seen, "\x1b[38;2;255;0;0mname\x1b[0m: \\x1B[2Jevil\\x07\tok\r\n\\u{009B}end");
}

// What comes from outside the writer's layout cannot start a line or reach
// a terminal as a sequence: a field's value, a link's text and path, a list
// item and a separator's title escape every control character, line breaks
// too, while the field layout and an untitled block keep their newlines.
TEST(VisualizerText, ValuesFromOutsideEscapeEveryControlCharacter) {
  const char* hostile = "Evil\x1b]0;owned\x07\r\nbundle id: forged\t\xC2\x9B";
  const std::string escaped = "Evil\\x1B]0;owned\\x07\\x0D\\x0Abundle id: forged\\x09\\u{009B}";
  kr::Ref<KRStringRef> text = kr::makeString(hostile);
  kr::Ref<KRURLRef> url = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(std::string("/Apps/") + hostile).get(), kKRURLPOSIXPathStyle, true));
  struct Row {
    const char* what;
    std::function<void(VXStore2::AttributedStringWriter&)> write;
    std::string expected;
  } rows[] = {
      {"a field's value", [&](auto& w) { w.string(KRSTR("name"), text.get()); },
       "name:" + std::string(23, ' ') + escaped + "\n"},
      {"a link's path", [&](auto& w) { w.string(KRSTR("path"), w.link(url.get(), nullptr).get()); },
       "path:" + std::string(23, ' ') + "/Apps/" + escaped + "\n"},
      {"a list item", [&](auto& w) {
         kr::Ref<KRArrayRef> items = kr::adopt(KRArrayCreate(nullptr, reinterpret_cast<const void**>(&text), 1, &kKRTypeArrayCallBacks));
         w.array(KRSTR("names"), items.get());
       },
       "names:" + std::string(22, ' ') + escaped + "\n"},
      {"a formatted value", [&](auto& w) { w.format(KRSTR("named"), KRSTR("%@ here"), text.get()); },
       "named:" + std::string(22, ' ') + escaped + " here\n"},
      // The title's line: its width is that of the escaped title.
      {"a separator's title", [&](auto& w) { w.separator('=', text.get()); }, "==== " + escaped + " ===="},
      {"an untitled block", [&](auto& w) { w.string(kr::makeString("line one\n  \x1b[2Jtwo\tthree").get()); },
       "line one\n  \\x1B[2Jtwo\tthree\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VXStore2::AttributedStringWriter writer(nullptr, nullptr);
    row.write(writer);
    const std::string written(writer.text()->utf8());
    if (row.expected.back() != '\n')
      EXPECT_EQ(written.rfind(row.expected, 0), 0u) << written;
    else
      EXPECT_EQ(written, row.expected);
  }
  // The one escaping itself: breaks kept or escaped.
  EXPECT_EQ(vx_escapedText("a\nb\x7f"), "a\\x0Ab\\x7F");
  std::string kept;
  vx_appendEscapedText(kept, "a\nb\tc\x1b", VXLineBreaks::kept);
  EXPECT_EQ(kept, "a\nb\tc\\x1B");
}

}  // namespace
