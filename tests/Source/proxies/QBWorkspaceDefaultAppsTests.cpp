// The workspace's default applications against a real qbd: the setters'
// refusals under both values of "newDefaultApps2024" (-50 before anything is
// queued, -4, -54, -105), URL-scheme handlers, the categories an application
// holds, and a choice made by an entitled client process that this process
// then sees.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/TestSupport.h"
#include "ProxyWorld.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBClaimBinding.h"
#include "Support/RunSelf.h"

namespace {

namespace fs = std::filesystem;
using proxytest::AppSpec;
using proxytest::ProxyWorld;
using proxytest::text;
using RecordRef = kr::Ref<QBApplicationRecord>;

constexpr const char* kFlagOn = "Quaybell/newDefaultApps2024";
constexpr const char* kFlagOff = "Quaybell/newDefaultApps2024=0";

using proxytest::trustStore;

// What a completion reported: "ok" or "<domain> <code>", and on which
// thread it ran.
struct Outcome {
  std::string result;
  std::thread::id thread;
};

std::string describe(bool ok, const RZError* error) {
  if (ok) return error ? "ok with an error" : "ok";
  return error ? proxytest::describe(error) : "failed without an error";
}
std::string describe(const kr::Ref<const RZError>& error) { return describe(!error, error.get()); }

// Runs a setter and waits (at most 20 s) for its completion.
template <class Call>
Outcome await(Call&& call) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Outcome> outcome;
  call([&](bool ok, const RZError* error) {
    std::lock_guard<std::mutex> lock(m);
    outcome = Outcome{describe(ok, error), std::this_thread::get_id()};
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return outcome.has_value(); })) return {"no completion", {}};
  return *outcome;
}

RecordRef record(const std::string& identifier) {
  kr::Ref<const RZError> error;
  RecordRef found = QBApplicationRecord::initWithBundleIdentifier(kr::makeString(identifier).get(), false, &error);
  EXPECT_TRUE(found) << identifier << ": " << describe(error);
  return found;
}

// A detached copy of the record that names no bundle identifier (its unit
// and every other value kept), made by dropping the identifier from its
// archive.
RecordRef withoutIdentifier(const QBApplicationRecord& record) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> archived = RZKeyedArchiver::archivedDataWithRootObject(&record, true, &error);
  if (!archived) return nullptr;
  kr::Ref<KRPropertyListRef> plist = kr::adopt(KRPropertyListCreateWithData(
      nullptr, archived.get(), kKRPropertyListMutableContainersAndLeaves, nullptr, nullptr));
  auto top = static_cast<KRMutableDictionaryRef>(const_cast<void*>(static_cast<const void*>(plist.get())));
  auto objects = static_cast<KRArrayRef>(KRDictionaryGetValue(top, KRSTR("$objects")));
  auto classes = static_cast<KRArrayRef>(KRDictionaryGetValue(top, KRSTR("$classes")));
  kr::Ref<KRStringRef> recordClass = kr::makeString(QBApplicationRecord::staticClass()->name());
  for (KRIndex i = 0, n = KRArrayGetCount(objects); i < n; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(objects, i);
    if (KRGetTypeID(entry) != KRDictionaryGetTypeID()) continue;
    auto values = static_cast<KRDictionaryRef>(entry);
    KRTypeRef keys = KRDictionaryGetValue(values, KRSTR("$keys"));
    KRTypeRef cls = KRDictionaryGetValue(values, KRSTR("$class"));
    int64_t index = -1;
    if (!keys || !cls || KRGetTypeID(cls) != KRNumberGetTypeID() ||
        !KRNumberGetValue(static_cast<KRNumberRef>(cls), kKRNumberSInt64Type, &index) || index < 0 ||
        index >= KRArrayGetCount(classes) || !KREqual(KRArrayGetValueAtIndex(classes, index), recordClass.get()))
      continue;
    KRDictionaryRemoveValue(static_cast<KRMutableDictionaryRef>(const_cast<void*>(keys)), KRSTR("bundleIdentifier"));
  }
  kr::Ref<KRDataRef> edited =
      kr::adopt(KRPropertyListCreateData(nullptr, plist.get(), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  kr::Ref<const kr::Object> decoded =
      RZKeyedUnarchiver::unarchivedObjectOfClass(QBApplicationRecord::staticClass(), edited.get(), &error);
  if (!decoded) std::printf("DEBUG %s\n", error ? proxytest::describe(error.get()).c_str() : "none");
  return RecordRef(const_cast<QBApplicationRecord*>(rz::cast<QBApplicationRecord>(decoded.get())));
}

// The client role: one setter (QB_DA_ACTION) for one application (QB_DA_APP,
// none for an empty value), printing what its completion said. An action
// ending in "WithoutIdentifier" passes the record without its bundle
// identifier.
QB_TEST_ROLE_MAIN(defaultAppsClient) {
  const std::string given = std::getenv("QB_DA_ACTION") ? std::getenv("QB_DA_ACTION") : "";
  const std::string app = std::getenv("QB_DA_APP") ? std::getenv("QB_DA_APP") : "";
  RecordRef target;
  if (!app.empty()) {
    kr::Ref<const RZError> error;
    target = QBApplicationRecord::initWithBundleIdentifier(kr::makeString(app).get(), false, &error);
    if (!target) {
      std::printf("no record %s\n", describe(error).c_str());
      std::fflush(stdout);
      return 1;
    }
  }
  static constexpr std::string_view kStripped = "WithoutIdentifier";
  std::string action = given;
  if (action.ends_with(kStripped)) {
    action.resize(action.size() - kStripped.size());
    target = target ? withoutIdentifier(*target) : nullptr;
    if (!target || target->bundleIdentifier() || target->unitID() == 0) {
      std::printf("no record without an identifier (%s)\n",
                  !target ? "none" : target->bundleIdentifier() ? "identifier kept" : "no unit");
      std::fflush(stdout);
      return 1;
    }
  }
  const QBApplicationWorkspace& ws = *QBApplicationWorkspace::defaultWorkspace();
  Outcome outcome;
  if (action == "browser")
    outcome = await([&](auto done) { ws.setDefaultWebBrowserToApplicationRecord(target.get(), done); });
  else if (action == "mail")
    outcome = await([&](auto done) { ws.setDefaultMailClientToApplicationRecord(target.get(), done); });
  else if (action == "removeBrowserCategory")
    outcome = await([&](auto done) { ws.setDefaultApplicationForCategory(1, nullptr, done); });
  else if (action == "removeAll")
    outcome = await([&](auto done) { ws.removeAllDefaultApplicationPreferencesWithCompletionHandler(done); });
  else
    outcome.result = "unknown action";
  std::printf("%s\n", outcome.result.c_str());
  std::fflush(stdout);
  return 0;
}

class WorkspaceDefaultApps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ProxyWorld& world = ProxyWorld::shared();
    if (!world.serving()) return;
    world.registerApplication(AppSpec{.name = "DABrowser",
                                      .documentTypes = {{"public.html", "Default"}},
                                      .schemes = {"http", "https"}});
    world.registerApplication(AppSpec{.name = "DAMail", .schemes = {"mailto"}});
    world.registerApplication(AppSpec{.name = "DAPlain", .schemes = {"qbfour"}});
    _QBContextInvalidate();
  }
  void SetUp() override { ASSERT_TRUE(ProxyWorld::shared().serving()) << "qbd did not start"; }

  // The signed copy of this program with the entitlement to change every
  // default handler, made once.
  static const std::string& entitledClient() {
    static const std::string path = [] {
      signtest::TestTrustStore& trust = trustStore();
      kr::Ref<KRDictionaryRef> entitlements =
          signtest::entitlements({{"com.orvane.private.quaybell.changedefaulthandlers", KRSTR("*")}});
      const fs::path bundle = signtest::makeBundle(trust.dir.path(), "DefaultAppsClient",
                                                   "com.example.DefaultAppsClient", fs::read_symlink("/proc/self/exe"));
      EXPECT_EQ(signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345", entitlements.get()), 0);
      return signtest::bundleExecutable(bundle).string();
    }();
    return path;
  }
  static std::string runEntitled(const std::string& action, const std::string& app, const char* flags) {
    const qbtest::RoleOutcome outcome =
        qbtest::runSelf({"QB_TEST_ROLE=defaultAppsClient", "QB_DA_ACTION=" + action, "QB_DA_APP=" + app,
                         std::string("QB_FEATURE_FLAGS=") + flags},
                        std::nullopt, entitledClient());
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
    std::string said = outcome.output;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
  }
  // The category's default as this process reads it, its identifier or the
  // error, after the mapped database was dropped.
  static std::string readDefault(uint64_t category) {
    _QBContextInvalidate();
    kr::Ref<const RZError> error;
    kr::Ref<const QBApplicationRecord> current =
        QBApplicationWorkspaceDefaultApps().defaultApplicationForCategory(category, &error);
    return current ? text(current->bundleIdentifier()) : describe(error);
  }

  QBApplicationWorkspaceDefaultApps ws_;
};

TEST_F(WorkspaceDefaultApps, FlagOffRefusesWrongRecordsBeforeQueueing) {
  testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", kFlagOff);
  RecordRef plain = record("com.example.DAPlain");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->isWebBrowser());
  struct Case {
    const char* name;
    std::function<void(QBApplicationWorkspaceDefaultApps::Completion)> call;
    std::string expected;
    bool onCaller;
  };
  const Case cases[] = {
      {"browser", [&](auto done) { ws_.setDefaultWebBrowserToApplicationRecord(plain.get(), done); },
       "RZOSStatusErrorDomain -50", true},
      {"mail", [&](auto done) { ws_.setDefaultMailClientToApplicationRecord(plain.get(), done); },
       "RZOSStatusErrorDomain -50", true},
      {"category with a record", [&](auto done) { ws_.setDefaultApplicationForCategory(1, plain.get(), done); },
       "RZOSStatusErrorDomain -4", false},
      {"relax", [&](auto done) { ws_.relaxApplicationTypeRequirements(true, plain.get(), done); },
       "RZOSStatusErrorDomain -4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = await(c.call);
    EXPECT_EQ(outcome.result, c.expected);
    EXPECT_EQ(outcome.thread == std::this_thread::get_id(), c.onCaller);
  }
  // Without a completion nothing happens and nothing breaks.
  ws_.setDefaultWebBrowserToApplicationRecord(plain.get(), nullptr);
  EXPECT_TRUE(ws_.canChangeDefaultAppForCategory(2));
}

TEST_F(WorkspaceDefaultApps, FlagOffReadsSchemesAndRejectsOtherCategories) {
  testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", kFlagOff);
  EXPECT_EQ(readDefault(3), "RZOSStatusErrorDomain -4");
  // The mail client is the handler of "mailto": the only claimant here.
  EXPECT_EQ(readDefault(2), "com.example.DAMail");
}

TEST_F(WorkspaceDefaultApps, FlagOnUnentitledProcessIsRefused) {
  testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", kFlagOn);
  RecordRef browser = record("com.example.DABrowser");
  ASSERT_TRUE(browser);
  const Outcome outcome = await([&](auto done) { ws_.setDefaultWebBrowserToApplicationRecord(browser.get(), done); });
  EXPECT_EQ(outcome.result, "RZOSStatusErrorDomain -54");
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
}

TEST_F(WorkspaceDefaultApps, SchemeHandlerNeedsAClaimAndKeepsTheSchemeAsGiven) {
  RecordRef plain = record("com.example.DAPlain");
  ASSERT_TRUE(plain);
  for (const char* flags : {kFlagOn, kFlagOff}) {
    testsupport::ScopedEnv flag("QB_FEATURE_FLAGS", flags);
    SCOPED_TRACE(flags);
    EXPECT_EQ(await([&](auto done) { ws_.setDefaultURLHandlerForScheme(KRSTR("QBFOUR"), plain.get(), done); }).result,
              "ok");
    EXPECT_EQ(await([&](auto done) { ws_.setDefaultURLHandlerForScheme(KRSTR("qbfive"), plain.get(), done); }).result,
              "RZOSStatusErrorDomain -50");
  }
  _QBContextInvalidate();
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("qbfour:x"), nullptr));
  kr::Ref<const QBClaimBinding> binding = QBClaimBinding::initWithURL(url.get(), &error);
  ASSERT_TRUE(binding) << describe(error);
  EXPECT_EQ(text(binding->bundleRecord()->bundleIdentifier()), "com.example.DAPlain");
}

TEST_F(WorkspaceDefaultApps, AnApplicationWithoutCategoriesHoldsNone) {
  RecordRef plain = record("com.example.DAPlain");
  ASSERT_TRUE(plain);
  for (const char* flags : {kFlagOn, kFlagOff}) {
    testsupport::ScopedEnv flag("QB_FEATURE_FLAGS", flags);
    uint64_t mask = 0xFF;
    kr::Ref<const RZError> error = _QBMakeRZError(RZOSStatusErrorDomain, 1, nullptr);
    EXPECT_TRUE(ws_.getDefaultApplicationCategories(&mask, plain.get(), &error)) << flags;
    EXPECT_EQ(mask, 0u) << flags;
    EXPECT_FALSE(error) << flags;
  }
}

// An entitled client makes the choices; this process, another one, sees
// them.
TEST_F(WorkspaceDefaultApps, AnEntitledClientsChoiceIsSeenHere) {
  // With the flag on: a non-claimant is -105, a browser becomes category 1.
  EXPECT_EQ(runEntitled("browser", "com.example.DAPlain", kFlagOn), "QBApplicationWorkspaceErrorDomain -105");
  EXPECT_EQ(runEntitled("browser", "com.example.DABrowser", kFlagOn), "ok");
  {
    testsupport::ScopedEnv flag("QB_FEATURE_FLAGS", kFlagOn);
    EXPECT_EQ(readDefault(1), "com.example.DABrowser");
    RecordRef browser = record("com.example.DABrowser");
    ASSERT_TRUE(browser);
    uint64_t mask = 0;
    kr::Ref<const RZError> error;
    EXPECT_TRUE(ws_.getDefaultApplicationCategories(&mask, browser.get(), &error)) << describe(error);
    EXPECT_EQ(mask, 1u << 1);
  }
  // With the flag off: the web browser is the handler of "https".
  EXPECT_EQ(runEntitled("browser", "com.example.DAPlain", kFlagOff), "RZOSStatusErrorDomain -50");
  EXPECT_EQ(runEntitled("browser", "com.example.DABrowser", kFlagOff), "ok");
  {
    testsupport::ScopedEnv flag("QB_FEATURE_FLAGS", kFlagOff);
    EXPECT_EQ(readDefault(1), "com.example.DABrowser");
  }
  EXPECT_EQ(runEntitled("mail", "com.example.DAMail", kFlagOff), "ok");
  // Without a record the category's handler is removed, under either flag.
  EXPECT_EQ(runEntitled("removeBrowserCategory", "", kFlagOff), "ok");
  EXPECT_EQ(runEntitled("removeBrowserCategory", "", kFlagOn), "ok");
  EXPECT_EQ(runEntitled("removeAll", "", kFlagOff), "ok");
}

// A record without a bundle identifier is refused with 118, under both
// values of the flag, and the choice made before stays: with the flag off
// the browser setter would otherwise pass no identifier, which resets the
// browser to the built-in one as a call without a record does. The mail
// setter passes it on and qbd refuses the missing handler.
TEST_F(WorkspaceDefaultApps, ARecordWithoutAnIdentifierIsRefusedAndChangesNothing) {
  EXPECT_EQ(runEntitled("browser", "com.example.DABrowser", kFlagOn), "ok");
  EXPECT_EQ(runEntitled("browser", "com.example.DABrowser", kFlagOff), "ok");
  EXPECT_EQ(runEntitled("mail", "com.example.DAMail", kFlagOff), "ok");
  const std::string refused = "QBApplicationWorkspaceErrorDomain 118";
  EXPECT_EQ(runEntitled("browserWithoutIdentifier", "com.example.DABrowser", kFlagOn), refused);
  EXPECT_EQ(runEntitled("browserWithoutIdentifier", "com.example.DABrowser", kFlagOff), refused);
  EXPECT_EQ(runEntitled("mailWithoutIdentifier", "com.example.DAMail", kFlagOff), "RZOSStatusErrorDomain -50");
  for (const char* flags : {kFlagOn, kFlagOff}) {
    testsupport::ScopedEnv flag("QB_FEATURE_FLAGS", flags);
    EXPECT_EQ(readDefault(1), "com.example.DABrowser") << flags;
  }
  testsupport::ScopedEnv flag("QB_FEATURE_FLAGS", kFlagOff);
  EXPECT_EQ(readDefault(2), "com.example.DAMail");
}

}  // namespace
