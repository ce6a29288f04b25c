// The direct writer of flat keyed archives: top-level objects that are
// null, ASCII strings or plain numbers (most remote-call arguments and
// replies) are written straight into the binary property list, without the
// object table and the property-list tree that the general archiver builds.
// The archive it writes reads back as the same tree as the general one's;
// anything else goes to the general archiver.
#include "Ostrabase/RZKeyedArchiver.h"

#include "Kelvane/KRBinaryPropertyListWriter.h"
#include "RZArchiveFormat.h"
#include "RZInternal.h"

#include <array>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxFlatObjects = 32;

// One distinct non-null object of a flat archive, as its entry will hold it.
struct FlatEntry {
  const kr::Object* object;
  const RZClass* cls;
  bool isString;
  bool isReal;
  uint64_t bits;  // numbers: the integer's or the real's bits
};

bool isPlainASCII(KRStringRef s) { return s && s->isASCII(); }

// The entry for obj when a flat archive can hold it.
bool flatEntry(const kr::Object* obj, FlatEntry& e) {
  e = {obj, rz::classOf(obj), false, false, 0};
  if (!e.cls || !isPlainASCII(e.cls->nameString())) return false;
  if (obj->typeID() == KRStringGetTypeID()) {
    e.isString = true;
    return e.cls->isSubclassOfClass(RZClass::string()) && isPlainASCII(rz::handle<KRStringRef>(obj));
  }
  if (obj->typeID() != KRNumberGetTypeID() || e.cls != RZClass::number()) return false;
  auto n = rz::handle<KRNumberRef>(obj);
  KRNumberType type = KRNumberGetType(n);
  if (type == kKRNumberSInt128Type || type == kKRNumberFloat32Type || type == kKRNumberFloatType) return false;
  if (KRNumberIsFloatType(n)) {
    double d = 0;
    KRNumberGetValue(n, kKRNumberFloat64Type, &d);
    std::memcpy(&e.bits, &d, 8);
    e.isReal = true;
  } else {
    int64_t i = 0;
    KRNumberGetValue(n, kKRNumberSInt64Type, &i);
    e.bits = static_cast<uint64_t>(i);
  }
  return true;
}

// The flat archive of the keyed objects, or null when one of them cannot go
// into a flat archive.
kr::Ref<KRDataRef> writeFlat(std::span<const kr::Object* const> objects, std::span<const KRStringRef> keys) {
  if (objects.size() > kMaxFlatObjects) return nullptr;
  std::array<FlatEntry, kMaxFlatObjects> entries;
  std::array<size_t, kMaxFlatObjects> entryOf{};  // per key: its entry's index in "$objects" (0: null)
  std::array<const RZClass*, kMaxFlatObjects> classes;
  std::array<size_t, kMaxFlatObjects> classOf{};  // per entry: its class's index in "$classes"
  size_t n = 0, c = 0;
  for (size_t k = 0; k < objects.size(); ++k) {
    if (!isPlainASCII(keys[k])) return nullptr;
    for (size_t j = 0; j < k; ++j)
      if (keys[j]->utf8() == keys[k]->utf8()) return nullptr;  // the general archiver keeps the last
    const kr::Object* obj = objects[k];
    if (!obj) continue;
    size_t e = 0;
    while (e < n && entries[e].object != obj) ++e;  // an object met again is written once
    if (e == n) {
      if (!flatEntry(obj, entries[n])) return nullptr;
      size_t j = 0;
      while (j < c && classes[j] != entries[n].cls) ++j;
      if (j == c) classes[c++] = entries[n].cls;
      classOf[n++] = j;
    }
    entryOf[k] = e + 1;
  }
  const size_t m = objects.size();
  // Object numbers: the fixed part, then the class names, three per entry
  // (its dictionary, its class index, its value) and three per key (the key,
  // the one-element array, the index).
  enum : size_t { kRoot, kKeyArchiver, kKeyVersion, kKeyClasses, kKeyObjects, kKeyTop, kArchiverName, kVersion,
                  kClasses, kObjects, kTop, kNullEntry, kClassKey, kValueKey, kFixed };
  const size_t firstEntry = kFixed + c, firstKey = firstEntry + 3 * n;
  kr::BinaryPropertyListWriter out(firstKey + 3 * m, 512);  // 512 bytes: a typical call's archive
  out.dictionary(5);
  for (size_t r : {kKeyArchiver, kKeyVersion, kKeyClasses, kKeyObjects, kKeyTop}) out.reference(r);
  for (size_t r : {kArchiverName, kVersion, kClasses, kObjects, kTop}) out.reference(r);
  for (KRStringRef s : {rz::archive::archiverKey(), rz::archive::versionKey(), rz::archive::classesKey(),
                        rz::archive::objectsKey(), rz::archive::topKey(), rz::archive::archiverName()})
    out.asciiString(s->utf8());
  out.integer(rz::archive::kVersion);
  out.array(c);
  for (size_t j = 0; j < c; ++j) out.reference(kFixed + j);
  out.array(n + 1);
  out.reference(kNullEntry);
  for (size_t e = 0; e < n; ++e) out.reference(firstEntry + 3 * e);
  out.dictionary(m);
  for (size_t k = 0; k < m; ++k) out.reference(firstKey + 3 * k);
  for (size_t k = 0; k < m; ++k) out.reference(firstKey + 3 * k + 1);
  for (KRStringRef s : {rz::archive::nullEntry(), rz::archive::classKey(), rz::archive::valueKey()})
    out.asciiString(s->utf8());
  for (size_t j = 0; j < c; ++j) out.asciiString(classes[j]->nameString()->utf8());
  for (size_t e = 0; e < n; ++e) {
    const size_t at = firstEntry + 3 * e;
    out.dictionary(2);
    out.reference(kClassKey);
    out.reference(kValueKey);
    out.reference(at + 1);
    out.reference(at + 2);
    out.integer(classOf[e]);
    if (entries[e].isString)
      out.asciiString(rz::handle<KRStringRef>(entries[e].object)->utf8());
    else if (entries[e].isReal)
      out.real64(entries[e].bits);
    else
      out.integer(entries[e].bits);
  }
  for (size_t k = 0; k < m; ++k) {
    const size_t at = firstKey + 3 * k;
    out.asciiString(keys[k]->utf8());
    out.array(1);
    out.reference(at + 2);
    out.integer(entryOf[k]);
  }
  out.finish(0);  // the top object is object 0
  const std::string& bytes = out.bytes();
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
}

}  // namespace

kr::Ref<KRDataRef> RZKeyedArchiver::archivedDataWithObjects(std::span<const kr::Object* const> objects,
                                                            std::span<const KRStringRef> keys,
                                                            bool requiresSecureCoding, kr::Ref<const RZError>* error) {
  if (objects.size() != keys.size())
    rz::detail::programmingError(__func__, "there must be one key per object");
  if (kr::Ref<KRDataRef> data = writeFlat(objects, keys)) return data;
  kr::Ref<RZKeyedArchiver> archiver = initRequiringSecureCoding(requiresSecureCoding);
  for (size_t i = 0; i < objects.size(); ++i) archiver->encodeObject(objects[i], keys[i]);
  kr::Ref<KRDataRef> data = archiver->finishEncoding();
  if (!data && error) *error = kr::Ref<const RZError>(archiver->error());
  return data;
}
