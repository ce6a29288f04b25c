// The plug-ins of a bundle: dictionaries collected from a fixture bundle's
// plug-in bundles, their units registered under a bundle unit written for
// the test (found by protocol, UUID and identifier, listed in the parent),
// failures that leave nothing behind, the minimum-SDK rule for type
// declarations, the "Multiple" form, silence, and the notification another
// process hears.
#include "registration/QBPluginsRegistration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kelvane/KRBundle.h"
#include "Log/Sink.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBExtensionPointData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Support/BundleFixture.h"
#include "Support/ExecutableImages.h"
#include "Support/LogCapture.h"
#include "VXStore/VXArray.h"
#include "database/QBDatabaseStore.h"

#include "../base/BaseTestSupport.h"
#include "../tables/PlistTestSupport.h"
#include "../tables/BundleFixtures.h"
#include "PluginReadingBodies.h"
#include "../tables/ScopedHooks.h"
#include "../tables/ScratchDatabase.h"
#include "Source/database/DaemonProcessSupport.h"

namespace {

using qbtest::BundleFixture;
using qbtest::logged;
using qbtest::plistBool;
using qbtest::PlistEntries;
using qbtest::plistDict;
using qbtest::plistString;

kr::Ref<KRStringRef> str(const std::string& text) { return kr::makeString(text); }
// The last argument declares the path a folder. The created reference belongs to the caller, so it
// is adopted and let go together with the Ref.
kr::Ref<KRURLRef> folderURL(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, str(path).get(), kKRURLPOSIXPathStyle, true));
}

// An app extension's Info dictionary for the point, with more entries.
PlistEntries extensionInfo(const std::string& identifier, const std::string& point, PlistEntries more = {}) {
  // The short version "2.1" is what the registration test later reads back as major component 2.
  // No display name is given here; a test that wants one passes it in the extra entries.
  PlistEntries entries = {
      {"KRBundleIdentifier", plistString(identifier)},
      {"KRBundleShortVersionString", plistString("2.1")},
      {"KRBundleName", plistString("Share")},
      {"RZExtension", plistDict({{"RZExtensionPointIdentifier", plistString(point)},
                                 {"RZExtensionAttributes", plistDict({})}})},
  };
  // The extra entries go after the basic ones and nothing looks for a key given twice, so callers
  // pass keys that the list above does not hold.
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// Gives each test its own folder, database and reading hooks. A test usually writes plug-ins to
// disk through app(), turns them into dictionaries with collect(), hands those to
// _QBRegisterPlugins under a unit from addParent(), and then asks the binding maps and the
// parent's array what came of it. Tests that need exact control over the dictionaries write them
// as text and leave collect() out.
class PluginsRegistration : public ::testing::Test {
 protected:
  // Most registrations below pass 0 as their last argument, which lets a notification go out, so
  // the folder is set before the test body runs.
  void SetUp() override { qbtest::useOwnNotifyFolder(); }

  std::string appPath() const { return folder / "Tool.app"; }
  // Returns a new fixture object for the same path on every call, so separate app().plugIn(...)
  // chains add to one application on disk.
  BundleFixture app() const { return BundleFixture(appPath()); }
  // A bundle unit for the application, its bookmark recording its folder.
  QBBundleID addParent(QBBundleFlags flags = 0) {
    // The folder is made first, so the alias below is taken of something that exists.
    std::filesystem::create_directories(appPath());
    QBBundleData record{};
    record.revision = kQBBundleDataRevision;
    record._clas = kQBBundleClassApplication;
    record._bundleFlags = flags;
    // The bookmark is the one field set here that says where the application lies. Tests about
    // plug-ins outside their parent depend on it.
    record.base.bookmark = _QBAliasAddURL(db, folderURL(appPath()).get(), nullptr);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns one. After a failure the helper still runs to its end and returns
    // whatever unit it got.
    EXPECT_NE(record.base.bookmark, 0u);
    QBBundleID unit = 0;
    EXPECT_EQ(_QBBundleAdd(db, record, &unit), 0);
    return unit;
  }
  // The registration data's plug-in dictionaries for the plug-in folders.
  kr::Ref<KRDictionaryRef> collect(const std::vector<std::string>& plugins, bool skipChecks = false) {
    // The type callbacks let the array hold the bundles itself, since the Ref in the loop is gone
    // at the end of each round.
    kr::Ref<KRMutableArrayRef> bundles = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const std::string& path : plugins) {
      kr::Ref<KRBundleRef> bundle = kr::adopt(KRBundleCreate(nullptr, folderURL(path).get()));
      EXPECT_TRUE(bundle) << path;
      // EXPECT_TRUE does not stop the loop, so a bundle that could not be made has to be kept out
      // of the array here.
      if (bundle) KRArrayAppendValue(bundles.get(), bundle.get());
    }
    kr::Ref<KRMutableDictionaryRef> data = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // The result is not returned but written into data, under the key read on the next line.
    _QBProcessDiscoveredBundlePlugins(data.get(), nullptr, skipChecks, bundles.get());
    KRTypeRef found = KRDictionaryGetValue(data.get(), KRSTR("_QBBundlePlugins"));
    // The value found belongs to data, which is released on return. It is therefore wrapped in a
    // Ref of its own and not adopted. The result is null if nothing was stored under the key, so
    // callers assert on it before use.
    return found ? kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(found)) : nullptr;
  }
  // The plug-ins bound under the text in a plug-in binding map.
  std::vector<uint32_t> boundUnder(QBBindingMapID map, const std::string& text) {
    // The lookup passes false so that asking for a text does not add it to the store; otherwise a
    // query could upset the census comparisons. A text the store does not know gives 0 and
    // therefore an empty list.
    std::vector<uint32_t> units;
    if (const VXStringID string = _QBDatabaseGetStringForKRString(db, str(text).get(), false))
      _QBDatabaseEnumeratingBindingMap(db, map, string, [&](uint32_t value, bool*) { units.push_back(value); });
    return units;
  }
  std::vector<uint32_t> pluginsOf(QBBundleID parent) {
    std::vector<uint32_t> units;
    // An unknown parent and a parent whose plugins field is 0 both give an empty list. The units
    // come in the array's order, so a test expecting more than one must not rely on their
    // sequence.
    const QBBundleData* bundle = _QBBundleGet(db, parent);
    if (bundle && bundle->plugins)
      _VXArrayEnumerateAllValues(db.store(), bundle->plugins, [&](uint32_t, uint32_t unit, bool*) { units.push_back(unit); });
    return units;
  }
  // Returns 0 when nothing is bound and the first unit when several are. The wrong count is
  // recorded as a failure but the test goes on, so callers that read through the unit check the
  // pointer they get.
  QBPluginID onlyPluginWithIdentifier(const std::string& identifier) {
    std::vector<uint32_t> units = boundUnder(kQBBindingMapPluginBundleID, identifier);
    EXPECT_EQ(units.size(), 1u) << identifier;
    return units.empty() ? 0 : units.front();
  }
  std::string textOf(VXStringID string) { return db.text(string); }
  // Tests take one census before registering and one after unregistering; equal results mean that
  // no leftovers were counted.
  tablestest::StoreCensus census() { return tablestest::StoreCensus::of(db.store()); }

  // Members are built in this order and destroyed in reverse. The hooks are thus in place before
  // the folder and the database exist and outlast both, and the database goes before the folder
  // does.
  qbtest::ScopedHooks<Quaybell::BundleReadingServices> reading{registrationtest::bundleReadingBodies()};
  qbtest::TemporaryFolder folder;
  tablestest::ScratchDatabase db;
};

// Four plug-ins go in and one comes out. Again.appex repeats the identifier of Share.appex,
// Old.plugin has an identifier but no RZExtension entry, and Nameless.appex has the entry but no
// identifier.
TEST_F(PluginsRegistration, CollectsOneDictionaryPerPlugInWithWhatRegistrationNeeds) {
  app().plugIn("Share.appex")
      .info(extensionInfo("com.example.tool.share", "com.example.share-point",
                          {{"DTSDKName", plistString("sdk")}, {"_QBForged", plistString("x")}}))
      .resource("en.lproj/InfoPlist.strings", "\"KRBundleDisplayName\" = \"Share It\";")
      .resource("de.lproj/InfoPlist.strings", "\"KRBundleDisplayName\" = \"Teilen\";");
  app().plugIn("Again.appex").info(extensionInfo("com.example.tool.share", "com.example.other-point"));
  app().plugIn("Old.plugin").info({{"KRBundleIdentifier", plistString("com.example.tool.old")}});
  app().plugIn("Nameless.appex").info({{"RZExtension", plistDict({})}});
  const std::string share = appPath() + "/Contents/PlugIns/Share.appex";

  // The order of the list matters: Share.appex stands ahead of Again.appex, so the entry kept must
  // name com.example.share-point and not com.example.other-point.
  kr::Ref<KRDictionaryRef> plugins =
      collect({share, appPath() + "/Contents/PlugIns/Again.appex", appPath() + "/Contents/PlugIns/Old.plugin",
               appPath() + "/Contents/PlugIns/Nameless.appex"});
  ASSERT_TRUE(plugins);
  EXPECT_EQ(KRDictionaryGetCount(plugins.get()), 1) << "the first of an identifier only; no description, no identifier";
  auto plugin = static_cast<KRDictionaryRef>(KRDictionaryGetValue(plugins.get(), KRSTR("com.example.tool.share")));
  ASSERT_TRUE(plugin);
  auto text = [&](KRDictionaryRef d, const char* key) {
    KRTypeRef value = d ? KRDictionaryGetValue(d, kr::makeString(key).get()) : nullptr;
    return value && KRGetTypeID(value) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(value)))
                                                               : std::string("<none>");
  };
  // Paths are compared element by element, so a doubled separator in one of them makes no
  // difference.
  EXPECT_EQ(std::filesystem::path(text(plugin, "Path")), std::filesystem::path(share));
  auto extension = static_cast<KRDictionaryRef>(KRDictionaryGetValue(plugin, KRSTR("RZExtension")));
  EXPECT_EQ(text(extension, "RZExtensionPointIdentifier"), "com.example.share-point");
  // This compares references, so the key must be present and hold the shared false object. An
  // absent key would give null and fail.
  EXPECT_EQ(KRDictionaryGetValue(plugin, KRSTR("_QBIsLinkEnabled")), kKRBooleanFalse);
  EXPECT_FALSE(KRDictionaryGetValue(plugin, KRSTR("_QBForged"))) << "reserved keys from disk are stripped";
  auto strings = static_cast<KRDictionaryRef>(KRDictionaryGetValue(plugin, KRSTR("_QBLocalizedStringsDictionary")));
  // The strings are nested by localization first and by Info key second, so the German name is
  // found under "de" and then under KRBundleDisplayName.
  ASSERT_TRUE(strings);
  EXPECT_EQ(text(static_cast<KRDictionaryRef>(KRDictionaryGetValue(strings, KRSTR("de"))), "KRBundleDisplayName"),
            "Teilen");

  // With the checks skipped an older plug-in without a description is kept.
  kr::Ref<KRDictionaryRef> unchecked = collect({appPath() + "/Contents/PlugIns/Old.plugin"}, true);
  ASSERT_TRUE(unchecked);
  EXPECT_TRUE(KRDictionaryGetValue(unchecked.get(), KRSTR("com.example.tool.old")));
}

// A plug-in's platform is the one its executable was built for: an ELF image
// is built for the running platform, an image of another platform keeps that
// one, and an executable that states none leaves what the Info dictionary
// says (here nothing, or 2).
TEST_F(PluginsRegistration, APlugInTakesThePlatformItsExecutableWasBuiltFor) {
  namespace img = qbtest::images;
  // An image with a single command, which names platform 2. The third case expects just that
  // number back.
  img::HXOImage handheld;
  handheld.commands = {img::buildVersion(2, img::packedVersion(15, 0, 0), img::packedVersion(16, 0, 0))};
  const struct {
    const char* name;
    std::string executable;
    PlistEntries info;
    int64_t platform;  // -1: none
  } cases[] = {
      {"ELF", img::elf(62, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), {}, 1},
      {"ELF over what the Info dictionary says", img::elf(183, {}), {{"QBExecutablePlatformKey", qbtest::plistInteger(2)}},
       1},
      {"built for the handheld system", img::hxo(handheld), {}, 2},
      {"a script", "#!/bin/sh\n", {}, -1},
      {"a script, the Info dictionary's", "#!/bin/sh\n", {{"QBExecutablePlatformKey", qbtest::plistInteger(2)}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name given here must match the file written by executable() below, since it ties the
    // Info dictionary to the image.
    PlistEntries more = {{"KRBundleExecutable", plistString("Share")}};
    more.insert(more.end(), c.info.begin(), c.info.end());
    // Each round writes the same plug-in again at the same path, and collect() makes a new bundle
    // object for it, so a round sees its own executable and entries.
    app().plugIn("Share.appex").info(extensionInfo("com.example.tool.share", "com.example.share-point", more))
        .executable("Share", c.executable);
    kr::Ref<KRDictionaryRef> plugins = collect({appPath() + "/Contents/PlugIns/Share.appex"});
    ASSERT_TRUE(plugins);
    auto plugin = static_cast<KRDictionaryRef>(KRDictionaryGetValue(plugins.get(), KRSTR("com.example.tool.share")));
    ASSERT_TRUE(plugin);
    KRTypeRef platform = KRDictionaryGetValue(plugin, KRSTR("QBExecutablePlatformKey"));
    // Starting at -1 lets an absent key and the table's "none" compare equal without a branch of
    // their own.
    int64_t value = -1;
    if (platform) KRNumberGetValue(static_cast<KRNumberRef>(platform), kKRNumberSInt64Type, &value);
    EXPECT_EQ(value, c.platform);
  }
}

// The limits are chosen far from real versions, so the outcome does not hang on the system running
// the test: a maximum of 0.1 lies below it, and Now.appex states no limits and is kept.
TEST_F(PluginsRegistration, PlugInsOutsideTheirSystemVersionWindowAreLeftOut) {
  app().plugIn("Future.appex")
      .info(extensionInfo("com.example.future", "p", {{"QBMinimumSystemVersion", plistString("999.0")}}));
  app().plugIn("Past.appex")
      .info(extensionInfo("com.example.past", "p", {{"QBMaximumSystemVersion", plistString("0.1")}}));
  app().plugIn("Now.appex").info(extensionInfo("com.example.now", "p"));
  kr::Ref<KRDictionaryRef> plugins =
      collect({appPath() + "/Contents/PlugIns/Future.appex", appPath() + "/Contents/PlugIns/Past.appex",
               appPath() + "/Contents/PlugIns/Now.appex"});
  ASSERT_TRUE(plugins);
  EXPECT_FALSE(KRDictionaryGetValue(plugins.get(), KRSTR("com.example.past")));
  EXPECT_TRUE(KRDictionaryGetValue(plugins.get(), KRSTR("com.example.now")));
}

TEST_F(PluginsRegistration, RegisteredPlugInsAreFoundByProtocolUUIDAndIdentifierAndListedInTheirParent) {
  app().plugIn("Share.appex")
      .info(extensionInfo("com.example.tool.share", "com.example.share-point",
                          {{"KRBundleDisplayName", plistString("Share")}}))
      .resource("en.lproj/InfoPlist.strings", "\"KRBundleDisplayName\" = \"Share It\";");
  app().plugIn("Edit.appex").info(extensionInfo("com.example.tool.edit", "com.example.edit-point"));
  const QBBundleID parent = addParent();
  kr::Ref<KRDictionaryRef> plugins =
      collect({appPath() + "/Contents/PlugIns/Share.appex", appPath() + "/Contents/PlugIns/Edit.appex"});

  // The sink has to exist before the call whose messages it is to catch.
  Log::CaptureSink sink;
  // The 7 is an arbitrary container number, picked so that it can be recognised in the unit's
  // base.container below.
  ASSERT_EQ(_QBRegisterPlugins(db, 7, parent, plugins.get(), nullptr, 0), 0);
  // An extension point that is not registered yet is logged but does not stop the registration:
  // the call returned 0 and the plug-in is looked up next.
  EXPECT_TRUE(logged(sink, "Registering extension com.example.tool.share but haven't yet registered extension point "
                           "com.example.share-point"));

  const QBPluginID share = onlyPluginWithIdentifier("com.example.tool.share");
  const QBPluginID edit = onlyPluginWithIdentifier("com.example.tool.edit");
  // Comparing whole lists also proves that no second unit is bound under the point.
  EXPECT_EQ(boundUnder(kQBBindingMapPluginProtocol, "com.example.share-point"), std::vector<uint32_t>{share});
  const QBPluginData* data = _QBGetPlugin(db, share);
  ASSERT_TRUE(data);
  // The test does not set the UUID itself, so its text is taken from the unit and then looked up
  // in the map, which must lead back to the same unit.
  EXPECT_EQ(boundUnder(kQBBindingMapPluginUUID, textOf(data->uuid)), std::vector<uint32_t>{share});
  EXPECT_EQ(data->parent, parent);
  EXPECT_EQ(data->base.container, 7u);
  EXPECT_EQ(textOf(data->base.exactIdentifier), "com.example.tool.share");
  EXPECT_EQ(_QBVersionNumberGetMajorComponent(data->base.version), 2u);
  EXPECT_NE(data->base.localizedDisplayName, 0u);
  EXPECT_NE(data->base.infoDictionary, 0u);
  kr::Ref<KRStringRef> recorded = kr::adopt(_QBAliasGetPath(db, data->base.bookmark));
  EXPECT_EQ(std::filesystem::path(std::string(kr::utf8(recorded.get()))),
            std::filesystem::path(appPath() + "/Contents/PlugIns/Share.appex"));
  std::vector<uint32_t> listed = pluginsOf(parent);
  // The order within the parent's array is not part of what is tested, so both lists are sorted
  // before they are compared.
  std::sort(listed.begin(), listed.end());
  std::vector<uint32_t> expected = {share, edit};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  // Unregistering the parent's plug-in takes it out of the parent again.
  EXPECT_EQ(_QBPluginUnregister(db, share), 0);
  EXPECT_EQ(pluginsOf(parent), std::vector<uint32_t>{edit});
}

TEST_F(PluginsRegistration, APlugInThatFailsLeavesNothingBehindAndStopsNoOther) {
  // One without an extension point identifier fails after its alias and
  // strings were made; one lies outside its parent; one is fine.
  app().plugIn("Broken.appex")
      .info({{"KRBundleIdentifier", plistString("com.example.broken")},
             {"RZExtension", plistDict({{"RZExtensionAttributes", plistDict({})}})},
             {"JWExportedTypeDeclarations",
              qbtest::plistArray({plistDict({{"JWTypeIdentifier", plistString("com.example.broken-type")}})})}});
  app().plugIn("Good.appex").info(extensionInfo("com.example.good", "com.example.point"));
  BundleFixture(folder / "Elsewhere.appex").info(extensionInfo("com.example.elsewhere", "com.example.point"));
  const QBBundleID parent = addParent();
  // Broken.appex does get through collection, because it has an RZExtension entry; the missing
  // point identifier first counts when it is registered.
  kr::Ref<KRDictionaryRef> collected =
      collect({appPath() + "/Contents/PlugIns/Broken.appex", appPath() + "/Contents/PlugIns/Good.appex"});
  kr::Ref<KRDictionaryRef> outside = collect({folder / "Elsewhere.appex"});
  ASSERT_TRUE(collected && outside);
  // Elsewhere.appex is collected on its own and then merged in under its identifier, so that a
  // single call meets both failures and the good plug-in.
  kr::Ref<KRMutableDictionaryRef> plugins = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, collected.get()));
  KRDictionarySetValue(plugins.get(), KRSTR("com.example.elsewhere"),
                       KRDictionaryGetValue(outside.get(), KRSTR("com.example.elsewhere")));

  // Taken after the parent was added and before any plug-in, so the parent's own units count as
  // part of the starting state.
  const tablestest::StoreCensus before = census();
  Log::CaptureSink sink;
  // The call reports an error although one plug-in was registered. A caller cannot read this
  // result as meaning that nothing was stored.
  EXPECT_EQ(_QBRegisterPlugins(db, 0, parent, plugins.get(), nullptr, 0), kQBParamErr);
  EXPECT_TRUE(logged(sink, "Not registering plug-in com.example.elsewhere"));
  const QBPluginID good = onlyPluginWithIdentifier("com.example.good");
  EXPECT_EQ(pluginsOf(parent), std::vector<uint32_t>{good});
  // A lookup that does not create must give 0 for both identifiers: even the strings made for a
  // failed plug-in have to be gone.
  EXPECT_EQ(_QBDatabaseGetStringForKRString(db, KRSTR("com.example.broken"), false), 0u);
  EXPECT_EQ(_QBDatabaseGetStringForKRString(db, KRSTR("com.example.elsewhere"), false), 0u);

  // Only the good plug-in's own units remain: removing it gives the store back.
  EXPECT_EQ(_QBPluginUnregister(db, good), 0);
  EXPECT_TRUE(census() == before) << census().differencesFrom(before);
}

TEST_F(PluginsRegistration, InstallationDictionaryPathsAndSnapletsAreChecked) {
  app().plugIn("Share.appex").info(extensionInfo("com.example.share", "com.example.point"));
  app().plugIn("Widget.appex").info(extensionInfo("com.example.widget", "com.orvane.trinketry-extension"));
  // The two differ in their extension point alone. Under a snaplet the first is refused and the
  // widget's is accepted.
  kr::Ref<KRDictionaryRef> plugins =
      collect({appPath() + "/Contents/PlugIns/Share.appex", appPath() + "/Contents/PlugIns/Widget.appex"});
  const QBBundleID snaplet = addParent(kQBBundleFlagSnaplet);

  const tablestest::StoreCensus before = census();
  Log::CaptureSink sink;
  EXPECT_EQ(_QBRegisterPlugins(db, 0, snaplet, plugins.get(), nullptr, 0), 0) << "a refused extension is no failure";
  EXPECT_TRUE(logged(sink, "will not register com.example.share: it is in an snaplet and has EPID com.example.point"));
  EXPECT_EQ(boundUnder(kQBBindingMapPluginBundleID, "com.example.share"), std::vector<uint32_t>{});
  const QBPluginID widget = onlyPluginWithIdentifier("com.example.widget");
  EXPECT_EQ(_QBPluginUnregister(db, widget), 0);
  // With the widget removed the store must match its earlier state, so the refused extension added
  // nothing that the census counts.
  EXPECT_TRUE(census() == before) << census().differencesFrom(before);

  // An installation dictionary's path outside the parent is refused too.
  const QBBundleID parent = addParent();
  // Installation entries are keyed by plug-in identifier. "/etc" lies outside Tool.app, so the
  // share extension stays unregistered, yet the call returns 0. An outside path in the plug-in's
  // own dictionary, as in the test before, gives kQBParamErr.
  kr::Ref<KRDictionaryRef> installs = plisttest::dictionary(
      "{\"com.example.share\" = {Path = \"/etc\";};}");
  EXPECT_EQ(_QBRegisterPlugins(db, 0, parent, plugins.get(), installs.get(), 0), 0);
  EXPECT_EQ(boundUnder(kQBBindingMapPluginBundleID, "com.example.share"), std::vector<uint32_t>{});
}

TEST_F(PluginsRegistration, BadArgumentsAndPlugInsWithoutDescriptions) {
  const QBBundleID parent = addParent();
  kr::Ref<KRDictionaryRef> empty = plisttest::dictionary("{}");
  kr::Ref<KRArrayRef> notADictionary = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  // The cast gets an array past the compiler, so the function has to check the type of the object
  // at run time.
  const auto wrong = reinterpret_cast<KRDictionaryRef>(notADictionary.get());
  // No dictionary and an empty one both count as nothing to do and succeed; an object of the wrong
  // type is an error.
  EXPECT_EQ(_QBRegisterPlugins(db, 0, parent, nullptr, nullptr, 0), 0);
  EXPECT_EQ(_QBRegisterPlugins(db, 0, parent, empty.get(), nullptr, 0), 0);
  EXPECT_EQ(_QBRegisterPlugins(db, 0, parent, wrong, nullptr, 0), kQBDataErr);
  kr::Ref<KRDictionaryRef> undescribed =
      plisttest::dictionary("{a = {Path = \"" + appPath() + "/Contents/PlugIns/A.appex\"; KRBundleIdentifier = a;};}");
  // The installation dictionary's type is checked even though the one plug-in given would be
  // passed over anyway, as the next call shows.
  EXPECT_EQ(_QBRegisterPlugins(db, 0, parent, undescribed.get(), wrong, 0), kQBDataErr);
  EXPECT_EQ(_QBRegisterPlugins(db, 0, parent, undescribed.get(), nullptr, 0), 0) << "passed over";
  EXPECT_EQ(db.unitCount(db.schema().pluginTable), 0u);

  QBPluginInfo info;
  info.pluginURL = folderURL(appPath());
  // A usable description is passed, so the two failures below come from the plug-in dictionary,
  // which is null in the first call and an array in the second.
  kr::Ref<KRDictionaryRef> extension = plisttest::dictionary("{RZExtensionPointIdentifier = p;}");
  // Starts at a value other than 0 so that the check below can tell that the failing call itself
  // reset it.
  uint32_t unit = 99;
  EXPECT_EQ(_QBRegisterPlugin(db, info, nullptr, KRSTR("x"), nullptr, nullptr, parent, &unit), kQBParamErr);
  EXPECT_EQ(unit, 0u);
  EXPECT_EQ(_QBRegisterPlugin(db, info, wrong, KRSTR("x"), nullptr, extension.get(), parent, &unit), kQBParamErr);
}

// Needs no database or folder, so it does without the fixture.
TEST(PluginSDKTypes, TheMinimumSDKOfEachPlatform) {
  // The rows sit on both sides of each limit: 13.0 for platform 1, 16.0 for 2 and 3, 9.0 for 4,
  // and anything above zero for 11. For example, 12.9.9 is refused on platform 1 and 13.0
  // accepted. The remaining platforms are refused even with 99.0.
  const struct {
    uint32_t platform;
    const char* sdk;
    bool declares;
  } cases[] = {
      {1, "12.9.9", false}, {1, "13.0", true},   {2, "15.9", false},  {2, "16.0", true},    {3, "16.0", true},
      {3, "15.0", false},   {4, "8.9", false},   {4, "9.0", true},    {11, "0.0.0", false}, {11, "0.0.1", true},
      {0, "99.0", false},   {5, "99.0", false},  {10, "99.0", false}, {12, "99.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_QBPluginSDKMayDeclareTypes(c.platform, _QBGetVersionFromString(str(c.sdk).get())), c.declares)
        << "platform " << c.platform << " SDK " << c.sdk;
}

TEST_F(PluginsRegistration, TypeDeclarationsAreRegisteredOnlyFromTheMinimumSDK) {
  const QBBundleID parent = addParent();
  // Both plug-ins declare one type in the same way and differ in name and SDK version, so a
  // difference in the outcome comes from the SDK: 12.0 is below platform 1's limit of 13.0, and
  // 13.0 just meets it.
  auto pluginWithSDK = [&](const std::string& name, const std::string& sdk) {
    const std::string type = "com.example." + name + "-type";
    return plisttest::dictionary("{\"com.example." + name + "\" = {Path = \"" + appPath() + "/Contents/PlugIns/" +
                                 name + ".appex\"; KRBundleIdentifier = \"com.example." + name +
                                 "\"; QBExecutablePlatformKey = 1; QBExecutableSDKVersion = \"" + sdk +
                                 "\"; RZExtension = {RZExtensionPointIdentifier = p;}; JWExportedTypeDeclarations = "
                                 "({JWTypeIdentifier = \"" + type + "\"; JWTypeConformsTo = (public.data);});};}");
  };
  // The dictionaries are written by hand, so no fixture has made the folders that their Path
  // entries name.
  std::filesystem::create_directories(appPath() + "/Contents/PlugIns/old.appex");
  std::filesystem::create_directories(appPath() + "/Contents/PlugIns/new.appex");
  kr::Ref<KRDictionaryRef> old = pluginWithSDK("old", "12.0");
  kr::Ref<KRDictionaryRef> fresh = pluginWithSDK("new", "13.0");
  // The platform number must be a number: the text form has none, so it is set here.
  auto withPlatform = [](KRDictionaryRef plugins) {
    kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, plugins));
    // The walk goes over the original while the changes go into the copy, so the dictionary is not
    // altered while it is being enumerated. Returning true carries on to the next entry.
    KRDictionaryApplyBlock(plugins, [&](const void* key, const void* value) {
      kr::Ref<KRMutableDictionaryRef> entry =
          kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(value)));
      const int platform = 1;
      kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberIntType, &platform));
      KRDictionarySetValue(entry.get(), KRSTR("QBExecutablePlatformKey"), number.get());
      KRDictionarySetValue(copy.get(), key, entry.get());
      return true;
    });
    return copy;
  };
  // The Ref returned by withPlatform is a temporary that lives until the end of the whole
  // statement, so its pointer stays valid for the call. The final 1 registers silently.
  ASSERT_EQ(_QBRegisterPlugins(db, 0, parent, withPlatform(old.get()).get(), nullptr, 1), 0);
  ASSERT_EQ(_QBRegisterPlugins(db, 0, parent, withPlatform(fresh.get()).get(), nullptr, 1), 0);
  const QBPluginData* oldData = _QBGetPlugin(db, onlyPluginWithIdentifier("com.example.old"));
  ASSERT_TRUE(oldData);
  // An SDK that is too old costs the plug-in its types and not its registration: the unit was
  // found, and its types field is 0.
  EXPECT_EQ(oldData->types, 0u);
  const QBPluginData* newData = _QBGetPlugin(db, onlyPluginWithIdentifier("com.example.new"));
  ASSERT_TRUE(newData);
  // Fatal, because 0 stands for no array and the count below needs a real one.
  ASSERT_NE(newData->types, 0u);
  EXPECT_EQ(_VXArrayGetCount(db.store(), newData->types), 1u);
}

TEST_F(PluginsRegistration, MultipleEntriesGiveOneUnitEachUnderTheirKeys) {
  const QBBundleID parent = addParent();
  std::filesystem::create_directories(appPath() + "/Contents/PlugIns/Multi.appex");
  // One folder and one outer dictionary describe two extensions. The keys under Multiple become
  // the identifiers of the units, and the empty entry for com.example.two is enough to get one.
  kr::Ref<KRDictionaryRef> plugins = plisttest::dictionary(
      "{\"com.example.multi\" = {Path = \"" + appPath() +
      "/Contents/PlugIns/Multi.appex\"; KRBundleIdentifier = \"com.example.multi\"; KRBundleShortVersionString = "
      "\"3.0\"; RZExtension = {RZExtensionPointIdentifier = p; Multiple = {\"com.example.one\" = "
      "{RZExtensionAttributes = {RZExtensionPointName = \"p-named\";};}; \"com.example.two\" = {};};};};}");
  ASSERT_EQ(_QBRegisterPlugins(db, 0, parent, plugins.get(), nullptr, 0), 0);
  const QBPluginID one = onlyPluginWithIdentifier("com.example.one");
  const QBPluginID two = onlyPluginWithIdentifier("com.example.two");
  // The point name in the first entry's attributes binds that unit under "p-named" in the protocol
  // map. The second entry has no such name and must not appear there.
  EXPECT_EQ(boundUnder(kQBBindingMapPluginProtocol, "p-named"), std::vector<uint32_t>{one});
  EXPECT_EQ(pluginsOf(parent).size(), 2u);
  EXPECT_NE(two, 0u);
  // The outer identifier merely groups the entries; no unit is bound under it.
  EXPECT_EQ(boundUnder(kQBBindingMapPluginBundleID, "com.example.multi"), std::vector<uint32_t>{});
}

// ---- The notification another process hears ---------------------------------------------------

TEST(PluginsRegistrationProcess, AnotherProcessHearsOneNotificationForAllButNoneWhenSilent) {
  dbprocess::SharedFolders folders;  // the notify folder both processes use
  qbtest::ScopedHooks<Quaybell::BundleReadingServices> reading{registrationtest::bundleReadingBodies()};
  // The observer is started after the shared folders are set up and before anything is registered,
  // so it is there to hear what follows.
  auto observer = dbprocess::startRole("pluginsregistered-observer");
  qbtest::TemporaryFolder folder;
  tablestest::ScratchDatabase db;
  _QBDatabaseSetSeeded(db, true);
  const std::string app = folder / "Tool.app";
  std::filesystem::create_directories(app + "/PlugIns/A.appex");
  std::filesystem::create_directories(app + "/PlugIns/B.appex");
  // Builds the same kind of parent as the fixture's addParent(), which a plain TEST cannot call.
  QBBundleData record{};
  record.revision = kQBBundleDataRevision;
  record._clas = kQBBundleClassApplication;
  record.base.bookmark = _QBAliasAddURL(db, folderURL(app).get(), nullptr);
  QBBundleID parent = 0;
  ASSERT_EQ(_QBBundleAdd(db, record, &parent), 0);
  // Builds two plug-ins under the given identifiers. Both calls below use the same two folders, so
  // they differ in identifiers and in the silent argument.
  auto plugins = [&](const std::string& a, const std::string& b) {
    return plisttest::dictionary("{\"" + a + "\" = {Path = \"" + app + "/PlugIns/A.appex\"; KRBundleIdentifier = \"" +
                                 a + "\"; RZExtension = {RZExtensionPointIdentifier = p;};}; \"" + b + "\" = {Path = \"" +
                                 app + "/PlugIns/B.appex\"; KRBundleIdentifier = \"" + b +
                                 "\"; RZExtension = {RZExtensionPointIdentifier = p;};};}");
  };
  // The silent call comes first on purpose: had it posted anything, the observer's first line
  // would name the quiet plug-ins and the comparison below would fail.
  ASSERT_EQ(_QBRegisterPlugins(db, 0, parent, plugins("com.example.quiet-a", "com.example.quiet-b").get(), nullptr, 1),
            0);
  ASSERT_EQ(_QBRegisterPlugins(db, 0, parent, plugins("com.example.a", "com.example.b").get(), nullptr, 0), 0);
  // Both identifiers must arrive in one line, which shows one notification for the whole call. If
  // no line comes, the placeholder makes the failure readable.
  EXPECT_EQ(observer->readLine().value_or("(nothing)"), "registered com.example.a com.example.b")
      << "the silent registration posted nothing";
  // Waits a further 300 milliseconds for a second line. None may come, neither one per plug-in nor
  // a late one from the silent call.
  EXPECT_EQ(observer->readLine(std::chrono::milliseconds(300)), std::nullopt);
}

}  // namespace
