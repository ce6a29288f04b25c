// Registration data from arbitrary Info.plist bytes (a bundle's Info.plist is
// outside input): no crash, always a dictionary for the bundle folder, and
// nothing the bytes say reaches the keys only the system writes — no code
// hash, wrapper state or library delegate, executable and icon paths only
// inside the bundle as the file system gives them.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "bundlereading/QBRegistrationData.h"

namespace {

namespace fs = std::filesystem;

// One scratch bundle for the whole run, removed at exit (its name is never
// freed, so the exit handler may still read it): an executable, an icon, a
// plug-in; only its Info.plist changes.
const std::string& bundle() {
  static const std::string* path = [] {
    std::string pattern = (fs::temp_directory_path() / "qbregdata-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    auto* kept = new std::string(pattern + "/App.app");
    const fs::path contents = fs::path(*kept) / "Contents";
    fs::create_directories(contents / "HaldenOS");
    fs::create_directories(contents / "Resources" / "en.lproj");
    fs::create_directories(contents / "PlugIns" / "Share.appex" / "Contents");
    std::ofstream(contents / "HaldenOS" / "App") << "#!/bin/sh\n";
    fs::permissions(contents / "HaldenOS" / "App", fs::perms::owner_all);
    std::ofstream(contents / "Resources" / "Icon.icns") << "icon";
    std::ofstream(contents / "Resources" / "en.lproj" / "InfoPlist.strings") << "\"KRBundleName\" = \"App\";";
    std::ofstream(contents / "PlugIns" / "Share.appex" / "Contents" / "Info.plist")
        << "<plist><dict><key>KRBundleIdentifier</key><string>com.example.share</string></dict></plist>";
    std::atexit([] { fs::remove_all(fs::path(bundle()).parent_path()); });
    return kept;
  }();
  return *path;
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

std::string textOf(KRTypeRef value) { return isString(value) ? std::string(kr::utf8(static_cast<KRStringRef>(value))) : ""; }

// An icon path the system wrote: inside the bundle's resources, as given.
void checkIconPath(KRTypeRef value) {
  if (!value) return;
  const std::string path = textOf(value);
  check(path.starts_with("Contents/Resources/"));
  check(path.find("..") == std::string::npos);
  check(fs::exists(fs::path(bundle()) / path));
}

void checkEntries(KRDictionaryRef data, const char* listKey) {
  KRTypeRef list = KRDictionaryGetValue(data, kr::makeString(listKey));
  if (!list || KRGetTypeID(list) != KRArrayGetTypeID()) return;
  for (KRIndex i = 0, n = KRArrayGetCount(static_cast<KRArrayRef>(list)); i < n; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(static_cast<KRArrayRef>(list), i);
    if (!entry || KRGetTypeID(entry) != KRDictionaryGetTypeID()) continue;
    auto dictionary = static_cast<KRDictionaryRef>(entry);
    check(!KRDictionaryGetValue(dictionary, KRSTR("_QBBundleLibraryDelegate")));
    checkIconPath(KRDictionaryGetValue(dictionary, KRSTR("_QBIconPath")));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Log::CaptureSink* quiet = new Log::CaptureSink(Log::Level::Fault);  // the registration errors
  (void)quiet;
  const std::string& path = bundle();
  {
    std::ofstream file(path + "/Contents/Info.plist", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->action = kQBRegistrationActionRegisterBundle;
  request->bundleClass = 2;
  kr::Ref<KRURLRef> url =
      kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
  kr::Ref<KRDictionaryRef> registration = _QBCreateRegistrationData(nullptr, request.get(), url, nullptr, nullptr);
  check(registration);
  for (const char* key : {"cdhashes", "QBIsWrappedBundle", "QBWrappedBundleInfo", "QBWrappedBundleRelativePathKey",
                          "_QBIsDeveloperTool", "_QBBundleLibraryItems", "_QBBundleLibraryPath", "bundlePersonas",
                          "_QBUsesSystemPersona"})
    check(!KRDictionaryGetValue(registration, kr::makeString(key)));
  KRTypeRef executable = KRDictionaryGetValue(registration, KRSTR("_QBExecutablePath"));
  check(!executable || textOf(executable).starts_with("Contents/HaldenOS/"));
  checkIconPath(KRDictionaryGetValue(registration, KRSTR("_QBIconPath")));
  for (const char* list : {"KRBundleDocumentTypes", "KRBundleURLTypes", "JWExportedTypeDeclarations",
                           "JWImportedTypeDeclarations", "RZServices"})
    checkEntries(registration, list);
  return 0;
}
