// Evaluations in bundle mode over applications registered into a scratch
// database as registration binds them: bundles by identifier and by name,
// copies ordered by the chain, the limit, reasons, the failure, and the
// tables' entries that the run now answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Ostrabase/RZError.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXStoreTable.h"
#include "binding/BindingRun.h"
#include "tables/QBBindingServices.h"

namespace {

using Quaybell::BindingEvaluator;
using namespace Quaybell::BindingEvaluation;

class Registered : public ::testing::Test {
 protected:
  Registered() : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    tablestest::BundleSpec spec;
    spec.identifier = "com.example.Viewer";
    spec.path = "/opt/B/Viewer.app";
    newer_ = factory_.add(spec);
    spec.path = "/opt/a/Viewer.app";
    older_ = factory_.add(spec);
    spec.identifier = "com.example.Editor";
    spec.name = "Editor";
    spec.path = "/opt/Editor.app";
    spec.alternateNames = {"Viewer Pro"};
    editor_ = factory_.add(spec);
  }
  static BindingEvaluator byIdentifier(const char* identifier, const char* name = nullptr) {
    BindingEvaluator e = BindingEvaluator::CreateWithBundleInfo(kr::makeString(identifier).get(),
                                                                name ? kr::makeString(name).get() : nullptr, 0,
                                                                QBVersionNumber{}, 0);
    e.setOptions(kQBBindSkipNodeCheck);
    return e;
  }
  static std::vector<QBBundleID> units(const BindingList& list) {
    std::vector<QBBundleID> out;
    for (const ExtendedBinding& b : list) out.push_back(b.bundle);
    return out;
  }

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
  BindingEvaluator limited = byIdentifier("com.example.viewer");
  limited.setLimit(1);
  EXPECT_EQ(units(evaluateBindings(&context_, limited, &error)), (std::vector<QBBundleID>{older_}));
}

TEST_F(Registered, ReasonsAreComposedOnlyWhileTracked) {
  kr::Ref<const RZError> error;
  BindingEvaluator tracked = byIdentifier("com.example.viewer");
  tracked.setOptions(tracked.getOptions() | kQBBindTrackReasons);
  BindingList results = evaluateBindings(&context_, tracked, &error);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(kr::utf8(results[0].reason.get()), "Bundle in binding map BundleID (beat next because last resort)");
  EXPECT_EQ(kr::utf8(results[1].reason.get()), "Bundle in binding map BundleID (lost to prev because last resort)");
  BindingList plain = evaluateBindings(&context_, byIdentifier("com.example.viewer"), &error);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_FALSE(plain[0].reason);
}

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
    kr::Ref<const RZError> error;
    EXPECT_TRUE(evaluateBindings(&context_, row.evaluator, &error).empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
    kr::Ref<const RZError> bestError;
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
  Quaybell::BindingServices::BundleInfoEvaluation evaluation;
  evaluation.bundleIdentifier = KRSTR("com.example.viewer");
  evaluation.options = kQBBindSkipNodeCheck;
  Quaybell::BindingServices::Binding found{};
  kr::Ref<const RZError> error;
  ASSERT_TRUE(services.BindingEvaluator_getBestBinding(&context_, evaluation, &found, &error));
  EXPECT_EQ(found.bundle, older_);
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

  scheme.setRoles(kQBRolesEditor);
  EXPECT_TRUE(evaluateBindings(&context_, scheme, &error).empty());
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
}

TEST_F(Registered, LegacyWildcardClaimsJoinOnlyWithTheirOptionAndAType) {
  tablestest::BundleSpec spec;
  spec.identifier = "com.example.Anything";
  spec.path = "/opt/Anything.app";
  spec.flags = kQBBundleFlagWildcard;
  spec.extensions = {};
  spec.schemes = {};
  const QBBundleID wildcard = factory_.add(spec);
  const VXStoreUnitID claim =
      factory_.claim(wildcard, kQBClaimFlagLegacyWildcard | kQBClaimFlagDocumentType, kQBBindingMapExtension, {});
  QBBundleData data = *_QBBundleGet(db_, wildcard);
  data.claims = factory_.numbers({claim});
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, wildcard, 0, sizeof data, &data), 0);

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
    BindingEvaluator e = row.type ? BindingEvaluator::CreateWithJWX(kr::makeString(row.type).get(), nullptr)
                                  : BindingEvaluator::CreateWithURLScheme(KRSTR("nothing-claims-this"));
    e.setOptions(kQBBindSkipNodeCheck | row.options);
    kr::Ref<const RZError> error;
    EXPECT_EQ(units(evaluateBindings(&context_, e, &error)), row.expected);
  }
}

}  // namespace
