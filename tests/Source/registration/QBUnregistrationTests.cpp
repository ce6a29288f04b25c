// Unregistration of bundle and plug-in units in this process's database, the
// tables' entry installed for it, and plug-in units found by the folder they
// lie in.
#include "Quaybell/registration/QBUnregistration.h"

#include <gtest/gtest.h>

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
#include "tables/QBRegistrationServices.h"

#include "../base/BaseTestSupport.h"
#include "../tables/BundleFixtures.h"
#include "../tables/ScratchDatabase.h"

namespace {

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
  void TearDown() override {
    defaults->setServer(wasServer);
    defaults->setHasServer(hadServer);
  }

  // A plug-in whose bookmark records the folder, made first.
  QBPluginID addPlugin(const std::string& path = "") {
    QBPluginData plugin{};
    plugin.identifier = db.string("org.sample.plugin" + std::to_string(++plugins));
    if (!path.empty()) {
      std::filesystem::create_directories(path);
      plugin.base.bookmark = _QBAliasAddURL(db, folderURL(path).get(), nullptr);
      EXPECT_NE(plugin.base.bookmark, 0u) << path;
    }
    const QBPluginID unit = _QBPluginAdd(db, plugin);
    EXPECT_NE(unit, 0u);
    return unit;
  }
  uint32_t bundles() const { return db.unitCount(db.schema().bundleTable); }
  uint32_t pluginUnits() const { return db.unitCount(db.schema().pluginTable); }
  std::vector<uint32_t> pluginsAt(const std::string& path, uint32_t prefixMatch) {
    std::vector<uint32_t> units;
    kr::Ref<KRArrayRef> found = kr::adopt(_QBCopyPluginsWithURL(&context, folderURL(path).get(), prefixMatch));
    for (KRIndex i = 0; found && i < KRArrayGetCount(found.get()); ++i) {
      int64_t unit = 0;
      EXPECT_TRUE(KRNumberGetValue(static_cast<KRNumberRef>(KRArrayGetValueAtIndex(found.get(), i)),
                                   kKRNumberSInt64Type, &unit));
      units.push_back(static_cast<uint32_t>(unit));
    }
    if (found) {
      EXPECT_FALSE(units.empty()) << "a match-less walk answers no array";
    }
    return units;
  }

  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  const bool wasServer = defaults->isServer();
  const bool hadServer = defaults->hasServer();
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  int plugins = 0;
};

// A removed bundle gives back everything it owned: the store is as it was
// before the bundle was added; a unit that is not there changes nothing.
TEST_F(Unregistration, RemovesAUnitOfItsTableAndChangesNothingForAMissingOne) {
  using tablestest::StoreCensus;
  const QBPluginID plugin = addPlugin();
  const StoreCensus withoutBundle = StoreCensus::of(db.store());
  const QBBundleID bundle = tablestest::BundleFactory(db).add({});
  ASSERT_NE(bundle, 0u);
  const struct {
    const char* name;
    bool pluginForm;  // _QBUnregisterPlugin, else the tables' _QBUnregisterBundle entry
    uint32_t unit;
    OSStatus status;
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
    EXPECT_EQ(bundlesBefore - bundles(), uint32_t(c.bundlesGone));
    EXPECT_EQ(pluginsBefore - pluginUnits(), uint32_t(c.pluginsGone));
    EXPECT_EQ(_QBDatabaseGetSequenceNumber(db), sequence + (status == 0 ? 1 : 0));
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
  const QBPluginID sibling = addPlugin(folder / "Host.appx/PlugIns/Third.appex");
  (void)addPlugin();  // no bookmark: never found
  const struct {
    const char* name;
    std::string path;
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
  EXPECT_EQ(_QBCopyPluginsWithURL(&context, nullptr, 1), nullptr);
  EXPECT_EQ(_QBCopyPluginsWithURL(nullptr, folderURL(host).get(), 1), nullptr);
}

}  // namespace
