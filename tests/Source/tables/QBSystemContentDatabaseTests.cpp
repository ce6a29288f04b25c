// The system-content copy: per-user fields, handler preferences and home
// bundles gone, written seeded and readable by everyone, the source database
// untouched; not written when it cannot be sanitised.
#include "NodeExtrasTestSupport.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDatabaseSnapshot.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBSystemContentDatabase.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "database/QBDatabase.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleLookupServices.h"

#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Copies the bytes out rather than casting the pointer, so the unit may lie at any address and the
// result outlives changes to the store. The size is not asked for: the unit must hold at least
// sizeof(Unit) bytes. A missing unit reads as all zeros, so a zero field does not show that the
// unit exists.
template <class Unit>
Unit read(_QBDatabase* db, VXStoreTableID table, VXStoreUnitID unit) {
  Unit out{};
  if (const void* bytes = VXStoreGetUnit(db->store(), table, unit, nullptr)) std::memcpy(&out, bytes, sizeof out);
  return out;
}

kr::Ref<KRDictionaryRef> plist() {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(d.get(), KRSTR("key"), KRSTR("value"));
  return kr::Ref<KRDictionaryRef>(d.get());
}

// Builds a source database with one unit of each kind that the copy must clean or drop, and
// remembers their IDs. The same IDs are then looked up in the snapshot or in the file read back,
// so the checks rely on units keeping their IDs when the database is copied.
class SystemContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _QBDatabase* db = database.get();
    // An alias in the path form of bookmark data.
    const std::string containerPath = "/Users/u/Library/Containers/x";
    // The data is the bare path bytes, without a terminator.
    kr::Ref<KRDataRef> bookmark = kr::adopt(
        KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(containerPath.data()), KRIndex(containerPath.size())));
    QBBundleData system{};
    system.base.containingDirectoryClass = kQBDirectoryClassLocalApplications;
    // Each ID is stored in the unit and in a member at once: the unit's field is cleared in the
    // copy, while the member still tells which alias or property list must have disappeared.
    system.base.dataContainerAlias = alias = _QBAliasAdd(db, bookmark.get(), nullptr);
    system.base.groupContainers = groups = _QBPlistAdd(db, plist().get());
    system.sandboxEnvironmentVariables = environment = _QBPlistAdd(db, plist().get());
    systemBundle = database.addUnit(db->schema()->bundleTable, system);
    // One bundle for each of the three directory classes that count as belonging to a home. They
    // carry no aliases or property lists, so freeing the bundle unit alone removes them fully.
    for (QBDirectoryClass cls : {kQBDirectoryClassUserApplications, kQBDirectoryClassUserLibrary,
                                 kQBDirectoryClassUserHome}) {
      QBBundleData home{};
      home.base.containingDirectoryClass = cls;
      homeBundles.push_back(database.addUnit(db->schema()->bundleTable, home));
    }
    // Only the base part of a plug-in is stored, as both fields under test lie in it.
    // checkSanitised reads it back as the same type.
    QBBundleBaseData plugin{};
    plugin.dataContainerAlias = pluginAlias = _QBAliasAdd(db, bookmark.get(), nullptr);
    plugin.groupContainers = pluginGroups = _QBPlistAdd(db, plist().get());
    pluginUnit = database.addUnit(db->schema()->pluginTable, plugin);
    const uint32_t preference = 1;
    handlerPref = database.addUnit(db->schema()->handlerPrefTable, &preference, sizeof preference);
    // An ID of 0 would make the later checks for cleared fields and absent units pass without
    // proving anything. A failure here also keeps the test body from running.
    ASSERT_TRUE(alias && groups && environment && pluginAlias && pluginGroups && systemBundle && pluginUnit && handlerPref);
  }
  // Supplies the two removal functions as plain frees of the unit in its table. It is not part of
  // SetUp because one test first needs to save without them.
  void installRemovals() {
    Quaybell::BundleLookupServices lookup;
    lookup._QBBundleRemove = [](_QBDatabase* db, QBBundleID unit, Boolean) -> OSStatus {
      return VXStoreFreeUnit(db->store(), db->schema()->bundleTable, unit);
    };
    Quaybell::BindingServices binding;
    binding.QBHandlerPref_Remove = [](_QBDatabase* db, VXStoreUnitID unit) -> OSStatus {
      return VXStoreFreeUnit(db->store(), db->schema()->handlerPrefTable, unit);
    };
    // Kept in members, not locals, so that the hooks stay installed after this method returns, for
    // the rest of the test.
    lookup_ = std::make_unique<qbtest::ScopedHooks<Quaybell::BundleLookupServices>>(lookup);
    binding_ = std::make_unique<qbtest::ScopedHooks<Quaybell::BindingServices>>(binding);
  }
  // Takes the database to check as an argument, so that it serves both the snapshot in memory and
  // the copy read from disk.
  void checkSanitised(_QBDatabase* db) {
    const QBSchema* schema = db->schema();
    QBBundleData system = read<QBBundleData>(db, schema->bundleTable, systemBundle);
    EXPECT_EQ(system.base.dataContainerAlias, 0u);
    EXPECT_EQ(system.base.groupContainers, 0u);
    EXPECT_EQ(system.sandboxEnvironmentVariables, 0u);
    QBBundleBaseData plugin = read<QBBundleBaseData>(db, schema->pluginTable, pluginUnit);
    EXPECT_EQ(plugin.dataContainerAlias, 0u);
    EXPECT_EQ(plugin.groupContainers, 0u);
    // Clearing the fields is not enough: the aliases and property lists they referred to must be
    // gone as units too, or the per-user data would still be in the store.
    for (QBAliasID a : {alias, pluginAlias}) EXPECT_EQ(VXStoreGetUnit(db->store(), schema->aliasTable, a, nullptr), nullptr);
    for (QBPlistID p : {groups, environment, pluginGroups})
      EXPECT_EQ(VXStoreGetUnit(db->store(), schema->propertyListTable, p, nullptr), nullptr);
    for (QBBundleID home : homeBundles) EXPECT_EQ(VXStoreGetUnit(db->store(), schema->bundleTable, home, nullptr), nullptr);
    // The system bundle itself has to survive. This also gives weight to the zero fields read
    // above, which a missing bundle would show as well.
    EXPECT_NE(VXStoreGetUnit(db->store(), schema->bundleTable, systemBundle, nullptr), nullptr);
    EXPECT_EQ(VXStoreGetUnit(db->store(), schema->handlerPrefTable, handlerPref, nullptr), nullptr);
  }

  tablestest::ScratchDatabase database;
  QBAliasID alias = 0, pluginAlias = 0;
  QBPlistID groups = 0, environment = 0, pluginGroups = 0;
  QBBundleID systemBundle = 0;
  std::vector<QBBundleID> homeBundles;
  VXStoreUnitID pluginUnit = 0, handlerPref = 0;

 private:
  // Declared after the database, so these are destroyed before it.
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::BundleLookupServices>> lookup_;
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::BindingServices>> binding_;
};

TEST_F(SystemContentTest, ASanitisedCopyHoldsNoPerUserData) {
  installRemovals();
  // sanitise changes the database it is given, so it works on a snapshot. The checks on the source
  // at the end show that the two do not share their units.
  kr::Ref<_QBDatabase> snapshot = kr::adopt(_QBDatabaseCreateSnapshot(database.get(), nullptr));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(Quaybell::SystemContent::sanitise(snapshot.get()), 0);
  checkSanitised(snapshot.get());
  // The source keeps everything.
  QBBundleData system = read<QBBundleData>(database.get(), database.schema().bundleTable, systemBundle);
  EXPECT_EQ(system.base.dataContainerAlias, alias);
  EXPECT_NE(VXStoreGetUnit(database.store(), database.schema().handlerPrefTable, handlerPref, nullptr), nullptr);
}

TEST_F(SystemContentTest, WrittenSeededAndReadableByAll) {
  testsupport::TempDir dir;
  // Must be set before the URL is asked for, as the location is expected to follow it.
  testsupport::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
  kr::Ref<KRURLRef> url = _QBDefaults::sharedInstance()->systemContentDatabaseStoreFileURL();
  ASSERT_TRUE(url);
  kr::Ref<KRStringRef> pathString = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
  const std::string path(kr::utf8(pathString.get()));
  // Tests that the path begins with the temporary directory. Being fatal, it stops the test before
  // anything is written elsewhere, such as into the real data folder of the user.
  ASSERT_EQ(path.rfind(dir.path().string(), 0), 0u) << path;

  // Without a way to remove the home bundles nothing is written.
  kr::Ref<const RZError> error;
  // This has to come before installRemovals. The save must fail as a whole, with an error and no
  // file left behind, rather than write a copy that still holds home bundles.
  EXPECT_FALSE(_QBDatabaseSaveSystemContentDatabase(database.get(), &error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(fs::exists(path));

  installRemovals();
  ASSERT_TRUE(_QBDatabaseSaveSystemContentDatabase(database.get(), &error)) << (error ? error->code() : 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. What remains is read and write for the owner and read for
  // everyone else, compared exactly.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  OSStatus status = 0;
  // Opens the file as a new store, so the checks below see what reached the disk and not the state
  // in memory.
  kr::Ref<VXStoreRef> store = kr::adopt(_VXStoreCreateWithPath(path.c_str(), &status));
  ASSERT_TRUE(store) << status;
  kr::Ref<_QBDatabase> copy = kr::adopt(_QBDatabaseCreate(nullptr, QBSessionKey{0, false}, store.get(), &error));
  ASSERT_TRUE(copy);
  // The fixture never marks its source as seeded; the copy must be so all the same.
  EXPECT_TRUE(copy->isSeeded());
  checkSanitised(copy.get());
}

}  // namespace
