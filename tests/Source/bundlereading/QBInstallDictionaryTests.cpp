// Install dictionaries: the missing install machinery, the simulation from
// verified signatures, wrappers of wrapped bundles and the profile state.
#include <unistd.h>
#include "bundlereading/QBInstallDictionary.h"

#include <gtest/gtest.h>

#include <string>

#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Support/BundleFixture.h"
#include "Support/BundleFixtureValues.h"
#include "Support/ExecutableImages.h"
#include "bundlereading/QBBundleProvider.h"
#include "System/InstallMachinery.h"
#include "Platform/TestSupport.h"
#include "bundlereading/QBRecordBuilder.h"
#include "Quaybell/base/QBErrors.h"

namespace {

namespace fs = std::filesystem;
using qbtest::BundleFixture;
using qbtest::fixtureURL;
using qbtest::plistString;

// The arguments are fixed, so the fixture apps below differ by name and signature and not by code,
// and text appended to the result is enough to make an executable that no longer matches its
// signature.
std::string x86Executable() { return qbtest::images::elf(62, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}); }

// The simulated dictionary's keys and string or Boolean values, sorted.
std::string describe(KRDictionaryRef d) {
  // A null dictionary reads "none" and one without entries reads "empty" at the end, so an
  // expectation can tell a refused bundle from an accepted one that has nothing to report.
  if (!d) return "none";
  std::vector<std::string> lines;
  const KRIndex n = KRDictionaryGetCount(d);
  std::vector<const void*> keys(n), values(n);
  KRDictionaryGetKeysAndValues(d, keys.data(), values.data());
  for (KRIndex i = 0; i < n; ++i) {
    // The placeholder stays for a value of another type, a number or a false Boolean for example,
    // so the line still shows that the key is there.
    std::string value = "…";
    if (KRGetTypeID(values[i]) == KRStringGetTypeID()) value = qbtest::textOf(values[i]);
    if (values[i] == kKRBooleanTrue) value = "true";
    // Nested dictionaries show as a count: the Entitlements value with three keys becomes "3
    // entries", and a difference inside it would not fail the comparison.
    if (KRGetTypeID(values[i]) == KRDictionaryGetTypeID())
      value = std::to_string(KRDictionaryGetCount(static_cast<KRDictionaryRef>(values[i]))) + " entries";
    lines.push_back(qbtest::textOf(keys[i]) + "=" + value);
  }
  // A dictionary gives its keys in no set order, so the lines are sorted before they are compared
  // with fixed text. The sort goes by byte, which puts "IsSandlotsApp" before "team-identifier".
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : ", ") + line;
  return out.empty() ? "empty" : out;
}

TEST(QBInstallDictionary, TheInstallMachineryIsNotThere) {
  kr::Ref<const RZError> error;
  EXPECT_FALSE(_QBCopyInstallationDictForBundleURL(fixtureURL("/nonexistent.app", true), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kRZPOSIXErrorENOSYS);
  // Both arguments may be null: the caller gets no dictionary and need not take the error.
  EXPECT_FALSE(_QBCopyInstallationDictForBundleURL(nullptr, nullptr));
}

TEST(QBInstallDictionary, SimulatedFromVerifiedSignaturesOnly) {
  // Its private key makes the signatures with a team below, and it stays in scope until the loop
  // has judged them.
  signtest::TestTrustStore trust;
  testsupport::TempDir dir;
  // The name serves for the folder, the identifier and the executable: "Full" gives Full.app,
  // com.example.Full and an executable called Full.
  auto app = [&](const std::string& name) {
    BundleFixture b(dir.path() / (name + ".app"));
    b.info({{"KRBundleIdentifier", plistString("com.example." + name)}, {"KRBundleExecutable", plistString(name)}})
        .executable(name, x86Executable());
    return b;
  };
  BundleFixture unsignedApp = app("Unsigned"), adhoc = app("AdHoc"), teamOnly = app("TeamOnly"), full = app("Full"),
                changed = app("Changed");
  // Signed without a key, so there is a signature to verify but no team to report. The expected
  // result is an empty dictionary, not a missing one.
  ASSERT_EQ(signtest::sign(adhoc.path(), std::nullopt), 0);
  ASSERT_EQ(signtest::sign(teamOnly.path(), trust.trusted.privateKeyPEM, "TEAM000001"), 0);
  // In the expected text for Full, the first entry comes back as IsSandlotsApp, the second as
  // AppManagementDomain, and the third shows up just in the count of Entitlements.
  kr::Ref<KRDictionaryRef> ents = signtest::entitlements({{"com.orvane.developer.sandlots-app", kKRBooleanTrue},
                                                          {"com.orvane.developer.app-management-domain", KRSTR("corp")},
                                                          {"com.example.other", KRSTR("x")}});
  ASSERT_EQ(signtest::sign(full.path(), trust.trusted.privateKeyPEM, "TEAM000002", ents), 0);
  ASSERT_EQ(signtest::sign(changed.path(), trust.trusted.privateKeyPEM, "TEAM000003", ents), 0);
  // This has to follow the signing, or the signature would cover the new bytes. Changed.app
  // carries the same entitlements as Full.app, so the altered executable accounts for the missing
  // dictionary.
  changed.executable("Changed", x86Executable() + "changed");

  struct Case {
    const BundleFixture* bundle;
    std::string expected;
    // Whether an error-level message is expected. A bundle with no signature is an ordinary case
    // and stays silent, while a broken signature is reported.
    bool logs;
  } cases[] = {
      {&unsignedApp, "none", false},
      {&adhoc, "empty", false},
      {&teamOnly, "team-identifier=TEAM000001", false},
      {&full, "AppManagementDomain=corp, Entitlements=3 entries, IsSandlotsApp=true, team-identifier=TEAM000002", false},
      {&changed, "none", true},  // a changed executable: no dictionary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle->path().string());
    // A new sink for each case keeps the messages of one bundle from counting for the next. It is
    // made before the provider, so that what is logged while the provider is set up is caught too.
    Log::CaptureSink sink;
    Quaybell::QBBundleProvider provider(fixtureURL(c.bundle->path(), true), false);
    EXPECT_EQ(describe(_QBSimulateInstallationDictionaryWithWyrCode(&provider)), c.expected);
    bool logged = false;
    for (const auto& entry : sink.entries()) logged |= entry.level == Log::Level::Error;
    EXPECT_EQ(logged, c.logs);
    if (c.bundle == &changed) {
      EXPECT_EQ(KRArrayGetCount(provider.copyCDHashes()), 0);  // and no code hashes
    }
  }
  EXPECT_FALSE(_QBSimulateInstallationDictionaryWithWyrCode(nullptr));
}

TEST(QBInstallDictionary, WrapperOfAWrappedBundle) {
  testsupport::TempDir dir;
  BundleFixture wrapper(dir.path() / "Wrapper.app");
  BundleFixture inner = wrapper.wrapped("Inner.app");
  BundleFixture other(dir.path() / "Other.app");
  // Placed by hand in the Wrapper folder, so no link is made for it.
  BundleFixture otherInner(other.path() / "Wrapper" / "Second.app");
  other.wrapped("First.app");  // the link names another bundle than Second.app
  BundleFixture plain(dir.path() / "Plain.app");

  EXPECT_EQ(qbtest::pathOf(_QBCopyWrapperURLForWrappedBundleURL(fixtureURL(inner.path(), true))),
            wrapper.path().string());
  // Lying in a Wrapper folder is not enough: Second.app has no wrapper because the link beside it
  // leads to First.app.
  EXPECT_FALSE(_QBCopyWrapperURLForWrappedBundleURL(fixtureURL(otherInner.path(), true)));
  EXPECT_FALSE(_QBCopyWrapperURLForWrappedBundleURL(fixtureURL(plain.path(), true)));
  EXPECT_FALSE(_QBCopyWrapperURLForWrappedBundleURL(nullptr));
}

// With the install machinery, a wrapper's dictionary is the item listed at
// the wrapper's path under the wrapper's identifier, collapsed by type.
TEST(QBInstallDictionary, AWrapperIsLookedUpInTheInstalledContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install machinery reads its database only when root owns it";
  testsupport::TempDir dir;
  // Set before the first Writer call, so that the database is created and later read under the
  // temporary folder. Being declared after the folder, it goes out of scope before the folder
  // does.
  testsupport::ScopedEnv root("QB_ROOT", dir.path().c_str());
  namespace im = sys::installmachinery;
  ASSERT_EQ(im::Writer::create(), 0);
  BundleFixture listed(dir.path() / "Listed.app");
  listed.info({{"KRBundleIdentifier", plistString("com.example.listed")}});
  (void)listed.wrapped("Inner.app");
  BundleFixture unlisted(dir.path() / "Unlisted.app");
  unlisted.info({{"KRBundleIdentifier", plistString("com.example.unlisted")}});
  (void)unlisted.wrapped("Inner.app");
  // It wraps a bundle but gets no identifier, so the lookup fails on its parameters before any
  // listing could match.
  BundleFixture nameless(dir.path() / "Nameless.app");
  (void)nameless.wrapped("Inner.app");
  // It shares the identifier of Listed.app but wraps nothing, which shows that a listed identifier
  // alone yields no dictionary.
  BundleFixture plain(dir.path() / "Plain.app");
  plain.info({{"KRBundleIdentifier", plistString("com.example.listed")}});
  ASSERT_EQ(im::Writer::add({.applicationType = "User", .bundleIdentifier = "com.example.listed",
                             .path = listed.path().string(), .installType = 3}),
            0);
  // Listed at its path under another identifier only.
  ASSERT_EQ(im::Writer::add({.applicationType = "User", .bundleIdentifier = "com.example.other",
                             .path = unlisted.path().string()}),
            0);

  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> found = _QBCopyInstallationDictForBundleURL(fixtureURL(listed.path(), true), &error);
  ASSERT_TRUE(found);
  EXPECT_FALSE(error);
  EXPECT_EQ(qbtest::textOf(KRDictionaryGetValue(found.get(), KRSTR("KRBundleIdentifier"))), "com.example.listed");
  EXPECT_EQ(qbtest::textOf(KRDictionaryGetValue(found.get(), KRSTR("Path"))), listed.path().string());
  EXPECT_EQ(_QB_integerForKey(found.get(), KRSTR("QBInstallType")), 3);

  const struct {
    const char* what;
    fs::path path;
    // "posix" checks domain and code, "status" the code alone, and "any" just that there is an
    // error.
    const char* domain;  // null: no error
    long code;
  } cases[] = {
      {"a wrapper the machinery does not list", unlisted.path(), "posix", 2},
      {"a wrapper without an identifier", nameless.path(), "status", kQBParamErr},
      {"a bundle that wraps nothing", plain.path(), nullptr, 0},
      {"nothing at the path", dir.path() / "Missing.app", "any", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the reset, the error of the nameless wrapper would still be held when the plain
    // bundle is expected to give none.
    error = nullptr;
    EXPECT_FALSE(_QBCopyInstallationDictForBundleURL(fixtureURL(c.path, true), &error));
    if (!c.domain) {
      EXPECT_FALSE(error);
      continue;
    }
    ASSERT_TRUE(error);
    if (std::string(c.domain) == "posix") {
      EXPECT_TRUE(KREqual(error->domain(), RZPOSIXErrorDomain));
      EXPECT_EQ(error->code(), c.code);
    } else if (std::string(c.domain) == "status") {
      EXPECT_EQ(error->code(), c.code);
    }
  }
}

TEST(QBInstallDictionary, ProfileValidationState) {
  struct Case {
    // Null leaves the key out of the dictionary, which is a different input from a false value.
    KRTypeRef profile, upp, free;
    // ProfileValidated decides first: when it is false the state is 0 whatever the others say.
    // After it UPPValidated wins over FreeProfileValidated, so all three true give 2, and 3 needs
    // UPPValidated not to be true. The string "YES" counts as true.
    QBProfileValidationState state;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0},
      {kKRBooleanFalse, kKRBooleanTrue, kKRBooleanTrue, 0},
      {kKRBooleanTrue, nullptr, nullptr, 1},
      {kKRBooleanTrue, kKRBooleanFalse, kKRBooleanTrue, 3},
      {kKRBooleanTrue, kKRBooleanTrue, kKRBooleanTrue, 2},
      {KRSTR("YES"), nullptr, nullptr, 1},
  };
  for (const Case& c : cases) {
    kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    if (c.profile) KRDictionarySetValue(d, KRSTR("ProfileValidated"), c.profile);
    if (c.upp) KRDictionarySetValue(d, KRSTR("UPPValidated"), c.upp);
    if (c.free) KRDictionarySetValue(d, KRSTR("FreeProfileValidated"), c.free);
    EXPECT_EQ(_QBGetProfileValidationStateFromInstallDictionary(d), c.state);
  }
  EXPECT_EQ(_QBGetProfileValidationStateFromInstallDictionary(nullptr), 0);
  // Indexed by state, so the order of the texts has to follow the numbers in the table above.
  const char* texts[] = {"not validated", "profile validated", "UPP validated", "free profile validated"};
  for (uint8_t state = 0; state < 4; ++state)
    EXPECT_EQ(qbtest::textOf(_QBProfileValidationStateGetVisualizationDescription(state)), texts[state]);
  // The first value past the known states has no description and gives null.
  EXPECT_EQ(_QBProfileValidationStateGetVisualizationDescription(4), nullptr);
}

}  // namespace
