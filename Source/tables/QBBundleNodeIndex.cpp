// QBBundleNodeIndex.cpp — bundle units filed by their bookmarks' identities.
#include "tables/QBBundleNodeIndex.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBSchema.h"
#include "VXStore/VXStoreTable.h"
#include "filesystem/QBAliasMatching.h"
#include "tables/QBAlias.h"

namespace Quaybell::BundleNodeIndex {
namespace {

// Units filed under one key, in ascending order.
using Units = std::vector<QBBundleID>;

// Keeps the list ascending and free of duplicates, which the binary search in eraseFrom and the
// merge in collect depend on. Adding 5 to {3, 9} gives {3, 5, 9}; adding 9 again changes nothing.
void insertSorted(Units& units, QBBundleID unit) {
  auto at = std::lower_bound(units.begin(), units.end(), unit);
  if (at == units.end() || *at != unit) units.insert(at, unit);
}

void eraseFrom(std::unordered_map<uint64_t, Units>& map, uint64_t key, QBBundleID unit) {
  auto found = map.find(key);
  if (found == map.end()) return;
  Units& units = found->second;
  auto at = std::lower_bound(units.begin(), units.end(), unit);
  if (at != units.end() && *at == unit) units.erase(at);
  // An emptied list is dropped with its key, so the map does not gather keys that no unit uses.
  if (units.empty()) map.erase(found);
}

// The units a look-up asks, copied out of the index: a few in place, more
// (a name many bundles share) on the heap.
class Candidates {
 public:
  // Tells "the index was not built" from "it was built and holds no such unit", since both leave
  // the count at 0.
  bool known = false;
  void add(QBBundleID unit) {
    // Units 0 to 15 go in place; the 17th, at index 16, becomes more_[0]. The count covers both
    // parts, and at() relies on that split and on an index below count().
    if (count_ < kInPlace) {
      inPlace_[count_++] = unit;
      return;
    }
    more_.push_back(unit);
    ++count_;
  }
  size_t count() const noexcept { return count_; }
  QBBundleID at(size_t i) const noexcept { return i < kInPlace ? inPlace_[i] : more_[i - kInPlace]; }

 private:
  static constexpr size_t kInPlace = 16;
  QBBundleID inPlace_[kInPlace] = {};
  size_t count_ = 0;
  std::vector<QBBundleID> more_;
};

class Index final : public _QBSchemaCacheExtension {
 public:
  // Dropped: the next look-up builds it anew from the table.
  void clear() noexcept override {
    std::unique_lock guard(lock_);
    built_ = false;
    refileAbove_.reset();
    byIdentifier_.clear();
    byName_.clear();
    keysOf_.clear();
  }

  // The index of a later store of the same run: this one's filing, moved
  // (not copied: a store's whole index is large), with the units whose
  // sequence number is above previousSequence to be filed again on its first
  // look-up. This index is left unbuilt, so that a reader of the previous
  // store still gets an index of that store. Entries of units removed since
  // stay; the caller's test rejects them, as it does for units removed in
  // the daemon after the index was built.
  _QBSchemaCacheExtension* makeSuccessor(uint64_t previousSequence) override {
    std::unique_lock guard(lock_);
    if (!built_) return nullptr;
    auto next = std::make_unique<Index>();
    next->built_ = true;
    // Units changed before this index's own refiling are still to refile.
    next->refileAbove_ = refileAbove_ ? std::min(*refileAbove_, previousSequence) : previousSequence;
    next->byIdentifier_ = std::move(byIdentifier_);
    next->byName_ = std::move(byName_);
    next->keysOf_ = std::move(keysOf_);
    built_ = false;
    refileAbove_.reset();
    byIdentifier_.clear();  // a moved-from map is valid but unspecified
    byName_.clear();
    keysOf_.clear();
    return next.release();
  }

  void add(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) {
    std::unique_lock guard(lock_);
    // Before the first build there is nothing to do: the unit is already in the table when
    // _QBBundleAdd reports it, so build will read it.
    if (built_) file(db, unit, data);
  }

  void remove(QBBundleID unit) {
    std::unique_lock guard(lock_);
    if (built_) unfile(unit);
  }

  // The caller's test runs outside the index's lock (it reads containers and
  // bookmarks, and must not be able to wait on a clearing of the caches).
  QBBundleID findFirst(_QBDatabase* db, const AliasIndexKeys& keys, VXBlock<bool(QBBundleID)> accept) {
    Candidates candidates;
    {
      std::shared_lock guard(lock_);
      if (built_ && !refileAbove_) collect(keys, candidates);
    }
    if (!candidates.known) {
      std::unique_lock guard(lock_);
      if (!built_) build(db);
      if (refileAbove_) refile(db);
      collect(keys, candidates);
    }
    for (size_t i = 0; i < candidates.count(); ++i)
      if (accept(candidates.at(i))) return candidates.at(i);
    return 0;
  }

 private:
  // Takes a unit out of the keys it is filed under.
  void unfile(QBBundleID unit) {
    auto found = keysOf_.find(unit);
    if (found == keysOf_.end()) return;
    const AliasIndexKeys keys = found->second;
    keysOf_.erase(found);
    if (keys.fileIdentifier) eraseFrom(byIdentifier_, keys.fileIdentifier, unit);
    eraseFrom(byName_, keys.nameKey, unit);
  }

  // The caller holds the lock exclusively. A unit without a readable bookmark gets no entry in
  // keysOf_, so a later remove for it simply returns.
  void file(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) {
    AliasIndexKeys keys;
    // A bookmark whose identity cannot be read refers to no node.
    if (!data.base.bookmark || !Aliases::indexKeys(db, data.base.bookmark, &keys)) return;
    keysOf_[unit] = keys;
    if (keys.fileIdentifier) insertSorted(byIdentifier_[keys.fileIdentifier], unit);
    insertSorted(byName_[keys.nameKey], unit);
  }

  void build(_QBDatabase* db) {
    _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable,
                           [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool*) {
                             // The size test comes before the cast, because file reads the bytes
                             // as a whole QBBundleData.
                             if (unit && bytes && length == sizeof(QBBundleData))
                               file(db, unit, *static_cast<const QBBundleData*>(bytes));
                           });
    // Set even when nothing was filed, so an empty table is not enumerated again at every look-up.
    built_ = true;
  }

  // Files again, under the keys of this store, every unit registered or
  // changed since the store the filing was carried from: registration
  // stamps each unit it writes with a sequence number above that store's.
  // A unit identifier used again by a later unit is such a unit too.
  void refile(_QBDatabase* db) {
    const uint64_t above = *refileAbove_;
    _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable,
                           [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool*) {
                             if (!unit || !bytes || length != sizeof(QBBundleData)) return;
                             const auto& data = *static_cast<const QBBundleData*>(bytes);
                             if (data.sequenceNumber <= above) return;
                             unfile(unit);
                             file(db, unit, data);
                           });
    refileAbove_.reset();
  }

  // The units under the two keys, merged in ascending order, each once.
  void collect(const AliasIndexKeys& keys, Candidates& out) const {
    static const Units kNone;
    const Units* a = &kNone;
    const Units* b = &kNone;
    if (keys.fileIdentifier)
      if (auto found = byIdentifier_.find(keys.fileIdentifier); found != byIdentifier_.end()) a = &found->second;
    if (auto found = byName_.find(keys.nameKey); found != byName_.end()) b = &found->second;
    size_t i = 0, j = 0;
    // Merges two ascending lists. With a = {2, 7} and b = {2, 5}, the equal heads take 2 from b
    // and step over it in a; then come 5 and 7. The result is 2, 5, 7.
    while (i < a->size() || j < b->size()) {
      QBBundleID unit;
      if (j >= b->size() || (i < a->size() && (*a)[i] < (*b)[j])) {
        unit = (*a)[i++];
      } else {
        unit = (*b)[j++];
        if (i < a->size() && (*a)[i] == unit) ++i;
      }
      out.add(unit);
    }
    out.known = true;
  }

  // Guards built_, refileAbove_ and the three maps: shared to look up, alone to build or file; the
  // index is built from the database under it.
  std::shared_mutex lock_;
  bool built_ = false;
  // Set in an index carried from an earlier store: the units above this
  // sequence number are still to be filed again.
  std::optional<uint64_t> refileAbove_;
  std::unordered_map<uint64_t, Units> byIdentifier_;
  std::unordered_map<uint64_t, Units> byName_;
  std::unordered_map<QBBundleID, AliasIndexKeys> keysOf_;
};

Index* indexOf(_QBDatabase* db) {
  if (!db || !db->store() || !db->schema()) return nullptr;
  // The schema cache holds the index and calls the factory to make it. The cast relies on that
  // extension being an Index.
  return static_cast<Index*>(
      _QBSchemaCacheGetBundleNodeIndex(db->schema(), []() -> _QBSchemaCacheExtension* { return new Index(); }));
}

}  // namespace

void noteAdded(_QBDatabase* db, QBBundleID unit, const QBBundleData& data) {
  if (Index* index = indexOf(db)) index->add(db, unit, data);
}

void noteRemoved(_QBDatabase* db, QBBundleID unit) {
  if (Index* index = indexOf(db)) index->remove(unit);
}

QBBundleID findFirst(_QBDatabase* db, const AliasNodeFacts& node, VXBlock<bool(QBBundleID unit)> accept) {
  AliasIndexKeys keys;
  Index* index = indexOf(db);
  if (!index || !node.indexKeys(&keys)) return 0;
  return index->findFirst(db, keys, accept);
}

}  // namespace Quaybell::BundleNodeIndex
