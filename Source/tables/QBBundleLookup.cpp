// Finding bundle units (by node, by identifier or creator code, by type, URL
// or store item) and turning a unit back into a node through the per-schema
// node cache, checking the bundle on disk when asked.
#include "Quaybell/tables/QBBundleLookup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "VXStore/VXString.h"
#include "base/QBInvalidParameter.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSandbox.h"
#include "filesystem/QBAliasMatching.h"
#include "tables/QBAlias.h"
#include "tables/QBBundleNodeIndex.h"
#include "tables/QBBindingServices.h"
#include "tables/QBContainerData.h"
#include "tables/QBBundleTable.h"
#include "tables/QBBundleLookupServices.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBBodies.h"

namespace {

using kr::Ref;
using Quaybell::BindingServices;

constexpr uint32_t kUnknownCreator = 0x3F3F3F3F;  // '????'
// Evaluator options: placeholders only; remote placeholders.
constexpr uint64_t kPlaceholdersOnly = 0x400;
constexpr uint64_t kRemotePlaceholders = 0x8000;
// The name lookup of a node: 0x8080 with every override off.
constexpr uint64_t kNodeLookupOptions = 0x8080 | kQBBindIgnoringAllOverrides;

const Log::Handle* log() { return _QBRegistrationLog(); }

_QBDatabase* databaseOf(QBContext* context) { return context ? context->db.get() : nullptr; }

OSStatus statusOf(const kr::Ref<const RZError>& error) {
  return error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError;
}

void setError(kr::Ref<const RZError>* outError, OSStatus status, KRStringRef description = nullptr) {
  if (!outError) return;
  Ref<KRDictionaryRef> info;
  if (description) {
    const void* key = RZDebugDescriptionErrorKey;
    const void* value = description;
    info = kr::adopt(KRDictionaryCreate(nullptr, &key, &value, 1, &kKRTypeDictionaryKeyCallBacks,
                                        &kKRTypeDictionaryValueCallBacks));
  }
  *outError = _QBMakeRZError(RZOSStatusErrorDomain, status, info.get());
}

// One lookup of the identifier table: the evaluator options and the class.
struct IdentifierLookup {
  uint64_t options;
  QBBundleClass bundleClass;
};

struct BundleTypeRow {
  std::span<const IdentifierLookup> lookups;
  QBBundleClass itemClass;
};

constexpr IdentifierLookup kApplication{0, kQBBundleClassApplication};
constexpr IdentifierLookup kPlaceholder{kPlaceholdersOnly, kQBBundleClassApplication};
constexpr IdentifierLookup kRemote{kRemotePlaceholders, kQBBundleClassRemotePlaceholder};
constexpr IdentifierLookup kVPN{0, kQBBundleClassVPNPlugin};
constexpr IdentifierLookup kAnyBundle[] = {kApplication, kPlaceholder, kRemote, kVPN};

// Which identifier lookups a bundle type runs, in order, and the class of
// its item-identifier lookup.
BundleTypeRow rowForBundleType(QBBundleType type) {
  switch (type) {
    case 0:
      return {kAnyBundle, kQBBundleClassApplication};
    case 1:
      return {{&kApplication, 1}, kQBBundleClassApplication};
    case 3:
      return {{&kPlaceholder, 1}, kQBBundleClassApplication};
    case 5:
      return {{&kVPN, 1}, kQBBundleClassVPNPlugin};
    case 8:
      return {{&kRemote, 1}, kQBBundleClassApplication};
    default:
      return {{}, kQBBundleClassApplication};
  }
}

// The node cache: an entry is a node, or none (the node could not be made).
enum class CacheEntry { none, node, negative };

CacheEntry cachedNode(_QBDatabase* db, QBBundleID unit, bool copy, Ref<FSNode>* outNode) {
  CacheEntry entry = CacheEntry::none;
  _QBSchemaCacheRead(db->schema(), [&](const _QBSchemaCache& cache) {
    auto found = cache.bundleNodes.find(unit);
    if (found == cache.bundleNodes.end()) return;
    if (!found->second) {
      entry = CacheEntry::negative;
      return;
    }
    entry = CacheEntry::node;
    if (outNode) *outNode = copy ? found->second->copyNode() : found->second;
  });
  return entry;
}

// Inserts the node (or a negative entry) unless the unit has an entry;
// replace also takes the place of a negative entry.
void cacheNode(_QBDatabase* db, QBBundleID unit, const Ref<FSNode>& node, bool replaceNegative) {
  _QBSchemaCacheWrite(db->schema(), [&](_QBSchemaCache& cache) {
    auto [at, inserted] = cache.bundleNodes.try_emplace(unit, node);
    if (!inserted && replaceNegative && !at->second) at->second = node;
  });
}

// The library item inside the bundle: the library path and the item joined
// as path components, resolved inside the bundle's folder, so that an item
// from a bundle's contents can never name a place outside the bundle.
QB_NODISCARD OSStatus libraryItemNode(_QBDatabase* db, const QBBundleData& data, VXStringID item, const FSNode& bundle,
                         Ref<FSNode>* outNode) {
  Ref<KRStringRef> library = kr::adopt(_VXStringCopyKRString(db->store(), data.libraryPath));
  Ref<KRStringRef> name = kr::adopt(_VXStringCopyKRString(db->store(), item));
  if (!library || !name) return kQBStoreMissingErr;
  if (kr::utf8(name.get()).starts_with('/')) return kQBBadNameErr;  // never a place of its own
  Ref<KRStringRef> bundlePath = bundle.pathWithError(nullptr);
  if (!bundlePath) return kQBOutOfMemoryErr;
  std::string relative(kr::utf8(library.get()));
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  if (!relative.empty()) relative += '/';
  relative += kr::utf8(name.get());
  std::string resolved;
  if (kr::paths::resolveInside(kr::utf8(bundlePath.get()), relative, resolved) != 0) {
    QB_LOG_ERROR(log(), "Refusing library item %{private}@ of bundle %{private}@: it leaves the bundle", name.get(),
                 bundlePath.get());
    return kQBBadNameErr;
  }
  kr::Ref<const RZError> error;
  Ref<FSNode> child = FSNode::nodeWithPath(kr::makeString(resolved).get(), kFSNodeFlagCheckReachable, &error);
  if (!child) return statusOf(error);
  *outNode = child;
  return 0;
}

// Asks the daemon to remove a container whose volume went away.
void removeVanishedContainer(_QBDatabase* db, QBBundleID unit, QBContainerID container, bool check) {
  const QBContainerData* data = _QBContainerGet(db, container);
  if (!data || !_QBContainerDataCanBeRemovedFromDatabase(data)) return;
  if (!check || !_QBCanAccessBundleFromSandbox(db, unit)) return;
  const Quaybell::DaemonServices& daemon = Quaybell::daemonServices();
  if (!daemon._QBCheckQBDServiceAccessForAuditToken(_QBGetAuditTokenForSelf(), kQBConnectionTypeModifyDB)) return;
  QB_LOG_DEFAULT(log(), "%{public}s: Container %llu no longer available; removing", "_QBBundleCopyOrCheckNode",
                 static_cast<unsigned long long>(container));
  daemon._QBDModifyService_removeContainer(container);
}

// Copying or checking the node of a unit. A check never believes a negative
// cache entry: it resolves the bundle afresh, and only a fresh failure on a
// mounted volume unregisters the bundle.
QB_NODISCARD OSStatus copyOrCheckNode(_QBDatabase* db, QBBundleID unit, VXStringID libraryItem, bool check, Ref<FSNode>* outNode) {
  static constexpr const char* kFunction = "_QBBundleCopyOrCheckNode";
  if (outNode) *outNode = nullptr;
  const QBBundleData* found = _QBBundleGet(db, unit);
  if (!found) return kQBDataErr;
  const QBBundleData data = *found;
  const QBContainerData* container = _QBContainerGet(db, data.base.container);
  if (!container) return kQBDataErr;

  QBContainerState state = kQBContainerStateUnknown;
  const OSStatus stateStatus = _QBContainerCheckState(db, data.base.container, nullptr, &state, nullptr);
  const bool mounted = stateStatus == 0 && state == kQBContainerStateMounted;
  OSStatus status = 0;
  if (check && !mounted) {
    status = kQBNoSuchVolumeErr;
  } else {
    Ref<FSNode> node;
    const CacheEntry entry = cachedNode(db, unit, outNode != nullptr, &node);
    status = stateStatus;
    if (entry == CacheEntry::negative && !check) status = kQBFileNotFoundErr;
    const Quaybell::RegistrationServices& registration = Quaybell::registrationServices();
    if (check && node) {
      Boolean exists = true;
      const Boolean changed = registration._QBNodeHasChanged(node.get(), db, unit, &data, &exists);
      if (!exists) {
        QB_LOG_DEFAULT(log(), "%s: cached node does not exist: %{private}@", kFunction, node.get());
        node = nullptr;
      } else if (changed) {
        QB_LOG_DEFAULT(log(), "%s: node changed, re-registering %{private}@", kFunction, node.get());
        kr::Ref<const RZError> error;
        if (!registration._QBRegisterBundleNode(nullptr, node.get(), 1, 0, &error))
          QB_LOG_ERROR(log(), "%s: error re-reregistering node %{private}@: %{public}@", kFunction, node.get(),
                       error.get());
      }
    }
    const bool resolve = !node && (entry != CacheEntry::negative || check);
    if (resolve) {
      Boolean changed = false;
      kr::Ref<const RZError> error;
      node = kr::adopt(_QBBundleCreateNode(db, unit, check, &changed, &error));
      if (!node) {
        status = statusOf(error);
        QB_LOG_DEFAULT(log(), "%s: cached node not found, _QBBundleCreateNode for bundleID %{public}u returned %d",
                       kFunction, unsigned(unit), int(status));
      } else {
        status = 0;
        if (check && changed) {
          QB_LOG_DEFAULT(log(), "%s: cached node not found, registering new node %@", kFunction, node.get());
          if (!registration._QBRegisterBundleNode(nullptr, node.get(), 1, 0, &error))
            QB_LOG_ERROR(log(), "%s: error registering new node %{private}@: %{public}@", kFunction, node.get(),
                         error.get());
        }
      }
      // The unit may be gone when the node changed and was unregistered.
      if (Quaybell::bundleUnit(db, unit)) cacheNode(db, unit, node, check && node);
      if (outNode && node) node = node->copyNode();
    }
    if (outNode && node) {
      if (!libraryItem) {
        *outNode = node;
      } else {
        status = libraryItemNode(db, data, libraryItem, *node, outNode);
      }
    }
  }

  if (check && (status == kQBFileNotFoundErr || status == kQBDirectoryNotFoundErr) && mounted &&
      _QBCanAccessBundleFromSandbox(db, unit))
    (void)Quaybell::registrationServices()._QBUnregisterBundle(nullptr, unit, 0);
  if (status != 0) removeVanishedContainer(db, unit, data.base.container, check);
  return status;
}

}  // namespace

// ---- Finding a unit ---------------------------------------------------------------------

Boolean _QBBundleMatchesNode(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                             const FSNodePropertyProviding* node, uint64_t volumeID) {
  if (!node || !data || !unit) return false;
  return _QBAliasAndInodeOnContainerMatchesNode(db, data->base.bookmark, data->_inoBundle, data->base.container, node,
                                                volumeID);
}

OSStatus _QBBundleFindWithNode(QBContext* context, const FSNodePropertyProviding* node, QBBundleID* outUnit,
                               const QBBundleData** outData) {
  _QBDatabase* db = databaseOf(context);
  if (!db || !node) return kQBParamErr;
  QBBundleID foundUnit = 0;
  const QBBundleData* foundData = nullptr;
  Ref<KRStringRef> name = node->nameWithError(nullptr);
  uint64_t volume = 0;
  if (name && node->getVolumeIdentifier(&volume, nullptr)) {
    BindingServices::BundleInfoEvaluation evaluation;
    evaluation.bundleName = name.get();
    evaluation.options = kNodeLookupOptions;
    evaluation.filterName = KRSTR("bundle unit matches input node");
    // One reference captured, so the filter fits the function object's own
    // storage and the look-up allocates nothing.
    const struct {
      _QBDatabase* db;
      const FSNodePropertyProviding* node;
      uint64_t volume;
    } match{db, node, volume};
    evaluation.filter = [&match](QBContext*, const BindingServices::Binding& binding) {
      return _QBBundleMatchesNode(match.db, binding.bundle, binding.bundleData, match.node, match.volume);
    };
    BindingServices::Binding binding{};
    if (Quaybell::bindingServices().BindingEvaluator_getBestBinding(context, evaluation, &binding, nullptr)) {
      foundUnit = binding.bundle;
      foundData = binding.bundleData;
    } else {
      QB_LOG_DEBUG(log(), "Bundle %{private}@ was not found by name. Doing a linear search for it.", node);
      // _QBBundleMatchesNode for the units whose bookmarks record the node's
      // file identifier or name (the index of bundle units; no other unit
      // can match), in the table's order, with the node's facts read once
      // and each container's state checked once.
      const Quaybell::AliasNodeFacts facts(*node);
      Quaybell::Containers::MountedOnVolume mounted(db, volume);
      foundUnit = Quaybell::BundleNodeIndex::findFirst(db, facts, [&](QBBundleID unit) {
        const QBBundleData* data = Quaybell::bundleUnit(db, unit);
        if (!data || !mounted(data->base.container) ||
            !Quaybell::Aliases::designates(db, data->base.bookmark, volume, data->_inoBundle, facts))
          return false;
        foundData = data;
        return true;
      });
    }
  } else {
    kr::Ref<const RZError> error;
    Ref<KRStringRef> path = node->pathWithError(&error);
    if (!path) return statusOf(error);
    _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable,
                           [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
                             const QBBundleData* data = Quaybell::bundleUnit(db, unit);
                             if (!data ||
                                 !_QBAliasMatchesPath_NoIO(db, data->base.bookmark, path.get(), kQBAliasPathMatchEqual))
                               return;
                             foundUnit = unit;
                             foundData = data;
                             *stop = true;
                           });
  }
  if (!foundUnit) return kQBStoreMissingErr;
  if (outUnit) *outUnit = foundUnit;
  if (outData) *outData = foundData;
  return 0;
}

Boolean _QBBundleFindWithInfoAndNo_IOFilter(QBContext* context, uint32_t creator, KRStringRef bundleIdentifier,
                                            Boolean unsupported, QBBundleClass bundleClass, uint64_t options,
                                            QBVersionNumber version, KRStringRef filterName,
                                            const QBBundleFilter& filter, QBBundleID* outUnit,
                                            const QBBundleData** outData, kr::Ref<const RZError>* outError) {
  if (unsupported) {
    setError(outError, Quaybell::kHookAbsentStatus);
    return false;
  }
  if (!bundleIdentifier && (creator == 0 || creator == kUnknownCreator)) {
    setError(outError, kQBParamErr, KRSTR("inBundleID || inHFSCreator"));
    return false;
  }
  BindingServices::BundleInfoEvaluation evaluation;
  evaluation.bundleIdentifier = bundleIdentifier;
  evaluation.creator = creator;
  evaluation.version = version;
  evaluation.limit = 1;
  evaluation.options = options;
  evaluation.allowedBundleClasses = {bundleClass};
  if (filter) {
    evaluation.filterName = filterName;
    evaluation.filter = [&filter](QBContext* ctx, const BindingServices::Binding& binding) {
      return filter(ctx, binding.bundle, binding.bundleData);
    };
  }
  BindingServices::Binding binding{};
  if (!Quaybell::bindingServices().BindingEvaluator_getBestBinding(context, evaluation, &binding, outError))
    return false;
  if (outUnit) *outUnit = binding.bundle;
  if (outData) *outData = binding.bundleData;
  return true;
}

OSStatus _QBBundleFindWithInfo(QBContext* context, uint32_t creator, KRStringRef bundleIdentifier,
                               Boolean unsupported, QBBundleClass bundleClass, uint64_t options,
                               QBVersionNumber version, QBBundleID* outUnit, const QBBundleData** outData) {
  kr::Ref<const RZError> error;
  if (_QBBundleFindWithInfoAndNo_IOFilter(context, creator, bundleIdentifier, unsupported, bundleClass, options,
                                          version, nullptr, QBBundleFilter(), outUnit, outData, &error))
    return 0;
  return statusOf(error);
}

QBBundleID _QBFindBundleWithInfo_NoIOFiltered(QBContext* context, QBBundleType bundleType,
                                              KRStringRef bundleIdentifier, Boolean unsupported, KRURLRef url,
                                              uint64_t itemID, KRStringRef filterName, const QBBundleFilter& filter,
                                              kr::Ref<const RZError>* outError) {
  QB_REQUIRE_PARAMETER(context != nullptr, "context", "QBBundleLookup");
  const BundleTypeRow row = rowForBundleType(bundleType);
  QBBundleID found = 0;
  if (bundleIdentifier) {
    kr::Ref<const RZError> error;
    for (const IdentifierLookup& lookup : row.lookups) {
      error = nullptr;
      if (_QBBundleFindWithInfoAndNo_IOFilter(context, 0, bundleIdentifier, unsupported, lookup.bundleClass,
                                              lookup.options, QBVersionNumber{}, filterName, filter, &found, nullptr,
                                              &error))
        return found;
    }
    if (outError) *outError = error ? error : _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr);
    return 0;
  }
  if (!url && itemID) {
    (void)Quaybell::bundleViabilityServices()._QBEnumerateViableBundlesOfClass(
        context, row.itemClass, [&](QBBundleID unit, const QBBundleData* data, bool* stop) {
          if (!data || !data->base.exactIdentifier || data->itemID != itemID) return;
          if (filter && !filter(context, unit, data)) return;
          found = unit;
          *stop = true;
        });
    if (!found) setError(outError, kQBApplicationNotFoundErr);
    return found;
  }
  if (url) {
    kr::Ref<const RZError> error;
    Ref<FSNode> node = FSNode::nodeWithURL(url, 0, &error);
    if (!node) {
      if (outError) *outError = error;
      return 0;
    }
    const QBBundleData* data = nullptr;
    const OSStatus status = Quaybell::registrationServices()._QBFindOrRegisterBundleNode(
        context, node.get(), 0, 0x2000000, nullptr, &found, &data);
    if (status) {
      setError(outError, status);
      return 0;
    }
    if (found && filter && !filter(context, found, data)) {
      setError(outError, kQBApplicationNotFoundErr);
      return 0;
    }
  }
  return found;
}

QBBundleID _QBFindBundleWithInfo(QBContext* context, QBBundleType bundleType, KRStringRef bundleIdentifier,
                                 Boolean unsupported, KRURLRef url, uint64_t itemID,
                                 kr::Ref<const RZError>* outError) {
  return _QBFindBundleWithInfo_NoIOFiltered(context, bundleType, bundleIdentifier, unsupported, url, itemID, nullptr,
                                            QBBundleFilter(), outError);
}

KRURLRef _QBCopyBundleURLWithIdentifier(KRStringRef bundleIdentifier) {
  if (!bundleIdentifier) return nullptr;
  BindingServices::BundleInfoEvaluation evaluation;
  evaluation.bundleIdentifier = bundleIdentifier;
  evaluation.limit = 1;
  Ref<KRArrayRef> urls =
      kr::adopt(Quaybell::bindingServices().BindingEvaluator_getBoundBundleURLs(nullptr, evaluation, nullptr));
  if (!urls || KRArrayGetCount(urls.get()) == 0) return nullptr;
  return KRURLRef(KRRetain(KRArrayGetValueAtIndex(urls.get(), 0)));
}

KRURLRef _QBCreateResolvedURL(KRURLRef url) { return url ? KRURLRef(KRRetain(url)) : nullptr; }

// ---- Nodes --------------------------------------------------------------------------------

OSStatus _QBBundleCopyNode(_QBDatabase* db, QBBundleID unit, VXStringID libraryItem, Boolean check,
                           kr::Ref<FSNode>* outNode) {
  return copyOrCheckNode(db, unit, libraryItem, check, outNode);
}

namespace {

// The node checks of one thread that found a bundle's cached node
// unchanged, each with what that answer read: the bundle's recorded
// modification time, the node cache as it was (its write count), and the
// facts of the node's URL (its resource cache's generation). While all of
// them stay the same and the bundle's volume is still mounted, the check
// answers 0 again without the node cache's lock or the URL cache's. When
// the node cache was written since (the nodes other bundles' first checks
// cached), the unit's entry is looked up once under the lock: the very node
// kept, its facts unchanged, answers as before.
class CheckedNodes {
 public:
  ~CheckedNodes() { forget(); }

  bool stillValid(_QBDatabase* db, QBBundleID unit) {
    if (db != db_.get()) return false;
    Entry* entry = find(unit);
    if (!entry) return false;
    const QBBundleData* data = _QBBundleGet(db, unit);
    if (!data || data != entry->data || _QBBundleDataGetModTime(data) != entry->modTime) return false;
    if (_KRURLFileCacheGetGeneration(entry->urlCache) != entry->urlGeneration) return false;
    if (const uint64_t writes = writesOf(db); writes != entry->writes) {
      Ref<FSNode> node;
      if (writes & 1 || cachedNode(db, unit, false, &node) != CacheEntry::node || node.get() != entry->node.get() ||
          writesOf(db) != writes)
        return false;
      entry->writes = writes;
    }
    const QBContainerData* container = _QBContainerGet(db, data->base.container);
    QBContainerState state = kQBContainerStateUnknown;
    return container && _QBContainerCheckState(db, data->base.container, container, &state, nullptr) == 0 &&
           state == kQBContainerStateMounted;
  }

  // After a check that answered 0, `writes` the node cache's write count
  // read after it: keeps the node cached for the unit, confirmed once more
  // against the store, while the count stays the same throughout.
  void keep(_QBDatabase* db, QBBundleID unit, uint64_t writes) {
    if (writes & 1 || writesOf(db) != writes) return;
    Ref<FSNode> node;
    if (cachedNode(db, unit, false, &node) != CacheEntry::node || !node) return;
    const QBBundleData* data = _QBBundleGet(db, unit);
    _KRURLFileCacheRef urlCache = __KRURLResourceInfoPtr(node->URL());
    if (!data || !urlCache) return;
    const uint64_t generation = _KRURLFileCacheGetGeneration(urlCache);
    double seconds = 0;
    if (!node->getContentModificationDate(&seconds, nullptr) ||
        int64_t(std::trunc(seconds)) != _QBBundleDataGetModTime(data) ||
        _KRURLFileCacheGetGeneration(urlCache) != generation || writesOf(db) != writes)
      return;
    if (db != db_.get()) {
      forget();
      db_ = Ref<_QBDatabase>(db);
    }
    insert(Entry{unit, data, _QBBundleDataGetModTime(data), writes, node, urlCache, generation});
  }

  static uint64_t writesOf(const _QBDatabase* db) {
    const _QBSchemaCache* cache = db->schema()->_cache;
    return cache ? cache->writes.load(std::memory_order_acquire) : 1;
  }

 private:
  struct Entry {
    QBBundleID unit = 0;  // 0: a free slot
    const QBBundleData* data = nullptr;
    int64_t modTime = 0;
    uint64_t writes = 0;
    Ref<FSNode> node;  // keeps its URL, so the URL's cache lives
    _KRURLFileCacheRef urlCache = nullptr;
    uint64_t urlGeneration = 0;
  };
  // An open-addressing table of the entries, at most half full.
  static size_t slotOf(QBBundleID unit, size_t mask) { return size_t((uint64_t(unit) * 0x9E3779B97F4A7C15ull) >> 32) & mask; }
  Entry* find(QBBundleID unit) {
    if (entries_.empty() || !unit) return nullptr;
    const size_t mask = entries_.size() - 1;
    for (size_t i = slotOf(unit, mask);; i = (i + 1) & mask) {
      if (entries_[i].unit == unit) return &entries_[i];
      if (!entries_[i].unit) return nullptr;
    }
  }
  void insert(Entry entry) {
    if (!entry.unit) return;
    if (2 * (used_ + 1) > entries_.size()) {
      std::vector<Entry> old = std::move(entries_);
      entries_.assign(std::max<size_t>(64, 2 * old.size()), Entry());
      used_ = 0;
      for (Entry& kept : old)
        if (kept.unit) place(std::move(kept));
    }
    place(std::move(entry));
  }
  void place(Entry entry) {
    const size_t mask = entries_.size() - 1;
    size_t i = slotOf(entry.unit, mask);
    while (entries_[i].unit && entries_[i].unit != entry.unit) i = (i + 1) & mask;
    if (!entries_[i].unit) ++used_;
    entries_[i] = std::move(entry);
  }
  void forget() {
    entries_.clear();
    used_ = 0;
    db_ = nullptr;
  }

  Ref<_QBDatabase> db_;
  std::vector<Entry> entries_;  // a power of two of slots, or none
  size_t used_ = 0;
};

thread_local CheckedNodes tCheckedNodes;

}  // namespace

OSStatus _QBBundleCheckNode(_QBDatabase* db, QBBundleID unit) {
  if (!db) return copyOrCheckNode(db, unit, 0, true, nullptr);
  CheckedNodes& checked = tCheckedNodes;
  if (checked.stillValid(db, unit)) return 0;
  const OSStatus status = copyOrCheckNode(db, unit, 0, true, nullptr);
  // A check that found no node cached made one and cached it, a change of
  // the node cache of its own; so what is kept is read from the node cache
  // as it is after the check (keep confirms the cached node against the
  // store once more), as the next check would find it.
  if (status == 0) checked.keep(db, unit, CheckedNodes::writesOf(db));
  return status;
}

namespace {

// _QBCanAccessBundleFromSandbox of a bundle whose bookmark records the path
// given (none: nothing to judge, true). The sandbox judges only items that
// exist. For a bundle that is gone, the question is whether this process
// may see where it was: its nearest folder that exists. Otherwise a
// vanished bundle would read as hidden by the sandbox, and no check could
// ever unregister it.
bool canAccessRecordedPathFromSandbox(const QBBundleData& data, KRStringRef recorded) {
  if (!recorded) return true;
  std::string path(kr::utf8(recorded));
  bool directory = (data._itemFlags & kQBBundleItemIsContainer) != 0;
  struct stat info;
  int found = -1;
  while (path.size() > 1 && (found = ::lstat(path.c_str(), &info)) != 0 && errno == ENOENT) {
    path.erase(path.find_last_of('/') == 0 ? 1 : path.find_last_of('/'));
    directory = true;
  }
  // An item that exists and is no link has a real path (every folder above
  // it was resolved to reach it), and a process without a sandbox may read
  // the metadata of whatever has one: no URL to make, nothing more to ask.
  if (found == 0 && !S_ISLNK(info.st_mode) && FSNodeSandbox::callerIsUnsandboxed()) return true;
  Ref<KRURLRef> url = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, directory));
  return url && FSNodeSandbox::canReadMetadataOfURLFromSandboxWithAuditToken(url.get(), nullptr);
}

}  // namespace

Boolean _QBBundleGetCachedNode(_QBDatabase* db, QBBundleID unit, Boolean copy, kr::Ref<FSNode>* outNode) {
  if (!db) return false;
  Ref<FSNode> node;
  const CacheEntry entry = cachedNode(db, unit, copy, &node);
  if (entry == CacheEntry::none) return false;
  if (outNode) *outNode = node;
  return true;
}

FSNode* _QBBundleCreateNode(_QBDatabase* db, QBBundleID unit, Boolean check, Boolean* outChanged,
                            kr::Ref<const RZError>* outError) {
  // The recorded path is read once, for the sandbox's question and the node.
  const QBBundleData* known = Quaybell::bundleUnit(db, unit);
  Ref<KRStringRef> recorded = known ? kr::adopt(_QBAliasGetPath(db, known->base.bookmark)) : nullptr;
  if (known && !canAccessRecordedPathFromSandbox(*known, recorded.get())) {
    setError(outError, kQBFileNotFoundErr);
    return nullptr;
  }
  const QBBundleData* found = _QBBundleGet(db, unit);
  if (!found) {
    setError(outError, kQBDataErr);
    return nullptr;
  }
  const QBBundleData data = *found;
  Boolean changed = false;
  Ref<FSNode> node;
  if (found != known) recorded = kr::adopt(_QBAliasGetPath(db, data.base.bookmark));
  if (recorded) node = FSNode::nodeWithPath(recorded.get(), kFSNodeFlagCheckReachable, nullptr);
  if (!node) {
    kr::Ref<const RZError> error;
    node = kr::adopt(_QBAliasCopyResolvedNode(db, data.base.bookmark, nullptr, &changed, &error));
    if (!node) {
      const QBContainerData* container = _QBContainerGet(db, data.base.container);
      if (!container || !container->pathAlias) {
        if (outError) *outError = error;
        return nullptr;
      }
      Ref<FSNode> volume = kr::adopt(_QBAliasCopyResolvedNode(db, container->pathAlias, nullptr, nullptr, outError));
      if (!volume) return nullptr;
      node = kr::adopt(_QBAliasCopyResolvedNode(db, data.base.bookmark, volume.get(), &changed, outError));
      if (!node) return nullptr;
    }
  }
  // A resolution may answer a node of a path that no longer holds an item;
  // only a reachable one is the bundle's.
  if (!node->checkResourceIsReachableAndReturnError(outError)) return nullptr;
  if (!KRURLHasDirectoryPath(node->URL()) && node->isDirectory()) {
    Ref<KRStringRef> path = node->pathWithError(nullptr);
    Ref<KRURLRef> directory =
        path ? kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle, true)) : nullptr;
    if (!directory) {
      setError(outError, kQBNoCodeStringErr);
      return nullptr;
    }
    node = FSNode::nodeWithURL(directory.get(), kFSNodeFlagIsDirectory, outError);
    if (!node) return nullptr;
  }
  if (check && !changed) changed = Quaybell::registrationServices()._QBNodeHasChanged(node.get(), db, unit, &data, nullptr);
  if (check && changed) (void)Quaybell::registrationServices()._QBUnregisterBundle(nullptr, unit, 0);
  if (outChanged) *outChanged = changed;
  return node.leak();
}

Boolean _QBCanAccessBundleFromSandbox(_QBDatabase* db, QBBundleID unit) {
  const QBBundleData* data = Quaybell::bundleUnit(db, unit);
  if (!data) return true;
  Ref<KRStringRef> recorded = kr::adopt(_QBAliasGetPath(db, data->base.bookmark));
  return canAccessRecordedPathFromSandbox(*data, recorded.get());
}

namespace {

// The item-information, library-item and system-content code reach the
// bundle table's lookups and removal through their contract, so that their
// tests can put fakes in its place.
void installBundleLookups() {
  Quaybell::BundleLookupServices bodies = Quaybell::Hooks<Quaybell::BundleLookupServices>::get();
  bodies._QBBundleFindWithNode = &_QBBundleFindWithNode;
  bodies._QBBundleFindWithInfo = &_QBBundleFindWithInfo;
  bodies._QBBundleCopyNode = &_QBBundleCopyNode;
  bodies._QBBundleRemove = &_QBBundleRemove;
  Quaybell::Hooks<Quaybell::BundleLookupServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installBundleLookup() {
  ::installBundleLookups();
}
