// The pending-save token of a modification.
#include "registration/QBDModificationPendingSaveToken.h"

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"

RZ_REGISTER_CLASS(_QBDModificationPendingSaveToken, RZObject);

kr::Ref<_QBDModificationPendingSaveToken> _QBDModificationPendingSaveToken::initWithUUID(KRUUIDRef operation) {
  return kr::Ref<_QBDModificationPendingSaveToken>::adopt(
      new _QBDModificationPendingSaveToken(kr::Ref<KRUUIDRef>(operation)));
}

void _QBDModificationPendingSaveToken::waitForResult(Completion completion) {
  // The result is copied out under the lock so that the completion can be called after the guard
  // is gone.
  kr::Ref<const RZError> result;
  {
    dispatch::UnfairLock::Guard guard(lock_);
    if (!known_) {
      QB_LOG_DEFAULT(*_QBInstallLog(), "waiting for save for operation %@", operation_.get());
      waiters_.push_back(std::move(completion));
      return;
    }
    result = result_;
  }
  QB_LOG_DEFAULT(*_QBInstallLog(), "save for operation %@ is already complete", operation_.get());
  completion(!result, result.get());
}

void _QBDModificationPendingSaveToken::saveDidHappen(bool saved, const RZError* error) {
  kr::Ref<const RZError> result(error);
  // A save not done must not read as one: waiters see only the error.
  if (!saved && !result) result = _QBMakeRZError(RZPOSIXErrorDomain, kRZPOSIXErrorECANCELED, nullptr);
  std::vector<Completion> waiters;
  {
    dispatch::UnfairLock::Guard guard(lock_);
    if (known_) {
      QB_LOG_FAULT(*_QBInstallLog(), "Got multiple save callbacks for pending save token (op %@)! That's a bug!",
                   operation_.get());
      return;
    }
    known_ = true;
    result_ = result;
    // Swapping takes the whole list in the same locked step that sets known_. A completion
    // arriving later therefore sees known_ and is called directly, so none is lost or called
    // twice.
    waiters.swap(waiters_);
    // This logs the error as passed in. For saved = false with no error the line shows none, while
    // the waiters receive ECANCELED.
    QB_LOG_DEFAULT(*_QBInstallLog(), "Save happened (%d %@) for operation %@, save token calling %zu handler(s)",
                   int(saved), error, operation_.get(), waiters.size());
  }
  // The flag is derived from the error and not from saved: a call with saved = true and an error
  // reaches the waiters as false with that error.
  for (Completion& waiter : waiters) waiter(!result, result.get());
}
