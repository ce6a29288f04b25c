// QBSDPages.h — the shared memory page of every session, written only through
// the library's exported page writers, and the front-to-back order the page
// publishes.
//
// A session's page is made when the session first needs it and rewritten
// whole, inside a write, whenever an application of the session starts,
// checks in, becomes ready, changes its information, comes to the front,
// quits or dies. Each application's slot carries an information seed of its
// own, new whenever anything in the slot changes; the record the daemon hands
// out (360) carries the same number as "ChangeCount", so a client's cached
// copy is good exactly while the slot's seed is unchanged.
//
// The order: foreground applications have a place in it; a newly checked-in
// one comes to the front; 910 brings one to the front and 920 orders several.
// The front application is the first of the order that is not hidden.
// Call everything with the state's lock held.
#pragma once

#include "QBSDaemon.h"
#include "Quaybell/session/QBSharedMemory.h"

#include <vector>

namespace qbsd::pages {

// The session's page (borrowed; lives as long as the daemon), made when new.
QBSharedMemoryRef pageFor(QBSessionID session);
// Rewrites the session's page from the state.
void publish(QBSessionID session);
// The slot seed the application was last published with (0 before).
uint32_t informationSeed(uint32_t low);

// Front-to-back order of the session's applications that have a place in it
// (hidden ones only with includeHidden).
std::vector<uint32_t> order(QBSessionID session, bool includeHidden);
// Moves the application to the front; false when it has no place in the order.
bool bringToFront(const Application& application);
// Puts the applications, in the given order, right behind `after` (0: at the
// front); those without a place are skipped.
void orderApplications(QBSessionID session, const std::vector<uint32_t>& lows, uint32_t after);

// What an application left behind when it ended (700): its record, kept for
// a while by process ID; consume takes it away. owner receives the user of
// its session.
KRDictionaryRef copyDeathInformation(pid_t pid, bool consume, uid_t* owner);

}  // namespace qbsd::pages
