// QBRecord.h — the base of every record object: a record names one unit of
// the database (table and unit identifiers) and reads its properties lazily
// from that unit, each once, caching the value; attached records hold their
// database, detached ones answer from their cache alone.
//
// What a record guarantees:
// - States: attached (the context holds a database), detached (none; only
//   cached properties answer) or intentionally invalid (none; every property
//   not cached reads as its empty value, which is then cached). The one
//   transition is attached → detached, by detach(); it is never undone.
// - A getter runs its reader at most once per record: the value (null
//   included, "read and empty") is cached and a later store of the same
//   property keeps the first value. Readers get the unit's bytes as the store
//   holds them, or null when the unit is gone, and answer the empty value then.
// - Reading a property that is not cached from a detached record is the
//   caller's error: it is logged and answers the empty value; it never ends
//   the process (such records come from other processes).
// - Threads: every record of the process shares one recursive lock
//   (propertyLock), which guards the caches, the contexts and the flags; a
//   reader runs with it held and may call other getters. In a process without
//   a daemon the no-server lock is taken before it, never after.
//   Every entry point that may read the database takes the no-server lock
//   first (RecordLocks), so a thread holding an open context and a thread
//   entering through a getter cannot wait for each other; a getter whose
//   value is cached takes propertyLock alone.
// - A record over a bundle or plug-in unit remembers which unit it was made
//   for (the bundle's sequence number, the plug-in's UUID string); when the
//   unit at that identifier is another one (a daemon's database reuses
//   identifiers), readers get null bytes and answer their empty values.
// - Records travel as secure keyed archives (the cached properties, the
//   table and unit identifiers and the invalid flag) and as persistent
//   identifiers (QBPersistentIdentifier.h); a decoded record is detached and
//   holds only what its sender claimed (_recordForReceivedRecord looks it up
//   again before anything acts on it).
// - Detaching many records resolves every property of each first; on a
//   client's main thread the requests made before the main queue runs are
//   pooled into one block, and records released meanwhile are skipped.
// - Discardable content: an attached record whose access count falls to 0
//   drops its cache (a later read runs the reader again); a detached record
//   never does.
#pragma once

#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "Dispatch/Locks.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Ostrabase/RZPropertyCache.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBSchema.h"
#include "VXStore/VXStoreBase.h"

class QBRecord;

// What the guarded operations and readers are given: the record's context,
// its table and unit, and the unit's bytes (null when the unit is gone).
using QBRecordUnitBlock = VXBlock<void(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes)>;

namespace Quaybell::Record {
// The shared core of the guarded operations: under the no-server lock when it
// exists, looks the unit up and runs block with (the record's context, table,
// unit, bytes or null). Takes no propertyLock and checks nothing: the caller
// holds propertyLock and knows the record is attached.
QB_EXPORT void performWithContextNoLockOrCheck(const QBRecord& record, QBRecordUnitBlock block);
}  // namespace Quaybell::Record

class QB_EXPORT QBRecord : public RZObject {
  RZ_DECLARE_CLASS(QBRecord);

  using UnitBlock = QBRecordUnitBlock;
  // How a property's value is held in the cache (cachedProperty).
  enum class CachedAs { Default, Bytes };

  VXStoreUnitID unitID() const noexcept { return unitID_; }
  VXStoreTableID tableID() const noexcept { return tableID_; }
  bool isAttached() const;
  bool isIntentionallyInvalid() const noexcept { return intentionallyInvalid_; }
  bool _isShared() const noexcept { return shared_; }
  // Set once, before a shared record is handed out; a shared record refuses
  // to be detached.
  void _setShared(bool shared) noexcept { shared_ = shared; }
  // Whether this process may map the database.
  static bool hasDatabaseAccess();

  // ---- The property cache (each takes propertyLock) ----
  // The cached value, or null (also for a cached null: use the next form to
  // tell them apart).
  kr::Ref<const kr::Object> _resolvedPropertyValueForGetter(RZSelector getter) const;
  // Not cached: null; cached null: placeholder; otherwise the value.
  kr::Ref<const kr::Object> _resolvedPropertyValueForGetter(RZSelector getter, const kr::Object* placeholder) const;
  bool _hasResolvedPropertyValueForGetter(RZSelector getter) const;
  // Caches the value unless the property is cached already.
  void _setResolvedPropertyValue(const kr::Object* value, RZSelector getter) const;
  void _removeResolvedPropertyValueForGetter(RZSelector getter) const;

  // ---- Guarded operations ----
  // Runs attached against the unit when attached; otherwise, after releasing
  // propertyLock, runs otherwise (when given).
  void _ifAttached(UnitBlock attached, const std::function<void()>& otherwise = {}) const;
  // Runs block against the unit when attached; nothing when intentionally
  // invalid; the caller's error (logged) when detached.
  void _performBlockWithContext(UnitBlock block) const;

  // ---- Resolving and detaching ----
  // Reads every property the class can resolve, and the persistent identifier.
  void _resolveAllProperties() const;
  // Makes an attached record detached (the persistent identifier and what the
  // subclass moves stay readable); a shared record refuses, logged. Virtual
  // for a record that stands for another (the built-in types bundle's proxy
  // detaches the record it hands over to); the bulk forms reach it too.
  virtual void detach() const;
  // Resolves every property of every record, then detaches every record:
  // with a queue, in one block on it (records released before it runs are
  // skipped); without one on a client's main thread, in one block on the main
  // queue that every such request made before it runs joins; otherwise at
  // once. A null records pointer with a non-zero count is a programming error.
  static void resolveAllPropertiesOfRecords(const QBRecord* const* records, size_t count,
                                            const dispatch::Queue* queue);
  // The same for an array of records (not null).
  static void resolveAllPropertiesOfRecords(KRArrayRef records, const dispatch::Queue* queue);
  void resolveAllPropertiesAndDetachOnQueue(const dispatch::Queue* queue) const;

  // ---- Discardable content ----
  // Counts an access (true: the content is available; a discarded cache is
  // read again on demand); beginning at 16383 is a programming error.
  bool beginContentAccess() const;
  // Ends an access (ending at 0 is a programming error), then
  // discardContentIfPossible().
  void endContentAccess() const;
  // Drops the cache of an attached record that nobody accesses.
  void discardContentIfPossible() const;
  bool isContentDiscarded() const;

  // ---- Persistent identifiers ----
  // The record's persistent identifier (cached like any property).
  kr::Ref<KRDataRef> persistentIdentifier() const;
  // A record made again from a persistent identifier in the calling thread's
  // current database (the default service domain's when none): of the class
  // that the identifier's table names when cls is QBRecord itself, else of
  // cls; null when the identifier is refused (logged at debug level).
  static kr::Ref<QBRecord> initWithPersistentIdentifier(KRDataRef identifier,
                                                        const RZClass* cls = QBRecord::staticClass());
  static kr::Ref<QBRecord> _initWithContextPersistentIdentifier(QBContext* context, KRDataRef identifier,
                                                                const RZClass* cls = QBRecord::staticClass());
  // The database identifier of the persistent identifier, or null.
  kr::Ref<KRUUIDRef> databaseUUID() const;
  // A record that came from another process made again in the context's
  // database from its persistent identifier, of its class: what the sender
  // claimed is dropped and read from the unit. Null when the identifier names
  // no unit of that database or not one of the class's.
  static kr::Ref<QBRecord> _recordForReceivedRecord(QBContext* context, const QBRecord* received);

  // ---- Coding, copying, descriptions ----
  void encodeWithCoder(RZCoder& coder) const override;
  // A record of the same class over the same database, table and unit; a
  // detached record's copy gets the same cached values.
  kr::Ref<const RZObject> copy() const override;
  // "<%@ %p>".
  KRStringRef copyDescription() const override;
  // "<%@ %p> { table: %llx, unit: %llx, attached: %@ }".
  KRStringRef copyDebugDescription() const override;
  // A new legacy proxy object of the record on every call (null when the
  // class builds none, or for an invalid record; the caller's error when
  // detached).
  kr::Ref<const kr::Object> compatibilityObject() const;
  // The store visualiser's description of the unit, or null.
  kr::Ref<const kr::Object> _attributedDescription() const;
  // The store viewer's URL of the unit; null when detached.
  kr::Ref<KRURLRef> visualizerURL() const;

  // The classes allowed when decoding the record's cached values: the
  // property-list classes, the null placeholder, and those of the class and
  // its ancestors below QBRecord (addPropertyClasses). Made once per class.
  KRSetRef _propertyClassesForCoding() const;

 protected:
  // _initWithContext:tableID:unitID: (context may be null: no database).
  QBRecord(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
  struct Invalid {};
  explicit QBRecord(Invalid);  // _initInvalid
  struct Decoded {};
  explicit QBRecord(Decoded);  // filled by decodeRecordBase
  ~QBRecord() override;

  // The getter of every property: the cached value, else reader's (attached),
  // else the empty value (detached: the caller's error, logged; invalid).
  // reader(context, table, unit, bytes) → T. T is an object reference
  // (cached as itself), an 8-, 32- or 64-bit unsigned integer or a double
  // (cached as a number), or a trivially copyable value such as
  // QBVersionNumber (cached as data of its bytes). The bundle unit's flag
  // words are integers of 1 and 2 bytes that are cached as data: their
  // getters ask for CachedAs::Bytes.
  template <class T, CachedAs Form = CachedAs::Default, class Reader>
  T __QBRECORD_GETTER__(RZSelector getter, Reader&& reader) const;
  // The same getter under its short name.
  template <class T, CachedAs Form = CachedAs::Default, class Reader>
  T cachedProperty(RZSelector getter, Reader&& reader) const {
    return __QBRECORD_GETTER__<T, Form>(getter, std::forward<Reader>(reader));
  }

  // ---- Hooks of the subclasses ----
  // The persistent identifier of the record (base: the 28 bytes).
  virtual kr::Ref<KRDataRef> _persistentIdentifierWithContext(QBContext* context, VXStoreTableID table,
                                                              VXStoreUnitID unit, const void* bytes) const;
  // What the record still needs of its unit when it is detached (base: nothing).
  virtual void _detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                  const void* bytes) const;
  // The class's resolvers, then its ancestors' (base: none).
  virtual const RZPropertyTable& _resolvingMethods() const;
  // Adds the classes of the class's own property values (base: none).
  virtual void addPropertyClasses(std::vector<const RZClass*>& classes) const;
  // The object to archive for one cached value, or null for the null
  // placeholder (base: null for application records, else the value).
  virtual kr::Ref<const kr::Object> _replacementObjectForResolvedPropertyValue(const kr::Object* value,
                                                                               RZSelector getter, RZCoder& coder) const;
  // A new record of the same class over context, table and unit with the
  // subclass's own fields copied; copy() adds the cache.
  virtual kr::Ref<QBRecord> makeCopy(QBContext* context) const = 0;
  // The legacy proxy of the record (base: none); runs inside
  // __QBRECORD_IS_CONSTRUCTING_A_COMPATIBILITY_OBJECT__.
  virtual kr::Ref<const kr::Object> _compatibilityObjectWithContext(QBContext* context, VXStoreTableID table,
                                                                    VXStoreUnitID unit, const void* bytes) const;

  // Reads the base's keys of an archive into record; false (the coder failed)
  // when they are refused.
  static bool decodeRecordBase(RZCoder& coder, const QBRecord& record);
  // The context of an attached record, null otherwise (propertyLock held).
  QBContext* contextLocked() const noexcept { return context_.db ? &context_ : nullptr; }

 private:
  template <class T, CachedAs Form>
  struct Conversion;
  friend void Quaybell::Record::performWithContextNoLockOrCheck(const QBRecord& record, UnitBlock block);
  void reportDetachedAccess(const char* operation) const;
  void logInvocation(RZSelector getter) const;
  // Runs block with the unit's bytes (null when the unit is gone or is no
  // longer the one the record was made for), under the no-server lock when it
  // exists (propertyLock held, attached).
  void withUnit(UnitBlock block) const;
  // Which unit the record was made for (bundle: sequence number; plug-in:
  // UUID string), 0 when the table has no such mark.
  uint64_t unitIdentity(const void* bytes) const;

  mutable RZPropertyCache resolvedProperties_;
  mutable QBContext context_;
  VXStoreUnitID unitID_ = 0;
  VXStoreTableID tableID_ = 0;
  uint64_t identity_ = 0;                           // unitIdentity() when made, attached
  mutable uint16_t discardableContentCounter_ = 1;  // open content accesses, at most 16383
  mutable bool intentionallyInvalid_ = false;
  bool shared_ = false;
};

// Stands for a null value where a container cannot hold null (the archive of
// the cached values): "(null)", debugDescription "(QBRecord.null)"; it codes
// nothing and decodes as the shared instance.
class QB_EXPORT __QBRECORD_NULL_PLACEHOLDER__ final : public RZObject {
  RZ_DECLARE_CLASS(__QBRECORD_NULL_PLACEHOLDER__);
  static const __QBRECORD_NULL_PLACEHOLDER__* shared();
  static kr::Ref<const __QBRECORD_NULL_PLACEHOLDER__> initWithCoder(RZCoder& coder);
  void encodeWithCoder(RZCoder&) const override {}
  KRStringRef copyDescription() const override;
  KRStringRef copyDebugDescription() const override;

 private:
  __QBRECORD_NULL_PLACEHOLDER__() = default;
};

QB_EXTERN_C_BEGIN
// Each runs block; their names mark, in backtraces, the file or database work
// that a record does for a caller and the building of a legacy proxy object.
// Never inlined.
QB_EXPORT void __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__(const std::function<void()>& block);
QB_EXPORT void __QBRECORD_IS_CONSTRUCTING_A_COMPATIBILITY_OBJECT__(const std::function<void()>& block);
QB_EXTERN_C_END

namespace Quaybell::Record {

// The one lock of every record's cache and context (recursive).
QB_EXPORT dispatch::RecursiveLock& propertyLock();

// The locks of a record operation that may read the database, in their one
// order: the no-server lock (when the process has one), then propertyLock.
class RecordLocks {
 public:
  RecordLocks() noexcept : noServer_(_QBDatabaseGetNoServerLock()) {
    if (noServer_) noServer_->lock();
    propertyLock().lock();
  }
  ~RecordLocks() {
    propertyLock().unlock();
    if (noServer_) noServer_->unlock();
  }
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

 private:
  dispatch::RecursiveLock* noServer_;
};

// The shared null placeholder.
QB_EXPORT const __QBRECORD_NULL_PLACEHOLDER__* getNullPlaceholder();

// Resolves every property of every live record, then detaches each, in one
// block on the main queue that later requests join while it is pending (the
// main thread only).
QB_EXPORT void detachRecordsOnMainThread(const QBRecord* const* records, size_t count);

// A record class's initialiser from a checked persistent identifier
// (context, bytes, length) → record or null.
using PersistentIdentifierInitializer = kr::Ref<QBRecord> (*)(QBContext* context, const uint8_t* bytes, size_t length);
// The class of the records of a schema's table and how to make one from a
// persistent identifier; each record class registers itself when loaded.
QB_EXPORT void registerTableClass(VXStoreTableID QBSchema::*table, const RZClass* cls,
                                  PersistentIdentifierInitializer initializer);
// How to make a record of a class that is not its table's class (an
// application record of the bundle table) from a persistent identifier.
QB_EXPORT void registerPersistentIdentifierInitializer(const RZClass* cls, PersistentIdentifierInitializer initializer);
// The class of the records of the table, or null.
QB_EXPORT const RZClass* findSubclassForTable(QBContext* context, VXStoreTableID table);
// The table and unit that checked persistent-identifier bytes name; true
// when that unit exists in the context's database (the base form of making a
// record from an identifier).
QB_EXPORT bool persistentIdentifierNamesUnit(QBContext* context, const uint8_t* bytes, VXStoreTableID* outTable,
                                             VXStoreUnitID* outUnit);

}  // namespace Quaybell::Record

// ---- The getter ----------------------------------------------------------------------

// Object references are cached as themselves; unsigned integers and doubles
// as numbers; other trivially copyable values (and CachedAs::Bytes) as data
// of their bytes. A cached value of another kind or length reads back as the
// empty value, and a bool or an enum is converted from its bytes, never
// copied into (archives come from other processes).
template <class T, QBRecord::CachedAs Form>
struct QBRecord::Conversion {
  static constexpr bool kNumber = Form == CachedAs::Default && (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t> ||
                                                                std::is_same_v<T, unsigned long> ||
                                                                std::is_same_v<T, unsigned long long> ||
                                                                std::is_same_v<T, double>);

  static kr::Ref<const kr::Object> toCached(const T& value) {
    if constexpr (std::is_same_v<T, kr::Ref<const kr::Object>>) {
      return value;
    } else if constexpr (kNumber && std::is_same_v<T, double>) {
      return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberFloat64Type, &value)));
    } else if constexpr (kNumber) {
      return kr::Ref<const kr::Object>::adopt(rz::object(_KRNumberCreateWithUInt64(nullptr, uint64_t(value))));
    } else {
      static_assert(std::is_trivially_copyable_v<T>);
      return kr::Ref<const kr::Object>::adopt(rz::object(
          KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&value), static_cast<KRIndex>(sizeof value))));
    }
  }

  static T fromCached(const kr::Object* cached) {
    if constexpr (std::is_same_v<T, kr::Ref<const kr::Object>>) {
      return kr::Ref<const kr::Object>(cached);
    } else if constexpr (kNumber) {
      T value{};
      if (!cached || cached->typeID() != KRNumberGetTypeID()) return value;
      const auto number = static_cast<KRNumberRef>(static_cast<const void*>(cached));
      if constexpr (std::is_same_v<T, double>) {
        (void)KRNumberGetValue(number, kKRNumberFloat64Type, &value);
      } else {
        uint64_t wide = 0;
        if (_KRNumberGetUInt64Value(number, &wide)) value = static_cast<T>(wide);
      }
      return value;
    } else {
      T value{};
      if (!cached || cached->typeID() != KRDataGetTypeID()) return value;
      const auto data = static_cast<KRDataRef>(static_cast<const void*>(cached));
      if (KRDataGetLength(data) != static_cast<KRIndex>(sizeof value)) return value;
      // The bytes may come from another process's archive: a bool or an enum
      // is made from them by conversion, so no byte pattern becomes a value
      // that its type cannot hold.
      if constexpr (std::is_same_v<T, bool>) {
        uint8_t byte = 0;
        std::memcpy(&byte, KRDataGetBytePtr(data), sizeof byte);
        value = byte != 0;
      } else if constexpr (std::is_enum_v<T>) {
        using Underlying = std::underlying_type_t<T>;
        static_assert(kHasFixedUnderlyingType<T>,
                      "an enum cached by its bytes needs a fixed underlying type, which holds any of them");
        Underlying raw{};
        std::memcpy(&raw, KRDataGetBytePtr(data), sizeof raw);
        value = static_cast<T>(raw);
      } else {
        std::memcpy(&value, KRDataGetBytePtr(data), sizeof value);
      }
      return value;
    }
  }

 private:
  // Only an enum with a fixed underlying type is list-initialised from a
  // value of that type.
  template <class E>
  static constexpr bool kHasFixedUnderlyingType = requires { E{std::underlying_type_t<E>{}}; };
};

template <class T, QBRecord::CachedAs Form, class Reader>
T QBRecord::__QBRECORD_GETTER__(RZSelector getter, Reader&& reader) const {
  using Held = Conversion<T, Form>;
  const kr::Object* cached = nullptr;
  {
    // A cached value needs only propertyLock: nothing waits for the
    // no-server lock while holding it.
    std::lock_guard<dispatch::RecursiveLock> guard(Quaybell::Record::propertyLock());
    if (resolvedProperties_.lookup(getter, &cached)) return Held::fromCached(cached);
  }
  // Not cached: both locks in their order, then look again (another thread
  // may have read it meanwhile).
  Quaybell::Record::RecordLocks locks;
  if (resolvedProperties_.lookup(getter, &cached)) return Held::fromCached(cached);
  logInvocation(getter);
  T value{};
  if (context_.db) {
    withUnit([&](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) {
      value = reader(context, table, unit, bytes);
    });
  } else if (!intentionallyInvalid_) {
    reportDetachedAccess(getter.name());
    return value;
  }
  resolvedProperties_.insertIfAbsent(getter, Held::toCached(value).get());
  return value;
}
