// The object runtime: the class table, retain/release and the polymorphic
// functions every object answers.
#include "Kelvane/KRBase.h"
#include "Kelvane/KRString.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

namespace kr {

class Allocator final : public Object {
 public:
  enum Kind { kDefault, kNull };
  Allocator(KRTypeID type, Kind kind) noexcept : Object(type), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 protected:
  void destroy() const noexcept override {}  // the allocators live for the whole process

 private:
  Kind kind_;
};

namespace {

// Type IDs are small integers; 0 is never a type. Classes are registered once
// and never removed, so readers need no lock once an ID has been handed out.
constexpr size_t kMaxClasses = 4096;

struct ClassSlot {
  const char* name = nullptr;
  const KRRuntimeClass* cls = nullptr;  // null for built-in C++ classes
};

struct ClassTable {
  std::mutex lock;  // orders registrations (count and slots); nothing nests inside
  std::atomic<size_t> count{1};
  ClassSlot slots[kMaxClasses];
};

// Constant-initialised and trivially destructible, so it lives in zero-filled
// memory from the start and is never destroyed (objects may outlive static
// destructors); only the pages of the slots in use are ever touched, where a
// table made on the heap wrote all 64 KiB of it before main.
constinit ClassTable gTable;
static_assert(std::is_trivially_destructible_v<ClassTable>);

ClassTable& table() { return gTable; }

KRTypeID addClass(const char* name, const KRRuntimeClass* cls) {
  ClassTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  size_t id = t.count.load(std::memory_order_relaxed);
  if (id >= kMaxClasses) return _kKRRuntimeNotATypeID;
  t.slots[id].name = name;
  t.slots[id].cls = cls;
  t.count.store(id + 1, std::memory_order_release);
  return id;
}

const ClassSlot* slotFor(KRTypeID id) {
  ClassTable& t = table();
  if (id == 0 || id >= t.count.load(std::memory_order_acquire)) return nullptr;
  return &t.slots[id];
}

KRTypeID allocatorTypeID() {
  static KRTypeID id = registerBuiltinClass("KRAllocator");
  return id;
}

// An instance of a class registered from C: the runtime header followed by
// the zeroed extra bytes; the class's callbacks give it its behaviour.
class RuntimeInstance final : public Object {
 public:
  explicit RuntimeInstance(KRTypeID type) noexcept : Object(type) {}

  bool equals(const Object& other) const noexcept override {
    return cls()->equal ? cls()->equal(this, &other) != 0 : this == &other;
  }
  KRHashCode hash() const noexcept override { return cls()->hash ? cls()->hash(this) : Object::hash(); }
  KRStringRef copyDescription() const override {
    const KRRuntimeClass* c = cls();
    if (c->copyDebugDesc)
      if (KRStringRef s = c->copyDebugDesc(this)) return s;
    if (c->copyFormattingDesc)
      if (KRStringRef s = c->copyFormattingDesc(this, nullptr)) return s;
    return Object::copyDescription();
  }

 protected:
  void destroy() const noexcept override {
    if (const KRRuntimeClass* c = cls(); c->finalize) c->finalize(this);
    auto* self = const_cast<RuntimeInstance*>(this);
    self->~RuntimeInstance();
    std::free(self);
  }

 private:
  // The class is found from the type ID, so that the instance adds nothing to
  // the header and a C structure's fields start right after KRRuntimeBase.
  const KRRuntimeClass* cls() const noexcept { return slotFor(typeID())->cls; }
};

}  // namespace

Object::~Object() = default;

void Object::destroy() const noexcept { delete this; }

KRStringRef Object::copyDescription() const {
  char buf[128];
  const ClassSlot* s = slotFor(typeID());
  std::snprintf(buf, sizeof buf, "<%s %p>", s && s->name ? s->name : "KRType", static_cast<const void*>(this));
  return KRStringCreateWithCString(nullptr, buf, kKRStringEncodingUTF8);
}

KRTypeID registerBuiltinClass(const char* name) { return addClass(name, nullptr); }

}  // namespace kr

using kr::Object;

static const Object* obj(KRTypeRef r) { return static_cast<const Object*>(r); }

static kr::Allocator* makeAllocator(kr::Allocator::Kind kind) {
  return new kr::Allocator(kr::allocatorTypeID(), kind);
}

const KRAllocatorRef kKRAllocatorDefault = makeAllocator(kr::Allocator::kDefault);
const KRAllocatorRef kKRAllocatorSystemDefault = kKRAllocatorDefault;
const KRAllocatorRef kKRAllocatorMalloc = kKRAllocatorDefault;
const KRAllocatorRef kKRAllocatorNull = makeAllocator(kr::Allocator::kNull);

KRAllocatorRef KRGetAllocator(KRTypeRef) { return kKRAllocatorDefault; }

void* KRAllocatorAllocate(KRAllocatorRef allocator, KRIndex size, KROptionFlags) {
  if (allocator == kKRAllocatorNull || size <= 0) return nullptr;
  return std::malloc(static_cast<size_t>(size));
}

void* KRAllocatorReallocate(KRAllocatorRef allocator, void* ptr, KRIndex newSize, KROptionFlags) {
  if (allocator == kKRAllocatorNull) return nullptr;
  if (newSize <= 0) {
    std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, static_cast<size_t>(newSize));
}

void KRAllocatorDeallocate(KRAllocatorRef allocator, void* ptr) {
  if (allocator != kKRAllocatorNull) std::free(ptr);
}

KRTypeRef KRRetain(KRTypeRef r) {
  obj(r)->retain();
  return r;
}

void KRRelease(KRTypeRef r) { obj(r)->release(); }

KRTypeRef KRAutorelease(KRTypeRef r) { return r; }

KRIndex KRGetRetainCount(KRTypeRef r) { return obj(r)->retainCount(); }

KRTypeID KRGetTypeID(KRTypeRef r) { return obj(r)->typeID(); }

Boolean KREqual(KRTypeRef a, KRTypeRef b) {
  if (a == b) return TRUE;
  if (!a || !b) return FALSE;
  if (obj(a)->typeID() != obj(b)->typeID()) return FALSE;
  return obj(a)->equals(*obj(b)) ? TRUE : FALSE;
}

KRHashCode KRHash(KRTypeRef r) { return obj(r)->hash(); }

KRStringRef KRCopyDescription(KRTypeRef r) {
  if (!r) return KRStringCreateWithCString(nullptr, "(null)", kKRStringEncodingUTF8);
  return obj(r)->copyDescription();
}

KRStringRef KRCopyTypeIDDescription(KRTypeID typeID) {
  const kr::ClassSlot* s = kr::slotFor(typeID);
  return KRStringCreateWithCString(nullptr, s && s->name ? s->name : "(unknown)", kKRStringEncodingUTF8);
}

KRTypeID _KRRuntimeRegisterClass(const KRRuntimeClass* cls) {
  if (!cls || !cls->className) return _kKRRuntimeNotATypeID;
  return kr::addClass(cls->className, cls);
}

const KRRuntimeClass* _KRRuntimeGetClassWithTypeID(KRTypeID typeID) {
  const kr::ClassSlot* s = kr::slotFor(typeID);
  return s ? s->cls : nullptr;
}

KRTypeRef _KRRuntimeCreateInstance(KRAllocatorRef, KRTypeID typeID, KRIndex extraBytes, unsigned char*) {
  const KRRuntimeClass* cls = _KRRuntimeGetClassWithTypeID(typeID);
  if (!cls || extraBytes < 0) return nullptr;
  static_assert(sizeof(kr::RuntimeInstance) == sizeof(KRRuntimeBase), "a runtime instance adds nothing to the header");
  // Layout: [runtime header][extra bytes], as a C structure that starts with a
  // KRRuntimeBase member expects.
  size_t size = sizeof(kr::RuntimeInstance) + static_cast<size_t>(extraBytes);
  void* mem = std::calloc(1, size);
  if (!mem) return nullptr;
  auto* inst = new (mem) kr::RuntimeInstance(typeID);
  if (cls->init) cls->init(inst);
  return inst;
}

void* _KRRuntimeGetInstanceData(KRTypeRef r) {
  if (!r || !_KRRuntimeGetClassWithTypeID(obj(r)->typeID())) return nullptr;
  return reinterpret_cast<unsigned char*>(const_cast<void*>(r)) + sizeof(kr::RuntimeInstance);
}
