// A MIME database package of any bytes, read and turned into the built-in
// types over the hand-written declarations of the source tree: no crash; a
// refused input hands out no types and a reason; every made declaration
// names a distinct identifier, no declaration conforms to itself through its
// parents, and every strings file reads back through the property-list
// reader as the entries it was made of.
#include "BuiltInTypes.h"
#include "FuzzCheck.h"
#include "MIMEDatabase.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

kr::Ref<KRPropertyListRef> propertyList(const std::string& bytes) {
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  return kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
}

KRDictionaryRef handWritten() {
  static const kr::Ref<KRPropertyListRef> info = [] {
    std::ifstream in(QB_SOURCE_DIR "/Source/types/Pellmark.bundle/Contents/Info.plist");
    std::ostringstream text;
    text << in.rdbuf();
    return propertyList(text.str());
  }();
  check(info && KRGetTypeID(info.get()) == KRDictionaryGetTypeID());
  return reinterpret_cast<KRDictionaryRef>(info.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<qbtypesgen::MIMEType> types;
  std::string error;
  if (!qbtypesgen::readMIMEDatabase({reinterpret_cast<const char*>(data), size}, types, error)) {
    check(types.empty() && !error.empty());
    return 0;
  }
  qbtypesgen::BuiltInTypes made;
  if (!qbtypesgen::makeBuiltInTypes(handWritten(), types, made, error)) {
    check(!made.info && !error.empty());
    return 0;
  }
  auto list = static_cast<KRArrayRef>(KRDictionaryGetValue(made.info.get(), KRSTR("JWExportedTypeDeclarations")));
  std::map<std::string, std::vector<std::string>> parents;
  for (KRIndex i = 0, n = KRArrayGetCount(list); i < n; ++i) {
    auto declaration = static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(list, i));
    auto identifier = static_cast<KRStringRef>(KRDictionaryGetValue(declaration, KRSTR("JWTypeIdentifier")));
    check(identifier && !parents.count(lower(kr::utf8(identifier))));
    std::vector<std::string>& own = parents[lower(kr::utf8(identifier))];
    if (auto conformsTo = static_cast<KRArrayRef>(KRDictionaryGetValue(declaration, KRSTR("JWTypeConformsTo"))))
      for (KRIndex p = 0; p < KRArrayGetCount(conformsTo); ++p)
        own.push_back(lower(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(conformsTo, p)))));
  }
  // Depth first, the path marked: a parent on the path is a cycle.
  std::map<std::string, int> state;
  std::function<void(const std::string&)> visit = [&](const std::string& identifier) {
    state[identifier] = 1;
    for (const std::string& parent : parents[identifier]) {
      check(state[parent] != 1);
      if (!state[parent]) visit(parent);
    }
    state[identifier] = 2;
  };
  for (const auto& entry : parents)
    if (!state[entry.first]) visit(entry.first);
  for (const auto& [language, entries] : made.strings) {
    kr::Ref<KRPropertyListRef> read = propertyList(qbtypesgen::stringsFileData(entries));
    check(read && KRGetTypeID(read.get()) == KRDictionaryGetTypeID());
    check(size_t(KRDictionaryGetCount(reinterpret_cast<KRDictionaryRef>(read.get()))) == entries.size());
  }
  return 0;
}
