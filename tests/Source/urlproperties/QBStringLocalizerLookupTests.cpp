// The string localizer over fixture bundles: localization order, single,
// dictionary and enumerated lookups, strings files against loctables, suffix
// candidates, the Info fallback, bad files, the class-wide answers and the
// localization names that may reach a path.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRLocale.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/urlproperties/LocalizerFixtures.h"
#include "tables/QBURLPropertyServices.h"
#include "urlproperties/QBStringLocalizer.h"

namespace {

using namespace localizertest;

// Bundles with chosen Info entries, strings files and loctables are built in a temporary folder,
// and the localizer's answers are compared with fixed texts. A bundle's contents are written
// before a localizer is made over it, by default for the InfoPlist table. Lookups then name a
// preference list or a single localization, and one without an answer compares as "(none)". The
// tests that need no bundle check class-wide answers and language names, and the last one shares
// two localizers among eight threads.
class StringLocalizer : public ::testing::Test {
 protected:
  qbtest::TemporaryFolder folder;
  std::filesystem::path at(const std::string& name) const { return folder / name; }
  _QBStringLocalizer::Ref localizer(const FixtureBundle& bundle, const char* table = "InfoPlist") {
    return _QBStringLocalizer::initWithBundleURL(bundle.url().get(), kr::makeString(table).get());
  }
};

TEST_F(StringLocalizer, PutsTheDevelopmentRegionFirst) {
  struct Case {
    const char* what;
    std::initializer_list<const char*> localizations;
    const char* region;  // nullptr: the bundle names none
    const char* expected;
  };
  // The names in each case are given alphabetically, so a name moved to the front is the only one
  // out of that order. With region "en", the list de, en, fr becomes en, de, fr; with region "de",
  // the list de, fr stays as it is.
  const Case cases[] = {
      {"named region moves to the front", {"de", "en", "fr"}, "en", "en,de,fr"},
      {"no region: en moves to the front", {"de", "en"}, nullptr, "en,de"},
      {"region not among them: order kept", {"de", "fr"}, nullptr, "de,fr"},
      {"region already first", {"de", "fr"}, "de", "de,fr"},
      {"no localizations", {}, "en", ""},
  };
  // Gives each case a bundle path of its own, Order0.app, Order1.app and so on, so localization
  // folders made for one case are not found by the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Strings info = {{"KRBundleIdentifier", "com.example.order"}};
    // A null region leaves the key out of the Info dictionary altogether, which is a different
    // case from naming a region that the bundle lacks.
    if (c.region) info["KRBundleDevelopmentRegion"] = c.region;
    FixtureBundle bundle(at("Order" + std::to_string(n++) + ".app"), info);
    for (const char* l : c.localizations) bundle.localization(l);
    _QBStringLocalizer::Ref made = localizer(bundle);
    ASSERT_TRUE(made);
    EXPECT_EQ(joined(made->bundleLocalizations()), c.expected);
  }
}

TEST_F(StringLocalizer, NoURLOrNoTableMakesNoLocalizer) {
  EXPECT_FALSE(_QBStringLocalizer::init());
  EXPECT_FALSE(_QBStringLocalizer::initWithBundleURL(nullptr, KRSTR("InfoPlist")));
  // The bundle is a real one, so the null table alone is what makes the next call give nothing.
  FixtureBundle bundle(at("X.app"), {});
  EXPECT_FALSE(_QBStringLocalizer::initWithBundleURL(bundle.url().get(), nullptr));
  // Nothing is added to this database here, so 0 and 77 alike must give an empty reference instead
  // of a localizer.
  tablestest::ScratchDatabase db;
  EXPECT_FALSE(_QBStringLocalizer::initWithDatabase(db, 0, 0));
  EXPECT_FALSE(_QBStringLocalizer::initWithDatabase(db, 77, 0));
  EXPECT_FALSE(_QBStringLocalizer::initWithDatabasePluginUnit(db, 0));
  EXPECT_FALSE(_QBStringLocalizer::initWithDatabasePluginUnit(db, 77));
  // A registered unit that is not a folder has no localizer.
  EXPECT_FALSE(_QBBundleGetLocalizer(db, 77, 0, nullptr));
}

TEST_F(StringLocalizer, SingleLookupsFollowThePreferencesThenTheInfoDictionary) {
  // KRBundleName also stands in the strings files, so a lookup that wrongly preferred the Info
  // dictionary would show up as "Plain". OnlyInInfo and EmptyInInfo are in no strings file and can
  // be answered from here alone.
  FixtureBundle bundle(at("Lookup.app"), {{"KRBundleDevelopmentRegion", "en"},
                                          {"KRBundleName", "Plain"},
                                          {"OnlyInInfo", "from Info"},
                                          {"EmptyInInfo", ""}});
  bundle.strings("en", "InfoPlist", {{"KRBundleName", "Lookup"}, {"Greeting", "Hello"}, {"Blank", "filled"}})
      .strings("de", "InfoPlist", {{"KRBundleName", "Nachschlagen"}, {"Blank", ""}})
      .strings("en", "Other", {{"Greeting", "Other hello"}});
  _QBStringLocalizer::Ref info = localizer(bundle);
  // Both localizers read the same bundle and differ only in their table, so Greeting gives "Hello"
  // from one and "Other hello" from the other.
  _QBStringLocalizer::Ref other = localizer(bundle, "Other");
  ASSERT_TRUE(info && other);
  struct Case {
    const _QBStringLocalizer* localizer;
    const char* key;
    std::initializer_list<const char*> preferred;
    const char* expected;
  };
  const Case cases[] = {
      {info.get(), "KRBundleName", {"de"}, "Nachschlagen"},
      {info.get(), "KRBundleName", {"en"}, "Lookup"},
      {info.get(), "Greeting", {"de", "en"}, "Hello"},   // absent in de: the next one
      {info.get(), "Blank", {"de", "en"}, "filled"},     // empty in de: skipped
      {info.get(), "OnlyInInfo", {"de"}, "from Info"},   // the unlocalized value
      {info.get(), "EmptyInInfo", {"de"}, "(none)"},     // an empty one is no value
      {info.get(), "Missing", {"de"}, "(none)"},
      {other.get(), "Greeting", {"en"}, "Other hello"},
      {other.get(), "OnlyInInfo", {"en"}, "(none)"},     // no Info fallback outside InfoPlist
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " for " + joined(list(c.preferred).get()));
    kr::Ref<KRArrayRef> preferred = list(c.preferred);
    EXPECT_EQ(text(c.localizer->localizedStringWithString(kr::makeString(c.key).get(), preferred.get()).get()),
              c.expected);
  }
  kr::Ref<KRDictionaryRef> several =
      info->localizedStringsWithStrings(list({"KRBundleName", "Missing", "Greeting"}).get(), list({"de", "en"}).get());
  // A key without a value is left out of the result instead of being filed as empty: three keys
  // are asked for, Missing is found nowhere, and two remain. Greeting is absent in de, the first
  // preference, and still comes from en.
  EXPECT_EQ(KRDictionaryGetCount(several.get()), 2);
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(several.get(), KRSTR("Greeting")))), "Hello");
}

TEST_F(StringLocalizer, StringsFilesWinOverTheLoctableWhichTakesSuffixedKeys) {
  FixtureBundle bundle(at("Table.app"), {{"KRBundleDevelopmentRegion", "en"}});
  // Only en has a strings file. The folders for fr, it and ja are empty, so their answers have to
  // come from the loctable. In fr, Name exists in three forms and "Name~-haldenos" wins; Other
  // lacks that form, so "Other-haldenos" is taken before the plain key. For it, the suffix is on
  // the localization entry and not on the key.
  bundle.strings("en", "InfoPlist", {{"Name", "from en strings"}})
      .localization("fr")
      .localization("it")
      .localization("ja")
      .loctable("InfoPlist", {{"en", {{"Name", "from loctable en"}}},
                              {"fr",
                               {{"Name", "plain"}, {"Name-haldenos", "platform"}, {"Name~-haldenos", "product+platform"},
                                {"Other", "plain"}, {"Other-haldenos", "platform"}}},
                              {"it", {{"Name", "it plain"}}},
                              {"it-haldenos", {{"Name", "it suffixed entry"}}},
                              {"ja", {{"", ""}}}});
  FixtureBundle plain(at("Plain.app"), {{"KRBundleDevelopmentRegion", "en"}});
  // The table holds no plain "Only", so a lookup of that key could succeed only by trying
  // suffixes.
  plain.localization("en").loctable("Other", {{"en", {{"Only-haldenos", "suffixed"}}}});
  _QBStringLocalizer::Ref info = localizer(bundle);
  _QBStringLocalizer::Ref other = localizer(plain, "Other");
  struct Case {
    const _QBStringLocalizer* localizer;
    const char* key;
    const char* localization;
    const char* expected;
  };
  const Case cases[] = {
      {info.get(), "Name", "en", "from en strings"},      // its own strings file only
      {info.get(), "Name", "fr", "product+platform"},     // the most specific candidate
      {info.get(), "Other", "fr", "platform"},
      {info.get(), "Name", "it", "it suffixed entry"},    // the suffixed localization entry
      {info.get(), "Name", "ja", "(none)"},               // an entry that is not a table
      {other.get(), "Only", "en", "(none)"},              // no candidates outside InfoPlist
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " in " + c.localization);
    // This form names one localization and no preference list, so each expected text shows which
    // entry of that language was read.
    EXPECT_EQ(text(c.localizer->localizedStringWithString(kr::makeString(c.key).get(), c.localizer->bundle(),
                                                          kr::makeString(c.localization).get()).get()),
              c.expected);
  }
  // The whole table of another table lists the suffixed key as written.
  kr::Ref<KRDictionaryRef> whole =
      other->stringsContent().uncheckedObjectsForKeys(nullptr, KRSTR("en"), other->bundle(), nullptr);
  ASSERT_TRUE(whole);
  // The suffixed key is present in the loaded table, so the failed lookup of "Only" above comes
  // from the key rule and not from a file that could not be read.
  EXPECT_TRUE(KRDictionaryGetValue(whole.get(), KRSTR("Only-haldenos")));
}

TEST_F(StringLocalizer, BadStringsFilesAndLoctablesReadAsAbsence) {
  const std::pair<const char*, std::string> bodies[] = {
      {"garbage", "\x01\x02 not a property list {{{"},
      {"an array", plist("<array><string>Name</string></array>")},
      {"a truncated dictionary", "<?xml version=\"1.0\"?><plist><dict><key>Name</key><string>Cut"},
      {"a number for the key", plist(dictionaryXML({{"Name", "#12"}}))},
      {"empty", ""},
  };
  int n = 0;
  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    FixtureBundle bundle(at("Bad" + std::to_string(n++) + ".app"), {{"KRBundleDevelopmentRegion", "en"}});
    // The same body goes into the strings file and the loctable, so neither can make up for the
    // other. The table is not InfoPlist, so no Info value can fill the gap either.
    bundle.rawStrings("en", "Other", body);
    write(bundle.path / "Contents/Resources/Other.loctable", body);
    _QBStringLocalizer::Ref made = localizer(bundle, "Other");
    // A bad file does not stop the localizer from being made. It shows only in the lookups, which
    // find nothing.
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->localizedStringWithString(KRSTR("Name"), list({"en"}).get()));
    kr::Ref<KRDictionaryRef> all = made->localizedStringDictionaryWithString(KRSTR("Name"), nullptr);
    // With a null default no QBDefaultLocalizedValue entry is added, so the count is 0 and not 1.
    EXPECT_EQ(KRDictionaryGetCount(all.get()), 0);
    int calls = 0;
    made->enumerateLocalizedStrings([&](KRStringRef, KRDictionaryRef values, KRSetRef, bool*) {
      // A key may be reported although it has no usable value, as with the number, so only calls
      // that carry at least one value are counted.
      calls += KRDictionaryGetCount(values) > 0;
    });
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(StringLocalizer, TheDictionaryFormFilesValuesUnderCanonicalIdentifiers) {
  FixtureBundle bundle(at("Dict.app"), {{"KRBundleDevelopmentRegion", "en"}});
  bundle.strings("en", "InfoPlist", {{"Name", "Dict"}})
      .strings("en_GB", "InfoPlist", {{"Name", "from en_GB"}})
      .strings("en-GB", "InfoPlist", {{"Name", "from en-GB"}})
      .strings("German", "InfoPlist", {{"Name", ""}})
      .localization("fr");
  _QBStringLocalizer::Ref made = localizer(bundle);
  // The development region leads and the others follow in byte order: 'G' sorts before 'e', and
  // '-' before '_'. This order matters below, because en_GB comes after en-GB and its value is the
  // one kept under their shared identifier.
  ASSERT_EQ(joined(made->bundleLocalizations()), "en,German,en-GB,en_GB,fr");
  kr::Ref<KRDictionaryRef> all = made->localizedStringDictionaryWithString(KRSTR("Name"), KRSTR("Fallback"));
  auto value = [&](const char* key) { return text(static_cast<KRStringRef>(KRDictionaryGetValue(all.get(), kr::makeString(key).get()))); };
  EXPECT_EQ(value("en"), "Dict");
  EXPECT_EQ(value("en-GB"), "from en_GB");  // the later of the two that share it
  // A single lookup skips an empty text and goes on to the next language, but this form reports
  // what the localization holds.
  EXPECT_EQ(value("de"), "");               // kept although empty
  EXPECT_EQ(value("fr"), "(none)");
  EXPECT_EQ(value("QBDefaultLocalizedValue"), "Fallback");
  // Five localizations give three entries, because en-GB and en_GB share one and fr has no value.
  // The default value is the fourth.
  EXPECT_EQ(KRDictionaryGetCount(all.get()), 4);
}

TEST_F(StringLocalizer, EnumerationFixesItsKeysFromTheFirstTable) {
  FixtureBundle bundle(at("Enum.app"), {{"KRBundleDevelopmentRegion", "en"}});
  // As the development region, en supplies the first table, so the walk covers A, B and N. C
  // stands only in fr and is passed over.
  bundle.strings("en", "Other", {{"A", "en A"}, {"B", "en B"}, {"N", "en N"}})
      .strings("fr", "Other", {{"A", "fr A"}, {"C", "fr C"}, {"N", "#3"}});
  _QBStringLocalizer::Ref made = localizer(bundle, "Other");
  std::map<std::string, std::pair<std::string, std::string>> seen;  // key → (values, missing)
  made->enumerateLocalizedStrings([&](KRStringRef key, KRDictionaryRef values, KRSetRef missing, bool*) {
    std::string v, m;
    // The two languages are looked up in a fixed order, so the collected text does not depend on
    // the dictionary's own order. For A it becomes "en=en A;fr=fr A;".
    for (const char* l : {"en", "fr"}) {
      if (KRTypeRef x = KRDictionaryGetValue(values, kr::makeString(l).get())) v += std::string(l) + "=" + text(static_cast<KRStringRef>(x)) + ";";
      if (KRSetContainsValue(missing, kr::makeString(l).get())) m += l;
    }
    seen[text(key)] = {v, m};
  });
  ASSERT_EQ(seen.size(), 3u);  // C is never reported
  EXPECT_EQ(seen["A"], std::make_pair(std::string("en=en A;fr=fr A;"), std::string()));
  EXPECT_EQ(seen["B"], std::make_pair(std::string("en=en B;"), std::string("fr")));
  EXPECT_EQ(seen["N"], std::make_pair(std::string("en=en N;"), std::string()));  // a number: neither

  // Given keys, and a stop flag that ends the walk.
  kr::Ref<KRMutableSetRef> keys = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  for (const char* k : {"A", "C", "Z"}) KRSetAddValue(keys.get(), kr::makeString(k).get());
  int calls = 0;
  made->enumerateLocalizedStringsForKeys(keys.get(), [&](KRStringRef, KRDictionaryRef, KRSetRef, bool* stop) {
    ++calls;
    *stop = true;
  });
  // Three keys were given, so a single call shows that the flag ended the walk. A set has no
  // order, so the test does not ask which key came first.
  EXPECT_EQ(calls, 1);
}

TEST_F(StringLocalizer, PrewarmingCachesEveryLocalizationOrOnlyTheLoctable) {
  FixtureBundle files(at("Files.app"), {{"KRBundleDevelopmentRegion", "en"}});
  files.strings("en", "InfoPlist", {{"K", "en"}}).strings("de", "InfoPlist", {{"K", "de"}});
  // Holds the same keys and texts as the first bundle, but in one loctable, so any difference in
  // what prewarming loads comes from the kind of file.
  FixtureBundle table(at("Table.app"), {{"KRBundleDevelopmentRegion", "en"}});
  table.localization("en").localization("de").loctable("InfoPlist", {{"en", {{"K", "en"}}}, {"de", {{"K", "de"}}}});
  _QBStringLocalizer::Ref a = localizer(files), b = localizer(table);
  _QBStringLocalizerPrewarmAllLocalizations(a.get());
  _QBStringLocalizerPrewarmAllLocalizations(b.get());
  // The count covers localizations loaded from their own strings files: en and de make two here.
  // The other bundle's loctable serves both languages from one file and adds nothing to the count.
  EXPECT_NE(a->debugDescription().find("2 localizations loaded"), std::string::npos) << a->debugDescription();
  EXPECT_NE(b->debugDescription().find("0 localizations loaded"), std::string::npos) << b->debugDescription();
  EXPECT_NE(a->debugDescription().find("'Files.app'"), std::string::npos);
  // Cached content answers after the files are gone.
  std::filesystem::remove_all(files.path / "Contents/Resources/de.lproj");
  // The German strings file no longer exists and the English one would give "en", so "de" can only
  // come from what prewarming kept.
  EXPECT_EQ(text(a->localizedStringWithString(KRSTR("K"), a->bundle(), KRSTR("de")).get()), "de");
}

TEST(StringLocalizerClass, LegacyListThresholds) {
  struct Case {
    uint32_t platform, sdk;
    bool legacy;
  };
  // The paired cases enclose a limit: for platform 1 it lies above 0xC0000 and no higher than
  // 0xD0000, and for platform 2 above 0xF0500 and no higher than 0x100000. Platforms 5, 10 and 0
  // are not legacy even with an sdk of 0, the smallest value there is.
  const Case cases[] = {{1, 0xC0000, true}, {1, 0xD0000, false}, {2, 0xF0500, true}, {2, 0x100000, false},
                        {4, 0x80000, true}, {9, 0x90000, false}, {5, 0, false},       {10, 0, false},
                        {0, 0, false}};
  for (const Case& c : cases)
    EXPECT_EQ(_QBStringLocalizer::useLegacyLocalizationListForPlatform(c.platform, c.sdk), c.legacy)
        << c.platform << " " << std::hex << c.sdk;
}

// The placeholder is stored in the database by one process and recognised by
// another, so it is one fixed text, and it is what the tables see.
TEST(StringLocalizerClass, ThePlaceholderIsOneFixedUUIDText) {
  const std::string placeholder = text(_QBStringLocalizer::missingLocalizationPlaceholder());
  EXPECT_TRUE(std::regex_match(placeholder, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  // The pattern above checks only the form. This line pins the text itself, since a changed
  // placeholder would no longer match one already stored in a database.
  EXPECT_EQ(placeholder, "5F0C2A9E-3B71-4D86-A4E2-9C7B1D0F6E38");
  // The references are compared, not their texts, so the services table has to hand out the very
  // same string object.
  EXPECT_EQ(Quaybell::urlPropertyServices()._QBStringLocalizer_missingLocalizationPlaceholder(),
            _QBStringLocalizer::missingLocalizationPlaceholder());
}

TEST(StringLocalizerClass, TheTestOverrideIsNotWrittenOutsideTheTestRig) {
  // Starting from a set variable lets the test notice both effects the setter could have: a list
  // would overwrite "ja", and a null list would remove it.
  qbtest::ScopedEnvironment env({{"QB_PREFERRED_LOCALIZATIONS", "ja"}});
  _QBStringLocalizer::setPreferredLocalizationsForVettrigs(list({"de", "fr"}).get());
  EXPECT_STREQ(std::getenv("QB_PREFERRED_LOCALIZATIONS"), "ja");
  _QBStringLocalizer::setPreferredLocalizationsForVettrigs(nullptr);
  EXPECT_STREQ(std::getenv("QB_PREFERRED_LOCALIZATIONS"), "ja");
}

TEST(StringLocalizerClass, AURLKeepsPreferencesOnlyInTheDaemonOrTheAgent) {
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/tmp/some-item"), kKRURLPOSIXPathStyle, false));
  qb_setPreferredLocalizations(url.get(), list({"de"}).get());
  EXPECT_FALSE(qb_preferredLocalizations(url.get()));
  // Puts the list on the URL directly, without the setter. The getter must still answer nothing,
  // so the restriction holds for reading as well as for writing.
  KRURLSetTemporaryResourcePropertyForKey(url.get(), KRSTR("com.orvane.quaybell.preferredLocalizations"), list({"de"}).get());
  EXPECT_FALSE(qb_preferredLocalizations(url.get()));
}

// Names from outside (a peer's list, the environment) reach a path only as
// plain localization names.
TEST_F(StringLocalizer, OnlyPlainLocalizationNamesReachAPath) {
  struct Case {
    const char* name;
    bool plain;
  };
  // The accepted names consist of letters, '-', '_' and '@'. A dot, a slash, a blank or a byte
  // outside ASCII is enough for refusal, so "en.lproj" fails although it leads to no other folder.
  const Case cases[] = {{"en", true}, {"zh-Hant_TW", true}, {"sr@latin", true}, {"Base", true},
                        {"", false},  {"..", false},        {"../x", false},     {"de/../en", false},
                        {"en.lproj", false}, {"en ", false}, {"e\xC3\xA9", false}};
  for (const Case& c : cases) EXPECT_EQ(bool(KRIsLocalizationName(kr::makeString(c.name).get())), c.plain) << c.name;

  FixtureBundle bundle(at("Inside/Escape.app"), {{"KRBundleDevelopmentRegion", "en"}});
  bundle.strings("en", "InfoPlist", {{"K", "inside"}});
  // A strings file outside the bundle that "../" would reach.
  write(bundle.path / "Contents/Secret.strings", plist(dictionaryXML({{"K", "outside"}})));
  kr::Ref<KRBundleRef> raw = kr::adopt(KRBundleCreate(nullptr, bundle.url().get()));
  // Asks the bundle call directly, without a localizer in between, so the refusal is shown to hold
  // at this level and does not depend on the caller having checked the name.
  EXPECT_FALSE(kr::adopt(KRBundleCopyResourceURLForLocalization(raw.get(), KRSTR("Secret"), KRSTR("strings"), nullptr,
                                                                KRSTR("../.."))));
  _QBStringLocalizer::Ref made = localizer(bundle);
  EXPECT_FALSE(made->localizedStringWithString(KRSTR("K"), made->bundle(), KRSTR("..")));
  // A refused name in a preference list is passed over and does not end the lookup: "../.." is
  // skipped and en answers. The texts "inside" and "outside" tell which file was read.
  EXPECT_EQ(text(made->localizedStringWithString(KRSTR("K"), list({"../..", "en"}).get()).get()), "inside");
}

TEST(KelvaneLocale, CanonicalLanguageIdentifiers) {
  // An underscore becomes a hyphen, so en_GB and en-GB end up as the same identifier, and a
  // language given by its English name becomes its code. Text that names no language gives null
  // and is not handed back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"en", "en"},       {"en_GB", "en-GB"}, {"zh_Hans", "zh-Hans"}, {"German", "de"},
      {"pt-BR", "pt-BR"}, {"", "(none)"},     {"!!", "(none)"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(text(kr::adopt(KRLocaleCreateCanonicalLanguageIdentifierFromString(nullptr, kr::makeString(in).get())).get()), out)
        << in;
}

}  // namespace

namespace {

// One localizer shared by threads that prewarm and look up at once: the
// cache is filled once and every thread reads the same answers.
TEST(StringLocalizerThreads, ShareOneLocalizer) {
  qbtest::TemporaryFolder folder;
  FixtureBundle bundle(std::filesystem::path(folder / "Shared.app"), {{"KRBundleDevelopmentRegion", "en"}});
  for (const char* l : {"en", "de", "fr", "it", "ja"})
    bundle.strings(l, "InfoPlist", {{"KRBundleName", std::string("Name ") + l}});
  // This table exists only as a loctable, so the threads exercise both kinds of source at the same
  // time.
  bundle.loctable("Other", {{"en", {{"K", "table en"}}}, {"de", {{"K", "table de"}}}});
  _QBStringLocalizer::Ref info = _QBStringLocalizer::initWithBundleURL(bundle.url().get(), KRSTR("InfoPlist"));
  _QBStringLocalizer::Ref other = _QBStringLocalizer::initWithBundleURL(bundle.url().get(), KRSTR("Other"));
  // The threads only count mismatches here, and the total is checked once after they have all been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Adding t shifts the rounds from thread to thread: thread 0 prewarms at round 0 and
        // thread 1 first at round 6. Some threads can therefore be filling the cache while others
        // look names up.
        if ((i + t) % 7 == 0) _QBStringLocalizerPrewarmAllLocalizations(info.get());
        // Odd sums ask for de and even ones for ja, so in the same round neighbouring threads want
        // different languages from the one localizer.
        const char* l = (i + t) % 2 ? "de" : "ja";
        kr::Ref<KRStringRef> name = info->localizedStringWithString(KRSTR("KRBundleName"), list({l}).get());
        // The comparison adds 1 for a wrong or missing name and 0 for the right one, such as "Name
        // de".
        wrong += text(name.get()) != std::string("Name ") + l;
        kr::Ref<KRStringRef> k = other->localizedStringWithString(KRSTR("K"), other->bundle(), KRSTR("de"));
        wrong += text(k.get()) != "table de";
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each thread prewarms seven or eight times in its 50 rounds, yet five localizations are
  // reported, one for each language of the bundle. Repeated or simultaneous prewarming must not
  // add to the count.
  EXPECT_NE(info->debugDescription().find("5 localizations loaded"), std::string::npos) << info->debugDescription();
}

}  // namespace
