// QBDispatchUtils.h — small concurrency machinery: coalesced delayed runs,
// work with a time-out and a single-assignment result, and lazy creation of
// shared objects on a concurrent queue or under an unfair lock.
//
// - Coalesced dispatch: many requests within the delay become one run. The
//   caller's flag word has bit 0x80 of its lowest-addressed byte set while a
//   run is pending; the bit is cleared just before the block runs, so a
//   request that arrives while the block is running schedules the next run
//   and is never lost. Only that bit is touched, atomically.
// - _QBDispatchWithTimeout blocks the caller for at most the time-out (plus
//   the work's own time when it runs on the calling thread). Its result is
//   written once, by the first completion or by the time-out; later
//   completions change nothing.
// - Lazy loads run their generator at most once per slot or key while every
//   user goes through the same queue or lock; a generator that answers null
//   runs again at the next call. A generator must not use the same lock.
// Missing arguments are programming errors (assertion failures "Invalid
// parameter not satisfying: …").
#pragma once

#include <functional>
#include <mutex>

#include "Dispatch/Block.h"
#include "Dispatch/Locks.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

// The single-assignment result of _QBDispatchWithTimeout: an object and an
// error, read under the lock that the completion handler writes them under.
class QB_EXPORT _QBDispatchWithTimeoutResult final : public RZObject {
  RZ_DECLARE_CLASS(_QBDispatchWithTimeoutResult);

  static kr::Ref<_QBDispatchWithTimeoutResult> make();

  kr::Ref<const kr::Object> result() const;
  kr::Ref<const RZError> error() const;
  // Stores both when neither is set yet; answers whether it did.
  bool setOnce(const kr::Object* result, const RZError* error);

 private:
  _QBDispatchWithTimeoutResult() = default;
  mutable dispatch::UnfairLock lock_;  // guards the two fields; nothing nests inside
  kr::Ref<const kr::Object> result_ QB_GUARDED_BY(lock_);
  kr::Ref<const RZError> error_ QB_GUARDED_BY(lock_);
};

// The completion handler a work block receives: (result object, error).
using _QBDispatchWithTimeoutCompletion = std::function<void(const kr::Object* result, const RZError* error)>;

QB_EXTERN_C_BEGIN

// Schedules block on queue after delay seconds unless a run is already
// pending; true when this call scheduled the run.
QB_EXPORT Boolean _QBDispatchCoalescedAfterDelay(int32_t* flag, const dispatch::Queue& queue, double delay,
                                                 dispatch::Block block);

// Runs workBlock (on queue, or on the calling thread when queue is null) and
// waits at most timeout seconds (finite, above 0) for its completion. The
// result (owned) holds the completion's answer; a completion with neither a
// result nor an error gives the OSStatus-domain error -10810, no completion
// in time the POSIX-domain error 60 (ETIMEDOUT).
QB_EXPORT _QBDispatchWithTimeoutResult* _QBDispatchWithTimeout(
    double timeout, const dispatch::Queue& queue,
    const std::function<void(_QBDispatchWithTimeoutCompletion)>& workBlock);

// The object in the slot (borrowed: the slot keeps it), made by generator
// when the slot is empty. queue is a concurrent queue; a null generator only
// reads.
QB_EXPORT const kr::Object* _QBLazyLoadObjectOnQueue(kr::Ref<const kr::Object>* address, const dispatch::Queue& queue,
                                                     const std::function<kr::Ref<const kr::Object>()>& generator);
// The dictionary's object for key (borrowed), made and stored when missing;
// a null result is not stored.
QB_EXPORT const kr::Object* _QBLazyLoadObjectForKey(KRMutableDictionaryRef dictionary, const kr::Object* key,
                                                    const dispatch::Queue& queue,
                                                    const std::function<kr::Ref<const kr::Object>()>& generator);

QB_EXTERN_C_END

namespace Quaybell {

// A platform unfair lock usable with the standard lock guards.
using unfair_lock_mutex = dispatch::UnfairLock;

inline kr::Ref<_QBDispatchWithTimeoutResult> dispatchWithTimeout(
    double timeout, const dispatch::Queue& queue, const std::function<void(_QBDispatchWithTimeoutCompletion)>& work) {
  return kr::Ref<_QBDispatchWithTimeoutResult>::adopt(_QBDispatchWithTimeout(timeout, queue, work));
}

// The slot's object, made by generator under the lock when the slot is null.
template <class T, class Generator>
kr::Ref<T> _QBLazyLoadObjectWithLock(kr::Ref<T>* address, unfair_lock_mutex& lock, Generator&& generator) {
  std::lock_guard<unfair_lock_mutex> guard(lock);
  if (!*address) *address = generator();
  return *address;
}

// The dictionary's object for key, made by generator under the lock and
// stored when it is not null.
template <class Generator>
kr::Ref<const kr::Object> _QBLazyLoadObjectForKeyWithLock(KRMutableDictionaryRef dictionary, const kr::Object* key,
                                                          unfair_lock_mutex& lock, Generator&& generator) {
  std::lock_guard<unfair_lock_mutex> guard(lock);
  kr::Ref<const kr::Object> value(static_cast<const kr::Object*>(KRDictionaryGetValue(dictionary, key)));
  if (!value) {
    value = generator();
    if (value) KRDictionarySetValue(dictionary, key, value.get());
  }
  return value;
}

}  // namespace Quaybell
