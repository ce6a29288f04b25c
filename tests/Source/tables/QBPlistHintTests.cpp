// Plist hints and value lookup: the hint's own operations and description,
// hints made from stored data, and the lookup of values through the filtered
// parse, the slow path and the hint, over plain and compacted data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRBinaryPropertyListWriter.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Log/Sink.h"
#include "PlistTestSupport.h"
#include "Support/GoldenFile.h"
#include "tables/QBPlist.h"
#include "tables/QBPlistCommonStrings.h"
#include "tables/QBPlistHint.h"

namespace {

using plisttest::dataOf;
using plisttest::describe;
using plisttest::dictionary;
using plisttest::string;

using HintRef = kr::Ref<_QBPlistHint>;

std::string entry(size_t position) { return std::string(kQBPlistCommonStrings[position]); }

kr::Ref<KRSetRef> keySet(std::initializer_list<std::string> keys) {
  std::vector<kr::Ref<KRStringRef>> strings;
  std::vector<const void*> raw;
  for (const std::string& key : keys) raw.push_back(strings.emplace_back(string(key)).get());
  return kr::adopt(KRSetCreate(nullptr, raw.data(), KRIndex(raw.size()), &kKRTypeSetCallBacks));
}

kr::Ref<KRDictionaryRef> valuesFor(KRDataRef data, std::initializer_list<std::string> keys, _QBPlistHint* hint) {
  return kr::adopt(_QBPlistDataGetValuesForKeys(data, keySet(keys).get(), hint));
}

// Whether any debug line says that stored data was parsed.
bool parsed(const Log::CaptureSink& log) {
  for (const std::string& text : log.texts())
    if (text.find("fast path") != std::string::npos || text.find("slow path") != std::string::npos ||
        text.find("Getting plist hint") != std::string::npos)
      return true;
  return false;
}

// An Info dictionary with common keys (0: a string, 1: a nested dictionary,
// 2: an array of common strings) and plain ones.
kr::Ref<KRDictionaryRef> infoDictionary() {
  return dictionary("{ " + entry(0) + " = com.example.app; " + entry(1) + " = { " + entry(3) + " = " + entry(4) +
                    "; Plain = x; }; " + entry(2) + " = (" + entry(5) + ", other); Plain = value; \"a:b\" = colon; }");
}

struct Datum {
  const char* name;
  kr::Ref<KRDataRef> data;
};

std::vector<Datum> plainAndCompacted() {
  kr::Ref<KRDictionaryRef> info = infoDictionary();
  return {{"plain", dataOf(plisttest::binary(info.get()))}, {"compacted", kr::adopt(_QBPlistCompact(info.get()))}};
}

TEST(PlistHint, GrowsUntilCompleteThenNeverChanges) {
  HintRef hint = HintRef::adopt(_QBPlistHint::initWithKeys(keySet({"k", "j"}).get(), true).leak());
  EXPECT_TRUE(hint->keysAreCompacted());
  EXPECT_EQ(KRSetGetCount(hint->keys()), 2);
  EXPECT_EQ(hint->completeDictionary(), nullptr);
  EXPECT_EQ(hint->cachedValueForKey(KRSTR("k")), nullptr);

  hint->setCachedValue(KRSTR("v"), KRSTR("k"));
  hint->setCachedValue(KRSTR("ignored"), nullptr);
  EXPECT_TRUE(KREqual(hint->cachedValueForKey(KRSTR("k")), KRSTR("v")));
  hint->setCachedValue(nullptr, KRSTR("k"));  // a NULL value removes the entry
  EXPECT_EQ(hint->cachedValueForKey(KRSTR("k")), nullptr);
  hint->setCachedValue(KRSTR("w"), KRSTR("j"));

  // A copy of an incomplete hint has a cache of its own.
  HintRef copy = HintRef::adopt(_QBPlistHintCopy(hint.get()));
  copy->setCachedValue(KRSTR("copy only"), KRSTR("k"));
  EXPECT_EQ(hint->cachedValueForKey(KRSTR("k")), nullptr);
  EXPECT_TRUE(KREqual(copy->cachedValueForKey(KRSTR("j")), KRSTR("w")));
  EXPECT_TRUE(copy->keysAreCompacted());

  hint->setCompleteDictionary(nullptr);
  EXPECT_FALSE(hint->cachedValuesAreComplete());
  kr::Ref<KRDictionaryRef> whole = dictionary("{ k = 1; }");
  hint->setCompleteDictionary(whole.get());
  EXPECT_TRUE(KREqual(hint->completeDictionary(), whole.get()));
  EXPECT_EQ(hint->cachedValueForKey(KRSTR("j")), nullptr);  // the complete dictionary is asked instead
  hint->setCachedValue(KRSTR("late"), KRSTR("j"));
  hint->setCompleteDictionary(dictionary("{ other = 2; }").get());
  EXPECT_TRUE(KREqual(hint->completeDictionary(), whole.get()));
  EXPECT_EQ(hint->cachedValueForKey(KRSTR("j")), nullptr);

  HintRef completeCopy = HintRef::adopt(_QBPlistHintCopy(hint.get()));
  EXPECT_TRUE(KREqual(completeCopy->completeDictionary(), whole.get()));
  EXPECT_EQ(_QBPlistHintCopy(nullptr), nullptr);
}

TEST(PlistHint, DebugDescription) {
  HintRef hint = HintRef::adopt(_QBPlistHint::initWithKeys(keySet({"a"}).get(), true).leak());
  std::string text = describe(kr::adopt(hint->copyDebugDescription()).get()) + "\n";
  hint->setCachedValue(KRSTR("value"), KRSTR("a"));
  text += describe(kr::adopt(hint->copyDebugDescription()).get()) + "\n";
  hint->setCompleteDictionary(dictionary("{ Key = value; }").get());
  text += describe(kr::adopt(hint->copyDebugDescription()).get()) + "\n";
  qbtest::expectMatchesGolden(qbtest::Normaliser().addresses()(text), "PlistHint-debugDescription.txt");
}

TEST(PlistHint, MadeFromTheStoredKeys) {
  for (const Datum& d : plainAndCompacted()) {
    SCOPED_TRACE(d.name);
    HintRef hint = HintRef::adopt(_QBPlistDataGetHint(d.data.get()));
    ASSERT_TRUE(hint);
    const bool compacted = std::string(d.name) == "compacted";
    EXPECT_EQ(hint->keysAreCompacted(), compacted);
    EXPECT_EQ(KRSetGetCount(hint->keys()), 5);
    // Keys as stored: tokens for compacted data.
    EXPECT_EQ(KRSetContainsValue(hint->keys(), KRSTR("a")), compacted);
    EXPECT_EQ(KRSetContainsValue(hint->keys(), string(entry(0)).get()), !compacted);
    EXPECT_TRUE(KRSetContainsValue(hint->keys(), KRSTR("Plain")));
  }
  EXPECT_EQ(_QBPlistDataGetHint(nullptr), nullptr);
  EXPECT_EQ(_QBPlistDataGetHint(dataOf("not a plist").get()), nullptr);
  EXPECT_EQ(_QBPlistDataGetHint(dataOf(plisttest::binary(plisttest::parse("(a)").get())).get()), nullptr);
}

// Binary data written object by object, so that keys can repeat and values
// be damaged: a dictionary of the given keys (object numbers) and values,
// then the strings ("#" a number, "u16:" and hexadecimal units a UTF-16
// string); `damaged` objects get an unknown marker.
std::string handMade(const std::vector<std::string>& strings, const std::vector<uint64_t>& keys,
                     const std::vector<uint64_t>& values, const std::vector<uint64_t>& damaged = {}) {
  kr::BinaryPropertyListWriter out(1 + strings.size(), 256);
  std::vector<size_t> offsets;
  out.dictionary(keys.size());
  for (uint64_t key : keys) out.reference(key);
  for (uint64_t value : values) out.reference(value);
  for (const std::string& text : strings) {
    offsets.push_back(out.bytes().size());
    if (text == "#") {
      out.integer(7);
    } else if (text.starts_with("u16:")) {
      // Big-endian UTF-16 units given as four hexadecimal digits each.
      const std::string units = text.substr(4);
      char* at = out.utf16String(units.size() / 4);
      for (size_t i = 0; i + 4 <= units.size(); i += 4) {
        const unsigned unit = unsigned(std::stoul(units.substr(i, 4), nullptr, 16));
        *at++ = char(unit >> 8);
        *at++ = char(unit & 0xFF);
      }
    } else {
      out.asciiString(text);
    }
  }
  out.finish(0);
  std::string bytes = out.bytes();
  for (uint64_t object : damaged) bytes[offsets[object - 1]] = char(0x70);
  return bytes;
}

// A hint that reads the keys in place answers every key exactly as a hint
// with the reader's key set does, over data it reads in place and data it
// leaves to the reader.
TEST(PlistHint, ReadInPlaceAnswersAsTheKeySetDoes) {
  kr::Ref<KRDictionaryRef> info = infoDictionary();
  kr::Ref<KRDictionaryRef> wide = dictionary("{ \"Gr\\U00f6\\U00dfe\" = large; Plain = value; }");
  ASSERT_TRUE(wide);
  kr::BinaryPropertyListWriter uid(1, 16);
  uid.uid(5);
  uid.finish(0);
  struct Case {
    const char* what;
    kr::Ref<KRDataRef> data;
    bool inPlace;  // else the reader's key set, or no hint
  } cases[] = {
      {"plain", dataOf(plisttest::binary(info.get())), true},
      {"compacted", kr::adopt(_QBPlistCompact(info.get())), true},
      {"compacted, a key that reads as a token", kr::adopt(_QBPlistCompact(dictionary("{ a = token; b = (a); }").get())),
       true},
      {"empty", dataOf(plisttest::binary(dictionary("{}").get())), true},
      {"a repeated key: the last value", dataOf(handMade({"Plain", "first", "second"}, {1, 1}, {2, 3})), true},
      {"a damaged value fails its key only", dataOf(handMade({"Plain", "Other", "value", "x"}, {1, 2}, {3, 4}, {4})),
       true},
      {"a repeated key with one damaged value", dataOf(handMade({"Plain", "first", "x"}, {1, 1}, {2, 3}, {3})), true},
      {"a key beyond the objects", dataOf(handMade({"Plain", "value"}, {9}, {2})), false},
      {"a key that is a number", dataOf(handMade({"#", "value"}, {1}, {2})), false},
      {"a damaged key", dataOf(handMade({"Plain", "value"}, {1}, {2}, {1})), false},
      {"a key that is not ASCII", dataOf(plisttest::binary(wide.get())), true},
      {"keys of three and four UTF-8 bytes a character",
       dataOf(handMade({"u16:0047D83DDE00", "value", "u16:00474E2D"}, {1, 3}, {2, 2})), true},
      {"a key with an unpaired surrogate", dataOf(handMade({"u16:0047D83D", "value", "Plain"}, {1, 3}, {2, 2})),
       false},
      {"a key with a leading byte-order mark", dataOf(handMade({"u16:FEFF0047", "value", "Plain"}, {1, 3}, {2, 2})),
       false},
      {"a UID at the top", dataOf(uid.bytes()), false},
      {"XML", dataOf("<plist><dict><key>Plain</key><string>value</string></dict></plist>"), false},
  };
  const std::vector<std::string> asked = {entry(0), entry(1), entry(2), "Plain", "Other", "Missing", "a", "b",
                                          "Gr\xC3\xB6\xC3\x9F" "e", "G\xF0\x9F\x98\x80", "G\xE4\xB8\xAD", "KR$UID", "a:b", "", "\b"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KRDataRef data = c.data.get();
    const bool compacted = _QBPlistDataIsBinary(data);
    kr::Ref<KRDataRef> bytes = compacted ? _QBPlistGetSubdataForFCF(data) : kr::Ref<KRDataRef>(data);
    kr::Ref<KRSetRef> keys = kr::adopt(_KRPropertyListCopyTopLevelKeys(nullptr, bytes.get(), 0, nullptr, nullptr));
    HintRef probe = HintRef::adopt(_QBPlistDataGetHint(data));
    ASSERT_EQ(!probe, !keys);
    if (!probe) continue;
    EXPECT_EQ(probe->readInPlace(), c.inPlace);
    EXPECT_TRUE(KREqual(probe->keys(), keys.get())) << describe(probe->keys()) << describe(keys.get());
    for (const std::string& key : asked) {
      SCOPED_TRACE(key);
      // A cold hint of each kind per key, then the same hint warm.
      HintRef inPlace = HintRef::adopt(_QBPlistDataGetHint(data));
      HintRef fromKeys = _QBPlistHint::initWithKeys(keys.get(), compacted);
      kr::Ref<KRTypeRef> expected = kr::adopt(_QBPlistDataGetValueForKey(data, string(key).get(), fromKeys.get()));
      for (int pass = 0; pass < 2; ++pass) {
        kr::Ref<KRTypeRef> got = kr::adopt(_QBPlistDataGetValueForKey(data, string(key).get(), inPlace.get()));
        EXPECT_EQ(!got, !expected) << pass;
        if (got && expected) {
          EXPECT_TRUE(KREqual(got.get(), expected.get())) << describe(got.get());
        }
      }
      kr::Ref<KRDictionaryRef> many = valuesFor(data, {key, "Plain"}, HintRef::adopt(_QBPlistDataGetHint(data)).get());
      kr::Ref<KRDictionaryRef> manyFromKeys = valuesFor(data, {key, "Plain"}, fromKeys.get());
      EXPECT_TRUE(KREqual(many.get(), manyFromKeys.get())) << describe(many.get());
    }
    // A copy reads in place as its original does.
    HintRef copy = HintRef::adopt(_QBPlistHintCopy(probe.get()));
    EXPECT_EQ(copy->readInPlace(), c.inPlace);
    EXPECT_TRUE(KREqual(copy->keys(), keys.get()));
  }
}

TEST(PlistValues, FastPathSlowPathAndHint) {
  for (const Datum& d : plainAndCompacted()) {
    SCOPED_TRACE(d.name);
    KRDataRef data = d.data.get();
    const bool compacted = std::string(d.name) == "compacted";
    // Data of the same kind that no reader takes.
    kr::Ref<KRDataRef> garbage = dataOf(compacted ? "zovpbplist00garbage" : "garbage");

    // Without a hint: only the keys asked for, the ones the data holds.
    kr::Ref<KRDictionaryRef> some = valuesFor(data, {entry(0), entry(2), "Plain", "Missing"}, nullptr);
    EXPECT_TRUE(KREqual(some.get(), dictionary("{ " + entry(0) + " = com.example.app; " + entry(2) + " = (" +
                                               entry(5) + ", other); Plain = value; }")
                                        .get()))
        << describe(some.get());
    // A nested dictionary comes back with its keys and strings restored.
    kr::Ref<KRTypeRef> nested = kr::adopt(_QBPlistDataGetValueForKey(data, string(entry(1)).get(), nullptr));
    EXPECT_TRUE(KREqual(nested.get(), dictionary("{ " + entry(3) + " = " + entry(4) + "; Plain = x; }").get()))
        << describe(nested.get());

    HintRef hint = HintRef::adopt(_QBPlistDataGetHint(data));
    ASSERT_TRUE(hint);
    {
      // A key the data lacks is settled by the key set: no parse.
      Log::CaptureSink log;
      EXPECT_EQ(KRDictionaryGetCount(valuesFor(data, {"Missing"}, hint.get()).get()), 0);
      EXPECT_EQ(_QBPlistDataGetValueForKey(data, KRSTR("Missing"), hint.get()), nullptr);
      EXPECT_FALSE(parsed(log));
    }
    // A value read once is cached under the key as stored…
    kr::Ref<KRTypeRef> first = kr::adopt(_QBPlistDataGetValueForKey(data, string(entry(0)).get(), hint.get()));
    EXPECT_TRUE(KREqual(first.get(), KRSTR("com.example.app")));
    EXPECT_TRUE(KREqual(hint->cachedValueForKey(compacted ? KRSTR("a") : string(entry(0)).get()), first.get()));
    // …and served from the cache, whatever the data now holds.
    kr::Ref<KRTypeRef> again = kr::adopt(_QBPlistDataGetValueForKey(garbage.get(), string(entry(0)).get(), hint.get()));
    EXPECT_TRUE(KREqual(again.get(), first.get()));

    // A key with ":" takes the whole dictionary; a missing one maps to null.
    {
      Log::CaptureSink log;
      kr::Ref<KRDictionaryRef> colon = valuesFor(data, {"a:b", "x:y"}, nullptr);
      EXPECT_TRUE(KREqual(KRDictionaryGetValue(colon.get(), KRSTR("a:b")), KRSTR("colon")));
      EXPECT_EQ(KRDictionaryGetValue(colon.get(), KRSTR("x:y")), KRTypeRef(kKRNull));
      EXPECT_TRUE(parsed(log));
    }

    // Once complete, every answer comes from the hint: no parsing at all.
    kr::Ref<KRDictionaryRef> whole = kr::adopt(_QBPlistDataGetDictionary(data, hint.get()));
    ASSERT_TRUE(whole);
    EXPECT_TRUE(KREqual(whole.get(), infoDictionary().get()));
    ASSERT_TRUE(hint->completeDictionary());
    {
      Log::CaptureSink log;
      kr::Ref<KRDictionaryRef> fromHint = valuesFor(garbage.get(), {"Plain", "a:b", "Missing"}, hint.get());
      EXPECT_TRUE(KREqual(fromHint.get(), dictionary("{ Plain = value; \"a:b\" = colon; }").get()))
          << describe(fromHint.get());
      kr::Ref<KRDictionaryRef> again = kr::adopt(_QBPlistDataGetDictionary(garbage.get(), hint.get()));
      EXPECT_EQ(again.get(), whole.get());
      EXPECT_FALSE(parsed(log));
    }
  }
}

TEST(PlistValues, EmptyAndUnreadableRequests) {
  kr::Ref<KRDataRef> data = kr::adopt(_QBPlistCompact(infoDictionary().get()));
  EXPECT_EQ(KRDictionaryGetCount(valuesFor(data.get(), {}, nullptr).get()), 0);
  EXPECT_EQ(KRDictionaryGetCount(kr::adopt(_QBPlistDataGetValuesForKeys(data.get(), nullptr, nullptr)).get()), 0);
  EXPECT_EQ(KRDictionaryGetCount(valuesFor(nullptr, {"Plain"}, nullptr).get()), 0);
  EXPECT_EQ(_QBPlistDataGetValueForKey(data.get(), nullptr, nullptr), nullptr);
  EXPECT_EQ(_QBPlistDataGetValueForKey(nullptr, KRSTR("Plain"), nullptr), nullptr);
  // Data that does not parse gives no values, by either path.
  for (const char* bytes : {"garbage", "zovpbplist00garbage", ""}) {
    kr::Ref<KRDataRef> bad = dataOf(bytes);
    EXPECT_EQ(KRDictionaryGetCount(valuesFor(bad.get(), {"Plain", "a:b"}, nullptr).get()), 0) << bytes;
    EXPECT_EQ(KRDictionaryGetCount(valuesFor(bad.get(), {"Plain"}, nullptr).get()), 0) << bytes;
  }
  // A dictionary that lacks a key asked for with ":" maps it to the null object.
  kr::Ref<KRDictionaryRef> colon = valuesFor(data.get(), {"x:y"}, nullptr);
  EXPECT_EQ(KRDictionaryGetValue(colon.get(), KRSTR("x:y")), KRTypeRef(kKRNull));
}

}  // namespace
