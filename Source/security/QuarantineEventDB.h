// QuarantineEventDB.h — the per-user SQLite history of quarantine events,
// keyed by the event identifier that a quarantine record carries.
//
// - The file is "com.orvane.Quaybell.QuarantineEventsV2" in the user's
//   ~/Library/Preferences (made with its parents when missing). Every
//   operation uses its own short-lived object and connection on the caller's
//   thread; several threads and processes share the file through SQLite's
//   locking, waiting up to 1000 ms for a lock.
// - Writes go through a rollback journal with synchronous writes, so a crash
//   mid-write leaves the history as it was before the write. A file SQLite
//   reports as corrupt is renamed aside (its name with ".corrupt" appended,
//   replacing an older one) before a new, empty one is made.
// - Every value reaches SQL as a bound parameter; the statement texts are
//   fixed. Rows map to property dictionaries by column name.
// - The history keeps the newest 10000 events by timestamp once an insertion
//   brings it to 11001 or more.
// Results are SQLite result codes (0 success, 101 no such event, 11 corrupt),
// 1 when the file cannot be placed and 7 when a string cannot be bound.
#pragma once

#include <string>

#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "filesystem/FSNode.h"

struct sqlite3;

namespace Quaybell::security {

class QuarantineEventDB {
 public:
  QuarantineEventDB() = default;
  ~QuarantineEventDB();
  QuarantineEventDB(const QuarantineEventDB&) = delete;
  QuarantineEventDB& operator=(const QuarantineEventDB&) = delete;

  // Opens the connection unless it is open; the status.
  int open();
  // Stores an event (insert or replace by identifier) and trims the history.
  int setEventProperties(KRDictionaryRef properties);
  // Adds every non-empty column of the event named by the dictionary's
  // "QBQuarantineEventIdentifier" to the dictionary; 0 without an identifier.
  int getEventProperties(KRMutableDictionaryRef properties);
  // Deletes the events of a time range (either bound may be none, both
  // inclusive), of one agent when its bundle identifier is given.
  int clear(KRStringRef agentBundleIdentifier, KRDateRef start, KRDateRef end);
  // Deletes one event.
  int clear(KRStringRef eventIdentifier);
  int status() const noexcept { return status_; }

  // Sets the database file aside (renamed to its name plus ".corrupt"),
  // logging the reason.
  static void Reset(const char* reason);
  // The database file's node (its folder made when missing), or none.
  static kr::Ref<FSNode> GetNode(kr::Ref<const RZError>* error);
  // The database file's path, or empty.
  static std::string path();

  // Rows are trimmed when an insertion brings their count to this, down to
  // kKeptRows.
  static constexpr int kTrimThreshold = 11001;
  static constexpr int kKeptRows = 10000;

 private:
  int openFile(const std::string& path);
  int runDeletion(const char* sql, KRStringRef text, double start, double end, bool bindRange);

  kr::Ref<FSNode> node_;
  sqlite3* db_ = nullptr;
  int status_ = 0;
};

}  // namespace Quaybell::security
