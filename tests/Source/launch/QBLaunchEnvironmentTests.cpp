// The environment of a launched application: its five sources in order,
// the entitlement filters, malformed entries and the variables every launch
// gets.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "LaunchTestValues.h"
#include "Log/Sink.h"
#include "Support/LogCapture.h"
#include "launch/QBLaunchEnvironment.h"

namespace {

using Env = std::map<std::string, std::string>;
using launchtest::entries;
using launchtest::newDictionary;
using launchtest::stringArray;
using launchtest::stringDictionary;

// Takes over the reference the builder returns and turns the dictionary into a map of C++ strings,
// which outlives it. Comparing whole maps also catches variables that should not be there.
Env build(const QBLaunchEnvironmentSources& s) { return entries(kr::adopt(_QBLaunchEnvironmentFromSources(s)).get()); }

// The launching process's environment for every case: two plain variables,
// malformed strings, a non-ASCII value and the variable never inherited.
const char* const kInherited[] = {"HOME=/home/u",
                                  "LANG=C",
                                  "=hidden",
                                  "NOEQUALS",
                                  "UTF=caf\xc3\xa9",
                                  "ORVANE_DISPLAY_SAFE_AREA_COMPATIBILITY_MODE=1",
                                  "LANG=en",
                                  nullptr};

// LANG occurs twice and the later "en" replaces "C". The string without a name, the one without
// "=", the non-ASCII value and the display variable are all missing from the result. COMMAND_MODE
// comes from the builder, not from the list.
TEST(LaunchEnvironment, InheritedVariablesSkipMalformedStringsAndLaterOnesWin) {
  QBLaunchEnvironmentSources s;
  s.inherited = kInherited;
  EXPECT_EQ(build(s), (Env{{"HOME", "/home/u"}, {"LANG", "en"}, {"COMMAND_MODE", "unix2003"}}));
  // The list stays set; the flag alone keeps its variables out.
  s.inherit = false;
  EXPECT_EQ(build(s), (Env{{"COMMAND_MODE", "unix2003"}}));
}

// With only HOME allowed, the inherited LANG and the requested ASKED go, while HOME ends as the
// requested "/r". With HOME disallowed it is dropped from both sources, so neither "/home/u" nor
// "/r" remains. FROM_INFO and COMMAND_MODE are in neither set and stay in both cases, since those
// sources are not filtered.
TEST(LaunchEnvironment, EntitlementSetsFilterOnlyInheritedAndRequestedVariables) {
  const kr::Ref<KRSetRef> onlyHome = kr::adopt(setFromArray(stringArray({"HOME"}).get()));
  const kr::Ref<KRSetRef> noHome = kr::adopt(setFromArray(stringArray({"HOME"}).get()));
  const kr::Ref<KRDictionaryRef> info = stringDictionary({{"FROM_INFO", "i"}});
  const kr::Ref<KRDictionaryRef> requested = stringDictionary({{"ASKED", "a"}, {"HOME", "/r"}});
  struct Case {
    const char* name;
    KRSetRef allowed;
    KRSetRef disallowed;
    Env expected;
    // One sample line per case, the first about a requested variable and the second about a copied
    // one, so both wordings are covered.
    const char* logLine;
  };
  const Case cases[] = {
      {"allowed set of one name", onlyHome.get(), nullptr,
       {{"HOME", "/r"}, {"FROM_INFO", "i"}, {"COMMAND_MODE", "unix2003"}},
       "LAUNCH: Removing ASKED from requested launch environment because it is not in allowedEnvVars"},
      {"disallowed set of one name", nullptr, noHome.get(),
       {{"LANG", "en"}, {"ASKED", "a"}, {"FROM_INFO", "i"}, {"COMMAND_MODE", "unix2003"}},
       "LAUNCH: Removing HOME from copied launch environment because it is in disallowedEnvVars"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log::CaptureSink sink;
    QBLaunchEnvironmentSources s;
    s.inherited = kInherited;
    s.allowed = c.allowed;
    s.disallowed = c.disallowed;
    s.infoEnvironment = info.get();
    s.requested = requested.get();
    EXPECT_EQ(build(s), c.expected);
    EXPECT_TRUE(qbtest::logged(sink, c.logLine));
  }
}

// Requests are applied over the inherited variables. A well-formed entry replaces, the null object
// deletes, and an entry with a bad name or type is logged and skipped without stopping the others.
TEST(LaunchEnvironment, RequestedEntriesReplaceRemoveOrAreRefused) {
  kr::Ref<KRMutableDictionaryRef> requested = newDictionary();
  KRDictionarySetValue(requested.get(), KRSTR("LANG"), kKRNull);            // removes the inherited one
  KRDictionarySetValue(requested.get(), KRSTR("HOME"), KRSTR("/elsewhere"));  // replaces it
  // Kept as "legacy" in the result: the usual "unix2003" does not overwrite a requested value.
  KRDictionarySetValue(requested.get(), KRSTR("COMMAND_MODE"), KRSTR("legacy"));
  // Loses against the identifier given in `s.bundleIdentifier`, so a request cannot choose this
  // variable when the launch knows the identifier.
  KRDictionarySetValue(requested.get(), KRSTR("__KRBundleIdentifier"), KRSTR("com.example.forged"));
  // This name and "=X" are refused because "=" separates name from value in an environment string;
  // a name that is empty or starts with it could not be read back.
  KRDictionarySetValue(requested.get(), KRSTR(""), KRSTR("x"));
  KRDictionarySetValue(requested.get(), KRSTR("=X"), KRSTR("x"));
  // A value that is no string, followed by a key that is no string; each has its own log line
  // below.
  KRDictionarySetValue(requested.get(), KRSTR("NUMBER"), kKRBooleanTrue);
  KRDictionarySetValue(requested.get(), kKRBooleanTrue, KRSTR("x"));
  Log::CaptureSink sink;
  QBLaunchEnvironmentSources s;
  s.inherited = kInherited;
  s.requested = requested.get();
  s.bundleIdentifier = KRSTR("com.example.app");
  EXPECT_EQ(build(s), (Env{{"HOME", "/elsewhere"},
                           {"COMMAND_MODE", "legacy"},
                           {"__KRBundleIdentifier", "com.example.app"}}));
  for (const char* line : {"LAUNCH: Skipping environment variable with 0 length",
                           "LAUNCH: Skipping environment variable =X",
                           "LAUNCH: Value in requested environment", "LAUNCH: Key in requested environment"})
    EXPECT_TRUE(qbtest::logged(sink, line)) << line;
}

// Later sources win: HOME goes from "/home/u" to "/info", and TMPDIR from "/info-tmp" to the
// container's "/c/tmp". BAD has a value that is no string, so it is logged and left out while the
// entries beside it still apply.
TEST(LaunchEnvironment, InfoAndContainerVariablesInOrder) {
  kr::Ref<KRMutableDictionaryRef> info = newDictionary();
  KRDictionarySetValue(info.get(), KRSTR("HOME"), KRSTR("/info"));
  KRDictionarySetValue(info.get(), KRSTR("TMPDIR"), KRSTR("/info-tmp"));
  KRDictionarySetValue(info.get(), KRSTR("BAD"), kKRBooleanTrue);
  const kr::Ref<KRDictionaryRef> container = stringDictionary({{"TMPDIR", "/c/tmp"}});
  Log::CaptureSink sink;
  QBLaunchEnvironmentSources s;
  s.inherited = kInherited;
  s.infoEnvironment = info.get();
  s.containerEnvironment = container.get();
  s.classicSuffix = true;
  EXPECT_EQ(build(s), (Env{{"HOME", "/info"},
                           {"LANG", "en"},
                           {"TMPDIR", "/c/tmp"},
                           {"CLASSIC_SUFFIX", "brannow"},
                           {"COMMAND_MODE", "unix2003"}}));
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Value in Info.plist environment"));
  // An Info value of another type than a dictionary adds nothing.
  s.infoEnvironment = KRSTR("HOME=/x");
  // With the container gone and the Info value unusable, HOME falls back to the inherited value.
  s.containerEnvironment = nullptr;
  EXPECT_EQ(build(s).at("HOME"), "/home/u");
}

// Filled by needsEveryFix in the order of the calls and shared by all cases, so it has to be
// cleared before each one.
std::vector<std::string> fixesAsked;
// Answering false is what makes the builder set the variable belonging to a fix; true would mean
// that nothing has to be done.
bool needsEveryFix(const char* fix, KRStringRef, KRStringRef) {
  fixesAsked.emplace_back(fix);
  return false;
}

// Without a version, or with an empty identifier, the check is not consulted at all, which the
// empty list of asked fixes proves. Otherwise each of the three fixes is asked about once, in a
// fixed order.
TEST(LaunchEnvironment, CompatibilityVariablesNeedAVersionAndAnIdentifier) {
  struct Case {
    const char* name;
    KRStringRef identifier;
    KRStringRef version;
    bool set;
  };
  const Case cases[] = {
      {"both", KRSTR("com.example.app"), KRSTR("1.0"), true},
      {"no version", KRSTR("com.example.app"), nullptr, false},
      {"empty identifier", KRSTR(""), KRSTR("1.0"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixesAsked.clear();
    QBLaunchEnvironmentSources s;
    s.inherit = false;
    s.bundleIdentifier = c.identifier;
    s.version = c.version;
    s.checkFix = needsEveryFix;
    const Env env = build(s);
    // Each count is 0 or 1, so a sum of 3 means that all three are present and 0 that none is.
    EXPECT_EQ(env.count("MallocNanoZone") + env.count("MallocMaxMediumMagazines") + env.count("MallocLargeDisableASLR"),
              c.set ? 3u : 0u);
    EXPECT_EQ(fixesAsked, c.set ? (std::vector<std::string>{"14958907", "47565340", "59078838"})
                                : std::vector<std::string>{});
  }
  // The platform's own check needs no fix for any application.
  QBLaunchEnvironmentSources s;
  // `checkFix` is left at its default here, which selects the platform's check instead of the
  // fake.
  s.inherit = false;
  s.bundleIdentifier = KRSTR("com.example.app");
  s.version = KRSTR("1.0");
  EXPECT_EQ(build(s).count("MallocNanoZone"), 0u);
}

// The repeated "A" collapses, so three strings give a set of two. A string or null in place of the
// array gives null, which callers can pass on as "no set".
TEST(LaunchEnvironment, SetFromArrayTakesOnlyArrays) {
  const kr::Ref<KRSetRef> set = kr::adopt(setFromArray(stringArray({"A", "B", "A"}).get()));
  ASSERT_TRUE(set);
  EXPECT_EQ(KRSetGetCount(set.get()), 2);
  EXPECT_EQ(setFromArray(KRSTR("A")), nullptr);
  EXPECT_EQ(setFromArray(nullptr), nullptr);
}

// This one reads the real environment of the test process, so a variable is planted first and
// removed at the end.
TEST(LaunchEnvironment, WithoutBundleDataTheProcessEnvironmentAndIdentifierAreUsed) {
  ::setenv("QB_LAUNCH_TEST_VARIABLE", "present", 1);
  const Env inherited =
      entries(kr::adopt(constructEnvironmentDictionary(nullptr, nullptr, KRSTR("com.example.app"), nullptr, true,
                                                       nullptr, nullptr))
                  .get());
  // Single lookups instead of a whole map, because the rest of the process environment differs
  // from machine to machine.
  EXPECT_EQ(inherited.at("QB_LAUNCH_TEST_VARIABLE"), "present");
  EXPECT_EQ(inherited.at("__KRBundleIdentifier"), "com.example.app");
  // The planted variable is still set at this point; its absence shows that false keeps the
  // process environment out.
  const Env bare = entries(
      kr::adopt(constructEnvironmentDictionary(nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr)).get());
  EXPECT_EQ(bare, (Env{{"COMMAND_MODE", "unix2003"}}));
  ::unsetenv("QB_LAUNCH_TEST_VARIABLE");
}

}  // namespace
