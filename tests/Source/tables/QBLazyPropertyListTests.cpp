// Lazy property lists: the factories, typed lookups answered alike by every
// kind of list, lists over data that does not decode, the aggregate's and the
// plug-in list's rules with the Info-dictionary merge, prewarming, detaching
// across a remap of the store, copies that keep their hint, secure coding,
// and decoding in another process.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Log/Sink.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "PlistTestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleInfoCachedValues.h"
#include "ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "Support/RunSelf.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreTable.h"
#include "tables/QBHookwellInfoPlist.h"
#include "tables/QBLazyPropertyList.h"
#include "tables/QBPlist.h"

namespace {

using plisttest::dataOf;
using plisttest::describe;
using plisttest::dictionary;
using plisttest::string;
using ListRef = kr::Ref<const _QBLazyPropertyList>;

// The pointers in raw are borrowed, so strings must live until the set has been created. Growth of
// strings does no harm: raw holds the addresses of the string objects, not of the vector's slots.
kr::Ref<KRSetRef> keySet(std::initializer_list<const char*> keys) {
  std::vector<kr::Ref<KRStringRef>> strings;
  std::vector<const void*> raw;
  for (const char* key : keys) raw.push_back(strings.emplace_back(string(key)).get());
  return kr::adopt(KRSetCreate(nullptr, raw.data(), KRIndex(raw.size()), &kKRTypeSetCallBacks));
}

// Takes plain pointers, so a caller must hold its own reference to each list until the array
// exists.
kr::Ref<KRArrayRef> arrayOf(std::initializer_list<const _QBLazyPropertyList*> lists) {
  std::vector<const void*> raw(lists.begin(), lists.end());
  return kr::adopt(KRArrayCreate(nullptr, raw.data(), KRIndex(raw.size()), &kKRTypeArrayCallBacks));
}

// Mixed and Table each hold strings beside a number, so that a filter by class has something to
// drop: Mixed read for strings gives (one, three), and Table gives { s = x; }.
const char* const kInfoText =
    "<plist><dict>"
    "<key>KRBundleIdentifier</key><string>com.example.app</string>"
    "<key>Version</key><integer>7</integer>"
    "<key>Mixed</key><array><string>one</string><integer>2</integer><string>three</string></array>"
    "<key>Table</key><dict><key>s</key><string>x</string><key>n</key><integer>1</integer></dict>"
    "</dict></plist>";

// Parses the text anew at each call. Two results are separate objects, so the tests compare them
// with KREqual and not by pointer.
kr::Ref<KRDictionaryRef> info() { return dictionary(kInfoText); }

// Every kind of list over the same dictionary.
struct Kind {
  const char* name;
  // A factory and not a finished list, so that each test builds its own and no lookup made in one
  // test can leave state behind for another.
  std::function<ListRef()> make;
};
// Five kinds over the same entries. The plug-in list also carries FromSDK from its second source,
// so its whole dictionary has one entry more than info().
std::vector<Kind> kindsOverInfo() {
  return {
      {"dictionary", [] { return _QBLazyPropertyList::lazyPropertyListWithPropertyList(info().get()); }},
      {"plain data",
       [] { return _QBLazyPropertyList::lazyPropertyListWithPropertyListData(dataOf(plisttest::binary(info().get())).get()); }},
      {"compacted data",
       [] { return _QBLazyPropertyList::lazyPropertyListWithPropertyListData(kr::adopt(_QBPlistCompact(info().get())).get()); }},
      {"aggregate",
       [] {
         // The local reference to inner ends when the lambda returns, so the aggregate itself has
         // to keep the lists of its array alive.
         ListRef inner = _QBLazyPropertyList::lazyPropertyListWithPropertyList(info().get());
         return ListRef(_QBAggregatePropertyList::initWithLazyPropertyLists(arrayOf({inner.get()}).get()));
       }},
      {"plug-in",
       [] {
         ListRef inner = _QBLazyPropertyList::lazyPropertyListWithPropertyList(info().get());
         // The key differs from those in the Info text, so the merge adds an entry and the lookups
         // shared by all kinds still answer alike.
         ListRef sdk = _QBLazyPropertyList::lazyPropertyListWithPropertyList(dictionary("{ FromSDK = yes; }").get());
         return ListRef(_QBPlugInPropertyList::initWithInfoPlistSDKPlist(inner.get(), sdk.get()));
       }},
  };
}

// Runs one set of checks over each kind, so a kind whose answers differ from the others fails
// under its own name in the trace.
TEST(LazyPropertyList, TypedLookupsAnswerAlikeForEveryKind) {
  for (const Kind& kind : kindsOverInfo()) {
    SCOPED_TRACE(kind.name);
    ListRef list = kind.make();
    ASSERT_TRUE(list);
    EXPECT_TRUE(KREqual(list->objectForKey(KRSTR("KRBundleIdentifier"), RZClass::string()).get(), KRSTR("com.example.app")));
    // A null class means that a value of any type will do, so the integer is found here although
    // the string request on the next line gets nothing.
    EXPECT_TRUE(list->objectForKey(KRSTR("Version"), nullptr));
    EXPECT_FALSE(list->objectForKey(KRSTR("Version"), RZClass::string()));  // a number is no string
    EXPECT_FALSE(list->objectForKey(KRSTR("Missing"), nullptr));
    // Element classes keep matching elements in order; dictionaries keep
    // the entries whose value matches; other values pass unchanged.
    EXPECT_EQ(describe(list->objectForKey(KRSTR("Mixed"), RZClass::array(), RZClass::string()).get()),
              describe(plisttest::parse("(one, three)").get()));
    // Table is { s = "x"; n = 1; }. Asking for string values drops n, whose value is a number, and
    // leaves the one entry s.
    EXPECT_TRUE(KREqual(list->objectForKeyCheckingKeyClassCheckingValueClass(KRSTR("Table"), RZClass::dictionary(),
                                                                             RZClass::string())
                            .get(),
                        dictionary("{ s = x; }").get()));
    EXPECT_TRUE(KREqual(list->objectForKey(KRSTR("KRBundleIdentifier"), nullptr, RZClass::number()).get(),
                        KRSTR("com.example.app")));
    // The class of the value itself is checked too: Mixed is an array, so asking for a dictionary
    // gives nothing, and not a filtered array.
    EXPECT_FALSE(list->objectForKey(KRSTR("Mixed"), RZClass::dictionary(), RZClass::string()));

    // The unchecked reading leaves a missing key out of its result; the cached values below still
    // list it among their keys.
    kr::Ref<KRDictionaryRef> some = list->uncheckedObjectsForKeys(keySet({"KRBundleIdentifier", "Missing"}).get());
    EXPECT_TRUE(KREqual(some.get(), dictionary("{ KRBundleIdentifier = com.example.app; }").get())) << describe(some.get());
    kr::Ref<const QBBundleInfoCachedValues> cached = list->objectsForKeys(keySet({"Version", "Missing"}).get());
    // Counts the keys asked for, not the values found: Version and Missing make two, though
    // Missing has no value.
    EXPECT_EQ(KRSetGetCount(cached->keys()), 2);
    EXPECT_TRUE(cached->objectForKey(KRSTR("Version"), RZClass::number()));
    EXPECT_FALSE(cached->objectForKey(KRSTR("Missing")));

    kr::Ref<KRDictionaryRef> whole = list->propertyList();
    ASSERT_TRUE(whole);
    // Compares one entry and not the whole dictionary, because the plug-in kind also holds FromSDK
    // and would never equal info().
    EXPECT_TRUE(KREqual(KRDictionaryGetValue(whole.get(), KRSTR("Version")), KRDictionaryGetValue(info().get(), KRSTR("Version"))));
    EXPECT_TRUE(KREqual(list->_expensiveDictionaryRepresentation().get(), whole.get()));
  }
}

// The comparisons are by pointer: an empty dictionary, a null argument, unit 0 and an unknown unit
// must all give the one shared object, not merely some list without entries.
TEST(LazyPropertyList, FactoriesGiveTheSharedEmptyList) {
  const _QBLazyPropertyList* empty = _QBLazyPropertyListGetSharedEmptyPropertyList();
  ASSERT_TRUE(rz::cast<_QBEmptyPropertyList>(empty));
  tablestest::ScratchDatabase db;
  // The context takes its own reference to the scratch database, so both can be used side by side
  // in the calls below.
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  EXPECT_EQ(_QBLazyPropertyList::lazyPropertyListWithPropertyList(dictionary("{}").get()).get(), empty);
  EXPECT_EQ(_QBLazyPropertyList::lazyPropertyListWithPropertyList(nullptr).get(), empty);
  EXPECT_EQ(_QBLazyPropertyList::lazyPropertyListWithDatabase(db, 0).get(), empty);
  EXPECT_EQ(_QBLazyPropertyList::lazyPropertyListWithDatabase(nullptr, 4).get(), empty);
  EXPECT_EQ(_QBLazyPropertyList::lazyPropertyListWithDatabase(db, 0x400).get(), empty);  // no such unit
  EXPECT_EQ(_QBLazyPropertyList::lazyPropertyListWithContext(&context, 0).get(), empty);
  EXPECT_EQ(_QBLazyPropertyList::lazyPropertyListWithContext(nullptr, 4).get(), empty);
  // The shared empty list has a dictionary with no entries. That sets it apart from a list over
  // undecodable data, whose dictionary is null.
  EXPECT_TRUE(KREqual(empty->propertyList().get(), dictionary("{}").get()));
  EXPECT_FALSE(empty->objectForKey(KRSTR("k"), nullptr));
  EXPECT_EQ(KRDictionaryGetCount(empty->uncheckedObjectsForKeys(keySet({"k"}).get()).get()), 0);
}

TEST(LazyPropertyList, UndecodableDataActsAsAnEmptyList) {
  tablestest::ScratchDatabase db;
  // The length 19 counts the characters of the literal without its terminating NUL. The unit
  // exists and is found, so the failure comes in decoding and not in the lookup of the unit.
  const QBPlistID garbageUnit = db.addUnit(db.schema().propertyListTable, "zovpbplist00 broken", 19);
  const std::vector<std::pair<const char*, ListRef>> lists = {
      {"garbage", _QBLazyPropertyList::lazyPropertyListWithPropertyListData(dataOf("garbage").get())},
      {"a root array",
       _QBLazyPropertyList::lazyPropertyListWithPropertyListData(dataOf(plisttest::binary(plisttest::parse("(a)").get())).get())},
      {"empty data", _QBLazyPropertyList::lazyPropertyListWithPropertyListData(dataOf("").get())},
      {"no data", _QBLazyPropertyList::lazyPropertyListWithPropertyListData(nullptr)},
      {"a broken unit", _QBLazyPropertyList::lazyPropertyListWithDatabase(db, garbageUnit)},
  };
  for (const auto& [name, list] : lists) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(list->objectForKey(KRSTR("k"), nullptr));
    EXPECT_FALSE(list->objectForKey(KRSTR("a:b"), nullptr));
    // Null and not an empty dictionary: this is how a caller can tell data that did not decode
    // from a list that is really empty.
    EXPECT_FALSE(list->propertyList());
    // The bulk reading still returns a dictionary here, with no entries, so its result can be
    // counted without a null check.
    EXPECT_EQ(KRDictionaryGetCount(list->uncheckedObjectsForKeys(keySet({"k", "a:b"}).get()).get()), 0);
    // Checks just that the call returns for each of these lists, the one made from null data
    // included.
    list->prewarm();
  }
}

// EXPECT_DEATH runs its statement in a child process and matches the message against what that
// child writes to stderr. GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(LazyPropertyListDeathTest, NilKeysAreProgrammingErrors) {
  ListRef list = _QBLazyPropertyList::lazyPropertyListWithPropertyList(info().get());
  EXPECT_DEATH((void)list->objectForKey(nullptr, nullptr), "Invalid parameter not satisfying: key != nil");
  EXPECT_DEATH((void)list->uncheckedObjectsForKeys(nullptr), "Invalid parameter not satisfying: keys != nil");
  EXPECT_DEATH((void)QBBundleInfoCachedValues::_initWithKeys(nullptr, nullptr),
               "Invalid parameter not satisfying: keys != nil");
}

// The two readings are the lookup of one key and the merged dictionary; they must agree on Shared.
// The second list is over compacted data, so the aggregate is also tried with members of different
// kinds.
TEST(LazyPropertyList, TheAggregatesFirstListWinsInBothReadings) {
  ListRef first = _QBLazyPropertyList::lazyPropertyListWithPropertyList(dictionary("{ Shared = first; One = 1; }").get());
  ListRef second = _QBLazyPropertyList::lazyPropertyListWithPropertyListData(
      kr::adopt(_QBPlistCompact(dictionary("{ Shared = second; Two = 2; }").get())).get());
  ListRef aggregate = _QBAggregatePropertyList::initWithLazyPropertyLists(arrayOf({first.get(), second.get()}).get());
  EXPECT_TRUE(KREqual(aggregate->objectForKey(KRSTR("Shared"), nullptr).get(), KRSTR("first")));
  // The value is the string 2, not a number: the brace notation used for these dictionaries yields
  // strings for unquoted digits.
  EXPECT_TRUE(KREqual(aggregate->objectForKey(KRSTR("Two"), nullptr).get(), KRSTR("2")));
  EXPECT_TRUE(KREqual(aggregate->propertyList().get(), dictionary("{ Shared = first; One = 1; Two = 2; }").get()))
      << describe(aggregate->propertyList().get());
  aggregate->prewarm();

  // A null array still gives an aggregate whose dictionary is empty but present, unlike a plug-in
  // list made from two nulls, which has none.
  ListRef none = _QBAggregatePropertyList::initWithLazyPropertyLists(nullptr);
  EXPECT_TRUE(KREqual(none->propertyList().get(), dictionary("{}").get()));
  EXPECT_FALSE(none->objectForKey(KRSTR("Shared"), nullptr));
}

// Follows one merge through both readings. Attributes is merged entry by entry: Point comes from
// the SDK and Mode keeps the Info value.
TEST(LazyPropertyList, PlugInListsMergeTheSDKIntoTheInfoDictionary) {
  const auto lazy = [](const char* text) {
    return _QBLazyPropertyList::lazyPropertyListWithPropertyList(dictionary(text).get());
  };
  ListRef sdk = lazy("{ Attributes = { Point = com.example.point; Mode = sdk; }; Extra = 1; }");
  // The sandbox profile stands at the top level and inside Attributes, and the expected result has
  // neither, so its removal has to reach nested dictionaries.
  ListRef infoList = lazy("{ Attributes = { Mode = info; RZExtensionSandboxProfile = p; }; RZExtensionSandboxProfile = p; }");
  ListRef merged = _QBPlugInPropertyList::initWithInfoPlistSDKPlist(infoList.get(), sdk.get());
  EXPECT_TRUE(KREqual(merged->propertyList().get(),
                      dictionary("{ Attributes = { Point = com.example.point; Mode = info; }; Extra = 1; }").get()))
      << describe(merged->propertyList().get());
  // Extra exists in the SDK list alone, so finding it shows that a single lookup sees the merge
  // and not just the Info list.
  EXPECT_TRUE(KREqual(merged->objectForKey(KRSTR("Extra"), nullptr).get(), KRSTR("1")));

  // Without an Info list the SDK's entries are the result unchanged; without either list there is
  // no dictionary at all, and lookups find nothing.
  ListRef sdkOnly = _QBPlugInPropertyList::initWithInfoPlistSDKPlist(nullptr, sdk.get());
  EXPECT_TRUE(KREqual(sdkOnly->propertyList().get(), sdk->propertyList().get()));
  ListRef neither = _QBPlugInPropertyList::initWithInfoPlistSDKPlist(nullptr, nullptr);
  EXPECT_FALSE(neither->propertyList());
  EXPECT_FALSE(neither->objectForKey(KRSTR("Extra"), nullptr));
}

// Each row gives both inputs and the expected result. Array order counts in the comparison: Shared
// = (a, b) with (b, c) must give (a, b, c), the Info elements first and the common b once.
TEST(HookwellInfoPlist, MergeRules) {
  const struct {
    const char* name;
    const char* info;
    const char* sdk;
    const char* merged;
  } rows[] = {
      {"a key the Info dictionary lacks takes the SDK's", "{ A = info; }", "{ B = sdk; }", "{ A = info; B = sdk; }"},
      {"CleanTimeout and other keys keep the Info value", "{ CleanTimeout = 5; Other = info; }",
       "{ CleanTimeout = 9; Other = sdk; }", "{ CleanTimeout = 5; Other = info; }"},
      {"Shared holds both arrays", "{ Shared = (a, b); }", "{ Shared = (b, c); }", "{ Shared = (a, b, c); }"},
      {"Shared that is no array on one side keeps the Info value", "{ Shared = a; }", "{ Shared = (b); }",
       "{ Shared = a; }"},
      {"dictionaries in both merge by the same rule", "{ D = { x = info; Shared = (1); }; }",
       "{ D = { x = sdk; y = sdk; Shared = (2); }; }", "{ D = { x = info; y = sdk; Shared = (1, 2); }; }"},
      {"the sandbox profile goes", "{ RZExtensionSandboxProfile = p; K = v; }", "{ K = w; }", "{ K = v; }"},
      {"an empty SDK only removes the sandbox profile", "{ RZExtensionSandboxProfile = p; K = v; }", "{}",
       "{ K = v; }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row and before the merge, so that the count below covers the messages of
    // this row alone.
    Log::CaptureSink log(Log::Level::Error);
    // Held in a variable and not passed as a temporary, so that it can be compared with a fresh
    // parse of its text after the merge.
    kr::Ref<KRDictionaryRef> infoDict = dictionary(row.info);
    kr::Ref<KRMutableDictionaryRef> merged =
        qb_resolveHookwellInfoPlistWithDictionary(infoDict.get(), dictionary(row.sdk).get());
    EXPECT_TRUE(KREqual(merged.get(), dictionary(row.merged).get())) << describe(merged.get());
    EXPECT_TRUE(KREqual(infoDict.get(), dictionary(row.info).get()));  // the receiver is not changed
    const bool emptySDK = std::string(row.sdk) == "{}";
    // Merging an empty SDK dictionary still gives a result but logs one error; the other rows must
    // log none.
    EXPECT_EQ(log.texts().size(), emptySDK ? 1u : 0u);
    if (emptySDK) {
      // rfind with position 0 tests for a prefix. The rest of the message is left unchecked.
      EXPECT_EQ(log.texts()[0].rfind("Attempting to merge SDK dictionary into Hookwell plist ", 0), 0u) << log.texts()[0];
    }
  }
}

// A buffer of three pages and a byte, read from one byte past a page start.
TEST(LazyPropertyList, PrewarmTouchesEveryPageOfUnalignedData) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Two hex digits make one byte, so six pages of digits give three pages of data: with 4096-byte
  // pages, 24576 digits become 12288 bytes. The binary form adds its own bytes to that.
  kr::Ref<KRDictionaryRef> big = dictionary("{ Blob = <" + std::string(page * 6, 'a') + ">; }");
  const std::string bytes = plisttest::binary(big.get());
  // One page more than the bytes need leaves room for the shift by one. mmap returns a
  // page-aligned address, so start is sure to be unaligned.
  void* memory = mmap(nullptr, bytes.size() + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* start = static_cast<uint8_t*>(memory) + 1;
  std::memcpy(start, bytes.data(), bytes.size());
  {
    // The data reads the mapping in place, and the null allocator keeps it from freeing memory it
    // does not own. The enclosing block ends the data and the list before munmap takes the pages
    // away.
    kr::Ref<KRDataRef> data = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, start, KRIndex(bytes.size()), kKRAllocatorNull));
    ListRef list = _QBLazyPropertyList::lazyPropertyListWithPropertyListData(data.get());
    // Set up after the list is made, so that the check sees the messages of prewarm alone.
    Log::CaptureSink log(Log::Level::Error);
    list->prewarm();
    // The streamed text is evaluated only when the check fails, and then there is a first message
    // to show. The same holds for the other checks of this form.
    EXPECT_TRUE(log.texts().empty()) << log.texts()[0];
    // The list must still decode to the same dictionary after prewarming.
    EXPECT_TRUE(KREqual(list->propertyList().get(), big.get()));
  }
  munmap(memory, bytes.size() + page);
}

TEST(LazyPropertyList, ACopyKeepsTheValuesItsHintHolds) {
  ListRef list =
      _QBLazyPropertyList::lazyPropertyListWithPropertyListData(kr::adopt(_QBPlistCompact(info().get())).get());
  // This lookup has to come before the copy: it is what gives the list a remembered value for the
  // copy to take over.
  ASSERT_TRUE(list->objectForKey(KRSTR("KRBundleIdentifier"), nullptr));
  kr::Ref<const RZObject> copied = list->copy();
  const auto* copy = rz::cast<_QBDataBackedPropertyList>(copied.get());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, list.get());
  // Different byte pointers show that the copy has data of its own and does not share the buffer
  // of the original.
  EXPECT_NE(KRDataGetBytePtr(copy->rawPlistData().get()),
            KRDataGetBytePtr(rz::cast<_QBDataBackedPropertyList>(list.get())->rawPlistData().get()));
  // Installed after the first lookup and the copy, so that whatever those logged does not count
  // against the lookup in the copy.
  Log::CaptureSink log;
  EXPECT_TRUE(KREqual(copy->objectForKey(KRSTR("KRBundleIdentifier"), nullptr).get(), KRSTR("com.example.app")));
  EXPECT_TRUE(log.texts().empty()) << log.texts()[0];  // neither a hint nor a parse
  // Lists without state of their own copy as themselves.
  ListRef dict = _QBLazyPropertyList::lazyPropertyListWithPropertyList(info().get());
  // The same pointer comes back, so a caller must not take the result of copy() for a separate
  // object with every kind of list.
  EXPECT_EQ(dict->copy().get(), dict.get());
}

// ---- Coding ---------------------------------------------------------------------

kr::Ref<KRDataRef> archived(const _QBLazyPropertyList* list) {
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(list, true, &error);
  // An ASSERT macro returns without a value and so cannot be used in this function. After a
  // failure the caller goes on with null data.
  EXPECT_TRUE(data) << describe(error.get());
  return data;
}

// Asks for the base class; the archive decides which subclass is made. A failed decoding gives a
// null reference, and the reason goes to error if the caller passed one.
ListRef unarchived(KRDataRef data, kr::Ref<const RZError>* error = nullptr) {
  kr::Ref<const kr::Object> obj = RZKeyedUnarchiver::unarchivedObjectOfClass(_QBLazyPropertyList::staticClass(), data, error);
  return ListRef(rz::cast<_QBLazyPropertyList>(obj.get()));
}

TEST(LazyPropertyListCoding, EveryKindComesBackAsItWas) {
  for (const Kind& kind : kindsOverInfo()) {
    SCOPED_TRACE(kind.name);
    ListRef list = kind.make();
    ListRef back = unarchived(archived(list.get()).get());
    ASSERT_TRUE(back);
    // Equal dictionaries would not be enough: a plug-in list that came back as a plain dictionary
    // list would pass the next check but fail this one.
    EXPECT_EQ(back->rzClass(), list->rzClass());
    EXPECT_TRUE(KREqual(back->propertyList().get(), list->propertyList().get()));
  }
  const _QBLazyPropertyList* empty = _QBLazyPropertyListGetSharedEmptyPropertyList();
  // Decoding gives back the shared object itself, so tests for the empty list by pointer still
  // hold after a round trip.
  EXPECT_EQ(unarchived(archived(empty).get()).get(), empty);
  ListRef neither = _QBPlugInPropertyList::initWithInfoPlistSDKPlist(nullptr, nullptr);
  ListRef backNeither = unarchived(archived(neither.get()).get());
  // The class is checked first because a null dictionary alone would also fit a data list that did
  // not decode.
  ASSERT_TRUE(rz::cast<_QBPlugInPropertyList>(backNeither.get()));
  EXPECT_FALSE(backNeither->propertyList());
  ListRef noLists = _QBAggregatePropertyList::initWithLazyPropertyLists(nullptr);
  ASSERT_TRUE(rz::cast<_QBAggregatePropertyList>(unarchived(archived(noLists.get()).get()).get()));
}

TEST(LazyPropertyListCoding, ArchivesAreNotTrusted) {
  // Data that decodes to no dictionary gives a list that acts as empty.
  ListRef broken = _QBLazyPropertyList::lazyPropertyListWithPropertyListData(dataOf("zovpbplist00 broken").get());
  // Archiving does not check the bytes it carries. Both directions succeed, and the damage shows
  // only when the list is read.
  ListRef back = unarchived(archived(broken.get()).get());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->objectForKey(KRSTR("k"), nullptr));
  EXPECT_FALSE(back->propertyList());
  // Bytes that are no archive fail with an error.
  kr::Ref<const RZError> error;
  EXPECT_FALSE(unarchived(dataOf("not an archive").get(), &error));
  EXPECT_TRUE(error);
}

TEST(PropertyList, Descriptions) {
  ListRef list = _QBLazyPropertyList::lazyPropertyListWithPropertyList(dictionary("{ Key = value; }").get());
  // Collects three descriptions, one after the other, in the order the golden file has them;
  // moving a step changes the expected text.
  std::string text = describe(list.get()) + "\n";
  text += describe(kr::adopt(list->copyDebugDescription()).get()) + "\n";
  kr::Ref<const QBBundleInfoCachedValues> cached = list->objectsForKeys(keySet({"Key"}).get());
  text += describe(kr::adopt(cached->copyDebugDescription()).get()) + "\n";
  // Object addresses differ from run to run, so they are normalised before the text is compared.
  qbtest::expectMatchesGolden(qbtest::Normaliser().addresses()(text), "PropertyList-descriptions.txt");
}

// Both inputs are mutable and are changed after the object is made. Had it kept the originals, the
// key count would be 2 and the value of k would be gone.
TEST(BundleInfoCachedValues, HoldsCopiesOfKeysAndValues) {
  kr::Ref<KRMutableSetRef> keys = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  KRSetAddValue(keys.get(), KRSTR("k"));
  kr::Ref<KRMutableDictionaryRef> values =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(values.get(), KRSTR("k"), KRSTR("v"));
  kr::Ref<const QBBundleInfoCachedValues> cached = QBBundleInfoCachedValues::_initWithKeys(keys.get(), values.get());
  KRSetAddValue(keys.get(), KRSTR("later"));
  KRDictionaryRemoveAllValues(values.get());
  EXPECT_EQ(KRSetGetCount(cached->keys()), 1);
  EXPECT_TRUE(KREqual(cached->objectForKey(KRSTR("k"), RZClass::string()), KRSTR("v")));
  // The key is present but its value is a string, so a request for a number finds nothing.
  EXPECT_FALSE(cached->objectForKey(KRSTR("k"), RZClass::number()));
  // copy() returns the object itself, with no second set or dictionary made.
  EXPECT_EQ(cached->copy().get(), cached.get());
}

// ---- Detached lists across a remap, decoded in another process --------------------

std::string tempPath(const char* name) {
  // The process id keeps test runs at the same time apart. It also means that a child cannot work
  // out the parent's path and has to be told it.
  return (std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(getpid()))).string();
}

// The store file of a database holding one property-list unit.
QBPlistID writeStore(const std::string& path, KRDictionaryRef dict) {
  // The scratch database ends with this function. What remains is the file, and the returned unit
  // number is used to find the list in a store opened from it.
  tablestest::ScratchDatabase db;
  const QBPlistID unit = _QBPlistAdd(db, dict);
  EXPECT_EQ(_VXStoreWriteToPath(db.store(), path.c_str(), 0600, kVXStoreWriteOptionAtomic), 0);
  return unit;
}

// What the child says of each decoded list: its class and its dictionary.
std::string sayLists(KRArrayRef lists) {
  std::string text;
  for (KRIndex i = 0; i < KRArrayGetCount(lists); ++i) {
    const auto* list = rz::cast<_QBLazyPropertyList>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(lists, i)));
    // Stops at the first element of another class but keeps the lines before it, so the output
    // shows how far the array was good.
    if (!list) return text + "not a lazy list\n";
    // One line for each list: class, value of Name, number of entries. A count of -1 stands for a
    // null dictionary, which keeps it apart from the 0 of an empty one.
    text += std::string(list->rzClass()->name()) + " " + describe(list->objectForKey(KRSTR("Name"), nullptr).get()) +
            " " + std::to_string(list->propertyList() ? KRDictionaryGetCount(list->propertyList().get()) : -1) + "\n";
  }
  return text;
}

// The child's side of the last test: reads the archive named in the environment, decodes it and
// reports the lists as text, with exit status 1 if no array comes out.
QB_TEST_ROLE_MAIN(lazyListReader) {
  const char* path = std::getenv("QB_LAZY_LIST_ARCHIVE");
  // getenv gives null for an unset variable, and a null path must not reach the stream's
  // constructor.
  std::ifstream file(path ? path : "", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  // The classes register as their code loads; this role runs before that
  // order is certain, so it names them first.
  kr::Ref<KRSetRef> classes = rz::classSet({RZClass::array(), _QBLazyPropertyList::staticClass(),
                                            _QBDataBackedPropertyList::staticClass(),
                                            _QBAggregatePropertyList::staticClass(), _QBEmptyPropertyList::staticClass(),
                                            _QBDictionaryBackedPropertyList::staticClass(),
                                            _QBPlugInPropertyList::staticClass()});
  kr::Ref<const RZError> error;
  // The root object is an array, so the array class has to be allowed along with the list classes.
  kr::Ref<const kr::Object> lists =
      RZKeyedUnarchiver::unarchivedObjectOfClasses(classes.get(), dataOf(bytes.str()).get(), &error);
  // The type is checked before the object is used as an array below. The printed error reaches the
  // parent as part of the child's output.
  if (!lists || KRGetTypeID(lists.get()) != KRArrayGetTypeID()) {
    qbtest::say("no lists: " + describe(error.get()) + "\n");
    return 1;
  }
  qbtest::say(sayLists(rz::handle<KRArrayRef>(lists.get())));
  return 0;
}

// Takes three lists off a mapped store in different ways, replaces the store file, checks that the
// lists still hold the old values, then sends them through an archive to a child process.
TEST(LazyPropertyList, DetachedListsOutliveARemapAndDecodeInAnotherProcess) {
  const std::string storePath = tempPath("qb-lazy-store"), archivePath = tempPath("qb-lazy-archive");
  const QBPlistID unit =
      writeStore(storePath, dictionary("{ Name = mapped; KRBundleIdentifier = com.example.mapped; }").get());
  ASSERT_NE(unit, 0u);

  // Declared outside the block, so that the lists live on after the database and the store opened
  // in it are released.
  ListRef detached, copied, attachedThenDetached;
  {
    OSStatus status = 0;
    kr::Ref<VXStoreRef> store = kr::adopt(_VXStoreCreateWithPath(storePath.c_str(), &status));
    ASSERT_TRUE(store) << status;
    kr::Ref<const RZError> error;
    kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(nullptr, {501, false}, store.get(), &error));
    ASSERT_TRUE(db) << describe(error.get());
    const VXStoreTableID table = db->schema()->propertyListTable;
    uint32_t length = 0;
    // Kept to compare addresses: it tells where the unit lies in the store, and length where it
    // ends. It may be used only while the store is held.
    const auto* unitBytes = static_cast<const uint8_t*>(VXStoreGetUnit(db->store(), table, unit, &length));
    ASSERT_TRUE(unitBytes);

    detached = _QBLazyPropertyList::lazyPropertyListWithDatabase(db.get(), unit);
    const auto* data = rz::cast<_QBDataBackedPropertyList>(detached.get());
    ASSERT_TRUE(data);
    EXPECT_EQ(KRDataGetBytePtr(data->rawPlistData().get()), unitBytes);  // over the store, no copy
    ASSERT_TRUE(KREqual(detached->objectForKey(KRSTR("Name"), nullptr).get(), KRSTR("mapped")));
    detached->prewarm();
    detached->detach();
    const uint8_t* own = KRDataGetBytePtr(data->rawPlistData().get());
    // The bytes must now start outside the range from unitBytes up to unitBytes + length, or the
    // list would still depend on the store.
    EXPECT_TRUE(own < unitBytes || own >= unitBytes + length);

    ListRef attached = _QBLazyPropertyList::lazyPropertyListWithDatabase(db.get(), unit);
    // Copied while the original still reads from the store, and never detached itself, so the copy
    // alone has to make it independent.
    copied = ListRef(rz::cast<_QBLazyPropertyList>(attached->copy().get()));
    attachedThenDetached = _QBLazyPropertyList::lazyPropertyListWithDatabase(db.get(), unit);
    // Detached with no lookup or prewarming before it, unlike the first list, so nothing has been
    // decoded when the store goes.
    attachedThenDetached->detach();
  }
  // The store goes and a newer one is mapped in its place.
  ASSERT_NE(writeStore(storePath, dictionary("{ Name = newer; }").get()), 0u);
  OSStatus status = 0;
  // Held until the end of the test, so the new store stays open while the old lists are read.
  kr::Ref<VXStoreRef> newer = kr::adopt(_VXStoreCreateWithPath(storePath.c_str(), &status));
  ASSERT_TRUE(newer) << status;

  // A list still reading from the store's place could now show newer or broken data. The value
  // mapped proves that each has its own bytes.
  for (const ListRef& list : {detached, copied, attachedThenDetached}) {
    EXPECT_TRUE(KREqual(list->objectForKey(KRSTR("Name"), nullptr).get(), KRSTR("mapped")));
    EXPECT_TRUE(KREqual(list->objectForKey(KRSTR("KRBundleIdentifier"), RZClass::string()).get(),
                        KRSTR("com.example.mapped")));
  }

  ListRef plain = _QBLazyPropertyList::lazyPropertyListWithPropertyList(dictionary("{ Name = plain; }").get());
  // detached comes first, so its Name wins over plain. Name is the only key of plain, so the
  // aggregate has two entries: Name and KRBundleIdentifier.
  ListRef aggregate = _QBAggregatePropertyList::initWithLazyPropertyLists(arrayOf({detached.get(), plain.get()}).get());
  kr::Ref<KRArrayRef> lists =
      arrayOf({detached.get(), copied.get(), aggregate.get(), _QBLazyPropertyListGetSharedEmptyPropertyList()});
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(rz::object(lists.get()), true, &error);
  ASSERT_TRUE(archive) << describe(error.get());
  {
    // The stream is closed at the end of its block, which writes out the buffered bytes before the
    // child opens the file.
    std::ofstream file(archivePath, std::ios::binary);
    file << plisttest::bytesOf(archive.get());
  }
  // Starts this same program again; the role variable selects lazyListReader, and the second
  // variable tells it where the archive is.
  qbtest::RoleOutcome outcome = qbtest::runSelf({"QB_TEST_ROLE=lazyListReader", "QB_LAZY_LIST_ARCHIVE=" + archivePath});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
  // Compares the whole output, so the order of the array counts as well. The shared empty list has
  // no Name and shows <NULL>, with 0 entries and not -1, because its dictionary exists.
  EXPECT_EQ(outcome.output,
            "_QBDataBackedPropertyList mapped 2\n"
            "_QBDataBackedPropertyList mapped 2\n"
            "_QBAggregatePropertyList mapped 2\n"
            "_QBEmptyPropertyList <NULL> 0\n");
  std::remove(storePath.c_str());
  std::remove(archivePath.c_str());
}

}  // namespace
