// Property-list bytes registered as the plug-in dictionaries of a bundle
// unit of a scratch database. Whatever the dictionaries hold, every plug-in
// unit stored must name the bundle as its parent, be listed in the bundle's
// plug-ins array and lie inside the bundle's folder; removing the bundle
// must give the store back exactly as it was before it was added.
//
// Input: byte 0 shapes the call (bit 0 silent; bit 1 the root's
// "Installs" dictionary is passed as the installation dictionaries; bit 2
// the bundle is a snaplet; bit 3 the bundle is launch-disabled). The rest is
// a property list (binary, XML or OpenStep) whose root dictionary holds the
// plug-in dictionaries under "Plugins" and installation dictionaries under
// "Installs". Paths are written under "/Fuzz/Tool.app", which stands for a
// scratch bundle folder of the target's own (with PlugIns/A.appex, B.appex
// and C.appex), so that plug-ins there can be recorded.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSafePath.h"
#include "NotifyFolderFuzzing.h"
#include "PropertyListFuzzing.h"
#include "ScratchBundleFuzzing.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXStoreTable.h"
#include "Source/registration/PluginReadingBodies.h"
#include "registration/QBPluginsRegistration.h"

namespace {

QB_FUZZ_PRIVATE_NOTIFY_FOLDER("plugin_registration");

constexpr std::string_view kStandIn = "/Fuzz/Tool.app";

// The scratch bundle folder, made once and removed at exit.
const std::string& bundleFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbfuzz-plugins-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return std::string();
    const std::string app = pattern + "/Tool.app";
    for (const char* plugin : {"A.appex", "B.appex", "C.appex"})
      std::filesystem::create_directories(app + "/PlugIns/" + plugin);
    static const std::string root = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    return app;
  }();
  return folder;
}

// A copy of the dictionary of dictionaries whose "Path" strings under the
// stand-in folder name the scratch folder instead.
kr::Ref<KRDictionaryRef> withScratchPaths(KRDictionaryRef entries) {
  if (!entries) return nullptr;
  kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, entries));
  KRDictionaryApplyBlock(entries, KRDictionaryGetTypeID(), [&](const void* key, const void* value) {
    KRTypeRef path = KRDictionaryGetValue(static_cast<KRDictionaryRef>(value), KRSTR("Path"));
    if (!path || KRGetTypeID(path) != KRStringGetTypeID()) return true;
    const std::string_view text = kr::utf8(static_cast<KRStringRef>(path));
    if (text.substr(0, kStandIn.size()) != kStandIn) return true;
    kr::Ref<KRMutableDictionaryRef> entry =
        kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(value)));
    kr::Ref<KRStringRef> moved = kr::makeString(bundleFolder() + std::string(text.substr(kStandIn.size())));
    KRDictionarySetValue(entry.get(), KRSTR("Path"), moved.get());
    KRDictionarySetValue(copy.get(), key, entry.get());
    return true;
  });
  return kr::Ref<KRDictionaryRef>(copy.get());
}

// Bundle reading's bodies, which sit above registration.
const bool gReading = [] {
  Quaybell::Hooks<Quaybell::BundleReadingServices>::install(registrationtest::bundleReadingBodies());
  return true;
}();

KRDictionaryRef dictionaryOf(KRDictionaryRef root, KRStringRef key) {
  KRTypeRef value = KRDictionaryGetValue(root, key);
  return value && KRGetTypeID(value) == KRDictionaryGetTypeID() ? static_cast<KRDictionaryRef>(value) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  kr::Ref<KRPropertyListRef> plist = qbfuzz::rootDictionaryOf(data + 1, size - 1);
  if (!plist) return 0;
  KRDictionaryRef root = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get()));
  const uint8_t shape = data[0];

  qbfuzz::ScratchBundle scratch;
  _QBDatabase* db = scratch.db();

  QBBundleData record{};
  record.revision = kQBBundleDataRevision;
  record._clas = kQBBundleClassApplication;
  if (shape & 0x4) record._bundleFlags |= kQBBundleFlagSnaplet;
  if (shape & 0x8) record._bundleFlags |= kQBBundleFlagLaunchDisabled;
  kr::Ref<KRURLRef> folder = kr::adopt(KRURLCreateWithFileSystemPath(
      nullptr, kr::makeString(bundleFolder()).get(), kKRURLPOSIXPathStyle, true));
  record.base.bookmark = _QBAliasAddURL(db, folder.get(), nullptr);
  check(record.base.bookmark != 0);
  const QBBundleID unit = scratch.add(record);

  KRTypeRef given = KRDictionaryGetValue(root, KRSTR("Plugins"));
  kr::Ref<KRDictionaryRef> moved = withScratchPaths(dictionaryOf(root, KRSTR("Plugins")));
  KRTypeRef plugins = moved ? static_cast<KRTypeRef>(moved.get()) : given;  // a value of another class as it is
  kr::Ref<KRDictionaryRef> installs =
      (shape & 0x2) ? withScratchPaths(dictionaryOf(root, KRSTR("Installs"))) : nullptr;
  (void)_QBRegisterPlugins(db, 0, unit, static_cast<KRDictionaryRef>(plugins), installs.get(), shape & 0x1);

  const QBBundleData* stored = _QBBundleGet(db, unit);
  check(stored != nullptr);
  uint32_t listed = stored->plugins ? _VXArrayGetCount(scratch.store(), stored->plugins) : 0;
  uint32_t units = 0;
  _VXStoreEnumerateUnits(scratch.store(), scratch.schema().pluginTable,
                         [&](VXStoreUnitID, const void* bytes, uint32_t length, bool*) {
                           check(length == sizeof(QBPluginData));
                           const auto* plugin = static_cast<const QBPluginData*>(bytes);
                           check(plugin->parent == unit);
                           check(plugin->identifier != 0 && plugin->uuid != 0);
                           kr::Ref<KRStringRef> path = kr::adopt(_QBAliasGetPath(db, plugin->base.bookmark));
                           check(path && kr::paths::isInside(bundleFolder(), kr::utf8(path.get()), false));
                           ++units;
                         });
  check(units == listed);

  scratch.removeGivesTheStoreBack();
  return 0;
}
