#include "binding/QBBodies.h"

void Quaybell::Installation::installBindingBodies() {
  installBindingAdmission();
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
  installDeskcraftPasteboards();
  installHandlerPref();
  installHandlerPrefVisualizationRegistration();
  installHandlerRequests();
  installViableDefaultApps();
}
