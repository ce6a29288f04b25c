// QBSchema.h — the schema of a database: the identifiers of the store's
// tables and the handles of its maps, the binding of a schema to a store
// (through the catalogues that name them, database/QBSchema.h), and the
// per-schema lookup caches.
//
// - A schema is filled once, when a database object is made around a store
//   (QBSchemaConfigureForStore), and never changes afterwards; reading its
//   fields needs no lock. Every table field is a store table identifier, 0
//   when absent.
// - The schema cache (_QBSchemaCache) is the only part that changes while
//   readers run; it is reached only through _QBSchemaCacheRead /
//   _QBSchemaCacheWrite, which hold its read-write lock for the block. The
//   lock must not be taken again inside a block (see Dispatch/Locks.h).
//   Transfer takes the source's lock, then the destination's.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "Dispatch/Locks.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBErrors.h"
#include "VXStore/VXMap.h"
#include "VXStore/VXStoreTable.h"
#include "VXStore/VXStringBinding.h"

class FSNode;
struct QBSchema;

// The binding maps of a schema, by index (a QBBindingMapID). Maps 0 to 7 map
// tags to bindable identifiers; 8 to 14 name units of another table.
typedef uint32_t QBBindingMapID;
enum : QBBindingMapID {
  kQBBindingMapJWX = 0,
  kQBBindingMapExtension = 1,
  kQBBindingMapOSType = 2,
  kQBBindingMapMIME = 3,
  kQBBindingMapRZPasteboard = 4,
  kQBBindingMapDeviceModelCode = 5,
  kQBBindingMapBluetoothVendorProductID = 6,
  kQBBindingMapURLScheme = 7,
  kQBBindingMapBundleID = 8,
  kQBBindingMapBundleName = 9,
  kQBBindingMapActivityType = 10,
  kQBBindingMapPluginBundleID = 11,
  kQBBindingMapPluginProtocol = 12,
  kQBBindingMapPluginUUID = 13,
  kQBBindingMapExtensionPointID = 14,
  kQBBindingMapCount = 15,
  kQBBindingMapNotFound = 0xFFFFFFFF,
};

// Status codes of schema binding.
enum : OSStatus {
  kQBSchemaErrMissingTable = kQBStoreMissingErr,
  kQBSchemaErrMismatch = kQBDataErr,
};

// The size of the header record of "DB Header" (see QBDBHeader.h).
inline constexpr uint32_t kQBDBHeaderSize = 192;

// A cache that a subsystem above keeps per schema with a discipline of its
// own (the type core's lock-free lookup tables): made by its owner on first
// use (_QBSchemaCacheGetTypeCaches), emptied by _QBSchemaClearAllCaches and
// destroyed with the schema cache. It is never transferred, since its
// entries name units of one store only, unless its owner makes a successor
// for a later store of the same run (_QBDatabaseCarryCachesToSuccessor).
struct _QBSchemaCacheExtension {
  virtual ~_QBSchemaCacheExtension() = default;
  // Empties the cache; called by the holder of write access.
  virtual void clear() noexcept = 0;
  // A new cache, for a later store of the same run of the database, made of
  // this one's contents, in which every unit made or changed since this
  // cache's store carries a sequence number above previousSequence; this
  // cache may be left empty. Null (the default) when it cannot be carried.
  virtual _QBSchemaCacheExtension* makeSuccessor(uint64_t previousSequence) {
    (void)previousSequence;
    return nullptr;
  }
};

// The per-schema caches. The lock guards every field but the extension; the
// Parts that fill a slot (the node cache of bundles, type conformance, active
// types, display names) own its meaning, this file owns the container.
struct _QBSchemaCache {
  using UnitNodeMap = std::unordered_map<uint32_t, kr::Ref<FSNode>>;
  using ConformanceMap = std::unordered_map<uint32_t, std::unordered_map<uint32_t, bool>>;
  using ActiveTypeMap = std::unordered_map<uint32_t, uint32_t>;

  _QBSchemaCache();
  ~_QBSchemaCache();
  _QBSchemaCache(const _QBSchemaCache&) = delete;
  _QBSchemaCache& operator=(const _QBSchemaCache&) = delete;

  // Guards the three maps below: shared for a read block, alone for a write block; a transfer takes
  // the source's, then the destination's.
  dispatch::RWLock lock;
  // Moves on with every exclusive hold of the lock: what was read under it
  // at one value still holds while the value is the same. Readable without
  // the lock.
  std::atomic<uint64_t> writes{0};
  UnitNodeMap bundleNodes;       // bundle unit → node
  ConformanceMap conformance;    // type unit → (type unit → conforms)
  ActiveTypeMap activeTypes;     // identifier string → active type unit
  kr::Ref<KRTypeRef> object;     // the display-name code's known extension skeletons
  alignas(8) uint8_t values[64]; // plain cached values
  // The type core's tables (made once, read without the lock).
  std::atomic<_QBSchemaCacheExtension*> typeCaches{nullptr};
  // The tables layer's index of bundle units by their bookmarks' identities
  // (made, kept and read under its own lock).
  std::atomic<_QBSchemaCacheExtension*> bundleNodeIndex{nullptr};
  // The binding layer's list of legacy wildcard claims (made, kept and read
  // under its own lock).
  std::atomic<_QBSchemaCacheExtension*> wildcardClaimers{nullptr};
};

struct QBSchema {
  VXStoreTableID headerTable;
  VXStoreTableID bundleTable;
  VXStoreTableID claimTable;
  VXStoreTableID serviceTable;
  VXStoreTableID utypeTable;
  VXMap bindableKeyMap;
  VXStringBindingStore bindingMaps[kQBBindingMapCount];
  VXStoreTableID handlerPrefTable;
  VXStoreTableID containerTable;
  VXStoreTableID aliasTable;
  VXStoreTableID pluginTable;
  VXStoreTableID extensionPointTable;
  VXStoreTableID bindingListTable;
  VXStoreTableID propertyListTable;
  VXStoreTableID localizedStringTable;
  VXStoreTableID canonicalStringTable;
  _QBSchemaCache* _cache;  // owned by the database object
};

QB_EXTERN_C_BEGIN

// Binds a zeroed schema to a store: finds every table and fills every map
// handle, checking the header first. 0, or the failing status with a new
// error (user info "TableName", "HeaderMissing", "WrongHeaderLength" with
// "ExpectedHeaderLength", "WrongSchemaVersion" with "CurrentSchemaVersion",
// or "BindingClassName"). The schema's _cache is left as it was.
QB_NODISCARD QB_EXPORT OSStatus _QBSchemaConfigureForStore(QBSchema* schema, VXStoreRef store, kr::Ref<const RZError>* outError);

// Runs block with the cache under its lock, shared or exclusive; nothing
// happens without a schema, a cache or a block.
QB_EXPORT void _QBSchemaCacheRead(const QBSchema* schema, VXBlock<void(const _QBSchemaCache& cache)> block);
QB_EXPORT void _QBSchemaCacheWrite(const QBSchema* schema, VXBlock<void(_QBSchemaCache& cache)> block);
// Moves each of the three maps that is not empty in from into to (replacing
// to's map) and leaves it empty in from. The object slot and the plain values
// stay. Nothing happens when either schema lacks a cache or both are one.
QB_EXPORT void _QBSchemaTransferCache(const QBSchema* from, const QBSchema* to);
// Empties the three maps, drops the object slot, zeroes the plain values and
// empties the type core's tables, the index of bundle units and the list of
// wildcard claims.
QB_EXPORT void _QBSchemaClearAllCaches(const QBSchema* schema);
// The type core's tables of the schema, made by make() on first use (when
// two threads make them at once, one object is kept and the other deleted);
// null without a schema or a cache.
QB_EXPORT _QBSchemaCacheExtension* _QBSchemaCacheGetTypeCaches(const QBSchema* schema,
                                                               _QBSchemaCacheExtension* (*make)());
// The same for the tables layer's index of bundle units.
QB_EXPORT _QBSchemaCacheExtension* _QBSchemaCacheGetBundleNodeIndex(const QBSchema* schema,
                                                                    _QBSchemaCacheExtension* (*make)());
// The same for the binding layer's list of legacy wildcard claims.
QB_EXPORT _QBSchemaCacheExtension* _QBSchemaCacheGetWildcardClaimers(const QBSchema* schema,
                                                                     _QBSchemaCacheExtension* (*make)());

QB_EXTERN_C_END
