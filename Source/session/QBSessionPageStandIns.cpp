// Stand-ins of the page, application-information and front-application
// services for the connection and check-in code, until they land: no cached
// pages, nothing found on a page, no front application, nothing running, no
// information set through the daemon. Delete each one with the real one.
#include "session/QBSessionNeighbours.h"

void _QBSharedMemoryInvalidateCachedSharedMemoryPages(QBSessionID) {}
Boolean _QBIsApplicationRunning(QBSessionID, QBASNRef) { return false; }
QBASNRef _QBCopyFrontUIApplication(QBSessionID) { return nullptr; }
OSStatus _QBSetApplicationInformation(QBSessionID, QBASNRef, KRDictionaryRef, KRDictionaryRef* outCurrent) {
  if (outCurrent) *outCurrent = nullptr;
  return -600;
}

namespace Quaybell::Session {
uint32_t pageSystemProcessLowHalf(QBSessionID, bool) { return 0; }
pid_t pageApplicationPid(QBSessionID, uint32_t) { return 0; }
}  // namespace Quaybell::Session
