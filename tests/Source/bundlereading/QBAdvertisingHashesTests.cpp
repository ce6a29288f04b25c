// Advertising hashes: the hashes and lookup strings of each kind (golden),
// kinds read back, comparison, advertisement strings and claimed strings.
#include "bundlereading/QBAdvertisingHashes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Support/GoldenFile.h"

namespace {

// The reference is empty when the hash function refuses the text, which is what lets InvalidInput
// test the result directly with EXPECT_FALSE. An empty text and one of 1024 characters are refused
// that way.
kr::Ref<KRDataRef> hash(uint8_t kind, const std::string& text) {
  return kr::adopt(_QBCreateHashedBytesForAdvertisingFromString(kind, kr::makeString(text).get()));
}

kr::Ref<KRDataRef> bytes(std::initializer_list<uint8_t> values) {
  std::vector<uint8_t> v(values);
  return kr::adopt(KRDataCreate(nullptr, v.data(), static_cast<KRIndex>(v.size())));
}

// Two lower-case digits per byte, so an offset in the text is twice the offset in the data:
// substr(2) drops byte 0 and substr(0, 12) is bytes 0 to 5. A null reference gives "none", so a
// refused hash still yields a printable line.
std::string hex(KRDataRef data) {
  if (!data) return "none";
  std::string out;
  char buf[4];
  for (KRIndex i = 0; i < KRDataGetLength(data); ++i) {
    snprintf(buf, sizeof buf, "%02x", KRDataGetBytePtr(data)[i]);
    out += buf;
  }
  return out;
}

// "none" stands for a null lookup string, the normal answer for hashes that cannot be turned back
// into one.
std::string lookup(KRDataRef data) {
  kr::Ref<KRStringRef> s = kr::adopt(_QBCreateDatabaseLookupStringFromHashedBytesForAdvertising(data));
  return s ? std::string(kr::utf8(s)) : "none";
}

// Each input becomes one golden line holding the hash, the kind read back from its bytes and the
// lookup string. The kinds 0 and 6 and the non-ASCII text run through the same path, so whatever
// the three functions answer for them is pinned too.
TEST(QBAdvertisingHashes, HashesAndLookupStringsOfEveryKind) {
  const std::pair<uint8_t, const char*> inputs[] = {
      {1, "com.example.viewer.editing"},
      {4, "com.example.viewer.editing"},
      {2, "Example.COM"},
      {2, "example.com"},
      {4, "NOTIFICATION#TEAM000001:com.example.viewer"},
      {3, "com.orvane.Ovessa"},
      {3, "com.orvane.Tunetide"},
      {3, "com.orvane.fetchsamplepayload"},
      {3, "com.example.other"},
      {0, "com.example.viewer.editing"},
      {6, "com.example.viewer.editing"},
      {1, "ü-ñ"},
  };
  std::string text;
  for (auto [kind, input] : inputs) {
    kr::Ref<KRDataRef> h = hash(kind, input);
    // The kind asked for comes first in the line and the kind read back comes after the hash. The
    // two may differ, so they are recorded separately instead of being compared.
    text += std::to_string(kind) + " " + input + ": " + hex(h) + " kind " +
            std::to_string(_QBAdvertisementBytesKind(h)) + " lookup " + lookup(h) + "\n";
  }
  qbtest::expectMatchesGolden(text, "advertising-hashes.txt");

  // Kinds 1 and 4 of one string differ only in the top two bits of byte 0;
  // a domain hashes the same in any case.
  const std::string ua = hex(hash(1, "com.example.viewer.editing")), pv = hex(hash(4, "com.example.viewer.editing"));
  // Two hex digits are one byte, so the comparison starts at byte 1. Byte 0 has to be left out
  // because its top two bits carry the kind: 0x80 reads as kind 1 and 0xC0 as kind 4.
  EXPECT_EQ(ua.substr(2), pv.substr(2));
  EXPECT_EQ(hex(hash(2, "Example.COM")), hex(hash(2, "example.com")));
}

// The longest text accepted is 1023 characters. Advertised data needs at least seven bytes: the
// six used here start with 0x80, which would read as kind 1 if one more byte followed, yet the
// kind is 0.
TEST(QBAdvertisingHashes, InvalidInput) {
  EXPECT_FALSE(hash(1, ""));
  EXPECT_FALSE(hash(1, std::string(1024, 'a')));
  EXPECT_TRUE(hash(1, std::string(1023, 'a')));
  EXPECT_EQ(_QBCreateHashedBytesForAdvertisingFromString(1, nullptr), nullptr);
  kr::Ref<KRDataRef> shortData = bytes({0x80, 1, 2, 3, 4, 5});
  EXPECT_EQ(_QBAdvertisementBytesKind(shortData), 0);
  EXPECT_EQ(lookup(shortData), "none");
  EXPECT_EQ(_QBDebugAdvertismentValue(shortData), 0);
  // Data that is too short compares as -1 even with itself, and so does null. A caller cannot tell
  // this answer from "less than" and has to check the length first if the difference matters.
  EXPECT_EQ(_QBCompareHashedBytesFromAdvertisingStrings(shortData, shortData), -1);
  EXPECT_EQ(_QBCompareHashedBytesFromAdvertisingStrings(nullptr, bytes({0, 0, 0, 0, 0, 0, 0})), -1);
}

// Kind 5 has a lookup string for exactly the two texts tried here, ping and pong. The checks
// accept a range of debug values and not one fixed value, so they are repeated for twenty rounds.
TEST(QBAdvertisingHashes, RelayPingPong) {
  for (int round = 0; round < 20; ++round) {
    kr::Ref<KRDataRef> ping = hash(5, "com.orvane.private.relaykin.ping");
    EXPECT_EQ(_QBAdvertisementBytesKind(ping), 5);
    EXPECT_EQ(lookup(ping), "com.orvane.private.relaykin.ping");
    EXPECT_LT(_QBDebugAdvertismentValue(ping), 255);
    EXPECT_EQ(lookup(hash(5, "com.orvane.private.relaykin.pong")), "com.orvane.private.relaykin.pong");
    // Any other string: bytes 0 to 5 zero, read back as kind 3 (no lookup) or 0.
    kr::Ref<KRDataRef> other = hash(5, "com.example.other");
    EXPECT_EQ(hex(other).substr(0, 12), "000000000000");
    // With bytes 0 to 5 zero only the last byte is left to decide the kind. The raw cases in the
    // next test show the same split: a last byte of 7 reads as kind 3, and 0 as kind 0.
    EXPECT_EQ(_QBAdvertisementBytesKind(other), _QBDebugAdvertismentValue(other) ? 3 : 0);
    EXPECT_EQ(lookup(other), "none");
  }
}

// The top two bits of byte 0 are looked at first: 01 is kind 2, 10 is kind 1 and 11 is kind 4.
// When they are 00, byte 5 decides: 0x40 and 0x80 give kind 5, while 0x3F, with its top two bits
// clear, does not. Kind 3 is the case of six zero bytes followed by a nonzero one. The last entry
// shows that a nonzero byte 1 and an eighth byte do not disturb kind 5.
TEST(QBAdvertisingHashes, KindsAndComparisonOfRawBytes) {
  struct Case {
    kr::Ref<KRDataRef> data;
    uint8_t kind;
  } cases[] = {
      {bytes({0x40, 0, 0, 0, 0, 0, 0}), 2},  {bytes({0x80, 0, 0, 0, 0, 0, 0}), 1},
      {bytes({0xC0, 0, 0, 0, 0, 0, 0}), 4},  {bytes({0, 0, 0, 0, 0, 0, 7}), 3},
      {bytes({0, 0, 0, 0, 0, 0, 0}), 0},     {bytes({0, 0, 0, 0, 0, 0x40, 9}), 5},
      {bytes({0, 0, 0, 0, 0, 0x3F, 9}), 0},  {bytes({0, 1, 0, 0, 0, 0x80, 9, 99}), 5},
  };
  for (const Case& c : cases) EXPECT_EQ(_QBAdvertisementBytesKind(c.data), c.kind) << hex(c.data);
  // The first differing byte decides, compared as unsigned. 0xFF against 1 gives 1, where signed
  // bytes would give -1; in the last pair 5 against 4 at byte 3 outweighs the larger bytes after
  // it.
  struct Order {
    kr::Ref<KRDataRef> a, b;
    int result;
  } orders[] = {
      {bytes({1, 2, 3, 4, 5, 6, 7}), bytes({1, 2, 3, 4, 5, 6, 7}), 0},
      {bytes({1, 2, 3, 4, 5, 6, 7}), bytes({1, 2, 3, 4, 5, 6, 8}), -1},
      {bytes({0xFF, 0, 0, 0, 0, 0, 0}), bytes({1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1},
      {bytes({1, 2, 3, 5, 0, 0, 0}), bytes({1, 2, 3, 4, 0xFF, 0xFF, 0xFF}), 1},
  };
  for (const Order& o : orders)
    EXPECT_EQ(_QBCompareHashedBytesFromAdvertisingStrings(o.a, o.b), o.result) << hex(o.a) << " " << hex(o.b);
}

// A null team or type is handed on as null instead of as an empty string, since the two are
// different inputs to the function under test.
std::string advertised(const char* team, const char* type) {
  kr::Ref<KRStringRef> t = team ? kr::makeString(team) : nullptr;
  kr::Ref<KRStringRef> s = kr::adopt(_QBCopyAdvertisementStringForTeamIdentifierAndActivityType(
      nullptr, t, type ? kr::makeString(type).get() : nullptr));
  return s ? std::string(kr::utf8(s)) : "none";
}

// The three names left bare start with RZ, ZG or TV and contain no dot; "RZ.dotted" starts the
// same way but has a dot and gets the team in front. A team of ten zeros counts as no team, which
// leaves the part before the colon empty, just as a null team does.
TEST(QBAdvertisingHashes, AdvertisementStrings) {
  struct Case {
    const char* team;
    const char* type;
    const char* expected;
  } cases[] = {
      {"T1", "RZUserActivityTypeBrowsingWeb", "RZUserActivityTypeBrowsingWeb"},
      {"T1", "ZGSomething", "ZGSomething"},
      {"T1", "TVUserActivityTypeBrowsingChannelGuide", "TVUserActivityTypeBrowsingChannelGuide"},
      {"T1", "RZ.dotted", "T1:RZ.dotted"},
      {"T1", "com.example.edit", "T1:com.example.edit"},
      {"0000000000", "com.example.edit", ":com.example.edit"},
      {nullptr, "com.example.edit", ":com.example.edit"},
      {"T1", nullptr, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(advertised(c.team, c.type), c.expected) << c.type;
}

// The strings are sorted because the order of the claimed array is not part of what is tested. A
// null array becomes the single entry "none", which keeps it apart from an empty array.
std::vector<std::string> claimed(KRStringRef bundle, KRStringRef team, KRDictionaryRef info) {
  kr::Ref<KRArrayRef> array = kr::adopt(_QBCopyActivityTypesClaimedHashedAdvertisingStrings(bundle, team, info, nullptr));
  std::vector<std::string> out;
  if (!array) return {"none"};
  for (KRIndex i = 0; i < KRArrayGetCount(array); ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(QBAdvertisingHashes, ClaimedStrings) {
  EXPECT_EQ(claimed(nullptr, nullptr, nullptr), std::vector<std::string>{"none"});
  kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The Boolean among the types and the string among the document types are there as elements of
  // the wrong class. They sit beside valid ones, so the golden file shows what a mixed array
  // yields.
  const void* typeValues[] = {KRSTR("com.example.edit"), KRSTR("RZUserActivityTypeBrowsingWeb"), kKRBooleanTrue};
  kr::Ref<KRArrayRef> types = kr::adopt(KRArrayCreate(nullptr, typeValues, 3, &kKRTypeArrayCallBacks));
  KRDictionarySetValue(info, KRSTR("RZUserActivityTypes"), types.get());
  const void* docKeys[] = {KRSTR("RZUbiquitousDocumentUserActivityType")};
  const void* docValues[] = {KRSTR("com.example.doc")};
  kr::Ref<KRDictionaryRef> doc = kr::adopt(
      KRDictionaryCreate(nullptr, docKeys, docValues, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const void* docs[] = {doc.get(), KRSTR("not a dictionary")};
  kr::Ref<KRArrayRef> documents = kr::adopt(KRArrayCreate(nullptr, docs, 2, &kKRTypeArrayCallBacks));
  KRDictionarySetValue(info, KRSTR("KRBundleDocumentTypes"), documents.get());

  std::string text;
  for (const std::string& s : claimed(KRSTR("com.example.viewer"), KRSTR("TEAM000001"), info)) text += s + "\n";
  qbtest::expectMatchesGolden(text, "advertising-claimed.txt");
  // Only a notification for a bundle without anything else.
  EXPECT_EQ(claimed(KRSTR("com.example.viewer"), nullptr, nullptr).size(), 2u);
  EXPECT_EQ(_QBCopyUserActivityDomainNamesForBundleID(KRSTR("com.example.viewer")), nullptr);
}

}  // namespace
