// QBDatabase.h — _QBDatabase, the in-memory handle of one database: a store
// of the store library, the schema that names its tables and maps, the node
// of the store file, the session key it belongs to and the store access
// context it expects.
//
// - A database object owns its store: creation makes a private mutable copy
//   of the store it is given (a read-only mapped store is shared
//   copy-on-write). The schema never changes once the object is made; a new
//   store means a new object (remap), whose caches may be carried over with
//   _QBSchemaTransferCache.
// - The object has no lock of its own. In the daemon every access runs under
//   the execution context (QBDBExecutionContext.h); in clients the mapped
//   store is read-only. The schema cache is guarded by its own lock.
//   setAccessContext is called only by the holder of write access.
// - The three flag bits are atomic and may be read from any thread.
// - The C functions below accept a missing database and then answer none, 0
//   or NO (the methods need an object).
#pragma once

#include <atomic>
#include <memory>

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBSessionKey.h"
#include "VXStore/VXAccessContext.h"
#include "VXStore/VXStore.h"
#include "Quaybell/database/QBSchema.h"

class FSNode;
class _QBDatabase;

QB_EXTERN_C_BEGIN

// In the daemon with the execution context's write access context for
// start-up (QBDBExecutionContext::rawWriteAccessContextForDBInit), elsewhere
// with none. A new database (owned) or NULL with an error.
QB_EXPORT _QBDatabase* _QBDatabaseCreate(FSNode* node, QBSessionKey sessionKey, VXStoreRef store,
                                         kr::Ref<const RZError>* outError);
// Makes a database around a private mutable copy of store: -50 (user info
// RZDebugDescription "inStore") without a store, -41 without memory, the
// store's status when it cannot be copied, or a schema-binding failure
// (_QBSchemaConfigureForStore). In the daemon an exhausted unit-identifier
// space of the store moves the store file aside and ends the process.
QB_EXPORT _QBDatabase* _QBDatabaseCreateWithAccessContext(FSNode* node, QBSessionKey sessionKey, VXStoreRef store,
                                                          VXStoreAccessContextRef accessContext,
                                                          kr::Ref<const RZError>* outError);

QB_EXTERN_C_END

class QB_EXPORT _QBDatabase final : public RZObject {
  RZ_DECLARE_CLASS(_QBDatabase);

  // The only way to make one is _QBDatabaseCreate…; this allocates the empty
  // object (with its empty schema cache) that creation fills.
  static kr::Ref<_QBDatabase> _init();

  VXStoreRef store() const noexcept { return store_.get(); }
  QBSchema* schema() noexcept { return &schema_; }
  const QBSchema* schema() const noexcept { return &schema_; }
  VXStoreAccessContextRef accessContext() const noexcept { return accessContext_.get(); }
  // Retains a new context, drops the old one and tells the store to expect
  // it; the same context changes nothing.
  void setAccessContext(VXStoreAccessContextRef context);
  FSNode* node() const noexcept { return node_.get(); }
  QBSessionKey sessionKey() const noexcept { return sessionKey_; }

  // Once set, stays set for this object.
  bool needsUpdate() const noexcept { return flags_.load(std::memory_order_acquire) & kNeedsUpdate; }
  void setNeedsUpdate() noexcept { flags_.fetch_or(kNeedsUpdate, std::memory_order_acq_rel); }
  bool isForcedForVettriging() const noexcept { return flags_.load(std::memory_order_acquire) & kForcedForVettriging; }
  void setForcedForVettriging(bool on) noexcept { setFlag(kForcedForVettriging, on); }
  bool isForcedForRemoteUpdates() const noexcept {
    return flags_.load(std::memory_order_acquire) & kForcedForRemoteUpdates;
  }
  void setForcedForRemoteUpdates(bool on) noexcept { setFlag(kForcedForRemoteUpdates, on); }

  // The daemon process that served this database's store, as the kernel
  // names it (process ID and start-time version), 0 when not known. Two
  // stores one daemon process served belong to one run of its database:
  // their sequence numbers can be compared. Set before the database is
  // shared.
  uint64_t servingDaemon() const noexcept { return servingDaemon_; }
  void setServingDaemon(uint64_t daemon) noexcept { servingDaemon_ = daemon; }

  // The change flags of the header.
  void setApplicationsChanged(bool on);
  void setDocumentTypesChanged(bool on);
  void setURLTypesChanged(bool on);
  void setTypeDeclarationsChanged(bool on);

  // Seeded: the header's build and seeded version are the running system's.
  bool isSeeded() const;
  // YES stamps the header with the running system; NO with the null version
  // and empty build and model.
  void setSeeded(bool seeded);
  bool isSeedingComplete() const noexcept { return true; }
  void setSeedingComplete(bool) noexcept {}
  // The header's developer-tool version, "?" when empty.
  kr::Ref<KRStringRef> quellselVersion() const;

  // "<QBDatabase %p> { … path = '%@' }".
  KRStringRef copyDescription() const override;

 private:
  friend _QBDatabase* _QBDatabaseCreateWithAccessContext(FSNode*, QBSessionKey, VXStoreRef, VXStoreAccessContextRef,
                                                         kr::Ref<const RZError>*);
  enum : uint8_t { kNeedsUpdate = 0x1, kForcedForVettriging = 0x2, kForcedForRemoteUpdates = 0x4 };

  _QBDatabase();
  ~_QBDatabase() override;
  void setFlag(uint8_t bit, bool on) noexcept {
    if (on)
      flags_.fetch_or(bit, std::memory_order_acq_rel);
    else
      flags_.fetch_and(static_cast<uint8_t>(~bit), std::memory_order_acq_rel);
  }

  kr::Ref<VXStoreRef> store_;
  QBSchema schema_{};
  kr::Ref<FSNode> node_;
  QBSessionKey sessionKey_{};
  kr::Ref<VXStoreAccessContextRef> accessContext_;
  std::atomic<uint8_t> flags_{0};
  uint64_t servingDaemon_ = 0;
  std::unique_ptr<_QBSchemaCache> cache_;  // schema_._cache points here
};

QB_EXTERN_C_BEGIN

QB_EXPORT VXStoreRef _QBDatabaseGetStore(const _QBDatabase* db);
QB_EXPORT FSNode* _QBDatabaseGetNode(const _QBDatabase* db);
QB_EXPORT QBSessionKey _QBDatabaseGetSessionKey(const _QBDatabase* db);
QB_EXPORT void _QBDatabaseSetMutable(_QBDatabase* db, Boolean isMutable);
QB_EXPORT Boolean _QBDatabaseIsMutable(const _QBDatabase* db);
// "DB Header".
QB_EXPORT const char* _QBDatabaseGetHeaderTableName(void);

// isSeeded and setSeeded for a possibly missing database.
QB_EXPORT Boolean _QBDatabaseIsSeeded(const _QBDatabase* db);
QB_EXPORT void _QBDatabaseSetSeeded(_QBDatabase* db, Boolean seeded);

// ---- Binding maps (index 0 to 14) ----------------------------------------------

// Calls block with each value bound to the store string in map index.
QB_EXPORT void _QBDatabaseEnumeratingBindingMap(const _QBDatabase* db, QBBindingMapID index, VXStringID string,
                                                VXBlock<void(uint32_t value, bool* stop)> block);
// The first map whose tag class is that store string, else kQBBindingMapNotFound.
QB_EXPORT QBBindingMapID _QBDatabaseFindBindingMapIndex(const _QBDatabase* db, VXStringID tagClassString);
// The first map held in that store table, else kQBBindingMapNotFound.
QB_EXPORT QBBindingMapID _QBDatabaseFindBindingMapIndexWithTargetTable(const _QBDatabase* db, VXStoreTableID table);
// For maps 8 to 14 the table whose units the values name; 0 otherwise.
QB_EXPORT VXStoreTableID _QBDatabaseFindBindingMapTargetTable(const _QBDatabase* db, QBBindingMapID index);
// "JWX", "Extension", … ; "unknown" for 15 or more.
QB_EXPORT const char* _QBDatabaseGetBindingMapDebugName(const _QBDatabase* db, QBBindingMapID index);

// ---- The bindable key map ----------------------------------------------------

// The bindable identifier stored under a key, 0 when absent.
QB_EXPORT uint32_t _QBBindableGetBindableIDForBindableKey(const _QBDatabase* db, uint32_t key);
// The generation of a bindable: through the type or claim table's getter for
// its kind (see setBindableGenerationGetters), 0 for any other kind.
QB_EXPORT uint32_t _QBBindableGetGeneration(const _QBDatabase* db, uint32_t bindableID);

// The daemon's answer to a table that ran out of unit identifiers: moves the
// store file aside (its name with ".<table>.exhausted" appended), sets the
// crash-report message "Unit exhaustion in table %@" and ends the process.
[[noreturn]] QB_EXPORT void _QBDatabaseHandleUnitExhaustion(_QBDatabase* db, VXStoreTableID table);

QB_EXTERN_C_END
