/*
 * Runs the installers for the read service, its client, save and session.
 */
#include "database/QBBodies.h"

void Quaybell::Installation::installDatabaseBodies() {
  installQBDReadService();
  installQBDReadServiceClient();
  installDatabaseSave();
  installSession();
}
