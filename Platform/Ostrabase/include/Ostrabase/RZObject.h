// RZObject.h — the root class of the object library, and the value classes.
//
// The object library and the core-object library are one runtime. The value
// classes below are Kelvane's own classes: an RZArray* and a KRArrayRef point
// to the very same object, so passing one where the other is expected is a
// cast, never a conversion. A mutable variant is the same C++ class as its
// immutable one (RZMutableArray is kr::Array); which one an object is, is a
// property of the object, answered by the class tests of RZClass.h.
//
// Every other class of the library (errors, coders, and the classes of the
// layers above: records, proxies, options, IPC objects) derives from
// RZObject, which derives from kr::Object. All RZObject instances share one
// Kelvane type ID ("RZObject"); their class is answered by the virtual
// rzClass(), declared by RZ_DECLARE_CLASS and defined by RZ_REGISTER_CLASS
// (RZClass.h).
//
// "Any object" (id) is `const kr::Object*`, held as kr::Ref<const kr::Object>.
//
// Lifetime and threads: RZObject is reference-counted like every core object
// (retain, release, kr::Ref). Equality and hash go through kr::Object's
// virtuals (KREqual, KRHash); RZObject's own default is identity. Because all
// RZObjects share a type ID, an RZObject subclass's equals() is called with any
// RZObject and must check the other's class first (rz::cast). An RZObject can
// be weakly referenced (RZWeak.h); the weak references are cleared before the
// object's destructor runs.
#pragma once

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRURL.h"

#include <atomic>
#include <cstdint>

class RZClass;
class RZCoder;

// ---- The value classes ------------------------------------------------------
using RZString = kr::String;
using RZMutableString = kr::String;
using RZArray = kr::Array;
using RZMutableArray = kr::Array;
using RZDictionary = kr::Dictionary;
using RZMutableDictionary = kr::Dictionary;
using RZNumber = kr::Number;  // booleans (kKRBooleanTrue/False) are numbers as well
using RZData = kr::Data;
using RZMutableData = kr::Data;
using RZDate = kr::Date;
using RZURL = kr::URL;
using RZUUID = kr::UUID;
using RZSet = kr::Set;
using RZMutableSet = kr::Set;
using RZOrderedSet = kr::OrderedSet;
using RZMutableOrderedSet = kr::OrderedSet;
using RZNull = kr::Null;

namespace rz::detail {
struct WeakControl;
}

// ---- The root class ---------------------------------------------------------
class KR_EXPORT RZObject : public kr::Object {
 public:
  static KRTypeID staticTypeID() noexcept;  // the one type ID of every RZObject
  static const RZClass* staticClass() noexcept;

  // The object's own class (the one RZ_REGISTER_CLASS registered for its C++
  // class).
  virtual const RZClass* rzClass() const noexcept;
  // The class tests. The defaults follow rzClass() and its superclasses; a
  // class that stands in for another (a proxy) may answer for that one too.
  virtual bool isKindOfClass(const RZClass* cls) const noexcept;
  virtual bool isMemberOfClass(const RZClass* cls) const noexcept;

  // "<ClassName 0x…>" (owned).
  KRStringRef copyDescription() const override;
  // The text for developers; the default is the description (owned).
  virtual KRStringRef copyDebugDescription() const;

  // Copying. copy() answers an equal immutable object (an immutable object may
  // answer itself); mutableCopy() a mutable one. The defaults answer null:
  // the class cannot be copied.
  virtual kr::Ref<const RZObject> copy() const;
  virtual kr::Ref<RZObject> mutableCopy() const;

  // ---- Coding (RZCoder.h) ---------------------------------------------------
  // Writes the object's keyed values. A class that can be decoded declares
  //   static kr::Ref<const Name> initWithCoder(RZCoder& coder);
  // (returning null for an archive it refuses, after coder.failWithError() when
  // the archive is at fault); RZ_REGISTER_CLASS finds it and records the class
  // as supporting secure coding.
  virtual void encodeWithCoder(RZCoder& coder) const;
  // The class whose name and decoder stand for this object in an archive.
  virtual const RZClass* classForCoder() const noexcept;
  // The object an archiver writes in place of this one (the default: itself).
  virtual kr::Ref<const kr::Object> replacementObjectForCoder(RZCoder& coder) const;
  // Called on a freshly decoded object; answers the object the decoder hands
  // out in its place (the default: itself).
  virtual kr::Ref<const kr::Object> awakeAfterUsingCoder(RZCoder& coder) const;

 protected:
  RZObject() noexcept;
  ~RZObject() override;

 private:
  friend struct rz::detail::WeakControl;
  // Clears the weak references, then deletes the object (RZWeak.h).
  void destroy() const noexcept final;

  mutable std::atomic<rz::detail::WeakControl*> weakControl_{nullptr};
};

namespace rz {

// A handle and the object it points to are one pointer; these convert between
// them without a check (the value classes are incomplete types here, so a
// plain static_cast cannot). Pair with a class test where the kind is not known.
template <class Handle>
inline const kr::Object* object(Handle handle) noexcept {
  return static_cast<const kr::Object*>(static_cast<const void*>(handle));
}
template <class Handle>
inline Handle handle(const kr::Object* obj) noexcept {
  return static_cast<Handle>(const_cast<void*>(static_cast<const void*>(obj)));
}

// Copies of any object: value classes through Kelvane's copy functions
// (immutable values answer themselves), RZObjects through their copy() and
// mutableCopy(). Null when the object cannot be copied.
KR_EXPORT kr::Ref<const kr::Object> copy(const kr::Object* obj);
KR_EXPORT kr::Ref<kr::Object> mutableCopy(const kr::Object* obj);

// The description of any object (KRCopyDescription) and the debug
// description (RZObject::copyDebugDescription, else the description).
KR_EXPORT kr::Ref<KRStringRef> description(const kr::Object* obj);
KR_EXPORT kr::Ref<KRStringRef> debugDescription(const kr::Object* obj);

}  // namespace rz
