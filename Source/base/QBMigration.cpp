// The migration entry point: nothing to migrate.
#include "Quaybell/base/QBMigration.h"

#include "Quaybell/base/QBVersionNumber.h"

Boolean _QBMigrateQuaybell(KRStringRef fromVersion, KRStringRef toVersion) {
  (void)_QBGetVersionFromString(fromVersion);
  (void)_QBGetVersionFromString(toVersion);
  return true;
}
