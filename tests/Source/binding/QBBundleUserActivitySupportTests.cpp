// Activity types over bundle units of a scratch database with bundle folders
// of a temporary directory: binding map 10 kept in step, who may be chosen to
// continue an activity (restrictions, launch-disabled, no node, quarantine
// awaiting approval) and the continuation order.
#include "binding/QBBundleUserActivitySupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/TestSupport.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "System/Quarantine.h"
#include "tables/QBBindingServices.h"
#include "tables/QBSecurityServices.h"

namespace {

namespace fs = std::filesystem;

// Exercises activity types on bundles stored in a scratch database, with real folders in a
// temporary directory. application creates a folder and a bundle unit that declares types, and
// bound reads back which units the binding map holds for one type. The tests cover activating and
// deactivating those bindings, deciding whether a bundle may continue an activity, and ordering
// candidates. Two globals feed the fake restriction answers and are set before each call. The
// closing tests need no fixture: they check the abort on null bundle data and the installed
// function pointers.
class ActivityTypes : public ::testing::Test {
 protected:
  VXArrayID strings(std::initializer_list<const char*> texts) {
    return tablestest::BundleFactory(db_).strings(std::vector<std::string>(texts.begin(), texts.end()));
  }
  // An application in its own folder, declaring the activity types.
  std::pair<QBBundleID, QBBundleData> application(const std::string& name, std::initializer_list<const char*> types) {
    const fs::path folder = dir_.path() / (name + ".app");
    fs::create_directories(folder);
    QBBundleData data{};
    data._clas = kQBBundleClassApplication;
    data.base.exactIdentifier = db_.string("com.example." + name);
    data.activityTypes = strings(types);
    // The node is filled in before the unit is added, so the stored unit and the returned copy
    // start out the same.
    recordstest::giveNode(db_, data.base, folder.string());
    const QBBundleID unit = db_.addUnit(db_.schema().bundleTable, data);
    return {unit, data};
  }
  std::vector<uint32_t> bound(const char* type) {
    std::vector<uint32_t> units;
    const VXStringID string = _QBDatabaseGetStringForKRString(db_, kr::makeString(type).get(), false);
    // A type that the database holds no string for gives 0 and leaves the list empty, the same
    // result as a known type with no bindings.
    if (string)
      _QBDatabaseEnumeratingBindingMap(db_, kQBBindingMapActivityType, string,
                                       [&](uint32_t value, bool*) { units.push_back(value); });
    return units;
  }

  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
};

TEST_F(ActivityTypes, BindingsFollowTheDeclaredTypesAsWritten) {
  // "com.example.View" is declared twice on purpose: the copied set must hold 2 types, and the map
  // must list the unit once for it.
  auto [unit, data] = application("Viewer", {"com.example.View", "com.example.View", "com.example.Edit"});
  kr::Ref<KRSetRef> types = kr::adopt(_QBBundleCopyUserActivityTypes(db_, unit, &data));
  ASSERT_TRUE(types);
  EXPECT_EQ(KRSetGetCount(types.get()), 2);
  ASSERT_EQ(_QBBundleActivateBindingsForUserActivityTypes(db_, unit, &data), 0);
  EXPECT_EQ(bound("com.example.View"), std::vector<uint32_t>{unit});
  EXPECT_EQ(bound("com.example.Edit"), std::vector<uint32_t>{unit});
  EXPECT_TRUE(bound("com.example.view").empty()) << "types keep their case";
  ASSERT_EQ(_QBBundleDeactivateBindingsForUserActivityTypes(db_, unit, &data), 0);
  EXPECT_TRUE(bound("com.example.View").empty());

  // A null database, unit 0 and null bundle data are each refused with the parameter error.
  EXPECT_EQ(_QBBundleActivateBindingsForUserActivityTypes(nullptr, unit, &data), kQBParamErr);
  EXPECT_EQ(_QBBundleActivateBindingsForUserActivityTypes(db_, 0, &data), kQBParamErr);
  EXPECT_EQ(_QBBundleDeactivateBindingsForUserActivityTypes(db_, unit, nullptr), kQBParamErr);
  auto [none, noTypes] = application("Plain", {});
  // Clears the array in the local copy to stand for a bundle that declares no types. Copying then
  // gives null, while activating still succeeds because there is nothing to bind.
  noTypes.activityTypes = 0;
  EXPECT_FALSE(kr::adopt(_QBBundleCopyUserActivityTypes(db_, none, &noTypes)));
  EXPECT_EQ(_QBBundleActivateBindingsForUserActivityTypes(db_, none, &noTypes), 0);
}

// The restrictions manager's answers, as each case sets them.
bool gRatingAllowed = true;
// Kept at namespace scope because the fakes are stored as plain function pointers, and a lambda
// that captures cannot convert to one.
bool gRestricted = false;

// Writes a quarantine record with the flags to the path; false when the
// file system keeps none.
bool quarantine(const fs::path& path, uint32_t flags) {
  qtn_file_t record = qtn_file_alloc();
  (void)qtn_file_set_flags(record, flags);
  // The status is kept in a variable so that the record is freed whether or not it could be
  // written.
  const int status = qtn_file_apply_to_path(record, path.c_str());
  qtn_file_free(record);
  return status == 0;
}

TEST_F(ActivityTypes, WhoMayBeChosenToContinueAnActivity) {
  // Starts from the services in place and replaces just the two restriction answers, leaving the
  // other entries as they were.
  Quaybell::SecurityServices fakes = Quaybell::Hooks<Quaybell::SecurityServices>::get();
  fakes.QBApplicationRestrictionsManager_isRatingAllowed = [](uint64_t) -> Boolean { return gRatingAllowed; };
  fakes.QBApplicationRestrictionsManager_isApplicationRestricted = [](KRStringRef, uint64_t) -> Boolean {
    return gRestricted;
  };
  qbtest::ScopedHooks<Quaybell::SecurityServices> installed(fakes);

  struct Case {
    const char* name;
    QBBundleFlags flags;
    bool ratingAllowed, restricted, withNode;
    // Any value from 0 up is written as a record, so "none" needs a negative value.
    int quarantineFlags;  // -1: none
    bool selectable;
  };
  const Case cases[] = {
      {"plain", 0, true, false, true, -1, true},
      {"rating not allowed", 0, false, false, true, -1, false},
      {"restricted", 0, true, true, true, -1, false},
      {"launch-disabled", kQBBundleFlagLaunchDisabled, true, false, true, -1, false},
      {"no node", 0, true, false, false, -1, false},
      {"quarantined, not approved", 0, true, false, true, QTN_FLAG_DOWNLOAD, false},
      {"quarantined, approved", 0, true, false, true, QTN_FLAG_DOWNLOAD | QTN_FLAG_USER_APPROVED, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, App0, App1 and so on, so a quarantine record written for one
    // bundle cannot affect another.
    const std::string name = "App" + std::to_string(index++);
    auto [unit, data] = application(name, {"com.example.View"});
    // Skipping ends the whole test. The quarantine rows come last, so the five rows before them
    // have been checked by then.
    if (c.quarantineFlags >= 0 && !quarantine(dir_.path() / (name + ".app"), uint32_t(c.quarantineFlags))) {
      GTEST_SKIP() << "this file system keeps no quarantine records";
    }
    if (!c.withNode) {
      // The node is removed from both the local copy and the stored unit, so the two agree
      // whichever of them is consulted.
      data.base.bookmark = 0;
      data.base.container = 0;
      const QBBundleData written = data;
      ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof written, &written), 0);
    }
    // Set only in the local copy, after the unit was stored, so the launch-disabled row passes
    // only if the flags are read from the data handed in.
    data._bundleFlags = c.flags;
    gRatingAllowed = c.ratingAllowed;
    gRestricted = c.restricted;
    EXPECT_EQ(bool(_QBBundleCouldBeSelectedForActivityContinuation(db_, unit, &data, KRSTR("com.example.View"))),
              c.selectable);
  }
  // The permissive answers are restored first, so the refusal below comes from the missing bundle
  // and not from a restriction; later tests also start from these values.
  gRatingAllowed = true;
  gRestricted = false;
  EXPECT_FALSE(_QBBundleCouldBeSelectedForActivityContinuation(db_, 0, nullptr, KRSTR("com.example.View")));
}

TEST_F(ActivityTypes, ContinuationOrder) {
  // The container's flags stay zero, so it is mounted but not local, and the ordering treats it as
  // a network volume.
  QBContainerData network{};
  network.state = kQBContainerStateMounted;
  network.pathAlias = recordstest::pathAlias(db_, "/");
  QBContainerID remote = 0;
  ASSERT_EQ(_QBContainerAdd(db_, &remote, network), 0);
  auto make = [&](const char* identifier, QBVersionNumber version, int32_t registered, bool onNetwork) {
    QBBundleData data{};
    data.base.exactIdentifier = db_.string(identifier);
    data.base.version = version;
    data.base.registrationTime = registered;
    recordstest::giveNode(db_, data.base);
    // Set after giveNode so that the network container is the one that stays in the record.
    if (onNetwork) data.base.container = remote;
    return data;
  };
  struct Case {
    const char* name;
    QBBundleData a, b;
    KRComparisonResult expected;
  };
  const QBVersionNumber v1 = _QBMakeVersionNumber(1, 0, 0), v2 = _QBMakeVersionNumber(2, 0, 0);
  // "Less than" means that a goes first. Version 2 registered at 10 beats version 1 registered at
  // 20, so version outranks time; a local version 1 beats a network version 2, so location
  // outranks version. Between different identifiers versions are ignored: 30 beats 20 although the
  // other bundle has version 2.
  const Case cases[] = {
      {"higher version first", make("com.example.A", v2, 10, false), make("com.example.A", v1, 20, false), kKRCompareLessThan},
      {"same version: later registration first", make("com.example.A", v1, 10, false), make("com.example.A", v1, 20, false),
       kKRCompareGreaterThan},
      {"local before network whatever the version", make("com.example.A", v1, 10, false), make("com.example.A", v2, 20, true),
       kKRCompareLessThan},
      {"other identifiers: registration only", make("com.example.A", v1, 30, false), make("com.example.B", v2, 20, false),
       kKRCompareLessThan},
      {"equal", make("com.example.A", v1, 10, false), make("com.example.A", v1, 10, false), kKRCompareEqualTo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_QBBundleCompareForActivityContinuationSuitability(db_, &c.a, &c.b), c.expected);
    // Swapping the arguments must give the opposite result, as a sort requires. Negation turns
    // "less than" into "greater than" and leaves "equal" alone.
    EXPECT_EQ(_QBBundleCompareForActivityContinuationSuitability(db_, &c.b, &c.a), KRComparisonResult(-c.expected));
  }
}

TEST(ActivityTypesDeathTest, MissingBundleDataIsAProgrammingError) {
  QBBundleData data{};
  // The database is null too, so the bundle data has to be checked before the database is used.
  // The death is matched against the message, so a crash for another reason does not pass.
  EXPECT_DEATH((void)_QBBundleCompareForActivityContinuationSuitability(nullptr, &data, nullptr), "unexpected NULL bundle data");
}

TEST(ActivityTypesContract, TheBindingLayerInstallsItsBodies) {
  const Quaybell::BindingServices& services = Quaybell::bindingServices();
  // Compares addresses, so the table must hold these very functions and not wrappers around them.
  EXPECT_EQ(services._QBBundleCouldBeSelectedForActivityContinuation, &_QBBundleCouldBeSelectedForActivityContinuation);
  EXPECT_EQ(services._QBBundleCompareForActivityContinuationSuitability,
            &_QBBundleCompareForActivityContinuationSuitability);
  EXPECT_EQ(services._QBBundleActivateBindingsForUserActivityTypes, &_QBBundleActivateBindingsForUserActivityTypes);
}

}  // namespace
