// QBInitialEventCalls.h — the launch engine's initial-event calls
// (launch/QBInitialEvent.h) through the event library: the hints, the copy of
// the event addressed to the new process, and its sending through
// annotate-and-send (QBOpenRoutingCalls.h).
#pragma once

namespace Quaybell::Open {

// Installs them; done when the open core's code is loaded. A program linked
// statically that reaches nothing else of this file calls it itself.
void installInitialEventCalls();

}  // namespace Quaybell::Open
