// The evaluator value: what each factory sets, the settings' rules, copies,
// and the lines the factories write to the trace file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Kelvane/KRURL.h"
#include "Quaybell/binding/QBBindingDebugLog.h"
#include "TraceFile.h"
#include "binding/BindingEvaluator.h"

namespace {

using Quaybell::BindingEvaluator;

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<none>"); }

// adopt takes over the reference that the create call hands out, so the Ref returned here is what
// releases the URL.
kr::Ref<KRURLRef> url(const char* string, KRURLRef base = nullptr) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(string).get(), base));
}

TEST(BindingEvaluator, DefaultsAndSettingRules) {
  BindingEvaluator e;
  EXPECT_EQ(e.getLimit(), 32u);
  EXPECT_EQ(e.getRoles(), kQBOpenRoleMask);
  EXPECT_EQ(e.getOptions(), 0u);
  EXPECT_EQ(e.getAllowedBundleClasses(), std::vector<QBBundleClass>{kQBBundleClassApplication});
  EXPECT_FALSE(e.bundleMode());

  // Limits above 1024 are stored as 1024, so 5000 and the largest 64-bit value both end there. 0
  // is stored as 0 and does not bring back the default of 32.
  struct LimitRow {
    uint64_t given, stored;
  } limits[] = {{5000, 1024}, {7, 7}, {0, 0}, {1024, 1024}, {~0ULL, 1024}};
  for (const LimitRow& row : limits) {
    e.setLimit(row.given);
    EXPECT_EQ(e.getLimit(), row.stored) << row.given;
  }

  // A single 0 empties the whole list: 2 and 3 are not kept beside it.
  e.setAllowedBundleClasses({2, 0, 3});
  EXPECT_TRUE(e.getAllowedBundleClasses().empty());
  // The comparison is by position, so the order given, 16 before 14, has to survive.
  e.setAllowedBundleClasses({16, 14});
  EXPECT_EQ(e.getAllowedBundleClasses(), (std::vector<QBBundleClass>{16, 14}));
  // Working on a copy lets the custom list {16, 14} be overwritten by a fresh evaluator's
  // properties.
  BindingEvaluator reset = e;
  reset.setAllPropertiesFromBindingEvaluator(BindingEvaluator());
  EXPECT_EQ(reset.getAllowedBundleClasses(), std::vector<QBBundleClass>{kQBBundleClassApplication})
      << "the default list comes back with the other properties";

  e.setFilter(KRSTR("named"), [](QBContext*, const QBBinding&) { return true; });
  EXPECT_EQ(text(e.filterName()), "named");
  // Setting a filter without a name also drops the name "named" left by the previous call.
  e.setFilter([](QBContext*, const QBBinding&) { return false; });
  EXPECT_EQ(e.filterName(), nullptr);
  ASSERT_TRUE(e.filter());
  // The new filter reads neither argument, so a null context will do. False shows that it replaced
  // the first one, which answers true.
  EXPECT_FALSE(e.filter()(nullptr, QBBinding{}));
}

TEST(BindingEvaluator, FactoriesSetTheirItem) {
  {
    // The test does not create this item, so the node and the item name have to be obtainable from
    // the URL alone.
    BindingEvaluator e = BindingEvaluator::CreateWithURL(url("file:///tmp/Report.view").get());
    EXPECT_EQ(text(e.urlScheme()), "file");
    EXPECT_EQ(text(e.itemName()), "Report.view");
    ASSERT_TRUE(e.node());
    EXPECT_EQ(text(KRURLGetString(e.node()->URL())), "file:///tmp/Report.view");
  }
  // The scheme is reported as written: HTTPS stays in capitals, and digits, dots, plus and hyphen
  // are kept. None of these rows yields a node, unlike the file URL above.
  struct SchemeRow {
    const char* url;
    const char* base;
    const char* scheme;
  } rows[] = {
      {"HTTPS://example.com/a", nullptr, "HTTPS"},
      {"x-my.app+1:thing", nullptr, "x-my.app+1"},
      // A relative reference takes no scheme from its base.
      {"page.html", "https://example.com/", "<none>"},
  };
  for (const SchemeRow& row : rows) {
    // The base is held in a local because url() receives only a raw pointer to it.
    kr::Ref<KRURLRef> base = row.base ? url(row.base) : nullptr;
    BindingEvaluator e = BindingEvaluator::CreateWithURL(url(row.url, base.get()).get());
    EXPECT_EQ(text(e.urlScheme()), row.scheme) << row.url;
    EXPECT_FALSE(e.node());
  }
  // A null URL still gives a usable evaluator, just one without a scheme.
  EXPECT_EQ(BindingEvaluator::CreateWithURL(nullptr).urlScheme(), nullptr);

  BindingEvaluator jwx = BindingEvaluator::CreateWithJWX(KRSTR("public.plain-text"), KRSTR("notes.txt"));
  EXPECT_EQ(text(jwx.typeIdentifier()), "public.plain-text");
  EXPECT_EQ(text(jwx.itemName()), "notes.txt");
  EXPECT_FALSE(jwx.bundleMode());

  QBVersionNumber v{2, 1, 0, 0};
  BindingEvaluator info = BindingEvaluator::CreateWithBundleInfo(KRSTR("com.example.Viewer"), nullptr, 0x56494557u, v, 5);
  EXPECT_TRUE(info.bundleMode());
  EXPECT_EQ(info.factoryFlag(), 5);
  EXPECT_EQ(info.creator(), uint32_t(0x56494557u));
  EXPECT_EQ(info.bundleVersion().major, 2u);
}

TEST(BindingEvaluator, ApplicationIdentifierKeepsTheWholeIdentifierOnlyWithATeam) {
  // With the leading "ABCDE12345." the bundle identifier is the remainder and the application
  // identifier is the full string. Without it there is only a bundle identifier.
  struct Row {
    const char* given;
    const char* bundle;
    const char* application;
  } rows[] = {
      {"ABCDE12345.com.example.Viewer", "com.example.Viewer", "ABCDE12345.com.example.Viewer"},
      {"com.example.Viewer", "com.example.Viewer", "<none>"},
  };
  for (const Row& row : rows) {
    BindingEvaluator e = BindingEvaluator::CreateWithApplicationIdentifier(kr::makeString(row.given).get(), 0);
    EXPECT_TRUE(e.bundleMode());
    EXPECT_EQ(text(e.bundleIdentifier()), row.bundle) << row.given;
    EXPECT_EQ(text(e.applicationIdentifier()), row.application) << row.given;
  }
}

TEST(BindingEvaluator, CopiesCarrySettingsAndPropertiesMoveWithoutTheItem) {
  // The settings below differ from the defaults, so a value that fails to carry over shows up as
  // the default.
  BindingEvaluator source = BindingEvaluator::CreateWithURLScheme(KRSTR("viewer"));
  source.setLimit(3);
  source.setRoles(kQBAllRolesMask);
  source.setOptions(kQBBindSkipNodeCheck | 0xE);
  // An empty list must arrive as empty and not be mistaken for unset, which would give the
  // application class.
  source.setAllowedBundleClasses({});
  source.setFilter_NoIO(KRSTR("quick"), [](QBContext*, const QBBinding& b) { return b.bundle == 8; });

  // Plain copying takes the item along too, here the scheme, while the property transfer below
  // leaves the target's own item in place.
  BindingEvaluator copy = source;
  EXPECT_EQ(text(copy.urlScheme()), "viewer");
  EXPECT_EQ(copy.getLimit(), 3u);

  BindingEvaluator target = BindingEvaluator::CreateWithJWX(KRSTR("public.data"), nullptr);
  target.setAllPropertiesFromBindingEvaluator(source);
  EXPECT_EQ(text(target.typeIdentifier()), "public.data");
  EXPECT_EQ(target.urlScheme(), nullptr);
  EXPECT_EQ(target.getLimit(), 3u);
  EXPECT_EQ(target.getRoles(), kQBAllRolesMask);
  // 0x8E is the 0xE given above combined with the 0x80 that kQBBindSkipNodeCheck contributes.
  EXPECT_EQ(target.getOptions(), 0x8Eu);
  EXPECT_TRUE(target.getAllowedBundleClasses().empty());
  EXPECT_EQ(text(target.filterNoIOName()), "quick");
  // Calling the transferred filter with bundle 8 proves that the function itself moved and not
  // just its name.
  QBBinding eight{};
  eight.bundle = 8;
  EXPECT_TRUE(target.filterNoIO()(nullptr, eight));
}

TEST(BindingEvaluator, FactoriesAndDestructionWriteTheirTraceLines) {
  // The trace has to exist before the evaluators do, and the inner block has to end before the
  // text is read, or the destruction line would be missing.
  bindingtest::TraceFile trace;
  {
    BindingEvaluator e = BindingEvaluator::CreateWithURLScheme(KRSTR("mailto"));
    (void)BindingEvaluator::CreateWithBundleInfo(KRSTR("com.example.A"), KRSTR("A"), 0x41424344u, QBVersionNumber{1, 2, 0, 0}, 0);
  }
  const std::string all = trace.text();
  EXPECT_NE(all.find("Creating binding evaluator for URL scheme mailto\n"), std::string::npos) << all;
  // The creator code 0x41424344 is written as its four characters, ABCD, and version {1, 2, 0, 0}
  // as 1.2.
  EXPECT_NE(all.find("Creating binding evaluator for bundle info: ID=com.example.A, name=A, CC=ABCD, vers=1.2"),
            std::string::npos)
      << all;
  // The address changes from run to run, so the match stops at its 0x prefix.
  EXPECT_NE(all.find("Destroying binding evaluator 0x"), std::string::npos) << all;
}

// Only the second argument decides: the browser bit suffices with zeros around it, while all bits
// set in the first argument and 3 in the last do not help a mail client.
TEST(BindingEvaluator, OnlyTheBrowserBitMakesABrowser) {
  EXPECT_TRUE(BindingEvaluator::IsBundleWithFlagsEligibleToBindAsBrowser(0, kQBBundleMoreFlagIsWebBrowser, 0));
  EXPECT_FALSE(BindingEvaluator::IsBundleWithFlagsEligibleToBindAsBrowser(~0ULL, kQBBundleMoreFlagIsMailClient, 3));
}

}  // namespace
