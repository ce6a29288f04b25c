// The daemon's update of an application's record from install metadata.
#include "bundlereading/QBServerRecordUpdate.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "bundlereading/QBBundleRecordUpdater.h"
#include "database/QBDatabaseContext.h"

OSStatus _QBServer_UpdateDatabaseWithInfo(KRStringRef bundleIdentifier, KRDictionaryRef storeMetadata,
                                          KRDictionaryRef placeholderMetadata, bool force) {
  if (!bundleIdentifier) return kQBParamErr;
  Quaybell::Database::Context context;
  QBContext* opened = context;
  if (!opened || !opened->db)
    return context.error() ? _QBGetOSStatusFromRZError(context.error()) : kQBDataUnavailableErr;
  kr::Ref<const RZError> error;
  std::unique_ptr<Quaybell::QBBundleRecordUpdater> updater =
      Quaybell::QBBundleRecordUpdater::initWithContext(opened, bundleIdentifier, false, &error);
  if (!updater) return error ? _QBGetOSStatusFromRZError(error.get()) : kQBDataUnavailableErr;
  if (!force && !updater->checkNeedsUpdateForMelodeckMetadata(storeMetadata, placeholderMetadata)) return 0;
  if (storeMetadata) updater->parseMelodeckMetadata(storeMetadata);
  if (placeholderMetadata) updater->parsePlaceholderMetadata(placeholderMetadata);
  if (!updater->updateBundleRecord(&error)) return error ? _QBGetOSStatusFromRZError(error.get()) : kQBUnknownError;
  _QBArmSaveTimer(kQBSaveDatabaseChanged);
  return 0;
}
