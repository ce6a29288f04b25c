// The evaluator's results as object arrays: each URL or identifier once at
// its first place, the reason carried by a copy of the URL, the failures
// (nothing bound, nothing to make an object of), and the tables' entry that
// opens its own context.
#include <gtest/gtest.h>

#include "QueryFixture.h"
#include "Quaybell/base/QBErrors.h"
#include "binding/BindingEvaluator.h"
#include "tables/QBBindingServices.h"

namespace {

using Quaybell::BindingEvaluator;
using querytest::pathsOf;
using querytest::textsOf;

class BoundObjects : public querytest::Registered {
 protected:
  // Builds a new evaluator on each call, so a limit or an option set in one place does not carry
  // over to the next query.
  static BindingEvaluator forDoc(uint32_t options = 0) {
    BindingEvaluator e = BindingEvaluator::CreateWithJWX(KRSTR("com.example.doc"), nullptr);
    e.setOptions(options);
    return e;
  }
};

TEST_F(BoundObjects, EachObjectStandsOnceAtItsFirstPlace) {
  // A second unit of the viewer at the same folder, bound after the first.
  const QBBundleID copy = bundle("com.example.Viewer", viewerPath, {});
  // The claim is what lets the second unit bind to the document type; without it there would be no
  // duplicate to drop.
  claimType(copy, kQBHandlerRankOwner);
  kr::Ref<const RZError> error;
  // Two units give the viewer's path, yet it is listed once, ahead of the editor, at the place of
  // the first of them.
  EXPECT_EQ(pathsOf(forDoc().getBoundBundleURLs(&context, &error).get()),
            (std::vector<std::string>{viewerPath, editorPath}));
  EXPECT_EQ(textsOf(forDoc().getBoundBundleIdentifiers(&context, &error).get()),
            (std::vector<std::string>{"com.example.Viewer", "com.example.Editor"}));
  BindingEvaluator one = forDoc();
  one.setLimit(1);
  EXPECT_EQ(pathsOf(one.getBoundBundleURLs(&context, &error).get()), (std::vector<std::string>{viewerPath}));
}

TEST_F(BoundObjects, AURLCarriesItsReasonOnlyWhileTracked) {
  kr::Ref<const RZError> error;
  // The tracked query runs first on purpose for the check below: had it set the reason on the
  // node's own URL rather than on a copy, the plain query would return that URL with the reason on
  // it.
  kr::Ref<KRArrayRef> tracked = forDoc(kQBBindTrackReasons).getBoundBundleURLs(&context, &error);
  kr::Ref<KRArrayRef> plain = forDoc().getBoundBundleURLs(&context, &error);
  // Stops the test here if the sizes are wrong, since index 0 is read from both arrays below.
  ASSERT_EQ(pathsOf(tracked.get()).size(), 2u);
  ASSERT_EQ(pathsOf(plain.get()).size(), 2u);
  KRTypeRef reason = nullptr;
  ASSERT_TRUE(KRURLCopyResourcePropertyForKey(static_cast<KRURLRef>(KRArrayGetValueAtIndex(tracked.get(), 0)),
                                              KRSTR("com.orvane.Quaybell.reason"), &reason, nullptr));
  ASSERT_TRUE(reason);
  // The prefix is 21 characters long with its final space; what follows it is left open.
  EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(reason)).substr(0, 21), "Claim in binding map ");
  KRRelease(reason);
  // The untracked answer is the node's own URL, without the value.
  KRTypeRef none = nullptr;
  // Passes if the key is absent or if its value is null. Only a value that is really there counts
  // as a failure.
  EXPECT_FALSE(_KRURLCopyResourcePropertyForKeyFromCache(static_cast<KRURLRef>(KRArrayGetValueAtIndex(plain.get(), 0)),
                                                         KRSTR("com.orvane.Quaybell.reason"), &none) &&
               none);
  if (none) KRRelease(none);
}

TEST_F(BoundObjects, NoObjectIsNoneWithTheError) {
  // A bundle without a stored exact identifier binds but names nothing.
  const std::string namelessPath = tree.dir("Applications/Nameless.app");
  const QBBundleID nameless = bundle("com.example.Nameless", namelessPath, {"nameless"});
  // Changes a copy of the record and writes it back whole, from offset 0. The bundle keeps its
  // claim on the scheme and loses only the identifier that would be returned.
  QBBundleData data = *_QBBundleGet(db, nameless);
  data.base.exactIdentifier = 0;
  ASSERT_EQ(_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, nameless, 0, sizeof data, &data), 0);

  // The expected function tells the two failures apart, because both carry the same status code:
  // in the first the evaluation finds nothing, in the second it succeeds and no object can be made
  // from its result.
  struct Row {
    const char* name;
    BindingEvaluator evaluator;
    bool identifiers;
    const char* function;
  } rows[] = {
      {"nothing binds", BindingEvaluator::CreateWithURLScheme(KRSTR("unclaimed")), false, "runEvaluator"},
      {"one result without identifier", BindingEvaluator::CreateWithURLScheme(KRSTR("nameless")), true,
       "evaluateAndGetObjectArray"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kr::Ref<const RZError> error;
    kr::Ref<KRArrayRef> array = row.identifiers ? row.evaluator.getBoundBundleIdentifiers(&context, &error)
                                                : row.evaluator.getBoundBundleURLs(&context, &error);
    EXPECT_FALSE(array);
    ASSERT_TRUE(error);
    EXPECT_EQ(_QBGetOSStatusFromRZError(error.get()), kQBApplicationNotFoundErr);
    // Borrowed from the error's user info, so it is not released, and it is valid only while the
    // error lives.
    KRTypeRef function = error->userInfo() ? KRDictionaryGetValue(error->userInfo(), KRSTR("_QBFunction")) : nullptr;
    ASSERT_TRUE(function);
    EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(function)), row.function);
  }
}

TEST_F(BoundObjects, TheTablesEntryOpensItsOwnContext) {
  Quaybell::BindingServices::BundleInfoEvaluation evaluation;
  // The stored identifier is com.example.Editor, so the lookup must ignore case to find it.
  evaluation.bundleIdentifier = KRSTR("COM.EXAMPLE.EDITOR");
  kr::Ref<const RZError> error;
  // A null context makes the entry open one itself. The array comes back as a raw pointer that the
  // caller owns, hence adopt.
  kr::Ref<KRArrayRef> urls =
      kr::adopt(Quaybell::bindingServices().BindingEvaluator_getBoundBundleURLs(nullptr, evaluation, &error));
  EXPECT_EQ(pathsOf(urls.get()), (std::vector<std::string>{editorPath})) << rz::description(error.get()).get();
}

}  // namespace
