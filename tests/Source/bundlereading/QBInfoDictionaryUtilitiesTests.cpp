// Info-dictionary utilities: reading a bundle's Info dictionary without the
// reserved keys, relative paths and extensions.
#include "bundlereading/QBInfoDictionaryUtilities.h"

#include <gtest/gtest.h>

#include <string>

#include "Platform/TestSupport.h"
#include "Source/bundlereading/BundleReadingTestSupport.h"
#include "Support/BundleFixtureValues.h"

namespace {

using qbtest::BundleFixture;
using qbtest::parsePlist;
using qbtest::plistArray;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistString;
using qbtest::plistText;

#define EXPECT_PLIST_EQ(actual, expected) \
  EXPECT_TRUE(KREqual((actual), (expected))) << "actual:\n" << plistText(actual) << "expected:\n" << plistText(expected)

TEST(QBInfoDictionaryUtilities, ForgedKeysAreStrippedFromWhatIsReadFromDisk) {
  testsupport::TempDir dir;
  BundleFixture app(dir.path() / "Forger.app");
  const qbtest::PlistValue declaration =
      plistDict({{"JWTypeIdentifier", plistString("com.orvane.forged")},
                 {"_QBBundleLibraryDelegate", plistString("Library/x")},
                 {"KRBundleIdentifier", plistString("com.orvane.internal")}});
  app.info({{"KRBundleIdentifier", plistString("com.example.forger")},
            {"cdhashes", plistArray({plistString("00")})},
            {"QBIsWrappedBundle", plistBool(true)},
            {"QBWrappedBundleInfo", plistDict({})},
            {"QBWrappedBundleRelativePathKey", plistString("Wrapper/X.app")},
            {"_QBExecutablePath", plistString("/bin/sh")},
            {"_QBBundlePlugins", plistArray({})},
            {"QBIsWrappedBundleNot", plistString("kept: not the reserved key itself")},
            {"JWExportedTypeDeclarations", plistArray({declaration, plistString("not a dictionary")})},
            {"KRBundleDocumentTypes", plistArray({plistDict({{"_QBIconPath", plistString("/etc")},
                                                             {"KRBundleTypeName", plistString("Doc")}})})},
            {"KRBundleURLTypes", plistArray({plistDict({{"KRBundleURLSchemes", plistArray({plistString("x")})}})})}});
  kr::Ref<KRBundleRef> bundle = kr::adopt(KRBundleCreate(nullptr, qbtest::fixtureURL(app.path(), true)));
  kr::Ref<KRMutableDictionaryRef> info = _QBCopyBundleInfoDictionary(bundle);
  kr::Ref<KRDictionaryRef> expected = parsePlist(plistDict(
      {{"KRBundleIdentifier", plistString("com.example.forger")},
       {"QBIsWrappedBundleNot", plistString("kept: not the reserved key itself")},
       {"JWExportedTypeDeclarations",
        plistArray({plistDict({{"JWTypeIdentifier", plistString("com.orvane.forged")},
                               {"KRBundleIdentifier", plistString("com.orvane.internal")}}),
                    plistString("not a dictionary")})},
       {"KRBundleDocumentTypes", plistArray({plistDict({{"KRBundleTypeName", plistString("Doc")}})})},
       {"KRBundleURLTypes", plistArray({plistDict({{"KRBundleURLSchemes", plistArray({plistString("x")})}})})}}));
  EXPECT_PLIST_EQ(info.get(), expected.get());
  // The result is a fresh mutable dictionary of the caller's.
  KRDictionarySetValue(info, KRSTR("added"), KRSTR("x"));
  EXPECT_EQ(KRBundleGetValueForInfoDictionaryKey(bundle, KRSTR("added")), nullptr);
}

TEST(QBInfoDictionaryUtilities, BundleInfoDictionaryNoneOrEmpty) {
  testsupport::TempDir dir;
  BundleFixture empty(dir.path() / "Empty.app");
  empty.info({});
  BundleFixture missing(dir.path() / "Missing.app");
  BundleFixture onlyReserved(dir.path() / "Reserved.app");
  onlyReserved.info({{"_QBIsDeveloperTool", plistBool(true)}});
  for (const BundleFixture* b : {&empty, &missing}) {
    kr::Ref<KRBundleRef> bundle = kr::adopt(KRBundleCreate(nullptr, qbtest::fixtureURL(b->path(), true)));
    EXPECT_FALSE(_QBCopyBundleInfoDictionary(bundle)) << b->path();
  }
  kr::Ref<KRBundleRef> reserved = kr::adopt(KRBundleCreate(nullptr, qbtest::fixtureURL(onlyReserved.path(), true)));
  kr::Ref<KRMutableDictionaryRef> info = _QBCopyBundleInfoDictionary(reserved);
  ASSERT_TRUE(info);
  EXPECT_EQ(KRDictionaryGetCount(info), 0);
  EXPECT_FALSE(_QBCopyBundleInfoDictionary(nullptr));
}

TEST(QBInfoDictionaryUtilities, PathRelativeToBase) {
  struct Case {
    const char* path;
    const char* base;
    const char* expected;
  } cases[] = {
      {"/Applications/X.app/Contents/HaldenOS/X", "/Applications/X.app", "Contents/HaldenOS/X"},
      {"/Applications/X.app", "/Applications/X.app", nullptr},
      {"/Applications/X.app/", "/Applications/X.app", nullptr},
      {"/Applications/X.app//y", "/Applications/X.app", "/y"},
      {"/Applications/X.appendix/y", "/Applications/X.app", "endix/y"},  // characters, not components
      {"/Other/y", "/Applications", nullptr},
      {"/a/b/", "/a/", "b/"},
  };
  for (const Case& c : cases) {
    kr::Ref<KRStringRef> result = _QBCopyPathRelativeToBase(kr::makeString(c.path), kr::makeString(c.base));
    EXPECT_EQ(qbtest::textOf(result.get()), c.expected ? c.expected : "<none>") << c.path << " / " << c.base;
  }
  EXPECT_FALSE(_QBCopyPathRelativeToBase(nullptr, KRSTR("/a")));
}

TEST(QBInfoDictionaryUtilities, ExtensionInfo) {
  struct Case {
    std::u16string name;
    KRIndex start;
  } cases[] = {
      {u"Report.pdf", 7}, {u"archive.tar.gz", 12}, {u"NoExtension", -1}, {u"trailing.", -1}, {u"Résumé.txt", 7},
  };
  for (const Case& c : cases) {
    KRIndex start = -99;
    EXPECT_EQ(_QBGetExtensionInfo(static_cast<KRIndex>(c.name.size()), reinterpret_cast<const UniChar*>(c.name.data()), &start), 0);
    EXPECT_EQ(start, c.start);
  }
  EXPECT_EQ(_QBGetExtensionInfo(3, nullptr, nullptr), -50);
  const std::u16string plain = u"a.b";
  EXPECT_EQ(_QBGetExtensionInfo(3, reinterpret_cast<const UniChar*>(plain.data()), nullptr), 0);
}

}  // namespace
