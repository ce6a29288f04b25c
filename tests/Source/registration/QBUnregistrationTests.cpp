// Unregistration of bundle and plug-in units in this process's database, the
// tables' entry installed for it, and plug-in units found by the folder they
// lie in.
#include "Quaybell/registration/QBUnregistration.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/registration/QBPluginRegistration.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Quaybell/tables/QBContainerData.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBRegistrationServices.h"

#include "../base/BaseTestSupport.h"
#include "../tables/BundleFixtures.h"
#include "../tables/ScopedHooks.h"
#include "../tables/ScratchDatabase.h"

namespace {

// Runs unregistration against a scratch database inside the test process and judges it by what is
// left in the store. A test adds its units, calls one removal or lookup entry per row of a table,
// and compares the status, the unit counts or a census of the store with values taken before. The
// fixture switches the shared defaults to neither server nor client and hands its database to the
// calls through a QBContext. The node test also replaces the binding evaluator with OneCandidate,
// whose static unit must be set before the first lookup. The containerized test works without the
// fixture, because it needs a new database for each row, and so switches the defaults itself.
kr::Ref<KRURLRef> folderURL(const std::string& path) {
  return kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
}

class Unregistration : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::useOwnNotifyFolder();
    // This process's own database: neither the daemon nor its client.
    defaults->setServer(false);
    defaults->setHasServer(false);
  }
  // The defaults are a shared instance that outlives the test, so the values it had on entry are
  // put back for the tests that follow.
  void TearDown() override {
    defaults->setServer(wasServer);
    defaults->setHasServer(hadServer);
  }

  // A plug-in whose bookmark records the folder, made first.
  QBPluginID addPlugin(const std::string& path = "") {
    QBPluginData plugin{};
    // The counter is raised before use, so the first plug-in is org.sample.plugin1 and no two
    // plug-ins of a test share an identifier.
    plugin.identifier = db.string("org.sample.plugin" + std::to_string(++plugins));
    if (!path.empty()) {
      std::filesystem::create_directories(path);
      // Without a path this line is skipped and the bookmark stays 0, which gives a plug-in that
      // no folder lookup can match.
      plugin.base.bookmark = _QBAliasAddURL(db, folderURL(path).get(), nullptr);
      EXPECT_NE(plugin.base.bookmark, 0u) << path;
    }
    const QBPluginID unit = _QBPluginAdd(db, plugin);
    EXPECT_NE(unit, 0u);
    return unit;
  }
  uint32_t bundles() const { return db.unitCount(db.schema().bundleTable); }
  uint32_t pluginUnits() const { return db.unitCount(db.schema().pluginTable); }
  // Returns the units in the order of the answered array. Callers compare whole vectors, so a
  // change of order fails a test just as a missing unit does.
  std::vector<uint32_t> pluginsAt(const std::string& path, uint32_t prefixMatch) {
    std::vector<uint32_t> units;
    kr::Ref<KRArrayRef> found = kr::adopt(_QBCopyPluginsWithURL(&context, folderURL(path).get(), prefixMatch));
    for (KRIndex i = 0; found && i < KRArrayGetCount(found.get()); ++i) {
      int64_t unit = 0;
      // The numbers are read as 64-bit integers and then narrowed to the 32-bit unit type that the
      // expected lists use.
      EXPECT_TRUE(KRNumberGetValue(static_cast<KRNumberRef>(KRArrayGetValueAtIndex(found.get(), i)),
                                   kKRNumberSInt64Type, &unit));
      units.push_back(static_cast<uint32_t>(unit));
    }
    // An array that is present but empty fails here, while a null answer skips the check and
    // yields an empty vector. Without this the two could not be told apart by the caller.
    if (found) {
      EXPECT_FALSE(units.empty()) << "a match-less walk answers no array";
    }
    return units;
  }

  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  // Member initializers run before SetUp, so these two hold the values from before the switch.
  // They read through the pointer above and must stay declared after it.
  const bool wasServer = defaults->isServer();
  const bool hadServer = defaults->hasServer();
  tablestest::ScratchDatabase db;
  // Built from db, so it has to be declared after it.
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  int plugins = 0;
};

// A removed bundle gives back everything it owned: the store is as it was
// before the bundle was added; a unit that is not there changes nothing.
TEST_F(Unregistration, RemovesAUnitOfItsTableAndChangesNothingForAMissingOne) {
  using tablestest::StoreCensus;
  // Added before the census below so that the plug-in belongs to the baseline; only what the
  // bundle brings is then missing from it.
  const QBPluginID plugin = addPlugin();
  const StoreCensus withoutBundle = StoreCensus::of(db.store());
  const QBBundleID bundle = tablestest::BundleFactory(db).add({});
  ASSERT_NE(bundle, 0u);
  // The rows share one database and run in order: each "again" row relies on the row before it
  // having removed the unit.
  const struct {
    const char* name;
    bool pluginForm;  // _QBUnregisterPlugin, else the tables' _QBUnregisterBundle entry
    uint32_t unit;
    OSStatus status;
    // Looked at only for rows of the bundle form. The plug-in rows set it too, but once the
    // plug-in is removed the store no longer equals a baseline that contains it.
    bool bundleGone;  // the store is as before the bundle was added
    int bundlesGone, pluginsGone;
  } cases[] = {
      {"a missing bundle", false, 0x7ffff, kQBStoreMissingErr, false, 0, 0},
      {"a missing plug-in", true, 0x7ffff, kQBStoreMissingErr, false, 0, 0},
      {"a bundle", false, bundle, 0, true, 1, 0},
      {"the same bundle again", false, bundle, kQBStoreMissingErr, true, 0, 0},
      {"a plug-in", true, plugin, 0, true, 0, 1},
      {"the same plug-in again", true, plugin, kQBStoreMissingErr, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StoreCensus before = StoreCensus::of(db.store());
    const uint32_t bundlesBefore = bundles(), pluginsBefore = pluginUnits();
    const uint64_t sequence = _QBDatabaseGetSequenceNumber(db);
    const OSStatus status = c.pluginForm ? _QBUnregisterPlugin(&context, c.unit)
                                         : Quaybell::registrationServices()._QBUnregisterBundle(&context, c.unit, 0);
    EXPECT_EQ(status, c.status);
    // The counts are unsigned: going from 1 to 0 gives 1, whereas a count that grew would wrap to
    // a huge number and fail the comparison.
    EXPECT_EQ(bundlesBefore - bundles(), uint32_t(c.bundlesGone));
    EXPECT_EQ(pluginsBefore - pluginUnits(), uint32_t(c.pluginsGone));
    // A successful removal moves the sequence number by exactly one, for example from 5 to 6, and
    // a refused one leaves it where it was.
    EXPECT_EQ(_QBDatabaseGetSequenceNumber(db), sequence + (status == 0 ? 1 : 0));
    // Equal counts alone would miss a stray string or alias, so a failed call is held to an
    // unchanged census of the whole store.
    if (status != 0) {
      const StoreCensus after = StoreCensus::of(db.store());
      EXPECT_TRUE(after == before) << after.differencesFrom(before);
    }
    if (c.bundleGone && !c.pluginForm) {
      const StoreCensus after = StoreCensus::of(db.store());
      EXPECT_TRUE(after == withoutBundle) << after.differencesFrom(withoutBundle);
    }
  }
}

TEST_F(Unregistration, PluginsAreFoundByTheFolderTheirBookmarkRecords) {
  qbtest::TemporaryFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string host = folder / "Host.app";
  const QBPluginID first = addPlugin(host + "/PlugIns/First.appex");
  const QBPluginID second = addPlugin(host + "/PlugIns/Second.appex");
  // The text "Host.app" is also the start of "Host.appx", so a plain string comparison would
  // return this plug-in for the host folder. The prefix row for the host expects only the first
  // two units, which means matching has to stop at a path component.
  const QBPluginID sibling = addPlugin(folder / "Host.appx/PlugIns/Third.appex");
  (void)addPlugin();  // no bookmark: never found
  const struct {
    const char* name;
    std::string path;
    // With 0 the recorded folder must be the one asked for; with 1 folders below it match as well.
    // Asking for the host therefore gives nothing with 0 and two units with 1.
    uint32_t prefixMatch;
    std::vector<uint32_t> units;
  } cases[] = {
      {"the plug-in's own folder", host + "/PlugIns/First.appex", 0, {first}},
      {"its own folder with a closing slash", host + "/PlugIns/First.appex/", 0, {first}},
      {"a folder above, exactly", host, 0, {}},
      {"a folder above, by prefix", host, 1, {first, second}},
      {"a sibling whose name continues the folder's", folder / "Host.appx", 1, {sibling}},
      {"the temporary folder, by prefix", folder.path(), 1, {first, second, sibling}},
      {"a folder with no plug-in", folder / "Other.app", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pluginsAt(c.path, c.prefixMatch), c.units);
  }
  // A missing URL and a missing context are each answered with null, even though matching plug-ins
  // exist in the database.
  EXPECT_EQ(_QBCopyPluginsWithURL(&context, nullptr, 1), nullptr);
  EXPECT_EQ(_QBCopyPluginsWithURL(nullptr, folderURL(host).get(), 1), nullptr);
}

}  // namespace

namespace {

// Binding evaluation of the node lookup, which sits above registration: the
// one candidate is the bundle unit, kept when the lookup's own filter (the
// node match) accepts it.
struct OneCandidate {
  // Static because best is called without an object. Zero stands for no candidate, and the value
  // stays set after a test, so each user has to assign its own.
  static inline QBBundleID unit = 0;
  static bool best(QBContext* ctx, const Quaybell::BindingServices::BundleInfoEvaluation& e,
                   Quaybell::BindingServices::Binding* out, kr::Ref<const RZError>* outError) {
    // The unit is read again at each call. Once the bundle has been removed this gives null, and
    // the same lookup that succeeded before ends in the not-found error below.
    const QBBundleData* data = unit ? _QBBundleGet(ctx->db.get(), unit) : nullptr;
    Quaybell::BindingServices::Binding binding{unit, data, 0, nullptr};
    // A lookup without a filter accepts the candidate. The record is tested first, so a filter is
    // never handed a binding without data.
    if (data && (!e.filter || e.filter(ctx, binding))) {
      *out = binding;
      return true;
    }
    if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr);
    return false;
  }
};

// The node forms: a bundle registered at the folder goes with all it owns;
// a folder without one, or no URL, is NO with its status and changes nothing.
TEST_F(Unregistration, TheBundleAtANodeIsRemovedAndANodeWithoutOneChangesNothing) {
  using tablestest::StoreCensus;
  qbtest::TemporaryFolder folder;
  const std::string app = folder / "Viewer.app";
  const std::string other = folder / "Other.app";
  std::filesystem::create_directories(app);
  // Both folders exist on disk, so the not-found row fails for want of a bundle and not for want
  // of a folder.
  std::filesystem::create_directories(other);
  Quaybell::BindingServices binding;
  binding.BindingEvaluator_getBestBinding = &OneCandidate::best;
  qbtest::ScopedHooks<Quaybell::BindingServices> evaluation(binding);
  // The root container, mounted on the folder's volume.
  uint64_t volume = 0;
  kr::Ref<FSNode> appNode = FSNode::nodeWithPath(kr::makeString(app).get(), kFSNodeFlagIsDirectory, nullptr);
  // The volume is taken from the real folder's node and given to the container below, so that the
  // container stands for the volume the bundle lies on.
  ASSERT_TRUE(appNode && appNode->getVolumeIdentifier(&volume, nullptr));
  QBContainerData root{};
  root.flags = kQBContainerFlagLocal | kQBContainerFlagRoot;
  root.state = kQBContainerStateMounted;
  root.lastChecked = 700000000;
  QBContainerID container = 0;
  ASSERT_EQ(_QBContainerAdd(db, &container, root), 0);
  _QBContainerSetMounted(db, container, volume);
  // Taken after the container is added, since the container has to survive the removal and must
  // not count as something the bundle owned.
  const StoreCensus withoutBundle = StoreCensus::of(db.store());
  tablestest::BundleSpec spec;
  spec.path = app;
  spec.container = container;
  const QBBundleID unit = tablestest::BundleFactory(db).add(spec);
  ASSERT_NE(unit, 0u);
  OneCandidate::unit = unit;
  // A bookmark made from the folder itself, as registration records it.
  QBBundleData data = *_QBBundleGet(db, unit);
  (void)_QBAliasRemove(db, data.base.bookmark);
  // The fixture's own bookmark was removed just above. Overwriting the field alone would leave
  // that alias without an owner, and the census at the end would find it.
  data.base.bookmark = _QBAliasAddURL(db, folderURL(app).get(), nullptr);
  struct stat facts {};
  ASSERT_EQ(::stat(app.c_str(), &facts), 0);
  // The record also carries the inode of the folder as it is on disk, so that it describes the
  // very folder the node is made from.
  data._inoBundle = facts.st_ino;
  // data is a copy, so the changes reach the store only through this write of the whole record
  // from offset 0.
  ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, 0, sizeof data, &data), 0);

  const struct {
    const char* name;
    const char* path;  // null: no URL
    OSStatus status;
  } cases[] = {
      {"no URL", nullptr, kQBParamErr},
      {"a folder without a bundle", "Other.app", kQBApplicationNotFoundErr},
      {"the bundle's folder", "Viewer.app", 0},
      {"the bundle's folder again", "Viewer.app", kQBApplicationNotFoundErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t before = bundles();
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> url = c.path ? folderURL(folder / c.path) : kr::Ref<KRURLRef>();
    EXPECT_EQ(_QBUnregisterBundleURL(&context, url.get(), 0, &error), c.status == 0);
    // A null error counts as status 0, so the successful row also proves that no error was set.
    EXPECT_EQ(error ? OSStatus(error->code()) : 0, c.status);
    EXPECT_EQ(before - bundles(), c.status == 0 ? 1u : 0u);
  }
  const StoreCensus after = StoreCensus::of(db.store());
  EXPECT_TRUE(after == withoutBundle) << after.differencesFrom(withoutBundle);
}

}  // namespace

namespace {

// The containerized units of an identifier, chosen by kind: a placeholder
// and an installed application with application containers, and one
// without a container that no selection takes.
TEST(ContainerizedUnregistration, TakesTheChosenKindsOfContainerizedUnits) {
  // The values also serve as indexes into units and as path suffixes: kPlaceholder is 0, giving
  // units[0] and /Applications/Viewer0.app.
  enum Kind { kPlaceholder, kApplication, kUncontained };
  const struct {
    const char* name;
    const char* identifier;
    uint32_t which;
    // Listed in enum order, because the check below collects the missing units in that order and
    // compares the vectors as they are.
    std::vector<Kind> removed;
  } cases[] = {
      {"both", "com.example.Viewer", 0, {kPlaceholder, kApplication}},
      {"placeholders", "com.example.Viewer", kQBContainerizedPlaceholders, {kPlaceholder}},
      {"applications", "com.example.Viewer", kQBContainerizedApplications, {kApplication}},
      {"the identifier in another case", "COM.EXAMPLE.VIEWER", 0, {kPlaceholder, kApplication}},
      {"an identifier without units", "com.example.Other", 0, {}},
  };
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  const bool wasServer = defaults->isServer(), hadServer = defaults->hasServer();
  defaults->setServer(false);
  defaults->setHasServer(false);
  // Each row starts from a new database, as the units removed by one row would be missing for the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tablestest::ScratchDatabase db;
    tablestest::BundleFactory make(db);
    QBContext context{kr::Ref<_QBDatabase>(db.get())};
    QBBundleID units[3] = {};
    for (Kind kind : {kPlaceholder, kApplication, kUncontained}) {
      tablestest::BundleSpec spec;
      spec.path = "/Applications/Viewer" + std::to_string(kind) + ".app";
      if (kind == kPlaceholder) spec.flags = kQBBundleFlagPlaceholder;
      units[kind] = make.add(spec);
      ASSERT_NE(units[kind], 0u);
      // Skipping the alias is all that sets this unit apart from the application, so its survival
      // shows that the container alias decides.
      if (kind == kUncontained) continue;
      QBBundleData data = *_QBBundleGet(db, units[kind]);
      data.appContainerAlias = make.alias("/home/user/.local/share/containers/Viewer" + std::to_string(kind));
      ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, units[kind], 0, sizeof data, &data), 0);
    }
    kr::Ref<const RZError> error;
    // Succeeds without an error even when no unit has the identifier; the last row expects true
    // and an empty list.
    EXPECT_TRUE(_QBUnregisterContainerizedBundleWithIdentifier(&context, kr::makeString(c.identifier).get(), c.which,
                                                               0, &error));
    EXPECT_FALSE(error);
    std::vector<Kind> removed;
    for (Kind kind : {kPlaceholder, kApplication, kUncontained})
      if (!_QBBundleGet(db, units[kind])) removed.push_back(kind);
    EXPECT_EQ(removed, c.removed);
  }
  defaults->setServer(wasServer);
  defaults->setHasServer(hadServer);
}

}  // namespace
