#include "tables/QBBodies.h"

void Quaybell::Installation::installTablesBodies() {
  installBindable();
  installBundleDump();
  installBundleLookup();
  installBundleViability();
  installContainerCleanup();
  installQBDModifyServiceClient();
  installDeveloperTools();
  installExtensionPointData();
  installLocalizedString();
  installPackageExtensions();
  installPluginData();
  installTableDumpsVisualizationRegistration();
  installTableVisualizationRegistration();
}
