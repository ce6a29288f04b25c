// ScratchBundleFuzzing.h — the set-up of targets that register what one
// bundle declares: a scratch database (tablestest::ScratchDatabase) whose
// store is counted before anything is added, the bundle unit added to it,
// and the end every such target checks: removing the bundle gives the store
// back exactly as it was. A bundle that cannot be added, an array that
// cannot be made, a failed removal or a store not given back stops the run
// (a finding, FuzzCheck.h).
#pragma once

#include "FuzzCheck.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXArray.h"

namespace qbfuzz {

class ScratchBundle {
 public:
  ScratchBundle() : before_(tablestest::StoreCensus::of(scratch.store())) {}

  _QBDatabase* db() const noexcept { return scratch; }
  VXStoreRef store() const noexcept { return scratch.store(); }
  const QBSchema& schema() const noexcept { return scratch.schema(); }

  // An empty store array, for one of the record's lists.
  VXArrayID emptyArray() const {
    OSStatus status = 0;
    const VXArrayID array = _VXArrayCreate(scratch.store(), nullptr, 0, &status);
    check(array != 0);
    return array;
  }
  // Adds the record as the bundle unit; its identifier.
  QBBundleID add(const QBBundleData& record) {
    check(_QBBundleAdd(scratch, record, &unit_) == 0);
    return unit_;
  }
  // Removes the bundle unit, which must give the store back as it was.
  void removeGivesTheStoreBack() const {
    check(_QBBundleRemove(scratch, unit_, false) == 0);
    check(tablestest::StoreCensus::of(scratch.store()) == before_);
  }

 private:
  tablestest::ScratchDatabase scratch;
  tablestest::StoreCensus before_;
  QBBundleID unit_ = 0;
};

}  // namespace qbfuzz
