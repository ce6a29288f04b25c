// Evaluations for declared types: the type's own claims, then its parents'
// in a later step (which never outranks the earlier one), the option that
// skips parents, and the denylist of application types.
#include <gtest/gtest.h>

#include <vector>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/types/TypeTestSupport.h"
#include "binding/BindingRun.h"

namespace {

using Quaybell::BindingEvaluator;
using namespace Quaybell::BindingEvaluation;

// Evaluates declared types against claims made on the type itself, on its parent and on a type
// below the application type. The constructor sets up two chains, doc under base and tool under
// the application type, then two bundles, then the claims that tie them together. Each test calls
// bind(), which runs one evaluation with the node check skipped and returns the bundle units in
// result order.
class DeclaredTypes : public ::testing::Test {
 protected:
  DeclaredTypes() : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    using typestest::declaration;
    base_ = db_.declare(declaration("com.example.base").get(), typestest::kPellmarkFlags, 0);
    doc_ = db_.declare(declaration("com.example.doc", {"com.example.base"}).get(), typestest::kPellmarkFlags, 0);
    app_ = db_.declare(declaration("com.orvane.application").get(), typestest::kPellmarkFlags, 0);
    tool_ = db_.declare(declaration("com.example.tool", {"com.orvane.application"}).get(), typestest::kPellmarkFlags, 0);
    viewer_ = bundle("com.example.Viewer", "/opt/Viewer.app");
    editor_ = bundle("com.example.Editor", "/opt/Editor.app");
    claim(viewer_, "com.example.doc", kQBHandlerRankAlternate);
    claim(editor_, "com.example.base", kQBHandlerRankOwner);  // better, but only a parent's claim
    claim(editor_, "com.example.tool", kQBHandlerRankOwner);
  }
  // The spec's extensions, schemes and service are switched off, so a binding can be traced to the
  // claims made in the constructor.
  QBBundleID bundle(const char* identifier, const char* path) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.path = path;
    spec.extensions = {};
    spec.schemes = {};
    spec.withService = false;
    return factory_.add(spec);
  }
  // The factory takes no rank, so the stored claim is copied, given its rank and written back
  // whole. A failed ASSERT ends only this helper; the constructor goes on.
  void claim(QBBundleID bundle, const char* type, QBHandlerRank rank) {
    const VXStoreUnitID unit = factory_.claim(bundle, kQBClaimFlagDocumentType, kQBBindingMapJWX, {type});
    QBClaimData data = *_QBClaimGet(db_, unit);
    data.rank = rank;
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().claimTable, unit, 0, sizeof data, &data), 0);
  }
  std::vector<QBBundleID> bind(const char* type, uint32_t options, kr::Ref<const RZError>* error) {
    BindingEvaluator e = BindingEvaluator::CreateWithJWX(kr::makeString(type).get(), nullptr);
    e.setOptions(kQBBindSkipNodeCheck | options);
    std::vector<QBBundleID> out;
    // The returned list is a temporary that the range-for keeps alive for the whole loop.
    for (const ExtendedBinding& b : evaluateBindings(&context_, e, error)) out.push_back(b.bundle);
    return out;
  }

  typestest::TypeDatabase db_;
  tablestest::BundleFactory factory_;
  QBContext context_;
  JWTypeID base_ = 0, doc_ = 0, app_ = 0, tool_ = 0;
  QBBundleID viewer_ = 0, editor_ = 0;
};

TEST_F(DeclaredTypes, OwnClaimsComeBeforeTheParentsClaims) {
  ASSERT_NE(doc_, 0u);
  kr::Ref<const RZError> error;
  // The viewer's alternate claim on doc leads the editor's owner claim on base: the step in which
  // a claim is found counts before its rank.
  EXPECT_EQ(bind("com.example.doc", 0, &error), (std::vector<QBBundleID>{viewer_, editor_}));
  EXPECT_EQ(bind("com.example.doc", kQBBindSkipParentTypes, &error), (std::vector<QBBundleID>{viewer_}));
  // Claims are inherited from parents only: the viewer's claim on doc does not serve base.
  EXPECT_EQ(bind("com.example.base", 0, &error), (std::vector<QBBundleID>{editor_}));
}

TEST_F(DeclaredTypes, ApplicationTypesAreDenylistedUnlessTheOptionLiftsIt) {
  ASSERT_NE(tool_, 0u);
  kr::Ref<const RZError> error;
  // The editor claims this very type as owner, so only the denylist can empty the result; the last
  // call lifts it and finds the claim.
  EXPECT_TRUE(bind("com.example.tool", 0, &error).empty());
  EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
  EXPECT_EQ(bind("com.example.tool", kQBBindIgnoreDenylist, &error), (std::vector<QBBundleID>{editor_}));
}

}  // namespace
