// The handler-change functions that decide before any request is sent: the
// newest bundle of an identifier over a scratch database, the arguments the
// setters refuse, the default web browser of a process without the right to
// change it, and the legacy stubs. Requests carried out by a daemon are in
// QBHandlerDaemonTests.cpp.
#include "Quaybell/binding/QBHandlerChange.h"

#include <gtest/gtest.h>

#include <string>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/tables/NodeExtrasTestSupport.h"

namespace {

using kr::Ref;

class NewestBundle : public ::testing::Test {
 protected:
  // A bundle unit of the identifier and version, bound in the identifier map.
  QBBundleID add(const std::string& identifier, const char* version) {
    QBBundleData data{};
    data.revision = kQBBundleDataRevision;
    data._clas = kQBBundleClassApplication;
    data.identifier = database.db.string(identifier);
    data.base.version = _QBGetVersionFromString(kr::makeString(version).get());
    const QBBundleID unit = database.db.addUnit(database.db.schema().bundleTable, data);
    EXPECT_EQ(_QBBindableActivate(database.db, unit, kQBBindingMapBundleID, data.identifier, nullptr, 0), 0);
    return unit;
  }
  static QBVersionNumber v(const char* text) { return _QBGetVersionFromString(kr::makeString(text).get()); }

  nodeextras::ContextDatabase database;
};

TEST_F(NewestBundle, NoOtherBundleOfTheIdentifierMayBeNewer) {
  const QBBundleID older = add("com.example.viewer", "2.1");
  const QBBundleID newer = add("com.example.viewer", "3.0");
  const QBBundleID same = add("com.example.viewer", "3.0");
  const QBBundleID alone = add("com.example.other", "9.9");
  struct Case {
    QBBundleID unit;
    const char* version;
    bool newest;
  } cases[] = {
      {older, "2.1", false},
      {newer, "3.0", true},  // the other identifier's 9.9 does not count
      {same, "3.0", true},   // an equal version is no newer
      {alone, "9.9", true},
      {older, "4.0", true},  // the version asked decides,
      {alone, "0.1", false},  // and the unit's own counts like any other
  };
  for (const Case& c : cases)
    EXPECT_EQ(_QBBundleIsNewestAvailableWithBundleID(database.get(), c.unit, v(c.version)), c.newest)
        << c.unit << " " << c.version;
  EXPECT_FALSE(_QBBundleIsNewestAvailableWithBundleID(database.get(), newer + alone + 100, v("1.0")))
      << "a missing unit is never the newest";
  EXPECT_FALSE(_QBBundleIsNewestAvailableWithBundleID(nullptr, newer, v("3.0")));
}

// Arguments refused before anything is sent (no daemon runs here).
TEST(HandlerChange, UnusableArgumentsAreRefusedFirst) {
  Ref<KRURLRef> file = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/tmp"), kKRURLPOSIXPathStyle, true));
  Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/"), nullptr));
  struct Case {
    const char* what;
    OSStatus status;
    OSStatus expected;
  } cases[] = {
      {"scheme handler URL without a scheme", _QBSetDefaultSchemeHandlerURL(nullptr, file.get()), kQBParamErr},
      {"weak binding without roles", _QBSetWeakBindingURLForJWX(KRSTR("public.plain-text"), 0, file.get()),
       kQBParamErr},
      {"weak binding of nothing", _QBSetWeakBindingForTypeCommon(0, nullptr, nullptr, 0xE, file.get()), kQBParamErr},
      {"weak binding of \"????\" alone", _QBSetWeakBindingURLForType(0x3F3F3F3F, 7, nullptr, 0xE, nullptr),
       kQBParamErr},
      {"weak binding of no file", _QBSetWeakBindingForFileURL(nullptr, 0xE, nullptr), kQBParamErr},
      {"weak binding of a web URL", _QBSetWeakBindingForFileURL(web.get(), 0xE, nullptr), kQBParamErr},
      {"weak binding of a file without roles", _QBSetWeakBindingForFileURL(file.get(), 0, nullptr), kQBParamErr},
      {"identifier of no application", _QBCopyBundleIdentifierAndVersion(nullptr, nullptr, nullptr), kQBParamErr},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  Ref<const RZError> error;
  EXPECT_FALSE(_QBSetDefaultSchemeHandlerURLWaitingUntilDone(nullptr, file.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kQBParamErr);
}

TEST(HandlerChange, OnlyHttpIsAskedOfTheUser) {
  for (const char* scheme : {"http", "HTTP", "Http"}) EXPECT_TRUE(_QBShouldPromptForSchemeHandlerChange(kr::makeString(scheme).get()));
  for (const char* scheme : {"https", "mailto", "htt", "httpx"})
    EXPECT_FALSE(_QBShouldPromptForSchemeHandlerChange(kr::makeString(scheme).get())) << scheme;
  EXPECT_FALSE(_QBShouldPromptForSchemeHandlerChange(nullptr));
}

// This unsigned process may not change "http": the default web browser is
// refused before any request, reset included.
TEST(HandlerChange, TheDefaultWebBrowserNeedsTheRightToChangeHttp) {
  EXPECT_EQ(_QBSetDefaultWebBrowserWithBundleIdentifierAndVersion(KRSTR("com.example.browser"), KRSTR("2.0")),
            kQBPermissionErr);
  EXPECT_EQ(_QBSetDefaultWebBrowserWithBundleIdentifierAndVersion(nullptr, nullptr), kQBPermissionErr);
  EXPECT_EQ(_QBSetDefaultWebBrowserWithApplicationURL(nullptr), kQBPermissionErr);
}

TEST(HandlerChange, LegacyHandlerOptionsAreNotSupported) {
  for (const char* type : {"public.plain-text", "public.html", ""}) {
    Ref<KRStringRef> text = kr::makeString(type);
    EXPECT_EQ(QBGetHandlerOptionsForContentType(text.get()), 0u);
    for (uint32_t options : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(QBSetHandlerOptionsForContentType(text.get(), options), -4);
  }
  EXPECT_EQ(QBGetHandlerOptionsForContentType(nullptr), 0u);
  EXPECT_EQ(QBSetHandlerOptionsForContentType(nullptr, 1), -4);
}

}  // namespace
