// RZOperationQueue.h — a queue that runs blocks (operations) one at a time,
// in the order they were added, on a thread of the dispatch pool.
//
// What it guarantees:
// - Operations run in order and never two at once; addOperation returns at
//   once, from any thread.
// - waitUntilAllOperationsAreFinished returns once every operation added
//   before the call has run (calling it from an operation of the same queue
//   is a programming error: it would wait for itself).
#pragma once

#include <functional>

#include "Dispatch/Group.h"
#include "Dispatch/Queue.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"

class KR_EXPORT RZOperationQueue final : public RZObject {
  RZ_DECLARE_CLASS(RZOperationQueue);

  // name: the label of the queue underneath (null: none).
  static kr::Ref<RZOperationQueue> make(const char* name = nullptr);

  void addOperationWithBlock(std::function<void()> block) const;
  void waitUntilAllOperationsAreFinished() const;
  const char* name() const noexcept { return queue_.label(); }

 private:
  explicit RZOperationQueue(const char* name);
  dispatch::Queue queue_;
  dispatch::Group group_;
};
