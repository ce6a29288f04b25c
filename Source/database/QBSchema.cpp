// The schema: catalogues, binding a schema to a store, the schema caches and
// the binding-map operations of a database.
#include "database/QBSchema.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "VXStore/VXString.h"
#include "database/QBDBHeader.h"
#include "database/QBDatabase.h"

namespace Quaybell::Schema {

// Binds a schema to an open store and serves the caches and binding maps reached through that
// schema. The two catalogues drive the binding: _QBSchemaConfigureForStore walks them and writes
// the identifiers it finds into the schema's fields, so it must succeed before the binding-map
// lookups at the end can answer from those fields. Cached maps are reached under the cache's
// reader-writer lock, while the three extension objects hang in atomic slots, are made on first
// request and belong to the cache.
const std::array<TableInfo, 13> kQBTableInfo = {{
    {"Bundle", &QBSchema::bundleTable},
    {"Claim", &QBSchema::claimTable},
    {"Service", &QBSchema::serviceTable},
    {"Type", &QBSchema::utypeTable},
    {"HandlerPref", &QBSchema::handlerPrefTable},
    {"Container", &QBSchema::containerTable},
    {"Alias", &QBSchema::aliasTable},
    {"Plugin", &QBSchema::pluginTable},
    {"ExtensionPoint", &QBSchema::extensionPointTable},
    {"BindingList", &QBSchema::bindingListTable},
    {"PropertyList", &QBSchema::propertyListTable},
    {"LocalizedString", &QBSchema::localizedStringTable},
    {"CanonicalString", &QBSchema::canonicalStringTable},
}};

// A row's position is its QBBindingMapID: the same index selects the row here and the map in the
// schema's bindingMaps, so reordering rows changes what every stored index means. A row has either
// a tag class or a target table, not both.
const std::array<BindingInfo, kQBBindingMapCount> kQBBindingInfo = {{
    {"JWXBinding", "JWX", "com.orvane.uniform-type-identifier", true, nullptr},
    {"ExtensionBinding", "Extension", "public.filename-extension", true, nullptr},
    {"OSTypeBinding", "OSType", "com.orvane.ostype", false, nullptr},
    {"MIMEBinding", "MIME", "public.mime-type", true, nullptr},
    {"RZPasteboardBinding", "RZPasteboard", "com.orvane.rzpboard-type", false, nullptr},
    {"DeviceModelCodeBinding", "DeviceModelCode", "com.orvane.device-model-code", false, nullptr},
    {"BluetoothVendorProductIDBinding", "BluetoothVendorProductID", "public.bluetooth-vendor-product-id", false,
     nullptr},
    {"URLSchemeBinding", "URLScheme", "public.url-scheme", true, nullptr},
    {"BundleIDBinding", "BundleID", nullptr, true, &QBSchema::bundleTable},
    {"BundleNameBinding", "BundleName", nullptr, true, &QBSchema::bundleTable},
    {"ActivityTypeBinding", "ActivityType", nullptr, false, &QBSchema::bundleTable},
    {"PluginBundleIDBinding", "PluginBundleID", nullptr, false, &QBSchema::pluginTable},
    {"PluginProtocolBinding", "PluginProtocol", nullptr, false, &QBSchema::pluginTable},
    {"PluginUUIDBinding", "PluginUUID", nullptr, false, &QBSchema::pluginTable},
    {"ExtensionPointIDBinding", "ExtensionPointID", nullptr, false, &QBSchema::extensionPointTable},
}};

namespace {

kr::Ref<KRNumberRef> number(int64_t value) {
  return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
}

// Returns the status it was given, so a caller can fill the error and leave in one return
// statement. A null outError skips building the error.
QB_NODISCARD OSStatus fail(OSStatus status, KRDictionaryRef userInfo, kr::Ref<const RZError>* outError) {
  if (outError)
    *outError = Quaybell::makeRZError(RZOSStatusErrorDomain, status, "_QBSchemaConfigureForStore", __LINE__, userInfo);
  return status;
}

QB_NODISCARD OSStatus failWith(OSStatus status, const char* key, KRTypeRef value, kr::Ref<const RZError>* outError) {
  // The temporary key string lives until the end of this full expression, so the raw pointer from
  // get() stays valid during the call.
  kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItems(kr::makeString(key).get(), value, nullptr, nullptr));
  return fail(status, info.get(), outError);
}

QB_NODISCARD OSStatus failWith(OSStatus status, const char* key1, KRTypeRef value1, const char* key2, KRTypeRef value2,
                  kr::Ref<const RZError>* outError) {
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(KRDictionaryCreateWithItems(kr::makeString(key1).get(), value1, kr::makeString(key2).get(), value2));
  return fail(status, info.get(), outError);
}

// On failure *out is left at 0, the value that stands for no table, and the error names the table
// that was looked for.
QB_NODISCARD OSStatus findTable(VXStoreRef store, const char* name, VXStoreTableID* out, kr::Ref<const RZError>* outError) {
  *out = _VXStoreGetTableWithName(store, name, nullptr);
  if (*out) return 0;
  return failWith(kQBSchemaErrMissingTable, "TableName", kr::makeString(name).get(), outError);
}

QB_NODISCARD OSStatus checkHeader(VXStoreRef store, VXStoreTableID table, kr::Ref<const RZError>* outError) {
  uint32_t length = 0;
  const void* bytes = VXStoreGetHeader(store, table, &length);
  if (!bytes) return failWith(kQBSchemaErrMismatch, "HeaderMissing", kKRBooleanTrue, outError);
  // The exact length is checked before any byte is read, so the copy below works on a header of
  // the expected size.
  if (length != kQBDBHeaderSize)
    return failWith(kQBSchemaErrMismatch, "WrongHeaderLength", number(length).get(), "ExpectedHeaderLength",
                    number(kQBDBHeaderSize).get(), outError);
  // The header is copied out rather than read through a cast pointer, which makes no assumption
  // about its alignment.
  uint32_t words[2];
  std::memcpy(words, bytes, sizeof words);
  const uint32_t current = __QBDefaultsGetSharedInstance()->currentSchemaVersion();
  if (words[0] != current)
    return failWith(kQBSchemaErrMismatch, "WrongSchemaVersion", number(words[0]).get(), "CurrentSchemaVersion",
                    number(current).get(), outError);
  // The second word is the length the header records about itself; it must agree too, even when
  // the stored length was right.
  if (words[1] != kQBDBHeaderSize)
    return failWith(kQBSchemaErrMismatch, "WrongHeaderLength", number(words[1]).get(), "ExpectedHeaderLength",
                    number(kQBDBHeaderSize).get(), outError);
  return 0;
}

// Passes a store status through and describes it in outError only when it is not 0.
QB_NODISCARD OSStatus storeStatus(OSStatus status, kr::Ref<const RZError>* outError) {
  if (status) _QBGetRZErrorFromOSStatus(status, outError);
  return status;
}

}  // namespace
}  // namespace Quaybell::Schema

using namespace Quaybell::Schema;

_QBSchemaCache::_QBSchemaCache() {
  bundleNodes.max_load_factor(1.0f);
  conformance.max_load_factor(1.0f);
  activeTypes.max_load_factor(1.0f);
  std::memset(values, 0, sizeof values);
}

// The cache owns its three extension objects, and an empty slot is null, which delete accepts. No
// lock is taken, so nobody may still be using the cache or a pointer obtained from it.
_QBSchemaCache::~_QBSchemaCache() {
  delete typeCaches.load(std::memory_order_acquire);
  delete bundleNodeIndex.load(std::memory_order_acquire);
  delete wildcardClaimers.load(std::memory_order_acquire);
}

// Stops at the first failure and returns its status. Fields written before that point keep their
// new values, so a schema that failed here is only partly bound.
OSStatus _QBSchemaConfigureForStore(QBSchema* schema, VXStoreRef store, kr::Ref<const RZError>* outError) {
  if (!schema || !store) return fail(kQBParamErr, nullptr, outError);
  if (OSStatus status = findTable(store, kHeaderTableName, &schema->headerTable, outError)) return status;
  // Checked before the other tables are looked up, so a store with another schema version is
  // reported as a version mismatch and not as some missing table.
  if (OSStatus status = checkHeader(store, schema->headerTable, outError)) return status;
  for (const TableInfo& row : kQBTableInfo)
    if (OSStatus status = findTable(store, row.name, &(schema->*row.field), outError)) return status;
  if (OSStatus status = VXBindableKeyMapInit(store, kBindableKeyMapName, &schema->bindableKeyMap))
    return storeStatus(status, outError);
  for (size_t index = 0; index < kQBBindingInfo.size(); ++index) {
    const BindingInfo& row = kQBBindingInfo[index];
    // Stays 0 for a map without a tag class; _QBDatabaseFindBindingMapIndex relies on 0 meaning
    // that.
    VXStringID tagClass = 0;
    if (row.tagClass) {
      tagClass = _VXGetStringForCharacters(store, row.tagClass, static_cast<uint32_t>(std::strlen(row.tagClass)));
      // The tag class must already be a string of the store. One that is not found counts as a
      // schema mismatch.
      if (!tagClass)
        return failWith(kQBSchemaErrMismatch, "BindingClassName", kr::makeString(row.tagClass).get(), outError);
    }
    if (OSStatus status =
            VXStringBindingStoreInit(store, row.tableName, tagClass, row.caseInsensitive, &schema->bindingMaps[index]))
      return storeStatus(status, outError);
  }
  return 0;
}

// The block does not run at all without a schema or cache, so a caller has to preset its result.
// Readers share the lock; the block must not call _QBSchemaCacheWrite on the same schema, which
// needs the lock exclusively.
void _QBSchemaCacheRead(const QBSchema* schema, VXBlock<void(const _QBSchemaCache& cache)> block) {
  if (!schema || !schema->_cache) return;
  std::shared_lock<dispatch::RWLock> guard(schema->_cache->lock);
  block(*schema->_cache);
}

void _QBSchemaCacheWrite(const QBSchema* schema, VXBlock<void(_QBSchemaCache& cache)> block) {
  if (!schema || !schema->_cache) return;
  std::lock_guard<dispatch::RWLock> guard(schema->_cache->lock);
  // The counter moves once before and once after the block, so a write in progress shows in its
  // parity: from 4 it goes to 5 during the block and to 6 afterwards.
  schema->_cache->writes.fetch_add(1, std::memory_order_acq_rel);
  block(*schema->_cache);
  schema->_cache->writes.fetch_add(1, std::memory_order_acq_rel);
}

void _QBSchemaTransferCache(const QBSchema* from, const QBSchema* to) {
  // Two schemas sharing one cache have nothing to move, and going on would lock the same lock
  // twice.
  if (!from || !to || !from->_cache || !to->_cache || from->_cache == to->_cache) return;
  _QBSchemaCache& source = *from->_cache;
  _QBSchemaCache& destination = *to->_cache;
  std::lock_guard<dispatch::RWLock> sourceGuard(source.lock);
  std::lock_guard<dispatch::RWLock> destinationGuard(destination.lock);
  source.writes.fetch_add(2, std::memory_order_acq_rel);
  destination.writes.fetch_add(2, std::memory_order_acq_rel);
  // An empty source map leaves the destination's entries in place; otherwise they are replaced,
  // not merged.
  auto move = [](auto& sourceMap, auto& destinationMap) {
    if (sourceMap.empty()) return;
    destinationMap = std::move(sourceMap);
    sourceMap.clear();  // a moved-from map is valid but unspecified
  };
  // Only these three maps move. The cached object, the values array and the extension objects stay
  // with their own cache.
  move(source.bundleNodes, destination.bundleNodes);
  move(source.conformance, destination.conformance);
  move(source.activeTypes, destination.activeTypes);
}

void _QBSchemaClearAllCaches(const QBSchema* schema) {
  _QBSchemaCacheWrite(schema, [](_QBSchemaCache& cache) {
    cache.bundleNodes.clear();
    cache.conformance.clear();
    cache.activeTypes.clear();
    cache.object.reset();
    std::memset(cache.values, 0, sizeof cache.values);
    // Extensions are emptied, not deleted, because the getters below hand out their raw pointers
    // and callers may still hold them.
    if (_QBSchemaCacheExtension* types = cache.typeCaches.load(std::memory_order_acquire)) types->clear();
    if (_QBSchemaCacheExtension* index = cache.bundleNodeIndex.load(std::memory_order_acquire)) index->clear();
    if (_QBSchemaCacheExtension* claimers = cache.wildcardClaimers.load(std::memory_order_acquire)) claimers->clear();
  });
}

namespace {

// Makes the slot's object at most once visible without a lock. Two threads may both run make, but
// only one result is stored. If make returns null the slot stays empty and the next call tries
// again.
_QBSchemaCacheExtension* extensionIn(std::atomic<_QBSchemaCacheExtension*>& slot, _QBSchemaCacheExtension* (*make)()) {
  if (_QBSchemaCacheExtension* existing = slot.load(std::memory_order_acquire)) return existing;
  _QBSchemaCacheExtension* made = make();
  _QBSchemaCacheExtension* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire))
    return made;
  delete made;  // another thread's object was kept
  // The failed exchange has written the winner's pointer into expected.
  return expected;
}

}  // namespace

// The result remains owned by the cache and must not be deleted by the caller. Null means there is
// no schema, cache or make function.
_QBSchemaCacheExtension* _QBSchemaCacheGetTypeCaches(const QBSchema* schema, _QBSchemaCacheExtension* (*make)()) {
  if (!schema || !schema->_cache || !make) return nullptr;
  return extensionIn(schema->_cache->typeCaches, make);
}

// The slot may already hold an index that CarriedCaches::giveTo passed on from an earlier
// database; make is then not called.
_QBSchemaCacheExtension* _QBSchemaCacheGetBundleNodeIndex(const QBSchema* schema, _QBSchemaCacheExtension* (*make)()) {
  if (!schema || !schema->_cache || !make) return nullptr;
  return extensionIn(schema->_cache->bundleNodeIndex, make);
}

_QBSchemaCacheExtension* _QBSchemaCacheGetWildcardClaimers(const QBSchema* schema, _QBSchemaCacheExtension* (*make)()) {
  if (!schema || !schema->_cache || !make) return nullptr;
  return extensionIn(schema->_cache->wildcardClaimers, make);
}

// ---- Binding-map operations of a database ------------------------------------------

void _QBDatabaseEnumeratingBindingMap(const _QBDatabase* db, QBBindingMapID index, VXStringID string,
                                      VXBlock<void(uint32_t value, bool* stop)> block) {
  if (!db || index >= kQBBindingMapCount) return;
  _VXStringBindingEnumerate(db->store(), &db->schema()->bindingMaps[index], string, block);
}

// Compares string identifiers, not text. The store's identifier for "public.filename-extension"
// finds index 1, the ExtensionBinding row.
QBBindingMapID _QBDatabaseFindBindingMapIndex(const _QBDatabase* db, VXStringID tagClassString) {
  // 0 means "no tag class": it must not find the first map without one.
  if (!db || !tagClassString) return kQBBindingMapNotFound;
  const QBSchema* schema = db->schema();
  for (QBBindingMapID index = 0; index < kQBBindingMapCount; ++index)
    if (schema->bindingMaps[index].bindingClass == tagClassString) return index;
  return kQBBindingMapNotFound;
}

// Compares with each map's own map.table, not with the target column of the catalogue that the
// next function reads.
QBBindingMapID _QBDatabaseFindBindingMapIndexWithTargetTable(const _QBDatabase* db, VXStoreTableID table) {
  if (!db) return kQBBindingMapNotFound;
  const QBSchema* schema = db->schema();
  for (QBBindingMapID index = 0; index < kQBBindingMapCount; ++index)
    if (schema->bindingMaps[index].map.table == table) return index;
  return kQBBindingMapNotFound;
}

// Answers 0 for an index out of range and for tag-class maps. Index 8 (BundleIDBinding) gives the
// bundle table, index 1 gives 0.
VXStoreTableID _QBDatabaseFindBindingMapTargetTable(const _QBDatabase* db, QBBindingMapID index) {
  if (!db || index >= kQBBindingMapCount || !kQBBindingInfo[index].target) return 0;
  return db->schema()->*kQBBindingInfo[index].target;
}

// The database is not used, and the result is never null: index 3 gives "MIME", index 15 gives
// "unknown".
const char* _QBDatabaseGetBindingMapDebugName(const _QBDatabase*, QBBindingMapID index) {
  return index < kQBBindingMapCount ? kQBBindingInfo[index].debugName : "unknown";
}
