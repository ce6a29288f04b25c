// KRObject.cpp — program-defined core-object classes.
#include "base/KRObject.h"

#include "Quaybell/base/QBLogging.h"

namespace {

// The object starts right behind the runtime's header.
constexpr size_t kHeaderSize = sizeof(KRRuntimeBase);

}  // namespace

// The record is filled in before it is registered, and the type ID stays at the invalid value
// until the runtime answers. The runtime is given this object's address, so the record must stay
// in place.
KRClass::KRClass(const char* name) noexcept : KRRuntimeClass{}, typeID(_kKRRuntimeNotATypeID) {
  version = 0;
  className = name;
  init = nullptr;
  copy = nullptr;
  finalize = FinalizeObj;
  equal = EqualObj;
  hash = HashObj;
  copyFormattingDesc = CopyFormattingDescObj;
  copyDebugDesc = CopyDebugDescObj;
  typeID = _KRRuntimeRegisterClass(this);
}

// The virtual destructor runs the subclass's cleanup, while operator delete leaves the memory for
// the runtime to free.
void KRClass::FinalizeObj(KRTypeRef cf) noexcept { delete KRObject::FromCoreObject(cf); }

Boolean KRClass::EqualObj(KRTypeRef a, KRTypeRef b) noexcept {
  return KRObject::FromCoreObject(a)->equal(*KRObject::FromCoreObject(b)) ? TRUE : FALSE;
}

KRHashCode KRClass::HashObj(KRTypeRef cf) noexcept { return KRObject::FromCoreObject(cf)->hash(); }

KRStringRef KRClass::CopyFormattingDescObj(KRTypeRef cf, KRDictionaryRef options) noexcept {
  return KRObject::FromCoreObject(cf)->copyFormattingDesc(options);
}

KRStringRef KRClass::CopyDebugDescObj(KRTypeRef cf) noexcept { return KRObject::FromCoreObject(cf)->copyDebugDesc(); }

uint32_t KRClass::Refcount(intptr_t op, KRTypeRef cf) noexcept { return KRObject::FromCoreObject(cf)->refCount(op); }

// The exact reverse of FromCoreObject(). Both assume that the KRObject part starts right behind
// the header, so it must be the first base of a subclass.
KRTypeRef KRObject::coreObject() const noexcept { return reinterpret_cast<const unsigned char*>(this) - kHeaderSize; }

KRObject* KRObject::FromCoreObject(KRTypeRef cf) noexcept {
  return reinterpret_cast<KRObject*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(cf)) + kHeaderSize);
}

// A null answer makes the class's noexcept operator new return null, and the new expression then
// skips the constructor.
void* KRObject::CreateObject(size_t size, const KRClass& cls, KRAllocatorRef allocator) noexcept {
  if (cls.typeID == _kKRRuntimeNotATypeID) return nullptr;
  KRTypeRef cf = _KRRuntimeCreateInstance(allocator, cls.typeID, static_cast<KRIndex>(size), nullptr);
  return cf ? _KRRuntimeGetInstanceData(cf) : nullptr;
}

KRObject::~KRObject() = default;

bool KRObject::equal(const KRObject& other) const noexcept { return this == &other; }

// Matches equality by identity. A subclass that overrides equal() must override hash() too, so
// that equal objects hash alike.
KRHashCode KRObject::hash() const noexcept { return reinterpret_cast<uintptr_t>(coreObject()); }

KRStringRef KRObject::copyFormattingDesc(KRDictionaryRef) const { return nullptr; }

KRStringRef KRObject::copyDebugDesc() const { return nullptr; }

uint32_t KRObject::refCount(intptr_t op) noexcept {
  // fetch_add answers the old count, so op is added again to get the new one: 1 with op -1 gives
  // 0. An op of 0 only reads the count.
  const int64_t now = refCount_.fetch_add(op, std::memory_order_acq_rel) + op;
  if (op < 0 && now < 0) {
    const auto address = reinterpret_cast<intptr_t>(coreObject());
    QB_LOG_ERROR(_QBDefaultLog(), "FAILURE: deallocated %p/%ld below zero.",
                 coreObject(), address);
  }
  if (op < 0 && now == 0) {
    KRTypeRef cf = coreObject();
    const KRRuntimeClass* cls = _KRRuntimeGetClassWithTypeID(KRGetTypeID(cf));
    // Class and allocator are read from the header before the storage goes away.
    KRAllocatorRef allocator = KRGetAllocator(cf);
    if (cls && allocator) {
      // Keeps the allocator alive through the deallocation, even if this object held the last
      // reference to it.
      KRRetain(allocator);
      cls->finalize(cf);
      KRAllocatorDeallocate(allocator, const_cast<void*>(cf));
      KRRelease(allocator);
    }
  }
  // Uses only the local count, as the object may already be gone. A count of -1 answers
  // 0xFFFFFFFF.
  return (now < 0 || now > 0xFFFFFFFELL) ? 0xFFFFFFFFu : static_cast<uint32_t>(now);
}
