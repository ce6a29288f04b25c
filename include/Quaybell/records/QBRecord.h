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
// - Records travel as secure keyed archives (the cached properties, the
//   table and unit identifiers and the invalid flag) and as persistent
//   identifiers (QBPersistentIdentifier.h); a decoded record is detached.
//
// This is the least form of the record base that the type records stand on;
// the bundle, application, extension, claim and service records, bulk
// detaching, discardable content and the legacy proxies come with the rest
// of the records subsystem.
#pragma once

#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

#include "Dispatch/Locks.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Ostrabase/RZPropertyCache.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBSchema.h"
#include "VXStore/VXStoreBase.h"

class QB_EXPORT QBRecord : public RZObject {
  RZ_DECLARE_CLASS(QBRecord);

  // What the guarded operations and readers are given: the record's context,
  // its table and unit, and the unit's bytes (null when the unit is gone).
  using UnitBlock = VXBlock<void(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes)>;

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

  // ---- Resolving and detaching ----
  // Reads every property the class can resolve, and the persistent identifier.
  void _resolveAllProperties() const;
  // Makes an attached record detached (the persistent identifier and what the
  // subclass moves stay readable); a shared record refuses, logged.
  void detach() const;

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

  // ---- Coding, copying, descriptions ----
  void encodeWithCoder(RZCoder& coder) const override;
  // A record of the same class over the same database, table and unit; a
  // detached record's copy gets the same cached values.
  kr::Ref<const RZObject> copy() const override;
  // "<%@ %p>".
  KRStringRef copyDescription() const override;
  // "<%@ %p> { table: %llx, unit: %llx, attached: %@ }".
  KRStringRef copyDebugDescription() const override;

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
  // reader(context, table, unit, bytes) → T. T is an object reference, an
  // unsigned integer or a trivially copyable value (cached as data).
  template <class T, class Reader>
  T cachedProperty(RZSelector getter, Reader&& reader) const;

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

  // Reads the base's keys of an archive into record; false (the coder failed)
  // when they are refused.
  static bool decodeRecordBase(RZCoder& coder, const QBRecord& record);
  // The context of an attached record, null otherwise (propertyLock held).
  QBContext* contextLocked() const noexcept { return context_.db ? &context_ : nullptr; }

 private:
  struct Conversion;
  void reportDetachedAccess(const char* operation) const;
  // Runs block with the unit's bytes, under the no-server lock when it exists
  // (propertyLock held, attached).
  void withUnit(UnitBlock block) const;

  mutable RZPropertyCache resolvedProperties_;
  mutable QBContext context_;
  VXStoreUnitID unitID_ = 0;
  VXStoreTableID tableID_ = 0;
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
// Runs block; its name marks, in backtraces, the file or database work that a
// record does for a caller.
QB_EXPORT void __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__(const std::function<void()>& block);
QB_EXTERN_C_END

namespace Quaybell::Record {

// The one lock of every record's cache and context (recursive).
QB_EXPORT dispatch::RecursiveLock& propertyLock();

// A record class's initialiser from a checked persistent identifier
// (context, bytes, length) → record or null.
using PersistentIdentifierInitializer = kr::Ref<QBRecord> (*)(QBContext* context, const uint8_t* bytes, size_t length);
// The class of the records of a schema's table and how to make one from a
// persistent identifier; each record class registers itself when loaded.
QB_EXPORT void registerTableClass(VXStoreTableID QBSchema::*table, const RZClass* cls,
                                  PersistentIdentifierInitializer initializer);
// The class of the records of the table, or null.
QB_EXPORT const RZClass* findSubclassForTable(QBContext* context, VXStoreTableID table);
// The table and unit that checked persistent-identifier bytes name; true
// when that unit exists in the context's database (the base form of making a
// record from an identifier).
QB_EXPORT bool persistentIdentifierNamesUnit(QBContext* context, const uint8_t* bytes, VXStoreTableID* outTable,
                                             VXStoreUnitID* outUnit);

}  // namespace Quaybell::Record

// ---- The getter ----------------------------------------------------------------------

struct QBRecord::Conversion {
  // Object references are cached as themselves; integers as numbers; other
  // trivially copyable values as data of their bytes.
  template <class T>
  static kr::Ref<const kr::Object> toCached(const T& value);
  template <class T>
  static T fromCached(const kr::Object* cached);
};

template <>
inline kr::Ref<const kr::Object> QBRecord::Conversion::toCached(const kr::Ref<const kr::Object>& value) {
  return value;
}
template <>
inline kr::Ref<const kr::Object> QBRecord::Conversion::fromCached(const kr::Object* cached) {
  return kr::Ref<const kr::Object>(cached);
}
template <>
inline kr::Ref<const kr::Object> QBRecord::Conversion::toCached(const uint32_t& value) {
  const int64_t wide = value;
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &wide)));
}
template <>
inline uint32_t QBRecord::Conversion::fromCached(const kr::Object* cached) {
  int64_t value = 0;
  if (cached && cached->typeID() == KRNumberGetTypeID())
    (void)KRNumberGetValue(static_cast<KRNumberRef>(static_cast<const void*>(cached)), kKRNumberSInt64Type, &value);
  return static_cast<uint32_t>(value);
}
template <class T>
inline kr::Ref<const kr::Object> QBRecord::Conversion::toCached(const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  return kr::Ref<const kr::Object>::adopt(
      rz::object(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&value), static_cast<KRIndex>(sizeof value))));
}
template <class T>
inline T QBRecord::Conversion::fromCached(const kr::Object* cached) {
  T value{};
  if (!cached || cached->typeID() != KRDataGetTypeID()) return value;
  const auto data = static_cast<KRDataRef>(static_cast<const void*>(cached));
  if (KRDataGetLength(data) == static_cast<KRIndex>(sizeof value))
    std::memcpy(&value, KRDataGetBytePtr(data), sizeof value);
  return value;
}

template <class T, class Reader>
T QBRecord::cachedProperty(RZSelector getter, Reader&& reader) const {
  dispatch::RecursiveLock* noServer = _QBDatabaseGetNoServerLock();
  if (noServer) noServer->lock();
  dispatch::RecursiveLock& lock = Quaybell::Record::propertyLock();
  lock.lock();
  T value{};
  const kr::Object* cached = nullptr;
  if (resolvedProperties_.lookup(getter, &cached)) {
    value = Conversion::fromCached<T>(cached);
  } else {
    if (context_.db) {
      withUnit([&](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) {
        value = reader(context, table, unit, bytes);
      });
    } else if (!intentionallyInvalid_) {
      reportDetachedAccess(getter.name());
    }
    if (context_.db || intentionallyInvalid_)
      resolvedProperties_.insertIfAbsent(getter, Conversion::toCached(value).get());
  }
  lock.unlock();
  if (noServer) noServer->unlock();
  return value;
}
