// BindingWildcardClaimers.h — the legacy wildcard document claims of a
// database, kept with the database's schema caches so that an evaluation
// that allows them does not walk every bundle unit.
//
// What it guarantees:
// - The list holds, in the order of the bundle table's units and then of each
//   bundle's claims, every claim with the legacy wildcard flag of a bundle
//   with the wildcard flag: the pairs that walk would visit.
// - It is built on first use and again after any change of the store (its
//   generation moved), so it never names a unit that changed since; a lookup
//   of an unchanged store takes a lock for a moment and allocates nothing.
// - A caller holds the list it got for as long as it likes: a rebuild makes a
//   new list and never touches one handed out.
// - Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Quaybell/database/QBSchema.h"
#include "VXStore/VXStore.h"

class _QBDatabase;

namespace Quaybell::BindingEvaluation {

class WildcardClaimers final : public _QBSchemaCacheExtension {
 public:
  struct Claimer {
    VXStoreUnitID bundle;
    VXStoreUnitID claim;
  };
  using List = std::vector<Claimer>;

  // The claimers of the database as its store is now; an empty list without
  // a database.
  static std::shared_ptr<const List> of(_QBDatabase* db);
  // The walk itself, without the cache.
  static List walk(_QBDatabase* db);

  void clear() noexcept override;

 private:
  std::mutex lock_;  // guards generation_ and list_; nothing nests inside (the list is built outside it)
  uint32_t generation_ = 0;
  std::shared_ptr<const List> list_;
};

}  // namespace Quaybell::BindingEvaluation
