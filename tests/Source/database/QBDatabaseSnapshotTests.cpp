// Snapshots of databases: independent copies in both directions, taken under
// the database's access context, and refused for a missing store or another
// context.
#include "DatabaseTestSupport.h"

#include "Quaybell/database/QBDatabaseSnapshot.h"
#include "VXStore/VXStoreTable.h"

#include <gtest/gtest.h>

namespace {

// Visits the table's units one by one and adds them up, so the number is what a walk of this very
// store finds, whichever database the store belongs to.
uint32_t count(VXStoreRef store, VXStoreTableID table) {
  uint32_t n = 0;
  _VXStoreEnumerateUnits(store, table, [&](VXStoreUnitID, const void*, uint32_t, bool*) { ++n; });
  return n;
}

TEST(DatabaseSnapshot, IsIndependentOfItsSourceBothWays) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  const VXStoreTableID table = db->schema()->bundleTable;
  const uint32_t value = 7;
  // Unit 0 is the failed allocation, so any other number proves that the source holds one unit
  // before it is copied.
  ASSERT_NE(VXStoreAllocUnitWithData(db->store(), table, sizeof value, &value), 0u);

  kr::Ref<const RZError> error;
  kr::Ref<_QBDatabase> snapshot = kr::adopt(_QBDatabaseCreateSnapshot(db.get(), &error));
  ASSERT_TRUE(snapshot) << (error ? error->code() : 0);
  EXPECT_NE(snapshot->store(), db->store());
  EXPECT_EQ(snapshot->sessionKey().uid, db->sessionKey().uid);
  EXPECT_EQ(count(snapshot->store(), table), 1u);

  // The two stores grow by different amounts from one shared unit: the snapshot to 1 + 1 = 2, the
  // source to 1 + 2 = 3. A store used by both would already show 2 in the next check, and 4 at the
  // end.
  ASSERT_NE(VXStoreAllocUnitWithData(snapshot->store(), table, sizeof value, &value), 0u);
  EXPECT_EQ(count(db->store(), table), 1u);
  ASSERT_NE(VXStoreAllocUnitWithData(db->store(), table, sizeof value, &value), 0u);
  ASSERT_NE(VXStoreAllocUnitWithData(db->store(), table, sizeof value, &value), 0u);
  EXPECT_EQ(count(snapshot->store(), table), 2u);
  EXPECT_EQ(count(db->store(), table), 3u);
}

TEST(DatabaseSnapshot, UnderTheDatabasesAccessContext) {
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  kr::Ref<VXStoreAccessContextRef> context = kr::adopt(_VXStoreAccessContextCreateSharedReadingContext());
  db->setAccessContext(context.get());
  kr::Ref<_QBDatabase> snapshot = kr::adopt(_QBDatabaseCreateSnapshot(db.get(), nullptr));
  ASSERT_TRUE(snapshot);
  // The source still has its context here; the snapshot does not take it over.
  EXPECT_EQ(snapshot->accessContext(), nullptr);
  snapshot = kr::adopt(_QBDatabaseCreateSnapshotAgainstAccessContext(db.get(), context.get(), nullptr));
  EXPECT_TRUE(snapshot);

  kr::Ref<const RZError> error;
  EXPECT_EQ(_QBDatabaseCreateSnapshot(nullptr, &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -50);
}

TEST(DatabaseSnapshotDeathTest, AnotherAccessContextIsAnAssertionFailure) {
  // In this style the child runs the test binary anew up to the death statement, instead of going
  // on from a bare fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kr::Ref<_QBDatabase> db = dbtest::makeDatabase();
  kr::Ref<VXStoreAccessContextRef> own = kr::adopt(_VXStoreAccessContextCreateSharedReadingContext());
  kr::Ref<VXStoreAccessContextRef> other = kr::adopt(_VXStoreAccessContextCreateSharedReadingContext());
  db->setAccessContext(own.get());
  // Both contexts come from the same call, so it is the object that must match, not just its kind.
  EXPECT_DEATH((void)_QBDatabaseCreateSnapshotAgainstAccessContext(db.get(), other.get(), nullptr),
               "provided a snapshot queue but it was not equal to the queue in the db to snapshot");
}

}  // namespace
