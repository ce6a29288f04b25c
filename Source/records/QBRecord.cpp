// The record base: attaching, the cached getter, guarded operations,
// detaching, persistent identifiers, coding and copying.
#include "Quaybell/records/QBRecord.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <span>
#include <unordered_map>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Log/CrashReport.h"
#include "Ostrabase/RZWeak.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBAssertions.h"
#include "base/QBImmortal.h"
#include "base/QBSecureCoding.h"
#include "database/QBDatabaseContext.h"
#include "records/QBRecordClassSupport.h"
#include "tables/QBRecordServices.h"
#include "tables/QBVisualizerServices.h"
#include "database/QBDatabaseVisualization.h"
#include "records/QBBodies.h"

// Backs an object that names one unit of a store by table ID and unit ID and caches property
// values under their getter's selector. While context_.db is set, reads go through withUnit, which
// fetches the unit's bytes and passes them to a block. Detaching caches the persistent identifier,
// runs the subclass hook and then clears db, after which the cache is what still answers. Encoding
// resolves the properties and archives the cache, and decoding refills it. One recursive property
// lock covers the caches, the content counters and the class registry, and a class must be
// registered there before a persistent identifier can be turned back into a record of it.
RZ_REGISTER_CLASS(QBRecord, RZObject);
RZ_REGISTER_CLASS(__QBRECORD_NULL_PLACEHOLDER__, RZObject);

using namespace Quaybell;

namespace {

const Log::Handle& log() { return *_QBRecordLog(); }

// Doubles as the cache key for the persistent identifier; the static makes the name lookup happen
// once.
const RZSelector& persistentIdentifierGetter() {
  static const RZSelector getter = RZSelector::named("persistentIdentifier");
  return getter;
}

// A row with a null table can be found by class but not by table: findSubclassForTable compares
// against real schema members, while the initializer lookup ignores this field.
struct TableClass {
  // A pointer to the schema member, not a table number, because the number is read from the schema
  // of whichever database is open at lookup time.
  VXStoreTableID QBSchema::*table;
  const RZClass* cls;
  Record::PersistentIdentifierInitializer initializer;
};

// The registered record classes and the coding classes made per class; both
// under propertyLock.
struct Registry {
  // Rows are appended without checking for duplicates. The table lookup returns the first matching
  // row and the initializer lookup keeps the last one, so registering a class twice replaces its
  // initializer but does not change which class a table answers.
  std::vector<TableClass> tables;
  // An entry is filled once and not replaced, so the unretained set handed out by
  // _propertyClassesForCoding stays valid.
  std::unordered_map<const RZClass*, kr::Ref<KRSetRef>> codingClasses;
};
// Constant initialization means that a class registering itself from another source's static
// initializer does not depend on initialization order.
constinit Immortal<Registry> gRegistry;

// It has to be recursive because guarded methods call each other: endContentAccess still holds it
// when discardContentIfPossible takes it again.
constinit Immortal<dispatch::RecursiveLock> gPropertyLock;

// The record base's answers to the tables' contract; the entries other
// record classes answer are kept as installed.
void installRecordServices() {
  // Starts from the table already installed and overwrites two entries, since installing a fresh
  // one would wipe the answers set by others.
  RecordServices bodies = Hooks<RecordServices>::get();
  bodies.QBRecord_persistentIdentifier = [](const RZObject* object) -> KRDataRef {
    if (!object || !rz::isKindOf(object, QBRecord::staticClass())) return nullptr;
    // The reference is given up rather than released, so the caller owns the returned data.
    return static_cast<const QBRecord*>(object)->persistentIdentifier().leak();
  };
  // A null object, an object of another class or an empty block is ignored without a log. The
  // table ID is dropped, and the block must cope with null bytes, which withUnit passes when the
  // unit is gone.
  bodies.QBRecord_performBlockWithContext = [](const RZObject* object, const RecordServices::Block& block) {
    if (!object || !rz::isKindOf(object, QBRecord::staticClass()) || !block) return;
    static_cast<const QBRecord*>(object)->_performBlockWithContext(
        [&](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) { block(context, unit, bytes); });
  };
  (void)Hooks<RecordServices>::install(bodies);
}

kr::Ref<KRStringRef> format(KRStringRef format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The Create call returns an owned reference, so it is adopted rather than retained a second
  // time.
  kr::Ref<KRStringRef> text = kr::adopt(KRStringCreateWithFormatAndArguments(nullptr, nullptr, format, arguments));
  va_end(arguments);
  return text;
}

}  // namespace

namespace Quaybell::Record {

dispatch::RecursiveLock& propertyLock() { return gPropertyLock.get(); }

void registerTableClass(VXStoreTableID QBSchema::*table, const RZClass* cls,
                        PersistentIdentifierInitializer initializer) {
  std::lock_guard<dispatch::RecursiveLock> guard(propertyLock());
  gRegistry->tables.push_back({table, cls, initializer});
}

// Serves classes without a table of their own: the row lets an identifier be opened as this class
// by name, but the class is not chosen from a table ID.
void registerPersistentIdentifierInitializer(const RZClass* cls, PersistentIdentifierInitializer initializer) {
  std::lock_guard<dispatch::RecursiveLock> guard(propertyLock());
  gRegistry->tables.push_back({nullptr, cls, initializer});
}

// Turns a table number into a record class in two steps: find which schema member holds the
// number, then find the row registered for that member. Zero is refused up front, because it would
// otherwise match a schema member that holds 0.
const RZClass* findSubclassForTable(QBContext* context, VXStoreTableID table) {
  if (!context || !context->db || !table) return nullptr;
  const QBSchema& schema = *context->db->schema();
  // The tables in the order they are compared; each answers the class that
  // registered it.
  static constexpr VXStoreTableID QBSchema::*kOrder[] = {
      &QBSchema::bundleTable,         &QBSchema::pluginTable,          &QBSchema::utypeTable,
      &QBSchema::claimTable,          &QBSchema::extensionPointTable,  &QBSchema::localizedStringTable,
      &QBSchema::serviceTable,
  };
  std::lock_guard<dispatch::RecursiveLock> guard(propertyLock());
  for (VXStoreTableID QBSchema::*candidate : kOrder) {
    // If the number equals schema.claimTable, for example, the bundle, plugin and utype members
    // are passed over and the registry is then searched for &QBSchema::claimTable.
    if (schema.*candidate != table) continue;
    for (const TableClass& entry : gRegistry->tables)
      if (entry.table == candidate) return entry.cls;
    // The first member holding the number decides; with no class registered for it, later members
    // are not tried.
    return nullptr;
  }
  return nullptr;
}

const __QBRECORD_NULL_PLACEHOLDER__* getNullPlaceholder() { return __QBRECORD_NULL_PLACEHOLDER__::shared(); }

// The caller must already hold the record locks and know that the record is attached, because
// withUnit dereferences context_.db without testing it.
void performWithContextNoLockOrCheck(const QBRecord& record, QBRecordUnitBlock block) { record.withUnit(block); }

// Reads the unit from bytes 4 to 7 and the table from bytes 8 to 11, in host byte order, so the
// caller must pass at least 12 bytes. The result says whether the store has such a unit.
bool persistentIdentifierNamesUnit(QBContext* context, const uint8_t* bytes, VXStoreTableID* outTable,
                                   VXStoreUnitID* outUnit) {
  uint32_t unit = 0;
  uint32_t table = 0;
  // Copied out rather than read through a cast pointer, since the identifier's bytes need not be
  // aligned for a 32-bit integer.
  std::memcpy(&unit, bytes + 4, sizeof unit);
  std::memcpy(&table, bytes + 8, sizeof table);
  // The outputs are written before the checks, so they hold the claimed IDs even when the answer
  // is false; unitOfIdentifierInTable relies on this for its log message.
  if (outTable) *outTable = table;
  if (outUnit) *outUnit = unit;
  if (!context || !context->db || !unit) return false;
  uint32_t length = 0;
  return VXStoreGetUnit(context->db->store(), table, unit, &length) != nullptr;
}

// Adds a table check to persistentIdentifierNamesUnit, so that an identifier for a plugin, say, is
// not opened as a bundle. outUnit is filled in even on failure, so callers must go by the return
// value.
bool unitOfIdentifierInTable(QBContext* context, const uint8_t* bytes, VXStoreTableID QBSchema::*table,
                             const char* recordName, VXStoreUnitID* outUnit) {
  VXStoreTableID named = 0;
  const bool exists = persistentIdentifierNamesUnit(context, bytes, &named, outUnit);
  // The context is tested again because a false result from the call above does not say why, and
  // the schema is read through it here.
  if (!context || !context->db || named != context->db->schema()->*table) {
    QB_LOG_ERROR(log(), "%s record identifier names table 0x%llx, not the class's table.", recordName,
                 static_cast<unsigned long long>(named));
    return false;
  }
  // The right table with a missing unit ends here as false, without a log line.
  return exists;
}

}  // namespace Quaybell::Record

// ---- Construction -----------------------------------------------------------------------

QBRecord::QBRecord(QBContext* context, VXStoreTableID table, VXStoreUnitID unit)
    : context_{context ? context->db : nullptr}, unitID_(unit), tableID_(table) {
  // Without a database there is no unit to read, so the store is left alone.
  if (!context_.db) return;
  // The same lock as in withUnit, held until the identity has been copied out of the unit's bytes.
  dispatch::RecursiveLock* noServer = _QBDatabaseGetNoServerLock();
  if (noServer) noServer->lock();
  uint32_t length = 0;
  // A missing unit gives null bytes and so identity 0, which switches off the comparison in
  // withUnit.
  identity_ = unitIdentity(VXStoreGetUnit(context_.db->store(), tableID_, unitID_, &length));
  if (noServer) noServer->unlock();
}

// Gives a value that tells the unit the record was made for from a later one under the same unit
// ID: the sequence number for bundles, the uuid string ID for plugins. Other tables give 0,
// meaning no identity to compare. tableID_ decides how the bytes are read, so both must belong to
// the same unit.
uint64_t QBRecord::unitIdentity(const void* bytes) const {
  if (!bytes || !context_.db) return 0;
  const QBSchema& schema = *context_.db->schema();
  uint64_t identity = 0;
  if (tableID_ == schema.bundleTable) {
    std::memcpy(&identity, static_cast<const uint8_t*>(bytes) + offsetof(QBBundleData, sequenceNumber),
                sizeof(uint64_t));
  } else if (tableID_ == schema.pluginTable) {
    VXStringID uuid = 0;
    std::memcpy(&uuid, static_cast<const uint8_t*>(bytes) + offsetof(QBPluginData, uuid), sizeof uuid);
    // The string ID is widened so that both tables share one 64-bit field.
    identity = uuid;
  }
  return identity;
}

// The flag keeps later reads quiet: with no database they return nothing instead of logging a
// detached access.
QBRecord::QBRecord(Invalid) : intentionallyInvalid_(true) {}

// Leaves a record without a database for decodeRecordBase to fill, so it behaves as a detached
// one.
QBRecord::QBRecord(Decoded) {}

QBRecord::~QBRecord() = default;

// The answer can be out of date once the lock is released. Code that acts on it should use
// _ifAttached, which tests and runs under the same locks.
bool QBRecord::isAttached() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  return context_.db != nullptr;
}

kr::Ref<KRUUIDRef> QBRecord::databaseUUID() const {
  kr::Ref<KRDataRef> identifier = persistentIdentifier();
  // A decoded record takes its identifier from the archive, so the length is checked before the
  // UUID is read from it.
  if (!identifier || KRDataGetLength(identifier.get()) < KRIndex(kQBPersistentIdentifierSize)) return nullptr;
  return _QBPersistentIdentifierGetKnowledgeUUIDInternal(identifier.get());
}

bool QBRecord::hasDatabaseAccess() { return _QBCurrentProcessMayMapDatabase(); }

// ---- The property cache ----------------------------------------------------------------------

kr::Ref<const kr::Object> QBRecord::_resolvedPropertyValueForGetter(RZSelector getter) const {
  // With no placeholder, a property cached as null and one that was not cached both come back as
  // null.
  return _resolvedPropertyValueForGetter(getter, nullptr);
}

// Null means that nothing is cached. A property that was resolved to null gives the placeholder
// instead, so a caller passing a non-null one can tell the two apart.
kr::Ref<const kr::Object> QBRecord::_resolvedPropertyValueForGetter(RZSelector getter,
                                                                    const kr::Object* placeholder) const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  const kr::Object* cached = nullptr;
  if (!resolvedProperties_.lookup(getter, &cached)) return nullptr;
  // The reference is taken while the lock is held, so a removal on another thread cannot free the
  // value between lookup and return.
  return kr::Ref<const kr::Object>(cached ? cached : placeholder);
}

// True for a property cached as null as well, since the test is whether the key is present.
bool QBRecord::_hasResolvedPropertyValueForGetter(RZSelector getter) const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  const kr::Object* cached = nullptr;
  return resolvedProperties_.lookup(getter, &cached);
}

void QBRecord::_setResolvedPropertyValue(const kr::Object* value, RZSelector getter) const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  QB_LOG_DEBUG(log(), "Setting value of property %{public}s to %@", getter.name(), value);
  // The first value stays: setting a getter that is already cached changes nothing until
  // _removeResolvedPropertyValueForGetter has been called.
  resolvedProperties_.insertIfAbsent(getter, value);
}

void QBRecord::_removeResolvedPropertyValueForGetter(RZSelector getter) const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  QB_LOG_DEBUG(log(), "Removing value of property %{public}s", getter.name());
  resolvedProperties_.remove(getter);
}

// Logs and returns, so the caller still has to produce its own empty result. A null operation
// selects the general wording used by _performBlockWithContext.
void QBRecord::reportDetachedAccess(const char* operation) const {
  if (!operation) {
    QB_LOG_ERROR(log(),
                 "The QBRecord client attempted to perform new work after detaching from the Quaybell database. This "
                 "is a bug in the caller.\nRecord Object: %@",
                 this);
    return;
  }
  QB_LOG_ERROR(log(),
               "The QBRecord client attempted to invoke -%s after detaching from the Quaybell database. This is a "
               "bug in the caller.\nRecord Object: %@",
               operation, this);
}

void QBRecord::logInvocation(RZSelector getter) const {
  QB_LOG_DEBUG(log(),
               "Invoking selector %{public}sWithContext:tableID:unitID:unitBytes: on <%{public}@ %p> to get the value "
               "for property %{public}s",
               getter.name(), rzClass()->nameString(), static_cast<const void*>(this), getter.name());
}

// The no-server lock exists only in a process without a daemon; the lock
// analysis cannot follow a lock taken on a condition.
void QBRecord::withUnit(UnitBlock block) const QB_NO_THREAD_SAFETY_ANALYSIS {
  // The record must be attached here. Callers in this file test context_.db under the record locks
  // first.
  dispatch::RecursiveLock* noServer = _QBDatabaseGetNoServerLock();
  if (noServer) noServer->lock();
  uint32_t length = 0;
  // A record made for a bundle with sequence number 41 that now finds 42 under the same unit ID
  // gets null bytes instead of the other bundle's data.
  const void* bytes = VXStoreGetUnit(context_.db->store(), tableID_, unitID_, &length);
  // A unit that is no longer the one the record was made for reads as gone.
  if (bytes && identity_ && unitIdentity(bytes) != identity_) bytes = nullptr;
  // The block runs even when the unit is gone, so it must test bytes for null. The no-server lock,
  // where there is one, is held for the whole call, and the bytes should not be kept beyond it.
  block(&context_, tableID_, unitID_, bytes);
  if (noServer) noServer->unlock();
}

// ---- Guarded operations -----------------------------------------------------------------------

void QBRecord::_ifAttached(UnitBlock attached, const std::function<void()>& otherwise) const {
  // Kept outside the locked scope so that otherwise can run after the locks are released, whereas
  // attached runs while they are held.
  bool isAttachedNow = false;
  {
    Record::RecordLocks locks;
    isAttachedNow = context_.db != nullptr;
    if (isAttachedNow) withUnit(attached);
  }
  if (!isAttachedNow && otherwise) otherwise();
}

void QBRecord::_performBlockWithContext(UnitBlock block) const {
  // Held across both the test and the block, so the record cannot be detached between them. A
  // record that is invalid on purpose skips the block without a log.
  Record::RecordLocks locks;
  if (context_.db)
    withUnit(block);
  else if (!intentionallyInvalid_)
    reportDetachedAccess(nullptr);
}

// ---- Resolving and detaching ---------------------------------------------------------------------

const RZPropertyTable& QBRecord::_resolvingMethods() const {
  // The base has no resolvers, so _resolveAllProperties caches just the persistent identifier
  // unless a subclass supplies a table.
  static const RZPropertyTable none(nullptr, {});
  return none;
}

namespace {

// The crash-report annotation naming the property being resolved: two
// buffers per thread, written in turn, so that the one the message shows is
// never rewritten before the readers of the message have let it go.
class ResolvingAnnotation {
 public:
  // Resolving one record can resolve another on the same thread; the depth lets the outermost
  // annotation do the clearing.
  ResolvingAnnotation() noexcept { ++state().depth; }
  ~ResolvingAnnotation() {
    State& s = state();
    if (--s.depth != 0 || !s.set) return;
    s.set = false;
    // Cleared just when the message is still one of this thread's two buffers, so a message set by
    // other code since then is left alone.
    if (Log::crashReportMessage() == s.buffers[0] || Log::crashReportMessage() == s.buffers[1]) {
      Log::setCrashReportMessage(nullptr);
      Log::waitForCrashReportReaders();
    }
  }
  void name(const char* getter) noexcept {
    static constexpr char kPrefix[] = "QBRecord: resolving ";
    State& s = state();
    char* buffer = s.buffers[s.next];
    // Flips between 0 and 1, so the next name goes into the buffer that is not on display.
    s.next ^= 1;
    std::memcpy(buffer, kPrefix, sizeof kPrefix - 1);
    // The prefix has 20 characters and sizeof counts its terminator, so room is 256 - 21 = 235.
    // The longest name then ends at index 254 and the final zero goes into index 255; longer names
    // are cut.
    const size_t room = kBufferSize - sizeof kPrefix;
    const size_t length = strnlen(getter, room);
    std::memcpy(buffer + sizeof kPrefix - 1, getter, length);
    buffer[sizeof kPrefix - 1 + length] = 0;
    Log::setCrashReportMessage(buffer);
    // After this wait the readers of the previous message are done with the other buffer, which
    // the next call will overwrite.
    Log::waitForCrashReportReaders();
    // Tells the destructor that a message was published; without it there is nothing to clear.
    s.set = true;
  }

 private:
  static constexpr size_t kBufferSize = 256;
  struct State {
    char buffers[2][kBufferSize];
    int next = 0;
    int depth = 0;
    bool set = false;
  };
  static State& state() noexcept {
    static thread_local State s;
    return s;
  }
};

}  // namespace

// Fills the cache while the database can still be read, in preparation for detaching or encoding.
// A detached record returns early and keeps whatever it has cached.
void QBRecord::_resolveAllProperties() const {
  Record::RecordLocks locks;
  if (!context_.db) {
    if (!intentionallyInvalid_) QB_LOG_DEBUG(log(), "Record %{private}@ may be incomplete during encoding.", this);
    return;
  }
  const RZPropertyTable& resolvers = _resolvingMethods();
  if (!resolvers.entries().empty()) {
    // One slot more than the resolvers need, for the persistent identifier cached at the end: 4
    // resolvers reserve 5.
    resolvedProperties_.reserve(resolvers.entries().size() + 1);
    ResolvingAnnotation annotation;
    for (const RZPropertyTable::Entry& entry : resolvers.entries()) {
      annotation.name(entry.getter.name());
      entry.resolve(*this);
    }
  }
  (void)persistentIdentifier();
}

// Caches the persistent identifier but no other property, so callers that need the rest must run
// _resolveAllProperties first, as resolveAndDetach does.
void QBRecord::detach() const {
  // A shared record is refused and stays attached.
  if (shared_) {
    QB_LOG_ERROR(log(), "Attempting to detach a shared record. Please file a bug report.");
    return;
  }
  Record::RecordLocks locks;
  // Makes a second detach harmless. The identifier is fetched next because making it needs the
  // context that is about to go.
  if (!context_.db) return;
  (void)persistentIdentifier();
  // The subclass hook runs while the database is still set, so it can make its last reads; its
  // bytes may be null if the unit is gone.
  withUnit([&](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) {
    _detachFromContext(context, table, unit, bytes);
  });
  // Must come last, since both steps above work through context_.db.
  context_.db = nullptr;
}

namespace {

// Resolves every property of each record, then detaches each, in order.
template <class Records>
void resolveAndDetach(const Records& records) {
  // Two passes, so that no record in the batch is detached before the others are resolved: a
  // resolver that reaches another record of the batch still finds it attached. Null entries are
  // skipped.
  for (const auto& record : records)
    if (record) record->_resolveAllProperties();
  for (const auto& record : records)
    if (record) record->detach();
}

// On Linux the main thread's ID equals the process ID.
bool isMainThread() { return gettid() == getpid(); }

// The main thread's pool of records waiting for the pending detach block, and
// the index from which dead entries have not been compacted yet. Only the
// main thread touches them.
struct DetachPool {
  // Weak references, so waiting here does not keep a record alive; one released before the drain
  // needs no detaching.
  std::vector<RZWeak<QBRecord>> records;
  // Entries before this index have been scanned already, which keeps repeated calls from
  // rescanning the whole pool.
  size_t nilScanIndex = 0;
};
DetachPool& detachPool() {
  // Allocated once and not destroyed, so it outlives static destruction at exit.
  static DetachPool* const pool = new DetachPool();
  return *pool;
}

// Takes strong references and empties the pool before resolving. If resolving adds further
// records, they find an empty pool and schedule a new drain instead of changing the list being
// walked.
void drainDetachPool() {
  DetachPool& pool = detachPool();
  std::vector<kr::Ref<QBRecord>> live;
  live.reserve(pool.records.size());
  for (const RZWeak<QBRecord>& weak : pool.records)
    if (kr::Ref<QBRecord> record = weak.load()) live.push_back(std::move(record));
  pool.records.clear();
  pool.records.shrink_to_fit();
  pool.nilScanIndex = 0;
  resolveAndDetach(live);
}

}  // namespace

namespace Quaybell::Record {

// Must run on the main thread. The first call into an empty pool schedules one drain and later
// calls add to it. With 3 records waiting of which 1 has died, the next call keeps 2, sets
// nilScanIndex to 2 and appends its own after them.
void detachRecordsOnMainThread(const QBRecord* const* records, size_t count) {
  DetachPool& pool = detachPool();
  // Read before compaction, which may empty the pool while a drain is still queued; testing
  // afterwards would queue a second one.
  const bool pending = !pool.records.empty();
  if (pending) {
    // Compact only what was added since the last compaction.
    auto first = pool.records.begin() + ptrdiff_t(pool.nilScanIndex);
    pool.records.erase(std::remove_if(first, pool.records.end(), [](const RZWeak<QBRecord>& weak) { return !weak.load(); }),
                       pool.records.end());
    pool.nilScanIndex = pool.records.size();
  }
  for (size_t i = 0; i < count; ++i)
    if (records[i]) pool.records.emplace_back(const_cast<QBRecord*>(records[i]));
  // If the input held nothing but nulls the pool is still empty and no drain is scheduled.
  if (!pending && !pool.records.empty()) dispatch::mainQueue().async([] { drainDetachPool(); });
}

}  // namespace Quaybell::Record

// Picks one of three ways: asynchronously on the given queue, through the pool when on the main
// thread of a non-server process, or at once on the calling thread. Only in the last case are the
// records detached when this returns.
void QBRecord::resolveAllPropertiesOfRecords(const QBRecord* const* records, size_t count,
                                             const dispatch::Queue* queue) {
  if (!records && count != 0) raiseAssertionFailure(__PRETTY_FUNCTION__, "QBRecord", "records != NULL || count == 0");
  if (count == 0) return;
  // A null pointer and an empty queue both mean that no queue was given.
  if (queue && *queue) {
    std::vector<RZWeak<QBRecord>> weak;
    weak.reserve(count);
    for (size_t i = 0; i < count; ++i) weak.emplace_back(const_cast<QBRecord*>(records[i]));
    // The block holds weak references, so records released before it runs are dropped; the
    // survivors are held strongly until they have been detached.
    queue->async([weak = std::move(weak)] {
      std::vector<kr::Ref<QBRecord>> live;
      live.reserve(weak.size());
      for (const RZWeak<QBRecord>& w : weak)
        if (kr::Ref<QBRecord> record = w.load()) live.push_back(std::move(record));
      resolveAndDetach(live);
    });
    return;
  }
  if (isMainThread() && !__QBDefaultsGetSharedInstance()->isServer()) {
    Record::detachRecordsOnMainThread(records, count);
    return;
  }
  resolveAndDetach(std::span<const QBRecord* const>(records, count));
}

void QBRecord::resolveAllPropertiesOfRecords(KRArrayRef records, const dispatch::Queue* queue) {
  if (!records) raiseAssertionFailure(__PRETTY_FUNCTION__, "QBRecord", "records != nil");
  const size_t count = size_t(KRArrayGetCount(records));
  // Up to 128 records are gathered without a heap allocation; 129 or more use the vector.
  const QBRecord* onStack[128];
  std::vector<const QBRecord*> onHeap;
  const QBRecord** buffer = onStack;
  if (count > std::size(onStack)) {
    // Sized rather than reserved, because the loop below writes through the raw pointer.
    onHeap.resize(count);
    buffer = onHeap.data();
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto* object = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(records, KRIndex(i)));
    // Nulls and objects of other classes are dropped here, so kept can end up smaller than count
    // but not exceed the buffer.
    if (object && rz::isKindOf(object, QBRecord::staticClass())) buffer[kept++] = static_cast<const QBRecord*>(object);
  }
  // The buffer may go away on return: the callee either finishes with it or has put the records
  // into weak references by then.
  resolveAllPropertiesOfRecords(buffer, kept, queue);
}

void QBRecord::resolveAllPropertiesAndDetachOnQueue(const dispatch::Queue* queue) const {
  // A local variable serves as a one-element array; its address is not kept after the call.
  const QBRecord* self = this;
  resolveAllPropertiesOfRecords(&self, 1, queue);
}

// ---- Discardable content -------------------------------------------------------------------------

bool QBRecord::beginContentAccess() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  // Up to 16383 accesses can be open at once; a call that finds the counter there raises the
  // assertion.
  if (discardableContentCounter_ >= 0x3FFF)
    raiseAssertionFailure("-[QBRecord beginContentAccess]", "QBRecord", "-[QBRecord beginContentAccess] counter saturated.");
  ++discardableContentCounter_;
  return true;
}

// Balances one beginContentAccess. Closing the last access can drop the cache of an attached
// record at once.
void QBRecord::endContentAccess() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  if (discardableContentCounter_ == 0)
    raiseAssertionFailure("-[QBRecord endContentAccess]", "QBRecord", "-[QBRecord endContentAccess] counter saturated.");
  --discardableContentCounter_;
  discardContentIfPossible();
}

void QBRecord::discardContentIfPossible() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  // Cached values are dropped just while attached, when they can be read again. For a detached
  // record the cache is the only source left, so it is kept even with a count of 0.
  if (resolvedProperties_.hasCache() && discardableContentCounter_ == 0 && context_.db) resolvedProperties_.discard();
}

bool QBRecord::isContentDiscarded() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  // Also true of a record that has not cached anything yet, not just after a discard.
  return !resolvedProperties_.hasCache();
}

void QBRecord::_detachFromContext(QBContext*, VXStoreTableID, VXStoreUnitID, const void*) const {}

// ---- Persistent identifiers ------------------------------------------------------------------------

kr::Ref<KRDataRef> QBRecord::persistentIdentifier() const {
  // Computed on first use and cached under its own selector, which is how a detached or decoded
  // record can still answer.
  kr::Ref<const kr::Object> value = cachedProperty<kr::Ref<const kr::Object>>(
      persistentIdentifierGetter(),
      [&](QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
          const void* bytes) -> kr::Ref<const kr::Object> {
        kr::Ref<KRDataRef> identifier = _persistentIdentifierWithContext(context, table, unit, bytes);
        return kr::Ref<const kr::Object>(rz::object(identifier.get()));
      });
  // A decoded cache may hold another permitted class under this key, so a value that is not data
  // counts as no identifier.
  if (!value || value->typeID() != KRDataGetTypeID()) return nullptr;
  return kr::Ref<KRDataRef>(rz::handle<KRDataRef>(value.get()));
}

kr::Ref<KRDataRef> QBRecord::_persistentIdentifierWithContext(QBContext* context, VXStoreTableID table,
                                                              VXStoreUnitID unit, const void*) const {
  // Built from the context and the two IDs without looking at the unit's bytes, so it can be made
  // even when they are null.
  uint8_t bytes[kQBPersistentIdentifierSize];
  _QBPersistentIdentifierDataMake(bytes, context, table, unit);
  return kr::adopt(KRDataCreate(nullptr, bytes, sizeof bytes));
}

// Checks an identifier step by step before a record is made from it: size and version, then the
// database it came from, then the class, then an initializer for that class. A failure at any step
// gives null.
kr::Ref<QBRecord> QBRecord::_initWithContextPersistentIdentifier(QBContext* context, KRDataRef identifier,
                                                                 const RZClass* cls) {
  kr::Ref<const RZError> error;
  const uint8_t* bytes = _QBCheckRecordPISizeAndVersionReturningPIInnerBytes(identifier, &error);
  if (!bytes) {
    QB_LOG_DEBUG(log(), "failed to initialize record with persistent identifier %@: %@", identifier, error);
    return nullptr;
  }
  if (!context || !context->db) return nullptr;
  uint8_t lineage[16];
  _QBDatabaseGetCacheGUIDBytes(context->db.get(), lineage);
  // Bytes 12 to 27 hold the GUID of the issuing database. Table and unit numbers mean something
  // only within that database, so this comes before either is used.
  if (std::memcmp(lineage, bytes + 12, sizeof lineage) != 0) {
    QB_LOG_DEBUG(log(),
                 "Failed to initialize record with persistent identifier %@ because it came from a different "
                 "database.",
                 identifier);
    return nullptr;
  }
  uint32_t table = 0;
  std::memcpy(&table, bytes + 8, sizeof table);
  // Asking for exactly the base class means choosing by table. A caller naming a subclass goes
  // straight to that class's initializer.
  if (cls == QBRecord::staticClass()) {
    cls = Record::findSubclassForTable(context, table);
    if (!cls) {
      QB_LOG_ERROR(log(), "Unexpected table ID 0x%llx when instantiating an QBRecord from a persistent identifier.",
                   static_cast<unsigned long long>(table));
      return nullptr;
    }
  }
  Record::PersistentIdentifierInitializer initializer = nullptr;
  {
    // Held for the search alone; the initializer runs after it is released. The loop does not stop
    // at a match, so the latest registration for a class wins.
    std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
    for (const TableClass& entry : gRegistry->tables)
      if (entry.cls == cls) initializer = entry.initializer;
  }
  if (!initializer) return nullptr;
  return initializer(context, bytes, static_cast<size_t>(KRDataGetLength(identifier)));
}

// Builds a record on this side's context from one that was decoded. The received identifier passes
// the usual checks, and the result comes from the database here rather than from the received
// cached values.
kr::Ref<QBRecord> QBRecord::_recordForReceivedRecord(QBContext* context, const QBRecord* received) {
  if (!received || received->isIntentionallyInvalid()) return nullptr;
  kr::Ref<KRDataRef> identifier = received->persistentIdentifier();
  if (!identifier) return nullptr;
  kr::Ref<QBRecord> found = _initWithContextPersistentIdentifier(context, identifier.get(), received->rzClass());
  // The identifier the sender claimed must name the unit the record claimed.
  if (found && (found->tableID() != received->tableID() || found->unitID() != received->unitID())) return nullptr;
  return found;
}

kr::Ref<QBRecord> QBRecord::initWithPersistentIdentifier(KRDataRef identifier, const RZClass* cls) {
  Database::Context context(_QBDatabaseContextGetCurrentContext());
  // A current context is preferred over opening one. The local object stays in scope until the
  // call below has returned, since opened may point to what it holds.
  QBContext* opened = context.current() ? context.current() : static_cast<QBContext*>(context);
  if (!opened) {
    QB_LOG_DEBUG(log(),
                 "Failed to initialize record with persistent identifier %@ because the current database was not "
                 "reachable. Error %@",
                 identifier, context.error());
    return nullptr;
  }
  return _initWithContextPersistentIdentifier(opened, identifier, cls);
}

// ---- Coding --------------------------------------------------------------------------------------

void QBRecord::addPropertyClasses(std::vector<const RZClass*>&) const {}

KRSetRef QBRecord::_propertyClassesForCoding() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  // The reference stays valid while addPropertyClasses runs, even if that adds other classes,
  // because inserting into an unordered_map does not move its elements.
  kr::Ref<KRSetRef>& classes = gRegistry->codingClasses[rzClass()];
  if (!classes) {
    std::vector<const RZClass*> own;
    addPropertyClasses(own);
    kr::Ref<KRMutableSetRef> all = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, ZRZGetPropertyListClasses()));
    // Needed because encodeWithCoder writes the placeholder for null values; without it such an
    // archive would be rejected on decoding.
    KRSetAddValue(all.get(), __QBRECORD_NULL_PLACEHOLDER__::staticClass());
    for (const RZClass* cls : own)
      if (cls) KRSetAddValue(all.get(), cls);
    classes = kr::adopt(KRSetCreateCopy(nullptr, all.get()));
  }
  // Borrowed: the registry keeps the reference, so the caller must not release it.
  return classes.get();
}

kr::Ref<const kr::Object> QBRecord::_replacementObjectForResolvedPropertyValue(const kr::Object* value, RZSelector,
                                                                               RZCoder&) const {
  // Application records do not travel inside other records.
  static const RZClass* const applicationRecord = RZClass::named("QBApplicationRecord");
  // The static is null if the class was not yet registered at the first call, so the name is
  // looked up again until then.
  const RZClass* applications = applicationRecord ? applicationRecord : RZClass::named("QBApplicationRecord");
  // Null makes encodeWithCoder store the placeholder, so the receiver sees the property as
  // resolved to nothing.
  if (applications && rz::isKindOf(value, applications)) return nullptr;
  return kr::Ref<const kr::Object>(value);
}

void QBRecord::encodeWithCoder(RZCoder& coder) const {
  {
    // One scope spans resolving and walking the cache, so the cache cannot be discarded in
    // between.
    Record::RecordLocks locks;
    _resolveAllProperties();
    {
      // A record without a cache archives an empty dictionary, which decodes.
      kr::Ref<KRMutableDictionaryRef> values =
          kr::adopt(KRDictionaryCreateMutable(nullptr, KRIndex(resolvedProperties_.count()),
                                              &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      resolvedProperties_.forEach([&](RZSelector getter, const kr::Object* value) {
        // A value cached as null and one refused by the replacement hook are archived alike. The
        // key is still written, so the decoded record knows the property was resolved.
        kr::Ref<const kr::Object> archived =
            value ? _replacementObjectForResolvedPropertyValue(value, getter, coder) : nullptr;
        kr::Ref<KRStringRef> key = kr::makeString(getter.name());
        KRDictionarySetValue(values.get(), key.get(),
                             archived ? static_cast<const void*>(archived.get())
                                      : static_cast<const void*>(__QBRECORD_NULL_PLACEHOLDER__::shared()));
      });
      coder.encodeObject(rz::object(values.get()), KRSTR("resolvedProperties"));
    }
  }
  coder.encodeInt64(tableID_, KRSTR("tableID"));
  coder.encodeInt64(unitID_, KRSTR("unitID"));
  coder.encodeBool(intentionallyInvalid_, KRSTR("intentionallyInvalid"));
}

bool QBRecord::decodeRecordBase(RZCoder& coder, const QBRecord& record) {
  // Every record archives the dictionary (empty without a cache); an archive
  // without one, or with a key or value of another class, makes no record.
  kr::Ref<const kr::Object> values = qb_decodeDictionaryWithKeysOfClass(
      coder, RZClass::string(), record._propertyClassesForCoding(), KRSTR("resolvedProperties"));
  if (!values) {
    // An error the coder already carries is kept; one is made here just when the dictionary is
    // missing without a reason.
    if (!coder.error()) {
      kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItems(
          RZDebugDescriptionErrorKey, KRSTR("Could not decode the set of resolved property values for this record."),
          nullptr, nullptr));
      kr::Ref<const RZError> error =
          makeRZError(RZMochrelErrorDomain, 4865, "-[QBRecord initWithCoder:]", 580, info.get());
      coder.failWithError(error.get());
    }
    return false;
  }
  const auto dictionary = values ? rz::handle<KRDictionaryRef>(values.get()) : nullptr;
  // An empty dictionary is valid and leaves the cache untouched.
  if (dictionary && KRDictionaryGetCount(dictionary)) {
    std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
    record.resolvedProperties_.reserve(size_t(KRDictionaryGetCount(dictionary)));
    KRDictionaryApplyFunction(
        dictionary,
        [](const void* key, const void* value, void* context) {
          const auto* target = static_cast<const QBRecord*>(context);
          const RZSelector getter = RZSelector::named(kr::utf8(static_cast<KRStringRef>(key)));
          const kr::Object* stored = static_cast<const kr::Object*>(value);
          // Reverses the encoding step: the placeholder becomes a cached null, so the key is
          // present with no value.
          if (rz::isKindOf(stored, __QBRECORD_NULL_PLACEHOLDER__::staticClass())) stored = nullptr;
          target->resolvedProperties_.insertIfAbsent(getter, stored);
        },
        const_cast<QBRecord*>(&record));
  }
  QBRecord& target = const_cast<QBRecord&>(record);
  // Keeps the low 16 bits, so an archived 0x12345 becomes 0x2345.
  target.tableID_ = static_cast<VXStoreTableID>(coder.decodeInt64ForKey(KRSTR("tableID")) & 0xFFFF);
  // Keeps the low 32 bits, so an archived 0x100000005 becomes 5.
  target.unitID_ = static_cast<VXStoreUnitID>(coder.decodeInt64ForKey(KRSTR("unitID")) & 0xFFFFFFFF);
  target.intentionallyInvalid_ = coder.decodeBoolForKey(KRSTR("intentionallyInvalid"));
  target.shared_ = false;
  // Starts with one access open, so a first endContentAccess brings the count to 0 instead of
  // raising its assertion.
  target.discardableContentCounter_ = 1;
  // Also catches errors raised while reading the IDs and the flag, after the dictionary had
  // decoded.
  return !coder.error();
}

// ---- Copying and descriptions ------------------------------------------------------------------------

kr::Ref<const RZObject> QBRecord::copy() const {
  Record::RecordLocks locks;
  // The subclass makes the object; the base then sets the identity, the invalid flag and, where
  // needed, the cache.
  kr::Ref<QBRecord> made = makeCopy(&context_);
  if (!made) return nullptr;
  // The copy names the unit the source was made for, and a copy of an
  // invalid record stays invalid (else its every read would be an error).
  made->identity_ = identity_;
  made->intentionallyInvalid_ = intentionallyInvalid_;
  // An attached copy can resolve its properties from the database again, while a detached one has
  // just the cache. The values passed on are the same objects, not clones.
  if (context_.db) {
    QB_LOG_DEBUG(log(), "Copied attached record %@; not copying its properties.", this);
  } else if (resolvedProperties_.hasCache()) {
    QB_LOG_DEBUG(log(), "Copied detached record %@; copying its properties.", this);
    resolvedProperties_.forEach(
        [&](RZSelector getter, const kr::Object* value) { made->resolvedProperties_.insertIfAbsent(getter, value); });
  }
  return kr::Ref<const RZObject>(made.get());
}

KRStringRef QBRecord::copyDescription() const {
  // The caller owns the returned string, as with other copy methods.
  return format(KRSTR("<%@ %p>"), rzClass()->nameString(), static_cast<const void*>(this)).leak();
}

KRStringRef QBRecord::copyDebugDescription() const {
  // Held so that the attached state cannot change while the text is made. Only stored fields are
  // read, so describing a record resolves nothing and works after detaching.
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  return format(KRSTR("<%@ %p> { table: %llx, unit: %llx, attached: %@ }"), rzClass()->nameString(),
                static_cast<const void*>(this), static_cast<unsigned long long>(tableID_),
                static_cast<unsigned long long>(unitID_), context_.db ? KRSTR("yes") : KRSTR("no"))
      .leak();
}

// ---- Legacy proxy, visualiser ------------------------------------------------------------------------

kr::Ref<const kr::Object> QBRecord::_compatibilityObjectWithContext(QBContext*, VXStoreTableID, VXStoreUnitID,
                                                                    const void*) const {
  return nullptr;
}

// Null can mean a detached record, an invalid one or a class without such an object; of these,
// only a detached record that is not intentionally invalid is logged.
kr::Ref<const kr::Object> QBRecord::compatibilityObject() const {
  kr::Ref<const kr::Object> object;
  Record::RecordLocks locks;
  if (context_.db) {
    withUnit([&](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) {
      __QBRECORD_IS_CONSTRUCTING_A_COMPATIBILITY_OBJECT__(
          [&] { object = _compatibilityObjectWithContext(context, table, unit, bytes); });
    });
  } else if (!intentionallyInvalid_) {
    reportDetachedAccess("compatibilityObject");
  }
  return object;
}

kr::Ref<const kr::Object> QBRecord::_attributedDescription() const {
  kr::Ref<const kr::Object> description;
  Record::RecordLocks locks;
  if (context_.db) {
    withUnit([&](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void*) {
      // Answered through the installed hook, which installRecord supplies.
      description = Hooks<VisualizerServices>::get().descriptionOfUnit(context, table, unit);
    });
  } else if (!intentionallyInvalid_) {
    reportDetachedAccess("_attributedDescription");
  }
  return description;
}

kr::Ref<KRURLRef> QBRecord::visualizerURL() const {
  kr::Ref<KRURLRef> url;
  // No fallback is passed, so a detached record gives null without the error that
  // _attributedDescription logs.
  _ifAttached([&](QBContext*, VXStoreTableID table, VXStoreUnitID unit, const void*) {
    url = Hooks<VisualizerServices>::get().urlForUnit(table, unit);
  });
  return url;
}

// ---- The null placeholder and the markers -------------------------------------------------------------

const __QBRECORD_NULL_PLACEHOLDER__* __QBRECORD_NULL_PLACEHOLDER__::shared() {
  // One instance per process, made on demand, stands for null in archives, where a dictionary
  // value cannot be null.
  static constinit Immortal<kr::Ref<__QBRECORD_NULL_PLACEHOLDER__>> placeholder{
      [] { return kr::Ref<__QBRECORD_NULL_PLACEHOLDER__>::adopt(new __QBRECORD_NULL_PLACEHOLDER__()); }};
  return placeholder->get();
}

// Decoding hands back the shared instance instead of making another, so nothing has to be read
// from the coder.
kr::Ref<const __QBRECORD_NULL_PLACEHOLDER__> __QBRECORD_NULL_PLACEHOLDER__::initWithCoder(RZCoder&) {
  return kr::Ref<const __QBRECORD_NULL_PLACEHOLDER__>(shared());
}

KRStringRef __QBRECORD_NULL_PLACEHOLDER__::copyDescription() const {
  return KRStringCreateCopy(nullptr, KRSTR("(null)"));
}

KRStringRef __QBRECORD_NULL_PLACEHOLDER__::copyDebugDescription() const {
  return KRStringCreateCopy(nullptr, KRSTR("(QBRecord.null)"));
}

// Kept out of line so that a frame with this name is on the stack while the block runs, which
// makes the reason for the work visible in a backtrace. An empty block is skipped.
__attribute__((noinline)) void __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__(const std::function<void()>& block) {
  if (block) block();
  asm volatile("");  // keeps the frame out of a tail call
}

__attribute__((noinline)) void __QBRECORD_IS_CONSTRUCTING_A_COMPATIBILITY_OBJECT__(
    const std::function<void()>& block) {
  if (block) block();
  asm volatile("");  // keeps the frame out of a tail call
}

// Hooks up the record base for the rest of the library; until it runs, the hooks keep whatever
// answers they had before.
void Quaybell::Installation::installRecord() {
  ::installRecordServices();
  // A record's attributed description is the database visualiser's
  // description of its unit. The store library here has no viewer, so
  // urlForUnit keeps its absent answer.
  Quaybell::VisualizerServices visualizer;
  visualizer.descriptionOfUnit = [](QBContext* context, VXStoreTableID table,
                                    VXStoreUnitID unit) -> kr::Ref<const kr::Object> {
    // No visualiser for this context means no description, which callers see as null.
    kr::Ref<_VXVisualizer> made = _QBContextCreateVisualizer(context);
    if (!made) return nullptr;
    kr::Ref<RZMutableAttributedString> text = made->descriptionOfUnit(unit, table);
    // Converted in two steps, first to RZObject and then to kr::Object; a null text stays null
    // throughout.
    return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<const RZObject*>(text.get())));
  };
  Quaybell::Hooks<Quaybell::VisualizerServices>::install(visualizer);
}
