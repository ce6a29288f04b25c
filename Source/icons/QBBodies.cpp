/*
 * Runs the installers for the binding database, icon hooks and RZImage in one call.
 */
#include "icons/QBBodies.h"

void Quaybell::Installation::installIconsBodies() {
  installBindingDatabase();
  installIconHooks();
  installRZImage();
}
