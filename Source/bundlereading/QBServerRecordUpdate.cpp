// The daemon's update of an application's record from install metadata.
#include "bundlereading/QBServerRecordUpdate.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "bundlereading/QBBundleRecordUpdater.h"
#include "database/QBDatabaseContext.h"
#include "registration/QBInstallStepLog.h"

// Applies install metadata to the record of an application that is already registered. It opens
// the database context, has an updater find the unit, asks whether the metadata would change
// anything, then parses the metadata and writes the record. Once the start of the step is logged,
// each exit goes through the `finished` lambda, which keeps start and finish entries paired. Only
// the null-identifier check leaves earlier, so it logs nothing.
OSStatus _QBServer_UpdateDatabaseWithInfo(KRStringRef bundleIdentifier, KRDictionaryRef storeMetadata,
                                          KRDictionaryRef placeholderMetadata, bool force) {
  using Quaybell::Registration::kInstallStepRecordUpdate;
  if (!bundleIdentifier) return kQBParamErr;
  // Used for logging only. When both dictionaries are given this names just the store one,
  // although both are parsed further down.
  KRStringRef what = storeMetadata         ? KRSTR("MelodeckData")
                     : placeholderMetadata ? KRSTR("placeholderMetadata")
                                           : KRSTR("bumping sequence number");
  _QBLogStepStart(kInstallStepRecordUpdate, true, bundleIdentifier, KRSTR("Updating bundle record for app (%@)"), what);
  const auto finished = [&](OSStatus status, KRStringRef suffix) {
    _QBLogStepFinished(kInstallStepRecordUpdate, status == 0, bundleIdentifier, KRSTR("Updated bundle record%@"),
                       suffix);
    return status;
  };
  Quaybell::Database::Context context;
  QBContext* opened = context;
  // A context can fail without giving an error. The fallback status keeps such a failure from
  // being reported as 0.
  if (!opened || !opened->db)
    return finished(context.error() ? _QBGetOSStatusFromRZError(context.error()) : kQBDataUnavailableErr, KRSTR(""));
  kr::Ref<const RZError> error;
  // Placeholder metadata is the install machinery's news of the identifier's
  // placeholder: it updates the placeholder's unit, and an identifier without
  // one is not found.
  const bool preferPlaceholder = placeholderMetadata != nullptr;
  std::unique_ptr<Quaybell::QBBundleRecordUpdater> updater =
      Quaybell::QBBundleRecordUpdater::initWithContext(opened, bundleIdentifier, preferPlaceholder, &error);
  if (!updater) {
    QB_LOG_ERROR(*_QBInstallLog(),
                 "Could not create bundle record updater for %@ (placeholder %d): likely missing in the database",
                 bundleIdentifier, int(preferPlaceholder));
    return finished(error ? _QBGetOSStatusFromRZError(error.get()) : kQBDataUnavailableErr, KRSTR(""));
  }
  // The check reads the raw dictionaries, so it has to come before the parse calls. With `force`
  // set it is not made at all.
  if (!force && !updater->checkNeedsUpdateForMelodeckMetadata(storeMetadata, placeholderMetadata)) {
    QB_LOG_DEFAULT(*_QBInstallLog(),
                   "Updating database with %@ %@ %@ for %@: did not actually need an update, and it was not forced, "
                   "so skipping",
                   what, storeMetadata, placeholderMetadata, bundleIdentifier);
    return finished(0, KRSTR(" (skipped)"));
  }
  if (storeMetadata) updater->parseMelodeckMetadata(storeMetadata);
  if (placeholderMetadata) updater->parsePlaceholderMetadata(placeholderMetadata);
  if (!updater->updateBundleRecord(&error)) {
    QB_LOG_ERROR(*_QBInstallLog(), "Error attempting to update bundle record for %{private}@: %{public}@",
                 bundleIdentifier, error.get());
    return finished(error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError, KRSTR(""));
  }
  // Reached only after a successful write. The skipped and failed paths return earlier and leave
  // the save timer alone.
  _QBArmSaveTimer(kQBSaveDatabaseChanged);
  return finished(0, KRSTR(""));
}
