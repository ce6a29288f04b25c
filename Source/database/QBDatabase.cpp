// The database object: creation around a store, accessors, the bindable key
// map and the daemon's reaction to exhausted unit identifiers.
#include "database/QBDatabase.h"

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <new>

#include "Kelvane/KRString.h"
#include "Ostrabase/RZWeak.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "database/QBDBExecutionContext.h"
#include "database/QBDatabaseStore.h"
#include "Dispatch/Queue.h"
#include "base/QBImmortal.h"

// Builds a database object around a private mutable copy of a caller's store and answers questions
// about it. Creation runs in a fixed order: copy the store, install the exhaustion handler when
// running as the server, configure the schema, then set the access context; a failed copy or
// schema gives null and an error. Bindable generations come from two getters that other tables
// install at load time. When a table runs out of unit identifiers, the handler moves the store
// file aside and ends the process.
RZ_REGISTER_CLASS_NAMED(_QBDatabase, RZObject, "QBDatabase");

// schema_ borrows the cache that cache_ owns, so the pointer is good only as long as this object
// lives.
_QBDatabase::_QBDatabase() : cache_(std::make_unique<_QBSchemaCache>()) { schema_._cache = cache_.get(); }

namespace {

// Where a client's mappings of the daemon's store are let go of.
dispatch::Queue& storeReleaseQueue() {
  static constinit Quaybell::Immortal<dispatch::Queue> queue{
      [] { return dispatch::Queue::serial("com.orvane.quaybell.store-release", dispatch::QoS::Utility); }};
  return *queue;
}

}  // namespace

_QBDatabase::~_QBDatabase() {
  // A store the daemon served is a mapping of tens of megabytes, whose
  // unmapping costs milliseconds: the database's reference to it is dropped
  // on a queue of its own rather than on the path of whoever let the
  // database go (a client mapping the next store). Whoever still reads the
  // store holds a reference of its own, so the store lives on as before;
  // the mapping only goes later.
  if (servingDaemon_ && store_)
    storeReleaseQueue().async([store = std::move(store_)]() mutable { store = nullptr; });
}

// A failed allocation gives an empty reference, which the creator reports as kQBOutOfMemoryErr.
kr::Ref<_QBDatabase> _QBDatabase::_init() {
  _QBDatabase* db = new (std::nothrow) _QBDatabase();
  return kr::Ref<_QBDatabase>::adopt(db);
}

// Keeps a reference to the context and tells the store which one to expect. Setting the context
// already held does nothing, so store_ must be in place before the first real change.
void _QBDatabase::setAccessContext(VXStoreAccessContextRef context) {
  if (context == accessContext_.get()) return;
  accessContext_ = kr::Ref<VXStoreAccessContextRef>(context);
  _VXStoreSetExpectedAccessContext(store_.get(), context);
}

KRStringRef _QBDatabase::copyDescription() const {
  kr::Ref<KRStringRef> path = Quaybell::Database::copyNodePath(node_.get());
  KRStringRef shownPath = path ? path.get() : KRSTR("?");
  if (sessionKey_.systemSession)
    return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<QBDatabase %p> { system session, path = '%@' }"), this,
                                    shownPath);
  // The uid 0xFFFFFFFE is not printed; such a key falls through to the form that shows the path
  // alone.
  if (sessionKey_.uid != 0xFFFFFFFEu)
    return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<QBDatabase %p> { userID = %llu, path = '%@' }"), this,
                                    static_cast<unsigned long long>(sessionKey_.uid), shownPath);
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<QBDatabase %p> { path = '%@' }"), this, shownPath);
}

// ---- Creation ----------------------------------------------------------------------

_QBDatabase* _QBDatabaseCreate(FSNode* node, QBSessionKey sessionKey, VXStoreRef store,
                               kr::Ref<const RZError>* outError) {
  VXStoreAccessContextRef context = nullptr;
  // Only the server starts with a write access context; other processes pass null on.
  if (__QBDefaultsGetSharedInstance()->isServer())
    context = _QBServer_DatabaseExecutionContext()->rawWriteAccessContextForDBInit();
  return _QBDatabaseCreateWithAccessContext(node, sessionKey, store, context, outError);
}

_QBDatabase* _QBDatabaseCreateWithAccessContext(FSNode* node, QBSessionKey sessionKey, VXStoreRef store,
                                                VXStoreAccessContextRef accessContext,
                                                kr::Ref<const RZError>* outError) {
  if (!store) {
    kr::Ref<KRDictionaryRef> info =
        kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, KRSTR("inStore"), nullptr, nullptr));
    if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, info.get());
    return nullptr;
  }
  kr::Ref<_QBDatabase> db = _QBDatabase::_init();
  if (!db) {
    _QBGetRZErrorFromOSStatus(kQBOutOfMemoryErr, outError);
    return nullptr;
  }
  db->node_ = kr::Ref<FSNode>(node);
  db->sessionKey_ = sessionKey;
  OSStatus status = 0;
  // Later changes go to this copy, not to the store that the caller passed in, which stays the
  // caller's.
  db->store_ = kr::adopt(VXStoreCreateMutableCopy(store, &status));
  if (!db->store_) {
    kr::Ref<const RZError> error;
    // A null copy with status 0 is still a failure, so it becomes kQBUnknownError rather than an
    // error that says success.
    _QBGetRZErrorFromOSStatus(status ? status : kQBUnknownError, &error);
    QB_LOG_ERROR(_QBDatabaseGetLog(), "VXStoreCreateMutableCopy failed with error %{public}@", error.get());
    if (outError) *outError = error;
    return nullptr;
  }
  if (__QBDefaultsGetSharedInstance()->isServer()) {
    // The handler holds the database weakly: the store lives inside it, so a
    // strong reference would keep both alive for good, and the store may
    // outlive the database (a save in flight holds it).
    RZWeak<_QBDatabase> weak(db);
    _VXStoreSetUnitIdentifierExhaustionHandler(db->store_.get(), [weak](VXStoreTableID table) {
      // The strong reference keeps the database alive while the handler runs; if the database is
      // already gone, the call does nothing.
      if (kr::Ref<_QBDatabase> live = weak.load()) _QBDatabaseHandleUnitExhaustion(live.get(), table);
    });
  }
  kr::Ref<const RZError> error;
  // A nonzero result means failure here. Returning then lets db release the half-built object
  // along with its store copy.
  if (_QBSchemaConfigureForStore(&db->schema_, db->store_.get(), &error)) {
    QB_LOG_ERROR(_QBDatabaseGetLog(), "_QBSchemaConfigureForStore failed with error %{public}@", error.get());
    if (outError) *outError = error;
    return nullptr;
  }
  db->setAccessContext(accessContext);
  QB_LOG_DEBUG(_QBDatabaseGetLog(), "Loaded QB database with sequence number %llu",
               static_cast<unsigned long long>(_QBDatabaseGetSequenceNumber(db.get())));
  // Gives up the one reference held here: the caller owns the result and has to release it.
  return db.leak();
}

// ---- Accessors -----------------------------------------------------------------------

VXStoreRef _QBDatabaseGetStore(const _QBDatabase* db) { return db ? db->store() : nullptr; }
FSNode* _QBDatabaseGetNode(const _QBDatabase* db) { return db ? db->node() : nullptr; }
// For a null database the key reads as uid 0 outside the system session, the same value a real key
// can have, so test the database itself for null.
QBSessionKey _QBDatabaseGetSessionKey(const _QBDatabase* db) { return db ? db->sessionKey() : QBSessionKey{0, false}; }

void _QBDatabaseSetMutable(_QBDatabase* db, Boolean isMutable) {
  if (db) _VXStoreSetMutable(db->store(), isMutable);
}

Boolean _QBDatabaseIsMutable(const _QBDatabase* db) { return db && _VXStoreIsMutable(db->store()); }

const char* _QBDatabaseGetHeaderTableName(void) { return Quaybell::Schema::kHeaderTableName; }

// ---- The bindable key map ---------------------------------------------------------------

uint32_t _QBBindableGetBindableIDForBindableKey(const _QBDatabase* db, uint32_t key) {
  if (!db) return 0;
  const void* value = VXMapGetValue(db->store(), &db->schema()->bindableKeyMap, key);
  if (!value) return 0;
  uint32_t bindable;
  // Copying the bytes avoids assuming that the map's value is aligned for a uint32_t. A result of
  // 0 means no database or no entry.
  std::memcpy(&bindable, value, sizeof bindable);
  return bindable;
}

namespace Quaybell::Database {
namespace {
std::atomic<GenerationGetter> gTypeGeneration{nullptr};
std::atomic<GenerationGetter> gClaimGeneration{nullptr};
}  // namespace

bool bindableGenerationGettersInstalled() noexcept {
  return gTypeGeneration.load(std::memory_order_acquire) && gClaimGeneration.load(std::memory_order_acquire);
}

// The release stores pair with the acquire loads in _QBBindableGetGeneration. The two are
// separate, so a concurrent reader may see one getter installed and not yet the other, and then
// gets 0 for the missing kind.
void setBindableGenerationGetters(GenerationGetter typeGetter, GenerationGetter claimGetter) noexcept {
  gTypeGeneration.store(typeGetter, std::memory_order_release);
  gClaimGeneration.store(claimGetter, std::memory_order_release);
}
}  // namespace Quaybell::Database

uint32_t _QBBindableGetGeneration(const _QBDatabase* db, uint32_t bindableID) {
  using namespace Quaybell::Database;
  // The kind bits are cleared, not shifted out. For 0x1006 the low two bits are 2, a claim, and
  // the unit passed on is 0x1004; kinds 1 and 3 have no getter and answer 0.
  const uint32_t unit = bindableID & ~kBindableKindMask;
  GenerationGetter getter = nullptr;
  switch (bindableID & kBindableKindMask) {
    case kBindableKindType: getter = gTypeGeneration.load(std::memory_order_acquire); break;
    case kBindableKindClaim: getter = gClaimGeneration.load(std::memory_order_acquire); break;
    default: return 0;
  }
  return getter ? getter(db, unit) : 0;
}

// ---- Unit exhaustion -------------------------------------------------------------------

void _QBDatabaseHandleUnitExhaustion(_QBDatabase* db, VXStoreTableID table) {
  // The order matters because abort does not return: the file is moved and the message set first.
  // Whether the move worked is not checked, since the process ends either way.
  Quaybell::Database::moveStoreFileAsideForUnitExhaustion(db, table);
  kr::Ref<KRStringRef> name = kr::adopt(db ? _VXStoreCopyTableName(db->store(), table) : nullptr);
  kr::Ref<KRStringRef> message =
      kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("Unit exhaustion in table %@"), name.get()));
  _QBSetFaultscribeMessage(message.get());
  std::abort();
}
