// Bundle objects: layout, Info dictionary, executable, resources and
// localizations, wrapped bundles, and names that try to leave the bundle.
#include "Kelvane/KRBundle.h"

#include <gtest/gtest.h>

#include <string>

#include "Support/BundleFixture.h"
#include "Support/BundleFixtureValues.h"
#include "Platform/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qbtest::BundleFixture;
using qbtest::plistArray;
using qbtest::plistString;

using qbtest::fixtureURL;
using qbtest::textOf;

// Builds bundle folders in a temporary directory, opens them, and checks the URLs and values that
// the bundle object reports. A test first describes the folder through BundleFixture, then calls
// open(), and compares paths through pathOf(), which takes over the returned URL and gives "" for
// null. The files have to be in place before the bundle is opened. Many tests expect "" or null,
// since names and links that lead out of the bundle must give no answer.
kr::Ref<KRBundleRef> open(const fs::path& path) { return kr::adopt(KRBundleCreate(nullptr, fixtureURL(path, true))); }

// The path of a URL the caller owns, "" for none.
std::string pathOf(KRURLRef owned) { return qbtest::pathOf(kr::adopt(owned)); }

// GoogleTest constructs a new fixture object for each test, so no test sees the folders of another
// and bundle names can be reused between them.
class KRBundleTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
};

TEST_F(KRBundleTest, ReadsTheDeepLayout) {
  // The fixture is used as a chain of calls that write the files of the bundle; nothing is read
  // until open() below.
  BundleFixture app(dir.path() / "Viewer.app");
  app.info({{"KRBundleIdentifier", plistString("com.example.viewer")},
            {"KRBundleExecutable", plistString("ViewerBin")},
            {"KRBundleDevelopmentRegion", plistString("en")},
            {"KRBundleDocumentTypes", plistArray({})}})
      .pkgInfo("APPLVIEW")
      .executable("ViewerBin", "#!/bin/sh\n")
      .resource("Icon.icns", "icon")
      .resource("en.lproj/InfoPlist.strings", "x")
      .resource("en.lproj/Only.txt", "en")
      .resource("de.lproj/Only.txt", "de")
      .resource("Base.lproj/Main.ui", "ui");
  kr::Ref<KRBundleRef> bundle = open(app.path());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(KRGetTypeID(bundle.get()), KRBundleGetTypeID());
  EXPECT_EQ(textOf(KRBundleGetIdentifier(bundle)), "com.example.viewer");
  EXPECT_EQ(textOf(KRBundleGetDevelopmentRegion(bundle)), "en");
  EXPECT_EQ(textOf(KRBundleGetValueForInfoDictionaryKey(bundle, KRSTR("KRBundleExecutable"))), "ViewerBin");
  // A key that is not in the Info dictionary gives null, not an empty string.
  EXPECT_EQ(KRBundleGetValueForInfoDictionaryKey(bundle, KRSTR("Missing")), nullptr);
  EXPECT_EQ(pathOf(KRBundleCopyBundleURL(bundle)), app.path().string());
  EXPECT_EQ(pathOf(_KRBundleCopyInfoPlistURL(bundle)), (app.support() / "Info.plist").string());
  EXPECT_EQ(pathOf(KRBundleCopySupportFilesDirectoryURL(bundle)), app.support().string());
  EXPECT_EQ(pathOf(KRBundleCopyResourcesDirectoryURL(bundle)), app.resources().string());
  EXPECT_EQ(pathOf(KRBundleCopyExecutableURL(bundle)), (app.executables() / "ViewerBin").string());

  kr::Ref<KRArrayRef> localizations = kr::adopt(KRBundleCopyBundleLocalizations(bundle));
  // The three names come from the .lproj folders, without the extension. en.lproj holds two files
  // but counts once, and the order is Base, de, en although the files were written as en, de,
  // Base.
  ASSERT_EQ(KRArrayGetCount(localizations), 3);
  EXPECT_EQ(textOf(KRArrayGetValueAtIndex(localizations, 0)), "Base");
  EXPECT_EQ(textOf(KRArrayGetValueAtIndex(localizations, 1)), "de");
  EXPECT_EQ(textOf(KRArrayGetValueAtIndex(localizations, 2)), "en");
}

// In a flat bundle the support files lie directly in the bundle folder, so both URLs below are
// built from the plugin's own path with no folder between.
TEST_F(KRBundleTest, FlatBundleAndFallbackExecutableName) {
  BundleFixture plugin(dir.path() / "Filter.bundle", /*flat=*/true);
  plugin.info({{"KRBundleIdentifier", plistString("com.example.filter")}}).executable("Filter", "x");
  kr::Ref<KRBundleRef> bundle = open(plugin.path());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(pathOf(KRBundleCopySupportFilesDirectoryURL(bundle)), plugin.path().string());
  // Without "KRBundleExecutable" the folder's name without extension is the executable's.
  EXPECT_EQ(pathOf(KRBundleCopyExecutableURL(bundle)), (plugin.path() / "Filter").string());
  EXPECT_EQ(pathOf(_KRBundleCopyExecutableURLInDirectory(fixtureURL(plugin.path(), true), KRSTR("Filter"))),
            (plugin.path() / "Filter").string());
  // No file named Other exists, so the lookup gives null; it does not hand back a URL that was
  // merely put together.
  EXPECT_EQ(pathOf(_KRBundleCopyExecutableURLInDirectory(fixtureURL(plugin.path(), true), KRSTR("Other"))), "");
}

// Four ways to have no bundle folder: nothing at the path, a plain file with a bundle's extension,
// a URL that is not a file URL, and no URL at all. Each gives null.
TEST_F(KRBundleTest, NoBundleForMissingFoldersAndFiles) {
  qbtest::writeFixtureFile(dir.path() / "file.app", "not a folder");
  EXPECT_FALSE(open(dir.path() / "missing.app"));
  EXPECT_FALSE(open(dir.path() / "file.app"));
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/x.app/"), nullptr));
  EXPECT_EQ(KRBundleCreate(nullptr, web), nullptr);
  EXPECT_EQ(KRBundleCreate(nullptr, nullptr), nullptr);
}

// Info.plists that cannot be used leave an empty Info dictionary: the bundle
// still exists, with no identifier.
TEST_F(KRBundleTest, UnusableInfoPlistsGiveAnEmptyDictionary) {
  // The rows fail for different reasons: XML that breaks off, a well-formed list whose root is an
  // array, no bytes at all, and a valid dictionary that is too large. In the last one the padding
  // alone is as long as the size limit, so the whole document must exceed it, and its identifier
  // must not show up.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", "<plist><dict><key>KRBundleIdentifier"},
      {"array", qbtest::plistDocument(plistArray({plistString("x")}))},
      {"empty", ""},
      {"oversized", qbtest::plistDocument(qbtest::plistDict(
                        {{"KRBundleIdentifier", plistString("com.example.big")},
                         {"Padding", plistString(std::string(kKRBundleMaxInfoPlistSize, 'x'))}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a folder named after it, so no Info.plist of an earlier row can be picked up.
    BundleFixture app(dir.path() / (std::string(c.name) + ".app"));
    app.rawInfo(c.bytes);
    kr::Ref<KRBundleRef> bundle = open(app.path());
    // Stops the test on null, because the calls that follow need a bundle. It also states the rule
    // itself: a bad Info.plist does not keep the bundle from opening.
    ASSERT_TRUE(bundle);
    EXPECT_EQ(KRDictionaryGetCount(KRBundleGetInfoDictionary(bundle)), 0);
    EXPECT_EQ(KRBundleGetIdentifier(bundle), nullptr);
  }
}

// Names from the Info dictionary and from callers never reach outside.
TEST_F(KRBundleTest, NamesStayInsideTheBundle) {
  // These files really exist outside the bundles, so an empty answer for a link to them means it
  // was refused and not that its target was missing.
  qbtest::writeFixtureFile(dir.path() / "secret", "outside");
  qbtest::writeFixtureFile(dir.path() / "outside.plist",
                   qbtest::plistDocument(qbtest::plistDict({{"KRBundleIdentifier", plistString("com.evil")}})));
  struct Case {
    // The value written as KRBundleExecutable. The rows are a path that climbs out, an absolute
    // path, the two special folder names and an empty name; none may give an executable URL.
    const char* executable;
  } cases[] = {{"../../../secret"}, {"/etc/passwd"}, {".."}, {"."}, {""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    BundleFixture app(dir.path() / "Escape.app");
    app.info({{"KRBundleExecutable", plistString(c.executable)}});
    kr::Ref<KRBundleRef> bundle = open(app.path());
    ASSERT_TRUE(bundle);
    EXPECT_EQ(pathOf(KRBundleCopyExecutableURL(bundle)), "");
  }
  // This bundle names no executable, so the folder name without its extension, "Links", is looked
  // up. That is why the symbolic link placed among the executables has this name.
  BundleFixture app(dir.path() / "Links.app");
  app.info({{"KRBundleIdentifier", plistString("com.example.links")}});
  fs::create_directories(app.executables());
  fs::create_symlink(dir.path() / "secret", app.executables() / "Links");
  fs::create_directories(app.resources());
  fs::create_symlink(dir.path() / "secret", app.resources() / "Leak.txt");
  kr::Ref<KRBundleRef> bundle = open(app.path());
  EXPECT_EQ(pathOf(KRBundleCopyExecutableURL(bundle)), "");
  // The name itself is harmless here and the file is found in the resources folder; it is the
  // link's target outside the bundle that rules it out.
  EXPECT_EQ(pathOf(KRBundleCopyResourceURL(bundle, KRSTR("Leak"), KRSTR("txt"), nullptr)), "");
  // Here the name climbs out of the resources folder, and in the next check the localization name
  // does. Every part a caller supplies has to be checked, not just the resource name.
  EXPECT_EQ(pathOf(KRBundleCopyResourceURL(bundle, KRSTR("../Info"), KRSTR("plist"), nullptr)), "");
  EXPECT_EQ(pathOf(KRBundleCopyResourceURLForLocalization(bundle, KRSTR("x"), nullptr, nullptr, KRSTR("../.."))), "");

  // An Info.plist that is a link out of the bundle is not read.
  BundleFixture linked(dir.path() / "LinkedInfo.app");
  fs::create_symlink(dir.path() / "outside.plist", linked.support() / "Info.plist");
  // Had the link been followed, the identifier from outside.plist would appear here instead of
  // null.
  EXPECT_EQ(KRBundleGetIdentifier(open(linked.path())), nullptr);
}

// A file outside any .lproj folder wins over a localized one: "Both" exists in both places and the
// plain file is returned. The development region, set to fr here, and Base.lproj supply what has
// no plain file.
TEST_F(KRBundleTest, ResourceLookupOrder) {
  BundleFixture app(dir.path() / "Res.app");
  app.info({{"KRBundleDevelopmentRegion", plistString("fr")}})
      .resource("Both.txt", "plain")
      .resource("fr.lproj/Both.txt", "fr")
      .resource("fr.lproj/Localized.txt", "fr")
      .resource("Base.lproj/BaseOnly.txt", "base")
      .resource("Sub/Deep.txt", "deep")
      .resource("NoType", "n");
  kr::Ref<KRBundleRef> bundle = open(app.path());
  const fs::path res = app.resources();
  struct Case {
    // Null and "" both mean that the file has no extension, as the two NoType rows show.
    const char* name;
    const char* type;
    // Null searches the resources folder itself; a name such as "Sub" searches that folder below
    // it.
    const char* subDir;
    std::string expected;
  } cases[] = {
      {"Both", "txt", nullptr, (res / "Both.txt").string()},
      {"Localized", "txt", nullptr, (res / "fr.lproj/Localized.txt").string()},
      {"BaseOnly", "txt", nullptr, (res / "Base.lproj/BaseOnly.txt").string()},
      {"Deep", "txt", "Sub", (res / "Sub/Deep.txt").string()},
      {"NoType", nullptr, nullptr, (res / "NoType").string()},
      {"NoType", "", nullptr, (res / "NoType").string()},
      {"Missing", "txt", nullptr, ""},
      {"", "txt", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRStringRef> name = kr::makeString(c.name);
    // A null type or folder is passed on as a null reference and not as an empty string, so the
    // two forms are tested separately.
    kr::Ref<KRStringRef> type = c.type ? kr::makeString(c.type) : nullptr;
    kr::Ref<KRStringRef> sub = c.subDir ? kr::makeString(c.subDir) : nullptr;
    EXPECT_EQ(pathOf(KRBundleCopyResourceURL(bundle, name, type, sub)), c.expected);
  }
  // For no localization only the unlocalized file counts.
  EXPECT_EQ(pathOf(KRBundleCopyResourceURLForLocalization(bundle, KRSTR("Localized"), KRSTR("txt"), nullptr, nullptr)),
            "");
}

// A wrapper bundle points to an inner bundle through a link. The link must be relative, begin with
// the component "Wrapper", name something below it, stay inside the wrapper and lead to an
// existing bundle.
TEST_F(KRBundleTest, WrappedBundleLink) {
  struct Case {
    const char* name;
    const char* inner;
    const char* link;  // empty: the right link
    bool found;
  } cases[] = {
      {"plain", "Inner.app", "", true},
      {"nested", "Deeper/Inner.app", "", true},
      {"trailing slash", "Inner.app", "Wrapper/Inner.app/", true},
      {"wrong first component", "Inner.app", "WrapperX/Inner.app", false},
      {"escapes", "Inner.app", "Wrapper/../../Outside.app", false},
      {"absolute", "Inner.app", "/Wrapper/Inner.app", false},
      {"the folder itself", "Inner.app", "Wrapper", false},
      {"missing target", "Inner.app", "Wrapper/Gone.app", false},
  };
  // Gives the "escapes" row a real target: from escapes.app, the path Wrapper/../../Outside.app
  // ends at this folder. The row therefore fails because the link leaves the wrapper, not because
  // nothing is there.
  BundleFixture outside(dir.path() / "Outside.app");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture wrapper(dir.path() / (std::string(c.name) + ".app"));
    BundleFixture inner = wrapper.wrapped(c.inner, c.link);
    kr::Ref<KRBundleRef> bundle = open(wrapper.path());
    // A bad link does not keep the wrapper itself from opening; only the question for the wrapped
    // bundle is left without an answer.
    ASSERT_TRUE(bundle);
    std::string expected;
    // Rows that should find nothing keep the empty string, which is what pathOf() gives for null.
    if (c.found) expected = inner.path().string();
    EXPECT_EQ(pathOf(_KRBundleCopyWrappedBundleURL(bundle)), expected);
  }
  // An ordinary bundle with no wrapper link gives null too.
  EXPECT_EQ(pathOf(_KRBundleCopyWrappedBundleURL(open(outside.path()))), "");
}

// Goes the opposite way from the other tests, from an executable file up to its bundle. Lying in
// the executables folder is not enough: the file must be the one the Info dictionary names, so
// Tool finds the bundle and Helper beside it does not.
TEST_F(KRBundleTest, BundleOfAnExecutable) {
  BundleFixture app(dir.path() / "Tool.app");
  app.info({{"KRBundleExecutable", plistString("Tool")}}).executable("Tool", "x").executable("Helper", "y");
  kr::Ref<KRBundleRef> found = kr::adopt(
      _KRBundleCreateWithExecutableURLIfLooksLikeBundle(nullptr, fixtureURL(app.executables() / "Tool", false)));
  ASSERT_TRUE(found);
  EXPECT_EQ(pathOf(KRBundleCopyBundleURL(found)), app.path().string());
  // Another file of the folder is no main executable, and a file elsewhere has no bundle.
  EXPECT_EQ(_KRBundleCreateWithExecutableURLIfLooksLikeBundle(nullptr, fixtureURL(app.executables() / "Helper", false)),
            nullptr);
  EXPECT_EQ(_KRBundleCreateWithExecutableURLIfLooksLikeBundle(nullptr, fixtureURL(app.support() / "Info.plist", false)),
            nullptr);
}

// Every Create makes a new object.
TEST_F(KRBundleTest, UniqueBundlesAreNotShared) {
  BundleFixture app(dir.path() / "One.app");
  kr::Ref<KRURLRef> url = fixtureURL(app.path(), true);
  kr::Ref<KRBundleRef> a = kr::adopt(_KRBundleCreateUnique(nullptr, url));
  kr::Ref<KRBundleRef> b = kr::adopt(_KRBundleCreateUnique(nullptr, url));
  // Both must exist before the pointers are compared, otherwise one failed creation would also
  // count as two different objects.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
}

}  // namespace
