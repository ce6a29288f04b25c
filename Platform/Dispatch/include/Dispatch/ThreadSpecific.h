// ThreadSpecific.h — a value per thread, destroyed when its thread ends.
//
// ThreadSpecific<T> holds one T* per thread. Each thread sees only its own
// value (null until set); when a thread ends, its value is deleted. The
// object itself may be used from every thread at once. It takes one of the
// process's limited thread-specific keys for as long as it lives, so make it
// static or long-lived; when it is destroyed, the values that other threads
// still hold are not deleted (the calling thread's is).
//
// ThreadSpecificKey is the same with a void* value and a destructor of the
// caller's choice (null: none).
#pragma once

#include "Dispatch/Base.h"

#include <cstdlib>
#include <memory>
#include <pthread.h>

namespace dispatch {

class DQ_EXPORT ThreadSpecificKey {
 public:
  explicit ThreadSpecificKey(void (*destructor)(void*) = nullptr) noexcept;
  ThreadSpecificKey(const ThreadSpecificKey&) = delete;
  ThreadSpecificKey& operator=(const ThreadSpecificKey&) = delete;
  ~ThreadSpecificKey();

  void* get() const noexcept { return pthread_getspecific(key_); }
  // Replaces the calling thread's value without calling the destructor.
  void set(void* value) const noexcept { pthread_setspecific(key_, value); }

 private:
  pthread_key_t key_;
  void (*destructor_)(void*);
};

template <class T>
class ThreadSpecific {
 public:
  ThreadSpecific() noexcept : key_(&destroy) {}
  ~ThreadSpecific() { reset(); }

  T* get() const noexcept { return static_cast<T*>(key_.get()); }
  // Replaces the calling thread's value, deleting the old one.
  void reset(T* value = nullptr) const noexcept {
    T* old = get();
    key_.set(value);
    delete old;
  }
  void set(std::unique_ptr<T> value) const noexcept { reset(value.release()); }
  // The calling thread's value, made with T() on first use.
  T& local() const {
    T* v = get();
    if (!v) {
      v = new T();
      key_.set(v);
    }
    return *v;
  }

 private:
  static void destroy(void* p) { delete static_cast<T*>(p); }
  ThreadSpecificKey key_;
};

}  // namespace dispatch
