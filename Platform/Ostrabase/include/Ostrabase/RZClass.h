// RZClass.h — the class registry and the class tests.
//
// An RZClass names a class of the object library: its name, its superclass,
// and for a class that can be decoded from an archive its decoder. Classes are
// objects themselves (type "RZClass"), so that sets of classes are plain RZSets
// (the allowed classes of decoding, of IPC arguments). Classes live for the
// whole process; retain and release never destroy them, and two classes are
// equal only when they are the same object.
//
// Two kinds of classes:
// - value classes: Kelvane's value types, told apart by type ID (RZNumber
//   covers numbers and booleans) and, for the mutable variants, by the
//   object's mutability. RZMutableArray is a subclass of RZArray, so a mutable
//   array is a kind of RZArray and a member of RZMutableArray. Every value
//   class is a subclass of RZObject.
// - object classes: subclasses of RZObject, registered by RZ_REGISTER_CLASS
//   when the library that defines them is loaded (and at the latest when
//   their staticClass() is first called). Their tests follow the object's
//   virtual isKindOfClass()/isMemberOfClass().
// A core object of any other type (a run-time registered type) has no class:
// it is a kind of RZObject and of nothing else.
//
// The registry is thread-safe. Class tests take constant time and allocate
// nothing, with one exception: Kelvane tells a mutable array, dictionary, set,
// ordered set or data object from an immutable one only through an immutable
// copy, which for a mutable value is a new object; the tests ask only when the
// answer matters (a mutable variant class, classOf(), isMemberOf()). Looking a
// class up by name takes a shared lock and allocates nothing.
#pragma once

#include "Ostrabase/RZObject.h"

#include <concepts>
#include <initializer_list>
#include <string_view>
#include <type_traits>

class KR_EXPORT RZClass final : public kr::Object {
 public:
  // Makes the object stored under a key of an archive; answers null when the
  // archive is refused (RZCoder.h).
  using Decoder = kr::Ref<const RZObject> (*)(RZCoder& coder);

  static KRTypeID staticTypeID() noexcept;

  const char* name() const noexcept { return name_; }
  KRStringRef nameString() const noexcept { return nameString_; }  // immortal
  const RZClass* superclass() const noexcept { return superclass_; }
  // True for the class itself and for each of its subclasses.
  bool isSubclassOfClass(const RZClass* other) const noexcept;
  bool isValueClass() const noexcept { return kind_ == Kind::value; }
  // Value classes can always be archived; an object class when it declares
  // initWithCoder (RZObject.h).
  bool supportsSecureCoding() const noexcept { return secureCoding_; }
  Decoder decoder() const noexcept { return decoder_; }

  // ---- The built-in classes ----------------------------------------------
  static const RZClass* object() noexcept;  // RZObject
  static const RZClass* string() noexcept;
  static const RZClass* mutableString() noexcept;
  static const RZClass* array() noexcept;
  static const RZClass* mutableArray() noexcept;
  static const RZClass* dictionary() noexcept;
  static const RZClass* mutableDictionary() noexcept;
  static const RZClass* number() noexcept;
  static const RZClass* data() noexcept;
  static const RZClass* mutableData() noexcept;
  static const RZClass* date() noexcept;
  static const RZClass* url() noexcept;
  static const RZClass* uuid() noexcept;
  static const RZClass* set() noexcept;
  static const RZClass* mutableSet() noexcept;
  static const RZClass* orderedSet() noexcept;
  static const RZClass* mutableOrderedSet() noexcept;
  static const RZClass* null() noexcept;

  // The class of that name, or null.
  static const RZClass* named(std::string_view name) noexcept;

  // Registers an object class; used by RZ_REGISTER_CLASS. A name that is
  // already registered is a programming error (assertion).
  static const RZClass* registerObjectClass(const char* name, const RZClass* superclass, Decoder decoder,
                                            bool supportsSecureCoding);

  bool equals(const kr::Object& other) const noexcept override { return this == &other; }
  KRStringRef copyDescription() const override;  // the name

 private:
  friend struct RZClassRegistry;
  enum class Kind : uint8_t { value, object };
  RZClass(const char* name, const RZClass* superclass, Kind kind, Decoder decoder, bool secure) noexcept;
  ~RZClass() override;
  void destroy() const noexcept override {}  // classes live for the whole process

  const char* name_;
  KRStringRef nameString_;
  const RZClass* superclass_;
  Decoder decoder_;
  Kind kind_;
  bool secureCoding_;
};

KR_EXTERN_C_BEGIN

// The class with that name, or NULL (borrowed; classes are immortal).
KR_EXPORT const RZClass* RZClassFromString(KRStringRef name);
// The class's name (borrowed, immortal); NULL for NULL.
KR_EXPORT KRStringRef RZStringFromClass(const RZClass* cls);

KR_EXTERN_C_END

namespace rz {

// The class of an object: for a value, its value class (the mutable variant
// when the value is mutable); for an RZObject, rzClass(); null for null and for
// core objects of other types.
KR_EXPORT const RZClass* classOf(const kr::Object* obj) noexcept;
// obj's class is cls or a subclass of it (RZObject: its isKindOfClass()).
// Null objects and null classes answer false.
KR_EXPORT bool isKindOf(const kr::Object* obj, const RZClass* cls) noexcept;
// obj's class is exactly cls (RZObject: its isMemberOfClass()).
KR_EXPORT bool isMemberOf(const kr::Object* obj, const RZClass* cls) noexcept;
// obj is a kind of one of the classes in the set (which holds RZClass
// objects; other members are ignored). False for a null object or set.
KR_EXPORT bool isKindOfClasses(const kr::Object* obj, KRSetRef classes) noexcept;
// A new immutable set of the classes.
KR_EXPORT kr::Ref<KRSetRef> classSet(std::initializer_list<const RZClass*> classes);

// The object as a T when its own class is T's class or a subclass of it, else
// null. Unlike isKindOf(), this follows the object's real class only, so it
// never hands out a proxy that merely answers for T. T is an RZObject subclass
// declared with RZ_DECLARE_CLASS.
template <class T>
inline const T* cast(const kr::Object* obj) noexcept {
  static_assert(std::is_base_of_v<RZObject, T>);
  if (!obj || obj->typeID() != RZObject::staticTypeID()) return nullptr;
  auto* o = static_cast<const RZObject*>(obj);
  return o->rzClass()->isSubclassOfClass(T::staticClass()) ? static_cast<const T*>(o) : nullptr;
}

namespace detail {

// Calls staticClass() at load time, so that a class can be found by name
// before anything has used it.
struct KR_EXPORT ClassRegistrar {
  explicit ClassRegistrar(const RZClass* (*staticClass)() noexcept) noexcept { staticClass(); }
};

template <class T>
concept HasCoderInit = requires(RZCoder& coder) {
  { T::initWithCoder(coder) } -> std::convertible_to<kr::Ref<const T>>;
};

template <class T>
const RZClass* registerClass(const char* name, const RZClass* superclass) {
  RZClass::Decoder decoder = nullptr;
  if constexpr (HasCoderInit<T>) {
    // Only a decoder of T itself counts: one inherited from a superclass
    // would make objects of the superclass.
    using Result = decltype(T::initWithCoder(std::declval<RZCoder&>()));
    using Made = std::remove_const_t<std::remove_pointer_t<typename Result::pointer>>;
    if constexpr (std::is_same_v<Made, T>)
      decoder = [](RZCoder& coder) -> kr::Ref<const RZObject> { return T::initWithCoder(coder); };
  }
  return RZClass::registerObjectClass(name, superclass, decoder, decoder != nullptr);
}

}  // namespace detail
}  // namespace rz

// In the class body: declares the class's staticClass() and rzClass(). Leaves
// the access at public.
#define RZ_DECLARE_CLASS(Name)                                 \
 public:                                                       \
  static const RZClass* staticClass() noexcept;                \
  const RZClass* rzClass() const noexcept override

#define RZ_CONCAT_INNER(a, b) a##b
#define RZ_CONCAT(a, b) RZ_CONCAT_INNER(a, b)

// In one source file, at namespace scope: registers Class (a subclass of
// Super) under the name NameLiteral.
#define RZ_REGISTER_CLASS_NAMED(Class, Super, NameLiteral)                                                 \
  static_assert(std::is_base_of_v<Super, Class>, #Class " must derive from " #Super);                      \
  const RZClass* Class::staticClass() noexcept {                                                           \
    static const RZClass* const cls = ::rz::detail::registerClass<Class>(NameLiteral, Super::staticClass()); \
    return cls;                                                                                             \
  }                                                                                                         \
  const RZClass* Class::rzClass() const noexcept { return staticClass(); }                                  \
  static const ::rz::detail::ClassRegistrar RZ_CONCAT(rzClassRegistrar_, __COUNTER__){&Class::staticClass}

// The same, registering the class under its C++ name.
#define RZ_REGISTER_CLASS(Class, Super) RZ_REGISTER_CLASS_NAMED(Class, Super, #Class)
