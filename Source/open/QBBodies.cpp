#include "open/QBBodies.h"

void Quaybell::Installation::installOpenBodies() {
  installAppLink();
  installAppLinkMenuHooks();
  installHandlerOpenCalls();
  installInitialEventCalls();
  installOVSupport();
  installOpenCompletionHandlers();
  installOrvaneEventServices();
  installRecentItemsFunctions();
  installURLOverride();
  installURLOverrideLookup();
}
