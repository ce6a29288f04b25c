// BundleFixtures.h — bundle records as registration builds them, made in a
// scratch database through the tables' own add functions: every string,
// array, alias, property list, localized string, claim, service and binding
// a registered application owns, so that removal can be checked to release
// all of it. And the store's bookkeeping that removal must return to: every
// table's unit count and every string's reference count.
//
// Free of GoogleTest: the benchmarks and the integration test's roles use it.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/tables/ScratchDatabase.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "tables/QBLocalizedString.h"
#include "tables/QBService.h"

namespace tablestest {

// What removal must give back: the unit count of every table of the store
// (its strings and arrays included) and the reference count of every string.
struct StoreCensus {
  std::map<std::string, uint32_t> units;   // table name → units
  std::map<VXStringID, uint32_t> strings;  // string → references
  std::map<VXStringID, std::string> texts;  // for the differences only
  bool operator==(const StoreCensus& other) const { return units == other.units && strings == other.strings; }

  static StoreCensus of(VXStoreRef store) {
    StoreCensus census;
    _VXStoreEnumerateTables(store, [&](VXStoreTableID table, const char* name, bool*) {
      uint32_t count = 0;
      _VXStoreEnumerateUnits(store, table, [&](VXStoreUnitID, const void*, uint32_t, bool*) { ++count; });
      census.units[name ? name : "?"] = count;
    });
    // A string unit begins with its reference count.
    _VXStoreEnumerateUnits(store, _VXStoreGetStringTable(store),
                           [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool*) {
                             uint32_t references = 0;
                             if (length >= 4) std::memcpy(&references, bytes, 4);
                             census.strings[unit] = references;
                             if (length > 8) census.texts[unit] = static_cast<const char*>(bytes) + 8;
                           });
    return census;
  }
  // The differences, one a line ("" when there are none).
  std::string differencesFrom(const StoreCensus& before) const {
    std::string out;
    for (const auto& [table, count] : units)
      if (before.units.count(table) == 0 || before.units.at(table) != count)
        out += "table " + table + ": " + std::to_string(before.units.count(table) ? before.units.at(table) : 0) +
               " -> " + std::to_string(count) + "\n";
    for (const auto& [string, count] : strings)
      if (before.strings.count(string) == 0 || before.strings.at(string) != count)
        out += "string " + std::to_string(string) + " \"" + (texts.count(string) ? texts.at(string) : "") + "\": " +
               std::to_string(before.strings.count(string) ? before.strings.at(string) : 0) + " -> " +
               std::to_string(count) + "\n";
    for (const auto& [string, count] : before.strings)
      if (strings.count(string) == 0) out += "string " + std::to_string(string) + " freed\n";
    return out;
  }
};

// What a fixture bundle is made of.
struct BundleSpec {
  std::string identifier = "com.example.Viewer";
  std::string path = "/Applications/Viewer.app";
  std::string name = "Viewer";
  QBBundleClass bundleClass = kQBBundleClassApplication;
  QBBundleFlags flags = 0;
  QBBundleMoreFlags moreFlags = 0;
  std::vector<std::string> alternateNames = {"Viewer Pro"};
  std::vector<std::string> extensions = {"view", "viewer"};  // of its one document claim
  std::vector<std::string> schemes = {"viewer"};             // of its one URL claim
  bool withService = true;
  bool withStrings = true;  // localized names and property lists
  QBContainerID container = 0;
  uint64_t itemID = 0;
};

class BundleFactory {
 public:
  explicit BundleFactory(ScratchDatabase& db) : db_(db) {}

  VXStringID string(std::string_view text) const { return db_.string(text); }
  VXArrayID strings(const std::vector<std::string>& texts) const {
    std::vector<kr::Ref<KRStringRef>> held;
    std::vector<const void*> items;
    for (const std::string& t : texts) {
      held.push_back(kr::makeString(t));
      items.push_back(held.back().get());
    }
    kr::Ref<KRArrayRef> array =
        kr::adopt(KRArrayCreate(nullptr, items.data(), KRIndex(items.size()), &kKRTypeArrayCallBacks));
    Boolean problem = false;
    return _QBDatabaseCreateStringArray(db_, array.get(), false, &problem);
  }
  VXArrayID numbers(const std::vector<uint32_t>& values) const {
    OSStatus status = 0;
    return _VXArrayCreate(db_.store(), values.data(), uint32_t(values.size()), &status);
  }
  // An alias unit recording path (the path form: the path's bytes).
  QBAliasID alias(const std::string& path) const {
    kr::Ref<KRDataRef> bytes =
        kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size())));
    return _QBAliasAdd(db_, bytes.get(), nullptr);
  }
  // A local root volume container, mounted; 0 when refused.
  QBContainerID mountedRootContainer() const {
    QBContainerData root{};
    root.flags = kQBContainerFlagLocal | kQBContainerFlagRoot;
    root.state = kQBContainerStateMounted;
    root.pathAlias = alias("/");
    QBContainerID unit = 0;
    return _QBContainerAdd(db_, &unit, root) == 0 ? unit : 0;
  }
  QBPlistID plist(std::initializer_list<std::pair<const char*, const char*>> entries) const {
    kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (const auto& [key, value] : entries) KRDictionarySetValue(d.get(), kr::makeString(key).get(), kr::makeString(value).get());
    return _QBPlistAdd(db_, d.get());
  }
  _QBLocalizedStringID localized(const char* english, const char* french) const {
    kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(d.get(), KRSTR("en"), kr::makeString(english).get());
    KRDictionarySetValue(d.get(), KRSTR("fr"), kr::makeString(french).get());
    return Quaybell::LocalizedString::Add(db_, d.get(), kr::makeString(english).get());
  }
  // A binding list of one tag class (a binding map's class string).
  VXStoreUnitID bindingList(QBBindingMapID map, const std::vector<std::string>& tags) const {
    QBBindingListBuffer buffer;
    _QBBindingListBufferInit(db_, &buffer);
    const VXStringID tagClass = db_.schema().bindingMaps[map].bindingClass;
    for (const std::string& tag : tags)
      (void)_QBBindingListBufferAppendRZString(db_, &buffer, tagClass, kr::makeString(tag).get(), true);
    VXStoreUnitID list = 0;
    return _QBBindingListCreate(db_, &buffer, &list) == 0 ? list : 0;
  }
  // A claim of the bundle with its binding list, bound in the tag maps.
  VXStoreUnitID claim(QBBundleID bundle, QBClaimFlags flags, QBBindingMapID map, const std::vector<std::string>& tags,
                      bool named = true) const {
    QBClaimData record{};
    record.flags = flags;
    record.rank = kQBHandlerRankDefault;
    record.roles = kQBRolesViewer;
    record.bundle = bundle;
    if (named) record.localizedNames = localized("Viewer Document", "Document de Viewer");
    record.iconName = string("DocIcon");
    record.bindingList = bindingList(map, tags);
    VXStoreUnitID unit = 0;
    if (_QBClaimAdd(db_, &record, &unit) != 0) return 0;
    (void)_QBBindingListActivate(db_, record.bindingList, QBClaimData::bindableIdentifier(unit));
    return unit;
  }

  // A complete record of an application and its units, added and bound as
  // registration does; 0 when the store refuses.
  QBBundleID add(const BundleSpec& spec) const {
    QBBundleData r{};
    r.revision = kQBBundleDataRevision;
    r._clas = spec.bundleClass;
    r._bundleFlags = spec.flags;
    r.moreFlags = spec.moreFlags;
    r.itemID = spec.itemID;
    r.base.container = spec.container;
    r.base.bookmark = alias(spec.path);
    r.base.exactIdentifier = string(spec.identifier);
    std::string lower = spec.identifier;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    r.identifier = string(lower);
    r.base.bundleName = string(spec.name);
    r.base.displayName = string(spec.name);
    r.filename = string(spec.path.substr(spec.path.rfind('/') + 1));
    r.base.execPath = string("Contents/Linux/" + spec.name);
    r.base.teamID = string("TEAM123456");
    r.bundleVersion = string("42");
    r.shortVersionString = string("4.2");
    r.vendorName = string("Example Inc.");
    r.categoryType = string("public.app-category.productivity");
    r.base.hxoUUIDs = strings({"6F1E3C2A-0000-4000-8000-00000000AB01"});
    r.alternateNames = strings(spec.alternateNames);
    r.iconFileNames = strings({"AppIcon"});
    r.primaryIconName = string("AppIcon");
    r.deviceFamilies = numbers({1, 2});
    r.libraryPath = string("Contents/Library");
    r.libraryItems = strings({"LoginItems/Helper.app"});
    r.counterpartIdentifiers = strings({spec.identifier + ".counterpart"});
    r.trustedCodeHashes = strings({"ab12"});
    r.base.registrationTime = 700000000;
    r._mtime = 699999000;
    r.base.platform = 1;
    if (spec.withStrings) {
      r.base.localizedDisplayName = localized(spec.name.c_str(), (spec.name + " (fr)").c_str());
      r.base.localizedShortDisplayName = localized(spec.name.c_str(), spec.name.c_str());
      r.base.infoDictionary = plist({{"KRBundleIdentifier", spec.identifier.c_str()}, {"KRBundleName", spec.name.c_str()}});
      r.base.entitlements = plist({{"com.example.entitlement", "yes"}});
      r.iconsDict = plist({{"KRBundlePrimaryIcon", "AppIcon"}});
      r.base.dataContainerAlias = alias("/home/user/.local/share/containers/" + spec.identifier);
    }

    QBBundleID unit = 0;
    if (_QBBundleAdd(db_, r, &unit) != 0) return 0;
    // The record's arrays of units name units that name the bundle back.
    std::vector<uint32_t> claims;
    if (!spec.extensions.empty())
      claims.push_back(claim(unit, kQBClaimFlagDocumentType, kQBBindingMapExtension, spec.extensions));
    if (!spec.schemes.empty()) claims.push_back(claim(unit, kQBClaimFlagURLType, kQBBindingMapURLScheme, spec.schemes));
    std::vector<uint32_t> services;
    if (spec.withService) {
      // The service takes references of its own; the factory drops its ones.
      const VXStringID texts[] = {string("ViewerDelegate"), string("ViewerPort"), string("openSelection"),
                                  string("Open in Viewer"), string("V")};
      services.push_back(Quaybell::Service::Add(db_, unit, texts[0], texts[1], texts[2], texts[3], texts[4], 0, 30,
                                                bindingList(kQBBindingMapJWX, {"public.text"}), 0, 0));
      for (VXStringID text : texts) (void)_VXStringRelease(db_.store(), text);
    }
    QBBundleData written = r;
    written.claims = claims.empty() ? 0 : numbers(claims);
    written.services = services.empty() ? 0 : numbers(services);
    (void)_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof written, &written);
    // The names registration binds it under.
    (void)_QBBindableActivate(db_, unit, kQBBindingMapBundleID, r.identifier, nullptr, 0);
    (void)_QBBindableActivate(db_, unit, kQBBindingMapBundleName, r.filename, nullptr, 0);
    (void)_QBBindableActivate(db_, unit, kQBBindingMapBundleName, r.base.bundleName, nullptr, 0);
    _VXArrayEnumerateAllValues(db_.store(), r.alternateNames, [&](uint32_t, uint32_t name, bool*) {
      (void)_QBBindableActivate(db_, unit, kQBBindingMapBundleName, name, nullptr, 0);
    });
    return unit;
  }

 private:
  ScratchDatabase& db_;
};

}  // namespace tablestest
