#include "urlproperties/QBBodies.h"

#include "Quaybell/urlproperties/QBURLProperties.h"

void Quaybell::Installation::installURLPropertiesBodies() {
  installDisplayNameFactories();
  installOpenWithMenuHooks();
  installShowAllExtensions();
  installStringLocalizer();
  installURLPropertyCoding();
  // Every process answers the library's URL properties.
  _QBRegisterFilePropertyProvider();
}
