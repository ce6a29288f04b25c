// The quarantine events database.
#include "security/QuarantineEventDB.h"

#include "System/LazySQLite.h"
#include <stdio.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Log/Log.h"
#include "Quaybell/security/QBQuarantine.h"
#include "security/QBSecuritySupport.h"

namespace Quaybell::security {

namespace {

// Keeps quarantine events as rows of one SQLite table whose columns are named after the event
// properties. The row operations connect through open(), which finds the path, creates the table
// when it is missing and replaces a damaged file once; they then run prepared statements with
// bound values. Results are returned and also left in status_. The C functions at the end build a
// QuarantineEventDB on the stack, run one clear() and drop its result. The variant for a file URL
// first reads the event identifier from the file's own quarantine properties.
constexpr const char* kFileName = "com.orvane.Quaybell.QuarantineEventsV2";

// The table, its indexes and the connection's settings. Writes keep a
// rollback journal and reach the disk before they count as done.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS QBQuarantineEvent (  QBQuarantineEventIdentifier TEXT PRIMARY KEY NOT NULL,  "
    "QBQuarantineTimeStamp REAL,  QBQuarantineAgentBundleIdentifier TEXT,  QBQuarantineAgentName TEXT,  "
    "QBQuarantineDataURLString TEXT,  QBQuarantineSenderName TEXT,  QBQuarantineSenderAddress TEXT,  "
    "QBQuarantineTypeNumber INTEGER,  QBQuarantineOriginTitle TEXT,  QBQuarantineOriginURLString TEXT,  "
    "QBQuarantineOriginAlias BLOB );"
    "CREATE INDEX IF NOT EXISTS QBQuarantineEventIndex  ON QBQuarantineEvent (  QBQuarantineEventIdentifier );"
    "CREATE INDEX IF NOT EXISTS QBQuarantineTimeStampIndex  ON QBQuarantineEvent (  QBQuarantineTimeStamp );"
    "PRAGMA synchronous=full;PRAGMA journal_mode=delete;";
// What a connection that writes sets first (the journal mode is the file's
// own, set when it was made).
constexpr const char* kWriteSettings = "PRAGMA synchronous=full;";

// The properties an insertion stores, in column order.
constexpr const char* kStoredProperties[] = {
    "QBQuarantineEventIdentifier",       "QBQuarantineTimeStamp",     "QBQuarantineAgentBundleIdentifier",
    "QBQuarantineAgentName",             "QBQuarantineDataURLString", "QBQuarantineTypeNumber",
    "QBQuarantineOriginAlias",
};

constexpr int kStatusNoPlace = 1;
constexpr int kStatusCannotConvert = SQLITE_NOMEM;  // 7

const Log::Handle& log() { return securityLog(); }

// Owns one prepared statement and finalizes it when the scope ends, on early returns too.
// prepare() overwrites stmt without finalizing an earlier one, so use an object for a single
// prepare and do not copy it, or one statement would be finalized twice.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
  int prepare(sqlite3* db, const std::string& sql) { return sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr); }
};

// Binds a property value by its kind; other kinds stay NULL.
int bindValue(sqlite3_stmt* stmt, int index, KRTypeRef value) {
  if (KRStringRef s = asString(value)) {
    const std::string_view text = kr::utf8(s);
    return sqlite3_bind_text(stmt, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
  }
  if (KRDateRef d = asDate(value)) return sqlite3_bind_double(stmt, index, KRDateGetAbsoluteTime(d));
  if (KRNumberRef n = asNumber(value)) {
    int32_t number = 0;
    KRNumberGetValue(n, kKRNumberSInt32Type, &number);
    return sqlite3_bind_int(stmt, index, number);
  }
  if (KRDataRef data = asData(value)) {
    const KRIndex length = KRDataGetLength(data);
    // SQLite binds NULL for a null pointer, so empty data passes the address of an empty literal
    // with length 0 and is stored as a zero-length blob instead.
    return sqlite3_bind_blob(stmt, index, length ? KRDataGetBytePtr(data) : reinterpret_cast<const uint8_t*>(""),
                             int(length), SQLITE_TRANSIENT);
  }
  return SQLITE_OK;
}

// A column of the current row as a property value; none for NULL.
kr::Ref<KRTypeRef> columnValue(sqlite3_stmt* stmt, int column) {
  // The kind of the stored value decides, not the column's declaration. A floating-point value
  // always comes back as a date, which matches bindValue() storing dates as doubles. The type is
  // asked for before the accessors run, because they may convert the value.
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
      const int32_t number = sqlite3_column_int(stmt, column);
      return kr::adopt<KRTypeRef>(KRNumberCreate(nullptr, kKRNumberSInt32Type, &number));
    }
    case SQLITE_FLOAT:
      return kr::adopt<KRTypeRef>(KRDateCreate(nullptr, sqlite3_column_double(stmt, column)));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return kr::Ref<KRTypeRef>(kr::makeString(std::string_view(text, size_t(sqlite3_column_bytes(stmt, column)))));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, column));
      return kr::adopt<KRTypeRef>(KRDataCreate(nullptr, bytes, sqlite3_column_bytes(stmt, column)));
    }
    default:
      return nullptr;
  }
}

// The UTF-8 text of a string that fits in `capacity` bytes with a NUL, else
// none.
std::optional<std::string> textWithin(KRStringRef s, size_t capacity) {
  if (!asString(s)) return std::nullopt;
  std::string_view text = kr::utf8(s);
  // The extra byte is for the NUL: with a capacity of 64, a text of 63 bytes passes and one of 64
  // does not. With the largest int as capacity, as in runDeletion(), the check also keeps the
  // later cast of the size to int in range.
  if (text.size() + 1 > capacity) return std::nullopt;
  return std::string(text);
}

}  // namespace

QuarantineEventDB::~QuarantineEventDB() {
  if (db_) status_ = sqlite3_close_v2(db_);
}

std::string QuarantineEventDB::path() {
  const std::vector<std::string> libraries =
      kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true);
  if (libraries.empty()) return {};
  const std::string folder = libraries.front() + "/Preferences";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return {};
  return folder + "/" + kFileName;
}

kr::Ref<FSNode> QuarantineEventDB::GetNode(kr::Ref<const RZError>* error) {
  const std::string file = path();
  if (file.empty()) return nullptr;
  return FSNode::nodeWithFileSystemRepresentation(file.c_str(), 0, error);
}

int QuarantineEventDB::openFile(const std::string& file) {
  // NOMUTEX leaves the connection without a lock of its own, so only one thread at a time may use
  // an object. NOFOLLOW makes the open fail when the path is a symbolic link.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int result = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  if (result == SQLITE_OK) {
    sqlite3_busy_timeout(db_, 1000);
    // The script runs only for a file without the table: preparing a read of
    // it checks the file (a damaged one fails here) at a fraction of the cost.
    Statement probe;
    result = probe.prepare(db_, "SELECT 1 FROM QBQuarantineEvent LIMIT 0");
    // A missing table is reported as SQLITE_ERROR, and only that runs the script. SQLITE_CORRUPT
    // and SQLITE_NOTADB pass through, because open() must see them to set the file aside. Two
    // processes may both run the script, since it creates with IF NOT EXISTS.
    if (result == SQLITE_ERROR) result = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
  }
  if (result != SQLITE_OK) {
    // SQLite can hand out a connection even when opening fails, so it is closed here in that case
    // too. The probe statement is already finalized, and a null db_ lets a later open() try again.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  return result;
}

int QuarantineEventDB::open() {
  if (db_) return status_ = SQLITE_OK;
  kr::Ref<const RZError> error;
  node_ = GetNode(&error);
  FSNodeFileSystemRepresentation buffer;
  if (!node_ || !node_->getFileSystemRepresentation(buffer, nullptr)) return status_ = kStatusNoPlace;
  const std::string file(buffer);
  int result = openFile(file);
  if (result == SQLITE_CORRUPT || result == SQLITE_NOTADB) {
    // Keep the damaged history for inspection; start a new one beside it.
    QB_LOG_ERROR(log(), "deleting quarantine events database: %{public}s", "file corrupted");
    // openFile() has already closed the damaged file. Its journal must go as well: SQLite would
    // take one left under this name for the new file's own and could roll old pages back into it.
    // There is one retry, and its result stands.
    std::rename(file.c_str(), (file + ".corrupt").c_str());
    ::unlink((file + "-journal").c_str());
    result = openFile(file);
  }
  return status_ = result;
}

// Replaces the whole row, not single columns: storing a known identifier again with just a
// timestamp leaves the other columns NULL. Without an identifier the NOT NULL rule fails the step
// and that code is returned. An argument that is no dictionary, or holds none of the stored names,
// stores nothing and gives 0 once the file is open.
int QuarantineEventDB::setEventProperties(KRDictionaryRef properties) {
  if (int result = open()) return result;
  sqlite3_exec(db_, kWriteSettings, nullptr, nullptr, nullptr);
  if (!asDictionary(properties)) return status_ = SQLITE_OK;
  std::string columns, values;
  for (const char* name : kStoredProperties) {
    // Both lists grow in step, so an identifier and a timestamp give two column names and the same
    // two names as ":" parameters. The names come from the fixed table, so other keys are ignored.
    if (!KRDictionaryContainsKey(properties, kr::constantString(name))) continue;
    columns += columns.empty() ? "" : ", ";
    columns += name;
    values += values.empty() ? ":" : ", :";
    values += name;
  }
  if (columns.empty()) return status_ = SQLITE_OK;
  Statement insert;
  const std::string sql = "INSERT OR REPLACE INTO QBQuarantineEvent( " + columns + " ) VALUES ( " + values + " );";
  if (int result = insert.prepare(db_, sql)) return status_ = result;
  for (const char* name : kStoredProperties) {
    // Index 0 means the statement has no such parameter, because the dictionary lacked that
    // property when the text was built.
    const int index = sqlite3_bind_parameter_index(insert.stmt, (std::string(":") + name).c_str());
    if (index == 0) continue;
    if (int result = bindValue(insert.stmt, index, KRDictionaryGetValue(properties, kr::constantString(name))))
      return status_ = result;
  }
  if (int result = sqlite3_step(insert.stmt); result != SQLITE_DONE) return status_ = result;

  Statement count;
  if (count.prepare(db_, "SELECT COUNT(*) FROM QBQuarantineEvent") == SQLITE_OK &&
      sqlite3_step(count.stmt) == SQLITE_ROW) {
    const int64_t rows = sqlite3_column_int64(count.stmt, 0);
    // At 11001 rows the limit is 11001 - 10000 = 1001, so the 1001 rows with the smallest
    // timestamps go; NULL timestamps sort first. The event is already stored, so a failure in here
    // does not change the result.
    if (rows >= kTrimThreshold) {
      Statement trim;
      if (trim.prepare(db_,
                       "DELETE FROM QBQuarantineEvent  WHERE rowid IN (    SELECT rowid      FROM QBQuarantineEvent "
                       "     ORDER BY QBQuarantineTimeStamp LIMIT ? );") == SQLITE_OK) {
        sqlite3_bind_int64(trim.stmt, 1, rows - kKeptRows);
        if (sqlite3_step(trim.stmt) == SQLITE_DONE) sqlite3_exec(db_, "VACUUM;", nullptr, nullptr, nullptr);
      }
    }
  }
  return status_ = SQLITE_OK;
}

int QuarantineEventDB::getEventProperties(KRMutableDictionaryRef properties) {
  if (!properties) return status_ = SQLITE_OK;
  std::optional<std::string> identifier =
      textWithin(static_cast<KRStringRef>(KRDictionaryGetValue(properties, KRSTR("QBQuarantineEventIdentifier"))), 64);
  // An absent or overlong identifier returns 0 before the database is opened, so 0 alone does not
  // prove that a row was found.
  if (!identifier) return status_ = SQLITE_OK;
  if (int result = open()) return result;
  Statement select;
  if (int result = select.prepare(db_, "SELECT * FROM QBQuarantineEvent  WHERE QBQuarantineEventIdentifier = ?;"))
    return status_ = result;
  sqlite3_bind_text(select.stmt, 1, identifier->data(), int(identifier->size()), SQLITE_TRANSIENT);
  const int result = sqlite3_step(select.stmt);
  // Without a match the first step gives SQLITE_DONE, and that 101 is returned with the dictionary
  // unchanged.
  if (result != SQLITE_ROW) return status_ = result;
  for (int column = 0, n = sqlite3_column_count(select.stmt); column < n; ++column) {
    kr::Ref<KRTypeRef> value = columnValue(select.stmt, column);
    if (!value) continue;
    const char* columnName = sqlite3_column_name(select.stmt, column);
    if (kr::Ref<KRStringRef> name = columnName ? kr::makeString(columnName) : nullptr)
      KRDictionarySetValue(properties, name.get(), value.get());
  }
  return status_ = SQLITE_OK;
}

// Converts the text before opening, so a bad argument leaves the file untouched. The range is
// bound first and the text after it: the text is parameter 3 with a range and 1 without, and each
// statement must order its placeholders that way.
int QuarantineEventDB::runDeletion(const char* sql, KRStringRef text, double start, double end, bool bindRange) {
  std::optional<std::string> bound;
  if (text) {
    bound = textWithin(text, std::numeric_limits<int>::max());
    if (!bound) return status_ = kStatusCannotConvert;
  }
  if (int result = open()) return result;
  sqlite3_exec(db_, kWriteSettings, nullptr, nullptr, nullptr);
  Statement deletion;
  if (int result = deletion.prepare(db_, sql)) return status_ = result;
  int next = 1;
  if (bindRange) {
    sqlite3_bind_double(deletion.stmt, next++, start);
    sqlite3_bind_double(deletion.stmt, next++, end);
  }
  if (bound) sqlite3_bind_text(deletion.stmt, next, bound->data(), int(bound->size()), SQLITE_TRANSIENT);
  if (int result = sqlite3_step(deletion.stmt); result != SQLITE_DONE) return status_ = result;
  // The DELETE committed by itself on reaching SQLITE_DONE, so a failing VACUUM is reported
  // although the rows are gone.
  return status_ = sqlite3_exec(db_, "VACUUM;", nullptr, nullptr, nullptr);
}

int QuarantineEventDB::clear(KRStringRef agentBundleIdentifier, KRDateRef start, KRDateRef end) {
  // A missing bound becomes an infinity, so the same statement serves open and closed ranges. A
  // row with a NULL timestamp satisfies neither comparison and stays.
  const double from = start ? KRDateGetAbsoluteTime(start) : -std::numeric_limits<double>::infinity();
  const double to = end ? KRDateGetAbsoluteTime(end) : std::numeric_limits<double>::infinity();
  if (agentBundleIdentifier) {
    // An empty identifier names no agent.
    if (asString(agentBundleIdentifier) && kr::utf8(agentBundleIdentifier).empty()) return status_ = SQLITE_OK;
    return runDeletion(
        "DELETE FROM QBQuarantineEvent  WHERE (QBQuarantineTimeStamp >= ? AND QBQuarantineTimeStamp <= ?) AND "
        "QBQuarantineAgentBundleIdentifier = ?;",
        agentBundleIdentifier, from, to, true);
  }
  return runDeletion("DELETE FROM QBQuarantineEvent  WHERE (QBQuarantineTimeStamp >= ? AND QBQuarantineTimeStamp <= ?);",
                     nullptr, from, to, true);
}

int QuarantineEventDB::clear(KRStringRef eventIdentifier) {
  if (!eventIdentifier) return status_ = kStatusCannotConvert;
  return runDeletion("DELETE FROM QBQuarantineEvent  WHERE QBQuarantineEventIdentifier = ?;", eventIdentifier, 0, 0,
                     false);
}

// Works on the path alone and closes no connection; an object that has the file open still holds
// the renamed one.
void QuarantineEventDB::Reset(const char* reason) {
  const std::string file = path();
  if (file.empty()) return;
  QB_LOG_ERROR(log(), "deleting quarantine events database: %{public}s", reason);
  // Set aside rather than removed, so a damaged history can still be
  // inspected; the next operation starts a new file.
  std::rename(file.c_str(), (file + ".corrupt").c_str());
  ::unlink((file + "-journal").c_str());
}

}  // namespace Quaybell::security

using Quaybell::security::QuarantineEventDB;

void _QBDeleteQuarantineHistoryInDateRange(KRStringRef agentBundleIdentifier, KRDateRef start, KRDateRef end) {
  using namespace Quaybell::security;
  QuarantineEventDB events;
  (void)events.clear(agentBundleIdentifier, asDate(start), asDate(end));
}

void _QBDeleteAllQuarantineHistory(KRStringRef agentBundleIdentifier) {
  _QBDeleteQuarantineHistoryInDateRange(agentBundleIdentifier, nullptr, nullptr);
}

void _QBDeleteQuarantineHistoryForFileURL(KRURLRef url) {
  using namespace Quaybell::security;
  if (!isFileURL(url)) return;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, kFSNodeFlagCheckReachable, nullptr);
  if (!node) return;
  KRDictionaryRef properties = nullptr;
  if (_QBCopyNodeQuarantineProperties(node.get(), nullptr, &properties) != 0 || !properties) return;
  // Takes over the reference the copy call returned. The identifier below is borrowed from the
  // dictionary, so this must outlive its use in clear().
  kr::Ref<KRDictionaryRef> held = kr::adopt(properties);
  if (KRStringRef event = asString(KRDictionaryGetValue(properties, KRSTR("QBQuarantineEventIdentifier")))) {
    QuarantineEventDB events;
    (void)events.clear(event);
  }
}
