// Plug-in dictionary normalisation: the older, app-extension and newest
// forms all end in the app-extension form.
#include "bundlereading/QBNormalizePluginDictionary.h"

#include <gtest/gtest.h>

#include <string>

#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Source/bundlereading/BundleReadingTestSupport.h"
#include "Support/BundleFixtureValues.h"

namespace {

using qbtest::parsePlist;
using qbtest::PlistValue;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistInteger;
using qbtest::plistString;
using qbtest::plistText;

// Every row goes through _qb_normalizedPluginPlist and is compared as a whole dictionary, so an
// extra key fails a row just as a lost one does. The first two rows start from "Hookwell", the
// next two already hold RZExtension, three carry UQAppExtensionAttributes, and the last has none
// of these and must come back equal to its input.
TEST(QBNormalizePluginDictionary, EveryFormEndsInTheAppExtensionForm) {
  // In the first row "Attributes" lies inside "Hookwell" and "Protocol" inside "Multiple", so
  // renaming has to descend level by level. That row has no version and no
  // KRBundleShortVersionString, so RZExtensionVersion becomes "1"; the second row has "2.5" and
  // takes that. _QBLegacyHookwellFlag is expected only in these two rows, which began with
  // "Hookwell".
  struct Case {
    const char* name;
    PlistValue input;
    PlistValue expected;
    // The exact lines the call may log, in order. An empty list demands silence, so a new message
    // on an ordinary path fails the rows that expect none.
    std::vector<std::string> logs;
  } cases[] = {
      {"older form",
       plistDict({{"KRBundleIdentifier", plistString("com.example.old")},
                  {"Hookwell", plistDict({{"Attributes", plistDict({{"com.orvane.identifier", plistString("id")},
                                                                   {"Multiple", plistDict({{"Protocol", plistString("p")}})}})},
                                          {"SDK", plistString("com.example.point")},
                                          {"com.orvane.protocol", plistString("Proto")}})}}),
       plistDict({{"KRBundleIdentifier", plistString("com.example.old")},
                  {"_QBLegacyHookwellFlag", plistBool(true)},
                  {"RZExtension",
                   plistDict({{"RZExtensionAttributes",
                               plistDict({{"RZExtensionIdentifier", plistString("id")},
                                          {"Multiple", plistDict({{"RZExtensionProtocol", plistString("p")}})},
                                          {"RZExtensionVersion", plistString("1")}})},
                              {"RZExtensionPointIdentifier", plistString("com.example.point")},
                              {"RZExtensionPointName", plistString("Proto")}})}}),
       {}},
      {"older form takes the short version",
       plistDict({{"KRBundleShortVersionString", plistString("2.5")}, {"Hookwell", plistDict({})}}),
       plistDict({{"KRBundleShortVersionString", plistString("2.5")},
                  {"_QBLegacyHookwellFlag", plistBool(true)},
                  {"RZExtension", plistDict({{"RZExtensionAttributes", plistDict({{"RZExtensionVersion", plistString("2.5")}})}})}}),
       {}},
      {"a version already there stays",
       plistDict({{"KRBundleShortVersionString", plistString("2.5")},
                  {"RZExtension", plistDict({{"RZExtensionAttributes", plistDict({{"RZExtensionVersion", plistString("9")}})}})}}),
       plistDict({{"KRBundleShortVersionString", plistString("2.5")},
                  {"RZExtension", plistDict({{"RZExtensionAttributes", plistDict({{"RZExtensionVersion", plistString("9")}})}})}}),
       {}},
      {"a version of the wrong class is replaced",
       plistDict({{"RZExtension", plistDict({{"RZExtensionAttributes", plistDict({{"RZExtensionVersion", plistInteger(3)}})}})}}),
       plistDict({{"RZExtension", plistDict({{"RZExtensionAttributes", plistDict({{"RZExtensionVersion", plistString("1")}})}})}}),
       {}},
      {"newest form synthesizes",
       plistDict({{"KRBundleIdentifier", plistString("com.example.new")},
                  {"UQAppExtensionAttributes", plistDict({{"UQExtensionPointIdentifier", plistString("com.example.ep")}})}}),
       plistDict({{"KRBundleIdentifier", plistString("com.example.new")},
                  {"UQAppExtensionAttributes", plistDict({{"UQExtensionPointIdentifier", plistString("com.example.ep")}})},
                  {"RZExtension", plistDict({{"RZExtensionPointIdentifier", plistString("com.example.ep")}})}}),
       {"Synthesizing RZExtension->RZExtensionPointIdentifier to <private> for bundleID <private>"}},
      {"newest form overrides",
       plistDict({{"KRBundleIdentifier", plistString("com.example.new")},
                  {"RZExtension", plistDict({{"RZExtensionPointIdentifier", plistString("old")},
                                             {"RZExtensionAttributes", plistDict({{"RZExtensionVersion", plistString("4")}})}})},
                  {"UQAppExtensionAttributes", plistDict({{"UQExtensionPointIdentifier", plistString("com.example.ep")}})}}),
       plistDict({{"KRBundleIdentifier", plistString("com.example.new")},
                  {"RZExtension", plistDict({{"RZExtensionPointIdentifier", plistString("com.example.ep")},
                                             {"RZExtensionAttributes", plistDict({{"RZExtensionVersion", plistString("4")}})}})},
                  {"UQAppExtensionAttributes", plistDict({{"UQExtensionPointIdentifier", plistString("com.example.ep")}})}}),
       {"Overriding RZExtension->RZExtensionPointIdentifier to <private> for bundleID <private>"}},
      {"newest form without an identifier",
       plistDict({{"UQAppExtensionAttributes", plistDict({{"Other", plistString("x")}})}}),
       plistDict({{"UQAppExtensionAttributes", plistDict({{"Other", plistString("x")}})}}),
       {"`<private>` is missing from the '<private>' dictionary."}},
      {"nothing to normalise", plistDict({{"KRBundleIdentifier", plistString("com.example.plain")}}),
       plistDict({{"KRBundleIdentifier", plistString("com.example.plain")}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::Ref<KRDictionaryRef> input = parsePlist(c.input);
    kr::Ref<KRDictionaryRef> expected = parsePlist(c.expected);
    // A null on either side would reach KREqual below, so the whole test stops here and later rows
    // do not run.
    ASSERT_TRUE(input && expected);
    // Made inside the loop and before the call, so it holds the lines of this row alone.
    Log::CaptureSink sink;  // the log lines' arguments are private data
    kr::Ref<KRDictionaryRef> normalized = _qb_normalizedPluginPlist(input);
    // Compares contents, not pointers; on a mismatch the text of the real result is printed.
    EXPECT_TRUE(KREqual(normalized.get(), expected.get())) << plistText(normalized.get());
    // This compares pointers. It holds for the last row too, where the contents are equal and
    // handing back the input would otherwise pass unnoticed.
    EXPECT_NE(normalized.get(), input.get());  // always a new dictionary
    // The input is parsed a second time for this check, because an edit made in place would show
    // in the first copy but not in a fresh one.
    EXPECT_TRUE(KREqual(input.get(), parsePlist(c.input).get()));  // the argument is unchanged
    EXPECT_EQ(sink.texts(), c.logs);
  }
}

// Renaming and descending are two separate rules. "Multiple" keeps its name yet is descended into,
// while "SDK" is renamed but its value is left alone. The lower-case "hookwell" shows that
// matching respects case.
TEST(QBNormalizePluginDictionary, KeyTables) {
  struct Case {
    const char* key;
    const char* updated;
    bool recursive;
  } cases[] = {
      {"Hookwell", "RZExtension", true},
      {"Attributes", "RZExtensionAttributes", true},
      {"Multiple", "Multiple", true},
      {"Protocol", "RZExtensionProtocol", false},
      {"SDK", "RZExtensionPointIdentifier", false},
      {"com.orvane.identifier", "RZExtensionIdentifier", false},
      {"com.orvane.protocol", "RZExtensionPointName", false},
      {"com.orvane.version", "RZExtensionVersion", false},
      {"hookwell", "hookwell", false},
  };
  for (const Case& c : cases) {
    kr::Ref<KRStringRef> key = kr::makeString(c.key);
    // A key with no entry in the table comes back with its own text and not as null, as the last
    // row shows.
    EXPECT_EQ(qbtest::textOf(qb_updatedKey(key)), c.updated);
    EXPECT_EQ(qb_isRecursiveKey(key), c.recursive) << c.key;
  }
  // Keys that are not strings are dropped when keys are renamed; when two
  // keys rename to one, one of them wins.
  kr::Ref<KRMutableDictionaryRef> mixed = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // KRNumberCreate reads the value through a pointer, so the variable's type has to agree with the
  // number type named in the call.
  int64_t n = 7;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &n));
  KRDictionarySetValue(mixed, number.get(), KRSTR("number key"));
  KRDictionarySetValue(mixed, KRSTR("SDK"), KRSTR("a"));
  KRDictionarySetValue(mixed, KRSTR("RZExtensionPointIdentifier"), KRSTR("b"));
  kr::Ref<KRDictionaryRef> updated = qb_updatePlistKeys(mixed);
  // Three entries went in. The number key is dropped, and "SDK" and "RZExtensionPointIdentifier"
  // fall together under one name, which leaves one.
  EXPECT_EQ(KRDictionaryGetCount(updated), 1);
  const std::string winner = qbtest::textOf(KRDictionaryGetValue(updated, KRSTR("RZExtensionPointIdentifier")));
  // Either value passes, so callers must not count on which of two colliding keys survives.
  EXPECT_TRUE(winner == "a" || winner == "b") << winner;
}

}  // namespace
