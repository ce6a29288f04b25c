// A container's mount state determined anew by a process without a daemon,
// with an injected clock: mounted, gone, undeterminable, fresh.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/FileTestTree.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/registration/QBContainerState.h"
#include "Quaybell/tables/QBAlias.h"
#include "filesystem/FSNode.h"
#include "tables/QBContainerData.h"
#include "tables/QBRegistrationServices.h"

#include "../tables/ScratchDatabase.h"

namespace {

// The value is whole and well under 2147483647, so int32_t(kNow) in the checks below is exact and
// can be compared with a stored lastChecked.
constexpr double kNow = 800000000.0;

// The clock and the has-server setting belong to the process, not to a test, so SetUp changes both
// and TearDown puts them back. The database is a member and is therefore built before SetUp and
// destroyed after TearDown.
class ContainerState : public ::testing::Test {
 protected:
  void SetUp() override {
    // setClock hands back the clock it replaces; it is kept because TearDown needs it to undo the
    // injection.
    previousClock_ = Quaybell::Containers::setClock([] { return kNow; });
    __QBDefaultsGetSharedInstance()->setHasServer(false);
  }
  void TearDown() override {
    Quaybell::Containers::setClock(previousClock_);
    __QBDefaultsGetSharedInstance()->setHasServer(true);
  }

  // Builds a record with just the four fields that the tests vary, the rest zero. An alias of 0
  // means the container has none. EXPECT is used because ASSERT cannot return from a function that
  // has a result.
  QBContainerID add(QBContainerFlags flags, QBContainerState state, int32_t lastChecked, QBAliasID alias) {
    QBContainerData data{};
    data.flags = flags;
    data.state = state;
    data.lastChecked = lastChecked;
    data.pathAlias = alias;
    QBContainerID unit = 0;
    EXPECT_EQ(_QBContainerAdd(scratch, &unit, data), 0);
    return unit;
  }
  // The folder has to exist at this point, since the alias is made from its node; without a node
  // the result is 0, the same as no alias.
  QBAliasID aliasOf(const std::string& path) {
    kr::Ref<FSNode> node = FSNode::nodeWithURL(fstest::fileURL(path, true).get(), 0, nullptr);
    return node ? _QBAliasAddNode(scratch, node.get(), nullptr) : 0;
  }
  QBContainerData stored(QBContainerID unit) { return *_QBContainerGet(scratch, unit); }

  Quaybell::Containers::Clock previousClock_ = nullptr;
  tablestest::ScratchDatabase scratch;
  fstest::TempTree tree;
};

TEST_F(ContainerState, AVolumeThatResolvesIsMountedAndOneThatDoesNotIsGone) {
  const std::string mounted = tree.dir("Volumes/Backup"), gone = tree.dir("Volumes/Gone");
  const QBContainerID present = add(kQBContainerFlagTranslocationMount, kQBContainerStateUnknown, 0, aliasOf(mounted));
  const QBContainerID vanished = add(kQBContainerFlagTranslocationMount, kQBContainerStateMounted, 1, aliasOf(gone));
  // Removed only after its alias was made: the alias is still in the table but no longer resolves.
  // The stored state still says mounted, checked at second 1, so the update has to overturn it.
  std::filesystem::remove(gone);

  QBContainerData data{};
  ASSERT_EQ(_QBUpdateContainerState(scratch, present, &data), 0);
  EXPECT_EQ(data.state, kQBContainerStateMounted);
  EXPECT_NE(data.volumeID, 0u);
  EXPECT_EQ(data.lastChecked, int32_t(kNow));
  EXPECT_EQ(stored(present).state, kQBContainerStateMounted) << "written at once without a daemon";
  EXPECT_EQ(stored(present).volumeID, data.volumeID);

  // data still holds the first container's volume, so the zero volumeID expected below shows that
  // the field was really overwritten.
  ASSERT_EQ(_QBUpdateContainerState(scratch, vanished, &data), 0);
  EXPECT_EQ(data.state, kQBContainerStateNotMounted);
  EXPECT_EQ(data.volumeID, 0u);
  EXPECT_EQ(stored(vanished).state, kQBContainerStateNotMounted);
  EXPECT_EQ(stored(vanished).lastChecked, int32_t(kNow));

  const QBContainerID root = add(kQBContainerFlagRoot, kQBContainerStateUnknown, 0, 0);
  ASSERT_EQ(_QBUpdateContainerState(scratch, root, &data), 0);
  EXPECT_EQ(data.state, kQBContainerStateMounted) << "the root volume needs no alias";
}

TEST_F(ContainerState, AFreshStateIsAnsweredAsStoredAndAnUndeterminableOneChangesNothing) {
  // By the injected clock this check is 799999995 seconds old, yet the 5 must come back unchanged:
  // for this container age alone does not cause a new check.
  const QBContainerID fresh = add(kQBContainerFlagLocal, kQBContainerStateMounted, 5, 0);
  QBContainerData data{};
  ASSERT_EQ(_QBUpdateContainerState(scratch, fresh, &data), 0);
  EXPECT_EQ(data.lastChecked, 5) << "a local volume's known state needs no check";

  struct Case {
    const char* name;
    QBAliasID alias;
    OSStatus status;
  } cases[] = {{"no alias, not the root", 0, -35}, {"an alias unit that is gone", 0x7FF0, -41}};
  for (const Case& c : cases) {
    const QBContainerID unit = add(kQBContainerFlagBackupSnapshot, kQBContainerStateMounted, 1, c.alias);
    // Emptied each round because the earlier successful update left a mounted state here, which
    // would hide whether a failing call copied anything out.
    data = QBContainerData{};
    EXPECT_EQ(_QBUpdateContainerState(scratch, unit, &data), c.status) << c.name;
    EXPECT_EQ(data.state, kQBContainerStateUnknown) << c.name << ": no data copied out";
    EXPECT_EQ(stored(unit).state, kQBContainerStateMounted) << c.name << ": never taken for gone";
    EXPECT_EQ(stored(unit).lastChecked, 1) << c.name;
  }
  EXPECT_EQ(_QBUpdateContainerState(scratch, 0x7FF4, &data), -10817) << "no such container";
}

TEST_F(ContainerState, TheTablesReachItThroughTheirContract) {
  EXPECT_EQ(Quaybell::registrationServices()._QBUpdateContainerState, &_QBUpdateContainerState);
}

TEST(ContainerStateDeathTest, TheDatabaseAndAContainerAreRequired) {
  // In this style the child process runs the test again from its start, so it makes its own
  // scratch database before the statement that is meant to die.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tablestest::ScratchDatabase scratch;
  // Each call breaks one requirement and meets the other, so the matched message can only come
  // from the check under test.
  EXPECT_DEATH((void)_QBUpdateContainerState(nullptr, 4, nullptr), "inDB != NULL");
  EXPECT_DEATH((void)_QBUpdateContainerState(scratch, 0, nullptr), "inContainerUnit != kVXStoreNullID");
}

}  // namespace
