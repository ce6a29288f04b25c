// Stand-ins of the shared page's services for the connection code, until the
// page lands: no cached pages, nothing found on a page.
#include "session/QBSessionNeighbours.h"

void _QBSharedMemoryInvalidateCachedSharedMemoryPages(QBSessionID) {}

namespace Quaybell::Session {
uint32_t pageSystemProcessLowHalf(QBSessionID, bool) { return 0; }
pid_t pageApplicationPid(QBSessionID, uint32_t) { return 0; }
}  // namespace Quaybell::Session
