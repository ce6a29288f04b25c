// Claim bindings over a scratch database that the calling thread's contexts
// open, with binding's evaluation faked: the bindings packaged as claim,
// type and bundle records (the built-in types bundle's record shared in one
// list), the errors of the single forms, what a configuration asks of the
// evaluator, detaching, archives and copies.
#include "Quaybell/records/QBClaimBinding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TestSupport.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBPellmarkRecordProxy.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/database/LocalDatabaseScope.h"
#include "SubUnitFixture.h"
#include "UnitNodeFixture.h"
#include "tables/QBBindingServices.h"

namespace {

namespace fs = std::filesystem;
using Quaybell::BindingServices;

// The fake evaluation: what it was asked, and what it answers.
struct Evaluation {
  // These statics are shared by every test in the file, because evaluate is static and has no
  // object to keep results in. The fixture resets asked and answer for each test, but
  // askedBestOnly keeps its last value, so read it only after an evaluation in the same test.
  static inline std::optional<BindingServices::ClaimEvaluation> asked;
  static inline bool askedBestOnly = false;
  static inline std::vector<BindingServices::Binding> answer;
  static bool evaluate(QBContext*, const BindingServices::ClaimEvaluation& evaluation, bool bestOnly,
                       std::vector<BindingServices::Binding>* out, kr::Ref<const kr::Object>*,
                       kr::Ref<const RZError>* outError) {
    asked = evaluation;
    askedBestOnly = bestOnly;
    *out = answer;
    // An empty answer counts as a failure: evaluate returns false and, if the caller passed a
    // place for it, sets an error with code -10814. With a non-empty answer the error is left
    // untouched. The output list is assigned in both cases, so a failure also empties it.
    if (answer.empty() && outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, -10814, nullptr);
    return !answer.empty();
  }
};

// No error reads as 0. A case that expects a nonzero code therefore also proves that an error was
// set.
OSStatus codeOf(const kr::Ref<const RZError>& error) { return error ? OSStatus(error->code()) : 0; }

class ClaimBindingTest : public ::testing::Test {
 protected:
  // The steps build on each other: the claim stores the unit ID that bundle() returned for the
  // application, so that unit is added first. The local scope is opened last, over a database that
  // already holds the units. The fake starts from the real services and replaces one function, so
  // the others keep working as usual.
  ClaimBindingTest() : db_(dbtest::defaultSessionKey()) {
    BindingServices fakes = Quaybell::bindingServices();
    fakes.BindingEvaluator_evaluateClaimBindings = &Evaluation::evaluate;
    hooks_.emplace(fakes);
    Evaluation::asked.reset();
    Evaluation::answer.clear();
    fs::create_directories(dir_.path() / "Viewer.app");
    app_ = bundle(kQBBundleClassApplication, "com.example.Viewer");
    pellmark_ = bundle(kQBBundleClassPellmark, "com.orvane.pellmark");
    QBClaimData claim{};
    claim.bundle = app_;
    claim.rank = kQBHandlerRankOwner;
    claim_ = recordstest::addClaim(db_, claim);
    local_.emplace(db_.get());
  }
  // Both units of the fixture get a node for the same Viewer.app folder; they differ in class and
  // identifier. The data is zeroed first, so a field that is not set here reads as zero.
  QBBundleID bundle(QBBundleClass cls, const char* identifier) {
    QBBundleData data{};
    data._clas = cls;
    data._itemFlags = kQBBundleItemIsContainer;
    data.base.exactIdentifier = db_.string(identifier);
    recordstest::giveNode(db_, data.base, (dir_.path() / "Viewer.app").string());
    return db_.addUnit(db_.schema().bundleTable, data);
  }
  // A claim of 0 means a claimless binding: no unit is looked up and the claim data is null. The
  // data pointers are fetched when this is called, so changing an ID in the result afterwards
  // leaves the data of the old unit in place. The error cases below rely on that.
  BindingServices::Binding binding(QBBundleID bundle, VXStoreUnitID claim = 0) const {
    return {bundle, _QBBundleGet(db_, bundle), claim, claim ? _QBClaimGet(db_, claim) : nullptr};
  }

  // Members are destroyed in reverse order: the local scope first, then the hooks, then the
  // database, then the folder. Keep that order, so that the scope ends while its database still
  // exists. The two optionals are filled in the constructor's body, once the fakes and the units
  // they need are ready.
  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  std::optional<qbtest::ScopedHooks<BindingServices>> hooks_;
  std::optional<dbtest::LocalDatabaseScope> local_;
  QBBundleID app_ = 0, pellmark_ = 0;
  VXStoreUnitID claim_ = 0;
};

// The bare pointer holds no reference, so the list has to stay alive for as long as the binding is
// used.
const QBClaimBinding* at(KRArrayRef list, KRIndex i) {
  return rz::cast<QBClaimBinding>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(list, i)));
}

TEST_F(ClaimBindingTest, EveryBindingInRankOrder) {
  BindingServices::Binding unknown = binding(app_);
  // The ID still names a real bundle and the missing data is the one difference, so it is the null
  // pointer that gets this binding dropped.
  unknown.bundleData = nullptr;
  // Five answers become four bindings. The unknown one sits at answer index 2, so the second
  // Pellmark binding moves from 3 to 2 and the claimless application from 4 to 3, while the order
  // is otherwise kept.
  Evaluation::answer = {binding(app_, claim_), binding(pellmark_), unknown, binding(pellmark_), binding(app_)};
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> list = QBClaimBinding::claimBindingsWithTypeIdentifier(KRSTR("public.jpeg"), &error);
  ASSERT_TRUE(list);
  EXPECT_FALSE(Evaluation::askedBestOnly);
  EXPECT_TRUE(KREqual(Evaluation::asked->typeIdentifier, KRSTR("public.jpeg")));
  ASSERT_EQ(KRArrayGetCount(list.get()), 4) << "the binding without bundle data is left out, without an error";
  EXPECT_FALSE(error);

  const QBClaimBinding* first = at(list.get(), 0);
  ASSERT_TRUE(first->claimRecord());
  EXPECT_TRUE(rz::isKindOf(first->bundleRecord(), QBApplicationRecord::staticClass()));
  // Pointers are compared: the claim answers the very bundle record the binding holds, not a
  // second record of the same unit.
  EXPECT_EQ(first->claimRecord()->claimingBundleRecord().get(), first->bundleRecord());
  EXPECT_EQ(kr::utf8(first->claimRecord()->handlerRank().get()), "Owner");
  // The built-in types bundle: one record for the whole list.
  EXPECT_TRUE(rz::isKindOf(at(list.get(), 1)->bundleRecord(), _QBPellmarkRecordProxy::staticClass()));
  EXPECT_EQ(at(list.get(), 1)->bundleRecord(), at(list.get(), 2)->bundleRecord());
  EXPECT_EQ(at(list.get(), 1)->claimRecord(), nullptr) << "a claimless binding";
  // Same application as the first binding, but its claim ID is 0, so a claim is not searched for
  // on the bundle's behalf.
  EXPECT_EQ(at(list.get(), 3)->claimRecord(), nullptr);
}

TEST_F(ClaimBindingTest, TheBestBindingAndItsErrors) {
  Evaluation::answer = {binding(app_, claim_)};
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("viewer://item"), nullptr));
  kr::Ref<const QBClaimBinding> best = QBClaimBinding::initWithURL(url.get(), &error);
  ASSERT_TRUE(best);
  EXPECT_TRUE(Evaluation::askedBestOnly);
  // Compared by identity: the URL reaches the evaluator as the caller's own object, and the type
  // identifier stays null beside it.
  EXPECT_EQ(Evaluation::asked->url, url.get());
  EXPECT_EQ(Evaluation::asked->typeIdentifier, nullptr);

  struct Case {
    const char* what;
    std::vector<BindingServices::Binding> answer;
    OSStatus code;
  };
  BindingServices::Binding unknown = binding(app_);
  unknown.bundleData = nullptr;
  BindingServices::Binding goneClaim = binding(app_, claim_);
  // The claim data still belongs to the real claim; just the ID was moved. The expected failure
  // therefore has to come from the ID and not from a null pointer.
  goneClaim.claim = claim_ + 4;  // names no claim unit
  const Case cases[] = {
      {"nothing binds: the evaluation's error", {}, -10814},
      {"an unknown bundle", {unknown}, kQBDataErr},
      {"a claim that is gone", {goneClaim}, kQBUnknownError},
  };
  // The binding without bundle data is an error here, although the list form leaves it out
  // silently: a single form has no other binding to return.
  for (const Case& c : cases) {
    Evaluation::answer = c.answer;
    kr::Ref<const RZError> failure;
    EXPECT_FALSE(QBClaimBinding::initWithTypeIdentifier(KRSTR("public.jpeg"), &failure)) << c.what;
    EXPECT_EQ(codeOf(failure), c.code) << c.what;
  }
  // An evaluation that fails gives a null list, not an empty one, so callers have to check the
  // list before counting it.
  Evaluation::answer.clear();
  EXPECT_FALSE(QBClaimBinding::claimBindingsWithURL(url.get(), &error)) << "no binding: no list";
}

TEST_F(ClaimBindingTest, WhatAConfigurationAsks) {
  struct Case {
    uint64_t mask;
    std::vector<QBBundleClass> classes;
  };
  // Bit 4 selects applications and bit 0x800 the Pellmark class, so 0x804 = 0x800 + 4 selects
  // both. The vectors are compared element by element, which also fixes the order: application
  // first.
  const Case cases[] = {
      {4, {kQBBundleClassApplication}},
      {0x800, {kQBBundleClassPellmark}},
      {0x804, {kQBBundleClassApplication, kQBBundleClassPellmark}},
      {0x2, {}},  // neither bit: an empty list, which admits every class
  };
  Evaluation::answer = {binding(app_)};
  for (const Case& c : cases) {
    // A new configuration for each case, so that the defaults can be checked before the setters
    // run. The default class mask of 4 means applications, as the first case shows.
    QBClaimBindingConfiguration configuration(KRSTR("public.jpeg"));
    EXPECT_EQ(configuration.rolesMask(), 14u);
    EXPECT_EQ(configuration.bundleClassMask(), 4u);
    EXPECT_FALSE(configuration.addClaimRecordIfMissing());
    configuration.setBundleClassMask(c.mask);
    configuration.setRolesMask(kQBRolesEditor);
    // True just for the 0x2 case, so the loop sees both values of the flag arrive at the
    // evaluator, where it is called preferClaims.
    configuration.setAddClaimRecordIfMissing(c.mask == 0x2);
    ASSERT_TRUE(QBClaimBinding::claimBindingsWithConfiguration(configuration, nullptr));
    // The list of classes must be present even when it is empty: an unset optional and an empty
    // list are different requests.
    ASSERT_TRUE(Evaluation::asked && Evaluation::asked->allowedBundleClasses);
    EXPECT_EQ(*Evaluation::asked->allowedBundleClasses, c.classes) << c.mask;
    EXPECT_EQ(Evaluation::asked->roles, std::optional<uint32_t>(kQBRolesEditor));
    EXPECT_EQ(Evaluation::asked->preferClaims, c.mask == 0x2);
    EXPECT_TRUE(KREqual(Evaluation::asked->typeIdentifier, KRSTR("public.jpeg")));
  }
}

TEST_F(ClaimBindingTest, DetachArchiveAndCopy) {
  Evaluation::answer = {binding(app_, claim_)};
  kr::Ref<const QBClaimBinding> best = QBClaimBinding::initWithTypeIdentifier(KRSTR("public.jpeg"), nullptr);
  ASSERT_TRUE(best);
  kr::Ref<const RZObject> copy = best->copy();
  const auto* copied = rz::cast<QBClaimBinding>(copy.get());
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->claimRecord(), best->claimRecord()) << "copies of the records";
  EXPECT_EQ(kr::utf8(copied->claimRecord()->handlerRank().get()), "Owner");

  // Encoding resolves what the records travel with.
  kr::Ref<const QBClaimBinding> back = recordstest::archivedAndDecoded<QBClaimBinding>(*best);
  // The archive was taken while the records were still attached. Detaching the binding detaches
  // both records it holds.
  best->detach();
  EXPECT_FALSE(best->claimRecord()->isAttached());
  EXPECT_FALSE(best->bundleRecord()->isAttached());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->claimRecord());
  EXPECT_EQ(kr::utf8(back->claimRecord()->handlerRank().get()), "Owner");
  ASSERT_TRUE(back->bundleRecord());
  // An application record survives as the bundle of a binding's archive. Inside a claim record's
  // archive it travels as null, as the claim record tests show.
  EXPECT_EQ(kr::utf8(back->bundleRecord()->bundleIdentifier()), "com.example.Viewer");
  EXPECT_EQ(back->typeRecord(), nullptr);
}

}  // namespace
