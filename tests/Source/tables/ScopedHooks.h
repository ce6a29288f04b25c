// ScopedHooks.h — installs fake bodies of a contract (tables/QB…Services.h)
// for the scope of a test and restores the bodies installed before it when
// the scope ends. Scopes nest; entries a test leaves alone keep T's absent
// defaults (start from Quaybell::Hooks<T>::get() to keep the installed ones).
//
//   Quaybell::TypeServices fakes;
//   fakes._JWTypeRemove = [](_QBDatabase*, VXStoreUnitID) -> OSStatus { return 0; };
//   qbtest::ScopedHooks<Quaybell::TypeServices> installed(fakes);
//
// Fakes that keep state use test-local statics; the bodies are plain
// function pointers, like the real ones.
//
// expectEachEntry checks a record that a program installed, one named
// condition per entry (that it is the function the program holds, or that it
// kept its absent default), and names each entry that fails.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "tables/QBHooks.h"

namespace qbtest {

template <class T>
class ScopedHooks {
 public:
  explicit ScopedHooks(const T& fakes) : previous_(Quaybell::Hooks<T>::install(fakes)) {}
  ~ScopedHooks() { Quaybell::Hooks<T>::restore(previous_); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  const T* previous_;
};

struct EntryCheck {
  const char* entry;
  bool holds;
};
inline void expectEachEntry(std::initializer_list<EntryCheck> checks) {
  for (const EntryCheck& check : checks) EXPECT_TRUE(check.holds) << check.entry;
}

}  // namespace qbtest
