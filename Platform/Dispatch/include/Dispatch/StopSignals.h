// StopSignals.h — SIGTERM and SIGINT read from a descriptor on the main queue
// instead of delivered.
//
// A daemon ends on its service manager's SIGTERM (or an interrupt at a
// terminal) with status 0, after whatever it must do first (save what it
// holds). It blocks the two signals before any thread starts, so that every
// thread inherits the mask and none dies of them, and reads them on its main
// queue:
//
//   const int stops = dispatch::blockStopSignals();  // first thing in main
//   ...
//   dispatch::onStopSignal(stops, [](int signal) { ...; std::_Exit(0); });
//
// blockStopSignals answers the descriptor the signals are read from, or -1
// when they could not be blocked or read (errno says why; they then keep
// their default action). onStopSignal runs the handler on the main queue
// with the number of each stop signal received; the watch lasts as long as
// the process. Neither allocates in the handler's path beyond the queue's own
// submission.
#pragma once

#include "Dispatch/Base.h"

#include <functional>

namespace dispatch {

[[nodiscard]] DQ_EXPORT int blockStopSignals() noexcept;
// Nothing for a descriptor of -1.
DQ_EXPORT void onStopSignal(int fd, std::function<void(int signal)> handler);

}  // namespace dispatch
