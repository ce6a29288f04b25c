// The SQLite database of extension elections.
#include "settings/QBElectionDatabase.h"

#include "System/LazySQLite.h"
#include <sys/stat.h>

#include <cmath>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "settings/QBSettingsSupport.h"

namespace Quaybell {

namespace {

// Keeps extension elections in an SQLite database, on disk or in memory. Opening checks that the
// database can be read but does not run the schema, which is initialize's work. Reads, changes and
// imports then go through prepared statements that the object caches and that a Statement borrows
// for one call. The connection is opened without SQLite's own mutex, so callers must not use one
// object from two threads at once. Changes report an RZError, while a read that fails gives 0.
const Log::Handle& log() { return *_QBExtensionsLog(); }

// A statement in use: a one-off one, finalised when it ends, or one of the
// database's prepared statements (made on first use), reset and cleared of
// its bindings when it ends.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : owned_(true) { prepare(db, sql, &statement_); }
  Statement(sqlite3* db, const char* sql, sqlite3_stmt** cache) : owned_(false) {
    // A failed prepare leaves the cache null, so the next use tries again.
    if (!*cache) prepare(db, sql, cache);
    statement_ = *cache;
  }
  // Finalising null does nothing, so a one-off statement that failed to prepare needs no check.
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(statement_);
    } else if (statement_) {
      // A read that stopped at its row would otherwise keep its read transaction open. The reset
      // does not clear bindings, hence the second call.
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  // A copy would finalise or reset the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const noexcept { return statement_ != nullptr; }
  sqlite3_stmt* get() const noexcept { return statement_; }
  void bindText(int index, KRStringRef text) {
    const std::string_view bytes = kr::utf8(text);
    // The length is in bytes, not characters, and SQLITE_TRANSIENT makes SQLite copy the text, so
    // the view need not outlive this call. Indexes start at 1.
    sqlite3_bind_text(statement_, index, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
  }

 private:
  static void prepare(sqlite3* db, const char* sql, sqlite3_stmt** out) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) != SQLITE_OK) {
      QB_LOG_ERROR(log(), "Failed to execute statement: %s\n", sqlite3_errmsg(db));
      sqlite3_finalize(*out);
      *out = nullptr;
    }
  }
  sqlite3_stmt* statement_ = nullptr;
  bool owned_;
};

// The error of a failed change, with the message as its debug description.
kr::Ref<const RZError> changeError(sqlite3* db, int result, const std::string& message) {
  return settings::statusError(result == SQLITE_READONLY ? kQBPermissionErr : kQBDataErr, __PRETTY_FUNCTION__,
                               __LINE__, message.c_str());
}

// The format must take a long long and then a string, in that order. Text beyond 511 bytes is cut
// off.
std::string formatted(const char* format, long long number, const char* text) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, number, text);
  return buffer;
}

// Steps a change: true when it is done; otherwise logs the message (made of
// the format, the number and SQLite's message) and answers false with it.
QB_NODISCARD bool stepChange(sqlite3* db, sqlite3_stmt* statement, const char* format, long long number,
                kr::Ref<const RZError>* error) {
  const int result = sqlite3_step(statement);
  if (result == SQLITE_DONE) return true;
  // The message is copied at once, because SQLite's text belongs to the connection and a later
  // call on it may replace it.
  const std::string message = formatted(format, number, sqlite3_errmsg(db));
  QB_LOG_ERROR(log(), "%{public}s", message.c_str());
  if (error) *error = changeError(db, result, message);
  return false;
}

}  // namespace

std::unique_ptr<ElectionDatabase> ElectionDatabase::open(const std::string& path, Mode mode, bool* created,
                                                         kr::Ref<const RZError>* error) {
  struct stat st {};
  // Has to come before the open, which may create the file. lstat looks at a link itself, so a
  // dangling link counts as existing, and SQLITE_OPEN_NOFOLLOW then refuses to open it.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (created) *created = !existed;
  const int flags = (mode == Mode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (result != SQLITE_OK) {
    QB_LOG_ERROR(log(), "SQLite result: %d error: '%s'", result, db ? sqlite3_errmsg(db) : sqlite3_errstr(result));
    if (error)
      *error = settings::statusError(kQBDataUnavailableErr, __PRETTY_FUNCTION__, __LINE__,
                                     db ? sqlite3_errmsg(db) : sqlite3_errstr(result));
    // A failed open can still hand back a handle that must be closed, and not before its error
    // text has been read.
    sqlite3_close(db);
    return nullptr;
  }
  // From here the object owns the handle, so a failed check closes it through the destructor.
  std::unique_ptr<ElectionDatabase> database(new ElectionDatabase(db));
  if (!database->checkUsable(error)) return nullptr;
  // Write-ahead logging: a read takes no file lock and a change syncs one
  // file once, and readers of other connections still see the last commit.
  if (mode == Mode::readWrite) sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  return database;
}

// The database belongs to this connection alone, starts empty and is gone when the object ends.
std::unique_ptr<ElectionDatabase> ElectionDatabase::openInMemory() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<ElectionDatabase> database(new ElectionDatabase(db));
  return database->checkUsable(nullptr) ? std::move(database) : nullptr;
}

ElectionDatabase::~ElectionDatabase() {
  // Statements go first: sqlite3_close refuses with SQLITE_BUSY while one is left, and the
  // connection would stay open. Entries never prepared are null and are ignored.
  for (sqlite3_stmt* statement : prepared_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

bool ElectionDatabase::checkUsable(kr::Ref<const RZError>* error) {
  // A damaged file or one that is no database shows at its first read.
  Statement check(db_, "SELECT count(*) FROM sqlite_master");
  // A count gives one row even for an empty database, so anything but SQLITE_ROW is a failure. The
  // damage may already show while preparing, in which case the connection's error code stands in
  // for the step's result.
  const int result = check ? sqlite3_step(check.get()) : sqlite3_errcode(db_);
  if (result != SQLITE_ROW) {
    QB_LOG_ERROR(log(), "The elections database cannot be used; it is left as it is. SQLite result: %d error: '%s'",
                 result, sqlite3_errmsg(db_));
    if (error) *error = settings::statusError(kQBDataErr, __PRETTY_FUNCTION__, __LINE__, sqlite3_errmsg(db_));
    return false;
  }
  // The update trigger writes the table it watches: recursive triggers
  // would make every update loop.
  Statement recursive(db_, "PRAGMA recursive_triggers");
  // The setting belongs to the connection and is not stored in the file, so it is checked at every
  // open.
  if (recursive && sqlite3_step(recursive.get()) == SQLITE_ROW && sqlite3_column_int(recursive.get(), 0) != 0)
    sqlite3_exec(db_, "PRAGMA recursive_triggers = OFF", nullptr, nullptr, nullptr);
  return true;
}

bool ElectionDatabase::initialize(kr::Ref<const RZError>* error) {
  char* message = nullptr;
  const int result = sqlite3_exec(db_, kSchema, nullptr, nullptr, &message);
  if (result == SQLITE_OK) return true;
  QB_LOG_ERROR(log(), "SQLite result: %d error: '%s'", result, message ? message : sqlite3_errstr(result));
  if (error) *error = settings::statusError(kQBDataErr, __PRETTY_FUNCTION__, __LINE__, message ? message : "");
  // SQLite allocated the message, so it is released with sqlite3_free, after the log and the error
  // have used it.
  sqlite3_free(message);
  return false;
}

// Gives 0 for a null identifier, for one without a row and for a failed read alike; of these, a
// missing row is not logged as an error.
uint8_t ElectionDatabase::userElection(KRStringRef identifier) {
  Statement read(db_, kRead, &prepared_[kReadStatement]);
  if (!read || !identifier) return 0;
  read.bindText(1, identifier);
  uint8_t election = 0;
  const int result = sqlite3_step(read.get());
  if (result == SQLITE_ROW)
    election = static_cast<uint8_t>(sqlite3_column_int64(read.get(), 0));
  else if (result != SQLITE_DONE)
    QB_LOG_ERROR(log(), "Failed to execute statement: %s\n", sqlite3_errmsg(db_));
  QB_LOG_DEBUG(log(), "Identifier: '%@' user election: %d", identifier, int(election));
  return election;
}

bool ElectionDatabase::setUserElection(uint8_t election, KRStringRef identifier, kr::Ref<const RZError>* error) {
  Statement write(db_, kWrite, &prepared_[kWriteStatement]);
  // Checked before binding, since the statement is null when it could not be prepared.
  if (!write || !identifier) {
    if (error) *error = settings::statusError(kQBDataErr, __PRETTY_FUNCTION__, __LINE__, sqlite3_errmsg(db_));
    return false;
  }
  write.bindText(1, identifier);
  sqlite3_bind_int(write.get(), 2, election);
  return stepChange(db_, write.get(), "failed to set user election to '%lld' for extension record: %s", election, error);
}

bool ElectionDatabase::resetUserElections(kr::Ref<const RZError>* error) {
  Statement reset(db_, kReset, &prepared_[kResetStatement]);
  // SQLITE_DONE also comes back when no row was affected, so resetting an empty table succeeds.
  const int result = reset ? sqlite3_step(reset.get()) : sqlite3_errcode(db_);
  if (result == SQLITE_DONE) return true;
  QB_LOG_ERROR(log(), "failed to reset user election: %{public}s", sqlite3_errmsg(db_));
  if (error) *error = changeError(db_, result, "failed to reset user election");
  return false;
}

bool ElectionDatabase::importLegacyElection(KRStringRef identifier, int64_t election, double modificationTime,
                                            kr::Ref<const RZError>* error) {
  Statement insert(db_, kLegacyImport, &prepared_[kLegacyImportStatement]);
  if (!insert || !identifier) return false;
  insert.bindText(1, identifier);
  sqlite3_bind_int64(insert.get(), 2, election);
  // The fraction is dropped: 1234.75 is stored as 1234.0.
  sqlite3_bind_double(insert.get(), 3, std::trunc(modificationTime));
  return stepChange(db_, insert.get(), "failed to import user elcection '%lld' for extension record: %s", election,
                    error);
}

size_t ElectionDatabase::importLegacyAnnotations(KRDictionaryRef annotations, double modificationTime) {
  std::optional<int64_t> version =
      settings::integerValue(annotations ? KRDictionaryGetValue(annotations, KRSTR("version")) : nullptr);
  // Another version, or none, is logged and the import goes on with whatever data it finds.
  if (!version || *version != 16) QB_LOG_ERROR(log(), "Unexpected version");
  size_t imported = 0;
  KRDictionaryRef data = settings::asDictionary(annotations ? KRDictionaryGetValue(annotations, KRSTR("data")) : nullptr);
  KRDictionaryApplyBlock(data, [&](const void* key, const void* value) {
    KRStringRef identifier = settings::asString(key);
    if (!identifier) return true;
    KRDictionaryRef entry = settings::asDictionary(value);
    std::optional<int64_t> number = settings::integerValue(entry ? KRDictionaryGetValue(entry, KRSTR("election")) : nullptr);
    // The number is cut to its low byte and then limited to 0, 1 and 2: 2 stays 2, while 7 and a
    // missing number both become 0. The entry is still imported.
    int64_t election = number ? static_cast<uint8_t>(*number) : 0;
    if (election >= 3) election = 0;
    // A row that fails is logged but does not stop the others. The result counts the rows that
    // went in, so it can be smaller than the number of entries.
    if (importLegacyElection(identifier, election, modificationTime, nullptr)) ++imported;
    return true;
  });
  return imported;
}

}  // namespace Quaybell
