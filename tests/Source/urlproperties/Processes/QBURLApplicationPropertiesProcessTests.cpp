// Application and capability keys of bundles that a real qbd registers: a
// client of the place's daemon asks file URLs of fixture applications for
// their flags, architectures, regions, hidden-by-system answers,
// device-management policy and capability values, and sets the generic
// full-screen switch, with and without a compatibility exception, and a
// capability value through a translocated copy; and the node on which the
// capability values of translocated and wrapped applications live.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/security/QBYBRSupport.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/records/Processes/ProcessFixtures.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/settings/QBCapability.h"
#include "filesystem/FSNode.h"
#include "urlproperties/QBURLPropertyProvider.h"

namespace {

namespace fs = std::filesystem;
using kr::Ref;
using qbtest::BundleFixture;
using qbtest::PlistEntries;
using qbtest::plistArray;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistInteger;
using qbtest::plistString;

// The keys the role knows, by a short name.
KRStringRef keyNamed(const std::string& name) {
  const std::map<std::string, KRStringRef> keys = {
      {"scriptable", kKRURLApplicationIsScriptableKey},
      {"orvanet", _kKRURLApplicationIsOrvanetKey},
      {"supported-format", _kKRURLApplicationHasSupportedFormatKey},
      {"placeholder", _kKRURLApplicationIsPlaceholderKey},
      {"beta", _kKRURLApplicationIsBetaKey},
      {"architectures", _kKRURLApplicationArchitecturesKey},
      {"valid-architectures", _kKRURLArchitecturesValidOnCurrentSystemKey},
      {"regions", _kKRURLApplicationSupportedRegionsKey},
      {"hidden", _kQBURLIsHiddenBySystemKey},
      {"hidden-notifications", _kQBURLIsHiddenBySystemChangedNotificationsKey},
      {"policy", _kKRURLApplicationFleetwardPolicyKey},
      {"generic", _kQBURLApplicationPrefersGenericFullScreenCompatibilityKey},
      {"can-set-generic", _kQBURLCanSetApplicationPrefersGenericFullScreenCompatibilityKey},
      {"windowed", _kKRURLApplicationPrefersSafeApertureWindowedCompatibilityKey},
      {"can-set-windowed", _kKRURLCanSetApplicationPrefersSafeApertureWindowedCompatibilityKey},
      {"system-fs", _kKRURLApplicationPrefersSafeApertureSystemFullScreenCompatibilityKey},
      {"app-fs", _kKRURLApplicationPrefersSafeApertureAppFullScreenCompatibilityKey},
      {"identifier", _kKRURLBundleIdentifierKey},
      {"hidden-preference", _kQBURLApplicationShouldBeHiddenBySystemPreferenceKey},
      {"is-application", RZURLIsApplicationKey},
      {"dozeguard", _kKRURLDozeguardIsDisabledKey},
      {"can-set-dozeguard", _kKRURLCanSetDozeguardIsDisabledKey},
      {"nap", _kKRURLApplicationNapIsDisabledKey},
  };
  const auto found = keys.find(name);
  return found == keys.end() ? nullptr : found->second;
}

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string(); }

// A value as one word: none, true, false, a number, "text", [a,b].
std::string describe(KRTypeRef value) {
  if (!value) return "none";
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(value)) ? "true" : "false";
  if (type == KRNumberGetTypeID()) {
    int64_t number = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &number);
    return std::to_string(number);
  }
  if (type == KRStringGetTypeID()) return "\"" + text(static_cast<KRStringRef>(value)) + "\"";
  if (type == KRArrayGetTypeID()) {
    std::string out = "[";
    const KRIndex count = KRArrayGetCount(static_cast<KRArrayRef>(value));
    for (KRIndex i = 0; i < count; ++i)
      out += (i ? "," : "") + describe(KRArrayGetValueAtIndex(static_cast<KRArrayRef>(value), i));
    return out + "]";
  }
  return "other";
}

std::string describe(const RZError* error) {
  if (!error) return "error none";
  return "error " + std::to_string(error->code());
}

Ref<KRURLRef> urlOf(const std::string& path) {
  std::error_code ec;
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle,
                                                 fs::is_directory(path, ec)));
}

// The device-management facility of the role: a policy of 7 for every
// identifier that names itself managed, 0 for the others.
class ManagedPolicies final : public Quaybell::YBRSupport::PolicyMonitor {
 public:
  Ref<KRDictionaryRef> requestPoliciesForBundleIdentifiers(KRArrayRef identifiers, Ref<const RZError>*) override {
    Ref<KRMutableDictionaryRef> policies = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (KRIndex i = 0; identifiers && i < KRArrayGetCount(identifiers); ++i) {
      auto identifier = static_cast<KRStringRef>(KRArrayGetValueAtIndex(identifiers, i));
      const int64_t policy = text(identifier).find("managed") != std::string::npos ? 7 : 0;
      Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &policy));
      KRDictionarySetValue(policies.get(), identifier, number.get());
    }
    return Ref<KRDictionaryRef>(policies.get());
  }
  void requestPoliciesForBundleIdentifiers(KRArrayRef identifiers, Completion completion) override {
    completion(requestPoliciesForBundleIdentifiers(identifiers, nullptr).get(), nullptr);
  }
};

// A client of the place's qbd. Commands (paths hold no spaces):
//   get <key> <path>           the key's value of a new URL of the path:
//                              "value <value>" or "error <code>"
//   set <key> <path> <value>   true, false or none set on a new URL: "set ok"
//                              or "error <code>"
//   effective - <path>         the path of the node on which the capability
//                              values of the item at the path live:
//                              "effective <path>"
int propertiesRole() {
  blockWhileSeedingDatabase(30);
  _QBRegisterFilePropertyProvider();
  Quaybell::YBRSupport::setMonitorFactory(
      [](std::function<void()>) -> std::shared_ptr<Quaybell::YBRSupport::PolicyMonitor> {
        return std::make_shared<ManagedPolicies>();
      });
  dbprocess::serveCommands([](const std::string& command, std::istringstream& arguments) {
    std::string name, path, value;
    arguments >> name >> path >> value;
    Ref<KRURLRef> url = urlOf(path);
    if (command == "effective") {
      Ref<FSNode> node = FSNode::nodeWithURL(url.get(), 0, nullptr);
      Quaybell::Database::Context context;
      Ref<const FSNodePropertyProviding> effective =
          node ? Quaybell::URLPropertyProvider::capabilityEffectiveNodeForNode(context, node.get()) : nullptr;
      Ref<KRStringRef> effectivePath = effective ? effective->pathWithError(nullptr) : nullptr;
      return dbprocess::say("effective " + (effectivePath ? text(effectivePath.get()) : std::string("none")));
    }
    KRStringRef key = keyNamed(name);
    if (!key) return dbprocess::say("unknown key " + name);
    if (command == "get") {
      KRTypeRef got = nullptr;
      KRErrorRef error = nullptr;
      const bool ok = KRURLCopyResourcePropertyForKey(url.get(), key, &got, &error);
      Ref<const kr::Object> owned = kr::adopt(rz::object(got));
      Ref<const RZError> failure = kr::adopt(error);
      dbprocess::say(ok ? "value " + describe(got) : describe(failure.get()));
    } else if (command == "set") {
      KRTypeRef newValue = value == "true" ? kKRBooleanTrue : value == "false" ? kKRBooleanFalse : nullptr;
      KRErrorRef error = nullptr;
      const bool ok = KRURLSetResourcePropertyForKey(url.get(), key, newValue, &error);
      Ref<const RZError> failure = kr::adopt(error);
      dbprocess::say(ok ? "set ok" : describe(failure.get()));
    }
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"properties", &propertiesRole}});

// What the bundle reading of this platform makes of an Info dictionary
// entry that the cases below use.
const std::string kEnabledFlag = recordprocess::kExtensionPointFlag;

class ApplicationProperties : public ::testing::Test {
 protected:
  void SetUp() override { (void)gRoles; }
  // Starts qbd (after what must be in the root before it runs) and one
  // client.
  void start(std::vector<std::string> clientEnv = {}) {
    qbd_ = std::make_unique<recordprocess::Qbd>(place_);
    ASSERT_TRUE(qbd_->serving()) << "qbd did not start";
    client_ = dbprocess::startRole("properties", std::move(clientEnv));
  }
  // An application of the bundles folder with the entries added to the
  // plain ones; its path.
  std::string application(const std::string& name, PlistEntries extra = {}) {
    BundleFixture app(place_.bundles() / (name + ".app"));
    writeApplication(app, "com.example." + name, std::move(extra));
    return app.path().string();
  }
  static void writeApplication(BundleFixture& app, const std::string& identifier, PlistEntries extra) {
    PlistEntries info = {{"KRBundleIdentifier", plistString(identifier)},
                         {"KRBundleExecutable", plistString("Run")},
                         {"KRBundlePackageType", plistString("APPL")},
                         {"KRBundleShortVersionString", plistString("1.0")}};
    info.insert(info.end(), extra.begin(), extra.end());
    app.info(info).executable("Run", recordprocess::waitingProgram());
  }
  std::string document(const std::string& name) {
    const fs::path path = place_.bundles() / name;
    qbtest::writeFixtureFile(path, "notes");
    return path.string();
  }
  std::string get(const std::string& key, const std::string& path) { return client_->ask("get " + key + " " + path); }
  std::string set(const std::string& key, const std::string& path, const std::string& value) {
    return client_->ask("set " + key + " " + path + " " + value, std::chrono::seconds(20));
  }
  // The platform root's exceptions, before qbd starts.
  void writeExceptions(const std::string& entries) {
    const fs::path file =
        fs::path(getenv("QB_ROOT")) / "System/Library/Stratabase/Pellmark.bundle/Contents/Resources/Exceptions.plist";
    qbtest::writeFixtureFile(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" +
                                       entries + "</dict></plist>");
  }

  // Trusted signatures (made before qbd starts, which reads the store):
  // entitlements come only from a verified signature.
  signtest::TestTrustStore trust_;
  recordprocess::QbdPlace place_;
  std::unique_ptr<recordprocess::Qbd> qbd_;
  std::unique_ptr<dbprocess::Child> client_;
};

TEST_F(ApplicationProperties, KeysOfRegisteredApplicationsAndOfADocument) {
  start();
  const std::string notes = document("notes.txt");
  const std::string plain = application("plain", {{"RZOrvaneScriptEnabled", plistBool(true)},
                                                   {"QBSupportedRegions", plistArray({plistString("US"), plistString("CA")})}});
  const std::string applet = application("applet", {{"TQIsApplet", plistBool(true)}});
  const std::string placeholder = application("placeholder", {{"IsPlaceholder", plistBool(true)}});
  const std::string beta = application("beta");
  const kr::Ref<KRDictionaryRef> betaEntitlements = signtest::entitlements({{"beta-reports-active", kKRBooleanTrue}});
  ASSERT_EQ(signtest::sign(beta, trust_.trusted.privateKeyPEM, "TEAM000001", betaEntitlements.get()), 0);
  const std::string badRegions =
      application("badregions", {{"QBSupportedRegions", plistArray({plistString("US"), plistInteger(1)})}});
  const std::string flagOff =
      application("flagoff", {{"QBRequiredFeatureFlags", plistDict({{"Testing/absent", plistBool(true)}})}});
  const std::string flagOn =
      application("flagon", {{"QBRequiredFeatureFlags", plistDict({{kEnabledFlag, plistBool(true)}})}});
  const std::string eligible =
      application("eligible", {{"QBEligibilityInstallPredicate", plistDict({{"Conditions", plistDict({})}})}});
  const std::string systemHidden = application("systemhidden", {{"QBDefaultSystemHidden", plistInteger(1)}});
  const std::string managed = application("managed");
  const std::string compat = application("compat", {{"RZPrefersDisplaySafeAreaCompatibilityMode", plistBool(true)}});
  // An application folder whose bundle cannot be read, so none registers.
  BundleFixture unreadable(place_.bundles() / "unreadable.app");
  unreadable.rawInfo("not a property list");
  const std::string broken = unreadable.path().string();
  const std::string notification = "[\"kQBHiddenAppsEligibilityChangedNotification\"]";

  struct Case {
    const char* what;
    std::string key, path, expected;
  } cases[] = {
      // The five flags, stored together from one lookup.
      {"a scriptable application", "scriptable", plain, "value true"},
      {"its other flags", "orvanet", plain, "value false"},
      {"", "supported-format", plain, "value true"},
      {"", "placeholder", plain, "value false"},
      {"", "beta", plain, "value false"},
      {"an applet", "orvanet", applet, "value true"},
      {"a placeholder", "placeholder", placeholder, "value true"},
      {"a beta, by its signature's entitlement", "beta", beta, "value true"},
      {"a document has no flags", "scriptable", notes, "value none"},
      {"", "supported-format", notes, "value none"},
      {"", "placeholder", notes, "value none"},
      {"the bundle's identifier", "identifier", plain, "value \"com.example.plain\""},
      {"a document has none", "identifier", notes, "value none"},
      // Architectures: none without a lookup for a non-application.
      {"a document's architectures", "architectures", notes, "value none"},
      {"", "valid-architectures", notes, "value none"},
      // Regions.
      {"supported regions", "regions", plain, "value [\"US\",\"CA\"]"},
      {"regions that are not all strings", "regions", badRegions, "value none"},
      {"an application that names none", "regions", managed, "value none"},
      {"a document's regions", "regions", notes, "value none"},
      // Hidden by system, from the predicates and the preference.
      {"a feature flag that is off hides", "hidden", flagOff, "value true"},
      {"one that is on does not", "hidden", flagOn, "value false"},
      {"an eligible application is shown", "hidden", eligible, "value false"},
      {"hidden by default: the preference answers", "hidden", systemHidden, "value true"},
      {"neither predicate nor preference", "hidden", managed, "value none"},
      {"a document has no preference", "hidden-preference", notes, "value none"},
      {"and is not hidden by system", "hidden", notes, "value none"},
      {"an eligibility predicate announces changes", "hidden-notifications", eligible, "value " + notification},
      {"so does a changeable system-hidden default", "hidden-notifications", systemHidden, "value " + notification},
      {"a feature flag alone does not", "hidden-notifications", flagOff, "value []"},
      {"a document announces nothing", "hidden-notifications", notes, "value none"},
      // Device-management policy, asked by the bundle's identifier.
      {"a managed application", "policy", managed, "value 7"},
      {"an unmanaged one", "policy", plain, "value 0"},
      {"a document's policy", "policy", notes, "value none"},
      // Capabilities and the generic full-screen mapping.
      {"an application that prefers the compatible window", "windowed", compat, "value true"},
      {"its full-screen modes are not", "system-fs", compat, "value false"},
      {"", "app-fs", compat, "value false"},
      {"the generic switch is on when only the window is", "generic", compat, "value true"},
      {"a declaration the user may not change", "can-set-generic", compat, "value false"},
      {"", "can-set-windowed", compat, "value false"},
      {"an application that declares nothing", "windowed", managed, "value false"},
      {"", "generic", managed, "value false"},
      {"the user may change all three", "can-set-generic", managed, "value true"},
      {"", "can-set-windowed", managed, "value true"},
      {"an application whose bundle cannot be registered has the default", "windowed", broken, "value false"},
      {"a document's capability", "windowed", notes, "value none"},
      {"a document's can-set", "can-set-windowed", notes, "value none"},
      {"a document's can-set generic", "can-set-generic", notes, "value none"},
      {"a document's generic switch: none of the three is true", "generic", notes, "value false"},
      {"an item that is gone cannot be asked", "windowed", place_.bundles().string() + "/Gone.app", "error -10810"},
  };
  std::string what;
  for (const Case& c : cases) {
    if (*c.what) what = c.what;
    EXPECT_EQ(get(c.key, c.path), c.expected) << what << " (" << c.key << " of " << c.path << ")";
  }
}

// The Dozeguard capability is answered, and set, under the URL layer's
// keys of it; the capability table's own key names no URL property.
TEST_F(ApplicationProperties, TheDozeguardCapabilityUnderItsURLKeys) {
  start();
  const std::string app = application("dozer");
  const std::string notes = document("notes.txt");
  EXPECT_EQ(get("can-set-dozeguard", app), "value true");
  EXPECT_EQ(get("dozeguard", app), "value false") << "a capable application without a choice";
  EXPECT_EQ(set("dozeguard", app, "true"), "set ok");
  EXPECT_EQ(get("dozeguard", app), "value true");
  EXPECT_EQ(set("dozeguard", app, "false"), "set ok");
  EXPECT_EQ(get("dozeguard", app), "value false");
  EXPECT_EQ(get("dozeguard", notes), "value none");
  EXPECT_EQ(get("can-set-dozeguard", notes), "value none");
  EXPECT_EQ(get("nap", app), "value none");
}

TEST_F(ApplicationProperties, ArchitecturesOfAnApplication) {
  start();
  const std::string app = application("native");
  const std::string script = application("script");
  qbtest::writeFixtureFile(fs::path(script) / "Contents/HaldenOS/Run", "#!/bin/sh\nexit 0\n", 0755);
  const std::string available = get("architectures", app), valid = get("valid-architectures", app);
  EXPECT_EQ(available.rfind("value [\"", 0), 0u) << available;
  EXPECT_EQ(valid.rfind("value [", 0), 0u) << valid;
  // An executable of no known format has no architecture list: both keys
  // answer the empty array.
  EXPECT_EQ(get("architectures", script), "value []");
  EXPECT_EQ(get("valid-architectures", script), "value []");
}

TEST_F(ApplicationProperties, TheGenericFullScreenSwitchWithoutAnException) {
  start();
  const std::string app = application("switch");
  ASSERT_EQ(get("generic", app), "value false");
  EXPECT_EQ(set("generic", app, "true"), "set ok");
  EXPECT_EQ(get("windowed", app), "value true") << "the window follows the switch";
  EXPECT_EQ(get("system-fs", app), "value false") << "the full-screen modes keep no choice";
  EXPECT_EQ(get("app-fs", app), "value false");
  EXPECT_EQ(get("generic", app), "value true");
  EXPECT_EQ(set("generic", app, "false"), "set ok");
  EXPECT_EQ(get("windowed", app), "value false");
  EXPECT_EQ(get("generic", app), "value false");
  // Setting none changes nothing.
  EXPECT_EQ(set("generic", app, "none"), "set ok");
  EXPECT_EQ(get("windowed", app), "value false");
}

TEST_F(ApplicationProperties, TheGenericFullScreenSwitchWithAnException) {
  // A soft value for the window: an exception, and the window's default
  // becomes true.
  writeExceptions(
      "<key>WindowedCompat</key><dict><key>com.example.excepted</key><array><dict><key>SoftValue</key><true/>"
      "</dict></array></dict>");
  start();
  const std::string app = application("excepted");
  ASSERT_EQ(get("windowed", app), "value true");
  ASSERT_EQ(get("generic", app), "value true");
  // Off: all three are stored false.
  EXPECT_EQ(set("generic", app, "false"), "set ok");
  for (const char* key : {"windowed", "system-fs", "app-fs", "generic"})
    EXPECT_EQ(get(key, app), "value false") << key;
  // On: the three stored choices are removed, and the defaults are back.
  EXPECT_EQ(set("generic", app, "true"), "set ok");
  EXPECT_EQ(get("windowed", app), "value true");
  EXPECT_EQ(get("system-fs", app), "value false");
  EXPECT_EQ(get("generic", app), "value true");
}

TEST_F(ApplicationProperties, CapabilitiesOfATranslocatedCopyAreTheOriginals) {
  const std::string original = application("travel");
  // A copy as the copying translocation facility makes one: inside the
  // runtime folder, with the registry entry naming the original beside it.
  // Unlike the original, the copy says it prefers the compatible window and
  // lets nobody change that.
  const fs::path copy = fs::path(getenv("XDG_RUNTIME_DIR")) / "AppTranslocation/0C5D1E4B/d/travel.app";
  fs::create_directories(copy.parent_path());
  fs::copy(original, copy, fs::copy_options::recursive);
  BundleFixture copied(copy);
  writeApplication(copied, "com.example.travel", {{"RZPrefersDisplaySafeAreaCompatibilityMode", plistBool(true)}});
  qbtest::writeFixtureFile(copy.string() + ".qbtranslocation-original", original);
  start({"QB_TRANSLOCATION=copy"});

  EXPECT_EQ(get("windowed", copy.string()), "value false") << "the original's declaration";
  EXPECT_EQ(get("can-set-windowed", copy.string()), "value true");
  EXPECT_EQ(set("windowed", copy.string(), "true"), "set ok") << "the original lets the user change it";
  EXPECT_EQ(get("windowed", original), "value true");
  EXPECT_EQ(get("windowed", copy.string()), "value true");
  EXPECT_EQ(client_->ask("effective - " + copy.string()), "effective " + original);
  EXPECT_EQ(client_->ask("effective - " + original), "effective " + original);
}

TEST_F(ApplicationProperties, CapabilitiesOfAWrappedApplicationLiveOnItsWrapper) {
  start();
  BundleFixture wrapper(place_.bundles() / "Holder.app");
  BundleFixture inner = wrapper.wrapped("Inner.app");
  writeApplication(inner, "com.example.inner", {});
  // The wrapper's registration marks the bundle it wraps.
  ASSERT_EQ(get("identifier", wrapper.path().string()), "value \"com.example.inner\"");
  EXPECT_EQ(client_->ask("effective - " + inner.path().string()), "effective " + wrapper.path().string());
  // A bundle that is not wrapped, and an item that is no bundle, are their own.
  const std::string plain = application("unwrapped");
  EXPECT_EQ(client_->ask("effective - " + plain), "effective " + plain);
  const std::string notes = document("notes.txt");
  EXPECT_EQ(client_->ask("effective - " + notes), "effective " + notes);
  // A choice made through the wrapped application, stored for the wrapper
  // under the identifier the database records, reads back.
  ASSERT_EQ(get("windowed", inner.path().string()), "value false");
  EXPECT_EQ(set("windowed", inner.path().string(), "true"), "set ok");
  EXPECT_EQ(get("windowed", inner.path().string()), "value true");
}

}  // namespace

namespace {

// A capability choice is read under the identifier the database records for
// the application, the one the daemon stores it under, also where the item
// on disk names another: a wrapper's own folder, or an application whose
// Info changed after it was registered.
TEST_F(ApplicationProperties, ChoicesAreReadUnderTheIdentifierTheDatabaseRecords) {
  BundleFixture wrapper(place_.bundles() / "Keeper.app");
  BundleFixture inner = wrapper.wrapped("Kept.app");
  writeApplication(inner, "com.example.kept", {});
  const std::string changed = application("renamed");
  start();
  ASSERT_EQ(get("identifier", changed), "value \"com.example.renamed\"");
  BundleFixture rewritten{fs::path(changed)};
  writeApplication(rewritten, "com.example.renamed.later", {});
  const struct {
    const char* what;
    std::string path;
  } cases[] = {{"a wrapper's own folder", wrapper.path().string()}, {"an application whose Info changed", changed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(get("windowed", c.path), "value false");
    EXPECT_EQ(set("windowed", c.path, "true"), "set ok");
    EXPECT_EQ(get("windowed", c.path), "value true") << "the choice reads back";
  }
}

}  // namespace
