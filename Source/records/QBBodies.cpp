/*
 * Runs the installers of the records subsystem, one call per source file, in order of the file
 * names.
 */
#include "records/QBBodies.h"

void Quaybell::Installation::installRecordsBodies() {
  installApplicationExtensionRecord();
  installApplicationExtensionRedaction();
  installApplicationRecord();
  installBundleRecordLookups();
  installExtensionPointRecord();
  installLocalizedStringRecord();
  installPellmarkRecordProxy();
  installRecord();
  installSessionLanguages();
}
