// The root class: type ID, descriptions, copying and the coding defaults.
#include "Ostrabase/RZObject.h"

#include "Ostrabase/RZClass.h"
#include "RZInternal.h"

#include <cstdio>

// Supplies the root class with its defaults for class tests, descriptions, copying and coding, and
// the free functions that copy or describe any object. The constructor gives every instance the
// one type ID registered here, whatever its subclass. The free functions compare against that ID
// to decide whether an object can be cast to RZObject and asked through its own methods. Other
// objects are told apart by their class and passed to the matching Kelvane copy function.
KRTypeID RZObject::staticTypeID() noexcept {
  static const KRTypeID id = kr::registerBuiltinClass("RZObject");
  return id;
}

RZObject::RZObject() noexcept : kr::Object(staticTypeID()) {}

RZObject::~RZObject() = default;

const RZClass* RZObject::rzClass() const noexcept { return staticClass(); }

bool RZObject::isKindOfClass(const RZClass* cls) const noexcept { return rzClass()->isSubclassOfClass(cls); }

// True only for the exact class; an instance of a subclass fails here but passes isKindOfClass.
bool RZObject::isMemberOfClass(const RZClass* cls) const noexcept { return rzClass() == cls; }

KRStringRef RZObject::copyDescription() const {
  char buf[256];
  // A class name too long for the buffer is cut off, and the result stays terminated.
  std::snprintf(buf, sizeof buf, "<%s %p>", rzClass()->name(), static_cast<const void*>(this));
  return KRStringCreateWithCString(nullptr, buf, kKRStringEncodingUTF8);
}

// A subclass that overrides only copyDescription gets the same text here.
KRStringRef RZObject::copyDebugDescription() const { return copyDescription(); }

// Null means that the class does not support copying. rz::copy passes it on, so callers must be
// ready for null from a valid object.
kr::Ref<const RZObject> RZObject::copy() const { return nullptr; }

kr::Ref<RZObject> RZObject::mutableCopy() const { return nullptr; }

void RZObject::encodeWithCoder(RZCoder&) const {}

const RZClass* RZObject::classForCoder() const noexcept { return rzClass(); }

// By default an object stands for itself when coded, as it does after decoding.
kr::Ref<const kr::Object> RZObject::replacementObjectForCoder(RZCoder&) const {
  return kr::Ref<const kr::Object>(this);
}

kr::Ref<const kr::Object> RZObject::awakeAfterUsingCoder(RZCoder&) const { return kr::Ref<const kr::Object>(this); }

// ---- Copies and descriptions of any object ----------------------------------------

namespace {

template <class Handle>
kr::Ref<const kr::Object> owned(Handle created) {
  // The create functions return a reference the caller owns. Adopting it takes that reference
  // over; retaining it again would leak the object.
  return kr::Ref<const kr::Object>::adopt(rz::object(created));
}
template <class Handle>
kr::Ref<kr::Object> mutableOwned(Handle created) {
  // The const_cast is for handles whose object comes back as const. Use this only for newly made
  // mutable copies.
  return kr::Ref<kr::Object>::adopt(const_cast<kr::Object*>(rz::object(created)));
}

}  // namespace

kr::Ref<const kr::Object> rz::copy(const kr::Object* obj) {
  if (!obj) return nullptr;
  // This test must come before the static_cast, which is valid only for objects with the RZObject
  // type ID.
  if (obj->typeID() == RZObject::staticTypeID()) return static_cast<const RZObject*>(obj)->copy();
  const RZClass* cls = classOf(obj);
  if (!cls) return nullptr;
  if (cls->isSubclassOfClass(RZClass::string())) return owned(KRStringCreateCopy(nullptr, handle<KRStringRef>(obj)));
  if (cls->isSubclassOfClass(RZClass::array())) return owned(KRArrayCreateCopy(nullptr, handle<KRArrayRef>(obj)));
  if (cls->isSubclassOfClass(RZClass::dictionary()))
    return owned(KRDictionaryCreateCopy(nullptr, handle<KRDictionaryRef>(obj)));
  if (cls->isSubclassOfClass(RZClass::set())) return owned(KRSetCreateCopy(nullptr, handle<KRSetRef>(obj)));
  if (cls->isSubclassOfClass(RZClass::orderedSet()))
    return owned(KROrderedSetCreateCopy(nullptr, handle<KROrderedSetRef>(obj)));
  if (cls->isSubclassOfClass(RZClass::data())) return owned(KRDataCreateCopy(nullptr, handle<KRDataRef>(obj)));
  return kr::Ref<const kr::Object>(obj);  // numbers, dates, URLs, UUIDs and null are immutable
}

// Follows the same path as rz::copy, but an object of an unlisted class gives null rather than
// itself, because the caller expects something it may change.
kr::Ref<kr::Object> rz::mutableCopy(const kr::Object* obj) {
  if (!obj) return nullptr;
  if (obj->typeID() == RZObject::staticTypeID()) return static_cast<const RZObject*>(obj)->mutableCopy();
  const RZClass* cls = classOf(obj);
  if (!cls) return nullptr;
  if (cls->isSubclassOfClass(RZClass::string()))
    return mutableOwned(KRStringCreateMutableCopy(nullptr, 0, handle<KRStringRef>(obj)));
  if (cls->isSubclassOfClass(RZClass::array()))
    return mutableOwned(KRArrayCreateMutableCopy(nullptr, 0, handle<KRArrayRef>(obj)));
  if (cls->isSubclassOfClass(RZClass::dictionary()))
    return mutableOwned(KRDictionaryCreateMutableCopy(nullptr, 0, handle<KRDictionaryRef>(obj)));
  if (cls->isSubclassOfClass(RZClass::set()))
    return mutableOwned(KRSetCreateMutableCopy(nullptr, 0, handle<KRSetRef>(obj)));
  if (cls->isSubclassOfClass(RZClass::orderedSet()))
    return mutableOwned(KROrderedSetCreateMutableCopy(nullptr, 0, handle<KROrderedSetRef>(obj)));
  if (cls->isSubclassOfClass(RZClass::data()))
    return mutableOwned(KRDataCreateMutableCopy(nullptr, 0, handle<KRDataRef>(obj)));
  return nullptr;  // no mutable variant
}

kr::Ref<KRStringRef> rz::description(const kr::Object* obj) { return kr::adopt(KRCopyDescription(obj)); }

// Only RZObject instances have a separate debug form; everything else, null included, goes to the
// plain description.
kr::Ref<KRStringRef> rz::debugDescription(const kr::Object* obj) {
  if (obj && obj->typeID() == RZObject::staticTypeID())
    return kr::adopt(static_cast<const RZObject*>(obj)->copyDebugDescription());
  return description(obj);
}

// The text is copied into the std::string while the temporary description is still alive, so the
// result does not depend on it.
std::string rz::detail::describe(const kr::Object* obj) { return std::string(kr::utf8(description(obj))); }
