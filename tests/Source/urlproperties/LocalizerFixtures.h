// LocalizerFixtures.h — fixture bundles and folders on disk for the
// localizer tests and benchmarks: XML property lists of strings, bundles
// with localizations, strings files and loctables.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRData.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "tables/QBLocalizedString.h"

namespace localizertest {

using Strings = std::map<std::string, std::string>;

inline std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}
// A dictionary of strings; a value that starts with "#" is written as that
// integer instead ("#7"), to show a value of another class.
inline std::string dictionaryXML(const Strings& strings) {
  std::string body = "<dict>";
  for (const auto& [key, value] : strings) {
    body += "<key>" + escaped(key) + "</key>";
    body += value.starts_with("#") ? "<integer>" + value.substr(1) + "</integer>" : "<string>" + escaped(value) + "</string>";
  }
  return body + "</dict>";
}
inline std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}
inline void write(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A bundle folder at path with Contents/Info.plist and Contents/Resources.
struct FixtureBundle {
  std::filesystem::path path;
  FixtureBundle(std::filesystem::path where, const Strings& info) : path(std::move(where)) {
    write(path / "Contents/Info.plist", plist(dictionaryXML(info)));
    std::filesystem::create_directories(path / "Contents/Resources");
  }
  FixtureBundle& strings(const std::string& localization, const std::string& table, const Strings& strings) {
    write(path / "Contents/Resources" / (localization + ".lproj") / (table + ".strings"), plist(dictionaryXML(strings)));
    return *this;
  }
  FixtureBundle& rawStrings(const std::string& localization, const std::string& table, const std::string& bytes) {
    write(path / "Contents/Resources" / (localization + ".lproj") / (table + ".strings"), bytes);
    return *this;
  }
  FixtureBundle& localization(const std::string& localization) {
    std::filesystem::create_directories(path / "Contents/Resources" / (localization + ".lproj"));
    return *this;
  }
  // A loctable: localization → strings; a localization mapped to an empty
  // map with the single key "" is written as a string instead of a table.
  FixtureBundle& loctable(const std::string& table, const std::map<std::string, Strings>& byLocalization) {
    std::string body = "<dict>";
    for (const auto& [localization, strings] : byLocalization) {
      body += "<key>" + localization + "</key>";
      body += strings.count("") ? "<string>not a table</string>" : dictionaryXML(strings);
    }
    write(path / "Contents/Resources" / (table + ".loctable"), plist(body + "</dict>"));
    return *this;
  }
  kr::Ref<KRURLRef> url() const {
    kr::Ref<KRStringRef> text = kr::makeString(path.string());
    return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, text.get(), kKRURLPOSIXPathStyle, true));
  }
};

inline kr::Ref<KRArrayRef> list(std::initializer_list<const char*> items) {
  KRMutableArrayRef array = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  for (const char* item : items) KRArrayAppendValue(array, kr::makeString(item).get());
  return kr::adopt(static_cast<KRArrayRef>(array));
}
inline std::string joined(KRArrayRef array) {
  if (!array) return "(none)";
  std::string out;
  for (KRIndex i = 0; i < KRArrayGetCount(array); ++i)
    out += (i ? "," : "") + std::string(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  return out;
}
inline std::string text(KRStringRef string) { return string ? std::string(kr::utf8(string)) : "(none)"; }

// A registered application folder called name that declares a display name,
// with stored localized display names (localization → name; none: no
// stored names) and short names; its unit, 0 when the store refuses.
inline QBBundleID addNamedBundle(tablestest::ScratchDatabase& db, const std::string& name,
                                 std::initializer_list<std::pair<const char*, std::string>> displayNames,
                                 std::initializer_list<std::pair<const char*, std::string>> shortNames = {},
                                 const std::string& bookmarkPath = {}) {
  auto localized = [&](std::initializer_list<std::pair<const char*, std::string>> names) -> _QBLocalizedStringID {
    if (names.size() == 0) return 0;
    kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (const auto& [l, v] : names) KRDictionarySetValue(d.get(), kr::makeString(l).get(), kr::makeString(v).get());
    return Quaybell::LocalizedString::Add(db, d.get(), kr::makeString(name).get());
  };
  QBBundleData r{};
  r.revision = kQBBundleDataRevision;
  r._clas = kQBBundleClassApplication;
  r._bundleFlags = kQBBundleFlagDeclaresDisplayName;
  r._itemFlags = kQBBundleItemIsContainer | kQBBundleItemIsPackage | kQBBundleItemIsApplication;
  r.base.bundleName = db.string(name);
  r.base.displayName = db.string(name);
  r.base.localizedDisplayName = localized(displayNames);
  r.base.localizedShortDisplayName = localized(shortNames);
  if (!bookmarkPath.empty()) {
    kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bookmarkPath.data()),
                                                      KRIndex(bookmarkPath.size())));
    r.base.bookmark = _QBAliasAdd(db, bytes.get(), nullptr);
    r.base.container = tablestest::BundleFactory(db).mountedRootContainer();
  }
  QBBundleID unit = 0;
  return _QBBundleAdd(db, r, &unit) == 0 ? unit : 0;
}

}  // namespace localizertest
