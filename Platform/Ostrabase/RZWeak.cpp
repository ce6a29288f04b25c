// Zeroing weak references, and the destroy path of RZObject that clears them.
//
// A weak load must never revive an object whose count has reached 0: the
// release that took it there is already on its way to destroy the object. So
// a load retains only with "add one unless the count is 0" (a compare-and-
// swap), under the control record's lock; the destroy path clears the
// record's pointer under the same lock before the object is deleted. Either
// the load's increment comes first (then the count never reached 0 and no
// destroy runs) or the count is 0 and the load answers null.
#include "Ostrabase/RZWeak.h"

#include <mutex>

namespace {

// kr::Object offers no "retain unless the count is 0"; until it does, the
// count is reached through a pointer to its member, which an explicit
// instantiation may name whatever the member's access ([temp.explicit]).
struct CountMember {
  using type = std::atomic<uint32_t> kr::Object::*;
  friend type member(CountMember);
};
template <class Tag, typename Tag::type M>
struct MemberAccess {
  friend typename Tag::type member(Tag) { return M; }
};
template struct MemberAccess<CountMember, &kr::Object::refCount_>;

// One more reference to obj unless its count is already 0.
bool retainUnlessDying(const kr::Object* obj) noexcept {
  std::atomic<uint32_t>& count = const_cast<kr::Object*>(obj)->*member(CountMember());
  uint32_t n = count.load(std::memory_order_relaxed);
  while (n != 0)
    if (count.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  return false;
}

}  // namespace

struct rz::detail::WeakControl {
  std::atomic<uint32_t> refs{1};  // the object's own reference, and one per RZWeak
  const RZObject* object;         // null once the object is gone; guarded by lockFor(this)

  explicit WeakControl(const RZObject* obj) noexcept : object(obj) {}

  static std::mutex& lockFor(const WeakControl* control) noexcept {
    static std::mutex locks[32];
    return locks[(reinterpret_cast<uintptr_t>(control) >> 6) % 32];
  }

  // The object's record, made by the first caller (a friend of RZObject).
  static WeakControl* of(const RZObject* obj) noexcept {
    WeakControl* control = obj->weakControl_.load(std::memory_order_acquire);
    if (control) return control;
    auto* made = new WeakControl(obj);
    if (obj->weakControl_.compare_exchange_strong(control, made, std::memory_order_acq_rel)) return made;
    delete made;  // another thread made it first; control now holds that one
    return control;
  }
};

using rz::detail::WeakControl;

WeakControl* rz::detail::weakControlOf(const RZObject* obj) noexcept {
  WeakControl* control = WeakControl::of(obj);
  weakControlRetain(control);
  return control;
}

void rz::detail::weakControlRetain(WeakControl* control) noexcept {
  control->refs.fetch_add(1, std::memory_order_relaxed);
}

void rz::detail::weakControlRelease(WeakControl* control) noexcept {
  if (control->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete control;
}

const RZObject* rz::detail::weakControlLoad(WeakControl* control) noexcept {
  std::lock_guard<std::mutex> guard(WeakControl::lockFor(control));
  const RZObject* obj = control->object;
  return obj && retainUnlessDying(obj) ? obj : nullptr;
}

void RZObject::destroy() const noexcept {
  if (WeakControl* control = weakControl_.load(std::memory_order_acquire)) {
    {
      std::lock_guard<std::mutex> guard(WeakControl::lockFor(control));
      control->object = nullptr;
    }
    rz::detail::weakControlRelease(control);
  }
  delete this;
}
