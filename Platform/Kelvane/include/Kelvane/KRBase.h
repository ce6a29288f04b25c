// KRBase.h — the core-object runtime of Kelvane.
//
// Every Kelvane value is an instance of a runtime class: a C++ object derived
// from kr::Object, whose header holds an atomic reference count and the type ID.
// A KR...Ref handle is a plain pointer to that object; the Ostrabase classes of
// the object library derive from kr::Object as well, so a handle and the
// matching object are the very same pointer (a cast, never a conversion).
//
// Ownership follows the create/copy rule: a function with Create or Copy in its
// name returns an owned reference (+1) that the caller releases; Get returns a
// borrowed one. kr::Ref<T> holds a reference in C++ code.
//
// Retain and release are lock-free atomic operations; the object is destroyed
// on the last release. Immutable objects may be shared between threads freely;
// a mutable object needs external synchronisation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#define KR_EXPORT __attribute__((visibility("default")))
#define KR_EXTERN_C_BEGIN extern "C" {
#define KR_EXTERN_C_END }
#define KR_INLINE static inline

namespace kr {
class Object;
class Allocator;
class Null;
class Boolean;
class Number;
class Data;
class Date;
class String;
class Array;
class Dictionary;
class Set;
class OrderedSet;
class URL;
class UUID;
class Error;
}  // namespace kr

KR_EXTERN_C_BEGIN

typedef const void* KRTypeRef;
typedef unsigned long KRTypeID;
typedef unsigned long KRHashCode;
typedef unsigned long KROptionFlags;
typedef long KRIndex;
typedef unsigned char Boolean;
typedef int32_t OSStatus;
typedef uint32_t OSType;
typedef uint32_t UTF32Char;
typedef uint16_t UniChar;
typedef double KRTimeInterval;
typedef double KRAbsoluteTime;  // seconds since 1 January 2001 00:00:00 UTC

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

enum { kKRNotFound = -1 };

typedef struct {
  KRIndex location;
  KRIndex length;
} KRRange;

KR_INLINE KRRange KRRangeMake(KRIndex location, KRIndex length) {
  KRRange r = {location, length};
  return r;
}

typedef enum : KRIndex {
  kKRCompareLessThan = -1,
  kKRCompareEqualTo = 0,
  kKRCompareGreaterThan = 1,
} KRComparisonResult;

typedef KRComparisonResult (*KRComparatorFunction)(const void* a, const void* b, void* context);

typedef const kr::Allocator* KRAllocatorRef;
typedef const kr::Null* KRNullRef;
typedef const kr::Boolean* KRBooleanRef;
typedef const kr::Number* KRNumberRef;
typedef const kr::Data* KRDataRef;
typedef kr::Data* KRMutableDataRef;
typedef const kr::Date* KRDateRef;
typedef const kr::String* KRStringRef;
typedef kr::String* KRMutableStringRef;
typedef const kr::Array* KRArrayRef;
typedef kr::Array* KRMutableArrayRef;
typedef const kr::Dictionary* KRDictionaryRef;
typedef kr::Dictionary* KRMutableDictionaryRef;
typedef const kr::Set* KRSetRef;
typedef kr::Set* KRMutableSetRef;
typedef const kr::OrderedSet* KROrderedSetRef;
typedef kr::OrderedSet* KRMutableOrderedSetRef;
typedef const kr::URL* KRURLRef;
typedef const kr::UUID* KRUUIDRef;
typedef const kr::Error* KRErrorRef;
typedef const kr::Object* KRPropertyListRef;

// ---- Allocators -------------------------------------------------------------
// Every object is allocated by the default allocator (malloc); the allocator
// parameters of the C interface are accepted for the interface's sake. NULL and
// kKRAllocatorDefault mean the default allocator.
KR_EXPORT extern const KRAllocatorRef kKRAllocatorDefault;
KR_EXPORT extern const KRAllocatorRef kKRAllocatorSystemDefault;
KR_EXPORT extern const KRAllocatorRef kKRAllocatorMalloc;
KR_EXPORT extern const KRAllocatorRef kKRAllocatorNull;  // deallocates nothing (for no-copy buffers)
KR_EXPORT KRAllocatorRef KRGetAllocator(KRTypeRef obj);
KR_EXPORT void* KRAllocatorAllocate(KRAllocatorRef allocator, KRIndex size, KROptionFlags hint);
KR_EXPORT void* KRAllocatorReallocate(KRAllocatorRef allocator, void* ptr, KRIndex newSize, KROptionFlags hint);
KR_EXPORT void KRAllocatorDeallocate(KRAllocatorRef allocator, void* ptr);

// ---- Polymorphic functions on every object ---------------------------------
KR_EXPORT KRTypeRef KRRetain(KRTypeRef obj);  // obj must not be NULL
KR_EXPORT void KRRelease(KRTypeRef obj);      // obj must not be NULL
KR_EXPORT KRTypeRef KRAutorelease(KRTypeRef obj);  // no pools: returns obj unchanged
KR_EXPORT KRIndex KRGetRetainCount(KRTypeRef obj);
KR_EXPORT KRTypeID KRGetTypeID(KRTypeRef obj);
KR_EXPORT Boolean KREqual(KRTypeRef a, KRTypeRef b);  // identical, or same type and equal by value
KR_EXPORT KRHashCode KRHash(KRTypeRef obj);
KR_EXPORT KRStringRef KRCopyDescription(KRTypeRef obj);
KR_EXPORT KRStringRef KRCopyTypeIDDescription(KRTypeID typeID);  // the class name

// ---- Run-time classes ----------------------------------------------------
// A class registered at run time: instances are made by _KRRuntimeCreateInstance
// and carry extraBytes of zeroed storage right after their runtime header, at
// _KRRuntimeGetInstanceData(obj). A C structure for such an instance starts
// with a KRRuntimeBase member, which has the header's size and alignment.
typedef struct KRRuntimeClass {
  KRIndex version;  // 0
  const char* className;
  void (*init)(KRTypeRef obj);                 // may be NULL; called after zeroing
  KRTypeRef (*copy)(KRAllocatorRef allocator, KRTypeRef obj);  // unused; NULL
  void (*finalize)(KRTypeRef obj);             // may be NULL; called before the memory is freed
  Boolean (*equal)(KRTypeRef a, KRTypeRef b);  // may be NULL: identity
  KRHashCode (*hash)(KRTypeRef obj);           // may be NULL: the address
  KRStringRef (*copyFormattingDesc)(KRTypeRef obj, KRDictionaryRef formatOptions);  // may be NULL
  KRStringRef (*copyDebugDesc)(KRTypeRef obj);  // may be NULL: "<Name 0x...>"
} KRRuntimeClass;

typedef struct KRRuntimeBase {
  alignas(16) unsigned char opaque[16];
} KRRuntimeBase;

enum { _kKRRuntimeNotATypeID = 0 };

// Registers the class (the record must outlive the process) and returns its
// type ID, or _kKRRuntimeNotATypeID when the table is full.
KR_EXPORT KRTypeID _KRRuntimeRegisterClass(const KRRuntimeClass* cls);
KR_EXPORT const KRRuntimeClass* _KRRuntimeGetClassWithTypeID(KRTypeID typeID);
KR_EXPORT KRTypeRef _KRRuntimeCreateInstance(KRAllocatorRef allocator, KRTypeID typeID, KRIndex extraBytes,
                                             unsigned char* category);
KR_EXPORT void* _KRRuntimeGetInstanceData(KRTypeRef obj);

KR_EXTERN_C_END

namespace kr {

// The root class of every object. The vtable pointer is followed by the
// reference count and the type ID; nothing else is stored here.
class KR_EXPORT Object {
 public:
  explicit Object(KRTypeID typeID) noexcept : refCount_(1), typeID_(static_cast<uint32_t>(typeID)) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  KRTypeID typeID() const noexcept { return typeID_; }
  void retain() const noexcept { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void release() const noexcept {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }
  KRIndex retainCount() const noexcept { return refCount_.load(std::memory_order_relaxed); }
  // One more reference unless the count has already reached 0 (the object is
  // being destroyed). Weak references use it to load without reviving.
  bool tryRetain() const noexcept {
    uint32_t n = refCount_.load(std::memory_order_relaxed);
    while (n != 0)
      if (refCount_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    return false;
  }

  // Value semantics, overridden by each class. equals() is called only with an
  // object of the same type ID.
  virtual bool equals(const Object& other) const noexcept { return this == &other; }
  virtual KRHashCode hash() const noexcept { return reinterpret_cast<uintptr_t>(this) >> 4; }
  // Returns an owned string; the default is "<ClassName 0x...>".
  virtual KRStringRef copyDescription() const;

 protected:
  virtual ~Object();
  // Called on the last release; the default deletes the object.
  virtual void destroy() const noexcept;

 private:
  mutable std::atomic<uint32_t> refCount_;
  uint32_t typeID_;
};

static_assert(sizeof(Object) == sizeof(KRRuntimeBase), "KRRuntimeBase must match the runtime header");

// Registers a built-in class by name (called once per class, thread-safe).
KR_EXPORT KRTypeID registerBuiltinClass(const char* name);

// Checked downcasts from a handle. as<T>() returns null when the object is
// not of T's type; T must declare `static KRTypeID staticTypeID()`.
template <class T>
inline const T* as(KRTypeRef obj) noexcept {
  if (!obj) return nullptr;
  auto* o = static_cast<const Object*>(obj);
  return o->typeID() == T::staticTypeID() ? static_cast<const T*>(o) : nullptr;
}

// A retained reference. Ref<KRStringRef> (a handle type) and Ref<T> (a class,
// holding T*) both work. Copy retains, destruction releases, adopt() takes over
// a Create/Copy result without retaining it again.
template <class T>
class Ref {
 public:
  using pointer = std::conditional_t<std::is_pointer_v<T>, T, T*>;

  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  // Retains p (a borrowed reference).
  explicit Ref(pointer p) noexcept : p_(p) {
    if (p_) KRRetain(p_);
  }
  static Ref adopt(pointer p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref retain(pointer p) noexcept { return Ref(p); }
  Ref(const Ref& o) noexcept : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<typename Ref<U>::pointer, pointer>>>
  Ref(const Ref<U>& o) noexcept : Ref(static_cast<pointer>(o.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<typename Ref<U>::pointer, pointer>>>
  Ref(Ref<U>&& o) noexcept : p_(o.leak()) {}
  ~Ref() {
    if (p_) KRRelease(p_);
  }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  pointer get() const noexcept { return p_; }
  operator pointer() const noexcept { return p_; }
  pointer operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up ownership: the caller now owns the reference.
  [[nodiscard]] pointer leak() noexcept { return std::exchange(p_, nullptr); }
  void reset(pointer p = nullptr) noexcept { *this = Ref(p); }
  // For out-parameters that receive an owned reference.
  pointer* outParam() noexcept {
    reset();
    return &p_;
  }

 private:
  pointer p_ = nullptr;
};

template <class T>
inline Ref<T> adopt(T p) noexcept {
  static_assert(std::is_pointer_v<T>);
  return Ref<T>::adopt(p);
}

}  // namespace kr
