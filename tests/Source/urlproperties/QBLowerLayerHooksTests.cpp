// The bodies that this library installs for the layers below it: a
// launched application's display name (launch), canonical strings of kind
// strings (binding), and the platform type class that records turn category
// identifiers into types with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZClass.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/urlproperties/DisplayNameTestSupport.h"
#include "Source/urlproperties/LocalizerFixtures.h"
#include "binding/QBKindStringServices.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchDisplayNameServices.h"
#include "tables/QBCanonicalString.h"
#include "tables/QBURLPropertyServices.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using namespace localizertest;

// Calls the services that lower layers reach through tables of functions, and checks the names,
// translations and types that come back. Display names and kind strings are tested in this process
// against a scratch database. The strings they return belong to the caller, so `owned` adopts each
// one and releases it once its text is copied. The type class is looked up once per process, so
// its cases run in child processes that report through their exit codes.
std::string owned(KRStringRef string) {
  Ref<KRStringRef> held = kr::adopt(string);
  return text(held.get());
}

TEST(LaunchDisplayNames, AnApplicationIsNamedByItsFolderNotItsStoredName) {
  qbtest::TemporaryFolder folder;
  // The folder and the registered name differ on purpose: "Renamed.app" can come from nowhere but
  // the node, and "Viewer" would show that the stored name was used.
  FixtureBundle app(fs::path(folder.path()) / "Renamed.app", {{"KRBundleDevelopmentRegion", "en"}});
  tablestest::ScratchDatabase db;
  // The unit still carries the name it was registered under.
  const QBBundleID unit = addNamedBundle(db, "Viewer", {}, {}, app.path.string());
  ASSERT_TRUE(unit);
  // The context holds its own reference to the database, so it can be passed on by address for the
  // whole test.
  QBContext context{Ref<_QBDatabase>(db.get())};
  Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(app.path.string()).get(), 0, nullptr);
  ASSERT_TRUE(node);
  const QBBundleData* data = _QBBundleGet(db, unit);
  ASSERT_NE(data, nullptr);

  const Quaybell::LaunchDisplayNameServices& names = Quaybell::launchDisplayNameServices();
  // The folder's extension shows: this platform keeps no hidden-extension
  // mark on it.
  EXPECT_EQ(owned(names.unlocalizedNameOfApplication(&context, unit, data, node.get())), "Renamed.app");
  // The same unit, data and node with a null context give no name, so a caller without a context
  // needs another source.
  EXPECT_EQ(owned(names.unlocalizedNameOfApplication(nullptr, unit, data, node.get())), "(none)");

  // The bundle path takes precedence and loses its extension: the capital in "Viewer" shows that
  // the name was not taken from the executable, "viewer". Without a bundle path the executable's
  // last component serves, and with neither there is no name.
  struct Case {
    const char* bundlePath;
    const char* executablePath;
    const char* expected;
  } cases[] = {
      {"/Applications/Viewer.app", "/Applications/Viewer.app/Contents/HaldenOS/viewer", "Viewer"},
      {nullptr, "/usr/local/bin/tool", "tool"},
      {nullptr, nullptr, "(none)"},
  };
  for (const Case& c : cases) {
    // Null paths stay null references instead of becoming empty strings, so the service sees that
    // the path is absent. The references also keep both strings alive during the call below.
    Ref<KRStringRef> bundle = c.bundlePath ? kr::makeString(c.bundlePath) : nullptr;
    Ref<KRStringRef> executable = c.executablePath ? kr::makeString(c.executablePath) : nullptr;
    EXPECT_EQ(owned(names.CopyAndConstructAppropriateDisplayName(bundle.get(), executable.get())), c.expected)
        << (c.bundlePath ? c.bundlePath : "-") << " " << (c.executablePath ? c.executablePath : "-");
  }
}

TEST(KindStringLocalization, CanonicalStringsAreTranslated) {
  displaynametest::ExtensionDatabase db{};
  Ref<KRMutableDictionaryRef> translations = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(translations.get(), KRSTR("de"), KRSTR("Ordner"));
  KRDictionarySetValue(translations.get(), KRSTR("en"), KRSTR("Folder"));
  // A result of 0 would mean that nothing was stored, and the lookup of "Ordner" below would then
  // fail for the wrong reason.
  ASSERT_NE(Quaybell::CanonicalString::Add(db.db(), KRSTR("Folder"), translations.get()), 0u);
  const Quaybell::KindStringServices& kinds = Quaybell::kindStringServices();
  EXPECT_EQ(owned(kinds._QBStringLocalizer_localizedStringForCanonicalString(KRSTR("Folder"), list({"de"}).get(),
                                                                             db.context())),
            "Ordner");
  // An unregistered string gives null and is not echoed back, so the caller has to keep its own
  // text as the fallback.
  EXPECT_EQ(owned(kinds._QBStringLocalizer_localizedStringForCanonicalString(KRSTR("Unknown kind"),
                                                                             list({"de"}).get(), db.context())),
            "(none)");
  // Outside the daemon and the agent a URL keeps no preferred localizations.
  Ref<KRURLRef> url = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, KRSTR("/tmp/item.txt"), kKRURLPOSIXPathStyle, false));
  EXPECT_EQ(kinds.qb_preferredLocalizationsForURL(url.get()), nullptr);
}

// A platform type class whose types are those named "public.…".
class CategoryType final : public RZObject {
 public:
  static const RZClass* typeClass() {
    // Registered on the first call and then reused. Because this does not happen at load time, the
    // child that expects no class can run before anything has registered one.
    static const RZClass* cls = RZClass::registerObjectClass("JWType", RZObject::staticClass(), nullptr, false);
    return cls;
  }
  const RZClass* rzClass() const noexcept override { return typeClass(); }
  Ref<KRStringRef> identifier;
};

// The four messages every platform type class speaks (none of them used
// here).
_QBJWTypeClassMessages coding() {
  // The message that finds a type by identifier is left unset here. The second case adds it and
  // the third registers the set as it is, so that message alone separates the two outcomes.
  _QBJWTypeClassMessages messages;
  messages.shouldURLPropertyProviderEncodeTypeRecord = [](const kr::Object*) { return false; };
  messages.typeRecord = [](const kr::Object*) { return Ref<JWTypeRecord>(); };
  messages.typeForURLPropertyProviderWithTypeRecord = [](const JWTypeRecord*) { return Ref<const kr::Object>(); };
  messages.constantTypeForURLPropertyProviderWithIdentifier = [](KRStringRef) { return Ref<const kr::Object>(); };
  return messages;
}

TEST(RecordTypeClass, IsThePlatformClassWhenItAnswersTypesByIdentifier) {
  // The class is looked up once per process, so each case is a child, and
  // one started afresh: a forked one would inherit the look-up of the tests
  // before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(Quaybell::urlPropertyServices()._QBGetJWTypeClass() ? 10 : 0), ::testing::ExitedWithCode(0),
              "")
      << "no class registered";
  EXPECT_EXIT(
      {
        _QBJWTypeClassMessages messages = coding();
        messages.typeWithIdentifier = [](KRStringRef identifier) -> Ref<const kr::Object> {
          if (!text(identifier).starts_with("public.")) return nullptr;
          auto* type = new CategoryType();
          type->identifier = Ref<KRStringRef>(identifier);
          return Ref<const kr::Object>(Ref<CategoryType>::adopt(type).get());
        };
        _QBRegisterJWTypeClassMessages(CategoryType::typeClass(), messages);
        const auto typeWithIdentifier = Quaybell::urlPropertyServices()._QBGetJWTypeClass();
        if (!typeWithIdentifier) std::_Exit(10);
        Ref<const kr::Object> games = typeWithIdentifier(KRSTR("public.app-category.games"));
        const auto* type = rz::cast<CategoryType>(games.get());
        if (!type || text(type->identifier.get()) != "public.app-category.games") std::_Exit(11);
        if (typeWithIdentifier(KRSTR("com.example.nothing"))) std::_Exit(12);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        // A class without the message cannot answer records.
        _QBRegisterJWTypeClassMessages(CategoryType::typeClass(), coding());
        std::_Exit(Quaybell::urlPropertyServices()._QBGetJWTypeClass() ? 10 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
