/*
 * Runs the subsystem's eight install functions one after another; none returns a status, so
 * nothing interrupts the sequence.
 */
#include "bundlereading/QBBodies.h"

void Quaybell::Installation::installBundleReadingBodies() {
  installBundleObjects();
  installExecutableFormat();
  installInfoDictionaryUtilities();
  installInstallDictionary();
  installNormalizePluginDictionary();
  installRecordBuilderServices();
  installRegistrationData();
  installServerBundleRegistration();
}
