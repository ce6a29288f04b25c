// The record base: attaching, the cached getter, guarded operations,
// detaching, persistent identifiers, coding and copying.
#include "Quaybell/records/QBRecord.h"

#include <cinttypes>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBImmortal.h"
#include "base/QBSecureCoding.h"
#include "database/QBDatabaseContext.h"

RZ_REGISTER_CLASS(QBRecord, RZObject);
RZ_REGISTER_CLASS(__QBRECORD_NULL_PLACEHOLDER__, RZObject);

using namespace Quaybell;

namespace {

const Log::Handle& log() { return *_QBRecordLog(); }

const RZSelector& persistentIdentifierGetter() {
  static const RZSelector getter = RZSelector::named("persistentIdentifier");
  return getter;
}

struct TableClass {
  VXStoreTableID QBSchema::*table;
  const RZClass* cls;
  Record::PersistentIdentifierInitializer initializer;
};

// The registered record classes and the coding classes made per class; both
// under propertyLock.
struct Registry {
  std::vector<TableClass> tables;
  std::unordered_map<const RZClass*, kr::Ref<KRSetRef>> codingClasses;
};
constinit Immortal<Registry> gRegistry;

constinit Immortal<dispatch::RecursiveLock> gPropertyLock;

kr::Ref<KRStringRef> format(KRStringRef format, ...) {
  va_list arguments;
  va_start(arguments, format);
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

const RZClass* findSubclassForTable(QBContext* context, VXStoreTableID table) {
  if (!context || !context->db || !table) return nullptr;
  const QBSchema& schema = *context->db->schema();
  std::lock_guard<dispatch::RecursiveLock> guard(propertyLock());
  for (const TableClass& entry : gRegistry->tables)
    if (schema.*entry.table == table) return entry.cls;
  return nullptr;
}

bool persistentIdentifierNamesUnit(QBContext* context, const uint8_t* bytes, VXStoreTableID* outTable,
                                   VXStoreUnitID* outUnit) {
  uint32_t unit = 0;
  uint32_t table = 0;
  std::memcpy(&unit, bytes + 4, sizeof unit);
  std::memcpy(&table, bytes + 8, sizeof table);
  if (outTable) *outTable = table;
  if (outUnit) *outUnit = unit;
  if (!context || !context->db || !unit) return false;
  uint32_t length = 0;
  return VXStoreGetUnit(context->db->store(), table, unit, &length) != nullptr;
}

}  // namespace Quaybell::Record

// ---- Construction -----------------------------------------------------------------------

QBRecord::QBRecord(QBContext* context, VXStoreTableID table, VXStoreUnitID unit)
    : context_{context ? context->db : nullptr}, unitID_(unit), tableID_(table) {}

QBRecord::QBRecord(Invalid) : intentionallyInvalid_(true) {}

QBRecord::QBRecord(Decoded) {}

QBRecord::~QBRecord() = default;

bool QBRecord::isAttached() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  return context_.db != nullptr;
}

bool QBRecord::hasDatabaseAccess() { return _QBCurrentProcessMayMapDatabase(); }

// ---- The property cache ----------------------------------------------------------------------

kr::Ref<const kr::Object> QBRecord::_resolvedPropertyValueForGetter(RZSelector getter) const {
  return _resolvedPropertyValueForGetter(getter, nullptr);
}

kr::Ref<const kr::Object> QBRecord::_resolvedPropertyValueForGetter(RZSelector getter,
                                                                    const kr::Object* placeholder) const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  const kr::Object* cached = nullptr;
  if (!resolvedProperties_.lookup(getter, &cached)) return nullptr;
  return kr::Ref<const kr::Object>(cached ? cached : placeholder);
}

bool QBRecord::_hasResolvedPropertyValueForGetter(RZSelector getter) const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  const kr::Object* cached = nullptr;
  return resolvedProperties_.lookup(getter, &cached);
}

void QBRecord::_setResolvedPropertyValue(const kr::Object* value, RZSelector getter) const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  QB_LOG_DEBUG(log(), "Setting value of property %{public}s to %@", getter.name(), value);
  resolvedProperties_.insertIfAbsent(getter, value);
}

void QBRecord::_removeResolvedPropertyValueForGetter(RZSelector getter) const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  QB_LOG_DEBUG(log(), "Removing value of property %{public}s", getter.name());
  resolvedProperties_.remove(getter);
}

void QBRecord::reportDetachedAccess(const char* operation) const {
  QB_LOG_ERROR(log(),
               "The QBRecord client attempted to invoke -%s after detaching from the Quaybell database. This is a "
               "bug in the caller.\nRecord Object: %@",
               operation, this);
}

void QBRecord::withUnit(UnitBlock block) const {
  dispatch::RecursiveLock* noServer = _QBDatabaseGetNoServerLock();
  if (noServer) noServer->lock();
  uint32_t length = 0;
  const void* bytes = VXStoreGetUnit(context_.db->store(), tableID_, unitID_, &length);
  block(&context_, tableID_, unitID_, bytes);
  if (noServer) noServer->unlock();
}

// ---- Guarded operations -----------------------------------------------------------------------

void QBRecord::_ifAttached(UnitBlock attached, const std::function<void()>& otherwise) const {
  dispatch::RecursiveLock* noServer = _QBDatabaseGetNoServerLock();
  if (noServer) noServer->lock();
  dispatch::RecursiveLock& lock = Record::propertyLock();
  lock.lock();
  const bool isAttachedNow = context_.db != nullptr;
  if (isAttachedNow) withUnit(attached);
  lock.unlock();
  if (noServer) noServer->unlock();
  if (!isAttachedNow && otherwise) otherwise();
}

// ---- Resolving and detaching ---------------------------------------------------------------------

const RZPropertyTable& QBRecord::_resolvingMethods() const {
  static const RZPropertyTable none(nullptr, {});
  return none;
}

void QBRecord::_resolveAllProperties() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  if (!context_.db) {
    if (!intentionallyInvalid_) QB_LOG_DEBUG(log(), "Record %{private}@ may be incomplete during encoding.", this);
    return;
  }
  const RZPropertyTable& resolvers = _resolvingMethods();
  if (!resolvers.entries().empty()) resolvedProperties_.reserve(resolvers.entries().size() + 1);
  resolvers.resolveAll(*this);
  (void)persistentIdentifier();
}

void QBRecord::detach() const {
  if (shared_) {
    QB_LOG_ERROR(log(), "Attempting to detach a shared record. Please file a bug report.");
    return;
  }
  dispatch::RecursiveLock* noServer = _QBDatabaseGetNoServerLock();
  if (noServer) noServer->lock();
  {
    std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
    if (context_.db) {
      (void)persistentIdentifier();
      withUnit([&](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) {
        _detachFromContext(context, table, unit, bytes);
      });
      context_.db = nullptr;
    }
  }
  if (noServer) noServer->unlock();
}

void QBRecord::_detachFromContext(QBContext*, VXStoreTableID, VXStoreUnitID, const void*) const {}

// ---- Persistent identifiers ------------------------------------------------------------------------

kr::Ref<KRDataRef> QBRecord::persistentIdentifier() const {
  kr::Ref<const kr::Object> value = cachedProperty<kr::Ref<const kr::Object>>(
      persistentIdentifierGetter(),
      [&](QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
          const void* bytes) -> kr::Ref<const kr::Object> {
        kr::Ref<KRDataRef> identifier = _persistentIdentifierWithContext(context, table, unit, bytes);
        return kr::Ref<const kr::Object>(rz::object(identifier.get()));
      });
  if (!value || value->typeID() != KRDataGetTypeID()) return nullptr;
  return kr::Ref<KRDataRef>(rz::handle<KRDataRef>(value.get()));
}

kr::Ref<KRDataRef> QBRecord::_persistentIdentifierWithContext(QBContext* context, VXStoreTableID table,
                                                              VXStoreUnitID unit, const void*) const {
  uint8_t bytes[kQBPersistentIdentifierSize];
  _QBPersistentIdentifierDataMake(bytes, context, table, unit);
  return kr::adopt(KRDataCreate(nullptr, bytes, sizeof bytes));
}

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
  if (std::memcmp(lineage, bytes + 12, sizeof lineage) != 0) {
    QB_LOG_DEBUG(log(),
                 "Failed to initialize record with persistent identifier %@ because it came from a different "
                 "database.",
                 identifier);
    return nullptr;
  }
  uint32_t table = 0;
  std::memcpy(&table, bytes + 8, sizeof table);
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
    std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
    for (const TableClass& entry : gRegistry->tables)
      if (entry.cls == cls) initializer = entry.initializer;
  }
  if (!initializer) return nullptr;
  return initializer(context, bytes, static_cast<size_t>(KRDataGetLength(identifier)));
}

kr::Ref<QBRecord> QBRecord::initWithPersistentIdentifier(KRDataRef identifier, const RZClass* cls) {
  Database::Context context(_QBDatabaseContextGetCurrentContext());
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
  kr::Ref<KRSetRef>& classes = gRegistry->codingClasses[rzClass()];
  if (!classes) {
    std::vector<const RZClass*> own;
    addPropertyClasses(own);
    kr::Ref<KRMutableSetRef> all = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, ZRZGetPropertyListClasses()));
    KRSetAddValue(all.get(), __QBRECORD_NULL_PLACEHOLDER__::staticClass());
    for (const RZClass* cls : own)
      if (cls) KRSetAddValue(all.get(), cls);
    classes = kr::adopt(KRSetCreateCopy(nullptr, all.get()));
  }
  return classes.get();
}

kr::Ref<const kr::Object> QBRecord::_replacementObjectForResolvedPropertyValue(const kr::Object* value, RZSelector,
                                                                               RZCoder&) const {
  // Application records do not travel inside other records.
  static const RZClass* const applicationRecord = RZClass::named("QBApplicationRecord");
  const RZClass* applications = applicationRecord ? applicationRecord : RZClass::named("QBApplicationRecord");
  if (applications && rz::isKindOf(value, applications)) return nullptr;
  return kr::Ref<const kr::Object>(value);
}

void QBRecord::encodeWithCoder(RZCoder& coder) const {
  {
    std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
    _resolveAllProperties();
    if (resolvedProperties_.hasCache()) {
      kr::Ref<KRMutableDictionaryRef> values =
          kr::adopt(KRDictionaryCreateMutable(nullptr, KRIndex(resolvedProperties_.count()),
                                              &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      resolvedProperties_.forEach([&](RZSelector getter, const kr::Object* value) {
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
  // A record that had no cache archives no dictionary (an intentionally
  // invalid record, or a detached one that never read a property): it decodes
  // without a cache. A dictionary that is there must decode.
  const bool hasValues = coder.containsValueForKey(KRSTR("resolvedProperties"));
  kr::Ref<const kr::Object> values =
      hasValues ? qb_decodeDictionaryWithKeysOfClass(coder, RZClass::string(), record._propertyClassesForCoding(),
                                                     KRSTR("resolvedProperties"))
                : nullptr;
  if (hasValues && !values) {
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
  if (dictionary && KRDictionaryGetCount(dictionary)) {
    std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
    record.resolvedProperties_.reserve(size_t(KRDictionaryGetCount(dictionary)));
    KRDictionaryApplyFunction(
        dictionary,
        [](const void* key, const void* value, void* context) {
          const auto* target = static_cast<const QBRecord*>(context);
          const RZSelector getter = RZSelector::named(kr::utf8(static_cast<KRStringRef>(key)));
          const kr::Object* stored = static_cast<const kr::Object*>(value);
          if (rz::isKindOf(stored, __QBRECORD_NULL_PLACEHOLDER__::staticClass())) stored = nullptr;
          target->resolvedProperties_.insertIfAbsent(getter, stored);
        },
        const_cast<QBRecord*>(&record));
  }
  QBRecord& target = const_cast<QBRecord&>(record);
  target.tableID_ = static_cast<VXStoreTableID>(coder.decodeInt64ForKey(KRSTR("tableID")) & 0xFFFFFFFF);
  target.unitID_ = static_cast<VXStoreUnitID>(coder.decodeInt64ForKey(KRSTR("unitID")) & 0xFFFFFFFF);
  target.intentionallyInvalid_ = coder.decodeBoolForKey(KRSTR("intentionallyInvalid"));
  target.shared_ = false;
  return !coder.error();
}

// ---- Copying and descriptions ------------------------------------------------------------------------

kr::Ref<const RZObject> QBRecord::copy() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  kr::Ref<QBRecord> made = makeCopy(&context_);
  if (!made) return nullptr;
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
  return format(KRSTR("<%@ %p>"), rzClass()->nameString(), static_cast<const void*>(this)).leak();
}

KRStringRef QBRecord::copyDebugDescription() const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  return format(KRSTR("<%@ %p> { table: %llx, unit: %llx, attached: %@ }"), rzClass()->nameString(),
                static_cast<const void*>(this), static_cast<unsigned long long>(tableID_),
                static_cast<unsigned long long>(unitID_), context_.db ? KRSTR("yes") : KRSTR("no"))
      .leak();
}

// ---- The null placeholder and the marker -------------------------------------------------------------

const __QBRECORD_NULL_PLACEHOLDER__* __QBRECORD_NULL_PLACEHOLDER__::shared() {
  static constinit Immortal<kr::Ref<__QBRECORD_NULL_PLACEHOLDER__>> placeholder{
      [] { return kr::Ref<__QBRECORD_NULL_PLACEHOLDER__>::adopt(new __QBRECORD_NULL_PLACEHOLDER__()); }};
  return placeholder->get();
}

kr::Ref<const __QBRECORD_NULL_PLACEHOLDER__> __QBRECORD_NULL_PLACEHOLDER__::initWithCoder(RZCoder&) {
  return kr::Ref<const __QBRECORD_NULL_PLACEHOLDER__>(shared());
}

KRStringRef __QBRECORD_NULL_PLACEHOLDER__::copyDescription() const {
  return KRStringCreateCopy(nullptr, KRSTR("(null)"));
}

KRStringRef __QBRECORD_NULL_PLACEHOLDER__::copyDebugDescription() const {
  return KRStringCreateCopy(nullptr, KRSTR("(QBRecord.null)"));
}

__attribute__((noinline)) void __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__(const std::function<void()>& block) {
  if (block) block();
  asm volatile("");  // keeps the frame out of a tail call
}
