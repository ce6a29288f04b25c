// QBInitialEventCalls.h — the launch engine's initial-event calls made of the
// event library's wrappers; installed when the open core is loaded.
#pragma once

namespace Quaybell::Open {

// Installs them (again); the open core's start-up code does it once.
void installInitialEventCalls();

}  // namespace Quaybell::Open
