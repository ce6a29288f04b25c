// Install dictionaries collapsed per application, store metadata from
// containers and attributes, its promotion, and deep dictionary copies.
#include "bundlereading/QBStoreMetadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Kelvane/KRData.h"
#include "Log/Sink.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/bundlereading/BundleReadingTestSupport.h"
#include "Support/BundleFixtureValues.h"
#include "bundlereading/QBDictionaryCopies.h"
#include "bundlereading/QBInstallDictionary.h"
#include "filesystem/FSNode.h"

namespace {

using qbtest::parsePlist;
using qbtest::PlistValue;
using qbtest::plistArray;
using qbtest::plistBool;
using qbtest::plistDict;
using qbtest::plistInteger;
using qbtest::plistString;
using qbtest::plistText;

// On failure the streamed text evaluates both arguments a second time, so an argument that calls a
// function runs that function again; pass expressions that can be repeated.
#define EXPECT_PLIST_EQ(actual, expected) \
  EXPECT_TRUE(KREqual((actual), (expected))) << "actual:\n" << plistText(actual) << "expected:\n" << plistText(expected)

// The argument must already be base64 text, since it is placed between the data tags without being
// encoded here.
PlistValue plistData(const char* base64) { return {std::string("<data>") + base64 + "</data>"}; }

// The array is parsed as the value of key "a" because parsePlist hands back a dictionary. The
// returned Ref holds its own reference, so the array outlives the wrapping dictionary, which goes
// away on return.
kr::Ref<KRArrayRef> arrayOf(const PlistValue& array) {
  kr::Ref<KRDictionaryRef> d = parsePlist(plistDict({{"a", array}}));
  return kr::Ref<KRArrayRef>(static_cast<KRArrayRef>(KRDictionaryGetValue(d, KRSTR("a"))));
}

// The cast only changes the static type. It is valid because the second argument to parsePlist
// asks for mutable containers; without it, the promotion test would write into a dictionary not
// made for writing.
kr::Ref<KRMutableDictionaryRef> mutableOf(const PlistValue& value) {
  kr::Ref<KRDictionaryRef> d = parsePlist(value, true);
  return kr::Ref<KRMutableDictionaryRef>(static_cast<KRMutableDictionaryRef>(const_cast<void*>(static_cast<KRTypeRef>(d.get()))));
}

// Puts the type and identifier ahead of the extra entries. The entries are taken by value, so the
// insertion changes only this function's copy.
PlistValue item(const char* identifier, const char* type, qbtest::PlistEntries more = {}) {
  more.insert(more.begin(), {{"ApplicationType", plistString(type)}, {"KRBundleIdentifier", plistString(identifier)}});
  return plistDict(more);
}

TEST(QBInstallDictionaryCollapsing, PlugInsJoinTheirOwners) {
  // Each entry exercises one rule: an ordinary application, a plug-in with a listed owner, a
  // plug-in whose owner "Unknown" is not in the array, a Framework, two items sharing identifier
  // "C", and an element that is no dictionary.
  kr::Ref<KRArrayRef> items = arrayOf(plistArray({
      item("A", "User", {{"v", plistInteger(1)}}),
      item("A.ext", "HookwellPlugin", {{"PluginOwnerBundleID", plistString("A")}}),
      item("lost.ext", "HookwellPlugin", {{"PluginOwnerBundleID", plistString("Unknown")}}),
      item("B", "Framework"),
      item("C", "System"),
      item("C", "VPNPlugin", {{"v", plistInteger(2)}}),
      plistString("not an item"),
  }));
  kr::Ref<KRDictionaryRef> collapsed = _QBGetCollapsedYNDictionaryForAppAndContentsDictionaries(items);
  // A.ext moves under its owner's _QBBundlePlugins, keyed by its own identifier. The ownerless
  // plug-in, the Framework and the string leave no trace. For "C" the later VPNPlugin item, which
  // names no owner, stands at top level in place of the System one, hence v is 2.
  EXPECT_PLIST_EQ(collapsed.get(),
                  parsePlist(plistDict({
                                 {"A", item("A", "User",
                                            {{"v", plistInteger(1)},
                                             {"_QBBundlePlugins",
                                              plistDict({{"A.ext", item("A.ext", "HookwellPlugin",
                                                                        {{"PluginOwnerBundleID", plistString("A")}})}})}})},
                                 {"C", item("C", "VPNPlugin", {{"v", plistInteger(2)}})},
                             }))
                      .get());
  // No input array still has to give a dictionary that can be counted, with nothing in it.
  EXPECT_EQ(KRDictionaryGetCount(_QBGetCollapsedYNDictionaryForAppAndContentsDictionaries(nullptr)), 0);
}

TEST(QBStoreMetadata, PromotionAddsTypedKeysAndNeverReplaces) {
  // Mixes values of the expected type with wrong ones: itemId is a string and DeviceBasedBQL an
  // integer, so neither may reach the target. PurchaserID inside accountInfo is a decoy, as the
  // number to be picked up is ZQPersonID beside it.
  kr::Ref<KRDictionaryRef> metadata = parsePlist(plistDict({
      {"artistName", plistString("Store Artist")},
      {"itemName", plistString("Game")},
      {"itemId", plistString("not a number")},
      {"s", plistInteger(143441)},
      {"DeviceBasedBQL", plistInteger(1)},  // must be a Boolean
      {"scoreloftEnabled", plistBool(true)},
      {"protectedMetadata", plistData("")},
      {"subgenres", plistArray({plistString("puzzle")})},
      {"com.orvane.MelodeckStore.downloadInfo",
       plistDict({{"accountInfo", plistDict({{"PurchaserID", plistString("x")}, {"ZQPersonID", plistInteger(77)}})}})},
      {"rating", plistDict({{"rank", plistInteger(300)}, {"label", plistString("4+")}})},
      {"ignored", plistString("not a store key")},
  }));
  // The target already has an artistName, which must survive although the metadata offers another.
  kr::Ref<KRMutableDictionaryRef> target = mutableOf(plistDict({{"artistName", plistString("Own Artist")}}));
  _QBPromoteMelodeckMetadataKeys(metadata, target);
  // Nested values come out flattened: ZQPersonID 77 arrives as PurchaserID, and rank 300 and label
  // "4+" move from the rating dictionary to the top level, with no rating key left behind.
  EXPECT_PLIST_EQ(target.get(), parsePlist(plistDict({
                                                {"artistName", plistString("Own Artist")},
                                                {"itemName", plistString("Game")},
                                                {"s", plistInteger(143441)},
                                                {"scoreloftEnabled", plistBool(true)},
                                                {"subgenres", plistArray({plistString("puzzle")})},
                                                {"PurchaserID", plistInteger(77)},
                                                {"rank", plistInteger(300)},
                                                {"label", plistString("4+")},
                                            }))
                                    .get());
  // A rating that is not a dictionary ends the promotion; nothing happens
  // without either dictionary.
  kr::Ref<KRMutableDictionaryRef> other = mutableOf(plistDict({}));
  // The target starts empty, so the count of 1 means that one of the two entries was promoted and
  // the other was not.
  _QBPromoteMelodeckMetadataKeys(parsePlist(plistDict({{"rating", plistString("4+")}, {"genre", plistString("g")}})), other);
  EXPECT_EQ(KRDictionaryGetCount(other), 1);
  _QBPromoteMelodeckMetadataKeys(nullptr, other);
  // With no target there is nothing to inspect; the call only has to return.
  _QBPromoteMelodeckMetadataKeys(metadata, nullptr);
  EXPECT_EQ(KRDictionaryGetCount(other), 1);
}

TEST(QBStoreMetadata, FromTheContainer) {
  qbtest::TemporaryFolder container;
  kr::Ref<KRURLRef> url = qbtest::fixtureURL(container.path(), true);
  EXPECT_FALSE(_QBCopyMelodeckMetadataDictionaryForAppContainerURL(nullptr));
  EXPECT_FALSE(_QBCopyMelodeckMetadataDictionaryForAppContainerURL(url));  // no file
  // The cases below rewrite this one path, so each write replaces the content that the previous
  // case read.
  const std::string file = container / "MelodeckMetadata.plist";
  qbtest::writeFixtureFile(file, qbtest::plistDocument(plistArray({plistString("not a dictionary")})));
  EXPECT_FALSE(_QBCopyMelodeckMetadataDictionaryForAppContainerURL(url));
  // Unlike the array before it, which parses but has the wrong root type, this text breaks off
  // inside a key and cannot be parsed at all. Both end in a null result.
  qbtest::writeFixtureFile(file, "<plist><dict><key>broken");
  EXPECT_FALSE(_QBCopyMelodeckMetadataDictionaryForAppContainerURL(url));
  qbtest::writeFixtureFile(file, qbtest::plistDocument(plistDict({{"itemName", plistString("Game")}})));
  EXPECT_PLIST_EQ(_QBCopyMelodeckMetadataDictionaryForAppContainerURL(url).get(),
                  parsePlist(plistDict({{"itemName", plistString("Game")}})).get());
}

TEST(QBStoreMetadata, FromTheBundlesAttribute) {
  qbtest::TemporaryFolder dir;
  const std::string bundle = dir / "App.app";
  // The folder has to exist before the node is made, because the attribute is later written to it
  // through that node.
  std::filesystem::create_directories(bundle);
  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(bundle.c_str(), 0, nullptr);
  ASSERT_TRUE(node);
  const auto setAttribute = [&](const std::string& bytes) {
    kr::Ref<KRDataRef> data = kr::adopt(
        KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<KRIndex>(bytes.size())));
    return node->setExtendedAttribute(data, KRSTR("com.orvane.wickmart.metadata"), 0, nullptr);
  };
  // A wrong root type and undecodable bytes must each log one line, whereas a dictionary whose
  // MelodeckMetadata is a string gives no result and stays silent.
  struct Case {
    const char* name;
    std::string attribute;  // empty: none
    bool found;
    const char* log;  // the start of the one line logged, or none
  } cases[] = {
      {"no attribute", "", false, nullptr},
      {"the store's dictionary",
       qbtest::plistDocument(plistDict({{"MelodeckMetadata", plistDict({{"itemName", plistString("Game")}})}})), true,
       nullptr},
      {"no store dictionary inside", qbtest::plistDocument(plistDict({{"MelodeckMetadata", plistString("x")}})), false,
       nullptr},
      {"not a dictionary", qbtest::plistDocument(plistArray({})), false,
       "com.orvane.wickmart.metadata xattr encoded invalid type: "},
      {"not a property list", "\x01\x02garbage", false, "error decoding MelodeckMetadata xattr: "},
  };
  // The order matters: nothing removes the attribute between rounds, so the case without one has
  // to come first. Each later case overwrites the value of the one before.
  for (const Case& c : cases) {
    // GTEST_SKIP returns from the whole test, so when attributes cannot be written only the first
    // case has been checked.
    if (!c.attribute.empty() && !setAttribute(c.attribute)) GTEST_SKIP() << "no user attributes on this file system";
    // A new sink for each round, created after the attribute is written, keeps earlier lines and
    // those of the write out of the count.
    Log::CaptureSink sink;
    kr::Ref<KRDictionaryRef> metadata = _QBCopyMelodeckMetadataDictionaryFromBundleNodeXattr(node.get());
    EXPECT_EQ(static_cast<bool>(metadata), c.found) << c.name;
    if (metadata) {
      EXPECT_EQ(qbtest::textOf(KRDictionaryGetValue(metadata, KRSTR("itemName"))), "Game");
    }
    // Only lines of the "registration" category count, so logging from other categories cannot
    // upset the expectations.
    std::vector<std::string> lines;
    for (const Log::CaptureSink::Entry& entry : sink.entries())
      if (entry.category == "registration") lines.push_back(entry.text);
    if (c.log) {
      // This has to be an ASSERT, since the next line reads lines[0]. Only the prefix is compared,
      // which leaves the rest of the message free to vary.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_TRUE(lines[0].starts_with(c.log)) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << testing::PrintToString(lines);
    }
  }
}

TEST(QBDictionaryCopies, DeepCopiesShareNoContainer) {
  kr::Ref<KRDictionaryRef> source =
      parsePlist(plistDict({{"inner", plistDict({{"list", plistArray({plistString("a")})}})}, {"n", plistInteger(3)}}));
  kr::Ref<KRMutableDictionaryRef> copy = copyDeepMutableDictionary(source);
  EXPECT_PLIST_EQ(copy.get(), source.get());
  // Casting to the mutable type relies on the copy having made its nested dictionaries mutable
  // too, not just the outermost one.
  KRMutableDictionaryRef inner =
      static_cast<KRMutableDictionaryRef>(const_cast<void*>(KRDictionaryGetValue(copy, KRSTR("inner"))));
  KRDictionarySetValue(inner, KRSTR("added"), kKRBooleanTrue);  // mutable, and only in the copy
  // The source's inner dictionary still holds just "list"; a shallow copy would share it and show
  // 2 entries.
  EXPECT_EQ(KRDictionaryGetCount(static_cast<KRDictionaryRef>(
                KRDictionaryGetValue(source, KRSTR("inner")))),
            1);
  EXPECT_FALSE(copyDeepMutableDictionary(nullptr));

  // The typed getters return null when the stored value has another type, and the number getter
  // also does so for a null dictionary or key. The same "inner" value is found as a dictionary and
  // refused as an array.
  EXPECT_TRUE(KRDictionaryGetValueAsNumber(source, KRSTR("n")));
  EXPECT_FALSE(KRDictionaryGetValueAsNumber(source, KRSTR("inner")));
  EXPECT_FALSE(KRDictionaryGetValueAsNumber(nullptr, KRSTR("n")));
  EXPECT_FALSE(KRDictionaryGetValueAsNumber(source, nullptr));
  EXPECT_TRUE(ZKRDictionaryGetValueOfType(source, KRSTR("inner"), KRDictionaryGetTypeID()));
  EXPECT_FALSE(ZKRDictionaryGetValueOfType(source, KRSTR("inner"), KRArrayGetTypeID()));
}

}  // namespace
