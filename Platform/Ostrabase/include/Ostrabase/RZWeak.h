// RZWeak.h — zeroing weak references to RZObjects.
//
// An RZWeak<T> names an object without keeping it alive. load() answers a
// strong reference while the object lives and null from the moment its last
// strong reference has gone (the weak references are cleared before the
// object's destructor runs). Only RZObject subclasses can be weakly referenced.
//
// How: the first weak reference to an object gives it a small shared control
// record that points back to it; every RZWeak holds that record. The object's
// destroy path clears the record's pointer, and load() takes a new reference
// only while the count is above 0 (never reviving an object that is on its
// way out), both under the same lock (one of a few, striped by the record's
// address). An object that was never weakly referenced pays nothing on
// destruction.
//
// Threads: an RZWeak may be loaded from any thread; one RZWeak object itself is
// not synchronised (do not assign it on one thread while loading it on
// another), like any plain value.
#pragma once

#include "Ostrabase/RZObject.h"

#include <type_traits>
#include <utility>

namespace rz::detail {

// The control record of obj, made on first use; the caller owns one
// reference to it. obj must be alive (the caller holds a strong reference).
KR_EXPORT WeakControl* weakControlOf(const RZObject* obj) noexcept;
KR_EXPORT void weakControlRetain(WeakControl* control) noexcept;
KR_EXPORT void weakControlRelease(WeakControl* control) noexcept;
// The object with one more retain (owned), or null once it is gone.
KR_EXPORT const RZObject* weakControlLoad(WeakControl* control) noexcept;

}  // namespace rz::detail

template <class T>
class RZWeak {
  static_assert(std::is_base_of_v<RZObject, std::remove_const_t<T>>, "only RZObjects can be weakly referenced");

 public:
  RZWeak() noexcept = default;
  RZWeak(std::nullptr_t) noexcept {}
  // obj must be alive (held by the caller) or null.
  RZWeak(T* obj) noexcept : control_(obj ? rz::detail::weakControlOf(obj) : nullptr) {}
  RZWeak(const kr::Ref<T>& obj) noexcept : RZWeak(obj.get()) {}
  RZWeak(const RZWeak& other) noexcept : control_(other.control_) {
    if (control_) rz::detail::weakControlRetain(control_);
  }
  RZWeak(RZWeak&& other) noexcept : control_(std::exchange(other.control_, nullptr)) {}
  ~RZWeak() {
    if (control_) rz::detail::weakControlRelease(control_);
  }
  RZWeak& operator=(RZWeak other) noexcept {
    std::swap(control_, other.control_);
    return *this;
  }

  // A strong reference to the object, or null when it is gone.
  kr::Ref<T> load() const noexcept {
    if (!control_) return nullptr;
    auto* obj = rz::detail::weakControlLoad(control_);
    return kr::Ref<T>::adopt(const_cast<T*>(static_cast<const T*>(obj)));
  }
  void reset() noexcept { *this = RZWeak(); }
  // True when the reference was made from null or reset (not: the object is
  // gone; load() tells that).
  bool isEmpty() const noexcept { return control_ == nullptr; }

 private:
  rz::detail::WeakControl* control_ = nullptr;
};
