// QBHookSlot.h — the place where a higher subsystem installs a value that a
// lower one calls (a set of hooks, a source, an observer's callback).
//
// - set() replaces the installed value; get() answers a copy of it, or a
//   value-initialised T while none was installed. Both take the slot's lock;
//   only the first making of the empty value nests inside it. The copy is
//   made under the lock and used unlocked, so a hook may install hooks.
// - The slot is constant-initialised and never destroyed (Immortal), so
//   hooks can be installed from static constructors of any translation unit
//   and asked for while the process exits.
#pragma once

#include "QBImmortal.h"

#include <utility>

namespace Quaybell {

template <class T>
class HookSlot {
 public:
  constexpr HookSlot() noexcept = default;
  HookSlot(const HookSlot&) = delete;
  HookSlot& operator=(const HookSlot&) = delete;

  void set(T value) {
    std::lock_guard<dispatch::UnfairLock> guard(lock_);
    *value_ = std::move(value);
  }
  T get() {
    std::lock_guard<dispatch::UnfairLock> guard(lock_);
    return *value_;
  }

 private:
  Immortal<T> value_;
  dispatch::UnfairLock lock_;  // guards the installed value; only value_'s making lock nests inside
};

}  // namespace Quaybell
