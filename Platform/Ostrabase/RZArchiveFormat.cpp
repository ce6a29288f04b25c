// The container of keyed archives: a binary property list.
#include "RZArchiveFormat.h"

#include "Kelvane/KRPropertyList.h"

#include <cstring>

namespace rz::archive {

// Converts between an archive's property-list tree and its bytes; each direction reports failure
// as a null result with text in *error, which the caller must supply because it is written without
// a null test. On success *error keeps whatever it held.
kr::Ref<KRDataRef> writeContainer(KRDictionaryRef tree, std::string* error) {
  KRStringRef reason = nullptr;
  kr::Ref<KRDataRef> data =
      kr::adopt(KRPropertyListCreateData(nullptr, object(tree), kKRPropertyListBinaryFormat_v1_0, 0, &reason));
  if (!data) {
    *error = reason ? std::string(kr::utf8(reason)) : "the archive could not be written";
    if (reason) KRRelease(reason);
  }
  return data;
}

kr::Ref<KRDictionaryRef> readContainer(KRDataRef data, std::string* error) {
  static const char kMagic[] = "bplist";
  // The length is tested before memcmp, so fewer than six bytes are never read past their end. An
  // XML property list stops here too.
  if (!data || KRDataGetLength(data) < 6 || std::memcmp(KRDataGetBytePtr(data), kMagic, 6) != 0) {
    *error = "the data is not a keyed archive";
    return nullptr;
  }
  KRStringRef reason = nullptr;
  kr::Ref<const kr::Object> tree = kr::Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(
      KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, &reason)));
  if (!tree) {
    *error = "the archive is damaged: ";
    *error += reason ? kr::utf8(reason) : "unreadable property list";
    if (reason) KRRelease(reason);
    return nullptr;
  }
  // A property list's root may be an array or a string, so a well-formed one can still fail here.
  if (tree->typeID() != KRDictionaryGetTypeID()) {
    *error = "the data is not a keyed archive";
    return nullptr;
  }
  return kr::Ref<KRDictionaryRef>(handle<KRDictionaryRef>(tree.get()));
}

}  // namespace rz::archive
