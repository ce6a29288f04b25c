// Library items of a bundle: which items are listed, whose declarations are
// hoisted and marked, which are reported as applications, and what an item
// cannot forge or reach outside its bundle.
#include "bundlereading/QBBundleLibraryItems.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "BundleReadingTestSupport.h"
#include "Platform/TestSupport.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "RegistrationDataText.h"
#include "Support/BundleFixture.h"
#include "Support/GoldenFile.h"
#include "Support/BundleFixtureValues.h"
#include "bundlereading/QBBundleProvider.h"

namespace {

namespace fs = std::filesystem;
using qbtest::BundleFixture;
using qbtest::plistArray;
using qbtest::plistDict;
using qbtest::plistString;
using qbtest::textOf;

qbtest::PlistValue exportedType(const std::string& identifier) {
  return plistArray({plistDict({{"JWTypeIdentifier", plistString(identifier)}})});
}

class QBBundleLibraryItemsTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;

  kr::Ref<KRMutableDictionaryRef> hoist(const BundleFixture& app, uint32_t options, bool withProvider,
                                        kr::Ref<KRArrayRef>* children, const qbtest::PlistEntries& start = {}) {
    kr::Ref<KRMutableDictionaryRef> data = kr::adopt(
        KRDictionaryCreateMutableCopy(nullptr, 0, qbtest::parsePlist(plistDict(start), true)));
    kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
    request->action = kQBRegistrationActionRegisterBundle;
    request->options = options;
    kr::Ref<const _QBBundleProvider> provider =
        _QBBundleProvider::initWithURL(qbtest::fixtureURL(app.path(), true), false);
    _QBAddBundleLibraryInfo(nullptr, qbtest::fixtureURL(app.support() / "Library", true),
                            withProvider ? provider.get() : nullptr, request.get(), data, !withProvider, children);
    return data;
  }
};

// The cases of one library: a generator in its own folder is hoisted, a
// login item and an importer in the wrong folder only listed, a plain folder
// and an item leading out of the bundle neither; applications are reported.
TEST_F(QBBundleLibraryItemsTest, ListsHoistsAndReportsByFolder) {
  testsupport::TempDir outside;
  BundleFixture escaped(outside.path() / "Escaped.zygenerator");
  escaped.info({{"KRBundleIdentifier", plistString("com.example.Escaped")},
                {"JWExportedTypeDeclarations", exportedType("com.example.escaped")}});

  BundleFixture app(dir.path() / "Host.app");
  app.info({{"KRBundleIdentifier", plistString("com.example.Host")}});
  app.libraryItem("Peekly", "Preview.zygenerator")
      .info({{"KRBundleIdentifier", plistString("com.example.Preview")},
             {"JWExportedTypeDeclarations",
              plistArray({plistDict({{"JWTypeIdentifier", plistString("com.example.preview")},
                                     {"_QBBundleLibraryDelegate", plistString("Forged/Path")},
                                     {"_QBIconPath", plistString("/etc/passwd")}}),
                          plistString("not a dictionary")})},
             {"KRBundleDocumentTypes", plistArray({plistDict({{"KRBundleTypeName", plistString("Preview doc")}})})},
             {"RZServices", plistArray({plistDict({{"RZMenuItem", plistString("Preview")}})})},
             {"KRBundleURLTypes", plistString("not an array")}});
  app.libraryItem("LoginItems", "Helper.app")
      .info({{"KRBundleIdentifier", plistString("com.example.Helper")},
             {"JWExportedTypeDeclarations", exportedType("com.example.helper")}});
  app.libraryItem("Widgets", "Misplaced.qzimporter")
      .info({{"JWExportedTypeDeclarations", exportedType("com.example.misplaced")}});
  fs::create_directories(app.support() / "Library" / "Peekly" / "Plain folder");
  fs::create_symlink(escaped.path(), app.support() / "Library" / "Peekly" / "Escaped.zygenerator");

  kr::Ref<KRArrayRef> children;
  kr::Ref<KRMutableDictionaryRef> data =
      hoist(app, 0, true, &children, {{"RZServices", plistString("the bundle's own, not an array")}});
  qbtest::expectMatchesGolden(qbtest::registrationDataText(data), "BundleLibraryItems-host.txt",
                              qbtest::Normaliser().temporaryFolder(dir.path().string()));
  ASSERT_TRUE(children);
  ASSERT_EQ(KRArrayGetCount(children), 1);
  EXPECT_EQ(qbtest::pathOf(static_cast<KRURLRef>(KRArrayGetValueAtIndex(children, 0))),
            (app.support() / "Library" / "LoginItems" / "Helper.app").string());
}

// Registering any class searches the library folder itself, every item with
// no folder class; without a provider no relative path is written and the
// folder's directory class is.
TEST_F(QBBundleLibraryItemsTest, TheLibraryFolderItselfWithAnyClass) {
  BundleFixture app(dir.path() / "System.app");
  app.info({{"KRBundleIdentifier", plistString("com.example.System")}});
  app.file("Library/Tool.app/Contents/Info.plist",
           qbtest::plistDocument(plistDict({{"KRBundleIdentifier", plistString("com.example.Tool")},
                                            {"JWExportedTypeDeclarations", exportedType("com.example.tool")}})));
  app.libraryItem("Peekly", "Deep.zygenerator").info({{"KRBundleIdentifier", plistString("com.example.Deep")}});

  kr::Ref<KRArrayRef> children;
  kr::Ref<KRMutableDictionaryRef> data = hoist(app, kQBRegisterAnyClass, false, &children);
  EXPECT_EQ(KRDictionaryGetValue(data, kQBBundleLibraryPathKey()), nullptr);
  EXPECT_TRUE(KRDictionaryGetValue(data, KRSTR("_QBDirectoryClass")));
  auto items = static_cast<KRArrayRef>(KRDictionaryGetValue(data, kQBBundleLibraryItemsKey()));
  ASSERT_TRUE(items);
  ASSERT_EQ(KRArrayGetCount(items), 1);  // the plain "Peekly" folder is no item
  EXPECT_EQ(textOf(KRArrayGetValueAtIndex(items, 0)), "Tool.app");
  EXPECT_EQ(KRDictionaryGetValue(data, KRSTR("JWExportedTypeDeclarations")), nullptr);  // class 0: nothing hoisted
  ASSERT_TRUE(children);
  EXPECT_EQ(KRArrayGetCount(children), 1);

  // No library folder: nothing written, no children.
  BundleFixture bare(dir.path() / "Bare.app");
  bare.info({{"KRBundleIdentifier", plistString("com.example.Bare")}});
  kr::Ref<KRMutableDictionaryRef> none = hoist(bare, 0, true, &children);
  EXPECT_EQ(KRDictionaryGetCount(none), 0);
  EXPECT_FALSE(children);
}

}  // namespace
