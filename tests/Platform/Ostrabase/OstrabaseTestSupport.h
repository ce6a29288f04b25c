// Helpers for the tests of the object library: making values, reading texts,
// and the sample classes that the archive and class tests share.
#pragma once

#include "Ostrabase/Ostrabase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oztest {

using kr::Ref;
using Any = Ref<const kr::Object>;

// A null string becomes "(none)", so a comparison fails with a readable message instead of reading
// through null.
inline std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "(none)"; }
inline std::string describe(const kr::Object* obj) { return text(rz::description(obj)); }

inline Ref<KRStringRef> str(const char* s) { return kr::makeString(s); }
// The Create functions hand over a reference, and adopt takes it without adding another, so the
// Ref's release balances the creation.
inline Ref<KRNumberRef> num(int64_t v) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)); }
inline Ref<KRNumberRef> dbl(double v) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &v)); }
// The length comes from the view, so zero bytes inside the data are kept and no terminator is
// needed.
inline Ref<KRDataRef> bytes(std::string_view b) {
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(b.data()), static_cast<KRIndex>(b.size())));
}
// Null data and empty data both give an empty string, so tests cannot tell them apart through this
// helper.
inline std::string bytesOf(KRDataRef d) {
  return d ? std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(d)), static_cast<size_t>(KRDataGetLength(d)))
           : std::string();
}

// The Ref made here holds the object on its own, so any(str("x").get()) stays valid after the
// temporary string is gone. The tests store such values in tables.
template <class Handle>
Any any(Handle h) {
  return Any(rz::object(h));
}

// Takes borrowed pointers. Temporaries in the braces live until the full expression ends, and by
// then the array's callbacks have taken hold of the values.
inline Ref<KRArrayRef> array(std::initializer_list<const kr::Object*> values) {
  std::vector<const void*> v(values.begin(), values.end());
  return kr::adopt(KRArrayCreate(nullptr, v.data(), static_cast<KRIndex>(v.size()), &kKRTypeArrayCallBacks));
}

inline Ref<KRDictionaryRef> dict(std::initializer_list<std::pair<const char*, const kr::Object*>> pairs) {
  // Owns the key strings until the dictionary is created, because k holds bare pointers. Growth of
  // this vector does no harm: k points at the strings, not at the vector's slots.
  std::vector<Ref<KRStringRef>> keys;
  std::vector<const void*> k, v;
  for (auto& [key, value] : pairs) {
    keys.push_back(str(key));
    k.push_back(keys.back().get());
    v.push_back(value);
  }
  return kr::adopt(KRDictionaryCreate(nullptr, k.data(), v.data(), static_cast<KRIndex>(k.size()),
                                      &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

inline Ref<KRSetRef> set(std::initializer_list<const kr::Object*> values) {
  std::vector<const void*> v(values.begin(), values.end());
  return kr::adopt(KRSetCreate(nullptr, v.data(), static_cast<KRIndex>(v.size()), &kKRTypeSetCallBacks));
}

// A sample class with nested objects: a named shape with a count, an
// optional parent shape and a list of child shapes. Decoding needs "name".
class Shape final : public RZObject {
  RZ_DECLARE_CLASS(Shape);

  static Ref<Shape> make(const char* name, int64_t sides) {
    auto s = Ref<Shape>::adopt(new Shape);
    s->name = str(name);
    s->sides = sides;
    return s;
  }

  Ref<KRStringRef> name;
  int64_t sides = 0;
  Ref<const Shape> parent;
  std::vector<Ref<const Shape>> children;
  bool filled = false;
  double area = 0;

  void encodeWithCoder(RZCoder& coder) const override {
    coder.encodeObject(rz::object(name.get()), KRSTR("name"));
    coder.encodeInt64(sides, KRSTR("sides"));
    coder.encodeBool(filled, KRSTR("filled"));
    coder.encodeDouble(area, KRSTR("area"));
    // A shape without a parent writes no "parent" key, whereas "children" is written even when the
    // list is empty.
    if (parent) coder.encodeObject(parent, KRSTR("parent"));
    std::vector<const kr::Object*> list;
    // The pointers go through const kr::Object* before they become void*, since the decoder casts
    // the void* back to exactly that type. Going straight from Shape* would be wrong if the two
    // addresses differed.
    for (auto& c : children) list.push_back(c.get());
    std::vector<const void*> raw(list.begin(), list.end());
    Ref<KRArrayRef> a = kr::adopt(KRArrayCreate(nullptr, raw.data(), static_cast<KRIndex>(raw.size()), &kKRTypeArrayCallBacks));
    coder.encodeObject(rz::object(a.get()), KRSTR("children"));
  }

  static Ref<const Shape> initWithCoder(RZCoder& coder) {
    Any name = coder.decodeObjectOfClass(RZClass::string(), KRSTR("name"));
    // The name is checked before a Shape exists, so a missing one records an error on the coder
    // and yields null, never a half-filled shape.
    if (!name) {
      coder.failWithError(RZError::errorWithDomain(RZMochrelErrorDomain, RZCoderValueNotFoundError, "no name"));
      return nullptr;
    }
    auto s = Ref<Shape>::adopt(new Shape);
    s->name = Ref<KRStringRef>(rz::handle<KRStringRef>(name.get()));
    s->sides = coder.decodeInt64ForKey(KRSTR("sides"));
    s->filled = coder.decodeBoolForKey(KRSTR("filled"));
    s->area = coder.decodeDoubleForKey(KRSTR("area"));
    s->parent = Ref<const Shape>(rz::cast<Shape>(coder.decodeObjectOfClass(Shape::staticClass(), KRSTR("parent"))));
    // Both classes are needed: the array for the container and Shape for its elements.
    const RZClass* childClasses[] = {RZClass::array(), Shape::staticClass()};
    Any list = coder.decodeObjectOfClasses(childClasses, KRSTR("children"));
    // The allowed classes include Shape, so the value under "children" may be a lone Shape. It
    // must be known to be an array before the handle is used as one.
    if (list && rz::isKindOf(list, RZClass::array()))
      KRArrayApplyBlock(rz::handle<KRArrayRef>(list.get()), [&](const void* v) {
        s->children.emplace_back(rz::cast<Shape>(static_cast<const kr::Object*>(v)));
        return true;
      });
    return s;
  }

 private:
  Shape() = default;
};

// A class that can be archived but is no kind of Shape.
class Tag final : public RZObject {
  RZ_DECLARE_CLASS(Tag);
  static Ref<const Tag> make() { return Ref<const Tag>::adopt(new Tag); }
  static Ref<const Tag> initWithCoder(RZCoder&) { return make(); }
};

// A class without a decoder.
class Plain final : public RZObject {
  RZ_DECLARE_CLASS(Plain);
  static Ref<const Plain> make() { return Ref<const Plain>::adopt(new Plain); }
};

}  // namespace oztest
