// The direct reader of flat keyed archives: when every requested object of
// "$top" is null, an ASCII string or a number, and the whole archive holds
// nothing but such entries, the objects are read straight from the binary
// property list, without building its tree. Every check of the general
// reading is made here too, in the same terms; whatever this reader does not
// take in (anything it is not sure of, also every failure) goes to the
// general unarchiver, which then decides and reports.
#include "Ostrabase/RZKeyedUnarchiver.h"

#include "Kelvane/KRBinaryPropertyListView.h"
#include "RZArchiveFormat.h"
#include "RZInternal.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

using kr::Ref;

constexpr size_t kMaxFlat = 32;

// A scalar of the archive: an ASCII string, an integer or a 64-bit real.
struct Scalar {
  enum Kind : uint8_t { None, String, Integer, Real } kind = None;
  std::string_view text;
  uint64_t bits = 0;
};

class FlatReader {
 public:
  FlatReader(const uint8_t* d, size_t n) : view_(d, n) {}

  // The trailer, with the property-list reader's checks.
  bool open() { return view_.open(); }
  uint64_t top() const { return view_.top(); }

  // A scalar object; false for anything else or anything damaged.
  bool scalar(uint64_t ref, Scalar& out) {
    size_t off;
    if (!view_.objectOffset(ref, off)) return false;
    const uint8_t* d = view_.bytes();
    uint8_t marker = d[off], info = marker & 0x0F;
    switch (marker & 0xF0) {
      case 0x10: {
        if (info > 3) return false;
        unsigned size = 1u << info;
        if (!view_.need(off + 1, size)) return false;
        out.kind = Scalar::Integer;
        out.bits = kr::BinaryPropertyListView::readBE(d + off + 1, size);
        return true;
      }
      case 0x20:
        if (info != 3 || !view_.need(off + 1, 8)) return false;
        out.kind = Scalar::Real;
        out.bits = kr::BinaryPropertyListView::readBE(d + off + 1, 8);
        return true;
      case 0x50: {
        uint64_t count;
        size_t pos;
        if (!view_.header(off, count, pos) || !view_.fits(count, 1, pos)) return false;
        auto chars = reinterpret_cast<const char*>(d + pos);
        for (uint64_t i = 0; i < count; ++i)
          if (static_cast<unsigned char>(chars[i]) > 0x7F) return false;
        out.kind = Scalar::String;
        out.text = std::string_view(chars, static_cast<size_t>(count));
        return true;
      }
      default:
        return false;
    }
  }
  bool string(uint64_t ref, std::string_view& out) {
    Scalar s;
    if (!scalar(ref, s) || s.kind != Scalar::String) return false;
    out = s.text;
    return true;
  }
  bool integer(uint64_t ref, int64_t& out) {
    Scalar s;
    if (!scalar(ref, s) || s.kind != Scalar::Integer) return false;
    out = static_cast<int64_t>(s.bits);
    return true;
  }

  // An array (0xA0) or dictionary (0xD0) object: its count and the position
  // of its references.
  bool container(uint64_t ref, uint8_t type, uint64_t& count, size_t& pos) {
    return view_.container(ref, type, count, pos);
  }
  uint64_t ref(size_t pos, uint64_t i) const { return view_.reference(pos, i); }

  // The keys of a dictionary (ASCII strings, none twice), at most N.
  template <size_t N>
  bool keys(size_t pos, uint64_t count, std::array<std::string_view, N>& out) {
    if (count > N) return false;
    for (uint64_t i = 0; i < count; ++i) {
      if (!string(ref(pos, i), out[i])) return false;
      for (uint64_t j = 0; j < i; ++j)
        if (out[j] == out[i]) return false;
    }
    return true;
  }

 private:
  kr::BinaryPropertyListView view_;
};

// An entry of "$objects": its class index and value, or (isEntry false) a
// string such as "$null".
struct FlatObject {
  bool isEntry = false;
  int64_t classIndex = 0;
  Scalar value;
};

bool allows(KRSetRef classes, const RZClass* cls) {
  if (!classes) return false;
  std::array<const void*, 16> members;
  KRIndex n = KRSetGetCount(classes);
  if (n > KRIndex(members.size())) return false;  // left to the general reading
  KRSetGetValues(classes, members.data());
  for (KRIndex i = 0; i < n; ++i) {
    auto m = static_cast<const kr::Object*>(members[size_t(i)]);
    if (m && m->typeID() == RZClass::staticTypeID() && cls->isSubclassOfClass(static_cast<const RZClass*>(m)))
      return true;
  }
  return false;
}

Ref<const kr::Object> makeObject(const Scalar& v) {
  if (v.kind == Scalar::String) return Ref<const kr::Object>::adopt(rz::object(kr::makeString(v.text).leak()));
  if (v.kind == Scalar::Integer) {
    int64_t i = static_cast<int64_t>(v.bits);
    return Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &i)));
  }
  double d;
  std::memcpy(&d, &v.bits, 8);
  return Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberFloat64Type, &d)));
}

// The requested objects of a flat archive, or false to leave it to the
// general reading.
bool readFlat(KRDataRef data, std::span<const KRSetRef> classes, std::span<const KRStringRef> keys,
              std::vector<Ref<const kr::Object>>& out) {
  if (!data || keys.size() > kMaxFlat) return false;
  FlatReader r(KRDataGetBytePtr(data), static_cast<size_t>(KRDataGetLength(data)));
  uint64_t count;
  size_t pos;
  std::array<std::string_view, 5> rootKeys;
  if (!r.open() || !r.container(r.top(), 0xD0, count, pos) || count != 5 || !r.keys(pos, count, rootKeys)) return false;
  // The five values of the root, by name.
  uint64_t archiver = 0, version = 0, classList = 0, objectList = 0, top = 0;
  for (uint64_t i = 0; i < 5; ++i) {
    uint64_t value = r.ref(pos, 5 + i);
    std::string_view k = rootKeys[i];
    if (k == rz::archive::archiverKey()->utf8()) archiver = value;
    else if (k == rz::archive::versionKey()->utf8()) version = value;
    else if (k == rz::archive::classesKey()->utf8()) classList = value;
    else if (k == rz::archive::objectsKey()->utf8()) objectList = value;
    else if (k == rz::archive::topKey()->utf8()) top = value;
    else return false;
  }
  std::string_view name;
  int64_t number;
  if (!r.string(archiver, name) || name != rz::archive::archiverName()->utf8()) return false;
  if (!r.integer(version, number) || number != rz::archive::kVersion) return false;
  // The class table: names only.
  uint64_t classCount;
  size_t classPos;
  if (!r.container(classList, 0xA0, classCount, classPos) || classCount > kMaxFlat) return false;
  std::array<std::string_view, kMaxFlat> classNames;
  for (uint64_t i = 0; i < classCount; ++i)
    if (!r.string(r.ref(classPos, i), classNames[i])) return false;
  // The object table: strings and entries of a class index and a scalar.
  uint64_t objectCount;
  size_t objectPos;
  if (!r.container(objectList, 0xA0, objectCount, objectPos) || objectCount > kMaxFlat + 1) return false;
  std::array<FlatObject, kMaxFlat + 1> objects;
  for (uint64_t i = 0; i < objectCount; ++i) {
    uint64_t ref = r.ref(objectPos, i);
    std::string_view text;
    if (r.string(ref, text)) continue;
    uint64_t n;
    size_t at;
    std::array<std::string_view, 2> entryKeys;
    if (!r.container(ref, 0xD0, n, at) || n != 2 || !r.keys(at, n, entryKeys)) return false;
    FlatObject& o = objects[i];
    o.isEntry = true;
    bool hasClass = false, hasValue = false;
    for (uint64_t j = 0; j < 2; ++j) {
      if (entryKeys[j] == rz::archive::classKey()->utf8())
        hasClass = r.integer(r.ref(at, 2 + j), o.classIndex);
      else if (entryKeys[j] == rz::archive::valueKey()->utf8())
        hasValue = r.scalar(r.ref(at, 2 + j), o.value);
    }
    if (!hasClass || !hasValue) return false;
  }
  // The top-level values: each a one-element array of an object index.
  uint64_t topCount;
  size_t topPos;
  std::array<std::string_view, kMaxFlat> topKeys;
  std::array<int64_t, kMaxFlat> topIndex;
  if (!r.container(top, 0xD0, topCount, topPos) || !r.keys(topPos, topCount, topKeys)) return false;
  for (uint64_t i = 0; i < topCount; ++i) {
    uint64_t n;
    size_t at;
    if (!r.container(r.ref(topPos, topCount + i), 0xA0, n, at) || n != 1 || !r.integer(r.ref(at, 0), topIndex[i]))
      return false;
  }
  // Everything is well formed; now the requested objects, each checked
  // against its classes. Decoded entries are shared between keys.
  std::array<Ref<const kr::Object>, kMaxFlat + 1> made;
  std::vector<Ref<const kr::Object>> result;
  result.reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    std::string_view key = keys[k] ? keys[k]->utf8() : std::string_view();
    uint64_t i = 0;
    while (i < topCount && topKeys[i] != key) ++i;
    if (!keys[k] || i == topCount || topIndex[i] == 0) {
      result.emplace_back();  // no such key, or the null entry
      continue;
    }
    int64_t index = topIndex[i];
    if (index < 0 || uint64_t(index) >= objectCount || !objects[size_t(index)].isEntry) return false;
    const FlatObject& o = objects[size_t(index)];
    if (o.classIndex < 0 || uint64_t(o.classIndex) >= classCount) return false;
    // Class names are unique: these two are the only classes read here.
    std::string_view className = classNames[size_t(o.classIndex)];
    const RZClass* cls = className == RZClass::string()->nameString()->utf8()   ? RZClass::string()
                         : className == RZClass::number()->nameString()->utf8() ? RZClass::number()
                                                                                : nullptr;
    if (!cls || (cls == RZClass::string()) != (o.value.kind == Scalar::String)) return false;
    if (!allows(classes[k], cls)) return false;
    if (!made[size_t(index)]) made[size_t(index)] = makeObject(o.value);
    result.push_back(made[size_t(index)]);
  }
  out = std::move(result);
  return true;
}

}  // namespace

bool RZKeyedUnarchiver::unarchivedObjectsOfClasses(KRDataRef data, std::span<const KRSetRef> classes,
                                                   std::span<const KRStringRef> keys,
                                                   std::vector<kr::Ref<const kr::Object>>& objects,
                                                   kr::Ref<const RZError>* error) {
  if (classes.size() != keys.size()) rz::detail::programmingError(__func__, "there must be one set of classes per key");
  if (readFlat(data, classes, keys, objects)) return true;
  kr::Ref<const RZError> failure;
  kr::Ref<RZKeyedUnarchiver> u = initForReadingFromData(data, &failure);
  std::vector<kr::Ref<const kr::Object>> result;
  if (u) {
    result.reserve(keys.size());
    for (size_t i = 0; i < keys.size() && !u->error(); ++i) result.push_back(u->decodeObjectOfClasses(classes[i], keys[i]));
    u->finishDecoding();
    failure = kr::Ref<const RZError>(u->error());
  }
  if (failure) {
    if (error) *error = failure;
    return false;
  }
  objects = std::move(result);
  return true;
}
