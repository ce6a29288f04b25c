// The bundle provider: opening at most once, its readers, folder URLs kept
// inside the bundle, and code-directory hashes of verified signatures only.
#include "bundlereading/QBBundleProvider.h"

#include <gtest/gtest.h>

#include <string>

#include "Platform/Security/SigningTestSupport.h"
#include "Support/BundleFixture.h"
#include "Support/BundleFixtureValues.h"
#include "Support/ExecutableImages.h"

namespace {

namespace fs = std::filesystem;
using qbtest::BundleFixture;
using qbtest::plistString;

using qbtest::pathOf;
using qbtest::textOf;

kr::Ref<KRURLRef> directoryURL(const fs::path& path) { return qbtest::fixtureURL(path, true); }

// The bytes are the same on every call, so each app starts with an identical executable holding
// one image. The hash test depends on that twice: it expects one hash per signed app, and it
// changes the file by appending to these bytes.
std::string x86Executable() {
  return qbtest::images::elf(62, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
}

class QBBundleProviderTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // Several counts in the tests depend on this fixture. Its Info.plist has three keys, the size
  // expected of the info dictionary, and en.lproj is its one localization. Only.txt exists in
  // en.lproj alone, and the readme is there so that Library/QuickLook exists.
  BundleFixture makeApp(const std::string& name) {
    BundleFixture app(dir.path() / (name + ".app"));
    app.info({{"KRBundleIdentifier", plistString("com.example." + name)},
              {"KRBundleExecutable", plistString(name)},
              {"KRBundleDevelopmentRegion", plistString("en")}})
        .executable(name, x86Executable())
        .resource("AppIcon.icns", "icon")
        .resource("Plain.png", "png")
        .resource("en.lproj/Only.txt", "en");
    app.file("Library/QuickLook/readme", "x");
    return app;
  }
};

TEST_F(QBBundleProviderTest, ReadersAnswerFromTheBundle) {
  BundleFixture app = makeApp("Viewer");
  Quaybell::QBBundleProvider provider(directoryURL(app.path()), true);
  EXPECT_FALSE(provider.usingCachedItem());
  // bundleRef(false) reports what is already open and does not open anything. This check has to
  // come before the first reader, because bundleIdentifier() opens the bundle as a side effect.
  EXPECT_EQ(provider.bundleRef(false), nullptr);  // nothing opened yet
  EXPECT_EQ(textOf(provider.bundleIdentifier()), "com.example.Viewer");
  KRBundleRef opened = provider.bundleRef(false);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(provider.bundleRef(true), opened);  // opened once
  EXPECT_EQ(textOf(provider.getValueForInfoDictionaryKey(KRSTR("KRBundleExecutable"))), "Viewer");
  EXPECT_EQ(KRDictionaryGetCount(provider.infoDictionary()), 3);
  EXPECT_EQ(pathOf(provider.copyExecutableURL()), (app.executables() / "Viewer").string());
  EXPECT_EQ(textOf(provider.copyDevelopmentRegion().get()), "en");
  EXPECT_EQ(KRArrayGetCount(provider.copyBundleLocalizations()), 1);
  // The general resource reader finds the localized file without being given a localization. The
  // icon reader further down refuses the same file, so the two lookups are not interchangeable.
  EXPECT_EQ(pathOf(provider.copyResourceURL(KRSTR("Only"), KRSTR("txt"), nullptr)),
            (app.resources() / "en.lproj/Only.txt").string());
  // Icons: the type given, else "icns"; localized files do not count.
  EXPECT_EQ(pathOf(provider.copyIconResourceURL(KRSTR("AppIcon"), nullptr)), (app.resources() / "AppIcon.icns").string());
  EXPECT_EQ(pathOf(provider.copyIconResourceURL(KRSTR("Plain"), KRSTR("png"))), (app.resources() / "Plain.png").string());
  // Plain exists only as a png, so asking for icns finds nothing: a given type is binding and does
  // not fall back to another one.
  EXPECT_EQ(pathOf(provider.copyIconResourceURL(KRSTR("Plain"), KRSTR("icns"))), "");
  EXPECT_EQ(pathOf(provider.copyIconResourceURL(KRSTR("Only"), KRSTR("txt"))), "");
  EXPECT_FALSE(provider.intentURLPaths());
}

// A folder name is resolved against the support folder and refused once it leads outside.
// "Library/../../.." starts with a valid folder and still climbs out, so looking at the start of
// the name would not be enough. Absolute and empty names are refused as well, and a trailing slash
// is dropped from the result.
TEST_F(QBBundleProviderTest, FolderURLsStayInsideTheSupportFolder) {
  BundleFixture app = makeApp("Folders");
  kr::Ref<KRBundleRef> bundle = kr::adopt(KRBundleCreate(nullptr, directoryURL(app.path())));
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"Library", (app.support() / "Library").string()},
      {"Library/QuickLook/", (app.support() / "Library/QuickLook").string()},
      {"PlugIns", (app.support() / "PlugIns").string()},  // need not exist yet
      {"../..", ""},
      {"/etc", ""},
      {"Library/../../..", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathOf(Quaybell::ZKRBundleCopyFolderURL(bundle, kr::makeString(c.name))), c.expected);
  }
  EXPECT_FALSE(Quaybell::ZKRBundleCopyFolderURL(nullptr, KRSTR("Library")));
}

// The order of steps is the test: the provider is asked while the folder does not exist, and the
// bundle is written afterwards. The failure is remembered, so even bundleRef(true) gives null and
// every reader called here answers with nothing. Code that expects a bundle to appear later needs
// a new provider.
TEST_F(QBBundleProviderTest, AnUnopenableBundleIsTriedOnce) {
  const fs::path later = dir.path() / "Later.app";
  Quaybell::QBBundleProvider provider(directoryURL(later), false);
  EXPECT_EQ(provider.bundleIdentifier(), nullptr);
  BundleFixture(later).info({{"KRBundleIdentifier", plistString("com.example.later")}});
  EXPECT_EQ(provider.bundleRef(true), nullptr);
  EXPECT_EQ(provider.bundleIdentifier(), nullptr);
  EXPECT_EQ(provider.infoDictionary(), nullptr);
  EXPECT_FALSE(provider.copyExecutableURL());
  EXPECT_FALSE(provider.copyBundleLocalizations());
  EXPECT_FALSE(provider.copyFolderURL(KRSTR("Library")));
}

TEST_F(QBBundleProviderTest, CodeDirectoryHashesOfVerifiedSignaturesOnly) {
  // The trust store is set up before anything is signed or read, and as the first local it
  // outlives the providers, so each signature is judged against it.
  signtest::TestTrustStore trust;
  BundleFixture unsignedApp = makeApp("Unsigned");
  BundleFixture signedApp = makeApp("Signed");
  BundleFixture tampered = makeApp("Tampered");
  ASSERT_EQ(signtest::sign(signedApp.path(), trust.trusted.privateKeyPEM, "TEAM000001"), 0);
  ASSERT_EQ(signtest::sign(tampered.path(), std::nullopt), 0);
  // Rewriting the executable after signing makes the file differ from what was signed. The hash
  // list must then be empty, although the signature itself is still there.
  tampered.executable("Tampered", x86Executable() + "changed");

  Quaybell::QBBundleProvider none(directoryURL(unsignedApp.path()), false);
  kr::Ref<KRArrayRef> empty = none.copyCDHashes();
  ASSERT_TRUE(empty);
  EXPECT_EQ(KRArrayGetCount(empty), 0);
  // The pointers are compared, not the contents. The first array is still held by "empty", so a
  // second array could not turn up at the same address by chance.
  EXPECT_EQ(none.copyCDHashes().get(), empty.get());  // cached, empty as it is

  Quaybell::QBBundleProvider good(directoryURL(signedApp.path()), false);
  kr::Ref<KRArrayRef> hashes = good.copyCDHashes();
  ASSERT_EQ(KRArrayGetCount(hashes), 1);  // one architecture per file
  const std::string hash = textOf(KRArrayGetValueAtIndex(hashes, 0));
  // 64 hex digits are a hash of 32 bytes.
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(good.copyWyrStaticCodeRef());

  Quaybell::QBBundleProvider changed(directoryURL(tampered.path()), false);
  EXPECT_EQ(KRArrayGetCount(changed.copyCDHashes()), 0);

  // The object form answers the same.
  kr::Ref<const _QBBundleProvider> object = _QBBundleProvider::initWithURL(directoryURL(signedApp.path()), true);
  EXPECT_EQ(textOf(object->bundleIdentifier()), "com.example.Signed");
  EXPECT_EQ(textOf(object->bundlePath().get()), signedApp.path().string());
  EXPECT_EQ(KRArrayGetCount(object->cdHashes()), 1);
  EXPECT_FALSE(object->usingCachedItem());
  kr::Ref<KRBundleRef> bundle = kr::adopt(KRBundleCreate(nullptr, directoryURL(signedApp.path())));
  kr::Ref<const _QBBundleProvider> wrapping = _QBBundleProvider::initWithKRBundle(bundle);
  // A provider made from an existing bundle hands back that very object instead of opening the
  // path again.
  EXPECT_EQ(wrapping->krBundleRef(), bundle.get());
  EXPECT_EQ(textOf(KRURLGetString(wrapping->bundleURL())), textOf(KRURLGetString(object->bundleURL())));
}

}  // namespace
