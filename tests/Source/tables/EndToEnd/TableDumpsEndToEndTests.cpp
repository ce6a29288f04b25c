// The dumps of bundles, claims, binding maps and binding lists over a
// database made through registration (DumpFixtureDatabase): each table's
// unit descriptions against golden files, with their attribute runs, and
// the colours and words that the descriptions must carry.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/icons/IconRefs.h"
#include "Quaybell/icons/QBBindingRef.h"
#include "Quaybell/icons/RZImage.h"
#include "Source/tables/DumpText.h"
#include "Support/DumpFixtureDatabase.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXStoreTable.h"
#include "binding/QBHandlerPref.h"
#include "database/QBDatabaseVisualization.h"
#include "database/QBDatabaseVisualizationHooks.h"

namespace {

using qbtest::DumpFixtureDatabase;

// One fixture for the whole program: registration is the slow part.
DumpFixtureDatabase& fixture() {
  static DumpFixtureDatabase* database = new DumpFixtureDatabase;
  return *database;
}

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "<null>"; }

// "---- <table> 0x<unit> <summary> ----" before each description, which
// ends with a line break (a binding list's is one line without).
void describe(tablestest::Dump& dump, const char* table, VXStoreTableID id, VXStoreUnitID unit,
              const _QBDatabaseTableVisualizationFunctions& hooks) {
  kr::Ref<KRStringRef> summary = kr::adopt(hooks.getSummary ? hooks.getSummary(&dump.context, id, unit) : nullptr);
  std::string title = std::string(table) + " 0x" + (std::ostringstream() << std::hex << unit).str();
  if (summary) title += " " + text(summary.get());
  dump.writer.separator('-', kr::makeString(title).get());
  if (!hooks.display(&dump.context, id, unit, dump.writer))
    dump.writer.string(KRSTR("(display answered false)"));
  const std::string written(dump.text->utf8());
  if (!written.empty() && written.back() != '\n') dump.text->appendString(KRSTR("\n"));
}

// Every unit of the table, in the store's order.
std::string tableDump(VXStoreTableID id, const char* name, const _QBDatabaseTableVisualizationFunctions& hooks) {
  DumpFixtureDatabase& f = fixture();
  tablestest::Dump dump(f.db());
  std::vector<VXStoreUnitID> units;
  _VXStoreEnumerateUnits(f.db().store(), id, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
    units.push_back(unit);
  });
  for (VXStoreUnitID unit : units) describe(dump, name, id, unit, hooks);
  return dump.written();
}

// Every binding map, each described once as a whole.
std::string bindingMapsDump() {
  DumpFixtureDatabase& f = fixture();
  tablestest::Dump dump(f.db());
  for (QBBindingMapID map = 0; map < kQBBindingMapCount; ++map) {
    const VXStoreTableID table = f.db().schema().bindingMaps[map].map.table;
    describe(dump, _QBDatabaseGetBindingMapDebugName(f.db(), map), table, 0, _QBBindingMapGetVisualizationFunctions());
  }
  return dump.written();
}

// File numbers and times differ from run to run, as do the folder and the
// UUIDs: in the text they become placeholders, and in the attribute runs of
// those fields the numbers (shown or behind them) become "<N>". The runs are
// compared without their ranges, which a file number of another length
// would shift: their order, texts and attributes are what a reader sees.
std::string normalised(const std::string& written) {
  static const std::regex inode("((exec )?inode: +)[0-9]+( \\([0-9]+\\))?");
  static const std::regex title("_VXVisualizerTitle = ([^;]*);");
  static const std::regex number("_VXVisualizerNumericValue = [0-9.]+;");
  static const std::regex shown("^\"[0-9]+( \\([0-9]+\\))?\"");
  static const std::regex range("^\\{[0-9]+, [0-9]+\\} ");
  static const std::set<std::string> varying = {"mod date", "exec mod date", "reg date",  "rec mod date",
                                                "bundleModDate", "NodeModDate", "inode", "exec inode"};
  const size_t runs = written.find("---- runs ----");
  std::string out = std::regex_replace(written.substr(0, runs), inode, "$1<INODE>");
  std::istringstream lines(written.substr(runs));
  bool inVarying = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, title)) inVarying = varying.count(m[1]) != 0;
    line = std::regex_replace(line, range, "");
    if (inVarying)
      line = std::regex_replace(std::regex_replace(line, number, "_VXVisualizerNumericValue = <N>;"), shown, "\"<N>\"");
    out += line + "\n";
  }
  return qbtest::Normaliser().temporaryFolder(fixture().folder().string()).dates().uuids()(out);
}

TEST(TableDumpsOverRegistration, EachTablesDescriptionsMatchTheirGoldenFiles) {
  DumpFixtureDatabase& f = fixture();
  const QBSchema& schema = f.db().schema();
  qbtest::expectMatchesGolden(normalised(tableDump(schema.bundleTable, "Bundle", _QBBundleGetVisualizationFunctions())),
                              "TableDumps-Bundle.txt");
  qbtest::expectMatchesGolden(normalised(tableDump(schema.claimTable, "Claim", _QBClaimGetVisualizationFunctions())),
                              "TableDumps-Claim.txt");
  qbtest::expectMatchesGolden(
      normalised(tableDump(schema.bindingListTable, "BindingList", _QBBindingListGetVisualizationFunctions())),
      "TableDumps-BindingList.txt");
  qbtest::expectMatchesGolden(normalised(bindingMapsDump()), "TableDumps-BindingMap.txt");
}

// The foreground colour of the first run whose text is exactly `word`; -1
// when it has none, -2 when no run is that word.
long long colourOf(const std::string& written, const std::string& word) {
  const std::string needle = "\"" + word + "\"";
  size_t at = written.find("---- runs ----");
  while ((at = written.find(needle, at)) != std::string::npos) {
    const size_t end = written.find('\n', at);
    const std::string line = written.substr(at, end - at);
    if (line.compare(0, needle.size(), needle) == 0 && line.size() > needle.size() && line[needle.size()] == ' ') {
      static const std::regex colour("_VXVisualizerForegroundColor = ([0-9]+);");
      std::smatch m;
      return std::regex_search(line, m, colour) ? std::stoll(m[1]) : -1;
    }
    at = end;
  }
  return -2;
}

std::string described(VXStoreTableID table, VXStoreUnitID unit, const _QBDatabaseTableVisualizationFunctions& hooks) {
  tablestest::Dump dump(fixture().db());
  EXPECT_TRUE(hooks.display(&dump.context, table, unit, dump.writer));
  return dump.written();
}

TEST(TableDumpsOverRegistration, FlagNamesCarryTheirColours) {
  DumpFixtureDatabase& f = fixture();
  const QBSchema& schema = f.db().schema();
  const std::string everyFlag = described(schema.claimTable, f.everyFlagClaim, _QBClaimGetVisualizationFunctions());
  const std::string plainDefault = described(schema.claimTable, f.defaultClaim, _QBClaimGetVisualizationFunctions());
  const std::string invalid = described(schema.bindingListTable, f.invalidList, _QBBindingListGetVisualizationFunctions());
  struct Row {
    const std::string* written;
    const char* word;
    long long colour;  // -2: no run is the word
  } rows[] = {
      {&everyFlag, "orvane-default-no-override", 0x0000FF},
      {&everyFlag, "orvane-default", -2},
      {&everyFlag, "orvane-internal", 0x0000FF},
      {&everyFlag, "default-apps-claim", 0xFF00FF},
      {&everyFlag, "relaxed-default-apps-claim", 0xFF0000},
      {&plainDefault, "orvane-default", 0x0000FF},
      {&plainDefault, "orvane-default-no-override", -2},
      {&invalid, "*** Invalid binding list (Bad binding string) ***", 0xFFFFFF},
      {&invalid, "0xffffff0", 0xFFFFFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(colourOf(*row.written, row.word), row.colour);
  }
  // Every name once, in the order of the words' table; the roles likewise.
  EXPECT_NE(everyFlag.find("flags:                      0x7fff (orvane-default-no-override, orvane-internal, "
                           "relative-icon-path, package, legacy-wildcard, doc-type, url-type, private-scheme, "
                           "always-available, resolves-nimbrel-conflicts, jwx-wildcard, supports-collaboration, "
                           "default-apps-claim, relaxed-default-apps-claim)\n"
                           "roles:                      0x34 (Editor, Importer, ZYGenerator)\n"),
            std::string::npos)
      << everyFlag;
}

// The bundle's name reaches the dump as it was registered, its UTF-8 kept
// and its escape character escaped by the writer itself, so that no text of
// the dump (an archive's, a description's) carries it raw.
TEST(TableDumpsOverRegistration, ABundleNameIsWrittenAsStoredWithItsControlCharactersEscaped) {
  DumpFixtureDatabase& f = fixture();
  const std::string name = "Qu\xC3\xAFll \xE2\x9C\x8E\\x1B[31m";
  const std::string written = described(f.db().schema().bundleTable, f.quill, _QBBundleGetVisualizationFunctions());
  EXPECT_NE(written.find("name:                       " + name + "\n"), std::string::npos) << written;
  EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
}

// Quill claims its types for the open roles: its own type as a link, the
// undeclared public.jpeg as text, the sketch's dynamic identifiers with
// their tags; schemes with a colon. Ledger, which claims no document
// type, has that line empty; Plain, which claims nothing, both; the
// framework has neither line.
TEST(TableDumpsOverRegistration, ClaimedTypesAndSchemesOfEachBundle) {
  DumpFixtureDatabase& f = fixture();
  const QBSchema& schema = f.db().schema();
  const auto hooks = _QBBundleGetVisualizationFunctions();
  const std::string quill = described(schema.bundleTable, f.quill, hooks);
  static const std::regex claimed("claimed JWXs: +([^\n]*(\n {28}[^\n]*)*)\nclaimed schemes: +([^\n]*(\n {28}[^\n]*)*)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(quill, m, claimed)) << quill;
  const std::string types = m[1];
  EXPECT_NE(types.find("com.example.note"), std::string::npos) << types;
  EXPECT_NE(types.find("public.jpeg"), std::string::npos) << types;
  // Each of the sketch's tags has a dynamic identifier of its own.
  EXPECT_NE(types.find(" (.qbsketch)\n"), std::string::npos) << types;
  EXPECT_NE(types.find(" (MIME image/x-qbsketch)\n"), std::string::npos) << types;
  EXPECT_EQ(std::string(m[3]), "quill:") << "the freed claim's scheme is gone, the other stays";

  const std::string ledger = described(schema.bundleTable, f.ledger, hooks);
  EXPECT_NE(ledger.find("claimed JWXs:"), std::string::npos);
  EXPECT_NE(ledger.find("claimed schemes:            ledger:\n"), std::string::npos) << ledger;
  const std::string plain = described(schema.bundleTable, f.plain, hooks);
  EXPECT_NE(plain.find("claimed JWXs:\nclaimed schemes:\n"), std::string::npos) << plain;
  const std::string kit = described(schema.bundleTable, f.kit, hooks);
  EXPECT_EQ(kit.find("claimed"), std::string::npos) << kit;
}

// What the visualizer finds in its registry, by table name, is each table's
// own hooks: through the registered writer they write what the hooks write
// directly, and summarise alike. Binding maps share one set.
TEST(TableDumpsOverRegistration, TheVisualizersRegistryHoldsEachTablesHooks) {
  namespace viz = Quaybell::DatabaseVisualization;
  DumpFixtureDatabase& f = fixture();
  const QBSchema& schema = f.db().schema();
  _QBDatabaseTableVisualizationFunctions types{};
  _JWTypeGetVisualizationFunctions(&types);
  const uint32_t firstType = Quaybell::arrayValues(f.db().store(), _QBBundleGet(f.db(), f.quill)->types).at(0);
  struct Row {
    const char* name;  // null: the binding maps' set
    VXStoreTableID table;
    VXStoreUnitID unit;
    _QBDatabaseTableVisualizationFunctions direct;
  } rows[] = {
      {"Bundle", schema.bundleTable, f.quill, _QBBundleGetVisualizationFunctions()},
      {"Claim", schema.claimTable, f.everyFlagClaim, _QBClaimGetVisualizationFunctions()},
      {"BindingList", schema.bindingListTable, f.invalidList, _QBBindingListGetVisualizationFunctions()},
      {nullptr, schema.bindingMaps[kQBBindingMapExtension].map.table, 0, _QBBindingMapGetVisualizationFunctions()},
      {"Type", schema.utypeTable, firstType, types},
      {"HandlerPref", schema.handlerPrefTable, f.handlerPref, QBHandlerPref::GetVisualizationFunctions()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name ? row.name : "binding maps");
    const std::optional<viz::TableHooks> hooks =
        row.name ? viz::hooksForTable(kr::makeString(row.name).get()) : viz::bindingMapHooks();
    ASSERT_TRUE(hooks.has_value());
    ASSERT_NE(hooks->display, nullptr);
    EXPECT_EQ(hooks->getSummary, row.direct.getSummary);
    EXPECT_EQ(hooks->copyBindingForVisualization, row.direct.copyBindingForVisualization);
    tablestest::Dump direct(f.db());
    ASSERT_TRUE(row.direct.display(&direct.context, row.table, row.unit, direct.writer));
    kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
    std::unique_ptr<VXStore2::AttributedStringWriter> writer = viz::makeWriter(f.db(), text.get());
    ASSERT_TRUE(hooks->display(f.context(), row.table, row.unit, *writer));
    EXPECT_EQ(tablestest::textAndRuns(text.get()), direct.written());
    EXPECT_GT(text->length(), 0);
  }
}

// With the icons linked, an application's icon binding is a binding object
// (from its bookmark), and so is a claim's (its icon resource, resolved with
// its bundle); a framework has none, nor has a unit that is not there.
TEST(TableDumpsOverRegistration, IconBindingsComeFromTheIcons) {
  DumpFixtureDatabase& f = fixture();
  const QBSchema& schema = f.db().schema();
  struct Row {
    const char* what;
    _QBDatabaseTableVisualizationFunctions hooks;
    VXStoreTableID table;
    VXStoreUnitID unit;
    bool binding;
  } rows[] = {
      {"Quill", _QBBundleGetVisualizationFunctions(), schema.bundleTable, f.quill, true},
      {"Plain", _QBBundleGetVisualizationFunctions(), schema.bundleTable, f.plain, true},
      {"Kit", _QBBundleGetVisualizationFunctions(), schema.bundleTable, f.kit, false},
      {"no bundle", _QBBundleGetVisualizationFunctions(), schema.bundleTable, 0x7FFC, false},
      {"Note", _QBClaimGetVisualizationFunctions(), schema.claimTable, f.everyFlagClaim, true},
      {"freed claim", _QBClaimGetVisualizationFunctions(), schema.claimTable, f.freedClaim, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KRTypeRef binding = row.hooks.copyBindingForVisualization(f.context(), row.table, row.unit);
    EXPECT_EQ(binding != nullptr, row.binding);
    if (binding) {
      EXPECT_EQ(KRGetTypeID(binding), _QBBindingGetTypeID());
      KRRelease(binding);
    }
  }
}

// Through the visualizer, a bundle's icon binding becomes the image of its
// icon reference, which holds one count on the reference while it lives.
TEST(TableDumpsOverRegistration, TheVisualizersIconsAreTheImagesOfTheBindings) {
  DumpFixtureDatabase& f = fixture();
  const QBSchema& schema = f.db().schema();
  kr::Ref<_VXVisualizer> visualizer = _QBContextCreateVisualizer(f.context());
  ASSERT_TRUE(visualizer);
  struct Row {
    const char* what;
    VXStoreTableID table;
    VXStoreUnitID unit;
    bool image;
  } rows[] = {
      {"Quill", schema.bundleTable, f.quill, true},
      {"Plain", schema.bundleTable, f.plain, true},
      {"Kit", schema.bundleTable, f.kit, false},
      {"no bundle", schema.bundleTable, 0x7FFC, false},
      {"freed claim", schema.claimTable, f.freedClaim, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kr::Ref<const kr::Object> icon = visualizer->iconOfUnit(row.unit, row.table);
    const RZImage* image = rz::cast<RZImage>(icon.get());
    EXPECT_EQ(image != nullptr, row.image);
    EXPECT_EQ(icon != nullptr, row.image) << "an icon is an image or nothing";
    if (!image) continue;
    KRTypeRef binding = _QBBundleGetVisualizationFunctions().copyBindingForVisualization(f.context(), row.table, row.unit);
    ASSERT_TRUE(binding);
    const IconRef iconRef = _QBBindingGetIconRef(binding);
    EXPECT_NE(iconRef, 0);
    EXPECT_EQ(image->iconRef(), iconRef);
    uint16_t held = 0, released = 0;
    ASSERT_EQ(GetIconRefOwners(iconRef, &held), 0);
    icon = nullptr;
    ASSERT_EQ(GetIconRefOwners(iconRef, &released), 0);
    EXPECT_EQ(released + 1, held) << "the image gives its count back";
    KRRelease(binding);
  }
  EXPECT_FALSE(_RZURLCreateRZImageWithIconRef(0));
}

}  // namespace
