// The database dump: the header section's checks and lines, _QBDisplayData
// over a table of options (selection, keys, predicates, JSON framing,
// archives, failures), the archive read back in another process, the
// visualizer's constructors and qbtool's dump in a real process.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Log/Sink.h"
#include "Support/LogCapture.h"
#include "Kelvane/KRNumber.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBDatabaseVisualization.h"
#include "Support/DumpFixtureDatabase.h"
#include "Support/GoldenFile.h"
#include "VXStore/VXStoreTable.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "database/QBDatabaseVisualization.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

kr::Ref<KRArrayRef> arrayOf(const Strings& strings) {
  std::vector<kr::Ref<KRStringRef>> held;
  std::vector<const void*> values;
  for (const std::string& s : strings) {
    held.push_back(kr::makeString(s));
    values.push_back(held.back().get());
  }
  return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
}

struct Dump {
  bool ok = false;
  std::string text;
  int64_t code = 0;
};

// _QBDisplayData into memory.
Dump dump(const std::string& path, const std::optional<Strings>& tables = {}, const std::optional<Strings>& keys = {},
          const char* predicate = nullptr, _QBDisplayDataOptions options = 0) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  kr::Ref<KRArrayRef> tableArray = tables ? arrayOf(*tables) : nullptr;
  kr::Ref<KRArrayRef> keyArray = keys ? arrayOf(*keys) : nullptr;
  kr::Ref<const RZPredicate> p =
      predicate ? RZPredicate::predicateWithFormat(kr::makeString(predicate).get()) : nullptr;
  kr::Ref<const RZError> error;
  Dump result;
  result.ok = _QBDisplayData(out, path.c_str(), nullptr, tableArray.get(), keyArray.get(), p.get(), options, &error);
  std::fclose(out);
  result.text.assign(buffer, size);
  std::free(buffer);
  if (error) result.code = error->code();
  return result;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The descriptions of the database and store objects name addresses of the
// process that made them.
std::string withoutObjectLines(const std::string& text) {
  static const std::regex objects("^(DB Object|Store Object):.*$", std::regex::multiline);
  return std::regex_replace(text, objects, "$1: <object>");
}

// A database of an empty store (the whole schema) with the given units,
// written to a file; answers the file.
struct ScratchStore {
  testsupport::TempDir dir;
  kr::Ref<VXStoreRef> store;
  kr::Ref<_QBDatabase> db;

  ScratchStore() {
    kr::Ref<const RZError> error;
    store = kr::adopt(_QBCreateEmptyStore(&error));
    db = kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, store.get(), &error));
  }
  VXStoreRef live() const { return _QBDatabaseGetStore(db.get()); }
  VXStoreUnitID add(VXStoreTableID table, uint32_t size) const {
    std::vector<uint8_t> zeros(size);
    return VXStoreAllocUnitWithData(live(), table, size, zeros.data());
  }
  std::string write(const char* name = "store.vxstore") const {
    const std::string path = (dir.path() / name).string();
    EXPECT_EQ(_VXStoreWriteToPath(live(), path.c_str(), 0600, 0), 0);
    return path;
  }
};

// Flips the last byte of the file: the image still opens, but its checksum
// no longer holds.
void damage(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(-1, std::ios::end);
  char c = 0;
  file.get(c);
  file.seekp(-1, std::ios::end);
  file.put(char(c ^ 0x5A));
}

// ---- The header section ---------------------------------------------------------------

TEST(DumpHeader, EveryBrokenReferenceIsAWarningLineAndAZeroPathAliasIsNone) {
  ScratchStore scratch;
  const QBSchema* schema = scratch.db->schema();
  // All-zero units: a bundle without alias or container (both lines, alias
  // first), a container with path alias 0 (no line), a claim and a service
  // without their bundle.
  const VXStoreUnitID bundle = scratch.add(schema->bundleTable, 560);
  ASSERT_NE(scratch.add(schema->containerTable, 24), 0u);
  const VXStoreUnitID claim = scratch.add(schema->claimTable, 44);
  const VXStoreUnitID service = scratch.add(schema->serviceTable, 44);
  ASSERT_NE(bundle * claim * service, 0u);

  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  VXStore2::AttributedStringWriter writer(scratch.live(), text.get());
  bool ok = false;
  _QBDatabaseDisplayHeader(writer, scratch.db.get(), &ok);
  EXPECT_TRUE(ok) << "broken references do not fail the check";

  char expected[512];
  std::snprintf(expected, sizeof expected,
                "*** Bundle B%08u has invalid alias reference A00000000\n"
                "*** Bundle B%08u has invalid container reference V00000000\n"
                "*** Claim C%08u has invalid bundle reference B00000000\n"
                "*** Service %08u has invalid bundle reference B00000000\n",
                bundle, bundle, claim, service);
  std::string errors;
  const std::string all(text->utf8());
  for (const std::string& line : linesOf(all))
    if (line.rfind("ERROR:", 0) == 0) errors += line.substr(line.find("***")) + "\n";
  EXPECT_EQ(errors, expected);
  // Between the opening and closing lines, in the warning colours.
  EXPECT_EQ(all.rfind("Checking data integrity...\n", 0), 0u);
  const size_t firstError = all.find("ERROR:");
  EXPECT_LT(firstError, all.find("...done.\n"));
  KRTypeRef background = text->attribute(_VXVisualizerBackgroundColorAttributeName,
                                         KRIndex(firstError) + 1, nullptr);
  uint64_t colour = 0;
  ASSERT_TRUE(background && _KRNumberGetUInt64Value(static_cast<KRNumberRef>(background), &colour));
  EXPECT_EQ(colour, VXStore2::AttributedStringWriter::kWarningBackgroundColour);
}

TEST(DumpHeader, AFreshHeaderShowsWhatItLacks) {
  ScratchStore scratch;
  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  VXStore2::AttributedStringWriter writer(scratch.live(), text.get());
  _QBDatabaseDisplayHeader(writer, scratch.db.get(), nullptr);
  const std::string all(text->utf8());
  for (const char* line : {"Status:                     Preferences are NOT loaded.\n",
                           "CacheSequenceNum:           NOT FOUND!\n", "Path:                       NOT FOUND!\n",
                           "DB Object:", "Store Object:", "Bytes 0x0-0x10:", "Memory: "})
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  // Nothing seeded: no seeded version or model code lines.
  EXPECT_EQ(all.find("Seeded System Version"), std::string::npos);
  EXPECT_EQ(all.find("Seeded Model Code"), std::string::npos);
}

// A database over a damaged image handed over as a sealed memory file, as a
// client maps the daemon's store: nothing checks it whole on the way in.
kr::Ref<_QBDatabase> damagedDatabase(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const int fd = memfd_create("damaged", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
  OSStatus status = 0;
  kr::Ref<VXStoreRef> store = kr::adopt(_VXStoreCreateWithDWQRepresentation(fd, &status));
  close(fd);
  kr::Ref<const RZError> error;
  return store ? kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, store.get(), &error)) : nullptr;
}

TEST(DumpHeader, AStoreThatFailsValidationEndsEveryDumpBeforeAnyUnit) {
  ScratchStore scratch;
  const std::string path = scratch.write();
  damage(path);
  kr::Ref<_QBDatabase> db = damagedDatabase(path);
  ASSERT_TRUE(db);
  QBContext context{db};

  // The header section alone: exactly two lines, and the failure reported.
  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  VXStore2::AttributedStringWriter writer(db->store(), text.get());
  bool ok = true;
  _QBDatabaseDisplayHeader(writer, db.get(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text->utf8(), "Checking data integrity...\nData integrity check failed.\n");

  struct Case {
    const char* what;
    _QBDisplayDataOptions options;
    const char* predicate;
    const char* output;
  } cases[] = {
      {"text: the header section, then nothing", 0, nullptr,
       "Checking data integrity...\nData integrity check failed.\n\n"},
      // Without the header section the store is checked all the same, and
      // nothing is written at all.
      {"JSON", kQBDisplayDataJSON, nullptr, ""},
      {"raw tables", kQBDisplayDataRawTables, nullptr, ""},
      {"a predicate", 0, "SELF CONTAINS \"a\"", ""},
      {"an archive", kQBDisplayDataMachineReadable, nullptr, ""},
  };
  for (const Case& c : cases) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    kr::Ref<const RZPredicate> p =
        c.predicate ? RZPredicate::predicateWithFormat(kr::makeString(c.predicate).get()) : nullptr;
    kr::Ref<const RZError> error;
    const bool dumped = (c.options & kQBDisplayDataMachineReadable)
                            ? _QBDisplayMachineReadableData(&context, out, nullptr, p.get(), c.options, &error)
                            : _QBDisplayHumanReadableData(&context, out, nullptr, nullptr, p.get(), c.options, &error);
    std::fclose(out);
    const std::string written(buffer, size);
    std::free(buffer);
    EXPECT_FALSE(dumped) << c.what;
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->code(), kQBDisplayDataValidationFailedErr) << c.what;
    EXPECT_EQ(written, c.output) << c.what;
  }
}

// ---- _QBDisplayData over the fixture database ------------------------------------------

class DisplayData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testsupport::TempDir;
    setenv("QBD_SERVICE_BASE", (root_->path() / "services").c_str(), 1);
    // The database made through registration, kept for the whole program
    // (registration is the slow part), and its store as a file.
    fixture_ = new qbtest::DumpFixtureDatabase;
    store_ = (root_->path() / "fixture.vxstore").string();
    fixture_->writeStore(store_);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // The fixture's schema, from a context over the file.
  static QBSchema schema() {
    QBContext context{};
    kr::Ref<const RZError> error;
    EXPECT_TRUE(_QBContextInitWithPath(&context, kr::makeString(store_).get(), &error));
    QBSchema copy = *context.db->schema();
    _QBContextDestroy(&context);
    return copy;
  }
  // The table IDs of a JSON dump's objects, in order.
  static std::vector<uint64_t> tablesOf(const std::string& json) {
    std::vector<uint64_t> tables;
    static const std::regex id("\"tableID\":([0-9]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), id); it != std::sregex_iterator(); ++it)
      tables.push_back(std::stoull((*it)[1]));
    return tables;
  }

  static inline testsupport::TempDir* root_ = nullptr;
  static inline qbtest::DumpFixtureDatabase* fixture_ = nullptr;
  static inline std::string store_;
};

TEST_F(DisplayData, TheDefaultTablesComeInTheirOrderWithoutTheExcludedOnes) {
  const QBSchema s = schema();
  const Dump text = dump(store_);
  ASSERT_TRUE(text.ok) << text.code;
  EXPECT_EQ(text.text.rfind("Checking data integrity...\n", 0), 0u);
  EXPECT_NE(text.text.find("...done.\n"), std::string::npos);

  const Dump json = dump(store_, {}, {}, nullptr, kQBDisplayDataJSON);
  ASSERT_TRUE(json.ok);
  const std::vector<uint64_t> tables = tablesOf(json.text);
  ASSERT_FALSE(tables.empty());
  // The bundles first, then the containers; the tables left out by default
  // never appear.
  EXPECT_EQ(tables.front(), s.bundleTable);
  const auto firstContainer = std::find(tables.begin(), tables.end(), s.containerTable);
  ASSERT_NE(firstContainer, tables.end());
  EXPECT_TRUE(std::all_of(tables.begin(), firstContainer, [&](uint64_t t) { return t == s.bundleTable; }));
  std::vector<uint64_t> excluded = {s.aliasTable, s.bindingListTable, s.propertyListTable, s.localizedStringTable,
                                    s.canonicalStringTable, s.bindableKeyMap.table};
  for (const VXStringBindingStore& map : s.bindingMaps) excluded.push_back(map.map.table);
  for (uint64_t t : excluded) EXPECT_EQ(std::count(tables.begin(), tables.end(), t), 0) << "table " << t;

  // "*" takes every table, the excluded ones too, and the header section
  // still opens the text.
  const Dump every = dump(store_, Strings{"*"}, {}, nullptr, kQBDisplayDataJSON);
  const std::vector<uint64_t> all = tablesOf(every.text);
  EXPECT_GT(std::count(all.begin(), all.end(), uint64_t(s.aliasTable)), 0);
  EXPECT_GT(all.size(), tables.size());
  EXPECT_EQ(dump(store_, Strings{"*"}).text.rfind("Checking data integrity...\n", 0), 0u);

  // The same request as an archive also holds the alias table.
  EXPECT_EQ(text.text.find("alias id:"), std::string::npos);
  const std::string archive = (root_->path() / "defaults.vxstoredump").string();
  FILE* out = std::fopen(archive.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(_QBDisplayData(out, store_.c_str(), nullptr, nullptr, nullptr, nullptr, kQBDisplayDataMachineReadable,
                             nullptr));
  std::fclose(out);
  EXPECT_NE(dump(archive).text.find("alias id:"), std::string::npos);
}

TEST_F(DisplayData, KeysMatchInAnyCaseAndOneKeyStopsAtItsFirstField) {
  const Dump d = dump(store_, Strings{"Container"}, Strings{"CONTAINER ID"});
  ASSERT_TRUE(d.ok);
  int fields = 0;
  for (const std::string& line : linesOf(d.text)) {
    if (line.empty() || line[0] == '-' || line.rfind("Checking", 0) == 0) continue;
    EXPECT_EQ(line.rfind("container id:", 0), 0u) << line;
    ++fields;
  }
  EXPECT_GT(fields, 0);

  // Over one description with a repeated title: one key writes its first
  // field only, two keys every field they name, in order.
  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  VXStore2::AttributedStringWriter writer(nullptr, text.get());
  writer.string(KRSTR("Name"), KRSTR("first"));
  writer.string(KRSTR("Other"), KRSTR("x"));
  writer.string(KRSTR("Name"), KRSTR("second"));
  struct Case {
    Strings keys;
    const char* written;
  } cases[] = {
      {{"NAME"}, "Name:                       first\n"},
      {{"name", "other"},
       "Name:                       first\nOther:                      x\nName:                       second\n"},
  };
  for (const Case& c : cases) {
    kr::Ref<KRArrayRef> keys = arrayOf(c.keys);
    std::vector<const void*> values;
    for (KRIndex i = 0; i < KRArrayGetCount(keys.get()); ++i) values.push_back(KRArrayGetValueAtIndex(keys.get(), i));
    kr::Ref<KRSetRef> set = kr::adopt(
        KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &_kZKRCaseInsensitiveStringSetCallBacks));
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    int8_t first = 1;
    Quaybell::DatabaseVisualization::writeUnitDescription(out, 8, 4, text.get(), set.get(), nullptr, 0, &first);
    std::fclose(out);
    const std::string written(buffer, size);
    std::free(buffer);
    EXPECT_EQ(written.substr(written.find('\n') + 1), c.written) << c.keys.size();
  }
}

TEST_F(DisplayData, APredicateSuppressesTheHeaderAndEveryUnitItDoesNotMatch) {
  const Dump d = dump(store_, {}, {}, "SELF CONTAINS \"com.example.Quill\"");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.text.find("Checking data integrity"), std::string::npos);
  // Each block holds the text.
  const std::string separator(80, '-');
  size_t blocks = 0;
  for (size_t at = d.text.find(separator); at != std::string::npos; ++blocks) {
    const size_t next = d.text.find(separator, at + 1);
    EXPECT_NE(d.text.substr(at, next - at).find("com.example.Quill"), std::string::npos);
    at = next;
  }
  EXPECT_GT(blocks, 0u);
  EXPECT_LT(blocks, linesOf(dump(store_).text).size());

  // Matches get the highlight colours.
  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::createWithString(KRSTR("a hello b hello"));
  kr::Ref<const RZPredicate> p = RZPredicate::predicateWithFormat(KRSTR("SELF CONTAINS \"hello\""));
  Quaybell::DatabaseVisualization::addQueryHighlightsToAttributedString(p.get(), text.get());
  for (KRIndex at : {2, 10}) {
    KRRange range{};
    KRTypeRef background = text->attribute(_VXVisualizerBackgroundColorAttributeName, at, &range);
    uint64_t colour = 0, foreground = 1;
    ASSERT_TRUE(background && _KRNumberGetUInt64Value(static_cast<KRNumberRef>(background), &colour));
    EXPECT_EQ(colour, 0xFFCF00u);
    EXPECT_EQ(range.location, at);
    EXPECT_EQ(range.length, 5);
    _KRNumberGetUInt64Value(
        static_cast<KRNumberRef>(text->attribute(_VXVisualizerForegroundColorAttributeName, at, nullptr)), &foreground);
    EXPECT_EQ(foreground, 0u);
  }
  EXPECT_EQ(text->attribute(_VXVisualizerBackgroundColorAttributeName, 0, nullptr), nullptr);
}

TEST(DisplayDataJSON, IsTheExactArrayForZeroOneAndTwoUnits) {
  ScratchStore scratch;
  OSStatus status = 0;
  const VXStoreTableID things = _VXStoreAddTable(scratch.live(), "Things", 4, &status);
  ASSERT_NE(things, 0u);
  const VXStoreUnitID a = scratch.add(things, 4);
  const VXStoreUnitID b = scratch.add(things, 4);
  const std::string two = scratch.write("two.vxstore");
  ASSERT_EQ(VXStoreFreeUnit(scratch.live(), things, a), 0);
  const std::string one = scratch.write("one.vxstore");
  const std::string t = std::to_string(things);
  struct Case {
    std::string path;
    Strings tables;
    std::string json;
  } cases[] = {
      {two, {"NoSuchTable"}, "[]"},
      {one, {"Things"}, "[{\"tableID\":" + t + ",\"unitID\":" + std::to_string(b) + "}]"},
      {two, {"Things"},
       "[{\"tableID\":" + t + ",\"unitID\":" + std::to_string(a) + "},{\"tableID\":" + t +
           ",\"unitID\":" + std::to_string(b) + "}]"},
  };
  for (const Case& c : cases) {
    const Dump d = dump(c.path, c.tables, {}, nullptr, kQBDisplayDataJSON);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.text, c.json);
  }
}

TEST_F(DisplayData, AnArchiveReadsBackToTheDirectTextWhateverItsExtensionsCase) {
  const std::string archive = (root_->path() / "Fixture.VXSTOREDUMP").string();
  FILE* out = std::fopen(archive.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  kr::Ref<const RZError> error;
  // Every table: the archive's default set adds the alias table to the
  // text's.
  ASSERT_TRUE(_QBDisplayData(out, store_.c_str(), nullptr, arrayOf({"*"}).get(), nullptr, nullptr,
                             kQBDisplayDataMachineReadable, &error));
  std::fclose(out);
  const Dump direct = dump(store_, Strings{"*"});
  const Dump rendered = dump(archive);
  ASSERT_TRUE(rendered.ok) << rendered.code;
  EXPECT_EQ(withoutObjectLines(rendered.text), withoutObjectLines(direct.text));

  // Raw tables cannot be had from an archive: refused before the file is
  // read (this one does not exist).
  const Dump raw = dump((root_->path() / "missing.vxstoredump").string(), {}, {}, nullptr, kQBDisplayDataRawTables);
  EXPECT_FALSE(raw.ok);
  EXPECT_EQ(raw.code, -50);
  EXPECT_EQ(raw.text, "");
}

// With kQBDisplayDataRefuseUnknownNames a table name that names no table
// fails the dump before anything is written, from a store and from an
// archive alike, and a key that no dumped unit has a field of fails it after
// the units; names that do name something dump as before. Without the
// option each dumps nothing for it, as callers had it.
TEST_F(DisplayData, UnknownTablesAndKeysAreRefusedWhenAsked) {
  const std::string archive = (root_->path() / "names.vxstoredump").string();
  FILE* out = std::fopen(archive.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(_QBDisplayData(out, store_.c_str(), nullptr, arrayOf({"*"}).get(), nullptr, nullptr,
                             kQBDisplayDataMachineReadable, nullptr));
  std::fclose(out);
  constexpr _QBDisplayDataOptions refuse = kQBDisplayDataRefuseUnknownNames;
  const struct {
    const char* what;
    std::optional<Strings> tables, keys;
    _QBDisplayDataOptions options;
    bool ok;
    bool empty;  // nothing written
  } cases[] = {
      {"an unknown table", Strings{"Bundle", "NoSuchTable"}, {}, refuse, false, true},
      {"an unknown table as JSON", Strings{"NoSuchTable"}, {}, refuse | kQBDisplayDataJSON, false, true},
      {"every table and a known one", Strings{"*", "Claim"}, {}, refuse, true, false},
      {"an unknown key", Strings{"Bundle"}, Strings{"name", "no such field"}, refuse, false, false},
      {"known keys in any case", Strings{"Bundle"}, Strings{"NAME", "identifier"}, refuse, true, false},
      {"an unknown table without the option", Strings{"NoSuchTable"}, {}, 0, true, false},
      {"an unknown key without the option", Strings{"Bundle"}, Strings{"no such field"}, 0, true, false},
  };
  for (const std::string& path : {store_, archive}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + path);
      const Dump d = dump(path, c.tables, c.keys, nullptr, c.options);
      EXPECT_EQ(d.ok, c.ok);
      EXPECT_EQ(d.code, c.ok ? 0 : kQBStoreMissingErr);
      if (c.empty) {
        EXPECT_EQ(d.text, "");
      } else if (c.ok && c.options) {
        EXPECT_NE(d.text, "");
      }
    }
  }
  // The error names what names nothing.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* sink = open_memstream(&buffer, &size);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBDisplayData(sink, store_.c_str(), nullptr, arrayOf({"Zebra", "Aardvark"}).get(), nullptr, nullptr,
                              refuse, &error));
  std::fclose(sink);
  std::free(buffer);
  EXPECT_EQ(Quaybell::reasonOfError(error.get()), "no table named \"Aardvark\"");
  // A key is asked of the units a predicate lets through only: none at all
  // is no error.
  EXPECT_TRUE(dump(store_, Strings{"Bundle"}, Strings{"no such field"}, "SELF CONTAINS \"no unit says this\"", refuse).ok);
}

// _QBDisplayData of the tables into a terminal, so that the colours come
// through as the escape sequences a reader sees (a raw terminal: no line
// ends are changed).
Dump dumpToTerminal(const std::string& path, const Strings& tables) {
  int master = -1, slave = -1;
  Dump result;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  std::string seen;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) seen.append(chunk, size_t(n));
  });
  FILE* out = fdopen(slave, "w");
  kr::Ref<const RZError> error;
  result.ok = _QBDisplayData(out, path.c_str(), nullptr, arrayOf(tables).get(), nullptr, nullptr, 0, &error);
  std::fclose(out);  // the reader sees the end once the terminal's last side closes
  reader.join();
  close(master);
  result.text = seen;
  if (error) result.code = error->code();
  return result;
}

// The tables of the fixture that its own dumps show: bundles, claims and
// binding lists.
const Strings kFixtureTables = {"Bundle", "Claim", "BindingList"};

TEST_F(DisplayData, TheFixturesWholeDumpsMatchTheirGoldenFiles) {
  // File numbers and times differ from run to run, as do the folder and the
  // UUIDs.
  static const std::regex inode("((exec )?inode(\":\"|: +))[0-9]+( \\([0-9]+\\))?");
  const qbtest::Normaliser normaliser =
      qbtest::Normaliser().temporaryFolder(fixture_->folder().string()).dates().uuids();
  auto normalised = [&](const std::string& text) { return normaliser(std::regex_replace(text, inode, "$1<INODE>")); };
  const Dump text = dumpToTerminal(store_, kFixtureTables);
  ASSERT_TRUE(text.ok) << text.code;
  qbtest::expectMatchesGolden(normalised(text.text), "Dumps-text.txt");
  const Dump json = dump(store_, kFixtureTables, {}, nullptr, kQBDisplayDataJSON);
  ASSERT_TRUE(json.ok) << json.code;
  qbtest::expectMatchesGolden(normalised(json.text), "Dumps-json.txt");
}

// ---- In real processes: qbtool ------------------------------------------------------------

struct ToolRun {
  int status;
  std::string out, err;
};

ToolRun qbtool(const std::string& arguments, const fs::path& dir) {
  const std::string out = (dir / "out").string(), err = (dir / "err").string();
  const std::string command = std::string(QB_QBTOOL_PATH) + " " + arguments + " >" + out + " 2>" + err;
  const int status = std::system(command.c_str());
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(out), read(err)};
}

TEST_F(DisplayData, AnArchiveWrittenByOneProcessAndRenderedByAnotherIsTheDirectText) {
  const fs::path dir = root_->path();
  const std::string archive = (dir / "fixture.vxstoredump").string();
  const ToolRun written = qbtool("db --archive --table '*' " + store_, dir);
  ASSERT_EQ(written.status, 0) << written.err;
  std::ofstream(archive, std::ios::binary) << written.out;
  const ToolRun rendered = qbtool("db --dump " + archive, dir);
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_EQ(withoutObjectLines(rendered.out), withoutObjectLines(dump(store_, Strings{"*"}).text));

  // A narrowed dump through the tool.
  const ToolRun keys = qbtool("db --table Container --key 'container id' " + store_, dir);
  EXPECT_EQ(keys.status, 0) << keys.err;
  EXPECT_NE(keys.out.find("container id:"), std::string::npos);
}

TEST_F(DisplayData, AFailureIsReportedOnStandardErrorInTheToolsProcess) {
  const fs::path dir = root_->path();
  const std::string damaged = (dir / "damaged.vxstore").string();
  fs::copy_file(store_, damaged, fs::copy_options::overwrite_existing);
  damage(damaged);
  const ToolRun run = qbtool("db --json " + damaged, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The tool's line, the status in words (after the library's own error
  // line). A store file is checked whole when it is opened: the context's
  // error.
  EXPECT_NE(run.err.find("qbtool: cannot dump the database: -9491: the store failed validation\n"), std::string::npos)
      << run.err;
}

// ---- The visualizer and its constructors ------------------------------------------------

TEST_F(DisplayData, TheVisualizerDescribesUnitsAndTheCatalogThroughTheirHooks) {
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(store_.data()), KRIndex(store_.size()), false));
  kr::Ref<const RZError> error;
  kr::Ref<_VXVisualizer> visualizer = _QBCreateVisualizerForDatabaseAtURL(url.get(), &error);
  ASSERT_TRUE(visualizer);
  const QBSchema s = schema();
  VXStoreUnitID container = 0;
  _VXStoreEnumerateUnits(visualizer->store(), s.containerTable, [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
    container = unit;
    *stop = true;
  });
  ASSERT_NE(container, 0u);
  // A unit's description begins with its own ID, a reference to itself.
  kr::Ref<RZMutableAttributedString> description = visualizer->descriptionOfUnit(container, s.containerTable);
  ASSERT_TRUE(description);
  EXPECT_EQ(std::string(description->utf8()).rfind("container id:", 0), 0u) << description->utf8();
  uint64_t reference = 0;
  KRTypeRef mark = description->attribute(_VXVisualizerUnitReferenceAttributeName, 28, nullptr);
  ASSERT_TRUE(mark && _KRNumberGetUInt64Value(static_cast<KRNumberRef>(mark), &reference));
  EXPECT_EQ(reference, uint64_t(s.containerTable) << 32 | container);

  // The catalog: the header table's unit is the header section, an ordinary
  // table's none; every catalog unit is summarised by its table's name.
  const VXStoreTableID catalog = _VXStoreGetCatalogTable(visualizer->store());
  kr::Ref<RZMutableAttributedString> header = visualizer->descriptionOfUnit(s.headerTable, catalog);
  ASSERT_TRUE(header);
  EXPECT_EQ(std::string(header->utf8()).rfind("Checking data integrity...\n", 0), 0u);
  EXPECT_FALSE(visualizer->descriptionOfUnit(s.containerTable, catalog));
  EXPECT_EQ(kr::utf8(visualizer->summaryOfUnit(s.containerTable, catalog).get()), "Container");
}

TEST(Visualizer, NamesEveryTableWithoutHooksAtDebugLevelAndKeepsEmptyFieldsOnlyWhenAsked) {
  ScratchStore scratch;
  const VXStoreUnitID container = scratch.add(scratch.db->schema()->containerTable, 24);
  QBContext context{scratch.db};
  kr::Ref<_VXVisualizer> visualizer;
  {
    Log::CaptureSink sink(Log::Level::Debug);
    visualizer = _QBContextCreateVisualizer(&context);
    ASSERT_TRUE(visualizer);
    // The header table, the bindable key map and the store's own tables have
    // no hooks; the tables whose layers registered theirs are not named.
    for (const char* table : {"DB Header", "Container", "Plugin"}) {
      const std::string message =
          std::string("Table ") + table + " has no handler functions and will not display well in VXStore Viewer.";
      EXPECT_EQ(qbtest::logged(sink, message), std::string(table) == "DB Header") << table;
    }
    EXPECT_TRUE(qbtest::logged(sink, "No functions for table DB Header"));
  }
  // An all-zero container has empty fields: left out unless "Options" asks
  // for them.
  const VXStoreTableID table = scratch.db->schema()->containerTable;
  const size_t elided = linesOf(std::string(visualizer->descriptionOfUnit(container, table)->utf8())).size();
  KRDictionarySetValue(visualizer->userInfo(), KRSTR("Options"),
                       kr::adopt(_KRNumberCreateWithUInt64(nullptr, kQBDisplayDataShowEmptyValues)).get());
  const size_t shown = linesOf(std::string(visualizer->descriptionOfUnit(container, table)->utf8())).size();
  EXPECT_GT(shown, elided);
}

TEST(VisualizerConstructors, AnswerTheContextsErrorForAMissingFileAndAssertOnOtherURLs) {
  testsupport::TempDir dir;
  const std::string missing = (dir.path() / "missing.vxstore").string();
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(missing.data()), KRIndex(missing.size()), false));
  kr::Ref<const RZError> error, contextError;
  EXPECT_FALSE(_QBCreateVisualizerForDatabaseAtURL(url.get(), &error));
  QBContext context{};
  EXPECT_FALSE(_QBContextInitWithPath(&context, kr::makeString(missing).get(), &contextError));
  ASSERT_TRUE(error && contextError);
  EXPECT_EQ(error->code(), contextError->code());
  EXPECT_TRUE(KREqual(error->domain(), contextError->domain()));

  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/db"), nullptr));
  EXPECT_DEATH(_QBCreateVisualizerForDatabaseAtURL(web.get(), nullptr), "inURL.fileURL");
  EXPECT_DEATH(_QBCreateVisualizerForDatabaseAtURL(nullptr, nullptr), "inURL != nil");
  ScratchStore scratch;
  EXPECT_DEATH(_QBCreateVisualizerForDatabaseAtURLWithStore(url.get(), nullptr, nullptr), "inStore != NULL");
  // Over a store already read, the file need not exist.
  EXPECT_TRUE(_QBCreateVisualizerForDatabaseAtURLWithStore(url.get(), scratch.store.get(), &error));
}

}  // namespace
