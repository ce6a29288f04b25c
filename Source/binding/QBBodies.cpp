#include "binding/QBBodies.h"

void Quaybell::Installation::installBindingBodies() {
  installBindingBoundObjects();
  installBindingKindString();
  installBindingLookupFunctions();
  installBindingRun();
  installBindingComparison();
  installBundleUserActivitySupport();
  installClaimedTypesOrSchemes();
  installDefaultAppCategory();
  installDefaultApplicationQueryRequests();
  installDefaultAppsCore();
  installDefaultHandlerQueries();
  installHandlerPref();
  installHandlerPrefVisualizationRegistration();
  installHandlerRequests();
  installViableDefaultApps();
}
