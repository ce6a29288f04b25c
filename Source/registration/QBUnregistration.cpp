// Removing a registered bundle or plug-in unit, in this process's database
// or through the daemon, and the tables' entry through which they ask for it.
#include "Quaybell/registration/QBUnregistration.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPluginData.h"
#include "database/QBDatabaseContext.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBRegistrationServices.h"

namespace {

using namespace Quaybell;

// Removes the unit from the context's database: 0, -9499 for a unit that is
// not in its table, or the removal's status.
OSStatus removeHere(QBContext* given, uint32_t unit, uint32_t options) {
  Database::Context wrapped(given);
  Database::Context opened;
  Database::Context& context = given ? wrapped : opened;
  QBContext* c = context;
  if (!c) return context.status() ? context.status() : kQBUnknownError;
  _QBDatabase* db = c->db.get();
  OSStatus status = 0;
  if (options & kQBUnregisterPluginUnit) {
    if (!_QBGetPlugin(db, unit)) return kQBStoreMissingErr;
    status = _QBPluginUnregister(db, unit);
  } else {
    if (!_QBBundleGet(db, unit)) return kQBStoreMissingErr;
    status = _QBBundleRemove(db, unit, true);
  }
  if (status == 0) {
    _QBDatabaseSetSequenceNumber(db, _QBDatabaseGetSequenceNumber(db) + 1);
    _QBArmSaveTimer(kQBSaveDatabaseChanged | kQBSavePackageExtensionsChanged);
  }
  return status;
}

// Asks the daemon to remove the unit, then brings the caller's view up to
// date when the options ask for it.
OSStatus removeInDaemon(QBContext* context, uint32_t unit, uint32_t options) {
  OSStatus status = Registration::unregisterBundleUnit(unit, options);
  if (status != 0 || !(options & kQBUnregisterUpdateContext) || (options & kQBUnregisterNoContextUpdate))
    return status;
  if (!context) {
    _QBContextInvalidate();
    return 0;
  }
  kr::Ref<const RZError> error;
  if (!_QBContextUpdate(context, true, &error)) return error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError;
  return 0;
}

}  // namespace

OSStatus _QBUnregisterBundle(QBContext* context, uint32_t unit, uint32_t options) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (defaults->hasServer() && !defaults->isServer()) return removeInDaemon(context, unit, options);
  return removeHere(context, unit, options);
}

namespace {

struct InstallUnregistration {
  InstallUnregistration() {
    RegistrationServices bodies = Hooks<RegistrationServices>::get();
    bodies._QBUnregisterBundle = &_QBUnregisterBundle;
    Hooks<RegistrationServices>::install(bodies);
  }
} gInstallUnregistration;

}  // namespace
