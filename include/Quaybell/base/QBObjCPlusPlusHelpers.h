// QBObjCPlusPlusHelpers.h — Quaybell::DelayedInitable, a value that an
// object fills once after it was made (an initialiser that parses first and
// keeps what it parsed).
//
// What a DelayedInitable guarantees:
// - It starts empty and is filled at most once: emplacing a second time is a
//   programming error, an assertion failure "can't re-emplace a
//   DelayedInitable", so a value once seen never changes under its readers.
// - Reading an empty one is a programming error as well (the same kind of
//   assertion failure, "DelayedInitable read before it was emplaced").
// - It is not synchronised: it is filled before the object that holds it is
//   shared, and only read afterwards, from any thread.
#pragma once

#include <optional>
#include <utility>

#include "Quaybell/base/QBBase.h"

namespace Quaybell {

// The assertion failures of DelayedInitable (they abort).
[[noreturn]] QB_EXPORT void raiseDelayedInitableReemplaced() noexcept;
[[noreturn]] QB_EXPORT void raiseDelayedInitableUnset() noexcept;

template <class T>
class DelayedInitable {
 public:
  DelayedInitable() = default;
  DelayedInitable(const DelayedInitable&) = default;
  DelayedInitable& operator=(const DelayedInitable&) = delete;

  template <class... Arguments>
  T& emplace(Arguments&&... arguments) {
    if (value_) raiseDelayedInitableReemplaced();
    return value_.emplace(std::forward<Arguments>(arguments)...);
  }
  bool has_value() const noexcept { return value_.has_value(); }
  const T& get() const {
    if (!value_) raiseDelayedInitableUnset();
    return *value_;
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

 private:
  std::optional<T> value_;
};

}  // namespace Quaybell
