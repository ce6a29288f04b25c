// Removing a registered bundle or plug-in unit, in this process's database
// or through the daemon, and the tables' entry through which they ask for it.
#include "Quaybell/registration/QBUnregistration.h"

#include <vector>

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "registration/QBGivenOrOpenedContext.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBRegistrationServices.h"
#include "registration/QBBodies.h"

namespace {

using namespace Quaybell;

// The caller's context, or one opened on the default service domain.
using GivenOrOpened = Registration::GivenOrOpenedContext;

// Removes the unit from the context's database: 0, -9499 for a unit that is
// not in its table, or the removal's status.
QB_NODISCARD OSStatus removeHere(QBContext* given, uint32_t unit, uint32_t options) {
  GivenOrOpened context(given);
  if (OSStatus status = context.status()) return status;
  _QBDatabase* db = context.get()->db.get();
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
QB_NODISCARD OSStatus removeInDaemon(QBContext* context, uint32_t unit, uint32_t options) {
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

// A process that has a server but is not the server leaves the change to the daemon. The server
// itself, and a process without one, remove the unit in their own database.
OSStatus _QBUnregisterBundle(QBContext* context, uint32_t unit, uint32_t options) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  if (defaults->hasServer() && !defaults->isServer()) return removeInDaemon(context, unit, options);
  return removeHere(context, unit, options);
}

// Looks up the unit at the node and removes it with the same context, which, if opened here, lives
// until the removal has returned. The error slot is written only on failure.
Boolean _QBUnregisterBundleNode(QBContext* given, FSNode* node, uint32_t options, kr::Ref<const RZError>* outError) {
  GivenOrOpened context(given);
  OSStatus status = context.status();
  if (status == 0) {
    QBBundleID unit = 0;
    status = _QBBundleFindWithNode(context.get(), node, &unit, nullptr);
    if (status == 0) status = _QBUnregisterBundle(context.get(), unit, options);
    // Both the lookup and the removal can report a missing unit; either way the caller, who asked
    // about a node, is told that no application was found there.
    if (status == kQBStoreMissingErr) status = kQBApplicationNotFoundErr;
  }
  if (status == 0) return true;
  if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, status, nullptr);
  return false;
}

Boolean _QBUnregisterBundleURL(QBContext* context, KRURLRef url, uint32_t options, kr::Ref<const RZError>* outError) {
  kr::Ref<FSNode> node = url ? FSNode::nodeWithURL(url, 0, outError) : nullptr;
  if (!node) {
    // A null URL never reaches the node lookup and so has no error yet, while an error set by the
    // lookup is kept.
    if (outError && !*outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBParamErr, nullptr);
    return false;
  }
  return _QBUnregisterBundleNode(context, node.get(), options, outError);
}

OSStatus _QBUnregisterURL(KRURLRef url) {
  kr::Ref<const RZError> error;
  if (_QBUnregisterBundleURL(nullptr, url, kQBUnregisterUpdateContext, &error)) return 0;
  return error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError;
}

Boolean _QBUnregisterContainerizedBundleWithIdentifier(QBContext* context, KRStringRef identifier, uint32_t which,
                                                       uint32_t options, kr::Ref<const RZError>* outError) {
  // A value of 0 selects both kinds. With just the placeholder bit set, placeholders is true and
  // applications is false.
  const bool placeholders = which == 0 || (which & kQBContainerizedPlaceholders);
  const bool applications = which == 0 || (which & kQBContainerizedApplications);
  std::vector<QBBundleID> units;
  _QBDatabase* db = context && context->db ? context->db.get() : nullptr;
  // Without a database, an identifier or a string for it, this is 0: the list of units stays empty
  // and the call succeeds with nothing removed.
  const VXStringID string = db && identifier ? _QBDatabaseGetStringForKRString(db, identifier, true) : 0;
  if (string)
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleID, string, [&](uint32_t unit, bool*) {
      const QBBundleData* data = _QBBundleGet(db, unit);
      if (!data || !data->appContainerAlias) return;
      const bool placeholder = (data->_bundleFlags & kQBBundleFlagPlaceholder) != 0;
      // Each unit is tested against the switch for its own kind, so a placeholder is taken when
      // placeholders is true, whatever applications says.
      if (placeholder ? placeholders : applications) units.push_back(unit);
    });
  // A failure does not keep the remaining units from being tried; when several fail, the last
  // status is the one reported.
  OSStatus failed = 0;
  for (QBBundleID unit : units)
    if (OSStatus status = _QBUnregisterBundle(context, unit, options)) failed = status;
  if (failed == 0) return true;
  if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, failed, nullptr);
  return false;
}

namespace {

void installUnregistration() {
  RegistrationServices bodies = Hooks<RegistrationServices>::get();
  bodies._QBUnregisterBundle = &_QBUnregisterBundle;
  Hooks<RegistrationServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installUnregistration() {
  ::installUnregistration();
}
