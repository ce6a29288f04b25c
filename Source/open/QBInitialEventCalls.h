// QBInitialEventCalls.h — the launch engine's initial-event calls
// (launch/QBInitialEvent.h) through the event library: the hints, the copy of
// the event addressed to the new process, and its sending through
// annotate-and-send (QBOpenRoutingCalls.h).
#pragma once

namespace Quaybell::Open {

// Installs them (the open subsystem's bodies, QBBodies.h).
void installInitialEventCalls();

}  // namespace Quaybell::Open
