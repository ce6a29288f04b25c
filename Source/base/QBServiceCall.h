// QBServiceCall.h — a client's call of a daemon service that waits for its
// answer at most a given time.
//
// - callWithin sends one request through an asynchronous proxy of the
//   connection and blocks the calling thread until the reply or the call's
//   error arrives, or the limit runs out. Exactly one of `reply` and `error`
//   runs, on the calling thread, before it returns true; when the limit
//   runs out neither runs and it returns false. An answer that comes later
//   is dropped (what it carries is released with it).
// - A daemon that is alive but stopped never answers; a caller gives up on
//   it after the limit, as it does when the daemon has gone.
// - The connection's queue must not be the calling thread's.
#pragma once

#include "Ostrabase/RZDWQConnection.h"
#include "Quaybell/base/QBBase.h"

#include <chrono>
#include <string_view>

namespace Quaybell {

QB_NODISCARD bool callWithin(RZDWQConnection& connection, std::string_view selector, RZDWQArguments arguments,
                              std::chrono::milliseconds limit, const RZDWQReplyBlock& reply,
                              const RZDWQErrorHandler& error);

}  // namespace Quaybell
