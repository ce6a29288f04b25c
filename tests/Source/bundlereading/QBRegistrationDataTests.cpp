// Registration data of bundles, wrappers, single files and system
// libraries: the dictionaries of fixture bundles against golden files,
// reserved keys a bundle cannot forge, items outside a bundle skipped,
// container folders refused, the request's fields, the wrapper fix-ups and
// the legacy-localization rule.
#include "bundlereading/QBRegistrationData.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRXattr.h"
#include "Log/Sink.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/System/ResourceForkBuilder.h"
#include "Quaybell/tables/QBInit.h"
#include "Support/LogCapture.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/settings/QBArchitecturePreference.h"
#include "Source/tables/ScopedHooks.h"
#include "Support/BundleFixture.h"
#include "Support/BundleFixtureValues.h"
#include "Support/ExecutableImages.h"
#include "BundleReadingTestSupport.h"
#include "Support/GoldenFile.h"
#include "base/QBSliceInfo.h"
#include "bundlereading/QBBundleProvider.h"
#include "bundlereading/QBRegistrationDataServices.h"
#include "tables/QBURLPropertyServices.h"
#include "registration/QBBundleReadingServices.h"
#include "RegistrationDataText.h"
#include "ServerRegistrationSupport.h"
#include "Quaybell/bundlereading/QBRegisteredUnitsDump.h"
#include "Source/tables/DumpText.h"
#include <regex>
#include "VXStore/VXStoreTable.h"
#include "tables/QBBundleTable.h"

namespace {

namespace fs = std::filesystem;
using qbtest::BundleFixture;
using qbtest::plistArray;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistString;
using qbtest::textOf;

// The bytes are fixed, so every fixture built from it has the same executable on each run and
// golden texts stay stable. A std::string is returned so that a caller can append to it, as the
// tampered bundle does to change a file after signing.
std::string x86Executable() {
  return qbtest::images::elf(62, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
}

// The defaults give an ordinary bundle registration with no option set, so a test must pass the
// trusted option itself when it wants it. Tests of other actions take a request from here and
// overwrite the action before reading anything.
kr::Ref<QBRegistrationInfo> bundleRequest(uint32_t bundleClass = 2, uint32_t options = 0) {
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->action = kQBRegistrationActionRegisterBundle;
  request->bundleClass = bundleClass;
  request->options = options;
  return request;
}

// The result is a plain pointer into the dictionary, so the caller's reference must outlive it. A
// null dictionary answers null just as a missing key does, which means a check that a key is
// absent says something only after the dictionary itself has been asserted.
KRTypeRef valueOf(KRDictionaryRef dictionary, const char* key) {
  return dictionary ? KRDictionaryGetValue(dictionary, kr::makeString(key)) : nullptr;
}

// The plug-in groups handed on: "<skip-checks>: <identifiers>".
std::vector<std::string> pluginGroups(const _QBBundleProvider* provider, const QBRegistrationInfo* request,
                                      KRDictionaryRef installation) {
  // One entry is added for each call of the callback, so a comparison covers how plug-ins are
  // grouped and in which order the groups come, as well as which plug-ins are found.
  std::vector<std::string> groups;
  QBCollectPluginBundles(provider, request, installation, [&](KRArrayRef bundles, signed char skipChecks) {
    // std::to_string promotes the signed char to int, so a flag of 1 is written as the digit "1"
    // and not as the character with code 1. A group without bundles would be left as "0:" or "1:"
    // with nothing after the colon.
    std::string group = std::to_string(skipChecks) + ":";
    for (KRIndex i = 0; i < KRArrayGetCount(bundles); ++i)
      group += " " + textOf(KRBundleGetIdentifier(static_cast<KRBundleRef>(KRArrayGetValueAtIndex(bundles, i))));
    groups.push_back(group);
  });
  return groups;
}

// GoogleTest constructs a new fixture object for each test, so the folder and both sets of hooks
// start afresh every time and bundles of the same name in different tests do not meet.
class QBRegistrationDataTest : public ::testing::Test {
 protected:
  // Its path differs from run to run, so texts compared with golden files have to pass through the
  // normaliser, which puts <TMP> in its place.
  testsupport::TempDir dir;
  // Localized strings come from the least form and every version passes,
  // whatever else is linked.
  qbtest::ScopedHooks<Quaybell::URLPropertyServices> leastLocalizer{Quaybell::URLPropertyServices{}};
  // A test that wants other answers installs its own ScopedHooks as a local variable on top of
  // these. The local is destroyed before the fixture's members, so the two sets are undone in
  // reverse order.
  qbtest::ScopedHooks<Quaybell::RegistrationDataServices> leastLaunching{Quaybell::RegistrationDataServices{}};

  // An application: executable, PkgInfo, an icon, a document type and a URL
  // type with icons, and InfoPlist.strings in three localizations.
  BundleFixture makeApp(const std::string& name, qbtest::PlistEntries extra = {}, const fs::path& root = {}) {
    // A root other than the test's folder lets two bundles share one name, and with it one
    // identifier and one executable name, while they stay apart on disk.
    BundleFixture app((root.empty() ? dir.path() : root) / (name + ".app"));
    // The name drives the identifier and the executable: "Plain" gives com.example.Plain and an
    // executable called Plain. The icon "Absent" is named here but not written among the resources
    // below, so each application made this way carries one icon reference that leads nowhere; the
    // icon warning test depends on it.
    qbtest::PlistEntries entries = {
        {"KRBundleIdentifier", plistString("com.example." + name)},
        {"KRBundleExecutable", plistString(name)},
        {"KRBundleVersion", plistString("12.1")},
        {"KRBundlePackageType", plistString("APPL")},
        {"KRBundleIconFile", plistString("AppIcon")},
        {"KRBundleDocumentTypes",
         plistArray({plistDict({{"KRBundleTypeName", plistString("Note")},
                                {"KRBundleTypeIconFile", plistString("Note.icns")}}),
                     plistDict({{"KRBundleTypeName", plistString("Missing icon")},
                                {"KRBundleTypeIconFile", plistString("Absent")}})})},
        {"KRBundleURLTypes", plistArray({plistDict({{"KRBundleURLName", plistString("Scheme")},
                                                    {"KRBundleURLIconFile", plistString("Note.icns")}})})},
    };
    for (auto& entry : extra) {  // an extra entry replaces the standard one of its key
      // Erasing before appending keeps one entry per key. With an extra KRBundleIconFile of 7, the
      // string "AppIcon" goes and the integer takes its place; a key without a standard entry
      // erases nothing and is simply added. The comparison must come before the move below, which
      // empties the entry.
      std::erase_if(entries, [&](const auto& standard) { return standard.first == entry.first; });
      entries.push_back(std::move(entry));
    }
    // The French strings also hold "Count", whose value is an array, so reading the localizations
    // meets a value that is not a string next to a valid display name.
    app.info(entries)
        .pkgInfo("APPLEXMP")
        .executable(name, x86Executable())
        .resource("AppIcon.icns", "icon")
        .resource("Note.icns", "icon")
        .resource("en.lproj/InfoPlist.strings", "\"KRBundleDisplayName\" = \"Notes\";\n")
        .resource("de.lproj/InfoPlist.strings", "\"KRBundleDisplayName\" = \"Notizen\";\n")
        .resource("fr.lproj/InfoPlist.strings", "\"KRBundleDisplayName\" = \"Notes FR\"; \"Count\" = (1);\n");
    return app;
  }

  kr::Ref<KRDictionaryRef> registrationData(const fs::path& path, bool directory, QBRegistrationInfo* request,
                                            KRDictionaryRef installation = nullptr,
                                            kr::Ref<KRArrayRef>* children = nullptr) {
    // The directory flag goes into the URL and must agree with what is on disk: true for bundles,
    // false for single files and for an executable read on its own. When children is given, it
    // receives the child list by way of the pointer.
    return _QBCreateRegistrationData(nullptr, request, qbtest::fixtureURL(path, directory), installation, children);
  }

  // The fixture bundle kinds, each made on demand under the test's folder;
  // signing asks for the trust store the caller set up.
  struct FixtureBundle {
    // Serves as the trace label and as the middle part of the golden file names, so renaming a
    // fixture means renaming its "RegistrationData-" and "RegisteredUnits-" files too.
    const char* name;
    // Runs once per use, after the list has been built, so a loop that skips a fixture also skips
    // its work on disk. The bundle exists only once this has been called.
    std::function<fs::path()> make;
    bool directory = true;
    uint32_t options = 0;
    // Empty means that a null installation dictionary is passed, not an empty one.
    qbtest::PlistEntries installation;  // the installation dictionary, when any
  };
  // The makers capture by reference and run after this function has returned. The trust store must
  // therefore be an object of the caller that outlives the returned list, and the fixture object
  // must still exist. The fixtures use different file names, so all of them can stand in one
  // folder at the same time.
  std::vector<FixtureBundle> fixtureBundles(signtest::TestTrustStore& trust) {
    return {
        {"plain", [&] { return makeApp("Plain").path(); }},
        {"plugins-library",
         [&] {
           // The suite spreads its items over the places that are searched separately: one plug-in
           // through plugIn, one through extension, an extension-point file, and two library
           // items, of which the preview generator also exports a type.
           BundleFixture app = makeApp("Suite");
           // Both extensions need the same nested shape, and differ in their identifier and in the
           // extension point they name.
           const auto extension = [](const char* identifier, const char* point) {
             return qbtest::PlistEntries{
                 {"KRBundleIdentifier", plistString(identifier)},
                 {"RZExtension", plistDict({{"RZExtensionPointIdentifier", plistString(point)},
                                            {"RZExtensionAttributes", plistDict({})}})}};
           };
           app.plugIn("Share.appex").info(extension("com.example.Suite.Share", "com.example.share-point"));
           app.extension("Widget.appex").info(extension("com.example.Suite.Widget", "com.example.widget-point"));
           // Whether this file shows up in the dictionary depends on the feature flag, so a test
           // comparing against golden files has to set the flag before it reads the suite.
           app.file("Extensions/Points.appexpt", "points");
           app.libraryItem("Peekly", "Preview.zygenerator")
               .info({{"KRBundleIdentifier", plistString("com.example.Suite.Preview")},
                      {"JWExportedTypeDeclarations",
                       plistArray({plistDict({{"JWTypeIdentifier", plistString("com.example.suite.note")}})})}});
           app.libraryItem("LoginItems", "Helper.app")
               .info({{"KRBundleIdentifier", plistString("com.example.Suite.Helper")}});
           return app.path();
         }},
        {"wrapper",
         [&] {
           // The outer folder is given no Info.plist here; identifier, executable and icon belong
           // to the inner bundle. What the dictionary says about them must come from inside, with
           // paths led through the wrapper.
           BundleFixture wrapper(dir.path() / "Wrapper.app");
           BundleFixture inner = wrapper.wrapped("Inner.app");
           inner.info({{"KRBundleIdentifier", plistString("com.example.Inner")},
                       {"KRBundleExecutable", plistString("Inner")},
                       {"KRBundleIconFile", plistString("AppIcon.icns")}})
               .executable("Inner", x86Executable())
               .resource("AppIcon.icns", "icon");
           return wrapper.path();
         }},
        {"single-file",
         [&] {
           // Mode 0755 makes the file executable. It is no folder, hence the false after the
           // maker, which later selects a file URL and leaves the directory flag off the node.
           qbtest::writeFixtureFile(dir.path() / "tool", x86Executable(), 0755);
           return dir.path() / "tool";
         },
         false},
        {"template",
         [&] {
           return makeApp("Template", {{"QBTemplateApplication", plistBool(true)},
                                       {"QBTemplateApplicationParameters",
                                        plistDict({{"KRBundleIdentifier", plistString("com.example.Made")}})}})
               .path();
         }},
        {"placeholder", [&] { return makeApp("Placeholder").path(); }, true, 0,
         {{"IsPlaceholder", plistBool(true)}}},
        {"signed",
         [&] {
           BundleFixture app = makeApp("Signed");
           // EXPECT and not ASSERT, because ASSERT returns without a value and the lambda has to
           // return a path. If signing fails the test is marked as failed, yet goes on with the
           // bundle as it is.
           EXPECT_EQ(signtest::sign(app.path(), trust.trusted.privateKeyPEM, "TEAM000001"), 0);
           return app.path();
         }},
        {"tampered",
         [&] {
           // The order matters: the bundle is signed first and its executable replaced afterwards,
           // so the signature was made for other bytes than those now on disk. The other way round
           // it would just be a second signed bundle.
           BundleFixture app = makeApp("Tampered");
           EXPECT_EQ(signtest::sign(app.path(), trust.trusted.privateKeyPEM, "TEAM000001"), 0);
           app.executable("Tampered", x86Executable() + "changed");
           return app.path();
         }},
    };
  }

  // Registers the registration dictionary of the bundle at path into the
  // server's database as the daemon does (trusted): the unit, or 0 with
  // the reason in *why.
  uint32_t registerFixture(qbtest::ServerDatabase& server, const fs::path& path, bool directory, uint32_t options,
                           const qbtest::PlistEntries& installation, std::string* why) {
    // One dictionary serves both steps: it is read while the registration data is made and handed
    // over again when the item is registered, so both see the same installation.
    kr::Ref<KRDictionaryRef> install = installation.empty() ? nullptr : qbtest::parsePlist(plistDict(installation));
    kr::Ref<QBRegistrationInfo> request = bundleRequest(2, kQBRegisterTrusted | options);
    request->containerUnit = server.container();  // before the data, which copies the request for a wrapper
    kr::Ref<KRDictionaryRef> data = registrationData(path, directory, request.get(), install);
    if (!data) {
      *why = "(no registration dictionary)\n";
      // Zero stands for "no unit", and the reason is left in *why. Each reason begins with "(",
      // which a caller can use to tell it from a real dump.
      return 0;
    }
    // A node that cannot be made leaves the bookmark null, and the registration is still called
    // with that null; its status then decides the outcome here.
    kr::Ref<FSNode> node =
        FSNode::nodeWithPath(kr::makeString(path.string()).get(), directory ? kFSNodeFlagIsDirectory : FSNodeFlags(0), nullptr);
    kr::Ref<KRDataRef> bookmark = node ? FSNodeBookmarks::bookmarkDataRelativeToNode(*node, nullptr, nullptr) : nullptr;
    uint32_t unit = 0;
    const OSStatus status = _QBServerItemInfoRegistration(server.context(), request.get(), bookmark.get(), data.get(),
                                                          install.get(), &unit, nullptr, nullptr, nullptr);
    // The reason is written on failure alone, so a caller should look at *why only when the unit
    // is 0. On success the string keeps whatever it held.
    if (status != 0) *why = "(registration failed: " + std::to_string(status) + ")\n";
    return status == 0 ? unit : 0;
  }

  // What the database holds for the bundle at path once registered, as the
  // dump writer prints it, with the bundle's folder as <TMP>, times as
  // <DATE>, UUIDs (plug-ins' are made from their paths) as <UUID> and file
  // numbers as <INODE>.
  std::string registeredUnitsText(const fs::path& path, bool directory, const fs::path& folder, uint32_t options = 0,
                                  const qbtest::PlistEntries& installation = {}) {
    // Each call works on a database of its own, so units registered by an earlier call cannot
    // appear in the text, and the texts of two bundles can be compared with each other directly.
    qbtest::ServerDatabase server;
    std::string why;
    const uint32_t unit = registerFixture(server, path, directory, options, installation, &why);
    // The reason takes the place of the dump, so a failed registration shows up as a readable
    // difference in the comparison.
    if (!unit) return why;
    tablestest::Dump dump(server.db());
    if (!_QBBundleDisplayWithRegisteredUnits(&dump.context, unit, dump.writer)) return "(no bundle unit)\n";
    // With multiline, ^ and $ match at every line and not just at the ends of the whole text. The
    // outer group keeps the label and its spaces: "exec inode: 4711" becomes "exec inode:
    // <INODE>", and "inode: 12" becomes "inode: <INODE>".
    static const std::regex inode("^((exec )?inode: +)[0-9]+$", std::regex::multiline);
    const std::string text = std::regex_replace(std::string(dump.text->utf8()), inode, "$1<INODE>");
    // The folder comes from the caller and is not always the test's own. Bundles made under two
    // different roots thus give the same <TMP> paths, which the comparison of the honest and the
    // forged bundle needs.
    return qbtest::Normaliser().temporaryFolder(folder.string()).dates().uuids()(text);
  }

  // The dictionary is compared as text, with one golden file per name: "plain" is held against
  // RegistrationData-plain.txt.
  void expectGolden(KRDictionaryRef data, const std::string& name) {
    qbtest::expectMatchesGolden(qbtest::registrationDataText(data), "RegistrationData-" + name + ".txt",
                                qbtest::Normaliser().temporaryFolder(dir.path().string()));
  }
};

TEST_F(QBRegistrationDataTest, FixtureBundlesGiveTheirGoldenDictionaries) {
  signtest::TestTrustStore trust;
  // Extension-point files are collected only where declaring them is allowed.
  testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", "Annexory/allows_unentitled_app_extension_point_declaration");
  // The trace names the fixture in each failure message. A fixture without any dictionary ends the
  // whole test at the assertion below, so those after it are not tried.
  for (const FixtureBundle& c : fixtureBundles(trust)) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    kr::Ref<QBRegistrationInfo> request = bundleRequest(2, c.options);
    // Stays a null reference unless the fixture brings an installation; of those listed, only the
    // placeholder does.
    kr::Ref<KRDictionaryRef> installation;
    if (!c.installation.empty()) installation = qbtest::parsePlist(plistDict(c.installation));
    kr::Ref<KRDictionaryRef> data = registrationData(path, c.directory, request.get(), installation);
    ASSERT_TRUE(data);
    expectGolden(data, c.name);
  }
}

// A registration resolves each path once (a RealPathScope, as seeding and
// the modify service read bundles): every fixture bundle, and one reached
// through a linked folder, gives the dictionary and request facts that
// resolving every path anew gives.
TEST_F(QBRegistrationDataTest, ResolvingEachPathOnceGivesTheSameDictionaries) {
  signtest::TestTrustStore trust;
  testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", "Annexory/allows_unentitled_app_extension_point_declaration");
  std::vector<FixtureBundle> bundles = fixtureBundles(trust);
  // The bundle is made under "real" but handed on as via/Linked.app, so the path given and the
  // path it resolves to differ. That is the case in which a remembered resolution could give
  // something other than a new one.
  bundles.push_back({"through a linked folder", [this] {
                       const fs::path real = dir.path() / "real";
                       fs::create_directories(real);
                       makeApp("Linked", {}, real);
                       fs::create_directory_symlink(real, dir.path() / "via");
                       return dir.path() / "via" / "Linked.app";
                     }});
  for (const FixtureBundle& c : bundles) {
    SCOPED_TRACE(c.name);
    // Made once and read twice. Making it again for the second reading would give new files with
    // other inodes and dates, and the request facts compared below would differ for that reason
    // alone.
    const fs::path path = c.make();
    kr::Ref<KRDictionaryRef> installation;
    if (!c.installation.empty()) installation = qbtest::parsePlist(plistDict(c.installation));
    // Two requests are needed because reading writes into the request: options, the executable's
    // inode and its date. With a shared one, the second reading would start from the results of
    // the first.
    kr::Ref<QBRegistrationInfo> anew = bundleRequest(2, c.options), once = bundleRequest(2, c.options);
    kr::Ref<KRArrayRef> anewChildren, onceChildren;
    kr::Ref<KRDictionaryRef> slow = registrationData(path, c.directory, anew.get(), installation, &anewChildren);
    kr::Ref<KRDictionaryRef> fast;
    {
      // The scope object has to be a named local; a temporary would end at the semicolon, before
      // the reading starts. The braces around it end the scope right after this one reading, so
      // the next fixture's slow reading again runs without it.
      const kr::paths::RealPathScope resolvedOnce;
      fast = registrationData(path, c.directory, once.get(), installation, &onceChildren);
    }
    ASSERT_TRUE(slow);
    ASSERT_TRUE(fast);
    EXPECT_EQ(qbtest::registrationDataText(fast), qbtest::registrationDataText(slow));
    EXPECT_EQ(once->options, anew->options);
    EXPECT_EQ(once->inoExec, anew->inoExec);
    EXPECT_EQ(once->executableModDate, anew->executableModDate);
    // The -1 keeps "no child list" apart from "an empty child list", which would otherwise both
    // count as 0.
    EXPECT_EQ(onceChildren ? KRArrayGetCount(onceChildren.get()) : -1,
              anewChildren ? KRArrayGetCount(anewChildren.get()) : -1);
  }
}

// What registration stores: the bundle unit and every unit registered for
// it (plug-ins, types, claims, services), field by field.
TEST_F(QBRegistrationDataTest, FixtureBundlesRegisterTheirGoldenUnits) {
  // Comes before the first database is made, so that whatever registration does with the notify
  // folder happens in this test's own.
  qbtest::useOwnNotifyFolder();
  signtest::TestTrustStore trust;
  testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", "Annexory/allows_unentitled_app_extension_point_declaration");
  for (const FixtureBundle& c : fixtureBundles(trust)) {
    // A single file has no bundle identifier to bind a unit under; what
    // its registration does is not compared here.
    if (c.name == std::string("single-file")) continue;
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    // The installation goes along as well, so the placeholder is stored as one and not as an
    // ordinary application.
    qbtest::expectMatchesGolden(registeredUnitsText(path, c.directory, dir.path(), c.options, c.installation),
                                std::string("RegisteredUnits-") + c.name + ".txt");
  }
}

// A number that is no bundle unit writes nothing; a unit the bundle lists
// but the database lost shows as a warning under its own separator.
TEST_F(QBRegistrationDataTest, TheUnitsDumpShowsWhatIsMissing) {
  qbtest::useOwnNotifyFolder();
  qbtest::ServerDatabase server;
  std::string why;
  // The application made here has a document claim to lose and a URL claim named "Scheme" to keep,
  // which the checks at the end rely on.
  const uint32_t unit = registerFixture(server, makeApp("Lossy").path(), true, 0, {}, &why);
  ASSERT_NE(unit, 0u) << why;
  {
    // This dump has its own block, and the later one starts with a new text. The check for an
    // empty text therefore speaks about the two refused calls and nothing else.
    tablestest::Dump dump(server.db());
    // The offset leads to a number that this small database has not given to a bundle. The next
    // check passes a valid unit without a context, so the refusal there is due to the context
    // alone.
    EXPECT_FALSE(_QBBundleDisplayWithRegisteredUnits(&dump.context, unit + 0x1000, dump.writer));
    EXPECT_FALSE(_QBBundleDisplayWithRegisteredUnits(nullptr, unit, dump.writer));
    EXPECT_EQ(std::string(dump.text->utf8()), "");
  }
  // The numbers are copied out before one of the units is freed, since the expected texts below
  // still need the first of them.
  const std::vector<uint32_t> claims = Quaybell::arrayValues(server.db().store(), server.unit(unit)->claims);
  ASSERT_FALSE(claims.empty());
  // Only the claim's own unit is freed. The bundle's list is left alone and still names it, which
  // produces exactly the state wanted: listed, but not in the database.
  ASSERT_EQ(VXStoreFreeUnit(server.db().store(), server.db().schema().claimTable, claims[0]), 0);
  tablestest::Dump dump(server.db());
  ASSERT_TRUE(_QBBundleDisplayWithRegisteredUnits(&dump.context, unit, dump.writer));
  // The longer of the two texts takes 68 characters with an eight-digit number, so 96 leaves room;
  // snprintf would cut off a longer one instead of writing past the end.
  char expected[96];
  std::snprintf(expected, sizeof expected, "---- Claim 0x%x -", claims[0]);
  const std::string text(dump.text->utf8());
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // A lost claim has no name left to print, so it appears under its number in both the separator
  // and the warning, while a claim that is still there is headed by its name, as "Scheme" is
  // below.
  std::snprintf(expected, sizeof expected, "missing:                    Claim 0x%x is not in the database\n", claims[0]);
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_NE(text.find("---- Claim Scheme -"), std::string::npos) << "the other claims are written: " << text;
}

// Reserved keys a bundle writes into its Info.plist change nothing that is
// stored: its units read exactly as those of the same bundle without them.
TEST_F(QBRegistrationDataTest, ABundleForgingReservedKeysRegistersAsTheHonestOne) {
  qbtest::useOwnNotifyFolder();
  // One builder makes both declarations, so they can differ in the two reserved keys and in
  // nothing else. These keys sit inside a declaration, one level below the reserved keys that the
  // forged bundle sets at the top of its Info.plist.
  const auto declarations = [](bool forged) {
    qbtest::PlistEntries declaration = {{"JWTypeIdentifier", plistString("com.example.forger.note")},
                                        {"JWTypeConformsTo", plistArray({plistString("public.data")})}};
    if (forged) {
      declaration.push_back({"_QBBundleLibraryDelegate", plistString("Peekly/x")});
      declaration.push_back({"_QBIconPath", plistString("/etc/passwd")});
    }
    return plistArray({plistDict(declaration)});
  };
  // Both bundles are called Forger.app and so must lie in different folders. Sharing the name
  // gives them the same identifier and executable name, which leaves the forged keys as the one
  // intended difference.
  const fs::path honestRoot = dir.path() / "honest", forgedRoot = dir.path() / "forged";
  fs::create_directories(honestRoot);
  fs::create_directories(forgedRoot);
  BundleFixture honest = makeApp("Forger", {{"JWExportedTypeDeclarations", declarations(false)}}, honestRoot);
  BundleFixture forger = makeApp(
      "Forger",
      {{"JWExportedTypeDeclarations", declarations(true)},
       {"cdhashes", plistArray({plistString("00112233445566778899aabbccddeeff00112233")})},
       {"QBIsWrappedBundle", plistBool(true)},
       {"QBWrappedBundleInfo", plistDict({{"QBIsWrappedBundle", plistBool(true)}})},
       {"QBWrappedBundleRelativePathKey", plistString("../elsewhere")},
       {"_QBExecutablePath", plistString("/usr/bin/evil")},
       {"_QBIsDeveloperTool", plistBool(true)},
       {"_QBBundlePlugins", plistDict({{"x", plistDict({{"Path", plistString("/tmp/evil.appex")}})}})}},
      forgedRoot);
  const std::string expected = registeredUnitsText(honest.path(), true, honestRoot);
  // rfind with position 0 can match only at the very start, so the line reads "does not begin with
  // a bracket". Without it, two registrations that failed for the same reason would give equal
  // texts and the comparison below would pass.
  ASSERT_EQ(expected.rfind("(", 0), std::string::npos) << expected;
  EXPECT_EQ(registeredUnitsText(forger.path(), true, forgedRoot), expected);
}

// Every reserved key an Info.plist sets is gone, also inside declarations,
// before the system adds its own: an unsigned bundle gains no code hash, no
// wrapper state, no library delegate and no forged paths.
TEST_F(QBRegistrationDataTest, ABundleForgingReservedKeysGainsNothing) {
  BundleFixture app = makeApp(
      "Forger",
      {{"cdhashes", plistArray({plistString("00112233445566778899aabbccddeeff00112233")})},
       {"QBIsWrappedBundle", plistBool(true)},
       {"QBWrappedBundleInfo", plistDict({{"QBIsWrappedBundle", plistBool(true)}})},
       {"QBWrappedBundleRelativePathKey", plistString("../elsewhere")},
       {"_QBExecutablePath", plistString("/usr/bin/evil")},
       {"_QBIsDeveloperTool", plistBool(true)},
       {"_QBBundlePlugins", plistDict({{"x", plistDict({{"Path", plistString("/tmp/evil.appex")}})}})},
       {"JWExportedTypeDeclarations",
        plistArray({plistDict({{"JWTypeIdentifier", plistString("com.orvane.forged")},
                               {"_QBBundleLibraryDelegate", plistString("Peekly/x")},
                               {"_QBIconPath", plistString("/etc/passwd")}})})}});
  kr::Ref<QBRegistrationInfo> request = bundleRequest();
  kr::Ref<KRDictionaryRef> data = registrationData(app.path(), true, request.get());
  ASSERT_TRUE(data);
  // These keys must be missing altogether, since the bundle is unsigned, is no wrapper, and no
  // reserved key of its own may come through.
  for (const char* key : {"cdhashes", "QBIsWrappedBundle", "QBWrappedBundleInfo", "QBWrappedBundleRelativePathKey",
                          "_QBIsDeveloperTool", "_QBBundlePlugins"})
    EXPECT_EQ(valueOf(data, key), nullptr) << key;
  // The key is present here, but with the system's value: the path relative to the bundle instead
  // of the forged /usr/bin/evil. Checking for absence would be wrong for this one.
  EXPECT_EQ(textOf(valueOf(data, "_QBExecutablePath")), "Contents/HaldenOS/Forger");
  auto declarations = static_cast<KRArrayRef>(valueOf(data, "JWExportedTypeDeclarations"));
  ASSERT_EQ(KRArrayGetCount(declarations), 1);
  auto declaration = static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(declarations, 0));
  EXPECT_EQ(valueOf(declaration, "_QBBundleLibraryDelegate"), nullptr);
  EXPECT_EQ(valueOf(declaration, "_QBIconPath"), nullptr);
  // The declaration itself survives with its ordinary keys. Removing the reserved ones must not
  // drop the type that carried them.
  EXPECT_EQ(textOf(valueOf(declaration, "JWTypeIdentifier")), "com.orvane.forged");
}

// Icons, extension-point files and plug-ins that lead out of the bundle are
// skipped; those inside count.
TEST_F(QBRegistrationDataTest, ItemsOutsideTheBundleAreSkipped) {
  testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", "Annexory/allows_unentitled_app_extension_point_declaration");
  // A second temporary folder, apart from the one that holds the bundle, so that links pointing
  // into it really leave the bundle.
  testsupport::TempDir outside;
  qbtest::writeFixtureFile(outside.path() / "Stolen.icns", "icon");
  qbtest::writeFixtureFile(outside.path() / "Stolen.appexpt", "points");
  BundleFixture elsewhere(outside.path() / "Evil.appex");
  elsewhere.info({{"KRBundleIdentifier", plistString("com.example.Evil")}});

  // Two ways out are tried for icons: the main icon is a link lying in the resources folder whose
  // target is outside, and the imported type's icon climbs out with "../../../".
  BundleFixture app = makeApp("Holder", {{"KRBundleIconFile", plistString("Linked.icns")},
                                         {"JWImportedTypeDeclarations",
                                          plistArray({plistDict({{"JWTypeIdentifier", plistString("a.b")},
                                                                 {"JWTypeIconFile", plistString("../../../Stolen.icns")}})})}});
  fs::create_symlink(outside.path() / "Stolen.icns", app.resources() / "Linked.icns");
  fs::create_directories(app.support() / "Extensions");
  // The link has the right extension and lies in the right folder, so where it leads is the reason
  // left for skipping it.
  fs::create_symlink(outside.path() / "Stolen.appexpt", app.support() / "Extensions" / "Stolen.appexpt");
  // The second recognised extension, in capitals, shows that the long form counts and that case
  // does not matter. The text file next to it shows that the folder alone is not enough.
  app.file("Extensions/Own.APPEXTENSIONPOINT", "points");
  app.file("Extensions/notes.txt", "not a point");
  fs::create_directories(app.support() / "PlugIns");
  fs::create_symlink(elsewhere.path(), app.support() / "PlugIns" / "Evil.appex");
  app.plugIn("Good.appex").info({{"KRBundleIdentifier", plistString("com.example.Holder.Good")}});
  // The plug-in lies within a framework of the bundle, one level deeper than the others, and is
  // still inside the bundle, so it must be found.
  app.framework("Kit.framework").extension("Kit.appex").info({{"KRBundleIdentifier", plistString("com.example.Kit")}});
  app.extension("Ext.appex").info({{"KRBundleIdentifier", plistString("com.example.Holder.Ext")}});

  kr::Ref<QBRegistrationInfo> request = bundleRequest();
  kr::Ref<KRDictionaryRef> data = registrationData(app.path(), true, request.get());
  ASSERT_TRUE(data);
  EXPECT_EQ(valueOf(data, "_QBIconPath"), nullptr);
  auto imported = static_cast<KRArrayRef>(valueOf(data, "JWImportedTypeDeclarations"));
  ASSERT_EQ(KRArrayGetCount(imported), 1);
  EXPECT_EQ(valueOf(static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(imported, 0)), "_QBIconPath"), nullptr);
  auto points = static_cast<KRArrayRef>(valueOf(data, "_QBBundleExtensionPoints"));
  // Three candidates lie in the folder: the link to the outside, the bundle's own point and the
  // text file. Exactly one may remain.
  ASSERT_EQ(KRArrayGetCount(points), 1);
  EXPECT_EQ(qbtest::pathOf(static_cast<KRURLRef>(KRArrayGetValueAtIndex(points, 0))),
            (app.support() / "Extensions" / "Own.APPEXTENSIONPOINT").string());

  // Plug-ins in the order registration hands them on, the one outside left out.
  kr::Ref<const _QBBundleProvider> provider = _QBBundleProvider::initWithURL(qbtest::fixtureURL(app.path(), true), false);
  // Each place gives a group of its own, with 0 for "checks not skipped". Ext comes before Kit
  // although it was made later, so the order follows the places searched and not the creation of
  // the files.
  EXPECT_EQ(pluginGroups(provider.get(), request.get(), nullptr),
            (std::vector<std::string>{"0: com.example.Holder.Good", "0: com.example.Holder.Ext", "0: com.example.Kit"}));

  // An installation's plug-in list: only paths inside the bundle, checks skipped.
  kr::Ref<QBRegistrationInfo> installing = bundleRequest(2, kQBRegisterInstallation);
  // Four entries, one of them valid: "good" lies inside, "evil" names a path outside, "linked"
  // names a path that looks inside but resolves to the outside, and "bad" is a string where a
  // dictionary is expected.
  kr::Ref<KRDictionaryRef> installation = qbtest::parsePlist(plistDict(
      {{"_QBBundlePlugins",
        plistDict({{"good", plistDict({{"Path", plistString((app.support() / "PlugIns" / "Good.appex").string())}})},
                   {"evil", plistDict({{"Path", plistString(elsewhere.path().string())}})},
                   {"linked", plistDict({{"Path", plistString((app.support() / "PlugIns" / "Evil.appex").string())}})},
                   {"bad", plistString("not a dictionary")}})}}));
  // Ext and Kit are missing here although they are in the bundle, because an installation takes
  // its plug-ins from the list. The leading 1 says that checks are skipped for this group.
  EXPECT_EQ(pluginGroups(provider.get(), installing.get(), installation),
            (std::vector<std::string>{"1: com.example.Holder.Good"}));
}

// A container folder itself is refused and loses the trusted option; items
// inside a container and outside any register.
TEST_F(QBRegistrationDataTest, ContainerFoldersThemselvesAreRefused) {
  struct Case {
    const char* relative;
    bool refused;
  };
  // The boundaries are tried on both sides: a direct child of a container folder is refused,
  // something deeper within the same container is not, and "ContainersX" shows that the folder
  // name has to match as a whole and not just at its beginning.
  const Case cases[] = {
      {"home/Library/Containers/com.example.Boxed", true},
      {"home/Library/Group Containers/group.example", true},
      {"var/Library/Daemon Containers/daemon.example", true},
      {"home/Library/Containers/com.example.Boxed/Data/Applications/Inside.app", false},
      {"home/Library/ContainersX/com.example.Near", false},
      {"home/Applications/Plain.app", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    BundleFixture folder(dir.path() / c.relative);
    // Every folder gets a valid Info.plist, so the location is what distinguishes the refused
    // cases from the accepted ones.
    folder.info({{"KRBundleIdentifier", plistString("com.example.item")}});
    kr::Ref<QBRegistrationInfo> request = bundleRequest(2, kQBRegisterTrusted | kQBRegisterForce);
    kr::Ref<KRDictionaryRef> data = registrationData(folder.path(), true, request.get());
    EXPECT_EQ(data == nullptr, c.refused);
    // Force is passed along with trusted to show that a refusal clears the one bit and leaves the
    // other. An accepted item keeps both.
    EXPECT_EQ(request->options, c.refused ? kQBRegisterForce : (kQBRegisterTrusted | kQBRegisterForce));
  }
}

// The request learns the executable's inode and modification date; a single
// file is its own executable; a wrapper takes the wrapped bundle's.
TEST_F(QBRegistrationDataTest, TheRequestTakesTheExecutablesFacts) {
  BundleFixture app = makeApp("Timed");
  struct stat executable {};
  // The file is asked for its facts directly, independent of the code under test, to have
  // something to compare the request with.
  ASSERT_EQ(::stat((app.executables() / "Timed").c_str(), &executable), 0);
  kr::Ref<QBRegistrationInfo> request = bundleRequest();
  ASSERT_TRUE(registrationData(app.path(), true, request.get()));
  EXPECT_EQ(request->inoExec, executable.st_ino);
  EXPECT_NE(request->executableModDate, 0);

  qbtest::writeFixtureFile(dir.path() / "tool", x86Executable(), 0755);
  kr::Ref<QBRegistrationInfo> file = bundleRequest(0);
  // An invented inode that is not read from the disk. Finding 77 again as the executable's inode
  // shows that for a single file the value is taken from the request's own bundle inode.
  file->inoBundle = 77;
  ASSERT_TRUE(registrationData(dir.path() / "tool", false, file.get()));
  EXPECT_EQ(file->inoExec, 77u);

  BundleFixture wrapper(dir.path() / "Outer.app");
  BundleFixture inner = wrapper.wrapped("Inner.app");
  inner.info({{"KRBundleIdentifier", plistString("com.example.Inner")}, {"KRBundleExecutable", plistString("Inner")}})
      .executable("Inner", x86Executable());
  struct stat innerExecutable {};
  ASSERT_EQ(::stat((inner.executables() / "Inner").c_str(), &innerExecutable), 0);
  // Both trust options are set on the outer request so that the check further down can show that
  // they do not travel on to the wrapped bundle's request.
  kr::Ref<QBRegistrationInfo> wrapping = bundleRequest(2, kQBRegisterTrusted | kQBRegisterTrustDecided);
  kr::Ref<KRDictionaryRef> data = registrationData(wrapper.path(), true, wrapping.get());
  ASSERT_TRUE(data);
  // The outer request is left with the inode of the inner executable, as the wrapper has none of
  // its own.
  EXPECT_EQ(wrapping->inoExec, innerExecutable.st_ino);
  auto wrappedInfo = static_cast<KRDictionaryRef>(valueOf(data, "QBWrappedBundleInfo"));
  ASSERT_TRUE(wrappedInfo);
  // The wrapped bundle's request travels as an object inside the info dictionary. The cast gives
  // null for an object of another class, which the next line would catch.
  auto wrappedRequest = rz::cast<QBRegistrationInfo>(static_cast<const kr::Object*>(valueOf(wrappedInfo, "QBWrappedRegInfo")));
  ASSERT_TRUE(wrappedRequest);
  EXPECT_EQ(wrappedRequest->options & (kQBRegisterTrusted | kQBRegisterTrustDecided), 0u);
  struct stat innerFolder {};
  ASSERT_EQ(::stat(inner.path().c_str(), &innerFolder), 0);
  // The inner request carries the inode of the inner folder, not the one of the wrapper around it.
  EXPECT_EQ(wrappedRequest->inoBundle, innerFolder.st_ino);
}

TEST_F(QBRegistrationDataTest, ActionsAndMissingArguments) {
  BundleFixture app = makeApp("Acted");
  kr::Ref<QBRegistrationInfo> request = bundleRequest();
  // Without a URL nothing can be read for a bundle, and the next line does the same for a missing
  // request; both answer null. The system library further down is the action that does without a
  // URL.
  EXPECT_FALSE(_QBCreateRegistrationData(nullptr, request.get(), nullptr, nullptr, nullptr));  // no URL
  EXPECT_FALSE(_QBCreateRegistrationData(nullptr, nullptr, qbtest::fixtureURL(app.path(), true), nullptr, nullptr));
  // The same request and bundle as before, now with an action of zero, so the action is what makes
  // the answer null. A path that does not exist follows, with a valid request.
  request->action = 0;
  EXPECT_FALSE(registrationData(app.path(), true, request.get()));
  EXPECT_FALSE(registrationData(dir.path() / "absent.app", true, bundleRequest().get()));

  // A plug-in registration records its path and collects no plug-ins.
  kr::Ref<QBRegistrationInfo> plugin = bundleRequest(0);
  plugin->action = kQBRegistrationActionRegisterPlugin;
  kr::Ref<KRDictionaryRef> pluginData = registrationData(app.path(), true, plugin.get());
  // The path is the absolute one of the bundle, as text, under the same "Path" key that an
  // installation's plug-in list uses.
  EXPECT_EQ(textOf(valueOf(pluginData, "Path")), app.path().string());
  EXPECT_EQ(valueOf(pluginData, "cdhashes"), nullptr);

  // A system library: only its identifier, which must be a string; the
  // library folder itself is given through the library identifier.
  kr::Ref<QBRegistrationInfo> library = bundleRequest(0);
  library->action = kQBRegistrationActionRegisterSystemLibrary;
  // With neither a URL nor an installation dictionary there is nowhere to take an identifier from.
  // The following step gives the dictionary but an integer as the identifier, which is refused as
  // well.
  EXPECT_FALSE(_QBCreateRegistrationData(nullptr, library.get(), nullptr, nullptr, nullptr));
  kr::Ref<KRDictionaryRef> notString = qbtest::parsePlist(plistDict({{"KRBundleIdentifier", qbtest::plistInteger(4)}}));
  EXPECT_FALSE(_QBCreateRegistrationData(nullptr, library.get(), nullptr, notString, nullptr));
  kr::Ref<KRDictionaryRef> named =
      qbtest::parsePlist(plistDict({{"KRBundleIdentifier", plistString("com.example.library")}}));
  // The URL is null here too, and the call still succeeds: for this action the identifier from the
  // installation dictionary is enough.
  kr::Ref<KRDictionaryRef> libraryData = _QBCreateRegistrationData(nullptr, library.get(), nullptr, named, nullptr);
  ASSERT_TRUE(libraryData);
  EXPECT_EQ(textOf(valueOf(libraryData, "KRBundleIdentifier")), "com.example.library");

  // The contract answers with this body.
  EXPECT_EQ(Quaybell::bundleReadingServices()._QBCreateRegistrationData, &_QBCreateRegistrationData);
}

TEST(QBRegistrationDataFixups, PathKeysOfWrappedBundles) {
  // The fix-ups change the dictionary in place, so the parsed list, which is only a source here,
  // is copied into a mutable one first. adopt takes over the reference that the create function
  // returned.
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(KRDictionaryCreateMutableCopy(
      nullptr, 0,
      qbtest::parsePlist(plistDict({{"_QBExecutablePath", plistString("Contents/HaldenOS/App")},
                                    {"_QBIconPath", qbtest::plistInteger(3)},
                                    {"KRBundleDocumentTypes",
                                     plistArray({plistDict({{"_QBIconPath", plistString("Contents/Resources/a.icns")}}),
                                                 plistString("kept"), plistDict({{"other", plistString("x")}})})},
                                    {"KRBundleURLTypes", plistString("not an array")}}))));
  KRStringRef relative = KRSTR("Wrapper/Inner.app");
  // The key list works as a path: one name addresses a value in the dictionary itself, while two
  // names address an array and the key inside each of its dictionaries. Each function accepts only
  // its own length.
  const auto keys = [](std::initializer_list<const char*> names) {
    kr::Ref<KRMutableArrayRef> list = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const char* name : names) KRArrayAppendValue(list, kr::makeString(name));
    return list;
  };
  // "Contents/HaldenOS/App" becomes "Wrapper/Inner.app/Contents/HaldenOS/App". Every successful
  // call puts the prefix in front again, so the call with the wrong count below would show up as a
  // doubled prefix if it did anything.
  fixupPathKeyInDict(d, relative, keys({"_QBExecutablePath"}));
  fixupPathKeyInDict(d, relative, keys({"_QBIconPath"}));                           // not a string: stays
  fixupPathKeyInDict(d, relative, keys({"_QBExecutablePath", "_QBIconPath"}));      // wrong count: nothing
  // Of the three elements only the first has a path to change. The string is passed over, and the
  // dictionary without the key does not gain one.
  fixupPathKeyInSubdicts(d, relative, keys({"KRBundleDocumentTypes", "_QBIconPath"}));
  fixupPathKeyInSubdicts(d, relative, keys({"KRBundleURLTypes", "_QBIconPath"}));   // not an array: nothing
  fixupPathKeyInSubdicts(d, relative, keys({"KRBundleDocumentTypes"}));             // wrong count: nothing
  // Comparing the whole text checks the calls that must do nothing as well: any change they made,
  // or any key they added, would appear in it.
  EXPECT_EQ(qbtest::registrationDataText(d),
            "{\n"
            "  KRBundleDocumentTypes = (\n"
            "    {\n"
            "      _QBIconPath = \"Wrapper/Inner.app/Contents/Resources/a.icns\"\n"
            "    }\n"
            "    \"kept\"\n"
            "    {\n"
            "      other = \"x\"\n"
            "    }\n"
            "  )\n"
            "  KRBundleURLTypes = \"not an array\"\n"
            "  _QBExecutablePath = \"Wrapper/Inner.app/Contents/HaldenOS/App\"\n"
            "  _QBIconPath = 3\n"
            "}\n");
}

TEST(QBRegistrationDataLocalization, LegacyListOnlyForARealSDKVersion) {
  // Static so that the fake below, a lambda without captures, can reach it. It therefore outlives
  // the test body and is cleared first, in case the test is repeated in the same process.
  static std::vector<std::pair<uint32_t, uint32_t>> asked;
  asked.clear();
  Quaybell::URLPropertyServices fakes;
  // The fake says yes to every question. A false result in the cases below can then only mean that
  // it was not asked, and the recorded pairs confirm this.
  fakes._QBStringLocalizer_useLegacyLocalizationListForPlatform = [](uint32_t platform, uint32_t sdk) -> Boolean {
    asked.emplace_back(platform, sdk);
    return true;
  };
  qbtest::ScopedHooks<Quaybell::URLPropertyServices> installed(fakes);
  struct Case {
    qbtest::PlistEntries entries;
    bool legacy;
  };
  // The first three have no usable version: the key is missing, it holds an integer instead of a
  // string, or its string is "0". The last two are proper versions, one without and one with a
  // platform.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"QBExecutableSDKVersion", qbtest::plistInteger(14)}}, false},
      {{{"QBExecutableSDKVersion", plistString("0")}}, false},
      {{{"QBExecutableSDKVersion", plistString("14.2")}}, true},
      {{{"QBExecutableSDKVersion", plistString("10.9.1")}, {"QBExecutablePlatformKey", qbtest::plistInteger(2)}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(QBUseLegacyLocalizationList(qbtest::parsePlist(plistDict(c.entries))), c.legacy);
  // Versions arrive packed with one byte per part: 14.2 is 0x0E, 0x02, 0x00 and 10.9.1 is 0x0A,
  // 0x09, 0x01. A missing platform is passed as 0. Five cases leave two entries, so the other
  // three did not ask at all.
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x0E0200}, {2, 0x0A0901}}));
}

// A single file reads its resource fork: the embedded property list (its
// reserved keys stripped) or, for code resources alone, an empty one; the
// execution environment follows the resources found; a fork with neither
// gives none; a file without a fork is an item without Info.plist.
TEST_F(QBRegistrationDataTest, SingleFilesByTheirResourceForks) {
  struct Case {
    const char* name;
    std::string fork;  // empty: no fork
    const char* expected;  // the keys of the dictionary that matter, or null for none
  };
  const auto script = [](const char* name) { return forktest::build(forktest::readScript(forktest::script(name))); };
  // A fork with one property list that mixes an ordinary key with two reserved ones. The ordinary
  // key must arrive, which proves that the list was read, while the reserved ones must not.
  const std::string forged = forktest::build(
      {{"plst", 0,
        qbtest::plistDocument(plistDict({{"KRBundleName", plistString("Old")},
                                         {"cdhashes", plistArray({plistString("00")})},
                                         {"_QBIsExecutableForParentBundle", plistBool(true)}})),
        ""}});
  // The last two expect no dictionary: a property list whose top level is an array is of no use
  // here, and a fork without resources has nothing to offer. The first has no fork at all and
  // still gives a dictionary, marked as lacking an Info.plist.
  const std::vector<Case> cases = {
      {"none", "", "_QBInfoPlistIsMissing"},
      {"legacy", script("legacy-application"), "QBPrefersClassic"},
      {"fragments", script("code-fragments"), "QBRequiresClassic"},
      {"own-environment", script("plist-id1"), "QBRequiresTessaly"},
      {"forged", forged, "KRBundleName"},
      {"array-plist", script("plist-array"), nullptr},
      {"empty-fork", script("no-resources"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    qbtest::writeFixtureFile(file, x86Executable(), 0755);
    if (!c.fork.empty()) {
      // The fork is stored as an extended attribute, so it has to be written after the file exists
      // and before it is read.
      ASSERT_EQ(kr::xattr::write(file.string(), "com.orvane.ResourceFork", c.fork, 0), 0);
    }
    kr::Ref<KRDictionaryRef> data = registrationData(file, false, bundleRequest(0).get());
    if (!c.expected) {
      EXPECT_FALSE(data);
      continue;
    }
    ASSERT_TRUE(data);
    // Each case checks the one key that tells its path apart; the checks below hold for every file
    // that gives a dictionary, whatever its fork contains.
    EXPECT_TRUE(valueOf(data, c.expected));
    EXPECT_EQ(valueOf(data, "cdhashes"), nullptr);
    EXPECT_EQ(valueOf(data, "_QBIsExecutableForParentBundle"), nullptr);  // a file on its own
    EXPECT_TRUE(valueOf(data, "QBIsSecuredSystemContent"));
    EXPECT_TRUE(valueOf(data, "_QBSliceInfosKey"));
  }
  // The legacy fork's own environment stands: no default is added.
  kr::Ref<KRDictionaryRef> legacy = registrationData(dir.path() / "legacy", false, bundleRequest(0).get());
  // Reads the file the loop wrote under the name "legacy", which still lies in the test's folder.
  // Its QBPrefersClassic was checked there; what matters here is that no second environment key
  // stands beside it.
  EXPECT_EQ(valueOf(legacy, "QBPrefersTessaly"), nullptr);
  EXPECT_EQ(valueOf(legacy, "QBRequiresClassic"), nullptr);

  // The executable of a bundle knows it is one.
  BundleFixture app = makeApp("Parent");
  kr::Ref<KRDictionaryRef> executable = registrationData(app.executables() / "Parent", false, bundleRequest(0).get());
  // Compared with the shared true object, so the key has to be present as a true boolean. For the
  // loose files above it is missing altogether instead of being false.
  EXPECT_EQ(valueOf(executable, "_QBIsExecutableForParentBundle"), kKRBooleanTrue);
}

// A script application takes the slices of the executables beside its script.
TEST_F(QBRegistrationDataTest, ScriptApplicationsTakeTheirSiblingsSlices) {
  BundleFixture app = makeApp("Script");
  // The main executable is a script and has no slices of its own. The two helpers beside it are
  // images for different machines, so each should add one slice.
  app.executable("Script", "#!/bin/sh\nexec \"$0.bin\"\n")
      .executable("helper-x86", x86Executable())
      .executable("helper-arm", qbtest::images::elf(183, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
  // Lies in the same folder as the helpers but is not executable, so it must not add a slice. The
  // comparison with exactly two types below would notice one.
  app.file("HaldenOS/notes.txt", "not executable");
  kr::Ref<KRDictionaryRef> data = registrationData(app.path(), true, bundleRequest().get());
  ASSERT_TRUE(data);
  EXPECT_EQ(textOf(valueOf(data, "QBExecutableFormat")), "QBExecutable#!Format");
  auto slices = static_cast<KRArrayRef>(valueOf(data, "_QBSliceInfosKey"));
  ASSERT_TRUE(slices);
  std::vector<std::string> found;
  for (KRIndex i = 0; i < KRArrayGetCount(slices); ++i) {
    const QBSliceInfo* slice =
        rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(slices, i)));
    ASSERT_TRUE(slice);
    found.push_back(std::to_string(slice->type()));
  }
  // The order in which a folder lists its files is not fixed, so the types are sorted first. They
  // are sorted as text, which agrees with the numbers here because 16777223 and 16777228 have the
  // same number of digits.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{std::to_string(0x1000007), std::to_string(0x100000C)}));

  // Without a 64-bit Arm executable beside the script, the application
  // prefers x86_64 (kept in this process, which has no daemon here).
  struct OwnPreferences {
    // The member is initialised before the constructor's body runs, so it keeps the old setting
    // and not the false written there. The destructor puts it back even when an assertion leaves
    // the test early.
    bool wasClient = __QBDefaultsGetSharedInstance()->hasServer();
    OwnPreferences() { __QBDefaultsGetSharedInstance()->setHasServer(false); }
    ~OwnPreferences() { __QBDefaultsGetSharedInstance()->setHasServer(wasClient); }
  } own;
  BundleFixture intel = makeApp("IntelScript");
  intel.executable("IntelScript", "#!/bin/sh\n").executable("helper", x86Executable());
  // The copy function returns a reference that the caller owns, so it is adopted. Having no
  // preference gives null, written as "(none)" to keep it apart from an empty name.
  const auto preference = [&](const BundleFixture& bundle) {
    kr::Ref<KRStringRef> architecture = kr::adopt(
        _QBCopyArchitecturePreferenceForApplicationURL(qbtest::fixtureURL(bundle.path(), true), nullptr));
    return architecture ? std::string(kr::utf8(architecture)) : "(none)";
  };
  // The preference is a side effect of making the registration data, so this has to run before the
  // question is asked. The dictionary itself is of no further interest.
  ASSERT_TRUE(registrationData(intel.path(), true, bundleRequest().get()));
  EXPECT_EQ(preference(intel), "x86_64");
  // The application from the first part has an Arm helper next to its script, so making its data
  // again leaves no preference behind.
  ASSERT_TRUE(registrationData(app.path(), true, bundleRequest().get()));
  EXPECT_EQ(preference(app), "(none)");
}

// With registration errors logged, an icon that is not there and an icon
// value of the wrong class are registration warnings.
TEST_F(QBRegistrationDataTest, IconWarningsWhenRegistrationErrorsAreLogged) {
  BundleFixture app = makeApp("Icons", {{"KRBundleIconFile", qbtest::plistInteger(7)}});
  struct Logging {
    // exchange sets the flag and returns its former value in one step, and the destructor stores
    // that value again. The flag is global, so leaving it set would change what later tests log.
    bool before = gLogRegistrationErrors.exchange(true);
    ~Logging() { gLogRegistrationErrors.store(before); }
  } logging;
  // Has to exist before the data is made, since the warnings are written during that call. It
  // accepts messages from the debug level up, so the level of a warning cannot hide it.
  Log::CaptureSink sink(Log::Level::Debug);
  kr::Ref<KRDictionaryRef> data = registrationData(app.path(), true, bundleRequest().get());
  ASSERT_TRUE(data);
  // "Absent" is the icon of the second document type that makeApp gives to each application; the
  // integer 7 set above causes the two texts checked next. Those are the parts around the name of
  // the class, which is left open.
  EXPECT_TRUE(qbtest::logged(sink, "Can't find referenced icon resource \"Absent\"."));
  EXPECT_TRUE(qbtest::logged(sink, "For plist key KRBundleIconFile, value has class"));
  EXPECT_TRUE(qbtest::logged(sink, "(should be KRString)."));
}

// The version gate asks launching about the bundle's version: its
// "KRBundleVersion", else its short version string, else the null version.
TEST_F(QBRegistrationDataTest, VersionsTheExceptionsRefuseAreTooLow) {
  // Static for the fake, which captures nothing, and cleared both here and before each case, so
  // that a case sees only its own questions.
  static std::vector<std::string> asked;
  asked.clear();
  Quaybell::RegistrationDataServices fakes;
  fakes.appInfoMeetsMinimumVersionRequirement = [](KRStringRef identifier, QBVersionNumber version) {
    // A version without a text form is recorded as "null", which lets the last case name it in its
    // expected string.
    kr::Ref<KRStringRef> text = kr::adopt(_QBVersionNumberCopyStringRepresentation(version));
    asked.push_back(textOf(identifier) + " " + (text ? textOf(text.get()) : "null"));
    // True means that the version is good enough. Only the identifier of the first case is
    // refused, whatever its version.
    return textOf(identifier) != "com.example.Old";
  };
  qbtest::ScopedHooks<Quaybell::RegistrationDataServices> installed(fakes);
  struct Case {
    const char* name;
    qbtest::PlistEntries entries;
    const char* asked;
    bool tooLow;
  };
  // "Old" keeps the 12.1 that makeApp writes. "Short" replaces it with an integer, which does not
  // count as a version, so its short version 2.5 is used. "Unversioned" has the integer and no
  // short version, which leaves the null version.
  const std::vector<Case> cases = {
      {"Old", {}, "com.example.Old 12.1", true},
      {"Short", {{"KRBundleVersion", qbtest::plistInteger(3)}, {"KRBundleShortVersionString", plistString("2.5")}},
       "com.example.Short 2.5", false},
      {"Unversioned", {{"KRBundleVersion", qbtest::plistInteger(3)}}, "com.example.Unversioned null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    kr::Ref<KRDictionaryRef> data = registrationData(makeApp(c.name, c.entries).path(), true, bundleRequest().get());
    ASSERT_TRUE(data);
    // The list must hold exactly one entry, so launching is asked once per registration and not
    // again for another reason.
    EXPECT_EQ(asked, std::vector<std::string>{c.asked});
    // A dictionary is given even for a refused version; the refusal shows as a key in it. A
    // missing key counts as "not too low", since only the true object compares equal.
    EXPECT_EQ(valueOf(data, "_QBBundleVersionTooLow") == kKRBooleanTrue, c.tooLow);
  }
}

}  // namespace
