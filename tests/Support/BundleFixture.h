// BundleFixture.h — small bundles written into a test's folder: the Info.plist
// (as XML), PkgInfo, executables, resources and localizations, plug-ins,
// extensions, library items and wrappers, in the layout bundles have on this
// platform (Contents/Info.plist, Contents/HaldenOS/<executable>,
// Contents/Resources/<loc>.lproj, Contents/PlugIns/, …; a flat bundle keeps
// the same items at its top). Every bundle test uses this one writer, so the
// fixtures cannot drift from the layout the readers expect.
//
// Only the standard library is used: the bytes written are exactly those a
// bundle on disk would hold, independent of the readers under test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbtest {

// One property-list value as XML.
struct PlistValue {
  std::string xml;
};

inline std::string escapeXML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

inline PlistValue plistString(std::string_view text) { return {"<string>" + escapeXML(text) + "</string>"}; }
inline PlistValue plistBool(bool value) { return {value ? "<true/>" : "<false/>"}; }
inline PlistValue plistInteger(long long value) { return {"<integer>" + std::to_string(value) + "</integer>"}; }
inline PlistValue plistArray(std::initializer_list<PlistValue> items) {
  std::string xml = "<array>";
  for (const PlistValue& item : items) xml += item.xml;
  return {xml + "</array>"};
}
using PlistEntries = std::vector<std::pair<std::string, PlistValue>>;
inline PlistValue plistDict(const PlistEntries& entries) {
  std::string xml = "<dict>";
  for (const auto& [key, value] : entries) xml += "<key>" + escapeXML(key) + "</key>" + value.xml;
  return {xml + "</dict>"};
}
// A whole XML property-list document holding the value.
inline std::string plistDocument(const PlistValue& top) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + top.xml + "</plist>\n";
}

inline void writeFixtureFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), mode);
}

class BundleFixture {
 public:
  // Makes the bundle folder and, unless flat, its "Contents" folder.
  explicit BundleFixture(std::filesystem::path folder, bool flat = false)
      : path_(std::move(folder)), support_(flat ? path_ : path_ / "Contents"), flat_(flat) {
    std::filesystem::create_directories(support_);
  }

  const std::filesystem::path& path() const { return path_; }
  // "Contents", or the folder itself for a flat bundle.
  const std::filesystem::path& support() const { return support_; }
  std::filesystem::path executables() const { return flat_ ? path_ : support_ / "HaldenOS"; }
  std::filesystem::path resources() const { return support_ / "Resources"; }

  // The Info.plist with these entries.
  BundleFixture& info(const PlistEntries& entries) { return rawInfo(plistDocument(plistDict(entries))); }
  // The Info.plist's bytes as they are.
  BundleFixture& rawInfo(std::string_view bytes) {
    writeFixtureFile(support_ / "Info.plist", bytes);
    return *this;
  }
  // "PkgInfo": type and creator, eight characters.
  BundleFixture& pkgInfo(std::string_view typeAndCreator) {
    writeFixtureFile(support_ / "PkgInfo", typeAndCreator);
    return *this;
  }
  BundleFixture& executable(std::string_view name, std::string_view bytes) {
    writeFixtureFile(executables() / name, bytes, 0755);
    return *this;
  }
  // A file below Resources/ ("en.lproj/InfoPlist.strings", "Icon.icns").
  BundleFixture& resource(std::string_view relative, std::string_view bytes) {
    writeFixtureFile(resources() / relative, bytes);
    return *this;
  }
  // Any file below the support folder.
  BundleFixture& file(std::string_view relative, std::string_view bytes, mode_t mode = 0644) {
    writeFixtureFile(support_ / relative, bytes, mode);
    return *this;
  }

  // Nested bundles: PlugIns/<name>, Extensions/<name>, Library/<sub>/<name>,
  // Frameworks/<name>.
  BundleFixture plugIn(std::string_view name) const { return BundleFixture(support_ / "PlugIns" / name); }
  BundleFixture extension(std::string_view name) const { return BundleFixture(support_ / "Extensions" / name); }
  BundleFixture libraryItem(std::string_view subfolder, std::string_view name) const {
    return BundleFixture(support_ / "Library" / subfolder / name);
  }
  BundleFixture framework(std::string_view name) const { return BundleFixture(support_ / "Frameworks" / name); }

  // Makes this folder a wrapper: the bundle "Wrapper/<relative>" and the link
  // "WrappedBundle" naming it (by `linkTarget` when given, to write a bad one).
  BundleFixture wrapped(std::string_view relative, std::string_view linkTarget = {}) const {
    BundleFixture inner(path_ / "Wrapper" / relative);
    const std::string target = linkTarget.empty() ? "Wrapper/" + std::string(relative) : std::string(linkTarget);
    std::filesystem::remove(path_ / "WrappedBundle");
    std::filesystem::create_symlink(target, path_ / "WrappedBundle");
    return inner;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path support_;
  bool flat_;
};

// An application bundle as a seeding finds one: its identifier, version
// 1.0 and an executable script "Run".
inline BundleFixture writeApplication(const std::filesystem::path& folder, const std::string& identifier) {
  BundleFixture bundle(folder);
  bundle
      .info({{"KRBundleIdentifier", plistString(identifier)},
             {"KRBundleExecutable", plistString("Run")},
             {"KRBundlePackageType", plistString("APPL")},
             {"KRBundleShortVersionString", plistString("1.0")}})
      .executable("Run", "#!/bin/sh\n");
  return bundle;
}

}  // namespace qbtest
