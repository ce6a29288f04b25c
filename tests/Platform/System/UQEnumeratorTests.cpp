// The extension framework's enumerator: definitions of an SDK dictionary,
// the system's definitions and extensions under the platform root, and what
// it leaves out.
#include "System/UQEnumerator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRPropertyList.h"
#include "System/LoaderPlatform.h"
#include "SystemTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Checks which extension point definitions and extension folders the enumerator returns, and in
// what order, from a dictionary in memory and from files under a temporary platform root. plist
// turns XML into a dictionary, and summary flattens the returned definitions into one string, so a
// single comparison covers content, order and what was left out. The second test sets QB_ROOT
// before its first call, then puts valid entries beside ones that must be skipped.
std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(null)"); }

std::string pathOf(KRURLRef url) {
  if (!url) return "(none)";
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return text(path);
}

// Parent folders are made first, so a test can name a deep path directly. The stream is a
// temporary, closed at the end of its statement, so the bytes are in the file before the
// enumerator looks.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

kr::Ref<KRDictionaryRef> plist(const std::string& xml) {
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(xml.data()), static_cast<KRIndex>(xml.size())));
  kr::Ref<KRPropertyListRef> parsed =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, nullptr));
  // The cast does not check the type, so the XML must have a dictionary at its top level. The
  // result takes its own reference before `parsed` drops the one it adopted.
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(parsed.get())));
}

// Three entries that yield two definitions: the value of bad.value is a string, so it is left out.
const char* kDefinitions =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
    "<key>org.example.share</key><dict><key>UQExtensionPointIsPublic</key><true/></dict>"
    "<key>com.example.edit</key><dict/>"
    "<key>bad.value</key><string>not a dictionary</string>"
    "</dict></plist>";

// A definition reads identifier@platform(entry count), then the file name if it has a URL:
// "com.example.first@P(0) A.appexpt;" for platform P.
std::string summary(const std::vector<UQExtensionPointDefinition>& definitions) {
  std::string out;
  for (const auto& d : definitions)
    out += text(d.identifier) + "@" + std::to_string(d.platform) + "(" + std::to_string(KRDictionaryGetCount(d.SDKDictionary)) +
           ")" + (d.url ? " " + fs::path(pathOf(d.url)).filename().string() : "") + ";";
  return out;
}

TEST(UQEnumerator, OneDefinitionPerSDKDictionaryEntry) {
  const uint32_t platform = dyld_get_active_platform();
  const std::string p = std::to_string(platform);
  // Results come in identifier order, com.example.edit first, although the XML names
  // org.example.share before it. Definitions from a dictionary have no URL, so no file name
  // follows.
  EXPECT_EQ(summary(UQEnumerator::extensionPointDefinitionEnumeratorWithSDKDictionary(plist(kDefinitions))),
            "com.example.edit@" + p + "(0);org.example.share@" + p + "(1);");
  EXPECT_TRUE(UQEnumerator::extensionPointDefinitionEnumeratorWithSDKDictionary(nullptr).empty());
}

TEST(UQEnumerator, SystemDefinitionsAndExtensionsUnderThePlatformRoot) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv root("QB_ROOT", dir.path().c_str());
  EXPECT_TRUE(UQEnumerator::extensionPointDefinitionEnumerator().empty());  // no folders: nothing
  EXPECT_TRUE(UQEnumerator::extensionEnumerator(1).empty());

  const fs::path points = dir.path() / "System/Library/Annexbase/ExtensionPoints";
  const fs::path extensions = dir.path() / "System/Library/Annexbase/Extensions";
  EXPECT_EQ(UQEnumerator::systemExtensionPointsFolder(), points.string());
  EXPECT_EQ(UQEnumerator::systemExtensionsFolder(), extensions.string());
  // The upper-case extension must match too. B is written before A, so the order in the result
  // cannot come from the order of creation.
  write(points / "B.APPEXPT", kDefinitions);
  write(points / "A.appexpt",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>com.example.first</key><dict/></dict></plist>");
  write(points / "notes.txt", kDefinitions);                 // wrong extension
  write(points / "Array.appexpt", "<plist><array/></plist>");  // no dictionary
  // One byte over the size limit, so the file is skipped.
  write(points / "Huge.appexpt", std::string(kUQDefinitionsFileMaxSize + 1, ' '));
  write(dir.path() / "elsewhere.appexpt", kDefinitions);
  // The link's target holds valid definitions, so only its being a link can keep it out. The
  // folder below has the right extension but is not a file.
  fs::create_symlink(dir.path() / "elsewhere.appexpt", points / "Linked.appexpt");
  fs::create_directories(points / "Folder.appexpt");
  const std::string p = std::to_string(dyld_get_active_platform());
  // Files are taken by name, and the definitions inside each file by identifier.
  EXPECT_EQ(summary(UQEnumerator::extensionPointDefinitionEnumerator()),
            "com.example.first@" + p + "(0) A.appexpt;com.example.edit@" + p + "(0) B.APPEXPT;org.example.share@" + p +
                "(1) B.APPEXPT;");

  // Folders count whatever the case of their .appex extension and come back sorted by name. The
  // other bundle, the plain file and the link to a real folder are left out.
  fs::create_directories(extensions / "Zeta.appex");
  fs::create_directories(extensions / "Alpha.APPEX");
  fs::create_directories(extensions / "Other.bundle");
  write(extensions / "File.appex", "not a folder");
  fs::create_directories(dir.path() / "Away.appex");
  fs::create_symlink(dir.path() / "Away.appex", extensions / "Linked.appex");
  std::vector<std::string> found;
  for (const auto& url : UQEnumerator::extensionEnumerator(2)) found.push_back(fs::path(pathOf(url)).filename().string());
  EXPECT_EQ(found, (std::vector<std::string>{"Alpha.APPEX", "Zeta.appex"}));
}

}  // namespace
