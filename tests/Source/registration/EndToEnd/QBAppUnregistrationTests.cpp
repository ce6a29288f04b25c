// Linked with the whole library: the bundle look-ups by identifier go through
// the real binding evaluator.
// Removing containerized applications by identifier and by unit, and what
// the install-machinery synchronisation makes of the items it is given: the
// seen set, the paths it accepts, the units it leaves to be removed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRString.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/registration/QBAppUnregistration.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXStoreTable.h"
#include "registration/QBInstallMachinerySync.h"
#include "registration/QBInstallStepLog.h"

#include "../../base/BaseTestSupport.h"
#include "../../tables/BundleFixtures.h"
#include "../../tables/ScratchDatabase.h"

namespace {

using namespace Quaybell;
using namespace Quaybell::Registration;

// Checks which bundle units disappear from a scratch database when applications are unregistered,
// and what the install synchronisation decides about the items it is given. The fixture's tests
// add units, call an entry point, then look the units up again and compare the reported kind with
// the expected number. The plan tests need no database: they feed dictionaries and paths to the
// decision functions, with QB_ROOT pointing into a temporary folder. The shared defaults and the
// step sink belong to the whole process, so the fixture saves them and puts them back around each
// test.
_QBDefaults* const defaults = __QBDefaultsGetSharedInstance();

class AppUnregistration : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::useOwnNotifyFolder();
    defaults->setServer(false);
    defaults->setHasServer(false);
    // Setting a sink hands back the one before it, which TearDown needs. The new sink captures
    // this fixture, so it must be taken out again before the fixture is destroyed.
    previousSink_ = setInstallStepSink([this](const InstallStep& step) { steps_.push_back(step); });
  }
  void TearDown() override {
    setInstallStepSink(std::move(previousSink_));
    defaults->setServer(wasServer_);
    defaults->setHasServer(hadServer_);
  }

  // An application unit of the identifier; containerized unless told not.
  QBBundleID add(const std::string& identifier, bool placeholder, bool containerized = true,
                 QBBundleClass bundleClass = kQBBundleClassApplication) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    // The counter keeps paths apart even for one identifier: an application and then its
    // placeholder become "/Containers/com.example.listed1.app" and
    // "/Containers/com.example.listed-placeholder2.app".
    spec.path = "/Containers/" + identifier + (placeholder ? "-placeholder" : "") + std::to_string(++made_) + ".app";
    spec.bundleClass = bundleClass;
    spec.flags = placeholder ? QBBundleFlags(kQBBundleFlagPlaceholder) : QBBundleFlags(0);
    const QBBundleID unit = tablestest::BundleFactory(db_).add(spec);
    if (containerized) {
      // The container path has neither the placeholder suffix nor the counter, so an application
      // and its placeholder name the same container.
      const QBAliasID alias = tablestest::BundleFactory(db_).alias("/Containers/" + identifier);
      // Writes just the container alias at its offset and leaves the rest of the stored unit
      // alone. This field is the only difference between a containerized unit and one added with
      // containerized false.
      EXPECT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit,
                                    offsetof(QBBundleData, appContainerAlias), sizeof alias, &alias),
                0);
    }
    return unit;
  }
  bool exists(QBBundleID unit) { return _QBBundleGet(db_, unit) != nullptr; }

  // Read while the fixture is constructed, which is before SetUp changes the defaults; reading
  // them any later would save the changed values.
  const bool wasServer_ = defaults->isServer(), hadServer_ = defaults->hasServer();
  tablestest::ScratchDatabase db_;
  // Made from db_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  QBContext context_{kr::Ref<_QBDatabase>(db_.get())};
  InstallStepSink previousSink_;
  std::vector<InstallStep> steps_;
  int made_ = 0;
};

// Option 1 takes the placeholder, 2 the application and 0 both. The kind tells what went and what
// is left: 10 is a placeholder whose application remains, 9 a placeholder alone, 5 an application
// whose placeholder remains, 8 an application with nothing reported as left, and 0 no removal.
// With option 4 the placeholder stays, yet the expected kind is 8, where option 2 gives 5 for the
// same units.
TEST_F(AppUnregistration, TheOptionsDecideWhatGoesAndTheKindSaysWhatRemains) {
  const struct Case {
    const char* what;
    bool placeholder, app;
    uint32_t options;
    bool placeholderGoes, appGoes;
    uint32_t kind;
  } cases[] = {
      {"both, placeholder only", true, true, 1, true, false, 10},
      {"both, application only", true, true, 2, false, true, 5},
      {"both, both", true, true, 0, true, true, 8},
      {"both, only if parallel", true, true, 4, false, true, 8},
      {"placeholder alone, both", true, false, 0, true, false, 9},
      {"placeholder alone, placeholder only", true, false, 1, true, false, 9},
      {"placeholder alone, application only", true, false, 2, false, false, 0},
      {"application alone, placeholder only", false, true, 1, false, false, 0},
      {"application alone, application only", false, true, 2, false, true, 8},
      {"neither", false, false, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh identifier for each case keeps units that survived an earlier case from counting as
    // this one's parallel bundle. The counter is shared with add, so the first case is case1 and,
    // after its two units, the next is case4.
    const std::string identifier = "com.example.case" + std::to_string(++made_);
    const QBBundleID placeholder = c.placeholder ? add(identifier, true) : 0;
    const QBBundleID app = c.app ? add(identifier, false) : 0;
    // 99 is no expected kind, so the comparison also proves that the call writes a kind when it
    // removes nothing.
    uint32_t kind = 99;
    EXPECT_EQ(_QBUnregisterAppWithBundleIDUsingContext(kr::makeString(identifier).get(), c.options, &context_, &kind),
              0);
    EXPECT_EQ(kind, c.kind);
    // Unit 0 stands for a bundle the case did not add, so there is nothing to look up.
    if (placeholder) {
      EXPECT_EQ(exists(placeholder), !c.placeholderGoes);
    }
    if (app) {
      EXPECT_EQ(exists(app), !c.appGoes);
    }
  }
}

TEST_F(AppUnregistration, UnitsOutsideContainersAndOfOtherIdentifiersStay) {
  const QBBundleID outside = add("com.example.outside", false, false);
  const QBBundleID other = add("com.example.other", false);
  const QBBundleID vpn = add("com.example.vpn", false, true, kQBBundleClassVPNPlugin);
  uint32_t kind = 99;
  // Finding nothing to remove is still a success: the status is 0 and only the kind, also 0, shows
  // that no unit went. The identifier matches here, so it is the missing container that keeps the
  // unit.
  EXPECT_EQ(_QBUnregisterAppWithBundleIDUsingContext(KRSTR("com.example.outside"), 0, &context_, &kind), 0);
  EXPECT_EQ(kind, 0u);
  EXPECT_TRUE(exists(outside));
  EXPECT_TRUE(exists(other));
  EXPECT_EQ(_QBUnregisterAppWithBundleIDUsingContext(KRSTR("com.example.vpn"), 2, &context_, &kind), 0);
  EXPECT_EQ(kind, 8u) << "a containerized VPN plug-in counts as the application";
  EXPECT_FALSE(exists(vpn));
}

TEST_F(AppUnregistration, TheEntryLogsItsStepsAndRefusesAMissingIdentifier) {
  add("com.example.logged", false);
  EXPECT_EQ(_QBUnregisterAppWithBundleID(&context_, KRSTR("com.example.logged"), 2, nullptr), 0);
  // The refused call is logged too: its beginning and its failed end are the third and fourth
  // steps. Its options are 0, so its description lacks the "(app only)" that option 2 adds to the
  // first.
  EXPECT_EQ(_QBUnregisterAppWithBundleID(&context_, nullptr, 0, nullptr), kQBParamErr);
  // Stops the test on a wrong count, because the lines below index up to steps_[3].
  ASSERT_EQ(steps_.size(), 4u);
  EXPECT_EQ(steps_[0].step, 6u);
  EXPECT_EQ(steps_[0].phase, 1u);
  EXPECT_EQ(steps_[0].description, "Beginning _QBUnregisterAppWithBundleID (app only)");
  EXPECT_EQ(steps_[1].phase, 2u);
  EXPECT_TRUE(steps_[1].success);
  EXPECT_EQ(steps_[1].description, "Finished _QBUnregisterAppWithBundleID");
  EXPECT_EQ(steps_[2].description, "Beginning _QBUnregisterAppWithBundleID");
  EXPECT_FALSE(steps_[3].success);
}

TEST_F(AppUnregistration, ByUnitTheKindTellsWhetherTheParallelBundleRemains) {
  const struct Case {
    const char* what;
    bool removePlaceholder, parallel;
    uint32_t kind;
  } cases[] = {
      {"placeholder with its app", true, true, 10},
      {"placeholder alone", true, false, 9},
      {"app with its placeholder", false, true, 5},
      {"app alone", false, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string identifier = "com.example.unit" + std::to_string(++made_);
    const QBBundleID removed = add(identifier, c.removePlaceholder);
    // The kept bundle is of the opposite sort to the removed one. In the first case the
    // placeholder is removed while its application stays, which gives kind 10; without that
    // application the same removal gives 9.
    const QBBundleID kept = c.parallel ? add(identifier, !c.removePlaceholder) : 0;
    uint32_t kind = 99;
    kr::Ref<const RZError> error;
    // Unlike the removal by identifier, this takes one exact unit together with its data, so the
    // parallel bundle affects the kind but is never removed itself.
    EXPECT_TRUE(_QBUnregisterAppByUnit(&context_, removed, _QBBundleGet(db_, removed), &kind, &error));
    EXPECT_EQ(kind, c.kind);
    EXPECT_FALSE(exists(removed));
    if (kept) {
      EXPECT_TRUE(exists(kept));
    }
  }
  kr::Ref<const RZError> error;
  QBBundleData gone{};
  // A unit number that is not in the table has to fail and set the error, even though data is
  // supplied for it. The kind may be null.
  EXPECT_FALSE(_QBUnregisterAppByUnit(&context_, 0x7ff0, &gone, nullptr, &error)) << "no such unit";
  ASSERT_TRUE(error);
}

TEST_F(AppUnregistration, AnInstallResultWithoutPathOrIdentifierIsRefused) {
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBRegisterYNInstallDictionary(nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBParamErr);
  const int64_t number = 3;
  // A number under "Path" shows that the value's class is checked and not just its presence; the
  // valid identifier beside it leaves the path as the only reason to refuse.
  kr::Ref<KRNumberRef> notText = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &number));
  kr::Ref<KRDictionaryRef> wrong = kr::adopt(
      KRDictionaryCreateWithItems(KRSTR("Path"), notText.get(), KRSTR("KRBundleIdentifier"), KRSTR("com.example.a")));
  EXPECT_FALSE(_QBRegisterYNInstallDictionary(wrong.get(), &error)) << "a path of the wrong class is missing";
  EXPECT_EQ(error->code(), kQBParamErr);
}

// ---- The synchronisation's decisions ---------------------------------------------------

kr::Ref<KRDictionaryRef> item(std::initializer_list<std::pair<const char*, KRTypeRef>> entries) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Entries with a null value are left out, so a caller can write an optional key in place, as the
  // plan test does with ParallelPlaceholderPath.
  for (const auto& [key, value] : entries)
    if (value) KRDictionarySetValue(d.get(), kr::constantString(key), value);
  return kr::Ref<KRDictionaryRef>(d.get());
}

// Keeps the order of the seen list and ends each entry with a space: an application followed by
// its placeholder reads "com.example.a com.example.a+p ".
std::string seenText(const InstalledItemPlan& plan) {
  std::string out;
  for (const QBEnumeratedBundleInfo& info : plan.seen) out += info.bundleID + (info.isPlaceholder ? "+p " : " ");
  return out;
}

TEST(InstallMachinerySyncPlan, EachTypeOfItemAddsWhatItStandsForToTheSeenSet) {
  testsupport::TempDir dir;
  // Puts the root at the temporary folder, so that the item paths below lie under it. The bundles
  // themselves are not created, so a plan gets its URL without the folder existing.
  testsupport::ScopedEnv root{"QB_ROOT", dir.path().c_str()};
  const std::string app = dir.path().string() + "/Apps/A.app", parallel = dir.path().string() + "/Apps/A-p.app";
  kr::Ref<KRStringRef> appPath = kr::makeString(app), parallelPath = kr::makeString(parallel);
  const struct Case {
    const char* type;
    bool placeholder, withParallel;
    InstalledItemPlan::Kind kind;
    // The expected text shows where the placeholder flag counts: "System" with the flag set is
    // seen as "+p", while "Stratabase" with the same flag is seen without it. A plug-in item has a
    // URL but adds nothing to the seen list.
    const char* seen;
  } cases[] = {
      {"User", false, false, InstalledItemPlan::application, "com.example.a "},
      {"System", true, false, InstalledItemPlan::application, "com.example.a+p "},
      {"VPNPlugin", false, true, InstalledItemPlan::application, "com.example.a com.example.a+p "},
      {"Stratabase", true, false, InstalledItemPlan::keptUnregistered, "com.example.a "},
      {"Internal", false, false, InstalledItemPlan::keptUnregistered, "com.example.a "},
      {"HookwellPlugin", false, false, InstalledItemPlan::plugin, ""},
      {"SystemAppPlaceholder", false, false, InstalledItemPlan::ignored, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    kr::Ref<KRDictionaryRef> entry = item({{"ApplicationType", kr::constantString(c.type)},
                                           {"KRBundleIdentifier", KRSTR("com.example.a")},
                                           {"Path", appPath.get()},
                                           {"IsPlaceholder", c.placeholder ? kKRBooleanTrue : kKRBooleanFalse},
                                           {"ParallelPlaceholderPath", c.withParallel ? parallelPath.get() : nullptr}});
    const InstalledItemPlan plan = planInstalledItem(entry.get());
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(seenText(plan), c.seen);
    if (c.kind != InstalledItemPlan::ignored) {
      EXPECT_TRUE(plan.url);
    }
    EXPECT_EQ(bool(plan.parallelItem), c.withParallel);
    if (plan.parallelItem) {
      // The parallel item must stand by itself as a placeholder: its path is the parallel one and
      // both placeholder flags are true, although the entry it came from has IsPlaceholder false.
      KRDictionaryRef copy = plan.parallelItem.get();
      EXPECT_TRUE(KREqual(KRDictionaryGetValue(copy, KRSTR("Path")), parallelPath.get()));
      // Boolean values are shared constants, so comparing pointers is enough here, while the path
      // needs KREqual.
      EXPECT_EQ(KRDictionaryGetValue(copy, KRSTR("IsParallelPlaceholder")), static_cast<KRTypeRef>(kKRBooleanTrue));
      EXPECT_EQ(KRDictionaryGetValue(copy, KRSTR("IsPlaceholder")), static_cast<KRTypeRef>(kKRBooleanTrue));
    }
  }
}

TEST(InstallMachinerySyncPlan, OnlyAbsolutePathsThatStayUnderTheRootAreItemPaths) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv root{"QB_ROOT", (dir.path() / "root").c_str()};
  std::filesystem::create_directories(dir.path() / "root/Apps");
  std::filesystem::create_directories(dir.path() / "outside");
  // Three links test the resolving: Link is a folder that leads out of the root, In.app leads to
  // another place inside it, and Out.app leads to a bundle outside.
  std::filesystem::create_directory_symlink(dir.path() / "outside", dir.path() / "root/Apps/Link");
  std::filesystem::create_directories(dir.path() / "root/Other/Real.app");
  std::filesystem::create_directories(dir.path() / "outside/Away.app");
  std::filesystem::create_directory_symlink(dir.path() / "root/Other/Real.app", dir.path() / "root/Apps/In.app");
  std::filesystem::create_directory_symlink(dir.path() / "outside/Away.app", dir.path() / "root/Apps/Out.app");
  const std::string base = (dir.path() / "root").string();
  // Links have to be followed before ".." is applied: shortened as text, Apps/Link/.. would be
  // Apps and pass, but through the link it is the parent of outside, which lies above the root.
  // In.app is accepted under its target's path, Other/Real.app, not under its own.
  const struct {
    std::string path;
    std::string resolved;  // empty: refused
  } cases[] = {
      {base + "/Apps/A.app", base + "/Apps/A.app"},
      {base + "/Apps/../Apps/B.app", base + "/Apps/B.app"},
      {base + "/Apps/A.app/", base + "/Apps/A.app"},
      {base + "/Apps/In.app", base + "/Other/Real.app"},
      {base + "/Apps/.", base + "/Apps"},
      {base + "/Apps/Link/..", ""},  // the link's folder's parent, outside
      {"Apps/A.app", ""},
      {"", ""},
      {base + "/../outside/C.app", ""},
      {base + "/Apps/Link/D.app", ""},
      {base + "/Apps/Out.app", ""},
      {"/etc/E.app", ""},
  };
  // One resolver for every case, as a synchronisation uses it, answers as
  // the look-up of each path on its own.
  InstalledPathResolver shared;
  // A refused path gives an empty string, matching the table. Trailing slashes are dropped so that
  // folder URLs compare equal to the plain paths, but a lone "/" is kept.
  const auto pathText = [](KRURLRef url) {
    if (!url) return std::string();
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
    std::string text(kr::utf8(path.get()));
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    kr::Ref<KRURLRef> url = installedItemURL(kr::makeString(c.path).get());
    // The shared resolver goes through all the cases in turn, so an answer spoilt by an earlier
    // path would show up as a difference here.
    kr::Ref<KRURLRef> sharedURL = shared.url(kr::makeString(c.path).get());
    EXPECT_EQ(pathText(url.get()), c.resolved);
    EXPECT_EQ(pathText(sharedURL.get()), c.resolved);
  }
  EXPECT_FALSE(installedItemURL(nullptr));
}

TEST_F(AppUnregistration, TheSynchronisationLeavesOnlyUnlistedContainerizedApplicationsToRemove) {
  add("com.example.listed", false);
  add("com.example.listed", true);  // its placeholder is not listed
  add("com.example.gone", false);
  add("com.example.outside", false, false);
  add("com.example.generic", false, true, kQBBundleClassGeneric);
  add("com.example.kept", false);  // a "Stratabase" item lists it without a placeholder
  // An entry is an identifier with its placeholder flag, and both must match. The listed
  // application is therefore covered while its placeholder is not.
  SeenSet seen{{"com.example.listed", false}, {"com.example.kept", false}};
  std::string left;
  for (const QBEnumeratedBundleInfo& info : unlistedContainerizedApplications(&context_, seen))
    left += info.bundleID + (info.isPlaceholder ? "+p " : " ");
  // Of the six units, listed and kept are seen, outside has no container and generic is not of the
  // application class. That leaves the unlisted placeholder and gone, in the order they were
  // added.
  EXPECT_EQ(left, "com.example.listed+p com.example.gone ");
}

}  // namespace
