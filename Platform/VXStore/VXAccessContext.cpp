// Access contexts: which thread reads or writes a store under which
// discipline. Each thread keeps the contexts it is inside, innermost last.
#include "VXAccessContextObject.h"

#include "VXStoreObject.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vx {
namespace {

// Tells whether the current thread may read or write a store, and takes the lock around a read
// block when the thread does not hold it yet. accessForRead pushes the context here for the length
// of its block; isReading and isWriting answer from this per-thread list and from the lock's own
// callback. The assert methods abort the process when the answer is no. The C functions at the end
// unwrap the reference and forward to these methods.
thread_local std::vector<const AccessContext*> tInside;

// Leaves the access when the block returns or throws.
class Inside {
 public:
  explicit Inside(const AccessContext* c) { tInside.push_back(c); }
  ~Inside() { tInside.pop_back(); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

[[noreturn]] void fail(const char* what, const AccessContext* c) {
  std::fprintf(stderr, "VXStore: %s (access context %p)\n", what, static_cast<const void*>(c));
  std::abort();
}

}  // namespace

KRTypeID AccessContext::staticTypeID() {
  static KRTypeID id = kr::registerBuiltinClass("VXStoreAccessContext");
  return id;
}

// The callbacks are copied, so the caller's struct may go away; the lock is kept as a bare pointer
// and has to outlive the context.
AccessContext::AccessContext(void* lock, const VXStoreLockCallbacks* callbacks) noexcept
    : Object(staticTypeID()), lock_(lock), callbacks_(callbacks ? *callbacks : VXStoreLockCallbacks{}) {}

bool AccessContext::insideAccess() const {
  for (const AccessContext* c : tInside)
    if (c == this) return true;
  return false;
}

void AccessContext::accessForRead(VXBlock<void()> block) {
  // A thread that already holds the lock (a writer, or a nested access) reads
  // under it as it is: taking it again would deadlock.
  bool take = lock_ && !isWriting() && !insideAccess();
  if (take) callbacks_.lock(lock_);
  struct Unlock {
    AccessContext* c;
    bool taken;
    ~Unlock() {
      if (taken) c->callbacks_.unlock(c->lock_);
    }
  } unlock{this, take};
  // Built after the unlock guard and so destroyed before it: the thread leaves the list first,
  // then the lock is released, also when the block throws.
  Inside inside(this);
  block();
}

bool AccessContext::isReading() const { return insideAccess() || isWriting(); }

bool AccessContext::isWriting() const {
  if (!lock_) return false;  // a shared reading context never grants writing
  // The callback also sees a lock taken outside accessForRead. Without it, being inside an access
  // is the only sign of holding the lock, so a read access then counts as writing too.
  if (callbacks_.isLockedByCurrentThread) return callbacks_.isLockedByCurrentThread(lock_) != 0;
  return insideAccess();
}

void AccessContext::assertReading() const {
  if (!isReading()) fail("store read outside its access context", this);
}

void AccessContext::assertWriting() const {
  if (!isWriting()) fail("store changed without write access", this);
}

}  // namespace vx

using vx::AccessContext;
using vx::contextFrom;

KRTypeID VXStoreAccessContextGetTypeID(void) { return AccessContext::staticTypeID(); }

VXStoreAccessContextRef _VXStoreAccessContextCreateSharedReadingContext(void) {
  return new AccessContext(nullptr, nullptr);
}

VXStoreAccessContextRef _VXStoreAccessContextCreateWithLock(void* lock, const VXStoreLockCallbacks* callbacks) {
  // isLockedByCurrentThread may be absent, since isWriting has a fallback for it.
  if (!lock || !callbacks || !callbacks->lock || !callbacks->unlock) return nullptr;
  return new AccessContext(lock, callbacks);
}

void _VXStoreAccessContextAccessForRead(VXStoreAccessContextRef context, VXBlock<void()> block) {
  if (AccessContext* c = contextFrom(context)) {
    c->accessForRead(block);
  } else {
    // Without a context the block still runs, with no lock taken and no access recorded.
    block();
  }
}

void _VXStoreAccessContextAssertReading(VXStoreAccessContextRef context) {
  if (AccessContext* c = contextFrom(context)) c->assertReading();
}

void _VXStoreAccessContextAssertWriting(VXStoreAccessContextRef context) {
  if (AccessContext* c = contextFrom(context)) c->assertWriting();
}

Boolean _VXStoreAccessContextIsReading(VXStoreAccessContextRef context) {
  AccessContext* c = contextFrom(context);
  return c && c->isReading();
}

Boolean _VXStoreAccessContextIsWriting(VXStoreAccessContextRef context) {
  AccessContext* c = contextFrom(context);
  return c && c->isWriting();
}

void _VXStoreSetExpectedAccessContext(VXStoreRef store, VXStoreAccessContextRef context) {
  if (vx::Store* s = vx::storeFrom(store)) s->setExpectedContext(context);
}
