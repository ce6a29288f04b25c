/*
 * Runs four installers one after another, always in the same order.
 */
#include "types/QBBodies.h"

void Quaybell::Installation::installTypesBodies() {
  installJWDeclaredTypeRecord();
  installJWTypeData();
  installJWTypeRecord();
  installJWTypeVisualizationRegistration();
}
