// Default-application candidacy over registered fixture bundles: which
// bundles get the synthesized claim (one table), the claim lookup by its flag,
// and the filter that drops every Info-dictionary claim naming a category
// type, whatever shape the claim array has.
#include "binding/QBDefaultAppsCore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Platform/TestSupport.h"
#include "Source/records/UnitNodeFixture.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "Source/types/TypeTestSupport.h"
#include "registration/QBRegistrationBindingServices.h"
#include "tables/QBBindingServices.h"

namespace {

using kr::Ref;

// Anything that is not an array gives an empty list, and an element that is not a string becomes
// "?", so a wrong shape shows up as a mismatch in the comparison and not as a bad cast.
std::vector<std::string> textsOf(KRTypeRef array) {
  std::vector<std::string> out;
  if (!array || KRGetTypeID(array) != KRArrayGetTypeID()) return out;
  KRArrayRef list = static_cast<KRArrayRef>(array);
  for (KRIndex i = 0; i < KRArrayGetCount(list); ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(list, i);
    out.push_back(KRGetTypeID(value) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(value)))
                                                           : "?");
  }
  return out;
}

class DefaultAppsCandidacy : public ::testing::Test {
 protected:
  // The cases fill this by position, so the order of the fields matters: schemes, types, class,
  // flags, flags of the additional claim.
  struct Spec {
    std::vector<std::string> schemes;
    std::vector<std::string> types;  // content types of one more document claim
    QBBundleClass bundleClass = kQBBundleClassApplication;
    QBBundleFlags flags = 0;
    QBClaimFlags extraClaimFlags = kQBClaimFlagDocumentType;
  };

  // Makes the folder on disk, registers a bundle for it, and adds one more claim when content
  // types are given. The schemes come from the factory's own claim, the types from the additional
  // one.
  QBBundleID bundle(const std::string& name, const Spec& s) {
    const std::filesystem::path folder = dir_.path() / (name + ".app");
    std::filesystem::create_directories(folder);
    tablestest::BundleSpec spec;
    spec.identifier = "com.example." + name;
    spec.path = folder.string();
    spec.name = name;
    // Names, extensions and the service are switched off so that the bundle qualifies through what
    // the case lists and nothing else.
    spec.alternateNames = {};
    spec.extensions = {};
    spec.schemes = s.schemes;
    spec.withService = false;
    spec.bundleClass = s.bundleClass;
    spec.flags = s.flags;
    spec.container = container_;
    const QBBundleID unit = factory_.add(spec);
    if (!s.types.empty()) {
      const QBBundleData* data = _QBBundleGet(db_, unit);
      // The claims already there are collected first and the new one goes last. The list is
      // replaced as a whole, so leaving them out would lose the schemes.
      std::vector<uint32_t> claims;
      if (data->claims)
        _VXArrayEnumerateAllValues(db_.store(), data->claims, [&](uint32_t, uint32_t claim, bool*) { claims.push_back(claim); });
      claims.push_back(uint32_t(factory_.claim(unit, s.extraClaimFlags, kQBBindingMapJWX, s.types)));
      // The unit is written back at its full size, so it starts as a copy of the present data with
      // only the claim list changed.
      QBBundleData written = *data;
      written.claims = factory_.numbers(claims);
      (void)_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof written, &written);
    }
    return unit;
  }
  void SetUp() override {
    (void)db_.loadPellmark();  // "public.html" among the built-in types
    // One container node is made for each test, and its identifier goes into every bundle
    // registered.
    QBBundleBaseData head{};
    recordstest::giveNode(db_, head);
    container_ = head.container;
  }

  // The factory works on the database, so db_ has to be declared before it.
  testsupport::TempDir dir_;
  typestest::TypeDatabase db_;
  tablestest::BundleFactory factory_{db_};
  QBContainerID container_ = 0;
};

TEST_F(DefaultAppsCandidacy, TheSynthesizedClaimNamesTheCategoriesTheBundleQualifiesFor) {
  const std::string browser = "com.orvane.default-app.web-browser", mail = "com.orvane.default-app.mail-client";
  // The rows vary one condition at a time. A browser needs http, https and public.html together; a
  // mail client needs only mailto. A placeholder or a framework gets no claim even with mailto.
  // The categories come in table order, so "Both" expects the browser first although its schemes
  // begin with mailto.
  struct Case {
    const char* name;
    Spec spec;
    std::vector<std::string> categories;  // none: no claim
  } cases[] = {
      {"Browser", {{"https", "http"}, {"public.html"}}, {browser}},
      {"NoHTML", {{"https", "http"}, {}}, {}},
      {"OnlyHTTPS", {{"https"}, {"public.html"}}, {}},
      {"Mail", {{"mailto"}, {}}, {mail}},
      {"Both", {{"mailto", "https", "http"}, {"public.html"}}, {browser, mail}},
      {"Placeholder", {{"mailto"}, {}, kQBBundleClassApplication, kQBBundleFlagPlaceholder}, {}},
      {"Framework", {{"mailto"}, {}, kQBBundleClassFramework}, {}},
      {"Viewer", {{"qbview"}, {"public.plain-text"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QBBundleID unit = bundle(c.name, c.spec);
    ASSERT_NE(unit, 0u);
    Ref<KRDictionaryRef> claim = Quaybell::registrationBindingServices().QBCopyDefaultAppsClaimForBundle(
        db_, unit, _QBBundleGet(db_, unit), nullptr);
    // A bundle that qualifies for nothing gets no claim at all, not one with an empty type list.
    if (c.categories.empty()) {
      EXPECT_FALSE(claim);
      continue;
    }
    ASSERT_TRUE(claim);
    EXPECT_EQ(textsOf(KRDictionaryGetValue(claim.get(), KRSTR("QBItemContentTypes"))), c.categories);
    EXPECT_TRUE(KREqual(KRDictionaryGetValue(claim.get(), KRSTR("KRBundleTypeRole")), KRSTR("Viewer")));
    EXPECT_TRUE(KREqual(KRDictionaryGetValue(claim.get(), KRSTR("KRBundleTypeName")), KRSTR("Default Apps Claim")));
    // Exactly the three keys checked above, so an additional key would fail the test.
    EXPECT_EQ(KRDictionaryGetCount(claim.get()), 3);
    // The legacy marking of special applications asks the same tests.
    const Quaybell::BindingServices& binding = Quaybell::bindingServices();
    // Reached only by bundles that have a claim, because the others left the loop above.
    EXPECT_TRUE(binding.QBBundleMeetsBasicDefaultAppRequirements(db_, unit, _QBBundleGet(db_, unit)));
    // Asks about category 1, the browser. Comparing with the first expected category is enough,
    // since the browser comes first whenever it is present: true for "Browser" and "Both", false
    // for "Mail".
    EXPECT_EQ(bool(binding.QBGetDefaultAppCategoryInfoForCategory_test(1, db_, unit, _QBBundleGet(db_, unit), 1)),
              c.categories.front() == browser);
  }
}

TEST_F(DefaultAppsCandidacy, TheClaimLookupFindsTheFirstClaimWithTheDefaultAppsFlag) {
  // Has a scheme claim and a document claim but no flag, so the lookup must give 0: claiming
  // mailto does not make a claim the default-apps claim.
  const QBBundleID plain = bundle("Plain", {{"mailto"}, {"public.plain-text"}});
  // The additional claim carries the default-apps flag in place of the document flag. Class and
  // flags are spelled out only because the claim flags come after them.
  const QBBundleID marked = bundle("Marked", {{"mailto"}, {"com.orvane.default-app.mail-client"},
                                              kQBBundleClassApplication, 0, kQBClaimFlagDefaultAppsClaim});
  EXPECT_EQ(QBGetDefaultAppsClaimUnitIDForBundle(db_, plain), 0u);
  const VXStoreUnitID found = Quaybell::bindingServices().QBGetDefaultAppsClaimUnitIDForBundle(db_, marked);
  ASSERT_NE(found, 0u);
  EXPECT_TRUE(_QBClaimGet(db_, found)->flags & kQBClaimFlagDefaultAppsClaim);
  // An identifier well past the registered bundles; a missing unit gives 0, just as the null
  // identifier does.
  EXPECT_EQ(QBGetDefaultAppsClaimUnitIDForBundle(db_, marked + 1000), 0u) << "a missing unit";
  EXPECT_EQ(QBGetDefaultAppsClaimUnitIDForBundle(db_, 0), 0u);
}

// ---- The claim filter -------------------------------------------------------------

Ref<KRDictionaryRef> claimWith(KRTypeRef types, const char* name) {
  // With null types the key is left out altogether, which is a different case from an empty or
  // badly typed value. The returned reference holds the dictionary after the local one is
  // released.
  Ref<KRMutableDictionaryRef> claim = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (types) KRDictionarySetValue(claim.get(), KRSTR("QBItemContentTypes"), types);
  KRDictionarySetValue(claim.get(), KRSTR("KRBundleTypeName"), kr::makeString(name).get());
  return Ref<KRDictionaryRef>(claim.get());
}

// The array's callbacks retain each value, so callers may pass claims made as temporaries: they
// live until the statement ends, and by then the array holds them.
Ref<KRArrayRef> arrayOf(std::vector<KRTypeRef> values) {
  return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
}

// A null list gives no names. Each element is cast to a dictionary unchecked, so this is only for
// lists the filter has already cleared of other types.
std::vector<std::string> namesOf(KRArrayRef claims) {
  std::vector<std::string> names;
  for (KRIndex i = 0; claims && i < KRArrayGetCount(claims); ++i) {
    KRDictionaryRef claim = static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(claims, i));
    names.push_back(std::string(kr::utf8(static_cast<KRStringRef>(KRDictionaryGetValue(claim, KRSTR("KRBundleTypeName"))))));
  }
  return names;
}

TEST(DefaultAppsClaimFilter, OnlyClaimsNamingACategoryTypeAreDroppedWhole) {
  const int64_t fortyTwo = 42;
  Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &fortyTwo));
  Ref<KRArrayRef> text = arrayOf({KRSTR("public.text")});
  // The category type comes second, so the filter has to look past the first type, and one match
  // drops the claim with its ordinary type as well.
  Ref<KRArrayRef> parentAndText = arrayOf({KRSTR("public.text"), KRSTR("com.orvane.default-app-category")});
  // A number in front must be skipped without ending the search, or the mail type behind it would
  // be missed.
  Ref<KRArrayRef> numberThenMail = arrayOf({number.get(), KRSTR("com.orvane.default-app.mail-client")});
  Ref<KRArrayRef> capitals = arrayOf({KRSTR("COM.ORVANE.DEFAULT-APP.WEB-BROWSER")});
  // Odd elements alone are no reason to drop a claim; this one is kept.
  Ref<KRArrayRef> onlyNumbers = arrayOf({number.get()});
  Ref<KRArrayRef> claims = arrayOf({
      claimWith(text.get(), "text").get(),
      claimWith(parentAndText.get(), "parent").get(),
      claimWith(KRSTR("com.orvane.default-app.web-browser"), "string-not-array").get(),
      KRSTR("not a dictionary"),
      claimWith(nullptr, "no-types").get(),
      claimWith(numberThenMail.get(), "number-then-mail").get(),
      claimWith(capitals.get(), "capitals").get(),
      claimWith(onlyNumbers.get(), "numbers").get(),
      number.get(),
  });
  Ref<KRArrayRef> kept = Quaybell::registrationBindingServices().QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes(claims.get());
  // The order is kept. "string-not-array" stays although its text is a category type, because only
  // an array is searched. The bare string and the bare number are not dictionaries and are left
  // out.
  EXPECT_EQ(namesOf(kept.get()), (std::vector<std::string>{"text", "string-not-array", "no-types", "numbers"}));

  // Null gives an empty array, not null, so the result can be counted directly.
  EXPECT_EQ(KRArrayGetCount(QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes(nullptr).get()), 0);
  // The cast goes through void pointer because the two reference types are unrelated. The value is
  // still a string at run time, and the filter answers with an empty array.
  EXPECT_EQ(KRArrayGetCount(QBCopyClaimListWithoutClaimsClaimingDefaultAppTypes(
                                static_cast<KRArrayRef>(static_cast<const void*>(KRSTR("not an array"))))
                                .get()),
            0);
}

}  // namespace
