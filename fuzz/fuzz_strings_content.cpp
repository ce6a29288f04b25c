// Strings files and loctables of arbitrary bytes, read through a string
// localizer. The first byte chooses the table ("InfoPlist" or another), where
// the bytes go (the "en" strings file, the loctable, or both) and whether a
// valid "fr" strings file sits beside them; the rest is the file's content.
// Properties: reading never fails; single lookups answer non-empty strings
// only; the dictionary form and the enumeration hand out strings filed under
// localizations of the bundle, and a localization is never both a value and
// missing for one key.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzCheck.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "urlproperties/QBStringLocalizer.h"
#include "Support/ScratchFolder.h"

namespace {

const std::filesystem::path& bundlePath() {
  static const std::filesystem::path path = [] {
    std::string patternText = qbtest::scratchPattern("qbfuzz-strings-XXXXXX");
    char* pattern = patternText.data();
    const char* made = mkdtemp(pattern);
    check(made != nullptr);
    std::filesystem::path p = std::filesystem::path(made) / "Fuzz.app";
    std::filesystem::create_directories(p / "Contents/Resources/en.lproj");
    std::filesystem::create_directories(p / "Contents/Resources/fr.lproj");
    std::ofstream(p / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>KRBundleDevelopmentRegion</key><string>en</string>"
           "<key>Name</key><string>Info name</string></dict></plist>";
    return p;
  }();
  return path;
}

void put(const std::filesystem::path& path, const uint8_t* data, size_t size, bool present) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (present) std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t mode = data[0];
  const char* table = mode & 1 ? "InfoPlist" : "Other";
  const std::filesystem::path resources = bundlePath() / "Contents/Resources";
  const std::string tableName(table);
  const bool toStrings = (mode >> 1) % 3 != 1, toLoctable = (mode >> 1) % 3 != 0;
  for (const char* name : {"InfoPlist", "Other"}) {
    put(resources / "en.lproj" / (std::string(name) + ".strings"), data + 1, size - 1, toStrings && tableName == name);
    put(resources / (std::string(name) + ".loctable"), data + 1, size - 1, toLoctable && tableName == name);
    static const char kFrench[] =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Name</key><string>Nom</string></dict></plist>";
    put(resources / "fr.lproj" / (std::string(name) + ".strings"), reinterpret_cast<const uint8_t*>(kFrench),
        sizeof kFrench - 1, (mode & 0x80) && tableName == name);
  }

  kr::Ref<KRStringRef> path = kr::makeString(bundlePath().string());
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle, true));
  _QBStringLocalizer::Ref localizer = _QBStringLocalizer::initWithBundleURL(url.get(), kr::makeString(table).get());
  check(localizer != nullptr);
  if (mode & 0x40) _QBStringLocalizerPrewarmAllLocalizations(localizer.get());

  KRArrayRef localizations = localizer->bundleLocalizations();
  auto isLocalization = [&](KRTypeRef name) {
    return KRArrayContainsValue(localizations, KRRangeMake(0, KRArrayGetCount(localizations)), name);
  };
  auto askKey = [&](KRStringRef key) {
    if (kr::Ref<KRStringRef> value = localizer->localizedStringWithString(key, nullptr))
      check(KRStringGetLength(value.get()) > 0);
    kr::Ref<KRDictionaryRef> all = localizer->localizedStringDictionaryWithString(key, nullptr);
    check(all != nullptr);
    const KRIndex n = KRDictionaryGetCount(all.get());
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    if (n) KRDictionaryGetKeysAndValues(all.get(), keys.data(), values.data());
    for (const void* value : values) check(isString(value));
  };
  askKey(KRSTR("Name"));
  askKey(KRSTR("Name#CH"));

  int seen = 0;
  localizer->enumerateLocalizedStrings([&](KRStringRef key, KRDictionaryRef values, KRSetRef missing, bool* stop) {
    check(isString(key));
    const KRIndex n = KRDictionaryGetCount(values);
    std::vector<const void*> names(static_cast<size_t>(n)), texts(static_cast<size_t>(n));
    if (n) KRDictionaryGetKeysAndValues(values, names.data(), texts.data());
    for (KRIndex i = 0; i < n; ++i) {
      check(isString(texts[size_t(i)]) && isLocalization(names[size_t(i)]));
      check(!KRSetContainsValue(missing, names[size_t(i)]));
    }
    if (++seen <= 4) askKey(key);
    if (seen > 64) *stop = true;
  });
  return 0;
}
