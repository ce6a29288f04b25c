// QBContainerCleanup.h — the daemon's removal of containers that are gone:
// translocation mounts and backup snapshots no longer mounted, removed with
// their bundles and plug-ins from a daily timer, on a client's request, and
// when the database is cleaned; and the cleaning hooks of containers.
//
// - Only the daemon removes containers; every entry asserts that it runs in
//   the daemon. The root volume is never removed, whatever else its flags
//   say, and nor is any container that is not a translocation mount or a
//   snapshot.
// - A container is removed only when the daemon itself finds it not mounted.
//   A state that cannot be determined keeps the container. On a client's
//   request the daemon determines the state anew before it decides, so a
//   client's view (perhaps of a moment when the volume was away) never
//   removes a mounted container.
// - The timer fires on the cleanup queue "com.orvane.quaybell.container.cleanup"
//   and moves the work into an asynchronous write of the execution context,
//   so removal is serialised with every other write; a transaction keeps the
//   daemon alive until the write has run.
#pragma once

#include "Dispatch/Source.h"
#include "Quaybell/tables/QBContainerData.h"

namespace Quaybell::Containers {

// When the cleanup timer fires: first after `firstFiring` seconds, then every
// `interval` seconds, at most `leeway` seconds late.
struct CleanupSchedule {
  double firstFiring;
  double interval;
  double leeway;
};
// The daemon's: daily, up to six hours late.
inline constexpr CleanupSchedule kDailyCleanup{86400.0, 86400.0, 21600.0};

// A started timer source on the cleanup queue that runs the cleanup on the
// schedule (the daemon's timer uses kDailyCleanup; a test its own). The
// caller cancels it to end it.
dispatch::Source startCleanupTimer(const CleanupSchedule& schedule);

// Removes the container when the daemon finds it gone (see above). With
// `checkAnew` the state is determined again whatever its age (the client's
// request); otherwise a state younger than a day stands. Answers whether it
// removed the container.
bool removeContainerIfGone(QBContext* context, QBContainerID unit, bool checkAnew);

}  // namespace Quaybell::Containers
