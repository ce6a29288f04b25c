/*
 * Runs every installer unconditionally, one after another; a new one needs its call here besides
 * its declaration.
 */
#include "tables/QBBodies.h"

void Quaybell::Installation::installTablesBodies() {
  installApplicationCategories();
  installBindable();
  installBundleDump();
  installBundleLookup();
  installBundleViability();
  installContainerCleanup();
  // Comes before installDeveloperTools because the file names sort bytewise: after "QBD",
  // uppercase M precedes lowercase e.
  installQBDModifyServiceClient();
  installDeveloperTools();
  installExtensionPointData();
  installLocalizedString();
  installPackageExtensions();
  installPluginData();
  installTableDumpsVisualizationRegistration();
  installTableVisualizationRegistration();
}
