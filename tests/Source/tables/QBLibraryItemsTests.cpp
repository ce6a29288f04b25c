// Library and login items of bundles under a temporary root, read through a
// context over a scratch store that a read service in this process serves;
// registration, lookups and viability are faked through their contracts.
#include "NodeExtrasTestSupport.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRURL.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/tables/QBLibraryItems.h"
#include "VXStore/VXArray.h"
#include "base/QBBundleObjects.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "tables/QBBundleLookupServices.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBRegistrationServices.h"

#include <filesystem>

namespace {

using namespace nodetest;
namespace fs = std::filesystem;

// The fakes below capture nothing, so what they answer with is kept at namespace scope; SetUp
// refills all of it before each test, and a test may change it partway.
QBBundleData gApp{}, gDisabled{}, gHelper{}, gOther{};
std::string gAppPath, gDisabledPath;
bool gInTrash = false;

// Turns a URL array into plain paths in array order, so that expected lists can be written as
// text. A null array gives an empty list, which means a null result and an empty one compare
// alike.
std::vector<std::string> paths(KRArrayRef urls) {
  std::vector<std::string> out;
  for (KRIndex i = 0, n = urls ? KRArrayGetCount(urls) : 0; i < n; ++i) {
    KRURLRef url = static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, i));
    // Resolved first, so the path compared is a whole one even when the URL is held relative to a
    // base.
    kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url));
    kr::Ref<KRStringRef> p = kr::adopt(KRURLCopyFileSystemPath(absolute.get(), kKRURLPOSIXPathStyle));
    // The slash comes from the URL's own directory flag, not from the disk: Helper.app is stored
    // with a slash and Other.app without, and though both are folders they must come back as
    // "Helper.app/" and "Other.app".
    out.push_back(std::string(kr::utf8(p.get())) + (KRURLHasDirectoryPath(url) ? "/" : ""));
  }
  return out;
}

kr::Ref<FSNode> nodeAt(const std::string& path) { return node(path); }

class LibraryItemsTest : public PlatformRoot {
 protected:
  void SetUp() override {
    PlatformRoot::SetUp();
    gAppPath = tree.dir("Applications/Tool.app");
    gDisabledPath = tree.dir("Applications/Disabled.app");
    const std::string library = gAppPath + "/Contents/Library";
    tree.dir("Applications/Tool.app/Contents/Library/LoginItems/Helper.app");
    tree.dir("Applications/Tool.app/Contents/Library/LoginItems/Other.app");
    tree.dir("Outside.app");
    // Link.app lies among the login items by its path but leads to a folder outside the bundle, so
    // it is expected in none of the lists.
    fs::create_directory_symlink(tree.path("Outside.app"), library + "/LoginItems/Link.app");
    // Only the first four may be listed. "../Escape.app/" climbs out of Contents/Library,
    // "/abs/Item.app/" is absolute, and "LoginItems/../../x.app/" steps down once and up twice,
    // ending at Contents/x.app. The agent and lower.app are never created on disk, yet are
    // expected, so listing must not depend on an item existing.
    std::vector<std::string> items = {"LoginItems/Helper.app/", "LoginItems/Other.app", "HovendAgents/agent.plist",
                                      "loginitems/lower.app/", "../Escape.app/", "/abs/Item.app/",
                                      "LoginItems/../../x.app/", "LoginItems/Link.app/"};
    gApp = {};
    gApp.libraryItems = stringArray(items);
    gApp.libraryPath = database.db.string("Contents/Library/");
    // Stored here, ahead of serving, so that a test can switch gApp to it later without adding to
    // the store. From the bundle, "../" is the Applications folder.
    escapingLibrary = database.db.string("../");
    // Copied once gApp is complete: the disabled unit has the same items and differs only in its
    // flag, so the flag alone can account for its items being absent.
    gDisabled = gApp;
    gDisabled._bundleFlags = kQBBundleFlagLaunchDisabled;
    gHelper = {};
    gHelper.identifier = database.db.string("com.example.helper");
    gOther = {};
    // Begins with the other helper's whole identifier, so comparing only the leading part would
    // confuse the two.
    gOther.identifier = database.db.string("com.example.helperextra");
    gInTrash = false;
    installFakes();
    served.start(database.db);
  }
  // The bundle objects are set by a plain call and not a scoped hook, so they are cleared by hand
  // here, which also covers a test that an assertion ended early. The hooks go before the base
  // class takes down the root.
  void TearDown() override {
    Quaybell::setBundleObjects({});
    hooks_.clear();
    PlatformRoot::TearDown();
  }

  // Adds each text to the store as a string and returns an array of their ids in the order given;
  // the order of listed items is checked against it.
  VXArrayID stringArray(const std::vector<std::string>& texts) {
    std::vector<uint32_t> ids;
    for (const std::string& t : texts) ids.push_back(database.db.string(t));
    return _VXArrayCreate(database.db.store(), ids.data(), uint32_t(ids.size()), nullptr);
  }
  void installFakes() {
    Quaybell::RegistrationServices registration;
    registration._QBFindOrRegisterBundleNode = [](QBContext*, FSNode* node, QBContainerID, uint32_t options,
                                                  KRDictionaryRef, QBBundleID* outUnit,
                                                  const QBBundleData** outData) -> OSStatus {
      kr::Ref<KRStringRef> name = node->nameWithError(nullptr);
      // Refusing any other option value makes this a check on the caller too: with different
      // options the lists would come back empty and the tests fail.
      if (options != 0x2000000 || kr::utf8(name.get()) != "Tool.app") return -10811;
      *outUnit = 3;
      *outData = &gApp;
      return 0;
    };
    Quaybell::BundleViabilityServices viability;
    viability._QBEnumerateViableBundlesOfClass = [](QBContext*, QBBundleClass cls,
                                                    const Quaybell::BundleViabilityServices::Visit& visit) -> OSStatus {
      // Other bundle classes succeed without a visit, so items can only come from the application
      // pass.
      if (cls != kQBBundleClassApplication) return 0;
      bool stop = false;
      visit(3, &gApp, &stop);
      // The disabled application is offered like the first one; leaving it out is up to the code
      // under test.
      visit(4, &gDisabled, &stop);
      return 0;
    };
    viability._QBBundleDataIsInUnsupportedLocation = [](_QBDatabase*, const QBBundleData*) -> Boolean {
      return gInTrash;
    };
    Quaybell::BundleLookupServices lookup;
    lookup._QBBundleCopyNode = [](_QBDatabase*, QBBundleID unit, VXStringID, Boolean,
                                  kr::Ref<FSNode>* outNode) -> OSStatus {
      *outNode = nodeAt(unit == 3 ? gAppPath : gDisabledPath);
      return 0;
    };
    // Only the identifier decides the answer. The version, class and flags are ignored, so passing
    // "1.0" finds the same unit as passing no version.
    lookup._QBBundleFindWithInfo = [](QBContext*, uint32_t, KRStringRef identifier, Boolean, QBBundleClass, uint64_t,
                                      QBVersionNumber, QBBundleID* outUnit, const QBBundleData** outData) -> OSStatus {
      if (kr::utf8(identifier) != "com.example.tool") return -10814;
      *outUnit = 3;
      *outData = &gApp;
      return 0;
    };
    // Goes by the node's name alone. Both login items share unit number 7 and are told apart by
    // their data; any other name is reported as not found.
    lookup._QBBundleFindWithNode = [](QBContext*, const FSNodePropertyProviding* node, QBBundleID* outUnit,
                                      const QBBundleData** outData) -> OSStatus {
      kr::Ref<KRStringRef> name = node->nameWithError(nullptr);
      const std::string text(kr::utf8(name.get()));
      *outData = text == "Helper.app" ? &gHelper : text == "Other.app" ? &gOther : nullptr;
      *outUnit = *outData ? 7 : 0;
      return *outData ? 0 : -10814;
    };
    hooks_.push_back(std::make_shared<qbtest::ScopedHooks<Quaybell::RegistrationServices>>(registration));
    hooks_.push_back(std::make_shared<qbtest::ScopedHooks<Quaybell::BundleViabilityServices>>(viability));
    hooks_.push_back(std::make_shared<qbtest::ScopedHooks<Quaybell::BundleLookupServices>>(lookup));
  }
  // A null bundle asks for the items of every application the enumeration offers; null for the
  // prefix or suffix leaves that filter off.
  std::vector<std::string> list(KRURLRef bundle, KRStringRef prefix, KRStringRef suffix) {
    kr::Ref<KRArrayRef> urls = kr::adopt(_QBCopyLibraryItemURLs(bundle, prefix, suffix));
    return paths(urls.get());
  }

  nodeextras::ContextDatabase database;
  VXStringID escapingLibrary = 0;
  // Declared after the database so that it is destroyed first, while the store it was started on
  // still exists.
  nodeextras::ServedDatabase served;

 private:
  // Holds scoped hooks of three different types in one list; each shared pointer remembers how to
  // destroy its own.
  std::vector<std::shared_ptr<void>> hooks_;
};

TEST_F(LibraryItemsTest, ItemsOfABundleInsideItOnly) {
  kr::Ref<KRURLRef> app = fstest::fileURL(gAppPath, true);
  const std::string library = gAppPath + "/Contents/Library/";
  // Expected items follow stored order. The prefix is compared with letter case, so "LoginItems/"
  // and "loginitems/" pick different items, while the suffix ".app" matches "Helper.app/" in spite
  // of the slash at its end.
  struct Case {
    const char* what;
    KRStringRef prefix, suffix;
    std::vector<std::string> items;
  } cases[] = {
      {"login items", KRSTR("LoginItems/"), KRSTR(".app"),
       {library + "LoginItems/Helper.app/", library + "LoginItems/Other.app"}},
      {"everything", nullptr, nullptr,
       {library + "LoginItems/Helper.app/", library + "LoginItems/Other.app", library + "HovendAgents/agent.plist",
        library + "loginitems/lower.app/"}},
      {"other letter case", KRSTR("loginitems/"), nullptr, {library + "loginitems/lower.app/"}},
      {"suffix only", nullptr, KRSTR(".plist"), {library + "HovendAgents/agent.plist"}},
      {"nothing matches", KRSTR("Nothing/"), nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(list(app.get(), c.prefix, c.suffix), c.items);
  }
  // A bundle registration refuses gives nothing.
  EXPECT_EQ(list(fstest::fileURL(tree.path("Outside.app"), true).get(), nullptr, nullptr), std::vector<std::string>{});

  // A library folder outside the bundle lists nothing.
  gApp.libraryPath = escapingLibrary;
  // The registration fake hands out a pointer to gApp, so this call sees the changed path. The
  // same call with no filters gave four items above.
  EXPECT_EQ(list(app.get(), nullptr, nullptr), std::vector<std::string>{});
}

TEST_F(LibraryItemsTest, ItemsOfEveryApplicationThatMayLaunch) {
  const std::string library = gAppPath + "/Contents/Library/";
  // Both applications carry the same items; had the disabled one been let through, two more paths
  // under Disabled.app would follow.
  EXPECT_EQ(list(nullptr, KRSTR("LoginItems/"), KRSTR(".app")),
            (std::vector<std::string>{library + "LoginItems/Helper.app/", library + "LoginItems/Other.app"}));
}

TEST_F(LibraryItemsTest, LoginItemsByIdentifier) {
  Quaybell::BundleObjects objects;
  // The platform bundle of a login item that has no unit: its identifier from
  // its folder's name.
  objects.createUnique = [](KRAllocatorRef, KRURLRef url) -> KRTypeRef {
    return KRURLCopyLastPathComponent(url);
  };
  objects.identifier = [](KRTypeRef bundle) -> KRStringRef {
    // Written in capitals to show that this identifier, like the stored ones, is matched without
    // regard to case.
    return kr::utf8(static_cast<KRStringRef>(bundle)) == "Other.app" ? KRSTR("COM.EXAMPLE.UNSTORED") : nullptr;
  };
  Quaybell::setBundleObjects(objects);
  const std::string library = gAppPath + "/Contents/Library/";
  // An empty url marks a case that must fail with the given error. "com.example.help" begins both
  // stored identifiers but equals neither, so it gives -10814. "com.example.unstored" is not a
  // string SetUp adds, so only the bundle object can supply the match.
  struct Case {
    const char* what;
    KRStringRef application, item;
    std::string url;
    int64_t error;
  } cases[] = {
      {"by unit", KRSTR("com.example.tool"), KRSTR("com.example.helper"), library + "LoginItems/Helper.app/", 0},
      {"by unit, other case", KRSTR("com.example.tool"), KRSTR("COM.Example.HelperExtra"), library + "LoginItems/Other.app", 0},
      {"a prefix of an identifier", KRSTR("com.example.tool"), KRSTR("com.example.help"), "", -10814},
      {"no store string: the bundle's identifier", KRSTR("com.example.tool"), KRSTR("com.example.unstored"),
       library + "LoginItems/Other.app", 0},
      {"no such application", KRSTR("com.example.none"), KRSTR("com.example.helper"), "", -10814},
      {"missing identifier", nullptr, KRSTR("com.example.helper"), "", -50},
      {"missing login-item identifier", KRSTR("com.example.tool"), nullptr, "", -50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> url = kr::adopt(_QBCopyLoginItemURLWithBundleIdentifiers(c.application, nullptr, c.item, &error));
    if (c.url.empty()) {
      EXPECT_FALSE(url);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), c.error);
      continue;
    }
    ASSERT_TRUE(url) << (error ? error->code() : 0);
    const void* one = url.get();
    // Wrapped in an array of one so that paths() can be reused, which also checks the trailing
    // slash.
    kr::Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, &one, 1, &kKRTypeArrayCallBacks));
    EXPECT_EQ(paths(array.get()), std::vector<std::string>{c.url});
  }
  // An application in the trash has no login items.
  gInTrash = true;
  // The same pair of identifiers succeeded in the first case, and the lookup fake ignores the
  // version, so the trash flag is what turns this into a failure.
  kr::Ref<const RZError> error;
  EXPECT_FALSE(kr::adopt(_QBCopyLoginItemURLWithBundleIdentifiers(KRSTR("com.example.tool"), KRSTR("1.0"),
                                                                  KRSTR("com.example.helper"), &error)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -10814);
}

}  // namespace
