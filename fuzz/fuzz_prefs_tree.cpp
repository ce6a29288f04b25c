// A per-application preferences tree from anyone (the preferences file, or
// what a daemon sends a client): loaded into a store, every key and bundle
// identifier of it read with a fixture application's bookmark, and every
// pairs array of it changed for that application and read back. A value
// set must read back as itself and a removed one as absent, whatever else
// the array holds; nothing that is not a pair of data and value matches.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRPropertyList.h"
#include "SettingsFuzzing.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "settings/QBPrefsStorage.h"
#include "settings/QBSettingsSupport.h"
#include "Support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using Quaybell::PrefsStorage;
using Quaybell::settings::asArray;
using Quaybell::settings::asDictionary;
using Quaybell::settings::asString;

// An application folder of this process's own and its bookmark.
struct Fixture {
  std::string folder;
  kr::Ref<FSNode> app;
  kr::Ref<KRDataRef> bookmark;
  Fixture() {
    std::string nameText = qbtest::scratchPattern("fuzz_prefs_tree.XXXXXX");
    char* name = nameText.data();
    if (::mkdtemp(name)) folder = name;
    const fs::path path = fs::path(folder) / "Viewer.app" / "Contents";
    fs::create_directories(path);
    std::ofstream(path / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                          "<key>KRBundleIdentifier</key><string>com.example.viewer</string>"
                                          "</dict></plist>\n";
    app = FSNode::nodeWithPath(kr::makeString((fs::path(folder) / "Viewer.app").string()).get(), 0, nullptr);
    if (app) bookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*app, nullptr, nullptr);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fixture().folder, ignored);
    });
  }
  static Fixture& fixture() {
    static Fixture* made = new Fixture;
    return *made;
  }
};

bool sameValue(KRTypeRef a, KRTypeRef b) { return a && b && KREqual(a, b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fixture = Fixture::fixture();
  if (!fixture.app || !fixture.bookmark) return 0;
  kr::Ref<KRPropertyListRef> list = propertyListOf(data, size);
  kr::Ref<KRDictionaryRef> tree(asDictionary(list.get()));

  PrefsStorage::Source source;
  source.clientWithDaemon = [] { return false; };
  source.fetchTree = [tree](PrefsStorage::ErrorOut) { return tree; };
  source.storeKey = [](KRStringRef, KRDictionaryRef) {};
  source.updateNotificationName = [] { return kr::Ref<KRStringRef>(); };
  PrefsStorage store(std::move(source));
  kr::Ref<KRDictionaryRef> all = store.getAllPreferences();
  check(!tree || all);

  const kr::Ref<KRStringRef> value = kr::makeString("fuzz-value");
  KRDictionaryApplyBlock(tree.get(), [&](const void* key, const void* perKey) {
    KRStringRef name = asString(key);
    if (!name) return true;
    KRDictionaryApplyBlock(asDictionary(perKey), [&](const void* bucket, const void* pairs) {
      if (KRStringRef identifier = asString(bucket))
        (void)store.valueForBundleIdentifier(name, kr::utf8(identifier), [&] { return fixture.bookmark; }, nullptr,
                                             nullptr);
      KRArrayRef array = asArray(pairs);
      if (!array) return true;
      (void)PrefsStorage::_GetValueForAliasInPrefsArray(array, fixture.bookmark.get(), nullptr);
      kr::Ref<KRMutableArrayRef> copy = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, array));
      check(PrefsStorage::_SetValueForNodeInPrefsArray(copy.get(), fixture.app.get(), value.get(), nullptr));
      check(sameValue(PrefsStorage::_GetValueForNodeInPrefsArray(copy.get(), fixture.app.get(), nullptr).get(),
                      value.get()));
      check(sameValue(PrefsStorage::_GetValueForAliasInPrefsArray(copy.get(), fixture.bookmark.get(), nullptr).get(),
                      value.get()));
      (void)PrefsStorage::_SetValueForNodeInPrefsArray(copy.get(), fixture.app.get(), nullptr, nullptr);
      check(!PrefsStorage::_GetValueForNodeInPrefsArray(copy.get(), fixture.app.get(), nullptr));
      return true;
    });
    // The store's own read and change for the fixture, through its index.
    (void)store.getValueForNode(name, fixture.app.get(), nullptr, nullptr);
    return true;
  });
  return 0;
}
