/*
 * Installs the template application actions, then the template proxy runtime.
 */
#include "TemplateApplications/QBBodies.h"

void Quaybell::Installation::installTemplateApplicationsBodies() {
  installTemplateApplicationActions();
  installTemplateProxyRuntime();
}
