// The execution-policy preflight and the spawn constraint of a launch.
#include <gtest/gtest.h>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "LaunchTestValues.h"
#include "Log/Sink.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Support/LogCapture.h"
#include "launch/QBLaunchPolicy.h"

namespace {

using launchtest::newDictionary;
using launchtest::stringDictionary;

// Wrapper and beta live in different words, moreFlags and _bundleFlags, so the two can be combined
// freely. What isn't set here stays zero through the value-initialisation.
QBBundleData bundle(bool wrapper, bool beta, uint32_t platform) {
  QBBundleData data{};
  if (wrapper) data.moreFlags = kQBBundleMoreFlagIsWrapper;
  if (beta) data._bundleFlags = kQBBundleFlagBeta;
  data.base.platform = platform;
  return data;
}

TEST(LaunchPreflight, WhoIsAskedAndWithWhichOptions) {
  struct Case {
    const char* name;
    QBBundleData data;
    bool asked;
    uint32_t options;
  };
  // The expected options add up bit by bit: 1 whenever the policy is asked, 2 for a wrapper, 4 for
  // a beta. A wrapped beta is thus 1 + 2 + 4 = 7. On platform 1 the wrapper flag alone asks
  // nothing, yet it still adds its 2 once the beta flag has caused the question.
  const Case cases[] = {
      {"plain application", bundle(false, false, 1), false, 0},
      {"wrapper of a desktop application", bundle(true, false, 1), false, 0},
      {"wrapped phone application", bundle(true, false, 2), true, 3},
      {"beta application", bundle(false, true, 1), true, 5},
      {"wrapped beta application", bundle(true, true, 1), true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t options = 0;
    bool called = false;
    uint32_t calledWith = 0;
    // This policy answers successfully but refuses. That separates the two outcomes below: a
    // launch that was put to it gives -10673, and one that skipped it gives 0.
    const QBExecutionPolicyPreflight policy = [&](const std::string&, uint32_t o, bool* allowed, auto*) {
      called = true;
      calledWith = o;
      *allowed = false;
      return true;
    };
    EXPECT_EQ(preflightOptionsForBundleData(&c.data, &options), c.asked);
    EXPECT_EQ(preflightLaunchWithVexpolicy(&c.data, "/Apps/A.app", policy), c.asked ? -10673 : 0);
    EXPECT_EQ(called, c.asked);
    if (c.asked) {
      EXPECT_EQ(calledWith, c.options);
    }
  }
  // Null bundle data is answered with false, and the options pointer may be null along with it.
  EXPECT_FALSE(preflightOptionsForBundleData(nullptr, nullptr));
}

TEST(LaunchPreflight, AnswersOfThePolicy) {
  // The beta flag alone is enough for the policy to be asked, so the results below depend on its
  // answer and not on the bundle.
  const QBBundleData beta = bundle(false, true, 1);
  // The verdict travels in *allowed, while the return value says whether the call itself worked.
  // Here the call works for both paths and only the verdict differs.
  const QBExecutionPolicyPreflight denyList = [](const std::string& path, uint32_t, bool* allowed, auto*) {
    *allowed = path != "/Apps/Denied.app";
    return true;
  };
  EXPECT_EQ(preflightLaunchWithVexpolicy(&beta, "/Apps/Denied.app", denyList), -10673);
  EXPECT_EQ(preflightLaunchWithVexpolicy(&beta, "/Apps/Other.app", denyList), 0);
  // No policy framework: nothing to ask.
  EXPECT_EQ(preflightLaunchWithVexpolicy(&beta, "/Apps/Denied.app", QBExecutionPolicyPreflight()), 0);
  // A policy call that fails is no permission.
  Log::CaptureSink sink;
  // Sets *allowed to true and still returns false. A preflight that read the verdict without
  // looking at the return value would let this launch through with 0.
  const QBExecutionPolicyPreflight failing = [](const std::string&, uint32_t, bool* allowed, auto* error) {
    *allowed = true;
    *error = RZError::errorWithDomain(KRSTR("com.example.policy"), 3);
    return false;
  };
  EXPECT_EQ(preflightLaunchWithVexpolicy(&beta, "/Apps/Other.app", failing), -10673);
  EXPECT_TRUE(qbtest::logged(sink, "error preflighting"));
}

TEST(LaunchSpawnConstraints, HashesDecodeOneByOne) {
  Log::CaptureSink sink;
  // Four strings go in and two hashes come out, in their order: "00ff10" becomes three bytes, "not
  // hex" is logged and dropped, the null entry is dropped, and "ABCD" becomes two bytes, so
  // capital digits count as hex. One bad entry doesn't cost the others.
  const kr::Ref<KRArrayRef> hashes = kr::adopt(_QBSpawnConstraintHashesFromStrings(
      {kr::makeString("00ff10"), kr::makeString("not hex"), nullptr, kr::makeString("ABCD")}));
  ASSERT_EQ(KRArrayGetCount(hashes.get()), 2);
  const auto first = static_cast<KRDataRef>(KRArrayGetValueAtIndex(hashes.get(), 0));
  ASSERT_EQ(KRDataGetLength(first), 3);
  EXPECT_EQ(KRDataGetBytePtr(first)[1], 0xff);
  EXPECT_EQ(KRDataGetLength(static_cast<KRDataRef>(KRArrayGetValueAtIndex(hashes.get(), 1))), 2);
  EXPECT_TRUE(qbtest::logged(sink, "Unable to convert cdHash string not hex into data object."));
  // Neither secure launch nor the flag: no hashes at all.
  QBBundleData data{};
  const bool off = false;
  EXPECT_EQ(createSpawnConstraintsCDHashesArray(nullptr, &data, &off), nullptr);
  EXPECT_EQ(createSpawnConstraintsCDHashesArray(nullptr, nullptr, &off), nullptr);
}

TEST(LaunchSpawnConstraints, TheDictionaryFromItsParts) {
  const kr::Ref<KRArrayRef> hashes = kr::adopt(_QBSpawnConstraintHashesFromStrings({kr::makeString("0a0b")}));
  const kr::Ref<KRArrayRef> none = kr::adopt(_QBSpawnConstraintHashesFromStrings({}));
  // Several cases share this dictionary, so building a result must leave it unchanged. The second
  // case replaces "cdhash" in its result, and the third still expects to find "stale" here.
  kr::Ref<KRMutableDictionaryRef> own = newDictionary();
  KRDictionarySetValue(own.get(), KRSTR("team"), KRSTR("T1"));
  KRDictionarySetValue(own.get(), KRSTR("cdhash"), KRSTR("stale"));
  const kr::Ref<KRDictionaryRef> overridden = stringDictionary({{"signing", "platform"}});
  const kr::Ref<KRDictionaryRef> emptyOverride = newDictionary();
  struct Case {
    const char* name;
    KRArrayRef hashes;
    bool haveOptions;
    KRTypeRef own;
    KRTypeRef overridden;
    bool none;
    bool hasCDHash;
    bool keepsTeam;
  };
  const Case cases[] = {
      {"hashes alone", hashes.get(), false, nullptr, nullptr, false, true, false},
      {"the options' cdhash is replaced", hashes.get(), true, own.get(), nullptr, false, true, true},
      {"flag off: the options' own pass through", nullptr, true, own.get(), nullptr, false, false, true},
      {"nothing", nullptr, true, nullptr, nullptr, true, false, false},
      {"no options, no hashes", nullptr, false, own.get(), nullptr, true, false, false},
      {"empty hashes and nothing else", none.get(), true, nullptr, nullptr, true, false, false},
      {"options' constraints of another type count as absent", hashes.get(), true, KRSTR("x"), nullptr, false, true,
       false},
      {"an empty override is no constraint", hashes.get(), true, own.get(), emptyOverride.get(), true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kr::Ref<KRDictionaryRef> made = kr::adopt(
        createSpawnConstraintsDictionaryFromParts(c.hashes, c.haveOptions, c.own, c.overridden, KRSTR("com.example")));
    // Stops the test on a mismatch. A null result that was expected ends the case here, since the
    // lookups below need a dictionary.
    ASSERT_EQ(!made, c.none);
    if (!made) continue;
    const auto cdhash = static_cast<KRTypeRef>(KRDictionaryGetValue(made.get(), KRSTR("cdhash")));
    if (c.hasCDHash) {
      // The type is checked before the cast, because a "cdhash" carried over from the options
      // would be a string, not a dictionary.
      ASSERT_TRUE(cdhash && KRGetTypeID(cdhash) == KRDictionaryGetTypeID());
      // Compares addresses: the value under "$in" is the very array passed in, not an equal copy.
      EXPECT_EQ(KRDictionaryGetValue(static_cast<KRDictionaryRef>(cdhash), KRSTR("$in")), c.hashes);
    } else if (c.keepsTeam) {
      EXPECT_EQ(kr::utf8(static_cast<KRStringRef>(cdhash)), "stale");
    }
    EXPECT_EQ(KRDictionaryContainsKey(made.get(), KRSTR("team")), c.keepsTeam);
  }
  // A non-empty override replaces everything else. The hashes and the options' own constraints are
  // both given, yet neither "cdhash" nor "team" appears in the result, which the comparison of the
  // whole map proves.
  const kr::Ref<KRDictionaryRef> taken = kr::adopt(
      createSpawnConstraintsDictionaryFromParts(hashes.get(), true, own.get(), overridden.get(), KRSTR("com.example")));
  EXPECT_EQ(launchtest::entries(taken.get()), (std::map<std::string, std::string>{{"signing", "platform"}}));
}

}  // namespace
