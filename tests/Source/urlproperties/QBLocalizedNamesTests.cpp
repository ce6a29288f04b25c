// Localized names on disk and in the database: ".localized" folders, system
// folders and canonical names, the computer's name, and the gathering of an
// Info dictionary's localized strings at registration.
#include <gtest/gtest.h>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/urlproperties/DisplayNameTestSupport.h"
#include "Source/urlproperties/LocalizerFixtures.h"
#include "filesystem/FSNode.h"
#include "tables/QBCanonicalString.h"
#include "urlproperties/QBDisplayNameConstructor.h"
#include "urlproperties/QBDisplayNameFactories.h"
#include "urlproperties/QBStringLocalizer.h"

namespace {

using namespace localizertest;

// Builds small folders, bundles and databases, asks the localizer's functions for names from them
// and compares the returned text. The helpers turn paths and literals into nodes and dictionaries,
// and read a missing value as "(none)", so a table of cases can expect failure as plain text. The
// fixtures write their files or canonical strings in SetUp, and a test that needs another state
// changes it before it asks. Gathering differs: its result is written into the fixture's info
// dictionary and read back from there. The last test reaches the same lookups through the display
// name factories.
kr::Ref<FSNode> liveNode(const std::filesystem::path& path) {
  kr::Ref<KRStringRef> text = kr::makeString(path.string());
  return FSNode::nodeWithPath(text.get(), 0, nullptr);
}

// The key and value strings are temporaries that end with each set call, so the dictionary has to
// hold its own references, which the type callbacks provide. The result is built from the bare
// pointer rather than adopted, because `d` gives up its reference on return. A key listed twice
// keeps the later value.
kr::Ref<KRDictionaryRef> dictionary(std::initializer_list<std::pair<const char*, const char*>> entries) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [k, v] : entries) KRDictionarySetValue(d.get(), kr::makeString(k).get(), kr::makeString(v).get());
  return kr::Ref<KRDictionaryRef>(d.get());
}

// The type is checked before the cast, since static_cast would accept a number or a dictionary as
// a string. A null dictionary, a missing key and a value of another type all read "(none)", so
// tests that must tell these apart assert on the dictionary or its count first.
std::string valueOf(KRDictionaryRef d, const char* key) {
  KRTypeRef v = d ? KRDictionaryGetValue(d, kr::makeString(key).get()) : nullptr;
  return v && KRGetTypeID(v) == KRStringGetTypeID() ? text(static_cast<KRStringRef>(v)) : "(none)";
}

class DotLocalized : public ::testing::Test {
 protected:
  qbtest::TemporaryFolder folder;
  // Stays below `folder`: members are initialized in declaration order, and this path is built
  // from it.
  std::filesystem::path photos = std::filesystem::path(folder / "Photos.localized");
  void SetUp() override {
    // The files are keyed by the folder's name without its suffix, here "Photos". The extra key
    // "Other" plays no part in the lookup of one name but must appear when all names are
    // collected.
    write(photos / ".localized/de.strings", plist(dictionaryXML({{"Photos", "Fotos"}, {"Other", "Andere"}})));
    // This file parses but holds no string for "Photos", so it tests the check on the value's
    // type, while the ja file below tests the parser's failure.
    write(photos / ".localized/fr.strings", plist(dictionaryXML({{"Photos", "#4"}})));
    write(photos / ".localized/ja.strings", "not a property list");
    write(photos / ".localized/notes.txt", "ignored");
    // A file that "../" from the strings folder would reach.
    write(std::filesystem::path(folder / "x.strings"), plist(dictionaryXML({{"Photos", "escaped"}})));
  }
};

// Asks for one localization at a time, then for all of them at once, so both entry points are held
// to the same files.
TEST_F(DotLocalized, NamesComeFromTheFolderOwnStringsFiles) {
  kr::Ref<FSNode> node = liveNode(photos);
  ASSERT_TRUE(node);
  struct Case {
    const char* localization;
    const char* expected;
  };
  // From Photos.localized/.localized, "../../x" plus ".strings" climbs two levels to the x.strings
  // that SetUp put in the temporary folder. If the localization were joined to the path unchecked,
  // that case would answer "escaped" instead of "(none)".
  const Case cases[] = {
      {"de", "Fotos"},
      {"fr", "(none)"},     // a number for the base name
      {"ja", "(none)"},     // a file that does not parse
      {"it", "(none)"},     // no file
      {"../..", "(none)"},  // not a localization name: never a path
      {"../../x", "(none)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(_QBGetDotLocalizedNameForNode(node.get(), kr::makeString(c.localization).get()).get()), c.expected)
        << c.localization;

  // The result turns the files inside out: each file maps key to value for one localization, while
  // this maps key to a dictionary of localization to value.
  kr::Ref<KRDictionaryRef> all = _QBGetDotLocalizedNameDictionaries(node.get());
  ASSERT_TRUE(all);
  EXPECT_EQ(KRDictionaryGetCount(all.get()), 2);  // Photos and Other; the number is dropped
  EXPECT_EQ(valueOf(static_cast<KRDictionaryRef>(KRDictionaryGetValue(all.get(), KRSTR("Photos"))), "de"), "Fotos");
  // One entry, for de. The number in fr and the unreadable ja file add nothing, not even an empty
  // entry.
  EXPECT_EQ(KRDictionaryGetCount(static_cast<KRDictionaryRef>(KRDictionaryGetValue(all.get(), KRSTR("Photos")))), 1);
}

TEST_F(DotLocalized, WithoutALocalizationTheBestFileServes) {
  // A null localization leaves the choice to the user's preferences, which differ between
  // machines. With fr left in place, a user who prefers French could be given the file that has no
  // usable name, and the test would depend on who runs it.
  std::filesystem::remove(photos / ".localized/fr.strings");
  std::filesystem::remove(photos / ".localized/ja.strings");
  kr::Ref<FSNode> node = liveNode(photos);
  // The only localization left answers whatever the user prefers.
  EXPECT_EQ(text(_QBGetDotLocalizedNameForNode(node.get(), nullptr).get()), "Fotos");
}

TEST_F(DotLocalized, NoBaseNoFolderOrCapturedFactsGiveNone) {
  // A folder called just ".localized" has nothing in front of the suffix to look up, so it gets no
  // name although a strings file lies in the usual place.
  write(std::filesystem::path(folder / ".localized/.localized/de.strings"), plist(dictionaryXML({{"", "leer"}})));
  // Has the suffix but no ".localized" folder inside. Both entry points then return null, and the
  // collecting one does not return an empty dictionary.
  std::filesystem::create_directories(std::filesystem::path(folder / "Bare.localized"));
  EXPECT_FALSE(_QBGetDotLocalizedNameForNode(liveNode(std::filesystem::path(folder / ".localized")).get(), KRSTR("de")));
  EXPECT_FALSE(_QBGetDotLocalizedNameForNode(liveNode(std::filesystem::path(folder / "Bare.localized")).get(), nullptr));
  EXPECT_FALSE(_QBGetDotLocalizedNameDictionaries(liveNode(std::filesystem::path(folder / "Bare.localized")).get()));
  // A client's captured facts never make the daemon read files.
  kr::Ref<FSMimic> mimic = displaynametest::mimicNamed(u"Photos.localized", {.directory = true});
  // The mimic gets the real path of a folder whose de file would answer "Fotos". The empty results
  // below therefore come from the kind of node and not from a path that leads nowhere.
  mimic->setObjectValue(rz::object(kr::makeString(photos.string()).get()), FSNodeSelector::pathWithError);
  EXPECT_FALSE(_QBGetDotLocalizedNameForNode(mimic.get(), KRSTR("de")));
  EXPECT_FALSE(_QBGetDotLocalizedNameDictionaries(mimic.get()));
}

// Starts each test with a database that knows one canonical string, "Pictures". Tests add further
// strings themselves, at the point where they need them.
class CanonicalNames : public ::testing::Test {
 protected:
  displaynametest::ExtensionDatabase db{};
  qbtest::TemporaryFolder folder;
  void SetUp() override {
    // Add returns the new unit, or 0 when nothing was stored. The en translation deliberately
    // equals the canonical string, for the case where translating changes nothing.
    ASSERT_NE(Quaybell::CanonicalString::Add(db.db(), KRSTR("Pictures"),
                                             dictionary({{"de", "Bilder"}, {"en", "Pictures"}}).get()),
              0u);
  }
};

TEST_F(CanonicalNames, SystemFoldersNeedTheirLocalizedMarker) {
  // The three folders separate the two conditions: with/Pictures has both the marker and a
  // canonical string, without/Pictures lacks the marker, and with/Music has the marker but no
  // string in the database.
  std::filesystem::create_directories(std::filesystem::path(folder / "with/Pictures/.localized"));
  std::filesystem::create_directories(std::filesystem::path(folder / "without/Pictures"));
  std::filesystem::create_directories(std::filesystem::path(folder / "with/Music/.localized"));
  kr::Ref<FSNode> marked = liveNode(std::filesystem::path(folder / "with/Pictures"));
  kr::Ref<FSNode> unmarked = liveNode(std::filesystem::path(folder / "without/Pictures"));
  kr::Ref<FSNode> unknown = liveNode(std::filesystem::path(folder / "with/Music"));
  struct Case {
    const char* what;
    // Borrowed: the nodes above own these objects and must outlive the table.
    const FSNode* node;
    // An initializer_list merely points at its array. The arrays here live as long as `cases`
    // because the table is initialized as plain aggregates with braces; a constructor on Case
    // would leave the lists dangling.
    std::initializer_list<const char*> preferred;
    const char* expected;
  };
  // With en preferred the translation is "Pictures", the same as the folder's name, and that
  // counts as no localized name. The caller is left with the name it already had.
  const Case cases[] = {
      {"translated", marked.get(), {"de"}, "Bilder"},
      {"a translation that repeats the name", marked.get(), {"en"}, "(none)"},
      {"no .localized child", unmarked.get(), {"de"}, "(none)"},
      {"no canonical unit", unknown.get(), {"de"}, "(none)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(_QBStringLocalizer::localizedSystemFolderNameForNode(c.node, list(c.preferred).get(), db.context()).get()),
              c.expected)
        << c.what;
  // The form that returns all translations obeys the same marker rule, as the unmarked folder
  // below shows.
  kr::Ref<KRDictionaryRef> all = _QBStringLocalizer::localizedSystemFolderNamesForNode(marked.get(), db.context());
  EXPECT_EQ(valueOf(all.get(), "de"), "Bilder");
  EXPECT_FALSE(_QBStringLocalizer::localizedSystemFolderNamesForNode(unmarked.get(), db.context()));
  // "Pictures" is registered, yet with a null context the lookup finds no translation and returns
  // null.
  EXPECT_FALSE(_QBStringLocalizer::localizedStringForCanonicalString(KRSTR("Pictures"), nullptr, nullptr));
}

TEST_F(CanonicalNames, TheTrashHasAFixedName) {
  kr::Ref<FSMimic> trash = displaynametest::mimicNamed(u".Trash", {.directory = true});
  // This property is what makes the node the trash: the mimic has no ".localized" child, and the
  // database holds no "Trash" string yet.
  trash->setObjectValue(rz::object(kKRBooleanTrue), FSNodeSelector::isTrashFolder);
  EXPECT_EQ(text(_QBStringLocalizer::localizedSystemFolderNameForNode(trash.get(), list({"de"}).get(), db.context()).get()),
            "Trash");
  // The fixed name belongs to no language, so it is filed as a single entry under the default key
  // instead of under "en" or "de".
  kr::Ref<KRDictionaryRef> all = _QBStringLocalizer::localizedSystemFolderNamesForNode(trash.get(), db.context());
  ASSERT_TRUE(all);
  EXPECT_EQ(KRDictionaryGetCount(all.get()), 1);
  EXPECT_EQ(valueOf(all.get(), "QBDefaultLocalizedValue"), "Trash");

  // Added after the checks above, because a canonical string for "Trash" takes precedence over the
  // fixed name. The same question that gave "Trash" now gives "Papierkorb".
  ASSERT_NE(Quaybell::CanonicalString::Add(db.db(), KRSTR("Trash"), dictionary({{"de", "Papierkorb"}}).get()), 0u);
  EXPECT_EQ(text(_QBStringLocalizer::localizedSystemFolderNameForNode(trash.get(), list({"de"}).get(), db.context()).get()),
            "Papierkorb");
}

TEST(CanonicalDisplayNames, TheComputerIsNamedByTheMachineAndOthersByThemselves) {
  qbtest::TemporaryFolder root;
  // The value is read from PRETTY_HOSTNAME without its surrounding quotes; the line before it
  // shows that other keys are passed over.
  write(std::filesystem::path(root / "etc/machine-info"), "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Ada's Workstation\"\n");
  // Has to be in place before the first lookup, since QB_ROOT decides which etc/machine-info is
  // read. Declared after `root`, it is undone before that folder is removed.
  qbtest::ScopedEnvironment env({{"QB_ROOT", root.path()}});
  EXPECT_EQ(text(_QBCopyDisplayNameForCanonicalName(KRSTR("Computer")).get()), "Ada's Workstation");
  // A canonical name without a special rule comes back unchanged, so callers get usable text for
  // unknown names; null in gives null out.
  EXPECT_EQ(text(_QBCopyDisplayNameForCanonicalName(KRSTR("NoSuchCanonicalName")).get()), "NoSuchCanonicalName");
  EXPECT_FALSE(_QBCopyDisplayNameForCanonicalName(nullptr));
}

TEST_F(CanonicalNames, CleaningRegistersEveryNewKeyOfALocalizer) {
  FixtureBundle names(std::filesystem::path(folder / "SystemFolderLocalizations"), {{"KRBundleDevelopmentRegion", "en"}});
  names.strings("en", "SystemFolderLocalizations", {{"Pictures", "Pictures"}, {"Movies", "Movies"}})
      .strings("de", "SystemFolderLocalizations", {{"Pictures", "Fotos"}, {"Movies", "Filme"}});
  // The second argument names the strings table to read, and its keys become the canonical names.
  _QBStringLocalizer::Ref localizer =
      _QBStringLocalizer::initWithBundleURL(names.url().get(), KRSTR("SystemFolderLocalizations"), false);
  // The return value counts strings newly added, not keys seen: the table has two keys, SetUp
  // registered "Pictures", so "Movies" alone makes 1.
  EXPECT_EQ(_QBStringLocalizer::registerCanonicalNames(db.db(), localizer.get()), 1u);  // Pictures is known
  // Finding "Filme" shows that the new string was stored together with its translations and not
  // just as a bare key.
  EXPECT_EQ(text(_QBStringLocalizer::localizedStringForCanonicalString(KRSTR("Movies"), list({"de"}).get(),
                                                                       db.context()).get()),
            "Filme");
  // A second pass finds both keys present and adds none, so registration can be repeated without
  // piling up duplicates.
  EXPECT_EQ(_QBStringLocalizer::registerCanonicalNames(db.db(), localizer.get()), 0u);
}

// ---- Gathering --------------------------------------------------------------------

class Gathering : public ::testing::Test {
 protected:
  qbtest::TemporaryFolder folder;
  std::filesystem::path app = std::filesystem::path(folder / "Gather.app");
  kr::Ref<KRMutableDictionaryRef> info;

  void SetUp() override {
    // The FixtureBundle objects here are just writers; the files they leave stay in `folder` for
    // gather to read after SetUp returns.
    FixtureBundle bundle(app, {{"KRBundleDevelopmentRegion", "en"}});
    // The two files differ on purpose: the display name is missing in de, and "Shared" occurs here
    // and in the helper bundle with another value, which shows whose text is used.
    bundle.strings("en", "InfoPlist", {{"KRBundleDisplayName", "Gatherer"}, {"KRBundleName", "Gather"}, {"Doc", "Document"},
                                       {"Shared", "own"}})
        .strings("de", "InfoPlist", {{"KRBundleName", "Sammeln"}, {"Doc", "Dokument"}});
    FixtureBundle delegate(app / "Contents/Library/Helper.bundle", {{"KRBundleDevelopmentRegion", "en"}});
    delegate.strings("en", "InfoPlist", {{"HelperDoc", "Helper document"}, {"Shared", "delegate"}});
    // Lies beside Gather.app. From Contents/Library, three steps up pass Contents and Gather.app
    // and reach this folder, which is the path that the document type test tries.
    write(folder / "Outside.bundle/Contents/Resources/en.lproj/InfoPlist.strings",
          plist(dictionaryXML({{"OutsideDoc", "escaped"}})));
    info = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  }
  // A null name or delegate leaves that key out of the entry, which is how the tests describe
  // incomplete document types.
  void documentTypes(std::initializer_list<std::pair<const char*, const char*>> typesAndDelegates) {
    KRMutableArrayRef types = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
    for (const auto& [name, delegate] : typesAndDelegates) {
      kr::Ref<KRMutableDictionaryRef> entry = kr::adopt(KRDictionaryCreateMutable(
          nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      if (name) KRDictionarySetValue(entry.get(), KRSTR("KRBundleTypeName"), kr::makeString(name).get());
      if (delegate) KRDictionarySetValue(entry.get(), KRSTR("_QBBundleLibraryDelegate"), kr::makeString(delegate).get());
      KRArrayAppendValue(types, entry.get());
    }
    // Every list ends with an entry of the wrong type, so each test that uses document types also
    // checks that such an entry is passed over.
    KRArrayAppendValue(types, KRSTR("not a dictionary"));
    KRDictionarySetValue(info.get(), KRSTR("KRBundleDocumentTypes"), types);
    // The array was created with a reference of its own; the info dictionary now holds another, so
    // this one must be given up or the array leaks.
    KRRelease(types);
  }
  // Domains are bits: the tests use 1 for the bundle's names and 4 for document types. The
  // returned dictionary is borrowed from `info`, so it must not be released or used after that
  // entry is replaced. It is null when nothing was gathered.
  KRDictionaryRef gather(uint32_t domains) {
    kr::Ref<KRBundleRef> bundle = kr::adopt(KRBundleCreate(nullptr, FixtureBundle(app, {{"KRBundleDevelopmentRegion", "en"}}).url().get()));
    _QBStringLocalizer::gatherLocalizedStringsForKRBundle(bundle.get(), info.get(), domains, false, false);
    return static_cast<KRDictionaryRef>(KRDictionaryGetValue(info.get(), KRSTR("_QBLocalizedStringsDictionary")));
  }
  // `gathered` must not be null, so callers assert on it first. A key that is absent yields a null
  // inner dictionary, which valueOf reads as "(none)".
  std::string entry(KRDictionaryRef gathered, const char* key, const char* localization) {
    return valueOf(static_cast<KRDictionaryRef>(KRDictionaryGetValue(gathered, kr::makeString(key).get())), localization);
  }
};

TEST_F(Gathering, NamesGetEveryLocalizationWithThePlaceholderForGaps) {
  EXPECT_FALSE(gather(0));
  EXPECT_EQ(KRDictionaryGetCount(info.get()), 0);  // left unchanged

  KRDictionaryRef gathered = gather(1);
  ASSERT_TRUE(gathered);
  // Taken from the localizer rather than spelled out, so the test does not depend on the
  // placeholder's text. A gap is recorded with it instead of being left out: de has a bundle name
  // but no display name.
  const std::string placeholder = text(_QBStringLocalizer::missingLocalizationPlaceholder());
  EXPECT_EQ(entry(gathered, "KRBundleDisplayName", "en"), "Gatherer");
  EXPECT_EQ(entry(gathered, "KRBundleDisplayName", "de"), placeholder);
  EXPECT_EQ(entry(gathered, "KRBundleName", "de"), "Sammeln");
  EXPECT_FALSE(KRDictionaryGetValue(gathered, KRSTR("Doc")));  // not asked for
}

TEST_F(Gathering, AMarkedDisplayNameFallsBackToTheBundleName) {
  // Replaces the en file without its display name. The de file never had one, so no localization
  // can supply it now.
  write(app / "Contents/Resources/en.lproj/InfoPlist.strings", plist(dictionaryXML({{"KRBundleName", "Gather"}})));
  // With this mark in the info dictionary, a missing display name takes the bundle name of the
  // same localization instead of the placeholder: "Gather" for en, "Sammeln" for de.
  KRDictionarySetValue(info.get(), KRSTR("QBHasLocalizedDisplayName"), kKRBooleanTrue);
  KRDictionaryRef gathered = gather(1);
  ASSERT_TRUE(gathered);
  EXPECT_EQ(entry(gathered, "KRBundleDisplayName", "en"), "Gather");
  EXPECT_EQ(entry(gathered, "KRBundleDisplayName", "de"), "Sammeln");
}

TEST_F(Gathering, DocumentTypesComeFromTheirOwnBundlesAndStayInside) {
  // Delegates are looked up below this path inside the bundle: "Helper.bundle" becomes
  // Contents/Library/Helper.bundle.
  KRDictionarySetValue(info.get(), KRSTR("_QBBundleLibraryPath"), KRSTR("Contents/Library"));
  // Covers a repeated type, one with no name, two kinds of delegate that must give nothing, and
  // "Shared" from both sources. The helper's "Shared" comes first in the list, so a rule that kept
  // the first value found would answer "delegate".
  documentTypes({{"Doc", nullptr},
                 {"Doc", nullptr},
                 {nullptr, nullptr},
                 {"HelperDoc", "Helper.bundle"},
                 {"Shared", "Helper.bundle"},
                 {"Shared", nullptr},
                 {"OutsideDoc", "../../../Outside.bundle"},
                 {"Lost", "Missing.bundle"}});
  KRDictionaryRef gathered = gather(4);
  ASSERT_TRUE(gathered);
  EXPECT_EQ(entry(gathered, "Doc", "de"), "Dokument");
  EXPECT_EQ(entry(gathered, "HelperDoc", "en"), "Helper document");
  EXPECT_EQ(entry(gathered, "Shared", "en"), "own");  // the bundle's own value wins
  EXPECT_FALSE(KRDictionaryGetValue(gathered, KRSTR("OutsideDoc")));
  EXPECT_FALSE(KRDictionaryGetValue(gathered, KRSTR("Lost")));
}

TEST_F(Gathering, ADelegateWithoutALibraryPathContributesNothing) {
  // The helper bundle exists on disk, but `info` has no library path to find it by. "Doc" comes
  // after it in the list and must still be gathered, so one unusable delegate does not stop the
  // rest.
  documentTypes({{"HelperDoc", "Helper.bundle"}, {"Doc", nullptr}});
  KRDictionaryRef gathered = gather(4);
  ASSERT_TRUE(gathered);
  EXPECT_EQ(entry(gathered, "Doc", "en"), "Document");
  EXPECT_FALSE(KRDictionaryGetValue(gathered, KRSTR("HelperDoc")));
}

}  // namespace

namespace {

// ---- Registered bundles' names ----------------------------------------------------

TEST(BundleLocalizedNames, StoredNamesApplyWhileTheFolderKeepsItsName) {
  tablestest::ScratchDatabase db;
  // The first list holds the full names and the second the short ones; the de texts "Rechner" and
  // "Rech" tell which was used.
  const QBBundleID unit = addNamedBundle(db, "Calculator", {{"en", "Calculator"}, {"de", "Rechner"}},
                                         {{"en", "Calc"}, {"de", "Rech"}});
  // These two stand on either side of the length limit: 1024 units are accepted and 1025 are
  // refused.
  const QBBundleID longName = addNamedBundle(db, "Long", {{"en", std::string(1025, 'x')}});
  const QBBundleID edge = addNamedBundle(db, "Edge", {{"en", std::string(1024, 'y')}});
  ASSERT_TRUE(unit && longName && edge);
  struct Case {
    const char* what;
    QBBundleID unit;
    std::u16string_view nodeName;
    bool shortOnly;
    const char* expected;
  };
  // A stored name applies while the node's name without its extension matches the registered one,
  // ignoring case. CALCULATOR.app matches "Calculator", so it becomes "Rechner" plus the node's
  // ".app"; Adder.app does not match and gets nothing, leaving the user's own name in force.
  const Case cases[] = {
      {"stored name and the node's extension", unit, u"Calculator.app", false, "Rechner.app"},
      {"short name only", unit, u"Calculator.app", true, "Rech.app"},
      {"a change of case keeps it applying", unit, u"CALCULATOR.app", false, "Rechner.app"},
      {"renamed on disk", unit, u"Adder.app", false, "(none)"},
      {"no extension", unit, u"Calculator", false, "Rechner"},
      {"1025 units", longName, u"Long.app", false, "(none)"},
      {"unknown unit", 9999, u"Calculator.app", false, "(none)"},
  };
  kr::Ref<KRArrayRef> german = list({"de"});
  for (const Case& c : cases) {
    kr::Ref<FSMimic> node = displaynametest::mimicNamed(c.nodeName, {.directory = true});
    EXPECT_EQ(text(_QBBundleGetLocalizedName(db, c.unit, nullptr, node.get(), german.get(), c.shortOnly).get()),
              c.expected)
        << c.what;
  }
  kr::Ref<FSMimic> edgeNode = displaynametest::mimicNamed(u"Edge.app", {.directory = true});
  // 1024 units of name plus 4 for ".app" make 1028, so the limit is applied to the stored name
  // before the extension is added.
  EXPECT_EQ(KRStringGetLength(_QBBundleGetLocalizedName(db, edge, nullptr, edgeNode.get(), nullptr, false).get()), 1028);
}

TEST(BundleLocalizedNames, WithoutStoredNamesTheBundleStringsServe) {
  qbtest::TemporaryFolder folder;
  {
    FixtureBundle app(std::filesystem::path(folder / "Slow.app"),
                      {{"KRBundleDevelopmentRegion", "en"}, {"KRBundleName", "Slow"}});
    app.strings("en", "InfoPlist", {{"KRBundleName", "Slow Name"}});
    tablestest::ScratchDatabase db;
    // Registered with empty lists of names, so the lookup has to go on to the bundle's strings
    // files.
    const QBBundleID unit = addNamedBundle(db, "Slow", {}, {}, app.path.string());
    ASSERT_TRUE(unit);
    kr::Ref<FSNode> node = liveNode(app.path);
    // No display name in the strings: the bundle name; the short form asks only for it.
    EXPECT_EQ(text(_QBBundleGetLocalizedName(db, unit, nullptr, node.get(), list({"en"}).get(), false).get()),
              "Slow Name.app");
    EXPECT_EQ(text(_QBBundleGetLocalizedName(db, unit, nullptr, node.get(), list({"en"}).get(), true).get()),
              "Slow Name.app");
    // Rewrites the file between lookups, and the next call already sees the display name. The
    // short form keeps answering with the bundle name, which shows that it ignores the new key.
    app.strings("en", "InfoPlist", {{"KRBundleName", "Slow Name"}, {"KRBundleDisplayName", "Slow Display"}});
    EXPECT_EQ(text(_QBBundleGetLocalizedName(db, unit, nullptr, node.get(), list({"en"}).get(), false).get()),
              "Slow Display.app");
    EXPECT_EQ(text(_QBBundleGetLocalizedName(db, unit, nullptr, node.get(), list({"en"}).get(), true).get()),
              "Slow Name.app");
  }
  FixtureBundle bundle(std::filesystem::path(folder / "Plain.app"), {{"KRBundleDevelopmentRegion", "en"}});
  bundle.strings("en", "InfoPlist", {{"KRBundleName", "Plain Name"}});
  kr::Ref<FSNode> node = liveNode(bundle.path);
  // No unit: a folder's own localizer answers for the factories.
  _QBStringLocalizer::Ref localizer = _QBBundleGetLocalizer(nullptr, 0, 0, node.get());
  ASSERT_TRUE(localizer);
  EXPECT_EQ(text(localizer->localizedStringWithString(KRSTR("KRBundleName"), list({"en"}).get()).get()), "Plain Name");
  write(std::filesystem::path(folder / "file.txt"), "x");
  // A plain file is no folder that could hold strings, so it gets no localizer at all.
  EXPECT_FALSE(_QBBundleGetLocalizer(nullptr, 0, 0, liveNode(std::filesystem::path(folder / "file.txt")).get()));
  // Both calls must return the same shared localizer, not an equal copy.
  EXPECT_EQ(_QBStringLocalizer::pellmarkLocalizer(), _QBStringLocalizer::pellmarkLocalizer());
}

}  // namespace


namespace {

// The factories reach the localizer's real bodies: a live ".localized"
// folder and a system folder are named through them.
TEST(LocalizedNamesThroughTheFactories, LiveFoldersGetTheirLocalizedNames) {
  qbtest::TemporaryFolder folder;
  write(std::filesystem::path(folder / "Photos.localized/.localized/de.strings"),
        plist(dictionaryXML({{"Photos", "Fotos"}})));
  std::filesystem::create_directories(std::filesystem::path(folder / "Pictures/.localized"));
  displaynametest::ExtensionDatabase db{};
  ASSERT_NE(Quaybell::CanonicalString::Add(db.db(), KRSTR("Pictures"), dictionary({{"de", "Bilder"}}).get()), 0u);
  kr::Ref<KRArrayRef> german = list({"de"});
  // One folder is named from its own strings file and the other from the database, so the two
  // sources are tested through one call path.
  for (const auto& [name, expected] : {std::pair{"Photos.localized", "Fotos"}, std::pair{"Pictures", "Bilder"}}) {
    kr::Ref<FSNode> node = liveNode(std::filesystem::path(folder / name));
    Quaybell::Database::Context context(db.context());
    kr::Ref<_QBDisplayNameConstructor> made = Quaybell::displaynames::displayNameConstructorWithContextIfNeeded(
        context, 0, nullptr, node.get(), german.get(), nullptr);
    ASSERT_TRUE(made) << name;
    // Despite the method's name, the constructor made for these folders already carries the
    // localized text as its base name.
    EXPECT_EQ(text(made->unlocalizedNameWithContextIfNeeded(context).get()), expected) << name;
  }
}

}  // namespace
