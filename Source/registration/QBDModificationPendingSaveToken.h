// QBDModificationPendingSaveToken.h — the token through which the daemon
// reports when a change has been saved: to a registrant of install-machinery
// results, or, through the modify service, to a client that asked for one.
//
// What a token guarantees:
// - Its result is set once, by the first saveDidHappen(); a later call is
//   logged as a fault and changes nothing (neither the result nor the
//   waiters).
// - Every waiter is called exactly once: those added before the result when
//   it arrives, in the order they were added; those added after it at once,
//   on the adding thread.
// - Waiters learn the outcome from the error alone: none means saved. A save
//   that was not attempted, or reported as not done without an error, reaches
//   them as the POSIX error 89 (operation canceled), never as success.
// - Waiters run after the token's lock is released, so a waiter may use the
//   token again (add a waiter, report a save) without deadlocking.
// Threads: any; the lock guards the waiter list and the result and nothing
// nests inside it.
#pragma once

#include <functional>
#include <vector>

#include "Dispatch/Locks.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"

// What a client of a pending save holds: it can wait for the result.
class _QBPendingSaveToken : public RZObject {
 public:
  // (saved: the error is none, the error).
  using Completion = std::function<void(bool saved, const RZError* error)>;
  virtual void waitForResult(Completion completion) = 0;

 protected:
  _QBPendingSaveToken() noexcept = default;
  ~_QBPendingSaveToken() override = default;
};

class _QBDModificationPendingSaveToken final : public _QBPendingSaveToken {
  RZ_DECLARE_CLASS(_QBDModificationPendingSaveToken);

  // A token of the operation with no waiters and no result.
  static kr::Ref<_QBDModificationPendingSaveToken> initWithUUID(KRUUIDRef operation);

  KRUUIDRef operationUUID() const noexcept { return operation_; }

  // Logs "waiting for save for operation %@" and keeps the completion while
  // no result is known; otherwise logs "save for operation %@ is already
  // complete" and calls it at once.
  void waitForResult(Completion completion) override;

  // Records the result (once) and calls the waiters: see above.
  void saveDidHappen(bool saved, const RZError* error);

 private:
  explicit _QBDModificationPendingSaveToken(kr::Ref<KRUUIDRef> operation) noexcept : operation_(std::move(operation)) {}

  const kr::Ref<KRUUIDRef> operation_;
  mutable dispatch::UnfairLock lock_;  // guards waiters_, known_, result_; nothing nests inside
  std::vector<Completion> waiters_ QB_GUARDED_BY(lock_);
  bool known_ QB_GUARDED_BY(lock_) = false;
  kr::Ref<const RZError> result_ QB_GUARDED_BY(lock_);  // the result's error, none for a save
};
