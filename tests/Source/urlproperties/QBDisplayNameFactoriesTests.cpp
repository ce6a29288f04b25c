/*
 * Checks which source a node's display name is taken from, and the helper functions that name
 * applications and special nodes. Most factory tests install a fake localizer for their scope,
 * make a node, ask a factory for one constructor or for a dictionary of them by localization, and
 * read the resulting text. Nodes are either mimics, which answer from captured facts, or live ones
 * over a temporary folder, which may do I/O. The fake gives fixed German answers, so the text
 * itself tells which source won.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "Quaybell/urlproperties/QBDisplayNames.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/urlproperties/DisplayNameTestSupport.h"
#include "filesystem/FSMimicPopulator.h"
#include "filesystem/FSNode.h"
#include "urlproperties/QBDisplayNameFactories.h"

namespace {

using displaynametest::ExtensionDatabase;
using displaynametest::Facts;
using displaynametest::mimicNamed;
using displaynametest::ScopedLocalizer;
using displaynametest::str;
using displaynametest::units;
using kr::Ref;
namespace names = Quaybell::displaynames;

// Turns null into a visible word, so a missing string can be compared and printed like any other.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(none)"); }

// A missing constructor reads differently from a constructor that gives no string. Show-all is on
// by default, so expected names include their extension unless a test turns it off.
std::string nameOf(const Ref<_QBDisplayNameConstructor>& c, QBContext* context, bool showAll = true) {
  return c ? text(c->unlocalizedNameWithContext(context, showAll).get()) : std::string("(no constructor)");
}

// What the localizer would answer, in one place for the fake.
Quaybell::DisplayNameLocalizer fakeLocalizer() {
  Quaybell::DisplayNameLocalizer fake;
  // The answer ignores the node, so any folder for which this source is used would be called
  // Systemordner. The hooks hand over a reference that the caller must release: leak gives it up
  // here, and the dictionary hooks return what they created.
  fake.localizedSystemFolderName = [](const FSNodePropertyProviding*, KRArrayRef, QBContext*) -> KRStringRef {
    return kr::makeString("Systemordner").leak();
  };
  fake.localizedSystemFolderNames = [](const FSNodePropertyProviding*, QBContext*) -> KRDictionaryRef {
    // The French name is empty, to show that such an entry yields no constructor.
    const void* keys[] = {KRSTR("de"), KRSTR("fr")};
    const void* values[] = {KRSTR("Programme"), KRSTR("")};
    return KRDictionaryCreate(nullptr, keys, values, 2, &kKRTypeDictionaryKeyCallBacks,
                              &kKRTypeDictionaryValueCallBacks);
  };
  // Answers only when no particular localization is asked for; a named one gets null, meaning no
  // name.
  fake.dotLocalizedName = [](const FSNodePropertyProviding*, KRStringRef localization) -> KRStringRef {
    return localization ? nullptr : kr::makeString("Lokalisiert").leak();
  };
  // The result is nested: the outer key is the folder's base name, and the inner dictionary maps
  // each localization to a name.
  fake.dotLocalizedNameDictionaries = [](const FSNodePropertyProviding*) -> KRDictionaryRef {
    const void* inner[] = {KRSTR("de")};
    const void* innerValues[] = {KRSTR("Bilder")};
    // This reference ends with the function, so the outer dictionary must have taken its own
    // through the value callbacks by then.
    Ref<KRDictionaryRef> names = kr::adopt(KRDictionaryCreate(nullptr, inner, innerValues, 1,
                                                              &kKRTypeDictionaryKeyCallBacks,
                                                              &kKRTypeDictionaryValueCallBacks));
    const void* keys[] = {KRSTR("Pictures")};
    const void* values[] = {names.get()};
    return KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                              &kKRTypeDictionaryValueCallBacks);
  };
  return fake;
}

TEST(DisplayNameFactories, ChooseTheFirstSourceInTheirOrder) {
  ExtensionDatabase db({"txt"});
  ScopedLocalizer localizer(fakeLocalizer());
  // The node is called mnt and its volume name differs, so the result shows which of the two was
  // used.
  Ref<FSMimic> volume = mimicNamed(u"mnt", {.volume = true});
  volume->setResourceValue(rz::object(KRSTR("Backup Disk")), RZURLVolumeNameKey);
  struct Case {
    const char* why;
    Ref<FSMimic> node;
    // For the busy folder and my.project, the file-system name proves that the system-folder
    // source was passed over, as the fake would have answered for either.
    const char* expected;
  } cases[] = {
      {"a plain file: its file-system name", mimicNamed(u"notes.txt"), "notes.txt"},
      {"a system folder", mimicNamed(u"Applications", {.directory = true}), "Systemordner"},
      {"a busy folder keeps its file-system name", mimicNamed(u"Applications", {.directory = true, .busy = true}),
       "Applications"},
      {"a volume: its volume name", volume, "Backup Disk"},
      {"a folder with an ordinary extension", mimicNamed(u"my.project", {.directory = true}), "my.project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Ref<const RZError> error;
    Ref<_QBDisplayNameConstructor> constructor = names::displayNameConstructorWithContext(db.context(), c.node.get(), &error);
    // The streamed error description is evaluated only when the comparison fails.
    EXPECT_EQ(nameOf(constructor, db.context()), c.expected) << text(rz::description(error.get()).get());
  }
}

TEST(DisplayNameFactories, CapturedFactsThatWouldNeedIOFailWithPOSIXError5) {
  ExtensionDatabase db({});
  ScopedLocalizer localizer(fakeLocalizer());
  struct Case {
    Ref<FSMimic> node;
    const char* description;
  } cases[] = {
      {mimicNamed(u"Container", {.directory = true, .dataContainer = true}),
       "node was data container but can't issue IO to localize its name"},
      {mimicNamed(u"Stuff.LOCALIZED", {.directory = true}),
       "node had \"localized\" extension but can't issue IO to localize its name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // A fresh error for each row, so that one left by the row before cannot satisfy the checks.
    Ref<const RZError> error;
    // For Stuff.LOCALIZED the fake has an answer ready, as the test on disk shows. A mimic may not
    // do the I/O that leads there, so it fails instead of falling back to the file-system name.
    EXPECT_FALSE(names::displayNameConstructorWithContext(db.context(), c.node.get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(text(error->domain()), text(RZPOSIXErrorDomain));
    // POSIX error 5 is EIO, an input/output error.
    EXPECT_EQ(error->code(), 5);
    EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(error->userInfo(), RZDebugDescriptionErrorKey))),
              c.description);
  }
}

// Folders on disk: ".localized" names need I/O, which a live node may do.
TEST(DisplayNameFactories, LocalizedFoldersOnDisk) {
  ExtensionDatabase db({});
  ScopedLocalizer localizer(fakeLocalizer());
  qbtest::TemporaryFolder folder;
  for (const char* name : {"Stuff.LOCALIZED", "Pictures.localized", "Plain"})
    std::filesystem::create_directory(folder / name);
  // Makes a node bound to the real path, with the directory flag supplied by the caller. No error
  // is collected, so a failure shows only as a null node.
  auto live = [&](const char* name) {
    return FSNode::alloc()->initWithPath(kr::makeString(folder / name).get(), kFSNodeFlagIsDirectory, nullptr);
  };
  // The single factory compares the extension ignoring case.
  Ref<FSNode> capitals = live("Stuff.LOCALIZED");
  ASSERT_TRUE(capitals);
  EXPECT_EQ(nameOf(names::displayNameConstructorWithContext(db.context(), capitals.get(), nullptr), db.context()),
            "Lokalisiert");
  // The dictionary factory compares it exactly: the capitalised one is an
  // ordinary extension, and only the file-system name is there.
  Ref<KRDictionaryRef> ordinary = names::displayNameConstructorsWithContext(db.context(), capitals.get(), nullptr);
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(KRDictionaryGetCount(ordinary.get()), 1);
  // Names of a ".localized" folder carry no "localized" extension.
  Ref<FSNode> pictures = live("Pictures.localized");
  Ref<KRDictionaryRef> all = names::displayNameConstructorsWithContext(db.context(), pictures.get(), nullptr);
  ASSERT_TRUE(all);
  // The key is the localization from the inner dictionary, and the value has to be turned back
  // into a constructor before it can give a name.
  auto de = names::constructorFromValue(KRDictionaryGetValue(all.get(), KRSTR("de")));
  ASSERT_TRUE(de);
  EXPECT_EQ(text(de->unlocalizedNameWithContext(db.context(), true).get()), "Bilder");
  // The default key holds the untranslated file-system name, and that one does keep its extension.
  auto fallback = names::constructorFromValue(KRDictionaryGetValue(all.get(), kQBDefaultLocalizedValueKey));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(text(fallback->unlocalizedNameWithContext(db.context(), true).get()), "Pictures.localized");
}

TEST(DisplayNameFactories, TheDictionaryAlwaysHoldsTheFileSystemName) {
  ExtensionDatabase db({"txt"});
  ScopedLocalizer localizer(fakeLocalizer());
  Ref<FSMimic> file = mimicNamed(u"notes.txt");
  Ref<KRDictionaryRef> plain = names::displayNameConstructorsWithContext(db.context(), file.get(), nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(KRDictionaryGetCount(plain.get()), 1);
  EXPECT_TRUE(KRDictionaryContainsKey(plain.get(), kQBDefaultLocalizedValueKey));
  // A system folder: one constructor per non-empty localized name.
  Ref<FSMimic> folder = mimicNamed(u"Applications", {.directory = true});
  Ref<KRDictionaryRef> system = names::displayNameConstructorsWithContext(db.context(), folder.get(), nullptr);
  ASSERT_TRUE(system);
  // Two entries: the German name and the file-system name under the default key. The empty French
  // one adds none.
  EXPECT_EQ(KRDictionaryGetCount(system.get()), 2);
  auto de = names::constructorFromValue(KRDictionaryGetValue(system.get(), KRSTR("de")));
  ASSERT_TRUE(de);
  EXPECT_EQ(text(de->unlocalizedNameWithContext(db.context(), true).get()), "Programme");
  EXPECT_FALSE(KRDictionaryContainsKey(system.get(), KRSTR("fr")));
}

TEST(DisplayNameFactories, AMimicCapturesWhatTheFactoriesRead) {
  ExtensionDatabase db({"txt"});
  qbtest::TemporaryFolder folder;
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the node is made.
  std::ofstream(folder / "report.txt") << "x";
  Ref<FSNode> node = FSNode::alloc()->initWithPath(kr::makeString(folder / "report.txt").get(), 0, nullptr);
  ASSERT_TRUE(node);
  Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(node.get());
  Ref<const RZError> error;
  // Has to run before the mimic is used: it captures the facts that the factory later reads, since
  // a mimic cannot fetch them itself.
  ASSERT_TRUE(names::prepareMimicWithPopulator(populator.get(), &error)) << text(rz::description(error.get()).get());
  Ref<_QBDisplayNameConstructor> fromMimic =
      names::displayNameConstructorWithContext(db.context(), populator->mimic(), &error);
  Ref<_QBDisplayNameConstructor> fromNode = names::displayNameConstructorWithContext(db.context(), node.get(), &error);
  EXPECT_EQ(nameOf(fromMimic, db.context(), false), "report.txt");
  // The live node serves as the reference: the captured facts must lead to the same name, here
  // with show-all off.
  EXPECT_EQ(nameOf(fromMimic, db.context(), false), nameOf(fromNode, db.context(), false));
}

TEST(SpecialDisplayNames, ApplicationNamesFromPaths) {
  struct Case {
    // A bundle path wins over an executable path if it has a last component. Trailing slashes are
    // ignored and .app is removed in any case, so Tool.APP gives Tool; a bare .app stays, as
    // nothing would be left. The path / has no component, so /bin/sh supplies sh, and with no
    // other path the result is null.
    const char* bundlePath;
    const char* executablePath;
    const char* expected;
  } cases[] = {
      {"/Applications/Calc.app/", nullptr, "Calc"},
      {"/Applications/Tool.APP", nullptr, "Tool"},
      {nullptr, "/usr/local/bin/tool", "tool"},
      {"/Volumes/X/.app", nullptr, ".app"},
      {"/", "/bin/sh", "sh"},
      {"///", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundlePath ? c.bundlePath : "(no bundle path)");
    // The result is owned by the caller, hence the adopt. The strings made for the arguments are
    // temporaries that live until the end of this whole statement, so the raw pointers stay valid
    // during the call.
    Ref<KRStringRef> name = kr::adopt(CopyAndConstructAppropriateDisplayName(
        c.bundlePath ? kr::makeString(c.bundlePath).get() : nullptr,
        c.executablePath ? kr::makeString(c.executablePath).get() : nullptr));
    EXPECT_EQ(text(name.get()), c.expected ? c.expected : "(none)");
  }
}

TEST(SpecialDisplayNames, CheckInFillsTheDisplayNameOnlyWhereThereIsNone) {
  auto dictionary = [] {
    return kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  };
  Ref<KRMutableDictionaryRef> named = dictionary();
  KRDictionarySetValue(named.get(), KRSTR("QBDisplayName"), KRSTR("Kept"));
  // The path would give Other, so finding Kept afterwards proves that an existing string is not
  // overwritten.
  KRDictionarySetValue(named.get(), KRSTR("QBBundlePath"), KRSTR("/Applications/Other.app"));
  EXPECT_TRUE(GenerateAppropriateDisplayName(named.get()));
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(named.get(), KRSTR("QBDisplayName")))), "Kept");

  const int64_t seven = 7;
  Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &seven));
  Ref<KRMutableDictionaryRef> numbered = dictionary();
  // A value that is not a string counts as no name: the number is replaced by Calc, taken from the
  // bundle path.
  KRDictionarySetValue(numbered.get(), KRSTR("QBDisplayName"), number.get());
  KRDictionarySetValue(numbered.get(), KRSTR("QBBundlePath"), KRSTR("/Applications/Calc.app"));
  EXPECT_TRUE(GenerateAppropriateDisplayName(numbered.get()));
  EXPECT_EQ(text(static_cast<KRStringRef>(KRDictionaryGetValue(numbered.get(), KRSTR("QBDisplayName")))), "Calc");

  // With an unusable name and no path there is nothing to build from, so the call returns false,
  // as it does for a null dictionary.
  Ref<KRMutableDictionaryRef> nameless = dictionary();
  KRDictionarySetValue(nameless.get(), KRSTR("QBDisplayName"), number.get());
  EXPECT_FALSE(GenerateAppropriateDisplayName(nameless.get()));
  EXPECT_FALSE(GenerateAppropriateDisplayName(nullptr));
}

TEST(SpecialDisplayNames, OptionalLibrariesThatAreMissingGiveNoName) {
  // Documents would ask the cloud library, which is not there: no name, and
  // the factories go on to the next source.
  EXPECT_FALSE(_QBGetKQDisplayNameForContainerNode(mimicNamed(u"Documents", {.directory = true}).get(), nullptr));
  Ref<FSMimic> fault = mimicNamed(u"Report.view");
  // The captured answer is set by hand, so no such file has to exist on disk.
  fault->setObjectValue(rz::object(kKRBooleanTrue), FSNodeSelector::isSideFault);
  EXPECT_FALSE(_QBGetKQDisplayNameForSideFaultFileNode(fault.get()));
}

TEST(SpecialDisplayNames, TheTestSuffixExistsOnlyInTheTestRig) {
  qbtest::ScopedEnvironment env({{"QB_SUFFIX_FOR_REMOTE_VETTRIGS", "-remote"}});
  // The variable is set above, yet no suffix is reported: the environment alone does not enable
  // it.
  EXPECT_FALSE(_QBDisplayNameConstructor::suffixForRemoteVettrigs());
  _QBDisplayNameConstructor::setSuffixForRemoteVettrigs(nullptr);
  // The variable still reads -remote after the setter was called with null, so that call left the
  // environment alone.
  EXPECT_STREQ(std::getenv("QB_SUFFIX_FOR_REMOTE_VETTRIGS"), "-remote");
}

}  // namespace

namespace {

// A bundle of a kind the database never keeps is named by its own string
// table, but only while its folder still bears its display name.
TEST(DisplayNameFactories, AnUnregisteredBundleTypeIsNamedByItsOwnStrings) {
  ExtensionDatabase db({});
  Quaybell::DisplayNameLocalizer fake;
  // The only hook this fake fills. It answers for the display-name key alone and gives null for
  // any other, so Werkzeug can come from no other entry of the string table.
  fake.nodeBundleLocalizedString = [](const FSNodePropertyProviding*, KRStringRef key, KRArrayRef) -> KRStringRef {
    return KREqual(key, KRSTR("KRBundleDisplayName")) ? kr::makeString("Werkzeug").leak() : nullptr;
  };
  ScopedLocalizer localizer(fake);
  qbtest::TemporaryFolder folder;
  // Both bundles carry the same Info.plist with the display name Tool, so the folder name is the
  // only difference. Tool.prefPane matches it and is translated; Renamed.prefPane does not and
  // keeps its own name.
  for (const char* name : {"Tool.prefPane", "Renamed.prefPane"}) {
    std::filesystem::create_directories(folder / (std::string(name) + "/Contents"));
    std::ofstream(folder / (std::string(name) + "/Contents/Info.plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>KRBundleDisplayName</key><string>Tool</string>"
           "<key>KRBundleIdentifier</key><string>com.example.tool</string></dict></plist>\n";
  }
  struct Case {
    const char* name;
    // The extension stays on the translated name because nameOf asks with show-all on: Werkzeug
    // replaces only the base Tool.
    const char* expected;
  } cases[] = {
      {"Tool.prefPane", "Werkzeug.prefPane"},
      {"Renamed.prefPane", "Renamed.prefPane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<FSNode> node =
        FSNode::alloc()->initWithPath(kr::makeString(folder / c.name).get(), kFSNodeFlagIsDirectory, nullptr);
    ASSERT_TRUE(node);
    Ref<const RZError> error;
    EXPECT_EQ(nameOf(names::displayNameConstructorWithContext(db.context(), node.get(), &error), db.context()),
              c.expected)
        << text(rz::description(error.get()).get());
  }
}

}  // namespace
