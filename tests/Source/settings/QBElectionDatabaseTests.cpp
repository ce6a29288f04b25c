// The elections database: its schema as SQLite records it, the read rule
// over current and legacy rows, changes and their failures, the legacy
// import, and files that are no usable database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Quaybell/base/QBErrors.h"
#include "SettingsTestSupport.h"
#include "settings/QBElectionDatabase.h"
#include "settings/QBSettingsSupport.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using Quaybell::ElectionDatabase;
using settingstest::readFile;
using settingstest::writeFile;

// The rows a query answers, each row's columns joined by "|".
std::vector<std::string> rows(sqlite3* db, const char* sql) {
  std::vector<std::string> out;
  sqlite3_stmt* statement = nullptr;
  // A statement that fails to compile stays null. EXPECT records the failure without leaving the
  // function, so the loop tests the pointer first and the caller gets no rows. sqlite3_finalize
  // accepts null.
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      // SQLite converts each value to text, so the integer 2 is compared as "2". An SQL NULL comes
      // back as a null pointer and is spelled "NULL". The pointer belongs to the statement, so the
      // text is copied before the next step or the finalize.
      const unsigned char* text = sqlite3_column_text(statement, i);
      row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    out.push_back(row);
  }
  sqlite3_finalize(statement);
  return out;
}

// A failed ASSERT returns from this helper only. The calling test is marked as failed but runs on.
void exec(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

// Every test starts from its own in-memory database with the schema in place, so no rows carry
// over. The check is an EXPECT because ASSERT needs a function that returns void.
std::unique_ptr<ElectionDatabase> initialized() {
  std::unique_ptr<ElectionDatabase> db = ElectionDatabase::openInMemory();
  EXPECT_TRUE(db && db->initialize(nullptr));
  return db;
}

// The temporary string lives until the full expression ends, which covers the call. A key without
// a row reads as 0, the same as a stored 0.
uint8_t electionOf(ElectionDatabase& db, const char* key) { return db.userElection(kr::makeString(key).get()); }

TEST(ElectionDatabase, TheSchemaIsTheFourStatementsAsSQLiteRecordsThem) {
  std::unique_ptr<ElectionDatabase> db = initialized();
  // SQLite makes an index of its own for each TEXT PRIMARY KEY and records it with a null sql,
  // which the WHERE clause leaves out. Ordering by rowid gives the order of creation. The
  // statement bodies are recorded as written, so odd spacing such as "NEW. identifier" is part of
  // what is compared.
  EXPECT_EQ(rows(db->handle(), "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"),
            (std::vector<std::string>{
                "table|Election|Election|CREATE TABLE Election( identifier TEXT PRIMARY KEY NOT NULL, timestamp INT "
                "DEFAULT CURRENT_TIMESTAMP NOT NULL, userElection INT)",
                "trigger|insert_Timestamp_Trigger|Election|CREATE TRIGGER insert_Timestamp_Trigger AFTER INSERT ON "
                "Election BEGIN UPDATE Election SET timestamp = datetime('NOW') WHERE identifier = NEW. identifier;END",
                "trigger|update_Timestamp_Trigger|Election|CREATE TRIGGER update_Timestamp_Trigger AFTER UPDATE On "
                "Election BEGIN UPDATE Election SET timestamp = datetime('NOW') WHERE identifier = NEW. identifier;END",
                "table|LegacyElection|LegacyElection|CREATE TABLE LegacyElection( identifier TEXT PRIMARY KEY NOT "
                "NULL, timestamp INT DEFAULT CURRENT_TIMESTAMP NOT NULL, userElection INT, pkTimestamp TEXT)",
            }));
  // The triggers exist once: running the schema again fails on them and
  // changes nothing.
  Ref<const RZError> error;
  EXPECT_FALSE(db->initialize(&error));
  EXPECT_TRUE(error);
  // Two tables and two triggers make 4, the same as after the first run.
  EXPECT_EQ(rows(db->handle(), "SELECT count(*) FROM sqlite_master WHERE sql IS NOT NULL"), std::vector<std::string>{"4"});
}

TEST(ElectionDatabase, CurrentElectionsWinOverLegacyOnesAndAResetShowsTheLegacyOnesAgain) {
  std::unique_ptr<ElectionDatabase> db = initialized();
  // The three identifiers cover a row in both tables, in the legacy table alone and in the current
  // table alone.
  ASSERT_TRUE(db->importLegacyElection(KRSTR("com.example.both"), 2, 1700000000.75, nullptr));
  ASSERT_TRUE(db->importLegacyElection(KRSTR("com.example.legacy"), 1, 1700000000, nullptr));
  ASSERT_TRUE(db->setUserElection(7, KRSTR("com.example.both"), nullptr));
  // 255 is the largest value a uint8_t holds, so it shows that the election is neither clipped nor
  // read as negative.
  ASSERT_TRUE(db->setUserElection(255, KRSTR("com.example.current"), nullptr));

  // The same keys are read twice, around the reset. "both" gives 7 while its Election row exists
  // and 2 from LegacyElection afterwards. "current" drops from 255 to 0 because no legacy row
  // stands behind it.
  struct Case {
    const char* key;
    uint8_t before, afterReset;
  } cases[] = {
      {"com.example.both", 7, 2},
      {"com.example.legacy", 1, 1},
      {"com.example.current", 255, 0},
      {"com.example.none", 0, 0},
      {"", 0, 0},
      {"com.example.BOTH", 0, 0},  // keys are compared exactly
  };
  for (const Case& c : cases) EXPECT_EQ(electionOf(*db, c.key), c.before) << c.key;
  ASSERT_TRUE(db->resetUserElections(nullptr));
  for (const Case& c : cases) EXPECT_EQ(electionOf(*db, c.key), c.afterReset) << c.key << " after the reset";
  EXPECT_EQ(rows(db->handle(), "SELECT count(*) FROM LegacyElection"), std::vector<std::string>{"2"})
      << "a reset empties only the current table";
  // A null identifier reads as 0, like an unknown one.
  EXPECT_EQ(db->userElection(nullptr), 0);
}

TEST(ElectionDatabase, SettingAgainReplacesTheRowWithAFreshTimestampAndReadsKeepEightBits) {
  std::unique_ptr<ElectionDatabase> db = initialized();
  ASSERT_TRUE(db->setUserElection(1, KRSTR("com.example.ext"), nullptr));
  // An old time, written past the triggers, must be refreshed by the next set.
  exec(db->handle(), "DROP TRIGGER update_Timestamp_Trigger");
  // With the update trigger still in place, this statement would itself be stamped with the
  // present time and the 2001 value would be lost. Dropping it also means that the new time
  // checked below can't come from an update.
  exec(db->handle(), "UPDATE Election SET timestamp = '2001-01-01 00:00:00'");
  ASSERT_TRUE(db->setUserElection(2, KRSTR("com.example.ext"), nullptr));
  // One row with the value 2 shows that the second set replaced the first instead of adding to it.
  const std::vector<std::string> stored = rows(db->handle(), "SELECT identifier, userElection, timestamp FROM Election");
  ASSERT_EQ(stored.size(), 1u);
  std::smatch match;
  // The whole row has to match: identifier, the value 2, and a time in the form datetime() writes.
  // Group 1 is the year. The match points into stored[0], so that string must stay alive and
  // unchanged until the year is read.
  ASSERT_TRUE(std::regex_match(stored[0], match, std::regex(R"(com\.example\.ext\|2\|(\d{4})-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << stored[0];
  // Any year from 2024 on is far enough from 2001 to prove the new stamp, provided the machine's
  // clock is set.
  EXPECT_GE(std::stoi(match[1]), 2024) << "the replacing insert stamps the time of now";

  // Values written by other programs are read modulo 256.
  exec(db->handle(), "INSERT OR REPLACE INTO Election (identifier, userElection) VALUES ('wide', 300), ('neg', -1)");
  // 300 - 256 = 44, and -1 wraps to 255.
  EXPECT_EQ(electionOf(*db, "wide"), 44);
  EXPECT_EQ(electionOf(*db, "neg"), 255);
}

// ---- The legacy import ----------------------------------------------------------------

TEST(ElectionDatabase, LegacyAnnotationsImportElectionsBelowThreeAndZeroForAnythingElse) {
  std::unique_ptr<ElectionDatabase> db = initialized();
  // The value is cut to a whole number and to eight bits before it is compared with 3. So 1.9
  // gives 1 and true gives 1; 258 wraps to 2 and is kept, while 259 wraps to 3 and -1 to 255, and
  // both are stored as 0. A string, a missing election and an entry that is no dictionary are
  // stored as 0 too.
  Ref<KRPropertyListRef> annotations = plisttest::parse(settingstest::xmlPlist(
      "<key>version</key><integer>16</integer><key>data</key><dict>"
      "<key>two</key><dict><key>election</key><integer>2</integer></dict>"
      "<key>one</key><dict><key>election</key><real>1.9</real></dict>"
      "<key>true</key><dict><key>election</key><true/></dict>"
      "<key>five</key><dict><key>election</key><integer>5</integer></dict>"
      "<key>wraps-to-two</key><dict><key>election</key><integer>258</integer></dict>"
      "<key>wraps-to-three</key><dict><key>election</key><integer>259</integer></dict>"
      "<key>negative</key><dict><key>election</key><integer>-1</integer></dict>"
      "<key>text</key><dict><key>election</key><string>2</string></dict>"
      "<key>none</key><dict/>"
      "<key>not-a-dictionary</key><integer>2</integer>"
      "</dict>"));
  ASSERT_TRUE(annotations);
  // The count takes in the entries stored as 0, hence all ten. The time loses its fraction by
  // truncation: 1234567890.9 is stored as 1234567890.0, where rounding would give 1234567891.0.
  EXPECT_EQ(db->importLegacyAnnotations(Quaybell::settings::asDictionary(annotations.get()), 1234567890.9), 10u);
  // Sorting by identifier makes the result independent of the order in which the dictionary hands
  // out its entries.
  EXPECT_EQ(rows(db->handle(), "SELECT identifier, userElection, pkTimestamp FROM LegacyElection ORDER BY identifier"),
            (std::vector<std::string>{"five|0|1234567890.0", "negative|0|1234567890.0", "none|0|1234567890.0",
                                      "not-a-dictionary|0|1234567890.0", "one|1|1234567890.0", "text|0|1234567890.0",
                                      "true|1|1234567890.0", "two|2|1234567890.0", "wraps-to-three|0|1234567890.0",
                                      "wraps-to-two|2|1234567890.0"}));
  EXPECT_EQ(rows(db->handle(), "SELECT count(*) FROM Election"), std::vector<std::string>{"0"});
}

TEST(ElectionDatabase, AnnotationsOfAnotherVersionOrShapeStillImportWhatTheyHold) {
  // The number of imports depends on the data dictionary alone. Version 15 or no version still
  // imports its one entry, and an empty entry counts as well. Data that is an array or is missing
  // imports nothing.
  struct Case {
    const char* name;
    std::string plist;
    size_t imported;
  } cases[] = {
      {"other version", settingstest::xmlPlist("<key>version</key><integer>15</integer><key>data</key><dict>"
                                               "<key>k</key><dict><key>election</key><integer>1</integer></dict></dict>"),
       1},
      {"no version", settingstest::xmlPlist("<key>data</key><dict><key>k</key><dict/></dict>"), 1},
      {"data not a dictionary", settingstest::xmlPlist("<key>version</key><integer>16</integer><key>data</key><array/>"), 0},
      {"no data", settingstest::xmlPlist("<key>version</key><integer>16</integer>"), 0},
  };
  for (const Case& c : cases) {
    // A new database for each case keeps the key "k" of one case from meeting the row of another.
    std::unique_ptr<ElectionDatabase> db = initialized();
    Ref<KRPropertyListRef> annotations = plisttest::parse(c.plist);
    EXPECT_EQ(db->importLegacyAnnotations(Quaybell::settings::asDictionary(annotations.get()), 0), c.imported) << c.name;
  }
  std::unique_ptr<ElectionDatabase> db = initialized();
  EXPECT_EQ(db->importLegacyAnnotations(nullptr, 0), 0u) << "no file";
  // A dictionary key that is no string is skipped.
  Ref<KRMutableDictionaryRef> data = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // An XML property list can only have string keys, so this dictionary is built by hand. Both
  // values are strings rather than dictionaries, which does not stop "kept" from being imported;
  // only the number 4 as a key does.
  KRDictionarySetValue(data.get(), Quaybell::settings::makeNumber(4).get(), KRSTR("x"));
  KRDictionarySetValue(data.get(), KRSTR("kept"), KRSTR("x"));
  const void* keys[] = {KRSTR("data")};
  const void* values[] = {data.get()};
  Ref<KRDictionaryRef> annotations = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  EXPECT_EQ(db->importLegacyAnnotations(annotations.get(), 0), 1u);
  EXPECT_EQ(rows(db->handle(), "SELECT identifier FROM LegacyElection"), std::vector<std::string>{"kept"});
}

// ---- Files ----------------------------------------------------------------------------

TEST(ElectionDatabase, ANewFileIsCreatedAndAnExistingOneReopenedWithItsElections) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "elections.sql").string();
  bool created = false;
  Ref<const RZError> error;
  {
    // The database is closed at the end of this block, so what the second open reads must come
    // from the file.
    std::unique_ptr<ElectionDatabase> db = ElectionDatabase::open(path, ElectionDatabase::Mode::readWrite, &created, &error);
    ASSERT_TRUE(db) << (error ? "error" : "");
    EXPECT_TRUE(created);
    ASSERT_TRUE(db->initialize(nullptr));
    ASSERT_TRUE(db->setUserElection(3, KRSTR("k"), nullptr));
  }
  // The flag is still true from the first open, so the false expected below has to be written by
  // this call.
  std::unique_ptr<ElectionDatabase> db = ElectionDatabase::open(path, ElectionDatabase::Mode::readOnly, &created, &error);
  ASSERT_TRUE(db);
  EXPECT_FALSE(created);
  EXPECT_EQ(electionOf(*db, "k"), 3);
  // The update trigger updates its own table. With recursive triggers on, that update would fire
  // the trigger again and again until SQLite's depth limit stopped it with an error.
  EXPECT_EQ(rows(db->handle(), "PRAGMA recursive_triggers"), std::vector<std::string>{"0"});

  // Read-only, changes fail with an error and the file keeps its rows.
  error = nullptr;
  EXPECT_FALSE(db->setUserElection(4, KRSTR("k"), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBPermissionErr);
  // Cleared so that the check below sees the reset's own error and not the one left by the failed
  // set.
  error = nullptr;
  EXPECT_FALSE(db->resetUserElections(&error));
  ASSERT_TRUE(error);
  // Still 3: neither the 4 of the failed set nor the 0 a reset would leave.
  EXPECT_EQ(electionOf(*db, "k"), 3);

  // A missing file is not created by a read-only open.
  EXPECT_FALSE(ElectionDatabase::open((dir.path() / "missing.sql").string(), ElectionDatabase::Mode::readOnly, &created,
                                      &error));
  EXPECT_FALSE(fs::exists(dir.path() / "missing.sql"));
}

TEST(ElectionDatabase, AFileThatIsNoUsableDatabaseIsReportedAndLeftAsItIs) {
  testsupport::TempDir dir;
  // A valid database whose first page is then overwritten past the header.
  const fs::path damagedPath = dir.path() / "damaged.sql";
  {
    // The block closes the database before its bytes are read, so the copy is of a finished file.
    std::unique_ptr<ElectionDatabase> db =
        ElectionDatabase::open(damagedPath.string(), ElectionDatabase::Mode::readWrite, nullptr, nullptr);
    ASSERT_TRUE(db && db->initialize(nullptr));
  }
  std::string damaged = readFile(damagedPath);
  ASSERT_GT(damaged.size(), 200u);
  // A SQLite file begins with a header of 100 bytes. It is left intact, so the file still
  // announces itself as a database and the damage shows only when the pages are read. The size
  // check above makes sure there is something behind the header to damage.
  for (size_t i = 100; i < damaged.size(); ++i) damaged[i] = char(0xA5);
  // "SQLite format 3" has 15 characters and the file signature includes the zero byte after it.
  // The explicit length 16 keeps that byte, which a plain C string would lose.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "this is no database\n"},
      {"header only", std::string("SQLite format 3\0", 16)},
      {"damaged pages", damaged},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path() / "case.sql";
    writeFile(path, c.bytes, 0600);
    // Read-write mode may create a database where there is none, so it too must refuse a file that
    // already holds something else.
    for (ElectionDatabase::Mode mode : {ElectionDatabase::Mode::readOnly, ElectionDatabase::Mode::readWrite}) {
      Ref<const RZError> error;
      // Starts as true so that the check below proves a failed open sets it to false.
      bool created = true;
      EXPECT_FALSE(ElectionDatabase::open(path.string(), mode, &created, &error)) << c.name;
      EXPECT_TRUE(error) << c.name;
      EXPECT_FALSE(created) << c.name;
      EXPECT_EQ(readFile(path), c.bytes) << c.name << ": never written over";
    }
  }
}

TEST(ElectionDatabase, ASymbolicLinkIsNotFollowed) {
  testsupport::TempDir dir;
  {
    std::unique_ptr<ElectionDatabase> db =
        ElectionDatabase::open((dir.path() / "real.sql").string(), ElectionDatabase::Mode::readWrite, nullptr, nullptr);
    ASSERT_TRUE(db && db->initialize(nullptr));
  }
  // The link leads to a good, initialized database, so the refusal can't be blamed on the
  // contents.
  fs::create_symlink(dir.path() / "real.sql", dir.path() / "link.sql");
  EXPECT_FALSE(ElectionDatabase::open((dir.path() / "link.sql").string(), ElectionDatabase::Mode::readWrite, nullptr,
                                      nullptr));
}

}  // namespace
