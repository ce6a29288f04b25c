// The legacy wildcard document claims of a database, built once per store
// generation.
#include "binding/BindingWildcardClaimers.h"

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStoreTable.h"
#include "database/QBSchema.h"

namespace Quaybell::BindingEvaluation {

WildcardClaimers::List WildcardClaimers::walk(_QBDatabase* db) {
  List list;
  if (!db) return list;
  _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
    const QBBundleData* data = _QBBundleGet(db, unit);
    if (!data || !(data->_bundleFlags & kQBBundleFlagWildcard) || !data->claims) return;
    _VXArrayEnumerateAllValues(db->store(), data->claims, [&](uint32_t, uint32_t claimUnit, bool*) {
      const QBClaimData* claim = _QBClaimGet(db, claimUnit);
      if (claim && (claim->flags & kQBClaimFlagLegacyWildcard)) list.push_back({unit, claimUnit});
    });
  });
  return list;
}

std::shared_ptr<const WildcardClaimers::List> WildcardClaimers::of(_QBDatabase* db) {
  static const std::shared_ptr<const List> kEmpty = std::make_shared<const List>();
  if (!db) return kEmpty;
  auto* cache = static_cast<WildcardClaimers*>(
      _QBSchemaCacheGetWildcardClaimers(db->schema(), [] { return static_cast<_QBSchemaCacheExtension*>(new WildcardClaimers()); }));
  if (!cache) return std::make_shared<const List>(walk(db));
  const uint32_t generation = VXStoreGetGeneration(db->store());
  {
    std::lock_guard<std::mutex> guard(cache->lock_);
    if (cache->list_ && cache->generation_ == generation) return cache->list_;
  }
  // Built outside the lock: a reader of the same generation that finds the
  // list missing builds an equal one, and the last one stored is kept.
  std::shared_ptr<const List> built = std::make_shared<const List>(walk(db));
  std::lock_guard<std::mutex> guard(cache->lock_);
  cache->generation_ = generation;
  cache->list_ = built;
  return built;
}

void WildcardClaimers::clear() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  list_.reset();
}

}  // namespace Quaybell::BindingEvaluation
