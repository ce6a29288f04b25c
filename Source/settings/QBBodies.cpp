#include "settings/QBBodies.h"

void Quaybell::Installation::installSettingsBodies() {
  installCapability();
  installPrefsStorageRequests();
  installSettingsStoreRequests();
}
