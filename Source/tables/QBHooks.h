// QBHooks.h — the one mechanism through which the tables reach subsystems
// built above them: a record of function pointers per neighbouring
// subsystem (the contract headers QB…Services.h), whose bodies that
// subsystem installs from its QBBodies.h when the library installs its
// bodies (library/QBLibrary.h).
//
// What Hooks<T> guarantees:
// - Until a body set is installed, get() answers T's default member
//   initialisers: the "absent" bodies, which answer null, 0, not found or an
//   error status, never success, and do nothing else.
// - Reading is one acquire load of a pointer: no lock, no allocation, safe
//   from any thread at any time, also while another thread installs.
// - Every installed set is copied into storage that is never freed, so a
//   reference from get() stays valid for the life of the process, even after
//   another set replaces it.
// - install() swaps the whole set at once: a reader sees the old set or the
//   new one, never a mix. A subsystem installs its bodies from an explicit
//   function of its source file, called by its installBodies function in
//   layer order (never from a static object, so that what a program holds
//   does not depend on which objects the linker keeps), and a test scope
//   swaps in fakes and restores the previous set
//   (tests/Source/tables/ScopedHooks.h).
// - Every record names its entries with QB_HOOKS_CONTRACT, so that a program
//   can report the entries it leaves absent (base/QBContracts.h).
#pragma once

#include <atomic>
#include <mutex>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBContracts.h"

namespace Quaybell {

// The status of an absent body (unimplemented: the subsystem that provides
// it is not in this process).
inline constexpr OSStatus kHookAbsentStatus = kQBUnimplementedErr;
// For absent bodies that report an error: stores a new error of the OSStatus
// domain with kHookAbsentStatus whose debug description names the entry
// ("<entry> is not available in this process"), when outError is given.
void setHookAbsentError(kr::Ref<const RZError>* outError, const char* entry);

template <class T>
class Hooks {
 public:
  static const T& get() noexcept { return *current_.load(std::memory_order_acquire); }

  // Makes bodies the current set and answers the set it replaced.
  static const T* install(const T& bodies) {
    std::lock_guard<std::mutex> guard(lock_);
    head_ = new Node{bodies, head_};  // never freed: readers may still hold any set
    return current_.exchange(&head_->bodies, std::memory_order_acq_rel);
  }
  // Makes a set that install() answered the current one again.
  static void restore(const T* previous) noexcept { current_.store(previous, std::memory_order_release); }

 private:
  struct Node {
    T bodies;
    const Node* next;  // keeps every set installed so far reachable
  };
  static constexpr T kAbsent{};
  static inline constinit std::atomic<const T*> current_{&kAbsent};
  static inline std::mutex lock_;  // orders installs; readers never take it
  static inline const Node* head_ = nullptr;
};

}  // namespace Quaybell

// Names the entries of the Hooks record Type (fully qualified), for the
// wiring check (base/QBContracts.h); follows the record at global scope.
#define QB_HOOKS_CONTRACT(Type, ...) QB_CONTRACT(Type, ::Quaybell::Hooks<Type>::get(), __VA_ARGS__)
