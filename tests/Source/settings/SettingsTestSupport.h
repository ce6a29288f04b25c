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
#include "Source/tables/PlistTestSupport.h"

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

}  // namespace settingstest
