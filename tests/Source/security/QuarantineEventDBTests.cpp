// The quarantine events database on a real file: storing, replacing and
// reading events, trimming the history, the deletions, and damaged files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Support/LogCapture.h"
#include "security/QuarantineEventDB.h"
#include "Source/security/SecurityTestSupport.h"

using Quaybell::security::QuarantineEventDB;
using namespace sectest;

namespace {

// The helpers open a new QuarantineEventDB for each store or read, so an answer has to come from
// the file and cannot come from memory kept in an object. Counting rows and inserting in bulk go
// past that class and use sqlite3 directly on the same file. Tests store events, then delete, trim
// or damage, and look at which identifiers can still be read. The file lies in the scratch home of
// root_, which each test gets anew.
class QuarantineEventDBTest : public ::testing::Test {
 protected:
  // Stores an event of an identifier, agent and time; the status.
  int store(const std::string& identifier, double time, const std::string& agent = "org.sample.browser") {
    kr::Ref<KRMutableDictionaryRef> p = dictionary();
    setText(p.get(), "QBQuarantineEventIdentifier", identifier);
    setDate(p.get(), "QBQuarantineTimeStamp", time);
    setText(p.get(), "QBQuarantineAgentBundleIdentifier", agent);
    QuarantineEventDB db;
    return db.setEventProperties(p.get());
  }
  // The stored event of an identifier (empty when there is none) and the status.
  kr::Ref<KRMutableDictionaryRef> read(const std::string& identifier, int* status = nullptr) {
    // The dictionary goes in with the identifier alone, and the columns found are added to it. The
    // caller therefore gets the identifier back even when there is no such event.
    kr::Ref<KRMutableDictionaryRef> p = dictionary();
    setText(p.get(), "QBQuarantineEventIdentifier", identifier);
    QuarantineEventDB db;
    const int result = db.getEventProperties(p.get());
    if (status) *status = result;
    return p;
  }
  // The identifier itself is one entry, so a stored event shows as more than one. This relies on
  // the event having another column filled, as the bulk rows do with their time: two entries.
  bool exists(const std::string& identifier) { return KRDictionaryGetCount(read(identifier).get()) > 1; }
  int64_t rows() {
    sqlite3* db = nullptr;
    int64_t count = -1;
    // Read-only, so counting does not create a missing file. The result stays -1 when the file
    // cannot be opened or the table is not there, which no real count equals.
    if (sqlite3_open_v2(root_.eventsDatabase().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM QBQuarantineEvent", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        count = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    }
    // Also needed after a failed open, since SQLite usually hands out a handle even then.
    sqlite3_close(db);
    return count;
  }
  // Adds events "bulk-<i>" at times first, first + 1, … in one transaction.
  void bulkInsert(int count, double first) {
    { QuarantineEventDB db; ASSERT_EQ(db.open(), 0); }
    // The block above has let the class create the file and its table and has closed it again
    // before this second connection writes.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root_.eventsDatabase().c_str(), &db), SQLITE_OK);
    // Without the transaction each of the thousands of inserts would be committed by itself, which
    // is far slower.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO QBQuarantineEvent (QBQuarantineEventIdentifier, QBQuarantineTimeStamp) VALUES (?, ?)",
                       -1, &s, nullptr);
    for (int i = 0; i < count; ++i) {
      const std::string id = "bulk-" + std::to_string(i);
      // SQLITE_TRANSIENT makes SQLite copy the text, because id is gone at the end of each turn.
      sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(s, 2, first + i);
      ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
      // A statement has to be reset before new values can be bound to it.
      sqlite3_reset(s);
    }
    // Must come before the close: sqlite3_close refuses while a statement is still open.
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  SecurityRoot root_;
};

TEST_F(QuarantineEventDBTest, StoresEveryKindAndReadsItBackByColumnName) {
  kr::Ref<KRMutableDictionaryRef> p = dictionary();
  setText(p.get(), "QBQuarantineEventIdentifier", "E1");
  // The half second checks that the time is not rounded to whole seconds, and a double holds this
  // value exactly.
  setDate(p.get(), "QBQuarantineTimeStamp", 700000000.5);
  setText(p.get(), "QBQuarantineAgentBundleIdentifier", "org.sample.browser");
  setText(p.get(), "QBQuarantineAgentName", "Browser");
  setInt(p.get(), "QBQuarantineTypeNumber", 6);
  // The zero byte in the middle and 0xFF would not survive being handled as text, so they check
  // that the data is stored as a blob.
  const uint8_t alias[] = {1, 0, 2, 0xFF};
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, alias, sizeof alias));
  set(p.get(), "QBQuarantineOriginAlias", data.get());
  // A URL object is no kind the table stores: its column stays NULL.
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.org/a.zip"), nullptr));
  set(p.get(), "QBQuarantineDataURLString", url.get());
  // Not a stored property: ignored.
  setText(p.get(), "QBQuarantineSenderName", "someone");
  {
    QuarantineEventDB db;
    ASSERT_EQ(db.setEventProperties(p.get()), 0);
  }

  int status = -1;
  kr::Ref<KRMutableDictionaryRef> back = read("E1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(textOf(back.get(), "QBQuarantineAgentBundleIdentifier"), "org.sample.browser");
  EXPECT_EQ(textOf(back.get(), "QBQuarantineAgentName"), "Browser");
  EXPECT_EQ(dateOf(back.get(), "QBQuarantineTimeStamp"), 700000000.5);
  EXPECT_EQ(fstest::intOf(get(back.get(), "QBQuarantineTypeNumber")), 6);
  KRTypeRef blob = get(back.get(), "QBQuarantineOriginAlias");
  ASSERT_TRUE(blob && KRGetTypeID(blob) == KRDataGetTypeID());
  // Built with explicit lengths, so the comparison does not stop at the zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(static_cast<KRDataRef>(blob))),
                        size_t(KRDataGetLength(static_cast<KRDataRef>(blob)))),
            std::string(reinterpret_cast<const char*>(alias), sizeof alias));
  EXPECT_EQ(get(back.get(), "QBQuarantineDataURLString"), nullptr);
  EXPECT_EQ(get(back.get(), "QBQuarantineSenderName"), nullptr);
}

TEST_F(QuarantineEventDBTest, ReplacingAnEventClearsTheColumnsItNoLongerHas) {
  kr::Ref<KRMutableDictionaryRef> p = dictionary();
  setText(p.get(), "QBQuarantineEventIdentifier", "E1");
  setText(p.get(), "QBQuarantineAgentName", "Browser");
  setText(p.get(), "QBQuarantineDataURLString", "https://example.org/a.zip");
  { QuarantineEventDB db; ASSERT_EQ(db.setEventProperties(p.get()), 0); }
  // store sets the identifier, time and agent identifier but neither the agent's name nor the URL,
  // so those two must be gone afterwards. The single row shows that the event was replaced and not
  // added beside the old one.
  ASSERT_EQ(store("E1", 5), 0);
  kr::Ref<KRMutableDictionaryRef> back = read("E1");
  EXPECT_EQ(get(back.get(), "QBQuarantineAgentName"), nullptr);
  EXPECT_EQ(get(back.get(), "QBQuarantineDataURLString"), nullptr);
  EXPECT_EQ(dateOf(back.get(), "QBQuarantineTimeStamp"), 5.0);
  EXPECT_EQ(rows(), 1);
}

TEST_F(QuarantineEventDBTest, ReadingAnUnknownOrMissingIdentifierAddsNothing) {
  ASSERT_EQ(store("E1", 1), 0);
  int status = 0;
  kr::Ref<KRMutableDictionaryRef> unknown = read("E2", &status);
  // SQLITE_DONE is what a query without a matching row ends with, so an unknown identifier can be
  // told from one that was found, which gives 0.
  EXPECT_EQ(status, SQLITE_DONE);
  EXPECT_EQ(KRDictionaryGetCount(unknown.get()), 1);

  // No identifier, or one too long to be stored, reads nothing and is no error.
  for (const std::string& id : {std::string(), std::string(64, 'x')}) {
    kr::Ref<KRMutableDictionaryRef> p = dictionary();
    if (!id.empty()) setText(p.get(), "QBQuarantineEventIdentifier", id);
    QuarantineEventDB db;
    EXPECT_EQ(db.getEventProperties(p.get()), 0);
    // Nothing was added in either case: the empty dictionary stays at 0 entries, and the one with
    // 64 characters keeps its identifier alone.
    EXPECT_EQ(KRDictionaryGetCount(p.get()), id.empty() ? 0 : 1);
  }
}

TEST_F(QuarantineEventDBTest, TheHistoryIsTrimmedToTheNewestTenThousandAtElevenThousandAndOne) {
  // These rows go past the class and so trigger no trimming. Their times run from 1000 to 11998,
  // all older than the two events stored below.
  bulkInsert(10999, 1000);
  ASSERT_EQ(store("newest", 1e9), 0);
  EXPECT_EQ(rows(), 11000);  // the 11000th event trims nothing
  EXPECT_TRUE(exists("bulk-0"));

  // Now there are 11001 rows, and 11001 - 10000 = 1001 have to go. These are bulk-0 to bulk-1000,
  // so the checks on bulk-1000 and bulk-1001 sit on either side of the cut.
  ASSERT_EQ(store("newer", 1e9 + 1), 0);
  EXPECT_EQ(rows(), 10000);
  // The 1001 oldest by timestamp went; the rest stayed.
  EXPECT_FALSE(exists("bulk-0"));
  EXPECT_FALSE(exists("bulk-1000"));
  EXPECT_TRUE(exists("bulk-1001"));
  EXPECT_TRUE(exists("newest"));
  EXPECT_TRUE(exists("newer"));
}

TEST_F(QuarantineEventDBTest, DeletionsByRangeAgentAndIdentifier) {
  struct Case {
    const char* name;
    const char* agent;  // null: every agent
    std::optional<double> start, end;
    std::vector<std::string> left;
  };
  // Letters give the agent, a for browser and m for mail, and numbers the time. For browser from
  // 15 to 30, a20 and a30 go, a10 is too early, and m15 and m25 lie in the range but belong to the
  // other agent. A null agent matches both, while an empty one matches neither.
  const Case cases[] = {
      {"everything", nullptr, std::nullopt, std::nullopt, {}},
      {"everything of one agent", "org.sample.mail", std::nullopt, std::nullopt, {"a10", "a20", "a30"}},
      {"inclusive bounds", nullptr, 10, 20, {"a30", "m25"}},
      {"from a start on", nullptr, 20, std::nullopt, {"a10", "m15"}},
      {"up to an end", nullptr, std::nullopt, 15, {"a20", "a30", "m25"}},
      {"start after end", nullptr, 30, 10, {"a10", "a20", "a30", "m15", "m25"}},
      {"range of one agent", "org.sample.browser", 15, 30, {"a10", "m15", "m25"}},
      {"an empty agent names none", "", std::nullopt, std::nullopt, {"a10", "a20", "a30", "m15", "m25"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty history. The file can be removed here because the helpers
    // have closed their databases by the time they return.
    std::filesystem::remove(root_.eventsDatabase());
    for (auto [id, time] : {std::pair{"a10", 10.0}, {"a20", 20.0}, {"a30", 30.0}})
      ASSERT_EQ(store(id, time, "org.sample.browser"), 0);
    for (auto [id, time] : {std::pair{"m15", 15.0}, {"m25", 25.0}}) ASSERT_EQ(store(id, time, "org.sample.mail"), 0);
    // A missing bound is passed as a null date and leaves that side of the range open.
    kr::Ref<KRDateRef> start = c.start ? kr::adopt(KRDateCreate(nullptr, *c.start)) : nullptr;
    kr::Ref<KRDateRef> end = c.end ? kr::adopt(KRDateCreate(nullptr, *c.end)) : nullptr;
    _QBDeleteQuarantineHistoryInDateRange(c.agent ? str(c.agent).get() : nullptr, start.get(), end.get());
    std::vector<std::string> left;
    for (const char* id : {"a10", "a20", "a30", "m15", "m25"})
      if (exists(id)) left.push_back(id);
    EXPECT_EQ(left, c.left);
  }

  // Depends on the last case of the table, which deletes nothing and leaves all five events.
  // Taking out the two of mail gives 3, and clearing a20 gives 2, so a new case at the end of the
  // table would have to keep them all as well.
  _QBDeleteAllQuarantineHistory(KRSTR("org.sample.mail"));
  EXPECT_EQ(rows(), 3);
  QuarantineEventDB db;
  EXPECT_EQ(db.clear(KRSTR("a20")), 0);
  EXPECT_FALSE(exists("a20"));
  EXPECT_EQ(rows(), 2);
}

TEST_F(QuarantineEventDBTest, AFileThatIsNoDatabaseIsSetAsideAndReplaced) {
  // The first bytes are not SQLite's file header, so the file is no database from its start.
  const std::string garbage(4096, 'G');
  std::ofstream(root_.eventsDatabase(), std::ios::binary) << garbage;
  ASSERT_EQ(store("E1", 1), 0);
  EXPECT_TRUE(exists("E1"));
  // The old bytes are found unchanged under the new name: the file was moved, not emptied or
  // overwritten.
  EXPECT_EQ(fstest::readFile(root_.eventsDatabase() + ".corrupt"), garbage);
}

TEST_F(QuarantineEventDBTest, ResetSetsTheFileAsideAndSaysWhy) {
  ASSERT_EQ(store("E1", 1), 0);
  // Installed after the store, so it catches what Reset logs.
  Log::CaptureSink sink(Log::Level::Error);
  QuarantineEventDB::Reset("file corrupted");
  // The message speaks of deleting, but the checks below show that the file is kept under the
  // .corrupt name.
  EXPECT_TRUE(qbtest::logged(sink, "deleting quarantine events database: file corrupted"));
  EXPECT_FALSE(std::filesystem::exists(root_.eventsDatabase()));
  EXPECT_TRUE(std::filesystem::exists(root_.eventsDatabase() + ".corrupt"));
  EXPECT_FALSE(exists("E1"));  // a new, empty history
}

TEST_F(QuarantineEventDBTest, NoPlaceForTheFileIsStatusOne) {
  // The home's Library is a file: the Preferences folder cannot be made.
  std::filesystem::remove_all(root_.home() + "/Library");
  // A plain file in place of the folder blocks the creation of anything below it, whatever the
  // user's permissions are.
  std::ofstream(root_.home() + "/Library") << "x";
  QuarantineEventDB db;
  EXPECT_EQ(db.open(), 1);
  // The status of the failed open comes through setEventProperties as it is.
  EXPECT_EQ(store("E1", 1), 1);
}

}  // namespace
