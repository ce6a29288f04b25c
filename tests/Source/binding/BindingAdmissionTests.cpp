// The admission tests over bundle records in a scratch database: each rule
// admits or rejects its case with its own line in the trace file, the
// options that lift a rule, and the caches that make each test run once.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Quaybell/database/QBContext.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/tables/ScratchDatabase.h"
#include "TraceFile.h"
#include "binding/BindingAdmission.h"
#include "binding/QBBindingURLPropertyServices.h"

namespace {

using Quaybell::BindingEvaluator;
using namespace Quaybell::BindingEvaluation;

// Holds the records that the binding under test points to, so it must outlive that binding. Unless
// hasClaim is set, the claim is not handed over at all and the binding gets claim ID 0 with a null
// record.
struct Candidate {
  QBBundleData bundle{};
  QBClaimData claim{};
  bool hasClaim = false;
};

// A row changes the default candidate and evaluator through make. Its rejection text serves twice:
// whether it is null gives the expected answer, and its words must open the line in the trace
// file.
struct Row {
  const char* name;
  std::function<void(tablestest::BundleFactory&, Candidate&, BindingEvaluator&)> make;
  const char* rejection;  // null: admitted
};

// Each row starts from a plain application that passes, so the rule named in the trace is the one
// its change has touched. Since the whole trace is compared, a second line from another rule would
// fail the row.
TEST(BindingAdmission, EachRuleWithoutIOAdmitsOrRejectsItsCase) {
  const Row rows[] = {
      {"a plain application", [](auto&, Candidate&, BindingEvaluator&) {}, nullptr},
      {"a bundle in a temporary directory",
       [](auto&, Candidate& c, BindingEvaluator&) { c.bundle._bundleFlags |= kQBBundleFlagInTemporaryDirectory; },
       "temporary directory"},
      {"…admitted with its option",
       [](auto&, Candidate& c, BindingEvaluator& e) {
         // The flag is the same as in the row before; only the option differs, so the option alone
         // accounts for the admission.
         c.bundle._bundleFlags |= kQBBundleFlagInTemporaryDirectory;
         e.setOptions(kQBBindAllowTemporaryDirectory);
       },
       nullptr},
      {"a mail attachment",
       [](auto&, Candidate& c, BindingEvaluator&) { c.bundle._bundleFlags |= kQBBundleFlagInMailAttachmentFolder; },
       "mail attachment"},
      {"…admitted with its option",
       [](auto&, Candidate& c, BindingEvaluator& e) {
         c.bundle._bundleFlags |= kQBBundleFlagInMailAttachmentFolder;
         e.setOptions(kQBBindAllowMailAttachments);
       },
       nullptr},
      {"a class the evaluator does not allow",
       [](auto&, Candidate& c, BindingEvaluator&) { c.bundle._clas = kQBBundleClassFramework; },
       "disallowed bundle class"},
      {"another version than the one asked for",
       [](auto&, Candidate& c, BindingEvaluator& e) {
         e = BindingEvaluator::CreateWithBundleInfo(KRSTR("com.example.a"), nullptr, 0, QBVersionNumber{2, 0, 0, 0}, 0);
         c.bundle.base.version = QBVersionNumber{3, 0, 0, 0};
       },
       "version does not match"},
      {"the version asked for",
       [](auto&, Candidate& c, BindingEvaluator& e) {
         e = BindingEvaluator::CreateWithBundleInfo(KRSTR("com.example.a"), nullptr, 0, QBVersionNumber{2, 0, 0, 0}, 0);
         c.bundle.base.version = QBVersionNumber{2, 0, 0, 0};
       },
       nullptr},
      {"a remote placeholder without system placeholders allowed",
       [](auto&, Candidate& c, BindingEvaluator& e) {
         c.bundle._clas = kQBBundleClassRemotePlaceholder;
         // An empty set of classes means any class, so the general class rule does not fire and
         // the rejection comes from the rule for remote placeholders.
         e.setAllowedBundleClasses({});
       },
       "remote placeholder"},
      {"a remote placeholder with system placeholders allowed",
       [](auto&, Candidate& c, BindingEvaluator& e) {
         c.bundle._clas = kQBBundleClassRemotePlaceholder;
         // Naming the system placeholder class is what lifts the rule for remote ones; compare the
         // row above, where the set is empty.
         e.setAllowedBundleClasses({kQBBundleClassSystemPlaceholder, kQBBundleClassRemotePlaceholder});
       },
       nullptr},
      {"a system placeholder with any class allowed",
       [](auto&, Candidate& c, BindingEvaluator& e) {
         c.bundle._clas = kQBBundleClassSystemPlaceholder;
         // Any class does not include this one: a system placeholder is rejected although the
         // empty set excludes nothing by name.
         e.setAllowedBundleClasses({});
       },
       "system placeholder"},
      {"a placeholder application",
       [](auto&, Candidate& c, BindingEvaluator&) { c.bundle._bundleFlags |= kQBBundleFlagPlaceholder; },
       "not placeholder"},
      {"a real application when placeholders are asked for",
       [](auto&, Candidate&, BindingEvaluator& e) { e.setOptions(kQBBindPlaceholdersOnly); }, "placeholder"},
      {"a placeholder when placeholders are asked for",
       [](auto&, Candidate& c, BindingEvaluator& e) {
         // The option turns the placeholder rule round. The flag that rejects a bundle by default
         // is now required, and the row before shows a real application being rejected.
         c.bundle._bundleFlags |= kQBBundleFlagPlaceholder;
         e.setOptions(kQBBindPlaceholdersOnly);
       },
       nullptr},
      {"a claim of handler rank None",
       [](auto&, Candidate& c, BindingEvaluator&) {
         // Without this the rank below would never reach the binding, and the row would be
         // admitted.
         c.hasClaim = true;
         c.claim.rank = kQBHandlerRankNone;
       },
       "handler rank 'none'"},
      {"…admitted with its option",
       [](auto&, Candidate& c, BindingEvaluator& e) {
         c.hasClaim = true;
         c.claim.rank = kQBHandlerRankNone;
         e.setOptions(kQBBindAllowHandlerRankNone);
       },
       nullptr},
      {"an application identifier without entitlements",
       [](auto&, Candidate&, BindingEvaluator& e) {
         // The candidate's entitlements are still zero, so there is no identifier to compare. The
         // next row has one that differs, and its message is "app ID" without the "no".
         e = BindingEvaluator::CreateWithApplicationIdentifier(KRSTR("ABCDE12345.com.example.a"), 0);
       },
       "no app ID"},
      {"another application identifier",
       [](tablestest::BundleFactory& f, Candidate& c, BindingEvaluator& e) {
         e = BindingEvaluator::CreateWithApplicationIdentifier(KRSTR("ABCDE12345.com.example.a"), 0);
         c.bundle.base.entitlements = f.plist({{"application-identifier", "ABCDE12345.com.example.b"}});
       },
       "app ID"},
      {"the application identifier, under the maker's key first",
       [](tablestest::BundleFactory& f, Candidate& c, BindingEvaluator& e) {
         e = BindingEvaluator::CreateWithApplicationIdentifier(KRSTR("ABCDE12345.com.example.a"), 0);
         // Only the first key holds the wanted identifier. Reading the plain key first would find
         // the one ending in "b" and reject the bundle.
         c.bundle.base.entitlements = f.plist({{"com.orvane.application-identifier", "ABCDE12345.com.example.a"},
                                               {"application-identifier", "ABCDE12345.com.example.b"}});
       },
       nullptr},
      {"a no-I/O filter that refuses, by its name",
       [](auto&, Candidate&, BindingEvaluator& e) {
         // The binding is built with bundle 8, so the filter answers false. Its name then stands
         // in the trace where a built-in rule has its own words.
         e.setFilter_NoIO(KRSTR("only bundle 4"), [](QBContext*, const QBBinding& b) { return b.bundle == 4; });
       },
       "only bundle 4"},
      {"a no-I/O filter without name",
       [](auto&, Candidate&, BindingEvaluator& e) {
         e.setFilter_NoIO(nullptr, [](QBContext*, const QBBinding&) { return false; });
       },
       "caller-supplied no-I/O filter"},
      {"skipping checks admits what the filters let through",
       [](auto&, Candidate& c, BindingEvaluator& e) {
         // Three things that each reject a bundle in the rows above are set together, and the one
         // option passes over them all.
         c.bundle._bundleFlags |= kQBBundleFlagInMailAttachmentFolder | kQBBundleFlagPlaceholder;
         c.bundle._clas = kQBBundleClassFramework;
         e.setOptions(kQBBindSkipChecks);
       },
       nullptr},
  };
  // The factory and the context both work on this database, so it is declared first and destroyed
  // last.
  tablestest::ScratchDatabase db;
  tablestest::BundleFactory factory(db);
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Candidate c;
    c.bundle._clas = kQBBundleClassApplication;
    c.bundle.base.bundleName = db.string("Viewer");
    c.claim.rank = kQBHandlerRankDefault;
    BindingEvaluator evaluator = BindingEvaluator::CreateWithJWX(KRSTR("public.data"), nullptr);
    // Has to run before the state and the binding are built, since these take the evaluator and
    // hasClaim as the row left them.
    row.make(factory, c, evaluator);
    State state(&context, evaluator);
    // The IDs 8 and 12 turn up in the trace in hexadecimal, as B:0x8 and C:0xc; without a claim
    // the second is C:0x0.
    ExtendedBinding binding(8, &c.bundle, c.hasClaim ? 12 : 0, c.hasClaim ? &c.claim : nullptr);
    // A new trace for each row, so the text compared below comes from this row's test alone.
    bindingtest::TraceFile trace;
    EXPECT_EQ(isBindingOK_NoIO(state, binding), row.rejection == nullptr);
    if (row.rejection) {
      // The mail attachment row, for example, expects "mail attachment: Viewer on unknown volume
      // (B:0x8, C:0x0) FILTERED".
      EXPECT_EQ(trace.text(), std::string(row.rejection) + ": Viewer on unknown volume (B:0x8, C:0x" +
                                  (c.hasClaim ? "c" : "0") + ") FILTERED\n");
    } else {
      // An admission writes nothing to the trace.
      EXPECT_EQ(trace.text(), "");
    }
  }
}

TEST(BindingAdmission, TheTestWithIOChecksTheNodeAndCachesForBothTests) {
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  QBBundleData data{};
  data._clas = kQBBundleClassApplication;
  data.base.bundleName = db.string("Gone");
  State state(&context, BindingEvaluator::CreateWithJWX(KRSTR("public.data"), nullptr));

  // The bundle unit is not in the store, so its node cannot be checked.
  ExtendedBinding gone(0x40, &data);
  bindingtest::TraceFile trace;
  // The order of these three calls gives the order of the trace lines. The first does the work and
  // finds no node; the other two answer from the result kept in the binding, each with its own
  // wording.
  EXPECT_FALSE(isBindingOK(state, gone));
  EXPECT_FALSE(isBindingOK_NoIO(state, gone));
  EXPECT_FALSE(isBindingOK(state, gone));
  EXPECT_EQ(trace.text(),
            "not found: Gone on unknown volume (B:0x40, C:0x0) FILTERED\n"
            "(no-I/O) previously found to be not-OK: Gone on unknown volume (B:0x40, C:0x0) FILTERED\n"
            "previously found to be not-OK: Gone on unknown volume (B:0x40, C:0x0) FILTERED\n");

  // Without the node check, or with a cached node, it is admitted.
  BindingEvaluator skipping = BindingEvaluator::CreateWithJWX(KRSTR("public.data"), nullptr);
  skipping.setOptions(kQBBindSkipNodeCheck);
  State skippingState(&context, skipping);
  // A new binding with the same ID and record, because the one above already carries its
  // rejection.
  ExtendedBinding unchecked(0x40, &data);
  EXPECT_TRUE(isBindingOK(skippingState, unchecked));
  // Passing the test with I/O also fills in the result of the test without I/O, which then need
  // not run again.
  EXPECT_TRUE(unchecked.admissionWithoutIO.computed && unchecked.admissionWithoutIO.result);

  // The I/O filter runs first and names itself.
  BindingEvaluator filtered = skipping;
  int calls = 0;
  // Would admit from its sixth call on. The first call makes the count 1, and 1 > 5 is false, so
  // the binding is refused.
  filtered.setFilter(KRSTR("counting"), [&](QBContext*, const QBBinding&) { return ++calls > 5; });
  State filteredState(&context, filtered);
  ExtendedBinding refused(0x44, &data);
  EXPECT_FALSE(isBindingOK(filteredState, refused));
  EXPECT_FALSE(isBindingOK(filteredState, refused));
  // The second test was answered from the cache; a second run of the filter would have made this
  // 2.
  EXPECT_EQ(calls, 1);
}

TEST(BindingAdmission, EligibilityIsSkippedInBundleModeAndCountsUnreadableAnswersAsEligible) {
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  QBBundleData data{};
  data._clas = kQBBundleClassApplication;
  // A capability nobody in this process can read: eligible.
  data.systemHiddenFlags = kQBBundleCapabilityCapable;
  ExtendedBinding binding(8, &data);
  const BindingEligibilityChecker& checker = BindingEligibilityChecker::shared();
  State claims(&context, BindingEvaluator::CreateWithJWX(KRSTR("public.data"), nullptr));
  EXPECT_TRUE(checker.checkBindingIsEligibile(claims, binding));
  // An evaluator made from bundle information works in bundle mode, where eligibility is not
  // looked at.
  State bundles(&context, BindingEvaluator::CreateWithBundleInfo(nullptr, nullptr, 0, QBVersionNumber{}, 0));
  EXPECT_TRUE(checker.checkBindingIsEligibile(bundles, binding));

  // A bundle the system preference hides is not eligible, unless the
  // evaluator skips eligibility; the I/O test then rejects it.
  Quaybell::BindingURLPropertyServices fakes;
  // Returning true says that the preference could be read, and the value set through the pointer
  // is the answer: hidden.
  fakes.copyShouldBeHiddenBySystemPreference = [](QBContext*, QBBundleID, const QBBundleData*, bool* hidden,
                                                  kr::Ref<const RZError>*) {
    *hidden = true;
    return true;
  };
  // The fake stays installed until the end of the test, so every check from here on sees a hidden
  // bundle.
  qbtest::ScopedHooks<Quaybell::BindingURLPropertyServices> installed(fakes);
  // The same state and binding were eligible before the fake was installed, so the answer is
  // worked out anew on each call and not kept in the binding.
  EXPECT_FALSE(checker.checkBindingIsEligibile(claims, binding));
  BindingEvaluator skipping = BindingEvaluator::CreateWithJWX(KRSTR("public.data"), nullptr);
  skipping.setOptions(kQBBindSkipEligibility);
  State skippingState(&context, skipping);
  EXPECT_TRUE(checker.checkBindingIsEligibile(skippingState, binding));
  BindingEvaluator unchecked = BindingEvaluator::CreateWithJWX(KRSTR("public.data"), nullptr);
  // Unit 8 is not in the store either. With the node check on, the rejection could read "not
  // found" instead of naming eligibility.
  unchecked.setOptions(kQBBindSkipNodeCheck);
  State uncheckedState(&context, unchecked);
  ExtendedBinding hidden(8, &data);
  bindingtest::TraceFile trace;
  EXPECT_FALSE(isBindingOK(uncheckedState, hidden));
  // The two spaces after the colon enclose an empty name, as this record was given no bundleName.
  EXPECT_EQ(trace.text(), "not eligible:  on unknown volume (B:0x8, C:0x0) FILTERED\n");
}

}  // namespace
