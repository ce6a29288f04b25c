// What the localizer decides once per process or per bundle: the China
// region's "#CH" keys (the region is read once, so each case is a process of
// its own), the mark that shows which bundle names came from their strings
// files, and the legacy localization list, which takes the bundle's
// localizations from a fresh bundle object with the development region added.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Kelvane/KRPlaces.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/urlproperties/LocalizerFixtures.h"
#include "VXStore/VXNamedData.h"
#include "bundlereading/QBBundleProvider.h"
#include "filesystem/FSNode.h"
#include "urlproperties/QBStringLocalizer.h"

namespace {

namespace fs = std::filesystem;
using namespace localizertest;

constexpr const char* kRegionName = "com.orvane.Quaybell.chinaRegion";

kr::Ref<KRURLRef> directoryURL(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
}

// A process of its own. Commands (paths hold no spaces):
//   string <bundle> <key> <localization>  a new localizer's InfoPlist string:
//                                         "string <value>"
//   region <code>                         stores the region code that a
//                                         process reads first: "region <status>"
//   name <bundle>                         the localized name of the bundle,
//                                         registered with no stored names in a
//                                         scratch database, so that its strings
//                                         files answer: "name <value>"
int switchesRole() {
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    if (command == "string") {
      std::string bundle, key, localization;
      arguments >> bundle >> key >> localization;
      _QBStringLocalizer::Ref localizer =
          _QBStringLocalizer::initWithBundleURL(directoryURL(bundle).get(), KRSTR("InfoPlist"));
      kr::Ref<KRStringRef> value = localizer ? localizer->localizedStringWithString(
                                                   kr::makeString(key).get(), list({localization.c_str()}).get())
                                             : nullptr;
      dbprocess::say("string " + text(value.get()));
    } else if (command == "region") {
      int code = 0;
      arguments >> code;
      const uint8_t byte = uint8_t(code);
      dbprocess::say("region " + std::to_string(_VXSetNamedData(kRegionName, kVXNamedDataKindUser, &byte, 1)));
    } else if (command == "name") {
      std::string bundle;
      arguments >> bundle;
      tablestest::ScratchDatabase db;
      const QBBundleID unit = addNamedBundle(db, fs::path(bundle).stem().string(), {}, {}, bundle);
      kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(bundle).get(), 0, nullptr);
      kr::Ref<KRStringRef> name =
          unit && node ? _QBBundleGetLocalizedName(db, unit, nullptr, node.get(), list({"en"}).get(), false) : nullptr;
      dbprocess::say("name " + text(name.get()));
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"localizer-switches", &switchesRole}});

class LocalizerSwitches : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)gRoles;
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
  }
  // A process whose named data lives in this test's runtime folder.
  std::unique_ptr<dbprocess::Child> process(std::vector<std::string> env = {}) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime_);
    return dbprocess::startRole("localizer-switches", std::move(env));
  }
  // Stores the region code as a process would have stored it before.
  void storeRegion(uint8_t code) {
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_.c_str());
    ASSERT_EQ(_VXSetNamedData(kRegionName, kVXNamedDataKindUser, &code, 1), 0);
  }
  qbtest::TemporaryFolder folder_;
  std::string runtime_ = folder_.path() + "/runtime";
};

TEST_F(LocalizerSwitches, TheChinaRegionIsReadOncePerProcess) {
  FixtureBundle app(fs::path(folder_.path()) / "Greeter.app", {{"KRBundleDevelopmentRegion", "en"}});
  app.strings("en", "InfoPlist", {{"Greeting", "Hello"}, {"Greeting#CH", "Ni hao"}, {"Farewell", "Bye"}});
  const std::string bundle = app.path.string();

  storeRegion(1);
  auto china = process();
  EXPECT_EQ(china->ask("string " + bundle + " Greeting en"), "string Ni hao");
  EXPECT_EQ(china->ask("string " + bundle + " Farewell en"), "string Bye") << "without a variant, the key itself";
  // Another region stored later does not change this process's answer.
  EXPECT_EQ(china->ask("region 2"), "region 0");
  EXPECT_EQ(china->ask("string " + bundle + " Greeting en"), "string Ni hao");

  // A new process reads the region stored now.
  auto elsewhere = process();
  EXPECT_EQ(elsewhere->ask("string " + bundle + " Greeting en"), "string Hello");
  EXPECT_EQ(elsewhere->ask("region 1"), "region 0");
  EXPECT_EQ(elsewhere->ask("string " + bundle + " Greeting en"), "string Hello");
}

TEST_F(LocalizerSwitches, NamesFromStringsFilesAreMarkedWhenTheSwitchIsOn) {
  FixtureBundle app(fs::path(folder_.path()) / "Slow.app", {{"KRBundleDevelopmentRegion", "en"}});
  app.strings("en", "InfoPlist", {{"KRBundleName", "Slow Name"}});
  const std::string bundle = app.path.string();
  // The user default that turns the mark on, read only by internal builds.
  const std::string root = folder_.path() + "/root";
  std::optional<std::string> home;
  {
    qbtest::ScopedEnvironment rooted({{"QB_ROOT", root}});
    home = kr::places::currentHomeDirectory();
  }
  ASSERT_TRUE(home);
  write(fs::path(*home) / "Library/Preferences/.GlobalPreferences.plist",
        plist("<dict><key>QBMarkLocalizationsStoredInDatabase</key><true/></dict>"));

  struct Case {
    const char* what;
    std::vector<std::string> env;
    const char* expected;
  } cases[] = {
      {"an internal build with the switch", {"QB_ROOT=" + root, "QB_VARIANT_INTERNAL_DIAGNOSTICS=1"},
       "name Slow Name\U0001F525.app"},
      {"the switch outside internal builds", {"QB_ROOT=" + root, "QB_VARIANT_INTERNAL_DIAGNOSTICS="},
       "name Slow Name.app"},
      {"an internal build without the switch", {"QB_ROOT=" + folder_.path() + "/other", "QB_VARIANT_INTERNAL_DIAGNOSTICS=1"},
       "name Slow Name.app"},
  };
  for (const Case& c : cases) EXPECT_EQ(process(c.env)->ask("name " + bundle), c.expected) << c.what;
}

TEST(LegacyLocalizationList, ComesFromAFreshBundleWithTheDevelopmentRegion) {
  qbtest::TemporaryFolder folder;
  FixtureBundle app(fs::path(folder.path()) / "Old.app", {{"KRBundleDevelopmentRegion", "en"}});
  app.localization("en").localization("fr");
  // A provider reads its bundle once: it lists en and fr from now on.
  kr::Ref<const _QBBundleProvider> provider = _QBBundleProvider::initWithURL(app.url().get(), true);
  ASSERT_TRUE(provider);
  ASSERT_EQ(joined(_QBStringLocalizer::initWithBundleProvider(provider, KRSTR("InfoPlist"), false)->bundleLocalizations()),
            "en,fr");
  // On disk, en goes and de comes.
  fs::remove_all(app.path / "Contents/Resources/en.lproj");
  app.localization("de");

  _QBStringLocalizer::Ref modern = _QBStringLocalizer::initWithBundleProvider(provider, KRSTR("InfoPlist"), false);
  _QBStringLocalizer::Ref legacy = _QBStringLocalizer::initWithBundleProvider(provider, KRSTR("InfoPlist"), true);
  ASSERT_TRUE(modern && legacy);
  EXPECT_EQ(joined(modern->bundleLocalizations()), "en,fr") << "the provider's list";
  EXPECT_EQ(joined(legacy->bundleLocalizations()), "en,de,fr")
      << "a fresh object's list, the development region added and first";

  // Only a list that holds the development region is replaced.
  FixtureBundle other(fs::path(folder.path()) / "Other.app", {{"KRBundleDevelopmentRegion", "en"}});
  other.localization("fr");
  EXPECT_EQ(joined(_QBStringLocalizer::initWithBundleURL(other.url().get(), KRSTR("InfoPlist"), true, true)
                       ->bundleLocalizations()),
            "fr");
}

}  // namespace
