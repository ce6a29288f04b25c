// The operation queue: a serial dispatch queue, and a group that counts the
// operations not yet run so that a caller can wait for them.
#include "Ostrabase/RZOperationQueue.h"

#include "Ostrabase/RZClass.h"

RZ_REGISTER_CLASS(RZOperationQueue, RZObject);

RZOperationQueue::RZOperationQueue(const char* name)
    : queue_(dispatch::Queue::serial(name)), group_(dispatch::Group::create()) {}

kr::Ref<RZOperationQueue> RZOperationQueue::make(const char* name) {
  return kr::Ref<RZOperationQueue>::adopt(new RZOperationQueue(name));
}

void RZOperationQueue::addOperationWithBlock(std::function<void()> block) const {
  if (!block) return;
  queue_.async(group_, [block = std::move(block)] { block(); });
}

void RZOperationQueue::waitUntilAllOperationsAreFinished() const { (void)group_.wait(); }
