// QoS.h — quality-of-service classes of queues, blocks and threads.
//
// The classes are recorded, not enforced: a queue keeps the class it was made
// with (raised to its floor), a block may carry its own, and a thread answers
// the class of the work it is running. The pool does prefer work of a higher
// class when several items wait, but it never changes a thread's scheduling
// priority, so a low class never makes work slower than it would otherwise
// be.
#pragma once

#include "Dispatch/Base.h"

#include <cstdint>

namespace dispatch {

enum class QoS : uint8_t {
  Unspecified = 0x00,
  Background = 0x09,
  Utility = 0x11,
  Default = 0x15,
  UserInitiated = 0x19,
  UserInteractive = 0x21,
};

// The class of the calling thread: that of the block it is running (the
// block's own class, else its queue's); UserInteractive on the main thread
// outside any block; Unspecified on other threads.
DQ_EXPORT QoS currentQoS() noexcept;

}  // namespace dispatch
