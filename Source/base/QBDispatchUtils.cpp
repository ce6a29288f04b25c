// Coalesced delayed dispatch, dispatch with a time-out, lazy loads.
#include "Quaybell/base/QBDispatchUtils.h"

#include <atomic>
#include <cmath>

#include "Dispatch/Semaphore.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZPOSIXError.h"
#include "base/QBErrors.h"
#include "base/QBInvalidParameter.h"

// Runs work on dispatch queues in three ways: delayed requests are folded into a run that is
// already pending, a block gets a bounded time to report an outcome, and a missing value is made
// on first use under a barrier. The time-out path has two possible writers, the completion handler
// and the waiter whose time ran out; both go through setOnce on one shared result object, so the
// first outcome stands. The coalescing and lazy-load functions keep their state in storage that
// the caller owns: a flag word, a slot or a dictionary.
RZ_REGISTER_CLASS(_QBDispatchWithTimeoutResult, RZObject);

kr::Ref<_QBDispatchWithTimeoutResult> _QBDispatchWithTimeoutResult::make() {
  return kr::Ref<_QBDispatchWithTimeoutResult>::adopt(new _QBDispatchWithTimeoutResult);
}

kr::Ref<const kr::Object> _QBDispatchWithTimeoutResult::result() const {
  dispatch::UnfairLock::Guard guard(lock_);
  return result_;
}

kr::Ref<const RZError> _QBDispatchWithTimeoutResult::error() const {
  dispatch::UnfairLock::Guard guard(lock_);
  return error_;
}

// Answers whether this call set the outcome. A call with both arguments null would leave the
// object open to a later one, which is why makeCompletionHandler puts an error in place of such a
// pair.
bool _QBDispatchWithTimeoutResult::setOnce(const kr::Object* result, const RZError* error) {
  dispatch::UnfairLock::Guard guard(lock_);
  if (result_ || error_) return false;
  result_.reset(result);
  error_.reset(error);
  return true;
}

namespace {

std::atomic_ref<uint8_t> coalescingByte(int32_t* flag) {
  // The bit lives in the word's lowest-addressed byte whatever the byte order.
  return std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(flag));
}

// The other seven bits of the byte survive both operations: 0x01 becomes 0x81 while a run is
// pending and 0x01 again when it starts.
constexpr uint8_t kPendingBit = 0x80;

_QBDispatchWithTimeoutCompletion makeCompletionHandler(const kr::Ref<_QBDispatchWithTimeoutResult>& resultStruct,
                                                       const dispatch::Semaphore& sem) {
  QB_REQUIRE_PARAMETER(resultStruct, "resultStruct != nil", "QBDispatchUtils");
  QB_REQUIRE_PARAMETER(sem, "sem != NULL", "QBDispatchUtils");
  // Both captures are copies, so a work block that completes after the waiter gave up still finds
  // a result object and a semaphore to use; setOnce then ignores its outcome.
  return [resultStruct, sem](const kr::Object* value, const RZError* error) {
    if (!value && !error) {
      kr::Ref<const RZError> unknown = _QBMakeRZError(RZOSStatusErrorDomain, kQBUnknownError, nullptr);
      resultStruct->setOnce(nullptr, unknown);
    } else {
      resultStruct->setOnce(value, error);
    }
    // Signalled last, so that the woken waiter finds the outcome already stored.
    sem.signal();
  };
}

}  // namespace

// The delayed block keeps the flag's address, so the word must outlive the run. On false, inBlock
// is dropped and the block of the earlier request runs instead.
Boolean _QBDispatchCoalescedAfterDelay(int32_t* ioCoalescingFlag, const dispatch::Queue& inQueue, double inMaxDelay,
                                       dispatch::Block inBlock) {
  QB_REQUIRE_PARAMETER(ioCoalescingFlag != NULL, "ioCoalescingFlag != NULL", "QBDispatchUtils");
  QB_REQUIRE_PARAMETER(inQueue, "inQueue != NULL", "QBDispatchUtils");
  QB_REQUIRE_PARAMETER(!std::isinf(inMaxDelay) && !std::isnan(inMaxDelay),
                       "!isinf( inMaxDelay ) && !isnan( inMaxDelay )", "QBDispatchUtils");
  QB_REQUIRE_PARAMETER(inBlock, "inBlock != NULL", "QBDispatchUtils");
  int32_t* flag = ioCoalescingFlag;
  // Setting and testing in one atomic step lets just one of several concurrent callers see the bit
  // clear and schedule.
  const uint8_t old = coalescingByte(flag).fetch_or(kPendingBit, std::memory_order_acq_rel);
  if (old & kPendingBit) return false;  // the pending run serves this request too
  inQueue.after(dispatch::timeAfterSeconds(inMaxDelay), [flag, block = std::move(inBlock)]() mutable {
    // Cleared before the block runs: a request made while it runs schedules
    // another run instead of being swallowed by this one.
    coalescingByte(flag).fetch_and(static_cast<uint8_t>(~kPendingBit), std::memory_order_acq_rel);
    block();
  });
  return true;
}

_QBDispatchWithTimeoutResult* _QBDispatchWithTimeout(
    double timeout, const dispatch::Queue& queue,
    const std::function<void(_QBDispatchWithTimeoutCompletion)>& workBlock) {
  kr::Ref<_QBDispatchWithTimeoutResult> result = _QBDispatchWithTimeoutResult::make();
  QB_REQUIRE_PARAMETER(!std::isnan(timeout) && !std::isinf(timeout) && timeout > 0.0,
                       "!isnan( timeout ) && !isinf( timeout ) && timeout > 0.0", "QBDispatchUtils");
  QB_REQUIRE_PARAMETER(workBlock, "workBlock != nil", "QBDispatchUtils");
  dispatch::Semaphore sem = dispatch::Semaphore::create(0);
  _QBDispatchWithTimeoutCompletion handler = makeCompletionHandler(result, sem);
  // Without a queue the block runs on the calling thread, and its running time does not count: the
  // time-out starts at the wait below.
  if (queue)
    queue.async([workBlock, handler] { workBlock(handler); });
  else
    workBlock(handler);
  if (sem.wait(dispatch::timeAfterSeconds(timeout)) != 0) {
    // A completion may arrive between the end of the wait and this setOnce; its outcome is then
    // kept and the time-out error discarded.
    kr::Ref<const RZError> timedOut = _QBMakeRZError(RZPOSIXErrorDomain, kRZPOSIXErrorETIMEDOUT, nullptr);
    result->setOnce(nullptr, timedOut);
  }
  // The caller takes over this reference and has to release it.
  return result.leak();
}

const kr::Object* _QBLazyLoadObjectOnQueue(kr::Ref<const kr::Object>* ioAddress, const dispatch::Queue& inQueue,
                                           const std::function<kr::Ref<const kr::Object>()>& generator) {
  QB_REQUIRE_PARAMETER(ioAddress != NULL, "ioAddress != NULL", "QBDispatchUtils");
  QB_REQUIRE_PARAMETER(inQueue, "inQueue != NULL", "QBDispatchUtils");
  kr::Ref<const kr::Object>* address = ioAddress;
  const kr::Object* value = inQueue.sync([&] { return address->get(); });
  if (!value && generator) {
    value = inQueue.barrierSync([&] {
      // Tested again because another caller may have filled the slot between the read above and
      // this barrier. A generator that answers null leaves the slot empty, so the next call runs
      // it again.
      if (!*address) *address = generator();
      return address->get();
    });
  }
  return value;
}

const kr::Object* _QBLazyLoadObjectForKey(KRMutableDictionaryRef ioDictionary, const kr::Object* inKey,
                                          const dispatch::Queue& queue,
                                          const std::function<kr::Ref<const kr::Object>()>& generator) {
  QB_REQUIRE_PARAMETER(ioDictionary, "ioDictionary != nil", "QBDispatchUtils");
  QB_REQUIRE_PARAMETER(inKey, "inKey != nil", "QBDispatchUtils");
  QB_REQUIRE_PARAMETER(queue, "inQueue != NULL", "QBDispatchUtils");
  KRMutableDictionaryRef dictionary = ioDictionary;
  const kr::Object* key = inKey;
  auto read = [&] { return static_cast<const kr::Object*>(KRDictionaryGetValue(dictionary, key)); };
  const kr::Object* value = queue.sync(read);
  if (!value && generator) {
    value = queue.barrierSync([&] {
      const kr::Object* existing = read();
      if (existing) return existing;
      kr::Ref<const kr::Object> made = generator();
      if (made) KRDictionarySetValue(dictionary, key, made.get());
      // Read back so that the pointer handed out is the one the dictionary holds; the reference in
      // made ends with this block.
      return read();
    });
  }
  return value;
}
