#include "proxies/QBBodies.h"

void Quaybell::Installation::installProxiesBodies() {
  installApplicationProxy();
  installApplicationWorkspace();
  installContainingBundleIdentifiers();
  installExecutableUUIDMapping();
  installHookwellProxy();
  installURLOverrideWorkspaceServices();
  installWorkspaceSystemMode();
}
