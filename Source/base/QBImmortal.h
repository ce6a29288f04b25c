// QBImmortal.h — an object made on first use and never destroyed.
//
// - Immortal<T> holds the storage of one T. The first get() makes the object
//   (default-constructed, or from the maker given to the constructor); every
//   get() answers the same object. Making is thread-safe: threads that ask
//   while another one makes the object wait for it, and then see it whole
//   (release on making, acquire on every get()).
// - Immortal is constant-initialised and trivially destructible, so a
//   namespace-scope or function-local `constinit` Immortal is ready before
//   any static constructor runs and is never torn down at exit: threads that
//   still run while the process exits find the object intact.
// - After the first get() an access is one acquire load; nothing allocates
//   unless T's own constructor does.
// - A maker that asks the same Immortal for its object is a programming
//   error (the making lock reports it and the process aborts).
#pragma once

#include "Dispatch/Locks.h"

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>

namespace Quaybell {

template <class T>
class Immortal {
 public:
  // Makes the object; it returns T by value (a prvalue), so T need be
  // neither copyable nor movable.
  using Maker = T (*)();

  // Default-constructs the object; a T without a default constructor needs
  // a maker.
  constexpr Immortal() noexcept requires std::is_default_constructible_v<T> = default;
  constexpr explicit Immortal(Maker make) noexcept : make_(make) {}
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& get() {
    if (!made_.load(std::memory_order_acquire)) [[unlikely]]
      make();
    return *std::launder(reinterpret_cast<T*>(storage_));
  }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }

 private:
  void make() {
    std::lock_guard<dispatch::UnfairLock> guard(makingLock_);
    if (made_.load(std::memory_order_relaxed)) return;
    if constexpr (std::is_default_constructible_v<T>) {
      if (!make_) {
        ::new (static_cast<void*>(storage_)) T();
        made_.store(true, std::memory_order_release);
        return;
      }
    }
    ::new (static_cast<void*>(storage_)) T(make_());
    made_.store(true, std::memory_order_release);
  }

  alignas(T) unsigned char storage_[sizeof(T)] = {};
  std::atomic<bool> made_{false};
  dispatch::UnfairLock makingLock_;  // held while the object is made; nothing of this Immortal nests inside
  Maker make_ = nullptr;
};

}  // namespace Quaybell
