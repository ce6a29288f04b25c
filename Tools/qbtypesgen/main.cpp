// qbtypesgen: writes the built-in types bundle at build time.
//
//   qbtypesgen <MIME database XML> <hand-written Info.plist> <bundle folder>
//
// Reads the platform's MIME database and the hand-written Info dictionary,
// and writes <bundle folder>/Contents/Info.plist with every declaration and
// <bundle folder>/Contents/Resources/<language>.lproj/InfoPlist.strings with
// the translated descriptions, both binary property lists. Exits with 1 and a reason on standard error
// when an input cannot be read or is refused.
#include "BuiltInTypes.h"
#include "MIMEDatabase.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return !in.bad();
}

bool writeFile(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out.flush());
}

// A language name that is one plain folder name ("pt_BR", "be@latin").
bool isLanguageName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' || c == '-'))
      return false;
  return true;
}

int failed(const std::string& why) {
  std::fprintf(stderr, "qbtypesgen: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return failed("usage: qbtypesgen <MIME database XML> <hand-written Info.plist> <bundle folder>");
  std::string database, handWritten, error;
  if (!readFile(argv[1], database)) return failed(std::string("cannot read the MIME database ") + argv[1]);
  if (!readFile(argv[2], handWritten)) return failed(std::string("cannot read ") + argv[2]);
  std::vector<qbtypesgen::MIMEType> types;
  if (!qbtypesgen::readMIMEDatabase(database, types, error)) return failed(error + " (" + argv[1] + ")");
  kr::Ref<KRDataRef> bytes = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(handWritten.data()), KRIndex(handWritten.size())));
  kr::Ref<KRPropertyListRef> info =
      kr::adopt(KRPropertyListCreateWithData(nullptr, bytes.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!info || KRGetTypeID(info.get()) != KRDictionaryGetTypeID())
    return failed(std::string(argv[2]) + " is no property list of a dictionary");
  qbtypesgen::BuiltInTypes made;
  if (!qbtypesgen::makeBuiltInTypes(reinterpret_cast<KRDictionaryRef>(info.get()), types, made, error))
    return failed(error);

  // Both in the binary form: every registration of the bundle reads them
  // whole, and the binary form is read without parsing text.
  const fs::path bundle = argv[3];
  const std::string plist = qbtypesgen::binaryPropertyList(reinterpret_cast<KRPropertyListRef>(made.info.get()));
  if (plist.empty()) return failed("the declarations cannot be written as a property list");
  if (!writeFile(bundle / "Contents" / "Info.plist", plist))
    return failed("cannot write " + (bundle / "Contents" / "Info.plist").string());
  for (const auto& [language, entries] : made.strings) {
    if (!isLanguageName(language)) continue;
    const fs::path file = bundle / "Contents" / "Resources" / (language + ".lproj") / "InfoPlist.strings";
    const std::string strings = qbtypesgen::stringsFileData(entries);
    if (strings.empty() || !writeFile(file, strings)) return failed("cannot write " + file.string());
  }
  // The development region's folder: the bundle holds the localization it
  // names, whose strings are the declarations' own.
  const void* region = KRDictionaryGetValue(reinterpret_cast<KRDictionaryRef>(info.get()), KRSTR("KRBundleDevelopmentRegion"));
  if (region && KRGetTypeID(region) == KRStringGetTypeID()) {
    const std::string language(kr::utf8(static_cast<KRStringRef>(region)));
    std::error_code ec;
    if (isLanguageName(language)) fs::create_directories(bundle / "Contents" / "Resources" / (language + ".lproj"), ec);
    if (ec) return failed("cannot make the folder of the development region " + language);
  }
  return 0;
}
