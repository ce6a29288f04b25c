// The persona file on arbitrary bytes (the reader trusts only its owners, but
// a damaged file must not crash the daemon that asks): no crash, and the
// personas written back as a property list parse to the same personas.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "System/Personarch.h"

namespace {

// The key string is a temporary that dies at the end of the statement, so the dictionary has to
// hold its own reference to it.
void set(KRMutableDictionaryRef dictionary, const char* key, KRTypeRef value) {
  KRDictionarySetValue(dictionary, kr::makeString(key).get(), value);
}

// These five fields are what the round trip has to preserve; a field added to the written entry
// belongs here too, or its loss goes unnoticed.
bool same(const PZUserPersonaAttributes& a, const PZUserPersonaAttributes& b) {
  return a.userPersonaUniqueString == b.userPersonaUniqueString && a.isSystemPersona == b.isSystemPersona &&
         a.isPersonalPersona == b.isPersonalPersona && a.isEnterprisePersona == b.isEnterprisePersona &&
         a.userPersonaBundleIDList == b.userPersonaBundleIDList;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PZUserPersonaAttributes> personas;
  if (PZParsePersonaFile({data, size}, personas) != 0) return 0;
  // At most one kind flag may be set. The writer below depends on this: it stores a single "Kind",
  // so a second flag would be lost and the final comparison would fail.
  for (const PZUserPersonaAttributes& p : personas)
    check(int(p.isSystemPersona) + int(p.isPersonalPersona) + int(p.isEnterprisePersona) <= 1);

  kr::Ref<KRMutableArrayRef> list = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const PZUserPersonaAttributes& p : personas) {
    kr::Ref<KRMutableDictionaryRef> entry = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    set(entry.get(), "UniqueString", kr::makeString(p.userPersonaUniqueString).get());
    // With no flag set, kind stays null and the key is left out, so an entry without "Kind" has to
    // parse back with all three flags false.
    const char* kind = p.isSystemPersona ? "System" : p.isPersonalPersona ? "Personal" : p.isEnterprisePersona ? "Enterprise" : nullptr;
    if (kind) set(entry.get(), "Kind", kr::makeString(kind).get());
    kr::Ref<KRMutableArrayRef> bundles = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const std::string& b : p.userPersonaBundleIDList) KRArrayAppendValue(bundles.get(), kr::makeString(b).get());
    set(entry.get(), "BundleIDs", bundles.get());
    KRArrayAppendValue(list.get(), entry.get());
  }
  kr::Ref<KRMutableDictionaryRef> root =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  set(root.get(), "Personas", list.get());
  // The output is binary whatever form the input had.
  kr::Ref<KRDataRef> bytes = kr::adopt(KRPropertyListCreateData(
      nullptr, static_cast<KRPropertyListRef>(static_cast<const void*>(root.get())), kKRPropertyListBinaryFormat_v1_0, 0,
      nullptr));
  check(bytes);
  std::vector<PZUserPersonaAttributes> again;
  const size_t length = size_t(KRDataGetLength(bytes.get()));
  // Rewritten data can be longer than the input, so personas that were accepted once may now
  // exceed the limit; that is no round-trip failure.
  if (length > kPZPersonaFileMaxSize) return 0;  // the bound holds for what is written too
  check(PZParsePersonaFile({KRDataGetBytePtr(bytes.get()), length}, again) == 0);
  // Equal counts come first because the loop indexes both vectors by the first one's size.
  // Comparing by position means the order must survive as well.
  check(again.size() == personas.size());
  for (size_t i = 0; i < personas.size(); ++i) check(same(again[i], personas[i]));
  return 0;
}
