#include "open/QBBodies.h"

void Quaybell::Installation::installOpenBodies() {
  installAppLinkMenuHooks();
  installHandlerOpenCalls();
  installInitialEventCalls();
  installOVSupport();
  installOrvaneEventServices();
  installRecentItemsFunctions();
  installURLOverride();
}
