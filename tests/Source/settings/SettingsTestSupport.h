// SettingsTestSupport.h — helpers of the settings tests: files written and
// read whole (the signing tests' helpers), property lists read from files,
// and a value's description.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "Kelvane/KRPropertyList.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Platform/TestSupport.h"
#include "Support/WaitUntil.h"
#include "Source/tables/PlistTestSupport.h"
#include "base/QBBundleObjects.h"

namespace settingstest {

namespace fs = std::filesystem;
using plisttest::describe;
using plisttest::dictionary;

using signtest::readFile;
using signtest::writeFile;

// The property list a file holds; null when it does not parse.
inline kr::Ref<KRPropertyListRef> readPlist(const fs::path& path) { return plisttest::parse(readFile(path)); }

// An XML property list of a dictionary whose body is `entries`.
inline std::string xmlPlist(std::string_view entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + std::string(entries) +
         "</dict></plist>\n";
}

// Bundle objects for the tests: a folder with a Contents/Info.plist is a
// bundle (its Info dictionary), and its identifier is the dictionary's
// "KRBundleIdentifier".
struct InfoPlistBundles {
  InfoPlistBundles() {
    Quaybell::setBundleObjects({[](KRAllocatorRef, KRURLRef url) -> KRTypeRef {
                                  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
                                  kr::Ref<KRPropertyListRef> info =
                                      readPlist(fs::path(std::string(kr::utf8(path.get()))) / "Contents" / "Info.plist");
                                  return info ? static_cast<KRTypeRef>(info.leak()) : nullptr;
                                },
                                [](KRTypeRef bundle) -> KRStringRef {
                                  const void* value = KRDictionaryGetValue(static_cast<KRDictionaryRef>(bundle),
                                                                           KRSTR("KRBundleIdentifier"));
                                  return value && KRGetTypeID(value) == KRStringGetTypeID()
                                             ? static_cast<KRStringRef>(value)
                                             : nullptr;
                                }});
  }
  ~InfoPlistBundles() { Quaybell::setBundleObjects({nullptr, nullptr}); }
};

// "<folder>/<name>.app" with an Info.plist naming the identifier (none for
// an empty one).
inline fs::path makeApp(const fs::path& folder, const std::string& name, const std::string& identifier) {
  const fs::path app = folder / (name + ".app");
  writeFile(app / "Contents" / "Info.plist",
            xmlPlist(identifier.empty() ? "<key>KRBundleName</key><string>" + name + "</string>"
                                        : "<key>KRBundleIdentifier</key><string>" + identifier + "</string>"));
  return app;
}

}  // namespace settingstest
