// QBElectionDatabase.h — the SQLite database of the users' extension
// elections: its schema, the four statements and the legacy import.
//
// - One object owns one open SQLite connection and closes it when it ends;
//   it is used by one thread at a time (the settings store's internal
//   queue).
// - Every statement takes its values as bound parameters; nothing a caller
//   gives becomes SQL text.
// - A file that is no SQLite database, or a damaged one, is reported when it
//   is opened and never written to, initialised or removed: the open fails.
//   A read-write open puts the file in write-ahead-log mode, so reads take
//   no file lock and readers of other connections are never blocked.
//   Recursive triggers stay off (the update trigger writes its own table):
//   each open checks the setting and turns it off.
// - Reads answer 0 for a key without a row; a row of Election wins over a
//   row of LegacyElection with the same key. Writes and the reset answer
//   false with an error when the step fails, the database being read-only
//   included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Kelvane/KRBase.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Quaybell {

class ElectionDatabase {
 public:
  // The schema, run in one batch for a new database.
  static constexpr const char* kSchema =
      "CREATE TABLE IF NOT EXISTS Election( identifier TEXT PRIMARY KEY NOT NULL, timestamp INT DEFAULT "
      "CURRENT_TIMESTAMP NOT NULL, userElection INT);"
      "CREATE TRIGGER insert_Timestamp_Trigger AFTER INSERT ON Election BEGIN UPDATE Election SET timestamp = "
      "datetime('NOW') WHERE identifier = NEW. identifier;END;"
      "CREATE TRIGGER update_Timestamp_Trigger AFTER UPDATE On Election BEGIN UPDATE Election SET timestamp = "
      "datetime('NOW') WHERE identifier = NEW. identifier;END;"
      "CREATE TABLE IF NOT EXISTS LegacyElection( identifier TEXT PRIMARY KEY NOT NULL, timestamp INT DEFAULT "
      "CURRENT_TIMESTAMP NOT NULL, userElection INT, pkTimestamp TEXT);";
  static constexpr const char* kRead =
      "select userElection from ( select identifier, userElection , 0 as legacy from Election UNION SELECT "
      "identifier, userElection, 1 as legacy from LegacyElection) where identifier = ? ORDER BY identifier, legacy "
      "limit 1";
  static constexpr const char* kWrite = "INSERT OR REPLACE INTO Election (identifier, userElection) VALUES (?, ?)";
  static constexpr const char* kLegacyImport =
      "INSERT OR REPLACE INTO LegacyElection (identifier, userElection, pkTimestamp) VALUES (?, ?, ?)";
  static constexpr const char* kReset = "DELETE FROM Election";

  enum class Mode { readOnly, readWrite };
  // Opens the file (read-write creates it; *created then tells whether it
  // did not exist); null with the error when it cannot be opened or is no
  // usable database.
  static std::unique_ptr<ElectionDatabase> open(const std::string& path, Mode mode, bool* created,
                                                kr::Ref<const RZError>* error);
  // A private database in memory (tests, fuzzing).
  static std::unique_ptr<ElectionDatabase> openInMemory();
  ~ElectionDatabase();
  ElectionDatabase(const ElectionDatabase&) = delete;
  ElectionDatabase& operator=(const ElectionDatabase&) = delete;

  // Runs the schema; a failure logs "SQLite result: %d error: '%s'".
  QB_NODISCARD bool initialize(kr::Ref<const RZError>* error);
  // The election of the key (truncated to 8 bits); 0 without a row or when
  // the statement fails (logged).
  uint8_t userElection(KRStringRef identifier);
  QB_NODISCARD bool setUserElection(uint8_t election, KRStringRef identifier, kr::Ref<const RZError>* error);
  QB_NODISCARD bool resetUserElections(kr::Ref<const RZError>* error);
  // One legacy row: the election and the legacy file's modification time
  // (whole seconds since 1970).
  QB_NODISCARD bool importLegacyElection(KRStringRef identifier, int64_t election, double modificationTime,
                                         kr::Ref<const RZError>* error);
  // Every election of a legacy annotations dictionary ("version" 16, "data":
  // key → {"election": number}); an election of 3 or more, or none, imports
  // as 0. Keys that are not strings are skipped. Answers the rows imported.
  size_t importLegacyAnnotations(KRDictionaryRef annotations, double modificationTime);

  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit ElectionDatabase(sqlite3* db) noexcept : db_(db) {}
  QB_NODISCARD bool checkUsable(kr::Ref<const RZError>* error);
  sqlite3* db_;
  // The four statements, prepared on first use and kept until the end.
  enum { kReadStatement, kWriteStatement, kLegacyImportStatement, kResetStatement, kStatementCount };
  sqlite3_stmt* prepared_[kStatementCount] = {};
};

}  // namespace Quaybell
