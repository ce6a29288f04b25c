// The compatibility exceptions: the Info-dictionary rules from fixture files
// (tests/fixtures/settings/exceptions), the override flags of every kind of
// override dictionary, the two exported functions, the drop after the last
// use and the drop on the configuration-change notification, and where the
// internal blocklist may be turned off from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "SettingsTestSupport.h"
#include "Support/LogCapture.h"
#include "base/NotifyToken.h"
#include "settings/QBExceptions.h"
#include "settings/QBPrefsCapabilityInfo.h"

namespace {

using namespace settingstest;
using kr::Ref;
using Quaybell::PrefsCapabilityInfo;

const fs::path kFixtures = fs::path(QB_TEST_FIXTURES) / "settings" / "exceptions";

// The order matters: an entry in a later file replaces the whole entry for the same identifier
// from an earlier one, and several expectations below rest on that.
std::vector<std::string> fixtureFiles() {
  return {(kFixtures / "Resources.plist").string(), (kFixtures / "AppExceptions.plist").string(),
          (kFixtures / "InternalAppExceptions.plist").string()};
}

// The architecture is passed in and not taken from the host, so the platform cases give the same
// result on whatever machine runs the tests.
_QBExceptions::Machine machine(const char* architecture, bool arm16K = false) {
  return {kr::makeString(architecture), arm16K};
}

QBVersionNumber version(const char* text) {
  // Starts as version 0, since the parser's result is not looked at here.
  QBVersionNumber v{};
  _QBVersionNumberMakeWithString(&v, kr::makeString(text).get());
  return v;
}

// applyToInfoDictionary() edits the dictionary in place, so the parsed plist is copied into a
// mutable one. The copy comes from a Create function, whose reference adopt() takes over without
// adding another.
Ref<KRMutableDictionaryRef> mutableInfo(const std::string& xmlEntries) {
  Ref<KRDictionaryRef> info = dictionary(xmlPlist(xmlEntries));
  return kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, info.get()));
}
// A missing key becomes the text "(absent)", so a case table can expect absence in the same column
// as a value.
std::string valueText(KRDictionaryRef dict, const char* key) {
  KRTypeRef value = KRDictionaryGetValue(dict, kr::makeString(key).get());
  return value ? describe(value) : "(absent)";
}

// The loop variable is a reference, so the pointer returned is to the table's own row and stays
// good after the loop. An unknown key gives null.
const PrefsCapabilityInfo* row(const char* overridesKey) {
  for (const PrefsCapabilityInfo& r : PrefsCapabilityInfo::rows())
    if (kr::utf8(r.overridesKey) == overridesKey) return &r;
  return nullptr;
}

class ExceptionsTest : public ::testing::Test {
 protected:
  // Built directly from the fixture files and not through sharedInstance(), so the timeout and the
  // notifications of the shared object play no part. GoogleTest makes a new fixture object per
  // test, so the files are loaded again for each one.
  Ref<_QBExceptions> exceptions_ = _QBExceptions::_initWithFiles(fixtureFiles(), machine("x86_64"));
};

TEST_F(ExceptionsTest, AdditionsFillWhatIsMissingAndOverridesReplace) {
  Ref<KRMutableDictionaryRef> info = mutableInfo(
      "<key>KRBundleIdentifier</key><string>com.example.add</string><key>Existing</key><string>kept</string>"
      "<key>Overridden</key><string>old</string>");
  exceptions_->applyToInfoDictionary(info);
  // Three cases in one dictionary: Added was missing and is filled in, Existing was present and
  // survives an addition, and Overridden was present and is replaced.
  EXPECT_EQ(valueText(info, "Added"), "from the exceptions");
  EXPECT_EQ(valueText(info, "Existing"), "kept");
  EXPECT_EQ(valueText(info, "Overridden"), "always replaces");
  EXPECT_EQ(valueText(info, "Platform"), "no-such-architecture")
      << "a dictionary entry applies, its platform keys and all, on every machine";

  // Each identifier has a rule of its own in the fixtures. For com.example.replaced the two rows
  // belong together: the later file's key is there and the earlier file's is gone, so entries are
  // replaced whole and not merged key by key.
  const struct {
    const char* identifier;
    const char* key;
    const char* value;
  } cases[] = {
      {"com.example.arrayed", "Picked", "right"},  // the first passing dictionary of the array
      {"com.example.replaced", "FromAppExceptions", "2"},
      {"com.example.replaced", "FromResources", "(absent)"},  // the later file's entry replaced it whole
      {"com.example.notachoice", "KRBundleIdentifier", "com.example.notachoice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    Ref<KRMutableDictionaryRef> other =
        mutableInfo(std::string("<key>KRBundleIdentifier</key><string>") + c.identifier + "</string>");
    exceptions_->applyToInfoDictionary(other);
    EXPECT_EQ(valueText(other, c.key), c.value);
  }

  // Without a string identifier nothing happens.
  Ref<KRMutableDictionaryRef> anonymous = mutableInfo("<key>KRBundleIdentifier</key><integer>3</integer>");
  // The identifier is present but is a number. The count of 1 afterwards is that entry itself, so
  // nothing was added or removed.
  exceptions_->applyToInfoDictionary(anonymous);
  EXPECT_EQ(KRDictionaryGetCount(anonymous), 1);
}

TEST_F(ExceptionsTest, TheJavaRuleDropsJavaForLaterVersions) {
  // The entry names 3.0 as the last version that needs Java, and the bound is inclusive: 3.0 keeps
  // it and 3.1 loses it. A missing version, or one that is not a string, stays below the bound and
  // keeps the entry.
  const struct {
    const char* entries;
    const char* java;
  } cases[] = {
      {"<key>KRBundleVersion</key><string>3.1</string>", "(absent)"},
      {"<key>KRBundleVersion</key><string>3.0</string>", "true"},
      {"<key>KRBundleVersion</key><string>2.9</string>", "true"},
      {"", "true"},                                          // no version: the entry as it is
      {"<key>KRBundleVersion</key><integer>4</integer>", "true"},  // a version of no string's class is 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    Ref<KRMutableDictionaryRef> info =
        mutableInfo(std::string("<key>KRBundleIdentifier</key><string>com.example.java</string>") + c.entries);
    exceptions_->applyToInfoDictionary(info);
    EXPECT_EQ(valueText(info, "Java"), c.java);
    // The limit goes and stays together with the Java key, so a dropped rule leaves no trace in
    // the dictionary.
    EXPECT_EQ(valueText(info, "QBMaximumVersionRequiringJava"), std::string(c.java) == "true" ? "3.0" : "(absent)");
  }
}

TEST_F(ExceptionsTest, MergeEntriesChangeTheDocumentTypesTheyClaim) {
  // Four elements, one per situation: content types together with an extension, an extension
  // alone, an element that is no dictionary, and a content type that no entry claims.
  Ref<KRMutableDictionaryRef> info = mutableInfo(
      "<key>KRBundleIdentifier</key><string>com.example.docs</string><key>KRBundleDocumentTypes</key><array>"
      "<dict><key>QBItemContentTypes</key><array><string>public.plain-text</string></array>"
      "<key>KRBundleTypeExtensions</key><array><string>txt</string></array>"
      "<key>KRBundleTypeName</key><string>Text</string><key>KRBundleTypeIconFile</key><string>Old.icns</string></dict>"
      "<dict><key>KRBundleTypeExtensions</key><array><string>txt</string></array></dict>"
      "<string>not a document type</string>"
      "<dict><key>QBItemContentTypes</key><array><string>public.image</string></array></dict>"
      "</array>");
  exceptions_->applyToInfoDictionary(info);
  // Fetched after the rules have run, because applying them may put a new array in place of the
  // one parsed above.
  KRArrayRef types = static_cast<KRArrayRef>(KRDictionaryGetValue(info, KRSTR("KRBundleDocumentTypes")));
  // Asserted, since the elements are read by index below. It also shows that the string element
  // was kept and not dropped, which would have shifted the last one.
  ASSERT_EQ(KRArrayGetCount(types), 4);
  // The cast is unchecked, so this must not be used for element 2, which is a string.
  auto type = [&](KRIndex i) { return static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(types, i)); };

  // Declared content types: the extension entry never applies; the others
  // fill what is missing, the overriding one replaces.
  EXPECT_EQ(valueText(type(0), "KRBundleTypeName"), "Text");
  EXPECT_EQ(valueText(type(0), "KRBundleTypeRole"), "Editor");
  EXPECT_EQ(valueText(type(0), "QBHandlerRank"), "Owner");
  EXPECT_EQ(valueText(type(0), "KRBundleTypeIconFile"), "Replaced.icns");
  // The fixture's entry has this key as well, but merging copies a fixed set of keys and leaves
  // others out.
  EXPECT_EQ(valueText(type(0), "NotAMergeKey"), "(absent)");
  // Extensions only: the extension entry fills its name.
  EXPECT_EQ(valueText(type(1), "KRBundleTypeName"), "by extension");
  EXPECT_EQ(valueText(type(1), "KRBundleTypeRole"), "(absent)");
  EXPECT_EQ(describe(KRArrayGetValueAtIndex(types, 2)), "not a document type");
  EXPECT_EQ(KRDictionaryGetCount(type(3)), 1) << "no merge entry claims public.image";

  // Merge entries never make document types.
  Ref<KRMutableDictionaryRef> none = mutableInfo("<key>KRBundleIdentifier</key><string>com.example.nodocs</string>");
  exceptions_->applyToInfoDictionary(none);
  EXPECT_EQ(valueText(none, "KRBundleDocumentTypes"), "(absent)");
}

TEST(ExceptionsFlags, EveryKindOfOverrideDictionary) {
  // Flags come in pairs, one bit for given and the next for the value: SoftCapable false gives 0x1
  // and true gives 0x3. The pairs for hard capable, soft value and hard value start at 0x4, 0x10
  // and 0x40. HardImmutable is a single bit, 0x100, so false leaves nothing behind. All set to
  // true: 0x3 + 0xC + 0x30 + 0xC0 + 0x100 = 0x1FF.
  const struct {
    const char* what;
    const char* entry;  // the override dictionary's body
    // The version to look up. Both ends of a range count, so 1.0 and 2.0 match while 0.9 and 2.0.1
    // do not, and version 0 matches no range even with a low bound of 0. A list and a range are
    // alternatives: 1.9 is not listed but passes by HighVersion 2.
    const char* version;
    uint32_t flags;
  } cases[] = {
      {"no keys: every version, no flags", "", "7.0", 0},
      {"soft capable", "<key>SoftCapable</key><false/>", "1.0", 0x1},
      {"hard capable", "<key>HardCapable</key><integer>2</integer>", "1.0", 0xC},
      {"soft value", "<key>SoftValue</key><true/>", "1.0", 0x30},
      {"a soft value that is no number is passed over", "<key>SoftValue</key><string>yes</string><key>SoftDisabled</key><true/>", "1.0", 0x30},
      {"soft magnified last", "<key>SoftMagnified</key><false/>", "1.0", 0x10},
      {"hard value", "<key>HardValue</key><true/>", "1.0", 0xC0},
      {"hard disabled", "<key>HardDisabled</key><false/>", "1.0", 0x40},
      {"hard immutable", "<key>HardImmutable</key><true/>", "1.0", 0x100},
      {"hard immutable false", "<key>HardImmutable</key><false/>", "1.0", 0},
      {"everything", "<key>SoftCapable</key><true/><key>HardCapable</key><true/><key>SoftValue</key><true/>"
                     "<key>HardValue</key><true/><key>HardImmutable</key><true/>", "1.0", 0x1FF},
      {"range, low end", "<key>LowVersion</key><string>1.0</string><key>HighVersion</key><string>2.0</string><key>HardValue</key><true/>", "1.0", 0xC0},
      {"range, middle", "<key>LowVersion</key><string>1.0</string><key>HighVersion</key><string>2.0</string><key>HardValue</key><true/>", "1.5", 0xC0},
      {"range, high end", "<key>LowVersion</key><string>1.0</string><key>HighVersion</key><string>2.0</string><key>HardValue</key><true/>", "2.0", 0xC0},
      {"range, below", "<key>LowVersion</key><string>1.0</string><key>HighVersion</key><string>2.0</string><key>HardValue</key><true/>", "0.9", 0},
      {"range, above", "<key>LowVersion</key><string>1.0</string><key>HighVersion</key><string>2.0</string><key>HardValue</key><true/>", "2.0.1", 0},
      {"range, version 0", "<key>LowVersion</key><string>0</string><key>HardValue</key><true/>", "0", 0},
      {"low bound alone", "<key>LowVersion</key><string>3</string><key>HardValue</key><true/>", "9", 0xC0},
      {"a bound of no string's class is absent", "<key>LowVersion</key><integer>3</integer><key>HardValue</key><true/>", "1", 0xC0},
      {"listed version", "<key>Versions</key><array><string>1.2</string><string>1.3</string></array><key>HardValue</key><true/>", "1.3", 0xC0},
      {"unlisted version", "<key>Versions</key><array><string>1.2</string></array><key>HardValue</key><true/>", "1.3", 0},
      {"list and range", "<key>Versions</key><array><string>1.2</string></array><key>HighVersion</key><string>2</string><key>HardValue</key><true/>", "1.9", 0xC0},
      {"elements that are no strings never match", "<key>Versions</key><array><integer>1</integer></array><key>HardValue</key><true/>", "1", 0},
      {"this platform", "<key>Platform</key><string>x86_64</string><key>HardValue</key><true/>", "1", 0xC0},
      {"another platform", "<key>Platform</key><array><string>arm64</string></array><key>HardValue</key><true/>", "1", 0},
      {"all platforms but this", "<key>PlatformExcept</key><array><string>x86_64</string></array><key>HardValue</key><true/>", "1", 0},
      {"16K pages are not this machine's", "<key>Platform</key><string>arm64-16k</string><key>HardValue</key><true/>", "1", 0},
  };
  // One folder serves all cases. The file is rewritten in every pass and read by a new object, so
  // nothing carries over from the case before.
  testsupport::TempDir dir;
  const PrefsCapabilityInfo* gameMode = row("gameModeOverrides");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / "Exceptions.plist";
    // The array starts with a plain string in every case, so each expected result also depends on
    // elements that are not dictionaries being stepped over.
    writeFile(file, xmlPlist(std::string("<key>gameModeOverrides</key><dict><key>com.example.app</key><array>"
                                         "<string>skipped</string><dict>") +
                             c.entry + "</dict></array></dict>"));
    Ref<_QBExceptions> exceptions = _QBExceptions::_initWithFiles({file.string()}, machine("x86_64"));
    Ref<KRDictionaryRef> chosen;
    // Asked through both overloads, with a string object and with a string_view. They must agree,
    // and only the first is asked here for the dictionary that was chosen.
    EXPECT_EQ(exceptions->overrideFlagsForCapability(gameMode, KRSTR("com.example.app"), version(c.version), &chosen),
              c.flags);
    EXPECT_EQ(exceptions->overrideFlagsForCapability(gameMode, std::string_view("com.example.app"), version(c.version)),
              c.flags);
    // A dictionary was chosen exactly when the version matched.
    const bool matched = exceptions->versionMatchesOverrideVersion(
        version(c.version), dictionary(xmlPlist(c.entry)).get());
    // Flags of 0 do not mean that nothing was chosen: an empty dictionary, or HardImmutable false,
    // matches and still gives 0. A caller that needs the difference has to look at chosen.
    EXPECT_EQ(bool(chosen), matched);
    // Other rows and identifiers see nothing.
    EXPECT_EQ(exceptions->overrideFlagsForCapability(row("DozeguardOverrides"), KRSTR("com.example.app"), version(c.version)), 0u);
    EXPECT_EQ(exceptions->overrideFlagsForCapability(gameMode, KRSTR("com.example.other"), version(c.version)), 0u);
    // A null identifier is accepted and has no overrides.
    EXPECT_EQ(exceptions->overrideFlagsForCapability(gameMode, nullptr, version(c.version)), 0u);
  }
}

TEST(ExceptionsFlags, A16KPageMachineMatchesBothNames) {
  testsupport::TempDir dir;
  writeFile(dir.path() / "E.plist",
            xmlPlist("<key>gameModeOverrides</key><dict><key>com.example.app</key><array>"
                     "<dict><key>Platform</key><string>arm64-16k</string><key>HardValue</key><true/></dict>"
                     "</array></dict>"));
  // The same file and architecture name go into both objects, and just the page-size flag differs,
  // so the change from 0xC0 to 0 comes from that flag alone.
  const std::vector<std::string> files = {(dir.path() / "E.plist").string()};
  EXPECT_EQ(_QBExceptions::_initWithFiles(files, machine("arm64", true))
                ->overrideFlagsForCapability(row("gameModeOverrides"), KRSTR("com.example.app"), version("1")),
            0xC0u);
  EXPECT_EQ(_QBExceptions::_initWithFiles(files, machine("arm64", false))
                ->overrideFlagsForCapability(row("gameModeOverrides"), KRSTR("com.example.app"), version("1")),
            0u);
}

TEST_F(ExceptionsTest, LaterFilesReplaceCapabilityEntriesAndBadSectionsAreAbsent) {
  // The second file's dozeguard entry replaced the first's.
  EXPECT_EQ(exceptions_->overrideFlagsForCapability(row("DozeguardOverrides"), KRSTR("com.example.replaced"), version("1")),
            0x3u);
  // A section that is no dictionary gives nothing.
  EXPECT_EQ(exceptions_->overrideFlagsForCapability(row("eGPUOverrides"), KRSTR("com.example.replaced"), version("1")), 0u);
  // The malformed section is left out of the collected overrides altogether, so readers of
  // capabilityOverrides() do not meet a value of the wrong class there.
  EXPECT_FALSE(KRDictionaryContainsKey(exceptions_->capabilityOverrides(), KRSTR("eGPUOverrides")));
  // Launch overrides are the row without a capability byte.
  Ref<KRDictionaryRef> chosen;
  // 0xC0 is a hard value given and true. The chosen dictionary is handed out as well, because it
  // has keys that no flag can express, such as the one read next.
  EXPECT_EQ(exceptions_->launchOverrideFlagsWithBundleIdentifier(KRSTR("com.example.blocked"), version("1.5"), &chosen),
            0xC0u);
  EXPECT_EQ(valueText(chosen, "WickmartIdentifier"), "id123456");
}

TEST(ExceptionsFiles, UnreadableFilesContributeNothingAndAreLogged) {
  testsupport::TempDir dir;
  writeFile(dir.path() / "damaged.plist", "<plist><dict><key>");
  writeFile(dir.path() / "array.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  // Has to exist before the object is made, since the messages are logged while the files load.
  // The level is lowered to Info so that the less severe ones are captured too.
  Log::CaptureSink sink(Log::Level::Info);
  // The order is part of the test: a missing file is reported when it comes first, and the second
  // missing one further on is not. The one readable file comes last, after three different
  // failures and a silent one.
  Ref<_QBExceptions> none = _QBExceptions::_initWithFiles(
      {(dir.path() / "missing.plist").string(), (dir.path() / "damaged.plist").string(),
       (dir.path() / "array.plist").string(), (dir.path() / "missing-too.plist").string(),
       (kFixtures / "AppExceptions.plist").string()},
      machine("x86_64"));
  std::vector<std::string> texts = sink.texts();
  // Compares beginnings, because some messages end in details that vary, such as the error.
  auto has = [&](const std::string& prefix) {
    for (const std::string& t : texts)
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("Can't read exceptions file data error ")) << "the first file is missing";
  EXPECT_TRUE(has("Can't parse exceptions data, path " + (dir.path() / "damaged.plist").string()));
  EXPECT_TRUE(has("Exceptions plist not a dictionary, is a RZArray, path " + (dir.path() / "array.plist").string()));
  // Reported per section and not per file. The one file that loaded provides Additions but not
  // these two, so those are the ones named.
  EXPECT_TRUE(has("Unable to load Info.plist exceptions (Overrides)"));
  EXPECT_TRUE(has("Unable to load Info.plist exceptions (LaunchOverrides)"));
  EXPECT_FALSE(has("Unable to load Info.plist exceptions (Additions)")) << "the last file still loaded";
  // Both missing files would give this text, so counting it, and not just finding it, shows that
  // the second was passed over in silence.
  int reads = 0;
  for (const std::string& t : texts) reads += t.rfind("Can't read exceptions file", 0) == 0;
  EXPECT_EQ(reads, 1) << "later missing files are silent";
  Ref<KRMutableDictionaryRef> info = mutableInfo("<key>KRBundleIdentifier</key><string>com.example.replaced</string>");
  // The failures before it did not stop the last file from taking effect.
  none->applyToInfoDictionary(info);
  EXPECT_EQ(valueText(info, "FromAppExceptions"), "2");
}

// ---- The shared object -------------------------------------------------------------------

class SharedExceptionsTest : public ::testing::Test {
 protected:
  // Builds the folder tree in which the shared object looks for its three files below QB_ROOT. The
  // variable is already set, as rootEnv_ is a member and is constructed before SetUp() runs.
  void SetUp() override {
    const fs::path pellmark = root_.path() / "System/Library/Stratabase/Pellmark.bundle/Contents";
    fs::create_directories(pellmark / "Resources");
    fs::copy_file(kFixtures / "Resources.plist", pellmark / "Resources/Exceptions.plist");
    fs::create_directories(pellmark / "Library/AppExceptions.bundle");
    fs::copy_file(kFixtures / "AppExceptions.plist", pellmark / "Library/AppExceptions.bundle/Exceptions.plist");
    // This bundle keeps its file under Contents/Resources, whereas AppExceptions.bundle above has
    // it at the top level, so both layouts must be found.
    fs::create_directories(pellmark / "Library/InternalAppExceptions.bundle/Contents/Resources");
    fs::copy_file(kFixtures / "InternalAppExceptions.plist",
                  pellmark / "Library/InternalAppExceptions.bundle/Contents/Resources/Exceptions.plist");
    // Comes after the files are in place. An instance loaded earlier from elsewhere would
    // otherwise go on being used.
    _QBExceptions::invalidateSharedInstance();
  }
  void TearDown() override {
    // A test may have changed the timeout, which is process-wide. The instance is dropped as well,
    // since the folder it was loaded from is about to be removed.
    _QBExceptions::setTimeoutForTesting(10);
    _QBExceptions::invalidateSharedInstance();
  }
  // Must stay ahead of rootEnv_, whose initialiser reads its path. Members are destroyed in
  // reverse, so the variable is put back before the folder disappears.
  testsupport::TempDir root_;
  testsupport::ScopedEnv rootEnv_{"QB_ROOT", root_.path().c_str()};
};

TEST_F(SharedExceptionsTest, TheExportedFunctionsReadTheLaunchOverrides) {
  // The results below assume that the internal file is read, and exceptionsFiles() leaves it out
  // where internally blocked apps are allowed. On such a machine the test stops here.
  ASSERT_FALSE(_QBExceptions::allowInternallyBlockedApps()) << "no root-owned global preferences allow it here";
  const struct {
    const char* identifier;
    const char* version;
    // The function's return value: whether there is store information. It is separate from
    // blocked, as version 3.0 shows, which has an identifier but is not blocked.
    bool storeInfo;
    const char* storeIdentifier;
    bool free;
    bool blocked;
  } cases[] = {
      {"com.example.blocked", "1.5", true, "id123456", true, true},
      {"com.example.blocked", "3.0", true, "id654321", false, false},  // "free" of no number's class is false
      {"com.example.blocked", "4.0", false, "(none)", false, false},   // a soft value is no statement
      {"com.example.blocked", "2.5", false, "(none)", false, false},
      {"com.example.other", "1.5", false, "(none)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.identifier) + " " + c.version);
    // Both outputs start with values that no case without store information may end with. The
    // function therefore has to overwrite them even when it returns false.
    KRStringRef store = KRSTR("stale");
    Boolean free = true;
    EXPECT_EQ(_QBExceptionsGetWickmartInfoForBundleIdentifier(kr::makeString(c.identifier).get(), &store, &free,
                                                              version(c.version)),
              c.storeInfo);
    // The string comes back as a reference the caller owns, so adopt() takes it over and releases
    // it at the end of the pass. Null is allowed and means none.
    Ref<KRStringRef> owned = kr::adopt(store);
    EXPECT_EQ(owned ? describe(owned.get()) : "(none)", c.storeIdentifier);
    EXPECT_EQ(bool(free), c.free);
    EXPECT_EQ(bool(_QBExceptionsIsBundleIdentifierInternallyBlocked(kr::makeString(c.identifier).get(), version(c.version))),
              c.blocked);
  }
  // Null is accepted for the identifier and for both outputs, and the answer is false.
  EXPECT_FALSE(_QBExceptionsGetWickmartInfoForBundleIdentifier(nullptr, nullptr, nullptr, version("1.5")));
  EXPECT_FALSE(_QBExceptionsIsBundleIdentifierInternallyBlocked(nullptr, version("1.5")));
}

TEST_F(SharedExceptionsTest, TheSharedObjectIsDroppedAfterItsLastUseAndOnConfigurationChanges) {
  // The drop waits for the timeout after the last use, plus up to the
  // timer's second of leeway.
  _QBExceptions::setTimeoutForTesting(0.5);
  Log::CaptureSink sink;
  // Keeping this reference also keeps the object's address taken, so a later instance cannot land
  // on it and the pointer comparisons stay meaningful.
  Ref<_QBExceptions> first = _QBExceptions::sharedInstance();
  // Four waits of 250 ms add up to 1 s, twice the timeout. A timer that ran from the load and not
  // from the last use would have dropped the object during the loop.
  for (int i = 0; i < 4; ++i) {
    // Uses spaced by half the timeout: the spacing is what is tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(_QBExceptions::sharedInstance().get(), first.get()) << "used again before the timeout: kept";
  }
  // Asking for the instance is a use, so the drop is seen in its log line.
  EXPECT_TRUE(qbtest::waitUntil([&] { return qbtest::logged(sink, "QBExceptions shared instance invalidated for timeout."); }))
      << "the timer drops the unused instance";
  Ref<_QBExceptions> second = _QBExceptions::sharedInstance();
  EXPECT_NE(second.get(), first.get()) << "unused for longer than the timeout: loaded again";
  // Dropping lets go of the shared reference only. The old object can still be read through first
  // and holds the same entries as the new one.
  EXPECT_EQ(valueText(first->additions(), "com.example.replaced"), valueText(second->additions(), "com.example.replaced"))
      << "a holder keeps its consistent view";

  // Sixty seconds keeps the timer out of this part, so that the drop can be put down to the
  // notification.
  _QBExceptions::setTimeoutForTesting(60);
  Ref<_QBExceptions> third = _QBExceptions::sharedInstance();
  Quaybell::notifyd::NotifyToken::Post(KRSTR("com.orvane.Quaybell.SystemConfigurationChange"));
  // Polling the instance is fine this time: a use puts off the timer but does not hold back the
  // notification. third keeps the old address taken, so a different pointer means a newly loaded
  // object.
  EXPECT_TRUE(qbtest::waitUntil([&] { return _QBExceptions::sharedInstance().get() != third.get(); })) << "the configuration change drops it";
}

TEST(ExceptionsInternalBlocklist, OnlyTheRootOwnedGlobalPreferencesMayTurnItOff) {
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string allow = xmlPlist("<key>QBAllowInternallyBlockedApps</key><true/>");
  const fs::path file = dir.path() / ".GlobalPreferences.plist";
  const struct {
    const char* what;
    std::string contents;
    mode_t mode;
    // Hands the finished file to user and group 65534. Its contents and mode are those of the
    // first, allowed case, so the owner alone makes the difference.
    bool asOtherUser;
    bool allowed;
  } cases[] = {
      {"root's, true", allow, 0644, false, true},
      {"root's, the number 1", xmlPlist("<key>QBAllowInternallyBlockedApps</key><integer>1</integer>"), 0644, false, true},
      {"root's, false", xmlPlist("<key>QBAllowInternallyBlockedApps</key><false/>"), 0644, false, false},
      {"root's, a string", xmlPlist("<key>QBAllowInternallyBlockedApps</key><string>YES</string>"), 0644, false, false},
      {"root's, absent", xmlPlist(""), 0644, false, false},
      {"writable by the group", allow, 0664, false, false},
      {"writable by others", allow, 0646, false, false},
      {"a user's own", allow, 0644, true, false},
  };
  // Without root the files would belong to the user running the tests and the allowed cases could
  // not hold. Skipping leaves the function, so the link and file-list checks further down are not
  // run either.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root's and another user's files";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Overwriting a file keeps its owner, so the old one is removed first and each case starts
    // with a file that belongs to root.
    fs::remove(file);
    writeFile(file, c.contents, c.mode);
    if (c.asOtherUser) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    // The path is passed in and read on each call, so the change made by a case shows at once.
    EXPECT_EQ(_QBExceptions::allowInternallyBlockedAppsFromFile(file.string()), c.allowed);
  }
  fs::remove(file);
  // The link is made before its target exists, which is allowed. The target then gets contents
  // that are accepted in a regular file of root's, so the refusal comes from the link.
  fs::create_symlink(dir.path() / "elsewhere.plist", file);
  writeFile(dir.path() / "elsewhere.plist", allow);
  EXPECT_FALSE(_QBExceptions::allowInternallyBlockedAppsFromFile(file.string())) << "a link is not followed";
  // A missing file means not allowed, so the internal blocklist stays in force by default.
  EXPECT_FALSE(_QBExceptions::allowInternallyBlockedAppsFromFile((dir.path() / "missing").string()));
  // Read once, it decides whether the internal blocklist is read.
  EXPECT_EQ(_QBExceptions::exceptionsFiles(true).size(), 2u);
  // Not allowed adds the third file, the internal blocklist. The two others are read in either
  // case.
  EXPECT_EQ(_QBExceptions::exceptionsFiles(false).size(), 3u);
}

}  // namespace
