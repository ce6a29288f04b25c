// Zeroing weak references, and the destroy path of RZObject that clears them.
//
// The race to close: a weak load reads a live object's count and retains it
// while another thread drops the last strong reference. Both the load and the
// destroy path run under the control record's lock, so they are ordered:
// - a load that finds the count at 0 answers null;
// - a load that saw a count of 1 just before the last release may still retain
//   the object (taking its count from 0 back to 1). The destroy path that the
//   release started then finds, under the lock, a count above 0 and leaves the
//   object alone: it lives on for the loader, and its next last release
//   starts the destroy path again.
// - pendingDestroys_ counts destroy paths in flight. When a revived object is
//   released again before the first destroy path has taken the lock, two paths
//   wait; each that finds the count at 0 gives way while another is still
//   pending, so exactly one (the last) deletes the object.
#include "Ostrabase/RZWeak.h"

#include <mutex>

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
  if (!obj || obj->retainCount() == 0) return nullptr;
  obj->retain();
  return obj;
}

void RZObject::destroy() const noexcept {
  WeakControl* control = weakControl_.load(std::memory_order_acquire);
  if (!control) {
    delete this;  // never weakly referenced: no load can reach the object
    return;
  }
  pendingDestroys_.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> guard(WeakControl::lockFor(control));
    if (retainCount() > 0) {  // a weak load revived the object
      pendingDestroys_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    if (pendingDestroys_.fetch_sub(1, std::memory_order_acq_rel) > 1) return;  // a later path deletes
    control->object = nullptr;
  }
  rz::detail::weakControlRelease(control);
  delete this;
}
