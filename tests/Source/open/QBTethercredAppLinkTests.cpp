// App links through the shared web credentials framework as built into the
// build's platform root, over application units of a scratch database: the
// order and limit of links, the exclusions of the binding filter, switch
// states and settings with the framework's conflict retry, waiting for site
// approvals, archives, and a process without the framework.
#include "Support/PlatformRootCopy.h"
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Source/records/ApplicationRecordFixture.h"
#include "Source/tables/ScopedHooks.h"
#include "open/QBAppLinkMenuHooks.h"
#include "open/QBAppLinkServices.h"
#include "open/QBTethercredAppLink.h"
#include "Support/ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

using Quaybell::AppLinkServices;

// The Create call hands over a reference and adopt takes it without adding another, so the URL is
// released once.
kr::Ref<KRURLRef> url(const std::string& text) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr));
}

// 0 stands for "no error object", so a lookup that gives neither links nor an error is described
// as "error 0".
int64_t code(const kr::Ref<const RZError>& error) { return error ? error->code() : 0; }

// One association of the framework's file.
struct Association {
  // The tests fill this by position, so the order of the fields matters: {"a.example", "X", true,
  // true} means approved and always enabled. A new field belongs at the end.
  std::string domain, application;
  bool approved = true, alwaysEnabled = false;
  // Three states: without a value the key isn't written and the system default applies, while true
  // or false is the service's own default.
  std::optional<bool> enabledByDefault;
  std::string approval;  // "", "pending", "refused"
};

// The type callbacks make the dictionary retain its keys and values, so callers may let their own
// references go after a put.
kr::Ref<KRMutableDictionaryRef> dictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

void put(KRMutableDictionaryRef d, const char* key, KRTypeRef value) {
  KRDictionarySetValue(d, kr::makeString(key).get(), value);
}

void put(KRMutableDictionaryRef d, const char* key, int64_t value) {
  kr::Ref<KRNumberRef> n = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
  put(d, key, n.get());
}

// The ASSERTs leave only this helper. The test goes on after a failed write, so look at the first
// reported failure when later checks fail as well.
void writePlist(const fs::path& path, const kr::Object* plist) {
  kr::Ref<KRDataRef> data = kr::adopt(KRPropertyListCreateData(nullptr, plist, kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  ASSERT_TRUE(data);
  // The folder is new for each test and has no Tethercred directory until the first file is
  // written.
  fs::create_directories(path.parent_path());
  // The file is replaced in one step. While a block waits for an approval the file may be read at
  // any moment, and a half-written one would not parse.
  ASSERT_EQ(kr::writeFileAtomically(path.string(),
                                    std::string_view(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())),
                                                     size_t(KRDataGetLength(data.get()))),
                                    0600),
            0);
}

// Null covers a file that is missing, larger than 1 MiB (1 << 20 bytes), not a property list, or a
// list whose root is no dictionary.
kr::Ref<KRDictionaryRef> readPlist(const fs::path& path) {
  std::vector<uint8_t> bytes;
  if (kr::readPathBounded(path.string(), 1 << 20, bytes) != 0) return nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  kr::Ref<KRTypeRef> plist = kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return nullptr;
  // No adopt here: the local reference gives up its own hold on return, so the result needs one
  // for itself.
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(plist.get()));
}

// The scratch database's units by bundle identifier, for the fake evaluation.
struct Units {
  // Static because make() is called through the hook table without arguments and has no other way
  // to reach the fixture. SetUp fills it before the hook is installed.
  static inline QBContext* context = nullptr;
  static inline std::map<std::string, QBBundleID> byIdentifier;
};

// The plug-in with binding evaluation replaced by a lookup of the scratch
// database's unit, still through the real "universal links" filter; it works
// in the fixture's database context.
class ScratchPlugIn final : public _QBTethercredAppLinkPlugIn {
 public:
  using _QBTethercredAppLinkPlugIn::appLinksWithContext;
  // Some calls, such as waiting for an approval, are given no context by the tests. A null one is
  // replaced by the fixture's, so that these also work on the scratch database.
  kr::Ref<KRArrayRef> appLinksWithContext(QBContext* context, kr::Ref<const RZError>* error) override {
    return _QBTethercredAppLinkPlugIn::appLinksWithContext(context ? context : Units::context, error);
  }
  // No binding comes back in two cases: the identifier was never registered by application(), or
  // the real filter turns the unit down.
  std::optional<QBBinding> bestBinding(QBContext* context, KRStringRef bundleIdentifier,
                                       const TKJServiceSpecifier& specifier) override {
    auto found = Units::byIdentifier.find(std::string(kr::utf8(bundleIdentifier)));
    if (found == Units::byIdentifier.end()) return std::nullopt;
    QBBinding binding;
    binding.bundle = found->second;
    // Must be set before the filter runs, because the filter is handed the binding and judges the
    // unit by it.
    binding.bundleData = _QBBundleGet(context->db.get(), found->second);
    if (!Quaybell::Tethercred::bundleMayTakeLinks(context, binding, specifier)) return std::nullopt;
    return binding;
  }
  static kr::Ref<_QBAppLinkPlugIn> make() {
    // Without the framework there is no plug-in. Tests in the fixture don't meet this null, since
    // SetUp asserts that the framework is available.
    if (!_QBIsTKJAvailable()) return nullptr;
    return kr::Ref<_QBAppLinkPlugIn>::adopt(new ScratchPlugIn);
  }
};

class TethercredAppLinks : public recordstest::ApplicationRecordTest {
 protected:
  void SetUp() override {
    ApplicationRecordTest::SetUp();
    std::string folderText = qbtest::scratchPattern("qb-tethercred-XXXXXX");
    char* folder = folderText.data();
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    // A copy of the build's root, where the framework is built: the
    // processes' homes lie below it.
    ASSERT_TRUE(qbtest::copyPlatformContent(QB_PLATFORM_ROOT, folder_ / "root"));
    save("QB_ROOT", (folder_ / "root").c_str());
    save("XDG_DATA_HOME", folder_.c_str());
    ASSERT_TRUE(_QBIsTKJAvailable()) << "the framework is built into the platform root";
    Units::context = &context_;
    Units::byIdentifier.clear();
    AppLinkServices services = Quaybell::Hooks<AppLinkServices>::get();
    services.plugInClasses = [] {
      return std::vector<_QBAppLinkPlugIn::PlugInClass>{{"_QBTethercredAppLinkPlugIn", &ScratchPlugIn::make}};
    };
    hooks_.emplace(services);
  }
  void TearDown() override {
    hooks_.reset();
    for (auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    fs::remove_all(folder_);
  }
  void save(const char* name, const char* value) {
    const char* old = ::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }

  // Lies under XDG_DATA_HOME, which SetUp points at the test's folder, so the user's own settings
  // aren't touched.
  fs::path tethercred() const { return folder_ / "Tethercred"; }

  // An application unit with a team (and more flags), registered for the
  // fake evaluation.
  QBBundleID application(const char* identifier, const char* team, QBBundleMoreFlags moreFlags = 0,
                         const char* entitledAs = nullptr) {
    QBBundleData data = unit(identifier);
    if (team) data.base.teamID = db_.string(team);
    data.moreFlags = moreFlags;
    // The entitlement carries the full identifier with its prefix, such as
    // TEAME.com.example.entitled, and can differ from the team stored in the unit.
    if (entitledAs)
      data.base.entitlements = plist(std::string("{ \"com.orvane.application-identifier\" = \"") + entitledAs + "\"; }");
    const QBBundleID id = add(data);
    // Registered under the plain identifier without a team. An association for
    // TEAMA.com.example.shop is therefore looked up as com.example.shop.
    Units::byIdentifier[identifier] = id;
    return id;
  }

  // Writes the whole file anew. Associations of an earlier call are gone unless they are passed
  // again, and an empty list leaves a file with no services.
  void associate(const std::vector<Association>& associations) {
    kr::Ref<KRMutableArrayRef> services = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const Association& a : associations) {
      kr::Ref<KRMutableDictionaryRef> entry = dictionary();
      put(entry.get(), "domain", kr::makeString(a.domain).get());
      put(entry.get(), "applicationIdentifier", kr::makeString(a.application).get());
      put(entry.get(), "approved", a.approved ? kKRBooleanTrue : kKRBooleanFalse);
      put(entry.get(), "alwaysEnabled", a.alwaysEnabled ? kKRBooleanTrue : kKRBooleanFalse);
      // The key is left out when no default is given. Writing false instead would switch the
      // service off and not leave it to the system default.
      if (a.enabledByDefault) put(entry.get(), "enabledByDefault", *a.enabledByDefault ? kKRBooleanTrue : kKRBooleanFalse);
      if (!a.approval.empty()) put(entry.get(), "approval", kr::makeString(a.approval).get());
      KRArrayAppendValue(services.get(), entry.get());
    }
    kr::Ref<KRMutableDictionaryRef> file = dictionary();
    put(file.get(), "services", services.get());
    writePlist(tethercred() / "Associations.plist", rz::object(file.get()));
  }

  // The applications' enabled values, as Settings.plist holds them.
  void storeEnabled(const std::map<std::string, bool>& enabled, int64_t generation = 0, int64_t staleReads = 0) {
    // Applications are keyed by the full identifier with the team prefix, as in the associations,
    // and each has a dictionary of values of its own.
    kr::Ref<KRMutableDictionaryRef> applications = dictionary();
    for (const auto& [application, on] : enabled) {
      kr::Ref<KRMutableDictionaryRef> values = dictionary();
      put(values.get(), "com.orvane.Quaybell.enabled", on ? kKRBooleanTrue : kKRBooleanFalse);
      put(applications.get(), application.c_str(), values.get());
    }
    kr::Ref<KRMutableDictionaryRef> file = dictionary();
    put(file.get(), "applications", applications.get());
    put(file.get(), "generation", generation);
    // The number of commits that are still to fail as if another writer had been faster. With 2,
    // the third attempt is the first to succeed.
    put(file.get(), "staleReads", staleReads);
    writePlist(tethercred() / "Settings.plist", rz::object(file.get()));
  }

  int64_t settingsNumber(const char* key) {
    kr::Ref<KRDictionaryRef> file = readPlist(tethercred() / "Settings.plist");
    // Stays -1 when the file or the key is missing, so a check for 0 also proves that the number
    // is really there.
    int64_t value = -1;
    if (KRTypeRef n = file ? KRDictionaryGetValue(file.get(), kr::makeString(key).get()) : nullptr)
      KRNumberGetValue(static_cast<KRNumberRef>(n), kKRNumberSInt64Type, &value);
    return value;
  }

  // The bundle identifiers of the links of a lookup, or "error <code>".
  std::string lookup(const std::string& u, size_t limit) {
    // Goes through the same state object and entry point as a real lookup, and passes the
    // fixture's context explicitly.
    kr::Ref<_QBAppLinkOpenState> state = _QBAppLinkOpenState::make();
    state->setURL(url(u).get());
    kr::Ref<const RZError> error;
    kr::Ref<KRArrayRef> links = QBAppLink::_appLinksWithState(state.get(), &context_, limit, &error);
    return describe(links, error);
  }

  static std::string describe(const kr::Ref<KRArrayRef>& links, const kr::Ref<const RZError>& error) {
    // Null links and an empty array are kept apart: the first gives "error <code>", the second an
    // empty string.
    if (!links) return "error " + std::to_string(code(error));
    std::string out;
    for (KRIndex i = 0; i < KRArrayGetCount(links.get()); ++i) {
      const auto* link = rz::cast<QBAppLink>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(links.get(), i)));
      // The space is put in front of every identifier but the first, so two links read
      // "com.example.news com.example.shop" and can be compared as one string.
      out += (out.empty() ? "" : " ") + recordstest::text(link->targetApplicationRecord()->bundleIdentifier());
    }
    return out;
  }

  std::string afterApproval(const std::string& u, const std::function<void()>& meanwhile = {}) {
    // Shared with the block, so the promise still exists if the block runs only after the test has
    // stopped waiting for it.
    auto done = std::make_shared<std::promise<std::string>>();
    QBAppLink::afterAppLinksBecomeAvailableForURL(url(u).get(), SIZE_MAX,
                                                  [done](kr::Ref<KRArrayRef> links, kr::Ref<const RZError> error) {
                                                    done->set_value(describe(links, error));
                                                  });
    std::future<std::string> answer = done->get_future();
    // Given a change to make, first checks that the block is still waiting after 100 ms and only
    // then makes it. Without one the answer has to come by itself.
    if (meanwhile) {
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
          << "the block waits for the site";
      meanwhile();
    }
    // The limit is generous on purpose: it is reached only when the block never runs, and a good
    // answer ends the wait at once.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return answer.get();
  }

  fs::path folder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  // Optional, so the hooks can be installed after the environment is ready and taken out before it
  // is restored.
  std::optional<qbtest::ScopedHooks<AppLinkServices>> hooks_;
};

TEST_F(TethercredAppLinks, LinksComeInOrderAndALimitPutsEnabledOnesFirst) {
  application("com.example.shop", "TEAMA");
  application("com.example.news", "TEAMB");
  application("com.example.maps", "TEAMC");
  // The entry for other.example must not show up: it belongs to an application of this test but to
  // another host.
  associate({{"www.site.example", "TEAMA.com.example.shop"},
             {"www.site.example", "TEAMB.com.example.news"},
             {"www.site.example", "TEAMC.com.example.maps"},
             {"other.example", "TEAMA.com.example.shop"}});
  // Only the first application in the file is switched off, so any result with shop at the end
  // shows reordering and not file order.
  storeEnabled({{"TEAMA.com.example.shop", false}});
  EXPECT_EQ(lookup("https://www.site.example/a", SIZE_MAX), "com.example.shop com.example.news com.example.maps");
  // The framework answers the first two; the disabled one comes last.
  EXPECT_EQ(lookup("https://WWW.Site.Example/a", 2), "com.example.news com.example.shop") << "enabled first";
  // The two enabled applications keep their file order, which leaves one place of the three for
  // the disabled shop.
  EXPECT_EQ(lookup("https://www.site.example/a", 3), "com.example.news com.example.maps com.example.shop")
      << "disabled ones follow while the enabled do not reach the limit";
  // A host without any association gives an error and not an empty array.
  EXPECT_EQ(lookup("https://nobody.example/a", SIZE_MAX), "error -10814");
}

TEST_F(TethercredAppLinks, BindingExclusionsAsOneTable) {
  application("com.example.shop", "TEAMA");
  application("com.example.browser", "TEAMB", kQBBundleMoreFlagIsWebBrowser);
  // The stored team doesn't match the association's prefix, so only the entitlement can let this
  // unit through. The stranger below has the same wrong team and no entitlement.
  application("com.example.entitled", "OTHER", 0, "TEAME.com.example.entitled");
  application("com.example.stranger", "OTHER");
  const struct {
    const char* what;
    Association association;
    const char* calling;
    bool bound;
  } rows[] = {
      {"the team matches", {"s.example", "TEAMA.com.example.shop"}, nullptr, true},
      {"not approved", {"s.example", "TEAMA.com.example.shop", false}, nullptr, false},
      {"a web browser never", {"s.example", "TEAMB.com.example.browser"}, nullptr, false},
      {"the entitlements name the identifier", {"s.example", "TEAME.com.example.entitled"}, nullptr, true},
      {"neither team nor entitlements", {"s.example", "TEAMX.com.example.stranger"}, nullptr, false},
      {"the calling application, in any case", {"s.example", "TEAMA.com.example.shop"}, "COM.Example.Shop", false},
      {"another calling application", {"s.example", "TEAMA.com.example.shop"}, "com.example.news", true},
      {"no bundle part", {"s.example", "TEAMA."}, nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row leaves exactly one association in the file, so a row can't be answered by the
    // service of another.
    associate({row.association});
    // The plug-in is asked directly and not through a lookup, because this way the identifier of
    // the calling application can be passed in.
    kr::Ref<_QBAppLinkPlugIn> plugIn = ScratchPlugIn::make();
    // Valid because make() creates nothing but a ScratchPlugIn.
    auto* scratch = static_cast<ScratchPlugIn*>(plugIn.get());
    const TKJServiceSpecifier specifier =
        _QBTKJServiceSpecifierClass()->make(_QBTKJServiceTypeAppLinks(), nullptr, KRSTR("s.example"));
    kr::Ref<KRArrayRef> details =
        kr::adopt(_QBTKJServiceDetailsClass()->copyDetailsForURL(&specifier, KRSTR("s.example"), 10, nullptr));
    ASSERT_TRUE(details);
    // Holds for the excluded rows too: the framework returns even an unapproved service, so the
    // exclusion happens in the binding step checked below.
    ASSERT_EQ(KRArrayGetCount(details.get()), 1);
    // The array gives back untyped pointers to kr::Object, so the cast goes to that type first and
    // then down the class hierarchy. A direct cast from the untyped pointer could give a wrong
    // address.
    const auto* one = static_cast<const _TKJServiceDetails*>(
        static_cast<const RZObject*>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(details.get(), 0))));
    kr::Ref<KRStringRef> calling = row.calling ? kr::makeString(row.calling) : nullptr;
    EXPECT_EQ(scratch->bindingWithContext(&context_, one, calling.get()).has_value(), row.bound);
  }
}

TEST_F(TethercredAppLinks, ASecondServiceOfOneApplicationEndsTheEnumeration) {
  application("com.example.shop", "TEAMA");
  application("com.example.news", "TEAMB");
  // The repeated shop entry stands before news on purpose. If the repeat were just skipped, news
  // would follow in the result; it is missing because the enumeration ends there.
  associate({{"www.site.example", "TEAMA.com.example.shop"},
             {"www.site.example", "TEAMA.com.example.shop"},
             {"www.site.example", "TEAMB.com.example.news"}});
  EXPECT_EQ(lookup("https://www.site.example/", SIZE_MAX), "com.example.shop");
}

TEST_F(TethercredAppLinks, SwitchStatesAndSettings) {
  associate({{"a.example", "TEAMA.com.example.always", true, true},
             {"b.example", "TEAMA.com.example.always", true, true},
             {"a.example", "TEAMB.com.example.two"},
             {"b.example", "TEAMB.com.example.two", true, false, false}});
  // Only always-enabled services: nothing to switch.
  EXPECT_EQ(_QBTethercredAppLink::settingsSwitchStateForApplicationIdentifier(KRSTR("TEAMA.com.example.always")),
            QBAppLinkSettingsSwitchStateNone);
  // An application with no association at all gets the same answer as one with nothing to switch.
  EXPECT_EQ(_QBTethercredAppLink::settingsSwitchStateForApplicationIdentifier(KRSTR("TEAMZ.com.example.none")),
            QBAppLinkSettingsSwitchStateNone);
  // One by the system default, one by the service's own default (off).
  EXPECT_EQ(QBAppLink::settingsSwitchStateForApplicationIdentifier(KRSTR("TEAMB.com.example.two")),
            QBAppLinkSettingsSwitchStateMixed);
  kr::Ref<const RZError> error;
  // Mixed only describes services that differ. It can be read but not set, and the attempt fails
  // with -50.
  EXPECT_FALSE(QBAppLink::setSettingsSwitchState(QBAppLinkSettingsSwitchStateMixed, KRSTR("TEAMB.com.example.two"), &error));
  EXPECT_EQ(code(error), -50);
  EXPECT_FALSE(fs::exists(tethercred() / "Settings.plist")) << "nothing stored";
  // The stored value covers both services, so the state is Off and no longer Mixed.
  EXPECT_TRUE(QBAppLink::setSettingsSwitchState(QBAppLinkSettingsSwitchStateOff, KRSTR("TEAMB.com.example.two"), nullptr));
  EXPECT_EQ(QBAppLink::settingsSwitchStateForApplicationIdentifier(KRSTR("TEAMB.com.example.two")),
            QBAppLinkSettingsSwitchStateOff);
  // On also overrides the second service's own default of false, otherwise the state would be
  // Mixed again.
  EXPECT_TRUE(QBAppLink::setSettingsSwitchState(QBAppLinkSettingsSwitchStateOn, KRSTR("TEAMB.com.example.two"), nullptr));
  EXPECT_EQ(QBAppLink::settingsSwitchStateForApplicationIdentifier(KRSTR("TEAMB.com.example.two")),
            QBAppLinkSettingsSwitchStateOn);
}

TEST_F(TethercredAppLinks, ALinksSettingsSurviveAConflictingWriter) {
  application("com.example.shop", "TEAMA");
  associate({{"www.site.example", "TEAMA.com.example.shop"}});
  // Two other writers come between this process's reads and its commits.
  storeEnabled({}, 7, 2);
  kr::Ref<_QBAppLinkOpenState> state = _QBAppLinkOpenState::make();
  state->setURL(url("https://www.site.example/").get());
  kr::Ref<KRArrayRef> links = QBAppLink::_appLinksWithState(state.get(), &context_, SIZE_MAX, nullptr);
  ASSERT_TRUE(links);
  // Reading from the array gives a const link, while changing its settings needs a non-const one.
  auto* link = const_cast<_QBTethercredAppLink*>(
      rz::cast<_QBTethercredAppLink>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(links.get(), 0))));
  ASSERT_TRUE(link);
  EXPECT_NE(link->binding().bundle, 0u);
  EXPECT_TRUE(link->isEnabled()) << "the system default";
  // Without stored settings the link returns an empty dictionary and not null, so the count can be
  // taken directly.
  EXPECT_EQ(KRDictionaryGetCount(link->browserSettings().get()), 0);
  kr::Ref<const RZError> error;
  // The first two commits meet a conflict. The caller sees none of it: the call succeeds, and the
  // check on staleReads below shows that both were used up.
  ASSERT_TRUE(link->setEnabled(false, &error)) << code(error);
  EXPECT_FALSE(link->isEnabled());
  EXPECT_EQ(settingsNumber("staleReads"), 0) << "both stale commits were redone";
  kr::Ref<KRMutableDictionaryRef> browser = dictionary();
  put(browser.get(), "tab", kKRBooleanTrue);
  ASSERT_TRUE(link->setBrowserSettings(browser.get(), nullptr));
  EXPECT_EQ(KRDictionaryGetCount(link->browserSettings().get()), 1);
  EXPECT_FALSE(link->isEnabled()) << "one key's write keeps the other";
  // Removes both keys, so the link falls back to the system default and its browser settings are
  // empty again.
  ASSERT_TRUE(link->removeSettingsReturningError(nullptr));
  EXPECT_TRUE(link->isEnabled());
  EXPECT_EQ(KRDictionaryGetCount(link->browserSettings().get()), 0);
  // Stores a value once more, so that the removal of all settings has something to take away.
  // Otherwise the last check would pass without it.
  ASSERT_TRUE(link->setEnabled(false, nullptr));
  ASSERT_TRUE(QBAppLink::removeAllSettingsReturningError(nullptr));
  EXPECT_TRUE(link->isEnabled());
}

TEST_F(TethercredAppLinks, ADecodedLinkKeepsItsServiceDetailsButNoBinding) {
  application("com.example.shop", "TEAMA");
  // The service's own default is off while the system default is on. A decoded link that lost its
  // details would therefore report enabled.
  associate({{"www.site.example", "TEAMA.com.example.shop", true, false, false}});
  kr::Ref<_QBAppLinkOpenState> state = _QBAppLinkOpenState::make();
  state->setURL(url("https://www.site.example/").get());
  kr::Ref<KRArrayRef> links = QBAppLink::_appLinksWithState(state.get(), &context_, SIZE_MAX, nullptr);
  ASSERT_TRUE(links);
  const auto* link = rz::cast<_QBTethercredAppLink>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(links.get(), 0)));
  ASSERT_TRUE(link);
  // Sends the link through an archive and back, so what is checked below comes from the encoded
  // data and not from the object found by the lookup.
  kr::Ref<const kr::Object> back = recordstest::archivedAndDecoded(link, _QBTethercredAppLink::staticClass());
  const auto* decoded = rz::cast<_QBTethercredAppLink>(back.get());
  ASSERT_TRUE(decoded);
  // ASSERT, because the next checks follow this pointer.
  ASSERT_TRUE(decoded->serviceDetails());
  EXPECT_TRUE(KREqual(decoded->serviceDetails()->serviceSpecifier.applicationIdentifier.get(),
                      KRSTR("TEAMA.com.example.shop")));
  EXPECT_EQ(decoded->serviceDetails()->isEnabledByDefault, std::optional<bool>(false));
  EXPECT_FALSE(decoded->isEnabled());
  // A link fresh from a lookup has a bundle other than 0. After decoding both parts of the binding
  // are empty, so code that needs the unit can't take it from a decoded link.
  EXPECT_EQ(decoded->binding().bundle, 0u);
  EXPECT_EQ(decoded->binding().bundleData, nullptr);
  // Only the framework's details class is taken under "serviceDetails".
  EXPECT_TRUE(KREqual(decoded->URL().get(), link->URL().get()));
}

TEST_F(TethercredAppLinks, WaitingForSiteApprovals) {
  application("com.example.shop", "TEAMA");
  application("com.example.news", "TEAMB");
  // No service: the lookup runs at once.
  associate({});
  // There is nothing to wait for, so no change is passed and the answer is the lookup's own error.
  EXPECT_EQ(afterApproval("https://www.site.example/"), "error -10814");
  // One pending service: the block waits until the site approves it.
  associate({{"www.site.example", "TEAMA.com.example.shop", false, false, std::nullopt, "pending"}});
  // The change replaces the pending entry with an approved one. It runs only after the block was
  // seen waiting, so the link can't come from an earlier lookup.
  EXPECT_EQ(afterApproval("https://www.site.example/",
                          [&] { associate({{"www.site.example", "TEAMA.com.example.shop"}}); }),
            "com.example.shop");
  // The only service refused: the block gets the approval's error.
  associate({{"www.site.example", "TEAMA.com.example.shop", false, false, std::nullopt, "refused"}});
  // With a single service its refusal is the result. In the batch below the same refusal is
  // dropped, because another service can still answer.
  EXPECT_EQ(afterApproval("https://www.site.example/"), "error 4");
  // A batch: a refusal is ignored, the approved service gives its link once
  // the pending one answered.
  associate({{"www.site.example", "TEAMA.com.example.shop", false, false, std::nullopt, "refused"},
             {"www.site.example", "TEAMB.com.example.news", false, false, std::nullopt, "pending"}});
  EXPECT_EQ(afterApproval("https://www.site.example/",
                          [&] {
                            // The refused entry is written again because associate replaces the
                            // whole file. Left out, the service would vanish instead of staying
                            // refused.
                            associate({{"www.site.example", "TEAMA.com.example.shop", false, false, std::nullopt,
                                        "refused"},
                                       {"www.site.example", "TEAMB.com.example.news"}});
                          }),
            "com.example.news");
  // Can be captured by reference, because this function waits for the value before the promise
  // goes out of scope.
  std::promise<int64_t> hostless;
  // A file URL has no host to ask about. The block is still called, with error -50, so a caller
  // can rely on getting an answer.
  _QBTethercredAppLink::afterAppLinksBecomeAvailableForURL(url("file:///tmp/x").get(), 1,
                                                           [&](kr::Ref<KRArrayRef>, kr::Ref<const RZError> error) {
                                                             hostless.set_value(code(error));
                                                           });
  EXPECT_EQ(hostless.get_future().get(), -50);
}

TEST_F(TethercredAppLinks, TheOpenWithMenuGetsTheLinksOfAnApprovedAssociation) {
  // Kept to compare with the binding below, which has to name this very unit.
  const QBBundleID shop = application("com.example.shop", "TEAMA");
  application("com.example.news", "TEAMB");
  associate({{"www.site.example", "TEAMA.com.example.shop"},
             {"www.site.example", "TEAMB.com.example.news", false}});
  // Shows that the menu also lists a link that is switched off, and only marks it as not enabled.
  storeEnabled({{"TEAMA.com.example.shop", false}});
  ASSERT_EQ(Quaybell::Hooks<Quaybell::OpenWithMenuServices>::get().universalLinks,
            &Quaybell::universalLinksForOpenWithMenu)
      << "installed";
  const auto links =
      Quaybell::Hooks<Quaybell::OpenWithMenuServices>::get().universalLinks(&context_, url("https://www.site.example/p").get());
  // ASSERT, because the checks below read the first element.
  ASSERT_EQ(links.size(), 1u) << "the unapproved association gives none";
  EXPECT_TRUE(links[0].isWebCredentialsLink);
  EXPECT_FALSE(links[0].isEnabled);
  EXPECT_EQ(links[0].binding.bundle, shop);
  EXPECT_NE(links[0].binding.bundleData, nullptr);
  EXPECT_TRUE(rz::cast<_QBTethercredAppLink>(links[0].link.get()));
  // Where a lookup reports error -10814, the menu's hook returns an empty list.
  EXPECT_TRUE(Quaybell::Hooks<Quaybell::OpenWithMenuServices>::get()
                  .universalLinks(&context_, url("https://nobody.example/").get())
                  .empty());
}

// A process whose platform root lacks the framework: no plug-in, settings
// fail with -4. Run in a child of its own, which loaded nothing yet.
TEST(TethercredAbsent, NoFrameworkNoPlugInAndNoSettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string folderText = qbtest::scratchPattern("qb-no-tethercred-XXXXXX");
        char* folder = folderText.data();
        if (!::mkdtemp(folder)) ::_exit(10);
        ::setenv("QB_ROOT", folder, 1);
        if (_QBIsTKJAvailable()) ::_exit(1);
        if (_QBTethercredAppLinkPlugIn::make()) ::_exit(2);
        kr::Ref<const RZError> error;
        if (QBAppLink::removeAllSettingsReturningError(&error) || code(error) != -4) ::_exit(3);
        if (_QBTKJServiceDetailsClass()) ::_exit(4);
        // A later load is tried again: a copy of the built root has it.
        const std::string built = std::string(folder) + "/root";
        if (!qbtest::copyPlatformContent(QB_PLATFORM_ROOT, built)) ::_exit(6);
        ::setenv("QB_ROOT", built.c_str(), 1);
        if (!_QBIsTKJAvailable() || !_QBTKJServiceDetailsClass()) ::_exit(5);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
