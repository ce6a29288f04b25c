// The install machinery's database: installed items, the step log, the
// install data of wrapped bundles.
#include "System/InstallMachinery.h"

#include "System/LazySQLite.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPOSIXErrno.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"

namespace {

// Keeps an SQLite database with one table of installed items and one of logged steps. Readers turn
// item rows into dictionaries through one shared column table, and leave out a value whose stored
// type is not the expected one. No connection is kept between calls: each operation opens the
// file, does its work and closes it. A read-only open requires a regular file owned by root that
// group and others cannot write, while a read-write open creates the file and its tables. A
// missing database is reported to readers as the machinery being unavailable.
constexpr const char* kDatabasePath = "/private/var/db/Deployra/InstalledItems.sqlite3";
// Already a platform code, so it goes to posixError as it is, while errno values pass through
// posixErrorFromLinuxErrno first.
constexpr int kPOSIXNotImplemented = 78;

// The columns of an item row, with the key each one stands for and the SQLite
// type its value must have to count.
enum class Kind { text, boolean, integer, plist };
struct Column {
  const char* name;
  const char* key;
  Kind kind;
};
// The order here is the order of the SELECT list, and itemOfRow uses the position as the column
// index. A new entry must also be named in kSchema and in Writer::add; a table that already exists
// is not altered by CREATE TABLE IF NOT EXISTS.
constexpr Column kColumns[] = {
    {"application_type", "ApplicationType", Kind::text},
    {"bundle_identifier", "KRBundleIdentifier", Kind::text},
    {"path", "Path", Kind::text},
    {"is_placeholder", "IsPlaceholder", Kind::boolean},
    {"parallel_placeholder_path", "ParallelPlaceholderPath", Kind::text},
    {"plugin_owner_bundle_id", "PluginOwnerBundleID", Kind::text},
    {"install_type", "QBInstallType", Kind::integer},
    {"placeholder_failure_reason", "PlaceholderFailureReason", Kind::integer},
    {"entitlements", "Entitlements", Kind::plist},
    {"store_metadata", "StoreMetadata", Kind::plist},
};

// Item columns are declared without a type, so SQLite stores each value in the class it was given.
// The text '1' put into is_placeholder stays text, and readValue then drops it instead of reading
// it as true.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, application_type, bundle_identifier, path, "
    "is_placeholder, parallel_placeholder_path, plugin_owner_bundle_id, install_type, placeholder_failure_reason, "
    "entitlements, store_metadata);"
    "CREATE TABLE IF NOT EXISTS steps (id INTEGER PRIMARY KEY, step INTEGER, party INTEGER, phase INTEGER, "
    "success INTEGER, bundle_identifier TEXT, description TEXT);";

// sqlite3_close_v2 puts off the real close until outstanding statements are finalized. Functions
// here declare the Statement after the Database, so the statement goes first in any case.
struct CloseDatabase {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Expects a platform code, not a raw errno; callers translate before calling.
kr::Ref<const RZError> posixError(int platformCode, std::string_view text) {
  return RZError::errorWithDomain(RZPOSIXErrorDomain, platformCode, text);
}

// The machinery's database is root's and nobody else may write it.
int checkOwnership(const std::string& path) {
  // stat follows symbolic links, so it is the target that is judged. Mode 0644 owned by root
  // passes; 0664 gives EPERM because of the group write bit.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH))) return EPERM;
  return 0;
}

// Opens the database read-only (or read-write, making it); errno on failure.
int open(bool writable, Database* out) {
  const std::string path = DeployraDatabasePath();
  if (!writable) {
    // A missing file yields ENOENT here, which openError turns into the unavailable error.
    if (::access(path.c_str(), F_OK) != 0) return errno;
    if (const int refused = checkOwnership(path)) return refused;
  } else {
    // A failure to make the directory is not reported here; sqlite3_open_v2 then fails on the path
    // and its result is returned.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  }
  sqlite3* raw = nullptr;
  const int flags = writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  const int result = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is owned before the result is
  // checked and gets closed on the error return.
  Database db(raw);
  if (result != SQLITE_OK) return result == SQLITE_CANTOPEN ? ENOENT : EIO;
  // Waits up to five seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  // Runs on every read-write open, so the tables exist before any statement is prepared. Mode 0644
  // has no group or other write bits, which checkOwnership would refuse on a later read.
  if (writable) {
    ::chmod(path.c_str(), 0644);
    if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return EIO;
  }
  *out = std::move(db);
  return 0;
}

// Null means the SQL did not compile, for instance because a table is absent. Only the first
// statement in the string is compiled.
Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Statement(raw);
}

std::string columnText(sqlite3_stmt* statement, int index) {
  // The text is fetched before its length, because sqlite3_column_bytes then counts the UTF-8
  // form. Using that length keeps embedded zero bytes; NULL becomes an empty string.
  const unsigned char* text = sqlite3_column_text(statement, index);
  return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, index)))
              : std::string();
}

// The value of a column as its key's type, or null.
kr::Ref<KRTypeRef> readValue(sqlite3_stmt* statement, int index, Kind kind) {
  // The stored class is read before any accessor that could convert the value, and nothing is
  // coerced: an integer in a text column gives null, not its digits.
  const int type = sqlite3_column_type(statement, index);
  switch (kind) {
    case Kind::text:
      if (type != SQLITE_TEXT) return nullptr;
      return kr::Ref<KRTypeRef>(kr::makeString(columnText(statement, index)).get());
    case Kind::boolean:
      if (type != SQLITE_INTEGER) return nullptr;
      return kr::Ref<KRTypeRef>(sqlite3_column_int64(statement, index) != 0 ? kKRBooleanTrue : kKRBooleanFalse);
    case Kind::integer: {
      if (type != SQLITE_INTEGER) return nullptr;
      const int64_t value = sqlite3_column_int64(statement, index);
      return kr::adopt(static_cast<KRTypeRef>(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
    }
    case Kind::plist: {
      if (type != SQLITE_BLOB) return nullptr;
      const void* bytes = sqlite3_column_blob(statement, index);
      const int length = sqlite3_column_bytes(statement, index);
      // A zero-length blob counts as no value and never reaches the property list parser.
      if (!bytes || length <= 0) return nullptr;
      kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, static_cast<const uint8_t*>(bytes), length));
      kr::Ref<KRTypeRef> value = kr::adopt(static_cast<KRTypeRef>(
          KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr)));
      // Bytes that do not parse, or whose root is something other than a dictionary, such as an
      // array, are treated as absent.
      if (!value || KRGetTypeID(value.get()) != KRDictionaryGetTypeID()) return nullptr;
      return value;
    }
  }
  return nullptr;
}

// Ends after the table name, so callers append their own WHERE or ORDER BY, starting with a space.
std::string selectColumns() {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < std::size(kColumns); ++i) sql += std::string(i ? ", " : "") + kColumns[i].name;
  return sql + " FROM items";
}

// Must be given a statement built from selectColumns and standing on a row. A value that readValue
// rejects leaves its key out, so a row of NULLs becomes an empty dictionary.
kr::Ref<KRDictionaryRef> itemOfRow(sqlite3_stmt* statement) {
  kr::Ref<KRMutableDictionaryRef> item = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    kr::Ref<KRTypeRef> value = readValue(statement, int(i), kColumns[i].kind);
    if (value) KRDictionarySetValue(item.get(), kr::constantString(kColumns[i].key), value.get());
  }
  return kr::Ref<KRDictionaryRef>(item.get());
}

kr::Ref<const RZError> unavailable() {
  return posixError(kPOSIXNotImplemented, "the install machinery is not available");
}

// ENOENT covers both a missing file and SQLite's "cannot open" result. Other codes, such as EPERM
// from the ownership check, get the general read error.
kr::Ref<const RZError> openError(int error) {
  return error == ENOENT ? unavailable()
                         : posixError(kr::posixErrorFromLinuxErrno(error), "the install database cannot be read");
}

// Parameter indexes start at 1, and SQLite treats an unbound parameter as NULL. An absent text is
// therefore stored as NULL, while a present but empty one is stored as empty text and comes back
// as a key. SQLITE_TRANSIENT makes SQLite take its own copy.
void bindOptionalText(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
  if (text) sqlite3_bind_text(statement, index, text->c_str(), int(text->size()), SQLITE_TRANSIENT);
}
void bindOptionalInteger(sqlite3_stmt* statement, int index, const std::optional<int64_t>& value) {
  if (value) sqlite3_bind_int64(statement, index, *value);
}
// Empty bytes are left unbound, so the column holds NULL and the key is missing on reading.
void bindBytes(sqlite3_stmt* statement, int index, const std::string& bytes) {
  if (!bytes.empty()) sqlite3_bind_blob(statement, index, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
}

// Runs one statement on its own read-write connection, creating the database if needed. Returns 0
// or an errno value: EINVAL when the SQL does not compile, EIO when the step does not finish.
// Since each call commits by itself, two calls in a row are not one transaction.
int execute(const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind = {}) {
  Database db;
  if (const int error = open(true, &db)) return error;
  Statement statement = prepare(db.get(), sql);
  if (!statement) return EINVAL;
  if (bind) bind(statement.get());
  return sqlite3_step(statement.get()) == SQLITE_DONE ? 0 : EIO;
}

}  // namespace

std::string DeployraDatabasePath() { return kr::places::rooted(kDatabasePath); }

// Tells only that the file exists; the ownership check comes when it is opened or logged to.
bool DeployraIsAvailable() { return ::access(DeployraDatabasePath().c_str(), F_OK) == 0; }

// If opening fails, the block is not called. If reading stops partway, the block still gets the
// rows read so far and the error is returned afterwards, so callers must check the result before
// relying on the items being complete.
kr::Ref<const RZError> DeployraEnumerateAllInstalledItemDictionaries(KRDictionaryRef, const DeployraItemBlock& block) {
  // The rows are read first and the database closed before the block runs:
  // the block may log steps, which write the same database.
  std::vector<kr::Ref<KRDictionaryRef>> items;
  kr::Ref<const RZError> failed;
  {
    Database db;
    if (const int error = open(false, &db)) return openError(error);
    Statement statement = prepare(db.get(), selectColumns() + " ORDER BY id");
    // A statement that failed to compile enters the loop as SQLITE_ERROR and so takes the same
    // failure path as a bad step.
    for (int step = statement ? sqlite3_step(statement.get()) : SQLITE_ERROR; step != SQLITE_DONE;
         step = sqlite3_step(statement.get())) {
      if (step != SQLITE_ROW) {
        failed = posixError(kr::posixErrorFromLinuxErrno(EIO), "the install database cannot be read");
        break;
      }
      items.push_back(itemOfRow(statement.get()));
    }
  }
  if (block)
    for (const kr::Ref<KRDictionaryRef>& item : items) block(item.get(), nullptr);
  return failed;
}

// Filters the full enumeration in memory for items that have the identifier or are plug-ins owned
// by it. With an app "a.b" and a plug-in whose owner is "a.b", both land under "Items". Null with
// no error means nothing matched; null with an error means the lookup failed.
kr::Ref<KRDictionaryRef> DeployraCopyContainerizedAppInfoForQuaybell(KRStringRef bundleID, KRDictionaryRef,
                                                                     kr::Ref<const RZError>* error) {
  if (error) *error = nullptr;
  if (!bundleID) {
    if (error) *error = posixError(kr::posixErrorFromLinuxErrno(EINVAL), "no bundle identifier");
    return nullptr;
  }
  kr::Ref<KRMutableArrayRef> matching = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  const auto names = [bundleID](KRDictionaryRef item, const char* key) {
    const void* value = KRDictionaryGetValue(item, kr::constantString(key));
    // The type is checked before the cast, as the comparison needs a string.
    return value && KRGetTypeID(value) == KRStringGetTypeID() &&
           KRStringCompare(static_cast<KRStringRef>(value), bundleID, 0) == kKRCompareEqualTo;
  };
  kr::Ref<const RZError> failed = DeployraEnumerateAllInstalledItemDictionaries(
      nullptr, [&](KRDictionaryRef item, const RZError*) {
        if (item && (names(item, "KRBundleIdentifier") || names(item, "PluginOwnerBundleID")))
          KRArrayAppendValue(matching.get(), item);
      });
  // Matches gathered before a read failure are dropped, so a partial list is not passed off as the
  // whole.
  if (failed) {
    if (error) *error = std::move(failed);
    return nullptr;
  }
  if (KRArrayGetCount(matching.get()) == 0) return nullptr;
  const void* keys[] = {kr::constantString("Items")};
  const void* values[] = {matching.get()};
  return kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                      &kKRTypeDictionaryValueCallBacks));
}

bool DQTransactionLog::logStep(uint32_t step, uint32_t party, uint32_t phase, bool success,
                               KRStringRef bundleIdentifier, KRStringRef description) {
  // All three checks come before execute, whose read-write open would otherwise create the
  // database. Logging therefore works only for root and only on a file that is already there with
  // the right owner and mode.
  if (::geteuid() != 0 || !DeployraIsAvailable() || checkOwnership(DeployraDatabasePath()) != 0) return false;
  const std::string identifier(kr::utf8(bundleIdentifier));
  const std::string text(kr::utf8(description));
  return execute("INSERT INTO steps (step, party, phase, success, bundle_identifier, description) "
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 [&](sqlite3_stmt* statement) {
                   // Bound as 64-bit, so an unsigned value above 2147483647 stays positive;
                   // Writer::steps narrows it back.
                   sqlite3_bind_int64(statement, 1, step);
                   sqlite3_bind_int64(statement, 2, party);
                   sqlite3_bind_int64(statement, 3, phase);
                   sqlite3_bind_int64(statement, 4, success ? 1 : 0);
                   if (bundleIdentifier)
                     sqlite3_bind_text(statement, 5, identifier.c_str(), int(identifier.size()), SQLITE_TRANSIENT);
                   if (description) sqlite3_bind_text(statement, 6, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
                 }) == 0;
}

// Needs an exact match of both path and identifier. Unlike the lookup by bundle identifier above,
// finding nothing is an ENOENT error here, and *error is written only on failure.
kr::Ref<KRDictionaryRef> HZVWorkspace::infoForQuaybellWithWrapperURL(KRURLRef wrapperURL, KRStringRef bundleIdentifier,
                                                                      kr::Ref<const RZError>* error) {
  const auto fail = [&](kr::Ref<const RZError> made) {
    if (error) *error = std::move(made);
    return kr::Ref<KRDictionaryRef>();
  };
  kr::Ref<KRStringRef> path =
      wrapperURL ? kr::adopt(KRURLCopyFileSystemPath(wrapperURL, kKRURLPOSIXPathStyle)) : nullptr;
  if (!path || !bundleIdentifier) return fail(posixError(kr::posixErrorFromLinuxErrno(EINVAL), "no wrapper or identifier"));
  Database db;
  if (const int opened = open(false, &db)) return fail(openError(opened));
  // The highest id wins: if rows 3 and 7 share path and identifier, row 7 is returned.
  Statement statement = prepare(db.get(), selectColumns() + " WHERE path = ? AND bundle_identifier = ? ORDER BY id DESC LIMIT 1");
  if (!statement) return fail(posixError(kr::posixErrorFromLinuxErrno(EIO), "the install database cannot be read"));
  const std::string wrapper(kr::utf8(path.get())), identifier(kr::utf8(bundleIdentifier));
  sqlite3_bind_text(statement.get(), 1, wrapper.c_str(), int(wrapper.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement.get(), 2, identifier.c_str(), int(identifier.size()), SQLITE_TRANSIENT);
  const int step = sqlite3_step(statement.get());
  // The dictionary is built while the statement still stands on the row, before the statement and
  // database are released.
  if (step == SQLITE_ROW) return itemOfRow(statement.get());
  if (step == SQLITE_DONE) return fail(posixError(kr::posixErrorFromLinuxErrno(ENOENT), "no installed item at the wrapper"));
  return fail(posixError(kr::posixErrorFromLinuxErrno(EIO), "the install database cannot be read"));
}

namespace sys::installmachinery {

// Opening read-write does all the work of making the file and tables; the connection closes on
// return.
int Writer::create() {
  Database db;
  return open(true, &db);
}

// The bind numbers follow the column list in the SQL, so the two must change together.
int Writer::add(const InstalledItem& item) {
  return execute(
      "INSERT INTO items (application_type, bundle_identifier, path, is_placeholder, parallel_placeholder_path, "
      "plugin_owner_bundle_id, install_type, placeholder_failure_reason, entitlements, store_metadata) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      [&](sqlite3_stmt* statement) {
        bindOptionalText(statement, 1, item.applicationType);
        bindOptionalText(statement, 2, item.bundleIdentifier);
        bindOptionalText(statement, 3, item.path);
        // A known false is stored as 0 and an unknown value as NULL, so readers can tell them
        // apart.
        if (item.isPlaceholder) sqlite3_bind_int64(statement, 4, *item.isPlaceholder ? 1 : 0);
        bindOptionalText(statement, 5, item.parallelPlaceholderPath);
        bindOptionalText(statement, 6, item.pluginOwnerBundleID);
        bindOptionalInteger(statement, 7, item.installType);
        bindOptionalInteger(statement, 8, item.placeholderFailureReason);
        bindBytes(statement, 9, item.entitlements);
        bindBytes(statement, 10, item.storeMetadata);
      });
}

// Each literal goes into the SQL as it stands, so text must arrive already quoted. The pairs path
// with '/a' and install_type with 1 give "(path, install_type) VALUES ('/a', 1)". This allows a
// value of a class that readValue rejects.
int Writer::addRaw(const std::vector<std::pair<std::string, std::string>>& columnsAndLiterals) {
  // SQLite has no form with empty column and value lists, so a row of NULLs needs DEFAULT VALUES.
  if (columnsAndLiterals.empty()) return execute("INSERT INTO items DEFAULT VALUES");
  std::string names, literals;
  for (const auto& [column, literal] : columnsAndLiterals) {
    bool known = false;
    for (const Column& c : kColumns) known = known || column == c.name;
    // One unknown column rejects the whole row before the database is opened.
    if (!known) return EINVAL;
    names += (names.empty() ? "" : ", ") + column;
    literals += (literals.empty() ? "" : ", ") + literal;
  }
  return execute("INSERT INTO items (" + names + ") VALUES (" + literals + ")");
}

std::vector<std::string> Writer::columns() {
  std::vector<std::string> out;
  for (const Column& c : kColumns) out.push_back(c.name);
  return out;
}

// Deletes every row with this identifier; matching none still counts as success.
int Writer::remove(const std::string& bundleIdentifier) {
  return execute("DELETE FROM items WHERE bundle_identifier = ?", [&](sqlite3_stmt* statement) {
    sqlite3_bind_text(statement, 1, bundleIdentifier.c_str(), int(bundleIdentifier.size()), SQLITE_TRANSIENT);
  });
}

// If deleting the items fails, the steps are left alone. If only the second delete fails, the
// items are already gone.
int Writer::clear() {
  const int items = execute("DELETE FROM items");
  return items ? items : execute("DELETE FROM steps");
}

// Returns steps in id order. A failed open gives an empty list, and a read error ends it early, so
// neither can be told from a short log.
std::vector<LoggedStep> Writer::steps() {
  std::vector<LoggedStep> out;
  Database db;
  if (open(false, &db) != 0) return out;
  Statement statement =
      prepare(db.get(), "SELECT step, party, phase, success, bundle_identifier, description FROM steps ORDER BY id");
  while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
    LoggedStep row;
    row.step = uint32_t(sqlite3_column_int64(statement.get(), 0));
    row.party = uint32_t(sqlite3_column_int64(statement.get(), 1));
    row.phase = uint32_t(sqlite3_column_int64(statement.get(), 2));
    row.success = sqlite3_column_int64(statement.get(), 3) != 0;
    row.bundleIdentifier = columnText(statement.get(), 4);
    // A NULL identifier reads as empty text, but a NULL description leaves the field as LoggedStep
    // initialises it.
    if (sqlite3_column_type(statement.get(), 5) == SQLITE_TEXT) row.description = columnText(statement.get(), 5);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace sys::installmachinery
