// Stand-ins of the front-application services for the connection and
// check-in code, until they land: no front application. Delete each one with
// the real one.
#include "session/QBSessionNeighbours.h"

QBASNRef _QBCopyFrontUIApplication(QBSessionID) { return nullptr; }
