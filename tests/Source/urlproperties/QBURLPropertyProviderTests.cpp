// The file-property provider through the URL layer: the table it registers,
// the callbacks' contract (cache use, errors, setting), captured facts in a
// daemon-role process, the coding of resource values, and the hidden-by-system
// notification translation across processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KROrderedSet.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Ostrabase/RZNotificationCenter.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/settings/QBCapability.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "Source/base/BaseTestSupport.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/urlproperties/DisplayNameTestSupport.h"
#include "Platform/Security/SigningTestSupport.h"
#include "DWQ/DWQ.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "System/Sandbox.h"
#include "Support/RunSelf.h"
#include "base/NotifyToken.h"
#include "filesystem/FSMimic.h"
#include "filesystem/FSMimicPopulator.h"
#include "filesystem/FSNode.h"
#include "settings/QBPrefsCapabilityInfo.h"
#include "urlproperties/QBDisplayNameFactories.h"
#include "urlproperties/QBURLPropertyProvider.h"

using kr::Ref;
using Provider = Quaybell::URLPropertyProvider;

namespace {

// The path is taken as bytes and the directory flag on the caller's word, so a URL can be made for
// an item that doesn't exist. Every call gives a new URL object with no cached values of its own,
// which is why tests call it a second time for a path when they want to see what was stored and
// not what the first object remembers.
Ref<KRURLRef> fileURL(const std::string& path, bool directory = false) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           KRIndex(path.size()), directory));
}

std::string text(KRTypeRef value) {
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return "<none>";
  return std::string(kr::utf8(static_cast<KRStringRef>(value)));
}

std::string debugDescription(const RZError* error) {
  if (!error) return "";
  const kr::Object* value = error->userInfoValue(RZDebugDescriptionErrorKey);
  return text(value);
}

// The outcome of one read. A true ok with a null value is a proper answer, "this item has none",
// so tests check ok and value separately; error is meant to be looked at only when ok is false.
struct Fetched {
  bool ok = false;
  Ref<const kr::Object> value;
  Ref<const RZError> error;
};

// Reads through the public URL call, so the answer may come from the URL's cache or from the
// registered provider. The provider has to be registered first, which the fixture, the roles and
// the tests each do for themselves.
Fetched fetch(KRURLRef url, KRStringRef key) {
  Fetched f;
  KRTypeRef value = nullptr;
  KRErrorRef error = nullptr;
  f.ok = KRURLCopyResourcePropertyForKey(url, key, &value, &error);
  // Both out parameters come back owned by the caller. They start as null, so adopting one that
  // was not filled in simply gives an empty Ref.
  f.value = kr::adopt(rz::object(value));
  f.error = kr::adopt(error);
  return f;
}

// Finds the first entry whose key is equal by content, or null. The pointer leads into the
// provider's own table rather than to a copy, and is what copyValues and setValues take as an
// opaque entry, one for each key.
const Provider::FileProperty* entryFor(KRStringRef key) {
  for (const auto& entry : Provider::getPropertyTable())
    if (KREqual(entry.key, key)) return &entry;
  return nullptr;
}

// Gives each test its own temporary folder and a registered provider. Items live in the "items"
// subfolder, which leaves the root free for other files such as the archive written by the
// captured-facts test.
class URLProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    _QBRegisterFilePropertyProvider();
    folder_ = root_.path() + "/items";
    std::filesystem::create_directories(folder_);
  }
  // The unnamed stream is closed at the end of its statement, so the contents are on disk before
  // the path is returned and a URL is made from it.
  std::string make(const std::string& name, const std::string& contents = "x") {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << contents;
    return path;
  }
  qbtest::TemporaryFolder root_;
  std::string folder_;
};

}  // namespace

// ---- The table --------------------------------------------------------------------------

TEST(URLPropertyTable, HoldsTheFixedKeysThenTwoPerCapability) {
  const auto& table = Provider::getPropertyTable();
  // Indexes 0 to 41 hold the fixed keys and 42 to 55 the capability entries: 42 + 14 = 56. The
  // next test splits the table at the same 42, so a new fixed key moves that bound, this count and
  // the indexes after it.
  ASSERT_EQ(table.size(), 56u);
  struct Case {
    size_t index;
    KRStringRef key;
  } cases[] = {
      {0, kKRURLIsPackageKey},
      {7, kKRURLLocalizedNameKey},
      {18, _kQBURLBindingKey},
      {41, _kQBURLCanSetApplicationPrefersGenericFullScreenCompatibilityKey},
      {42, _kKRURLDozeguardIsDisabledKey},
      {43, _kKRURLCanSetDozeguardIsDisabledKey},
      {44, _kKRURLApplicationPrefersExternalGPUKey},
      {55, _kQBURLCanSetApplicationShouldBeHiddenBySystemPreferenceKey},
  };
  for (const Case& c : cases) EXPECT_TRUE(KREqual(table[c.index].key, c.key)) << "entry " << c.index << ": " << text(table[c.index].key);
  // The text of this key differs from the name of its constant, so anything that looks it up by
  // text must use this spelling.
  EXPECT_EQ(text(_kQBURLBindingKey), "_RZURLBindingKey");

  // Every entry has a preparer, and each key appears once.
  std::set<std::string> keys;
  for (const auto& entry : table) {
    EXPECT_NE(entry.prepare, nullptr) << text(entry.key);
    // insert reports false for a key already in the set. Uniqueness matters because a search from
    // the front, like entryFor, would never reach the second entry of a pair.
    EXPECT_TRUE(keys.insert(text(entry.key)).second) << "twice: " << text(entry.key);
    // The count and the list go together: an entry without dependencies has a null list, and one
    // with a list has a count above zero.
    EXPECT_EQ(entry.dependencyCount > 0, entry.dependencyKeys != nullptr);
  }
}

TEST(URLPropertyTable, OptionsSettersAndDependencies) {
  const auto& table = Provider::getPropertyTable();
  const std::set<std::string> withOptions = {text(kKRURLIsPackageKey),          text(kKRURLLocalizedNameKey),
                                             text(kKRURLTypeIdentifierKey),     text(_kKRURLContentTypeKey),
                                             text(kKRURLLocalizedTypeDescriptionKey), text(RZURLEffectiveIconKey),
                                             text(RZURLLabelColorKey),          text(kKRURLLocalizedLabelKey)};
  std::set<std::string> seenOptions;
  size_t fixedSetters = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].options == 1) seenOptions.insert(text(table[i].key));
    if (i < 42 && table[i].set) ++fixedSetters;
  }
  // Comparing whole sets catches a key that lost its option as well as one that gained it
  // unexpectedly.
  EXPECT_EQ(seenOptions, withOptions);
  EXPECT_EQ(fixedSetters, 10u);

  // Capability entries: value keys take a setter, can-set keys none; the two
  // full-screen capabilities without a can-set key add one entry each.
  for (size_t i = 42; i < table.size(); ++i) {
    // A row is found from either of a capability's keys, so the value key and the can-set key lead
    // to the same row. Only the key that equals the row's value key may have a setter: for the
    // external GPU capability that is _kKRURLApplicationPrefersExternalGPUKey, and its can-set key
    // must have none.
    const auto* row = Quaybell::PrefsCapabilityInfo::GetForURLProperty(table[i].key);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(table[i].set != nullptr, KREqual(row->urlValuePropertyKey(), table[i].key)) << text(table[i].key);
  }
  // The Dozeguard capability is answered under the URL layer's names only.
  EXPECT_EQ(entryFor(_kKRURLApplicationNapIsDisabledKey), nullptr);
  EXPECT_EQ(entryFor(_kKRURLCanSetApplicationNapIsDisabledKey), nullptr);
  ASSERT_NE(entryFor(_kKRURLCanSetDozeguardIsDisabledKey), nullptr);
  EXPECT_EQ(entryFor(_kKRURLCanSetDozeguardIsDisabledKey)->set, nullptr);
  // Two different capabilities share one preparer. The preparer is handed the key it is asked for,
  // so a change made for one capability in that function reaches the others that use it.
  EXPECT_EQ(entryFor(_kKRURLDozeguardIsDisabledKey)->prepare, entryFor(_kKRURLApplicationPrefersExternalGPUKey)->prepare);
  EXPECT_EQ(entryFor(_kKRURLCanSetApplicationPrefersExternalGPUKey)->set, nullptr);

  const auto* package = entryFor(kKRURLIsPackageKey);
  const auto* application = entryFor(kKRURLIsApplicationKey);
  ASSERT_EQ(package->dependencyCount, 11);
  ASSERT_EQ(application->dependencyCount, 11);
  // The two lists agree, in order, on entries 0 to 9 and differ only in the eleventh, at index 10.
  // A dependency added to one list ahead of that position breaks this comparison.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(KREqual(package->dependencyKeys[i], application->dependencyKeys[i]));
  EXPECT_TRUE(KREqual(package->dependencyKeys[10], kKRURLHasHiddenExtensionKey));
  EXPECT_TRUE(KREqual(application->dependencyKeys[10], kKRURLCanonicalPathKey));
}

// ---- The callbacks -------------------------------------------------------------------------

TEST_F(URLProperties, CopyingStopsAtTheFirstKeyWithoutAValue) {
  Ref<KRURLRef> url = fileURL(make("a.txt"));
  // This read comes first for two reasons: it leaves a none for the effective icon in the cache,
  // and it makes sure that the URL has a cache to take hold of on the next line.
  ASSERT_TRUE(fetch(url.get(), kKRURLEffectiveIconKey).ok);  // computed: none, cached
  _KRURLFileCacheRef cache = __KRURLResourceInfoPtr(url.get());
  ASSERT_NE(cache, nullptr);
  // The planted text is not the file's real name, a.txt, so finding "cached" in the result proves
  // that the value was taken from the cache and not computed.
  _KRURLFileCacheSetPropertyValueForKey(cache, kKRURLLocalizedNameKey, KRSTR("cached"));

  // Entries, keys and values are parallel arrays: index i of each belongs to the same property.
  const void* entries[] = {entryFor(kKRURLLocalizedNameKey), entryFor(kKRURLEffectiveIconKey),
                           entryFor(_kKRURLTypeBindingKey)};
  const KRStringRef keys[] = {kKRURLLocalizedNameKey, kKRURLEffectiveIconKey, _kKRURLTypeBindingKey};
  // The middle slot starts with a string so that a null found there afterwards must have been
  // written by the call. Had it started as null, a slot that was skipped would look the same as a
  // none that was filled in.
  KRTypeRef values[3] = {nullptr, KRSTR("untouched"), nullptr};
  EXPECT_TRUE(Provider::copyValues(url.get(), cache, keys, values, entries, 0, nullptr));
  // Traced through: index 0 finds "cached" and is filled, index 1 finds the cached none, stores
  // null and ends the copying with false. A false result therefore doesn't mean that the array is
  // empty, and the caller still owns what was filled in before the stop.
  EXPECT_FALSE(Provider::copyValues(url.get(), cache, keys, values, entries, 3, nullptr));
  EXPECT_EQ(text(values[0]), "cached");  // filled and retained for the caller
  EXPECT_EQ(values[1], nullptr);         // a cached none is a valid answer
  // The copied value belongs to the caller even though the call as a whole returned false.
  KRRelease(values[0]);
}

TEST_F(URLProperties, ValuesOfItemsWithoutIconsOrLabels) {
  Ref<KRURLRef> url = fileURL(make("report.pdf"));
  struct Case {
    KRStringRef key;
    bool ok;
    int64_t code;  // of the error when not ok
  } cases[] = {
      {kKRURLEffectiveIconKey, true, 0},
      {RZURLEffectiveIconKey, true, 0},
      {_kQBURLBindingKey, true, 0},
      {_kKRURLTypeBindingKey, true, 0},
      {_kKRURLEffectiveIconFlattenedReferenceDataKey, true, 0},
      {RZURLLabelColorKey, true, 0},  // label 0: no colour, no name
      {kKRURLLocalizedLabelKey, true, 0},
      {_kKRURLEffectiveIconImageDataKey, false, -2582},
  };
  // One URL serves all the cases, so later keys may find values that earlier ones left in its
  // cache. Apart from the image data, each of these keys must succeed with a null value; only the
  // image data treats the lack of an icon as an error.
  for (const Case& c : cases) {
    Fetched f = fetch(url.get(), c.key);
    EXPECT_EQ(f.ok, c.ok) << text(c.key);
    if (c.ok) {
      EXPECT_EQ(f.value, nullptr) << text(c.key);
    } else {
      ASSERT_NE(f.error, nullptr);
      EXPECT_EQ(f.error->code(), c.code) << text(c.key);
      EXPECT_TRUE(f.error->hasDomain(RZOSStatusErrorDomain));
    }
  }
}

TEST_F(URLProperties, NamesOfAPlainFile) {
  Ref<KRURLRef> url = fileURL(make("notes.txt"));
  Fetched components = fetch(url.get(), _kKRURLLocalizedNameComponentsKey);
  ASSERT_TRUE(components.ok) << (components.error ? text(components.error->localizedDescription().get()) : "");
  // This check has to come before the cast, which goes through void and does no checking of its
  // own, and before the count is read from the array.
  ASSERT_NE(components.value, nullptr);
  KRArrayRef parts = static_cast<KRArrayRef>(static_cast<const void*>(components.value.get()));
  // The name is split at its extension and the dot belongs to neither part: "notes.txt" gives
  // "notes" and "txt".
  ASSERT_EQ(KRArrayGetCount(parts), 2);
  EXPECT_EQ(text(KRArrayGetValueAtIndex(parts, 0)), "notes");
  EXPECT_EQ(text(KRArrayGetValueAtIndex(parts, 1)), "txt");

  Fetched name = fetch(url.get(), kKRURLLocalizedNameKey);
  ASSERT_TRUE(name.ok);
  EXPECT_EQ(text(name.value.get()), "notes.txt");
  // Its localized name equals its name, so it has no distinct one.
  Fetched distinct = fetch(url.get(), _kKRURLDistinctLocalizedNameKey);
  ASSERT_TRUE(distinct.ok);
  EXPECT_EQ(distinct.value, nullptr);
}

TEST_F(URLProperties, ApplicationKeysOfADocument) {
  Ref<KRURLRef> url = fileURL(make("letter.txt"));
  // Not an application: answered without a database, and its capability
  // values, architectures and the can-set key are none.
  Fetched application = fetch(url.get(), kKRURLIsApplicationKey);
  ASSERT_TRUE(application.ok);
  // Comparing pointers is enough here because the answer is expected to be the shared false
  // constant itself.
  EXPECT_EQ(application.value.get(), rz::object(kKRBooleanFalse));
  for (KRStringRef key : {_kKRURLApplicationPrefersExternalGPUKey, _kKRURLCanSetApplicationPrefersExternalGPUKey,
                          _kKRURLApplicationArchitecturesKey, _kKRURLArchitecturesValidOnCurrentSystemKey,
                          _kQBURLCanSetApplicationPrefersGenericFullScreenCompatibilityKey}) {
    Fetched f = fetch(url.get(), key);
    EXPECT_TRUE(f.ok) << text(key);
    EXPECT_EQ(f.value, nullptr) << text(key);
  }
  // Setting a capability value of a document succeeds and stores nothing.
  KRErrorRef error = nullptr;
  EXPECT_TRUE(KRURLSetResourcePropertyForKey(url.get(), _kKRURLApplicationPrefersExternalGPUKey, kKRBooleanTrue,
                                             &error));
  // A fresh URL object has none of the first one's cached values, so this read shows whether the
  // set call stored anything for the file and not what the old object remembers.
  Ref<KRURLRef> again = fileURL(folder_ + "/letter.txt");
  Fetched after = fetch(again.get(), _kKRURLApplicationPrefersExternalGPUKey);
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(after.value, nullptr);
}

TEST_F(URLProperties, AFailureWithoutAnErrorIsReportedAsUnknown) {
  // A capability value of an item that cannot be reached fails without an
  // error of its own; the caller gets OSStatus -10810 as it is.
  Ref<KRURLRef> url = fileURL(folder_ + "/missing.app", true);
  // The folder was created but missing.app never was, so this is a failure to reach the item. That
  // differs from the document in the test above, which can be reached, is no application and so
  // answers with a successful none.
  Fetched f = fetch(url.get(), _kKRURLApplicationPrefersExternalGPUKey);
  EXPECT_FALSE(f.ok);
  ASSERT_NE(f.error, nullptr);
  EXPECT_TRUE(f.error->hasDomain(RZOSStatusErrorDomain));
  EXPECT_EQ(f.error->code(), -10810);
  // Nothing was cached for it: asking again computes again and fails again.
  EXPECT_FALSE(fetch(url.get(), _kKRURLApplicationPrefersExternalGPUKey).ok);
}

TEST(URLPropertyErrors, NormalisationTable) {
  // Only the URL object is needed: whether an error is rewritten depends on whether a URL is given
  // and, as the cases show, on the error's domain.
  Ref<KRURLRef> url = fileURL("/tmp/x.txt");
  Ref<const RZError> mochrel = RZError::errorWithDomain(RZMochrelErrorDomain, 4, "kept");
  struct Case {
    const char* name;
    Ref<const RZError> given;
    bool isSet;
    bool same;  // the very error comes back
  } cases[] = {
      {"none", nullptr, false, false},
      {"general domain", mochrel, false, true},
      {"OSStatus read", RZError::errorWithDomain(RZOSStatusErrorDomain, -50, "x"), false, false},
      {"POSIX write", RZError::errorWithDomain(RZPOSIXErrorDomain, 5, "x"), true, false},
  };
  for (Case& c : cases) {
    // normalizeError replaces the reference in place, so it works on a copy. The case keeps the
    // original alive meanwhile, which makes the pointer comparisons below meaningful: the old
    // address can't be reused for a new error.
    Ref<const RZError> error = c.given;
    Provider::normalizeError(url.get(), c.isSet, &error);
    ASSERT_NE(error, nullptr) << c.name;
    if (!c.given) {
      EXPECT_TRUE(error->hasDomain(RZOSStatusErrorDomain)) << c.name;
      EXPECT_EQ(error->code(), -10810) << c.name;
    } else if (c.same) {
      EXPECT_EQ(error.get(), c.given.get()) << c.name;
    } else {
      // The URL layer's standard form, carrying the error's domain and code.
      EXPECT_NE(error.get(), c.given.get()) << c.name;
      EXPECT_TRUE(KREqual(error->domain(), c.given->domain())) << c.name;
      EXPECT_EQ(error->code(), c.given->code()) << c.name;
    }
  }
  // Without a URL nothing is touched.
  Ref<const RZError> untouched;
  // With a URL, the same empty error would have become OSStatus -10810, as in the first case of
  // the table; without one it stays empty.
  Provider::normalizeError(nullptr, false, &untouched);
  EXPECT_EQ(untouched, nullptr);
}

TEST_F(URLProperties, SettingWithoutANodeFailsWithTheNodeError) {
  // A URL that no node can be made for: nothing is set, and the caller is
  // told so instead of hearing of a success.
  Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.invalid/a"), nullptr));
  ASSERT_NE(web, nullptr);
  // A single entry is enough, and its value is the null object, not a null pointer. The two differ
  // for a setter: a null pointer is the none that the next test sets.
  const void* entries[] = {entryFor(kKRURLQuarantinePropertiesKey)};
  const KRStringRef keys[] = {kKRURLQuarantinePropertiesKey};
  const KRTypeRef values[] = {kKRNull};
  KRErrorRef error = nullptr;
  // The cache argument is null and the call must still return false with an error. Returning true
  // here would tell the caller that a value was written when there was no node to write it to.
  EXPECT_FALSE(Provider::setValues(web.get(), nullptr, keys, values, entries, 1, nullptr, &error));
  Ref<const RZError> owned = kr::adopt(error);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->code(), -50);
}

TEST_F(URLProperties, SettingNoneDropsTheCachedValue) {
  Ref<KRURLRef> url = fileURL(make("b.txt"));
  ASSERT_TRUE(fetch(url.get(), kKRURLLocalizedNameKey).ok);
  _KRURLFileCacheRef cache = __KRURLResourceInfoPtr(url.get());
  KRTypeRef value = nullptr;
  // The get call only lends its value, so nothing is released here, unlike the values handed out
  // by the copy calls.
  ASSERT_TRUE(_KRURLFileCacheGetPropertyValueForKey(cache, kKRURLLocalizedNameKey, &value));

  // A key without a setter, set to none: accepted, and its value dropped.
  const void* entries[] = {entryFor(kKRURLLocalizedNameKey), entryFor(kKRURLEffectiveIconKey)};
  const KRStringRef keys[] = {kKRURLLocalizedNameKey, kKRURLEffectiveIconKey};
  const KRTypeRef values[] = {nullptr, nullptr};
  // A value is planted under the binding key so that the check below can tell a stored none from a
  // key that was left alone: untouched, it would still read "binding".
  _KRURLFileCacheSetPropertyValueForKey(cache, _kQBURLBindingKey, KRSTR("binding"));
  KRErrorRef error = nullptr;
  EXPECT_TRUE(Provider::setValues(url.get(), cache, keys, values, entries, 2, nullptr, &error));
  // Two outcomes must be kept apart. The name is dropped, so its lookup returns false and the next
  // read computes it again; the binding is kept as a none, so its lookup returns true with a null
  // value.
  EXPECT_FALSE(_KRURLFileCacheGetPropertyValueForKey(cache, kKRURLLocalizedNameKey, &value));
  // An effective icon set to none stores none for the binding.
  ASSERT_TRUE(_KRURLFileCacheGetPropertyValueForKey(cache, _kQBURLBindingKey, &value));
  EXPECT_EQ(value, nullptr);
}

TEST_F(URLProperties, SettingValuesOfTheWrongKind) {
  Ref<KRURLRef> url = fileURL(make("c.txt"));
  // The array is a temporary that lives until the end of this statement, long enough for the
  // number to be made from its pointer.
  Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, std::array<int32_t, 1>{3}.data()));
  struct Case {
    KRStringRef key;
    KRTypeRef value;
    int64_t code;
    const char* description;
  } cases[] = {
      {_kKRURLStrongBindingKey, KRSTR("/Applications/Editor.app"), -50, "value"},
      {kKRURLQuarantinePropertiesKey, number.get(), -50, "value"},
      {kKRURLQuarantinePropertiesKey, KRSTR("quarantined"), -50, "value"},
  };
  for (const Case& c : cases) {
    KRErrorRef error = nullptr;
    // The cases share one URL, which works because each set is refused. Two of them give the
    // quarantine key a number and then a string, so both kinds have to be turned away with the
    // same code, -50.
    EXPECT_FALSE(KRURLSetResourcePropertyForKey(url.get(), c.key, c.value, &error)) << text(c.key);
    Ref<const RZError> owned = kr::adopt(error);
    ASSERT_NE(owned, nullptr) << text(c.key);
    EXPECT_EQ(owned->code(), c.code) << text(c.key);
    EXPECT_TRUE(owned->hasDomain(RZOSStatusErrorDomain)) << text(c.key);
  }
}

TEST_F(URLProperties, IsPackageSetsOnlyTheFolderBit) {
  const std::string folder = folder_ + "/Bundle.thing";
  std::filesystem::create_directories(folder);
  const std::string file = make("plain.txt");
  Ref<KRURLRef> folderURL = fileURL(folder, true);
  Ref<KRURLRef> fileURLRef = fileURL(file);
  // The error variable is shared by both set calls. The first must succeed for the test to go on,
  // so an error found after the second belongs to the second.
  KRErrorRef error = nullptr;
  // A regular file: success, nothing written.
  ASSERT_TRUE(KRURLSetResourcePropertyForKey(fileURLRef.get(), kKRURLIsPackageKey, kKRBooleanTrue, &error));
  Fetched fileInfo = fetch(fileURLRef.get(), _kKRURLPathwickInfoKey);
  ASSERT_TRUE(fileInfo.ok);
  // A folder: bit 0x2000 of the flags word at byte 8.
  if (!KRURLSetResourcePropertyForKey(folderURL.get(), kKRURLIsPackageKey, kKRBooleanTrue, &error)) {
    // Taking ownership of the error here releases it on the way out through the skip.
    Ref<const RZError> owned = kr::adopt(error);
    GTEST_SKIP() << "the file system refuses extended attributes";
  }
  // The flags are read back through a new URL so that they come from the folder itself and not
  // from values cached while setting them.
  Ref<KRURLRef> fresh = fileURL(folder, true);
  Fetched info = fetch(fresh.get(), _kKRURLPathwickInfoKey);
  ASSERT_TRUE(info.ok);
  ASSERT_NE(info.value, nullptr);
  KRDataRef data = static_cast<KRDataRef>(static_cast<const void*>(info.value.get()));
  ASSERT_EQ(KRDataGetLength(data), 32);
  uint16_t flags = 0;
  // Copying the two bytes avoids an unaligned read and takes them in the machine's own byte order:
  // on a little-endian machine 0x2000 means that byte 8 is 0x00 and byte 9 is 0x20.
  std::memcpy(&flags, KRDataGetBytePtr(data) + 8, 2);
  EXPECT_EQ(flags, 0x2000);
  // The other 30 of the 32 bytes must still be zero, which shows that setting the package bit left
  // nothing else in the record.
  for (KRIndex i = 0; i < 32; ++i) {
    if (i != 8 && i != 9) {
      EXPECT_EQ(KRDataGetBytePtr(data)[i], 0) << "byte " << i;
    }
  }
}

// ---- Captured facts in the daemon --------------------------------------------------------------

QB_TEST_ROLE_MAIN(mimicDaemon) {
  // Runs in a child process that never goes through the fixture, so it takes on the daemon role
  // and registers the provider by itself. It reports only through its output and its exit status,
  // where 2 means that the archive could not be decoded.
  QBDBExecutionContext* daemon = dbprocess::becomeDaemon();
  _QBRegisterFilePropertyProvider();
  // Both variables must be set by whoever starts this role, since neither is checked and the item
  // path is turned into a std::string, which may not be built from null.
  const char* archivePath = std::getenv("QB_MIMIC_ARCHIVE");
  const char* itemPath = std::getenv("QB_MIMIC_ITEM");
  std::ifstream in(archivePath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  Ref<const kr::Object> mimic = RZKeyedUnarchiver::unarchivedObjectOfClass(FSMimic::staticClass(), data.get(), nullptr);
  if (!mimic) return 2;
  Ref<KRURLRef> url = fileURL(itemPath);
  // The role runs before this program's globals are made: keys by their text.
  KRURLSetTemporaryResourcePropertyForKey(url.get(), KRSTR("_QBMimicKey"), mimic.get());
  // Requests reach the daemon's engine inside its execution context.
  daemon->syncWrite([&](QBDBExecutionContext*, const RZError*) {
  Fetched name = fetch(url.get(), kKRURLLocalizedNameKey);
  qbtest::say("name " + (name.ok ? text(name.value.get()) : "failed") + "\n");
  Fetched components = fetch(url.get(), _kKRURLLocalizedNameComponentsKey);
  qbtest::say(std::string("components ") + (components.ok && components.value ? "yes" : "no") + "\n");
  Fetched refused = fetch(url.get(), _kKRURLDistinctLocalizedNameKey);
  // A read that succeeds prints 0, so the parent, which looks for -50, notices a key that answered
  // when it should have refused.
  qbtest::say("refused " + std::to_string(refused.ok ? 0 : refused.error->code()) + "\n");
  Fetched quarantine = fetch(url.get(), kKRURLQuarantinePropertiesKey);
  qbtest::say("quarantine " + std::to_string(quarantine.ok ? 0 : quarantine.error->code()) + "\n");
  });
  return 0;
}

TEST_F(URLProperties, ADaemonAnswersFromAClientsCapturedFactsWithoutTheItem) {
  const std::string item = make("Quarterly Report.txt");
  // The client captures what the name needs and archives it.
  Ref<FSNode> node = FSNode::nodeWithURL(fileURL(item).get(), 0, nullptr);
  ASSERT_NE(node, nullptr);
  Ref<FSMimicPopulator> populator = FSMimicPopulator::initWithNode(node.get());
  ASSERT_TRUE(Quaybell::displaynames::prepareMimicWithPopulator(populator.get(), nullptr));
  Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(populator->mimic(), true, nullptr);
  ASSERT_NE(archive, nullptr);
  const std::string archivePath = root_.path() + "/mimic.archive";
  // The stream is a temporary, so the archive is flushed and closed before the child is started
  // and opens it. Binary mode on both sides keeps the bytes as they are.
  std::ofstream(archivePath, std::ios::binary)
      .write(reinterpret_cast<const char*>(KRDataGetBytePtr(archive.get())), KRDataGetLength(archive.get()));
  // The item is gone before the daemon looks: whatever it answers comes from
  // the captured facts, not from the file system.
  std::filesystem::remove(item);

  qbtest::RoleOutcome outcome =
      qbtest::runSelf({"QB_TEST_ROLE=mimicDaemon", "QB_ROOT=" + root_.path(), "QB_MIMIC_ARCHIVE=" + archivePath,
                       "QB_MIMIC_ITEM=" + item});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
  // The name and its components can be answered from the captured facts, while the distinct name
  // and the quarantine properties need the item itself and refuse with -50. Each line is searched
  // for separately, so other output from the child doesn't disturb the test.
  EXPECT_NE(outcome.output.find("name Quarterly Report.txt\n"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("components yes\n"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("refused -50\n"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("quarantine -50\n"), std::string::npos) << outcome.output;
  // Shows that the daemon did not bring the file back while answering.
  EXPECT_FALSE(std::filesystem::exists(item));
}

TEST(URLPropertyMimics, KeysThatNeedTheItemRefuseCapturedFacts) {
  Ref<FSMimic> mimic = displaynametest::mimicNamed(u"Report.txt");
  _QBRegisterFilePropertyProvider();
  const KRStringRef keys[] = {_kKRURLDistinctLocalizedNameKey,
                              _kKRURLLocalizedNameDictionaryKey,
                              _kKRURLLocalizedTypeDescriptionDictionaryKey,
                              _kQBURLBindingKey,
                              RZURLEffectiveIconKey,
                              _kKRURLEffectiveIconImageDataKey,
                              _kKRURLEffectiveIconFlattenedReferenceDataKey,
                              RZURLLabelColorKey,
                              kKRURLLocalizedLabelKey,
                              _kKRURLTypeBindingKey,
                              kKRURLVolumeLocalizedNameKey,
                              kKRURLQuarantinePropertiesKey,
                              _kKRURLVolumeQuarantinePropertiesKey,
                              _kKRURLCanSetStrongBindingKey,
                              _kKRURLStrongBindingKey,
                              _kKRURLApplicationCategoriesKey,
                              _kKRURLApplicationArchitecturesKey,
                              _kKRURLApplicationFleetwardPolicyKey,
                              _kQBURLApplicationPrefersGenericFullScreenCompatibilityKey,
                              _kKRURLApplicationPrefersExternalGPUKey,
                              _kKRURLCanSetApplicationPrefersExternalGPUKey};
  Ref<KRURLRef> url = fileURL("/tmp/fixture/Report.txt");
  KRTypeRef ignored = nullptr;
  (void)_KRURLCopyResourcePropertyForKeyFromCache(url.get(), kKRURLNameKey, &ignored);
  for (KRStringRef key : keys) {
    const Provider::FileProperty* entry = entryFor(key);
    ASSERT_NE(entry, nullptr) << text(key);
    // A new context for each key, so that the check at the end of the loop speaks of this key
    // alone: an earlier key that had opened the database can't affect it.
    Quaybell::Database::Context context;
    Provider::State state;
    Ref<const RZError> error;
    // The preparer is called straight from the table with the captured facts, past the URL layer
    // and its cache. The error seen is therefore the preparer's own, before it could be
    // normalised.
    EXPECT_FALSE(entry->prepare(context, mimic.get(), nullptr, key, state, &error)) << text(key);
    ASSERT_NE(error, nullptr) << text(key);
    EXPECT_EQ(error->code(), -50) << text(key);
    EXPECT_EQ(debugDescription(error.get()), "can't provide with mimic") << text(key);
    // The refusal has to come before any database work, so the context must still be without one
    // after the call.
    EXPECT_EQ(context.current(), nullptr) << text(key) << " opened the database";
  }
}

// ---- Coding of resource values -----------------------------------------------------------------

namespace {

// A stand-in for the platform type class: type objects that travel as
// records unless they say not to.
class FakeType final : public RZObject {
 public:
  // The class is registered at the first call and not at program start.
  // WithoutTheTypeClassNothingIsSwapped relies on this: it expects to find no type class, and the
  // calls to this function are made only inside the child process of the last coding test.
  static const RZClass* typeClass() {
    static const RZClass* cls = RZClass::registerObjectClass("JWType", RZObject::staticClass(), nullptr, false);
    return cls;
  }
  // The returned Ref takes over the reference that comes with new, so the object is not retained a
  // second time.
  static Ref<FakeType> make(KRStringRef identifier, bool travelsAsRecord) {
    auto* t = new FakeType();
    t->identifier = Ref<KRStringRef>(identifier);
    t->travelsAsRecord = travelsAsRecord;
    return Ref<FakeType>::adopt(t);
  }
  const RZClass* rzClass() const noexcept override { return typeClass(); }
  Ref<KRStringRef> identifier;
  bool travelsAsRecord = true;
};

// Hooks the fake class into the coder. It has to run before anything in the process asks for the
// type class, because the answer to the first lookup is kept.
void registerFakeTypeClass() {
  _QBJWTypeClassMessages messages;
  // The callbacks cast without checking, so they may be handed FakeType objects only. A false
  // answer here keeps the object itself in the dictionary instead of a record.
  messages.shouldURLPropertyProviderEncodeTypeRecord = [](const kr::Object* type) {
    return static_cast<const FakeType*>(type)->travelsAsRecord;
  };
  // Encoding and decoding are a pair: a type becomes a record with the same identifier, and the
  // callback below makes a new type from that identifier. The object that comes back is a
  // different one, which is why the test compares class and identifier and not pointers.
  messages.typeRecord = [](const kr::Object* type) {
    return JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(static_cast<const FakeType*>(type)->identifier);
  };
  messages.typeForURLPropertyProviderWithTypeRecord = [](const JWTypeRecord* record) {
    // The Ref from make ends with this statement, so the result is built as a Ref of its own that
    // keeps the object alive for the caller.
    return Ref<const kr::Object>(FakeType::make(record->identifier().get(), true).get());
  };
  // Answers none for every identifier, so a type found after decoding can only have been made from
  // its record.
  messages.constantTypeForURLPropertyProviderWithIdentifier = [](KRStringRef) { return Ref<const kr::Object>(); };
  _QBRegisterJWTypeClassMessages(FakeType::typeClass(), messages);
}

// Collects the pairs in a mutable dictionary and hands out an immutable copy; the mutable one is
// released when the function returns.
Ref<KRDictionaryRef> dictionary(std::initializer_list<std::pair<KRStringRef, const kr::Object*>> entries) {
  Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : entries) KRDictionarySetValue(d.get(), key, value);
  return kr::adopt(KRDictionaryCreateCopy(nullptr, d.get()));
}

}  // namespace

TEST(URLPropertyCoding, WithoutTheTypeClassNothingIsSwapped) {
  // The lookup is made while no type class is registered, and its answer holds for the rest of the
  // process. A test that registered one earlier in the same process would break this expectation.
  EXPECT_EQ(_QBGetJWTypeClass(), nullptr);
  Ref<KRSetRef> classes = kr::adopt(_QBGetURLPropertyClasses());
  EXPECT_TRUE(KRSetContainsValue(classes.get(), JWTypeRecord::staticClass()));
  EXPECT_TRUE(KRSetContainsValue(classes.get(), RZClass::url()));
  EXPECT_EQ(KRSetGetCount(classes.get()), 10);  // six property-list classes, set, URL, UUID, type record

  Ref<JWTypeRecord> record = JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(KRSTR("com.example.x"));
  Ref<KRDictionaryRef> plain = dictionary({{kKRURLNameKey, rz::object(KRSTR("a"))}});
  Ref<KRDictionaryRef> typed = dictionary({{_kKRURLContentTypeKey, record.get()}});
  // One dictionary has no content type and the other carries a record. Without a type class
  // neither is changed by the round trip, so the record comes back as a record.
  for (KRDictionaryRef d : {plain.get(), typed.get()}) {
    Ref<KRDictionaryRef> encoded = kr::adopt(_QBEncodeURLPropertyDictionary(d));
    Ref<KRDictionaryRef> decoded = kr::adopt(_QBDecodeURLPropertyDictionary(encoded.get()));
    EXPECT_TRUE(KREqual(decoded.get(), d));
  }
  // With nothing to convert, the encoder returns the very dictionary it was given. The result is
  // still owned by the caller and is adopted like a new one, so callers needn't tell the two cases
  // apart.
  Ref<KRDictionaryRef> same = kr::adopt(_QBEncodeURLPropertyDictionary(plain.get()));
  EXPECT_EQ(same.get(), plain.get());
}

TEST(URLPropertyCoding, MimicsDecodeOnlyTheResourceValueClasses) {
  // Each value goes into a new mimic under the same content type key, so the class of the value is
  // the only thing that differs between the two calls below.
  auto roundTrip = [](const kr::Object* value) {
    Ref<FSMimic> mimic = displaynametest::mimicNamed(u"Report.txt");
    mimic->setResourceValue(value, _kKRURLContentTypeKey);
    Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(mimic.get(), true, nullptr);
    // The lambda returns null both when archiving and when decoding fails. This check separates
    // the two, so the null expected at the end of the test must come from the decoder refusing.
    EXPECT_NE(archive, nullptr) << "the value could not be archived at all";
    return archive ? RZKeyedUnarchiver::unarchivedObjectOfClass(FSMimic::staticClass(), archive.get(), nullptr)
                   : Ref<const kr::Object>();
  };
  // A type record travels (and, without a type class, stays a record).
  Ref<JWTypeRecord> record = JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(KRSTR("com.example.x"));
  Ref<const kr::Object> decoded = roundTrip(record.get());
  const FSMimic* mimic = rz::cast<FSMimic>(decoded.get());
  // The cast gives null for a null object as well as for one of another class, so this one check
  // covers both a failed decode and a wrong result.
  ASSERT_NE(mimic, nullptr);
  Ref<const kr::Object> value;
  ASSERT_TRUE(mimic->getResourceValue(&value, _kKRURLContentTypeKey, 0, nullptr));
  const auto* back = rz::cast<JWTypeRecord>(value.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(text(back->identifier().get()), "com.example.x");
  // A value of another class refuses the whole archive.
  const void* items[] = {KRSTR("a")};
  // An ordered set is an object that archives well enough but isn't among the classes allowed for
  // resource values, which makes it a fitting value to be refused.
  Ref<KROrderedSetRef> ordered = kr::adopt(KROrderedSetCreate(nullptr, items, 1, &kKRTypeSetCallBacks));
  EXPECT_EQ(roundTrip(rz::object(ordered.get())), nullptr);
}

TEST(URLPropertyCoding, TypeObjectsTravelAsRecords) {
  // The type class is looked up once per process, and a forked child would
  // inherit the answer the tests before it got: the registration needs a
  // process that has not looked yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations that fail in the child wouldn't count in the parent, so each step leaves with its
  // own exit code: 10 and 11 for the class lookup and class set, 12 for the unchanged dictionary,
  // 13 to 15 for the encoded values, 16 and 17 for the decoded type. _Exit ends the child at once,
  // without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        registerFakeTypeClass();
        if (_QBGetJWTypeClass() != FakeType::typeClass()) std::_Exit(10);
        Ref<KRSetRef> classes = kr::adopt(_QBGetURLPropertyClasses());
        if (!KRSetContainsValue(classes.get(), FakeType::typeClass())) std::_Exit(11);

        Ref<FakeType> type = FakeType::make(KRSTR("com.example.report"), true);
        Ref<FakeType> stays = FakeType::make(KRSTR("com.example.local"), false);
        // Without a content type the dictionary is the very same, even with
        // a type object inside.
        Ref<KRDictionaryRef> noContentType = dictionary({{kKRURLTypeIdentifierKey, type.get()}});
        Ref<KRDictionaryRef> same = kr::adopt(_QBEncodeURLPropertyDictionary(noContentType.get()));
        if (same.get() != noContentType.get()) std::_Exit(12);

        Ref<KRDictionaryRef> values = dictionary({{_kKRURLContentTypeKey, type.get()},
                                                  {kKRURLNameKey, rz::object(KRSTR("Report.txt"))},
                                                  {kKRURLTypeIdentifierKey, stays.get()}});
        Ref<KRDictionaryRef> encoded = kr::adopt(_QBEncodeURLPropertyDictionary(values.get()));
        const auto* record =
            rz::cast<JWTypeRecord>(rz::object(KRDictionaryGetValue(encoded.get(), _kKRURLContentTypeKey)));
        if (!record || text(record->identifier().get()) != "com.example.report") std::_Exit(13);
        if (KRDictionaryGetValue(encoded.get(), kKRURLTypeIdentifierKey) != stays.get()) std::_Exit(14);
        if (text(KRDictionaryGetValue(encoded.get(), kKRURLNameKey)) != "Report.txt") std::_Exit(15);

        Ref<KRDictionaryRef> decoded = kr::adopt(_QBDecodeURLPropertyDictionary(encoded.get()));
        const kr::Object* back = rz::object(KRDictionaryGetValue(decoded.get(), _kKRURLContentTypeKey));
        if (!rz::isKindOf(back, FakeType::typeClass())) std::_Exit(16);
        if (text(static_cast<const FakeType*>(back)->identifier.get()) != "com.example.report") std::_Exit(17);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Hidden-by-system notifications ----------------------------------------------------------------

QB_TEST_ROLE_MAIN(postSetSystemHidden) {
  // Posted from a process of its own, so that the test sees the notification arrive from outside.
  Quaybell::notifyd::NotifyToken::Post(KRSTR("com.orvane.quaybell.setsystemhidden"));
  return 0;
}

TEST(HiddenBySystemNotifications, ANamedNotificationFromElsewhereBecomesTheLocalOne) {
  // Static, so the observer's lambda can count without capturing anything, and atomic because the
  // notification may be delivered on another thread. It is set back to zero on the next line for
  // runs that repeat the test in one process.
  static std::atomic<int> posts{0};
  posts = 0;
  // The observer is this test's only: it is removed when the test ends.
  struct Observing {
    // The observer is in place before translation begins, so no post can slip by uncounted.
    Ref<const RZObject> observer = RZNotificationCenter::defaultCenter()->addObserverForName(
        kQBHiddenAppsEligibilityChangedNotification, [](const RZNotification*) { ++posts; });
    ~Observing() { RZNotificationCenter::defaultCenter()->removeObserver(observer.get()); }
  } observing;
  Provider::beginTranslatingHiddenBySystemNotifications();
  // If the second call set up another translation, the one notification sent below would be posted
  // twice and the count would be 2 instead of 1.
  Provider::beginTranslatingHiddenBySystemNotifications();  // once per process
  EXPECT_EQ(posts.load(), 0);

  EXPECT_EQ(qbtest::runSelf({"QB_TEST_ROLE=postSetSystemHidden"}).exitStatus, 0);
  // The child has already exited at this point, but its notification arrives on its own time, so
  // the test waits for the first post before it checks the count.
  qbtest::waitUntil([&] { return posts.load() != 0; });
  EXPECT_EQ(posts.load(), 1);
}

// ---- A sandboxed process asks the UI agent -------------------------------------------------------

// The UI agent, faked: greets every connection, answers a name request
// (cmd 7) with QBTEST_NAME_STATUS and the name "From the Agent", and says
// "asked <path>" for each.
QB_TEST_ROLE_MAIN(nameAgent) {
  const char* answer = std::getenv("QBTEST_NAME_STATUS");
  // Without the variable the status is 0, which means success.
  const int64_t status = answer ? std::atoll(answer) : 0;
  dwq_connection_t listener = dwq_connection_create_mach_service(kQBStratabaseUIAgentDWQName, dispatch::Queue(),
                                                                 DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  // The listener's events are new connections, and each peer gets a handler of its own before it
  // is resumed, so a request that arrives at once finds it in place. Events of other types are
  // ignored at both levels.
  dwq_connection_set_event_handler(listener, [status](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    dwq_connection_set_event_handler(peer, [peer, status](dwq_object_t message) {
      if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
      const int64_t command = dwq_dictionary_get_int64(message, "cmd");
      dwq_object_t reply = dwq_dictionary_create_reply(message);
      // Only the name request gets the chosen status. Any other command, such as the greeting, is
      // answered with 0, so a test that makes the agent fail still lets the connection be set up.
      dwq_dictionary_set_int64(reply, kQBAgentStatusKey, command == kQBAgentCommandLocalizedName ? status : 0);
      if (command == kQBAgentCommandLocalizedName) {
        const char* path = dwq_dictionary_get_string(message, "path");
        // The path is reported before the reply is sent, so the line is already in the pipe when
        // the client gets its answer and moves on.
        qbtest::say(std::string("asked ") + (path ? path : "?") + "\n");
        // The name is sent even along with a failing status. That lets the -50 test show that the
        // client goes by the status and doesn't use a name that comes with an error.
        dwq_dictionary_set_string(reply, "displayName", "From the Agent");
      }
      dwq_connection_send_message(peer, reply);
      dwq_release(reply);
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
  // The parent waits for this line before it starts the client, so the client can't look for the
  // agent before the listener is active.
  qbtest::say("ready\n");
  char byte = 0;
  // Keeps the agent running until its standard input is closed: read then returns 0, the loop ends
  // and the role exits with 0.
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

// Run from the signed copy of this program, so the same name request as in the other tests is made
// here by a sandboxed process.
QB_TEST_ROLE_MAIN(sandboxedNamer) {
  _QBRegisterFilePropertyProvider();
  Ref<KRURLRef> url = fileURL(std::getenv("QBTEST_NAMED_ITEM"));
  Fetched name = fetch(url.get(), kKRURLLocalizedNameKey);
  qbtest::say("name " + (name.ok ? text(name.value.get()) : "failed") + "\n");
  return 0;
}

namespace {

// Reads one byte at a time so that nothing after the newline is consumed: ask calls this twice on
// the same pipe, first for "ready" and then for the "asked" line. The newline is left out, and at
// the end of input the result is whatever was read so far, possibly nothing.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Prepares a file and a copy of this program signed with the sandbox entitlement, then has the
// copy ask for the file's name while a fake agent runs beside it.
class SandboxedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folders_.path() / "outside");
    item_ = (folders_.path() / "outside" / "Budget.txt").string();
    std::ofstream(item_) << "x";
    // The path stays empty when the copy can't be signed. Each test asserts that it isn't before
    // calling ask, which would otherwise have no sandboxed program to start.
    namer_ = signtest::signedCopyOfThisProgram(
        trust_, "Boxed", "com.example.Boxed", signtest::entitlements({{sys::kAppSandboxEntitlement, kKRBooleanTrue}}));
  }
  // The name the sandboxed child gets, and what the agent was asked.
  std::pair<std::string, std::string> ask(const char* agentStatus) {
    qbtest::SpawnedSelf agent =
        qbtest::spawnSelf({"QB_TEST_ROLE=nameAgent", std::string("QBTEST_NAME_STATUS=") + agentStatus});
    EXPECT_EQ(readLine(agent.output), "ready");
    // Returns only after the child has ended, so its output is complete and the agent has been
    // running for the whole of the request.
    qbtest::RoleOutcome child =
        qbtest::runSelf({"QB_TEST_ROLE=sandboxedNamer", "QBTEST_NAMED_ITEM=" + item_}, std::nullopt, namer_.string());
    // Closing the input comes after the child has finished and before the agent's line is read.
    // Closed earlier, the agent could exit before being asked; read first, an agent that was never
    // asked would leave this process waiting for a line that doesn't come. In this order the pipe
    // ends with the agent and the result is an empty string.
    close(agent.input);
    std::string asked = readLine(agent.output);
    close(agent.output);
    int status = 0;
    // Collects the agent's exit so that no finished child is left behind.
    waitpid(agent.pid, &status, 0);
    return {child.output, asked};
  }

  signtest::TestTrustStore trust_;
  dbprocess::SharedFolders folders_;
  std::string item_;
  std::filesystem::path namer_;
};

}  // namespace

TEST_F(SandboxedNames, ASandboxedProcessGetsTheNameFromTheAgent) {
  ASSERT_FALSE(namer_.empty()) << "the copy could not be signed";
  const auto [name, asked] = ask("0");
  // The whole output is compared, newline included. The file is called Budget.txt, so this text
  // can only have come from the agent's reply.
  EXPECT_EQ(name, "name From the Agent\n");
  EXPECT_EQ(asked, "asked " + item_);
}

TEST_F(SandboxedNames, AnAgentThatFailsLeavesTheNameToTheConstructor) {
  ASSERT_FALSE(namer_.empty()) << "the copy could not be signed";
  const auto [name, asked] = ask("-50");
  EXPECT_EQ(name, "name Budget.txt\n");
  // The agent was asked here too, so the file's own name is what remains after its refusal and not
  // a sign that the request was never made.
  EXPECT_EQ(asked, "asked " + item_);
}
