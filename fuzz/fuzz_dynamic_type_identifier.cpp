// Dynamic type identifiers from anywhere: the input is read as an identifier
// (as it stands, and as the Base32 text after "dyn.a") by every reader, with
// and without the built-in types, and its lines make an identifier (tag,
// class, parents) that must read back to what made it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Source/types/TypeTestSupport.h"
#include "base/ZKRBuf.h"

namespace {

// One database with the built-in types for the whole run.
struct World {
  typestest::TypeDatabase db;
  QBContext context;
  World() {
    (void)db.loadPellmark();
    context.db = kr::Ref<_QBDatabase>(db.get());
  }
};
QBContext& pellmark() {
  static World* world = new World();
  return world->context;
}

std::string textOf(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string(); }

void readEverything(KRStringRef identifier) {
  if (!identifier) return;
  (void)JWTypeIsDynamic(identifier);
  kr::Ref<KRStringRef> first = kr::adopt(_JWDynamicGetFirstTag(identifier, KRSTR("public.filename-extension")));
  kr::Ref<KRDictionaryRef> tags = kr::adopt(_JWDynamicGetTagSpecification(identifier));
  kr::Ref<KRArrayRef> parents = kr::adopt(_JWDynamicGetParentIdentifiers(identifier));
  // The first extension is the first element of the payload's list.
  if (first) {
    check(tags);
    const auto list = static_cast<KRArrayRef>(KRDictionaryGetValue(tags.get(), KRSTR("public.filename-extension")));
    check(list && KRArrayGetCount(list) > 0);
  }
  size_t walked = 0;
  (void)_JWDynamicEnumerateParentIdentifiers(identifier, [&](KRStringRef parent, bool*) {
    check(parent);
    ++walked;
  });
  check(walked == size_t(parents ? KRArrayGetCount(parents.get()) : 0));
  (void)_JWDynamicValuesSearch(
      nullptr, identifier, kJWDynamicSectionAny, nullptr,
      [](const _JWDynamicValuesSearchProcInfo* info) {
        check(info->key || !info->keyLength);
        check(info->value || !info->valueLength);
        return false;
      },
      nullptr);
  QBContext& context = pellmark();
  kr::Ref<KRSetRef> pedigree = kr::adopt(_JWDynamicGetPedigree(&context, identifier));
  _JWDynamicEnumerateTagsFoundInDatabase(context.db.get(), identifier, [](VXStringID, VXStringID, bool*) {});
}

// A term of 1 or 2 bytes is read back as a number the way strtoul reads it
// ("6", "c.", " 5"), and may name a table entry: such fields are left out of
// the round trip.
bool roundTrips(std::string_view field) {
  if (field.size() < 3) return false;
  for (unsigned char c : field)
    if (c >= 0x80) return false;  // text only: the readers make strings of UTF-8
  return true;
}

void makeAndReadBack(std::string_view input) {
  std::vector<std::string_view> fields;
  for (size_t start = 0; start <= input.size() && fields.size() < 6;) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    fields.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() < 2) return;
  // Classes are written lower-cased (the makers fold them) and looked up so.
  const std::string_view tag = fields[0];
  std::string tagClass(fields[1]);
  for (char& c : tagClass)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  std::vector<ZKRChars> parents;
  for (size_t i = 2; i < fields.size(); ++i)
    if (roundTrips(fields[i])) parents.push_back({fields[i].data(), uint32_t(fields[i].size())});
  // A key beginning with "?" names an attribute, not a class: classes are
  // type identifiers, which never begin so.
  if (!roundTrips(tag) || !roundTrips(tagClass) || tagClass[0] == '?') return;
  const ZKRChars tagChars{tag.data(), uint32_t(tag.size())};
  const ZKRChars classChars{tagClass.data(), uint32_t(tagClass.size())};
  kr::Ref<KRStringRef> made = kr::adopt(_JWTypeCreateDynamicIdentifierForFileInfo(
      &tagChars, &classChars, parents.empty() ? nullptr : parents.data(), uint32_t(parents.size())));
  check(made);
  check(JWTypeIsDynamic(made.get()));
  kr::Ref<KRStringRef> classString = kr::makeString(tagClass);
  check(textOf(kr::adopt(_JWDynamicGetFirstTag(made.get(), classString.get())).get()) == tag);
  kr::Ref<KRArrayRef> readParents = kr::adopt(_JWDynamicGetParentIdentifiers(made.get()));
  check(size_t(readParents ? KRArrayGetCount(readParents.get()) : 0) == parents.size());
  for (size_t i = 0; i < parents.size(); ++i)
    check(textOf(static_cast<KRStringRef>(KRArrayGetValueAtIndex(readParents.get(), KRIndex(i)))) ==
          std::string_view(parents[i].data, parents[i].length));
  readEverything(made.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kr::Ref<KRStringRef> asIs = kr::makeString(input);
  readEverything(asIs.get());
  kr::Ref<KRStringRef> prefixed = kr::makeString("dyn.a" + std::string(input));
  readEverything(prefixed.get());
  // Base32 of the bytes: whatever decodes fits its length.
  std::vector<uint8_t> decoded(_JWBase32DecodedLength(size) + 1);
  (void)_JWBase32Decode(input.data(), size, decoded.data());
  std::string encoded(_JWBase32EncodedLength(size), '\0');
  _JWBase32Encode(data, size, encoded.data());
  std::vector<uint8_t> back(_JWBase32DecodedLength(encoded.size()) + 1);
  check(_JWBase32Decode(encoded.data(), encoded.size(), back.data()));
  check(std::string_view(reinterpret_cast<const char*>(back.data()), size) == input);
  makeAndReadBack(input);
  return 0;
}
