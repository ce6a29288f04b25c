// Evaluations in bundle mode over applications registered into a scratch
// database as registration binds them: bundles by identifier and by name,
// copies ordered by the chain, the limit, reasons, the failure, and the
// tables' entries that the run now answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Ostrabase/RZError.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXStoreTable.h"
#include "binding/BindingRun.h"
#include "binding/BindingWildcardClaimers.h"
#include "tables/QBBindingServices.h"

namespace {

using Quaybell::BindingEvaluator;
using namespace Quaybell::BindingEvaluation;

// Runs evaluations against a scratch database that each test fills anew: two copies of one bundle
// identifier and an editor come from the constructor, and further bundles from the tests. A test
// builds an evaluator, passes it with the shared context to evaluateBindings or getBestBinding,
// and compares the bundle units of the result in order. The factory, the context and the direct
// store writes all use the same database, so a change made in the middle of a test shows in the
// next evaluation. The last tests compare the kept wildcard list with a fresh walk and build it
// from several threads.
class Registered : public ::testing::Test {
 protected:
  // The copy in /opt/B is registered first but expected second in results, so a test that compares
  // the order cannot pass on registration order alone.
  Registered() : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    // One spec serves all three bundles, and a field that is not reassigned carries over: the
    // Viewer copies differ only in path. The default schemes stay in place too, which is why the
    // scheme test finds all three.
    tablestest::BundleSpec spec;
    spec.identifier = "com.example.Viewer";
    spec.path = "/opt/B/Viewer.app";
    newer_ = factory_.add(spec);
    spec.path = "/opt/a/Viewer.app";
    older_ = factory_.add(spec);
    spec.identifier = "com.example.Editor";
    spec.name = "Editor";
    spec.path = "/opt/Editor.app";
    // The second way to reach the editor: a lookup by the name "Viewer Pro" leads here although
    // the bundle's own name is "Editor".
    spec.alternateNames = {"Viewer Pro"};
    editor_ = factory_.add(spec);
  }
  // Without a name, the lookup goes by identifier alone. The options are set here, so a test that
  // wants one more has to combine it with getOptions() or lose the skipped node check, and the
  // fixture's paths exist on no disk.
  static BindingEvaluator byIdentifier(const char* identifier, const char* name = nullptr) {
    // Both temporary strings, the conditional one included, live until the end of this full
    // expression and so outlast the call that reads their pointers.
    BindingEvaluator e = BindingEvaluator::CreateWithBundleInfo(kr::makeString(identifier).get(),
                                                                name ? kr::makeString(name).get() : nullptr, 0,
                                                                QBVersionNumber{}, 0);
    e.setOptions(kQBBindSkipNodeCheck);
    return e;
  }
  // An application at /opt/<identifier>.app with the bundle flags whose
  // claims are document claims with each of the claim flags, in order.
  QBBundleID addClaimer(const char* identifier, QBBundleFlags flags, const std::vector<QBClaimFlags>& claimFlags) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.path = std::string("/opt/") + identifier + ".app";
    spec.flags = flags;
    // With no extensions or schemes of its own, the bundle can be told apart by the claims added
    // below.
    spec.extensions = {};
    spec.schemes = {};
    const QBBundleID unit = factory_.add(spec);
    // The claims need the bundle's unit and the bundle needs the claims' units, so the bundle is
    // added first, then the claims, and the bundle's list is filled in last.
    std::vector<uint32_t> claims;
    for (QBClaimFlags f : claimFlags)
      claims.push_back(factory_.claim(unit, f | kQBClaimFlagDocumentType, kQBBindingMapExtension, {}));
    // A copy by value, so nothing depends on the record's address while numbers() stores the list.
    // Writing the whole struct back from offset 0 keeps every field but the claims as it was.
    QBBundleData data = *_QBBundleGet(db_, unit);
    data.claims = factory_.numbers(claims);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function must return the unit.
    EXPECT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof data, &data), 0);
    return unit;
  }
  // Keeps order and repeats, so comparing with a literal vector checks the ranking and the absence
  // of duplicates as well as membership.
  static std::vector<QBBundleID> units(const BindingList& list) {
    std::vector<QBBundleID> out;
    for (const ExtendedBinding& b : list) out.push_back(b.bundle);
    return out;
  }

  // Must stay the first member: the factory and the context are constructed from it, and as
  // members are destroyed in reverse order it outlives both.
  tablestest::ScratchDatabase db_;
  tablestest::BundleFactory factory_;
  QBContext context_;
  QBBundleID newer_ = 0, older_ = 0, editor_ = 0;
};

TEST_F(Registered, BundlesByIdentifierAndNameInRankOrder) {
  kr::Ref<const RZError> error;
  // Identifiers fold case; two copies order by path ("/opt/a" before "/opt/B").
  EXPECT_EQ(units(evaluateBindings(&context_, byIdentifier("COM.EXAMPLE.VIEWER"), &error)),
            (std::vector<QBBundleID>{older_, newer_}));
  // The name map adds after the identifier map's bundles, without repeats.
  EXPECT_EQ(units(evaluateBindings(&context_, byIdentifier("com.example.Editor", "Viewer Pro"), &error)),
            (std::vector<QBBundleID>{editor_}));
  // The limit cuts after ranking: of the two copies, the one that remains is the first of the full
  // result, not the first registered.
  BindingEvaluator limited = byIdentifier("com.example.viewer");
  limited.setLimit(1);
  EXPECT_EQ(units(evaluateBindings(&context_, limited, &error)), (std::vector<QBBundleID>{older_}));
}

// Both texts describe one comparison from its two sides: the first entry beat its successor, the
// second lost to its predecessor. The copies share an identifier, so only the last resort
// separates them.
TEST_F(Registered, ReasonsAreComposedOnlyWhileTracked) {
  kr::Ref<const RZError> error;
  BindingEvaluator tracked = byIdentifier("com.example.viewer");
  tracked.setOptions(tracked.getOptions() | kQBBindTrackReasons);
  BindingList results = evaluateBindings(&context_, tracked, &error);
  // Fatal, since the lines below index both entries.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(kr::utf8(results[0].reason.get()), "Bundle in binding map BundleID (beat next because last resort)");
  EXPECT_EQ(kr::utf8(results[1].reason.get()), "Bundle in binding map BundleID (lost to prev because last resort)");
  BindingList plain = evaluateBindings(&context_, byIdentifier("com.example.viewer"), &error);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_FALSE(plain[0].reason);
}

// Three ways to an empty result: no candidate, candidates that the filter refuses, and a limit
// that admits none. Each has to report the same status.
TEST_F(Registered, NothingFoundFailsWithApplicationNotFound) {
  struct Row {
    const char* name;
    BindingEvaluator evaluator;
  } rows[] = {
      {"unknown identifier", byIdentifier("com.example.missing")},
      {"filtered out", [] {
         BindingEvaluator e = byIdentifier("com.example.viewer");
         e.setFilter_NoIO(KRSTR("none"), [](QBContext*, const QBBinding&) { return false; });
         return e;
       }()},
      {"limit 0", [] {
         BindingEvaluator e = byIdentifier("com.example.viewer");
         e.setLimit(0);
         return e;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop, so a row cannot pass on the error left by the one before.
    kr::Ref<const RZError> error;
    EXPECT_TRUE(evaluateBindings(&context_, row.evaluator, &error).empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
    kr::Ref<const RZError> bestError;
    // True only for the "limit 0" row. There the list is empty, yet getBestBinding finds the older
    // copy because it asks with 1 instead of 0; in the other rows no limit could produce a
    // binding.
    const bool limitless = row.evaluator.getLimit() == 0;
    // The best binding is always asked with limit 1.
    EXPECT_EQ(getBestBinding(&context_, row.evaluator, &bestError).has_value(), limitless);
    if (!limitless) {
      EXPECT_EQ(_QBGetOSStatusFromRZError(bestError.get()), kQBApplicationNotFoundErr);
    }
  }
}

TEST_F(Registered, TheTablesFindBundlesThroughTheInstalledBodies) {
  const Quaybell::BindingServices& services = Quaybell::bindingServices();
  // The tables pass a plain struct instead of an evaluator. The same struct is used for both calls
  // below, so the second keeps the identifier and options and only gains a filter.
  Quaybell::BindingServices::BundleInfoEvaluation evaluation;
  evaluation.bundleIdentifier = KRSTR("com.example.viewer");
  evaluation.options = kQBBindSkipNodeCheck;
  Quaybell::BindingServices::Binding found{};
  kr::Ref<const RZError> error;
  ASSERT_TRUE(services.BindingEvaluator_getBestBinding(&context_, evaluation, &found, &error));
  EXPECT_EQ(found.bundle, older_);
  // Compares addresses: the binding has to point at the record in the store, not at a copy of it.
  EXPECT_EQ(found.bundleData, _QBBundleGet(db_, older_));

  // The tables' filter sees each candidate; refusing the best gives the next.
  evaluation.filterName = KRSTR("not the older copy");
  evaluation.filter = [this](QBContext*, const Quaybell::BindingServices::Binding& b) -> Boolean {
    return b.bundle != older_;
  };
  ASSERT_TRUE(services.BindingEvaluator_getBestBinding(&context_, evaluation, &found, &error));
  EXPECT_EQ(found.bundle, newer_);

  // An application identifier without team prefix binds by bundle identifier
  // (the node check is not skipped here: the fixture's paths do not exist).
  EXPECT_FALSE(services.BindingEvaluator_getBestBindingForApplicationIdentifier(&context_, KRSTR("com.example.Editor"),
                                                                               false, &found, &error));
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
}

}  // namespace

namespace {

// Here bindings come from claims, so each result carries a claim unit. "com.example.Viewer" sorts
// after "com.example.Editor", which puts both Viewer copies ahead of the editor.
TEST_F(Registered, ASchemeBindsThroughItsClaimsForTheRoles) {
  kr::Ref<const RZError> error;
  BindingEvaluator scheme = BindingEvaluator::CreateWithURLScheme(KRSTR("VIEWER"));
  scheme.setOptions(kQBBindSkipNodeCheck | kQBBindTrackReasons);
  BindingList results = evaluateBindings(&context_, scheme, &error);
  // Equal claims: the later identifier first, then the two copies by path.
  EXPECT_EQ(units(results), (std::vector<QBBundleID>{older_, newer_, editor_}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0].claim, 0u);
  EXPECT_FALSE(results[0].inTypeIdentifierMap);
  EXPECT_EQ(kr::utf8(results[2].reason.get()),
            "Claim in binding map URLScheme (lost to prev because desperation (bundle ID))");

  // Only the roles change, so the empty result shows that the same three claims are refused for
  // the editor role.
  scheme.setRoles(kQBRolesEditor);
  EXPECT_TRUE(evaluateBindings(&context_, scheme, &error).empty());
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
}

TEST_F(Registered, LegacyWildcardClaimsJoinOnlyWithTheirOptionAndAType) {
  // Registered before the rows are built, because their expected vectors copy the unit number.
  const QBBundleID wildcard = addClaimer("com.example.Anything", kQBBundleFlagWildcard, {kQBClaimFlagLegacyWildcard});
  struct Row {
    const char* name;
    uint32_t options;
    const char* type;
    std::vector<QBBundleID> expected;
  } rows[] = {
      {"with the option and a type", kQBBindAllowLegacyWildcardClaims, "public.data", {wildcard}},
      {"without the option", 0, "public.data", {}},
      {"without a type", kQBBindAllowLegacyWildcardClaims, nullptr, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The scheme row names a scheme that no bundle claims, so a binding found there could only
    // come from the wildcard claim.
    BindingEvaluator e = row.type ? BindingEvaluator::CreateWithJWX(kr::makeString(row.type).get(), nullptr)
                                  : BindingEvaluator::CreateWithURLScheme(KRSTR("nothing-claims-this"));
    e.setOptions(kQBBindSkipNodeCheck | row.options);
    kr::Ref<const RZError> error;
    EXPECT_EQ(units(evaluateBindings(&context_, e, &error)), row.expected);
  }
}

// The wildcard claims come from a list kept with the database and rebuilt
// after every change of the store: at each step of a store that changes, the
// list equals a fresh walk of every bundle unit (what each evaluation used
// to do), and an evaluation that allows wildcard claims finds exactly the
// bundles of that walk.
TEST_F(Registered, WildcardClaimsFollowEveryChangeOfTheStore) {
  // The lambdas capture these by reference and run later, in the loop: expected() reads a unit
  // only after change() has assigned it. The steps build on one another, and the list's length
  // goes 0, 1, 1, 3, 2, 0.
  QBBundleID first = 0, plain = 0, second = 0;
  struct Step {
    const char* name;
    std::function<void()> change;
    std::function<std::vector<QBBundleID>()> expected;  // the claimers, in unit order
  } steps[] = {
      {"no claimer", [] {}, [] { return std::vector<QBBundleID>{}; }},
      {"a wildcard bundle with one wildcard claim among others",
       [&] { first = addClaimer("com.example.First", kQBBundleFlagWildcard, {0, kQBClaimFlagLegacyWildcard}); },
       [&] { return std::vector<QBBundleID>{first}; }},
      {"a wildcard claim of a bundle without the flag",
       [&] { plain = addClaimer("com.example.Plain", 0, {kQBClaimFlagLegacyWildcard}); },
       [&] { return std::vector<QBBundleID>{first}; }},
      {"a bundle with two wildcard claims",
       [&] {
         // The list has an entry for each claim, not for each bundle, so this bundle appears
         // twice.
         second = addClaimer("com.example.Second", kQBBundleFlagWildcard,
                             {kQBClaimFlagLegacyWildcard, kQBClaimFlagLegacyWildcard});
       },
       [&] { return std::vector<QBBundleID>{first, second, second}; }},
      {"the first bundle loses its flag",
       [&] {
         // Only the bundle's flag is cleared; its wildcard claim stays in the store. The list
         // therefore has to depend on the flag too. A failed ASSERT in here leaves the lambda, not
         // the test.
         QBBundleData data = *_QBBundleGet(db_, first);
         data._bundleFlags &= ~QBBundleFlags(kQBBundleFlagWildcard);
         ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, first, 0, sizeof data, &data), 0);
       },
       [&] { return std::vector<QBBundleID>{second, second}; }},
      {"the second bundle is removed", [&] { ASSERT_EQ(_QBBundleRemove(db_, second, true), 0); },
       [] { return std::vector<QBBundleID>{}; }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Holding the shared pointer keeps this list alive for the comparisons below, whatever the
    // database keeps later.
    const std::shared_ptr<const WildcardClaimers::List> list = WildcardClaimers::of(db_);
    const WildcardClaimers::List walked = WildcardClaimers::walk(db_);
    std::vector<QBBundleID> listed, fresh;
    for (const WildcardClaimers::Claimer& c : *list) listed.push_back(c.bundle);
    for (const WildcardClaimers::Claimer& c : walked) fresh.push_back(c.bundle);
    EXPECT_EQ(listed, step.expected());
    EXPECT_EQ(listed, fresh);
    // Bounded by the shorter list, so a difference in length is reported by the comparison above
    // and not read past the end.
    for (size_t i = 0; i < std::min(list->size(), walked.size()); ++i) EXPECT_EQ((*list)[i].claim, walked[i].claim);
    // Compares addresses, so a rebuilt list with equal content would fail.
    EXPECT_EQ(WildcardClaimers::of(db_).get(), list.get()) << "an unchanged store keeps its list";

    BindingEvaluator e = BindingEvaluator::CreateWithJWX(KRSTR("public.data"), nullptr);
    e.setOptions(kQBBindSkipNodeCheck | kQBBindAllowLegacyWildcardClaims);
    kr::Ref<const RZError> error;
    std::vector<QBBundleID> found = units(evaluateBindings(&context_, e, &error));
    std::vector<QBBundleID> wanted = step.expected();
    // An evaluation returns its bundles by rank while the list is in unit order, and std::unique
    // drops only adjacent repeats, hence the sort. The wanted units are in order already: {first,
    // second, second} becomes {first, second}.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    EXPECT_EQ(found, wanted);
  }
  (void)plain;
}

// Evaluations on several threads build and share the list at once: each gets
// the whole list, and an unchanged store keeps one.
TEST_F(Registered, ThreadsShareOneWildcardList) {
  const QBBundleID unit = addClaimer("com.example.Shared", kQBBundleFlagWildcard, {kQBClaimFlagLegacyWildcard});
  // One slot for each thread, sized before any thread starts: no two threads write the same
  // element, and the vector never reallocates under them.
  std::vector<std::shared_ptr<const WildcardClaimers::List>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&] { slot = WildcardClaimers::of(db_); });
  // Joining comes before reading the slots, as nothing else orders the threads' writes with the
  // checks below.
  for (std::thread& t : threads) t.join();
  for (const auto& list : seen) {
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].bundle, unit);
  }
  // The loop above checks the content that each thread got; this checks that the database now
  // hands out one and the same list.
  EXPECT_EQ(WildcardClaimers::of(db_).get(), WildcardClaimers::of(db_).get());
}

}  // namespace
