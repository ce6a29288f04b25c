// KRObject.h — core-object classes defined by the program: a class registered
// with the runtime at run time (KRClass) whose instances are C++ objects
// (subclasses of KRObject) living inside runtime allocations.
//
// What these guarantee:
// - An instance is one runtime allocation: the runtime's header first, the
//   KRObject (with its subclass's fields) directly behind it. coreObject() is
//   the header's address, the handle that KRRetain, KRRelease, KREqual, KRHash
//   and KRCopyDescription take; FromCoreObject() goes back. The runtime keeps
//   the reference count; the last release runs the C++ destructor (through
//   KRClass::FinalizeObj) and then frees the allocation. KRObject's own
//   operator delete does nothing, because the storage belongs to the runtime.
// - KREqual, KRHash and the descriptions of an instance call its virtual
//   equal(), hash(), copyDebugDesc() and copyFormattingDesc(); the defaults are
//   identity, the core object's address and none (the runtime then describes
//   it as "<ClassName 0x…>").
// - A KRClass is made once per subclass (a function-local static is the
//   once-only guard), registered when it is made and never freed; afterwards it
//   is read-only and may be used from any thread.
//
// A subclass looks like this:
//   class QBThing final : public KRObject {
//     KROBJECT_DECLARE_CLASS("QBThing");  // Class() and the allocation operators
//     ...
//   };
//   QBThing* thing = new (allocator) QBThing(...);  // null when the runtime cannot make it
//   KRTypeRef cf = thing->coreObject();              // owned (+1)
#pragma once

#include "Kelvane/KRBase.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class KRObject;

// The runtime-class record of a program-defined class, followed by the type
// ID its registration answered (_kKRRuntimeNotATypeID when the runtime's
// class table is full).
struct KRClass : KRRuntimeClass {
  KRTypeID typeID;

  explicit KRClass(const char* name) noexcept;
  KRClass(const KRClass&) = delete;
  KRClass& operator=(const KRClass&) = delete;

  // The callbacks of the record; each forwards to the object behind the header.
  static void FinalizeObj(KRTypeRef cf) noexcept;  // the deleting destructor
  static Boolean EqualObj(KRTypeRef a, KRTypeRef b) noexcept;
  static KRHashCode HashObj(KRTypeRef cf) noexcept;
  static KRStringRef CopyFormattingDescObj(KRTypeRef cf, KRDictionaryRef options) noexcept;
  static KRStringRef CopyDebugDescObj(KRTypeRef cf) noexcept;
  // The class's version is 0, so the runtime keeps the reference count itself
  // and never calls this; it is kept for classes that count on their own.
  static uint32_t Refcount(intptr_t op, KRTypeRef cf) noexcept;
};

class KRObject {
 public:
  KRObject(const KRObject&) = delete;
  KRObject& operator=(const KRObject&) = delete;

  // The runtime instance this object lives in (its header's address).
  KRTypeRef coreObject() const noexcept;
  // The object behind a core object's header; the core object must be an
  // instance of a KRClass.
  static KRObject* FromCoreObject(KRTypeRef cf) noexcept;

  // Creates a runtime instance of the class with size extra bytes and answers
  // the address just behind its header (where the subclass constructs itself),
  // or null when the runtime cannot make it.
  static void* CreateObject(size_t size, const KRClass& cls, KRAllocatorRef allocator) noexcept;

  // The storage belongs to the runtime, which frees it after finalizing.
  void operator delete(void*) noexcept {}

  virtual ~KRObject();
  // True only for the same object.
  virtual bool equal(const KRObject& other) const noexcept;
  // The address of the core object.
  virtual KRHashCode hash() const noexcept;
  // Owned descriptions, or null for none.
  virtual KRStringRef copyFormattingDesc(KRDictionaryRef options) const;
  virtual KRStringRef copyDebugDesc() const;
  // Adds op to the object's own count and answers the new count as an
  // unsigned 32-bit value (0xFFFFFFFF when below zero or above 0xFFFFFFFE).
  // A count that falls below zero is logged; one that falls to exactly zero
  // finalizes the object and gives its storage back. The runtime never calls
  // this (see KRClass::Refcount).
  virtual uint32_t refCount(intptr_t op) noexcept;

 protected:
  KRObject() noexcept = default;

 private:
  std::atomic<int64_t> refCount_{0};
};

// In the body of a KRObject subclass: its class record, made once under the
// function-local static's guard and registered under the name, and the
// allocation operators that place the object inside a runtime instance.
// Leaves the access at public.
#define KROBJECT_DECLARE_CLASS(ClassName)                                               \
 public:                                                                                \
  static const KRClass& Class() noexcept {                                              \
    static const KRClass cls(ClassName);                                                \
    return cls;                                                                         \
  }                                                                                     \
  void* operator new(size_t size, KRAllocatorRef allocator) noexcept {                  \
    return CreateObject(size, Class(), allocator);                                      \
  }                                                                                     \
  void operator delete(void*, KRAllocatorRef) noexcept {}                               \
  using KRObject::operator delete
