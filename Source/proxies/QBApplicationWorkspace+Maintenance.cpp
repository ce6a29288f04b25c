// The workspace's device identifiers, maintenance and test-rig hooks over
// qbd's device-identifier, modify and open services.
#include "Quaybell/proxies/QBApplicationWorkspace+Maintenance.h"

#include <chrono>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "Quaybell/base/QBNameBasedUUID.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/daemon/QBDaemonClientRequests.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/security/QBApplicationRestrictionsManager.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeData.h"
#include "base/QBAssertions.h"
#include "base/QBErrors.h"
#include "base/QBServiceReplies.h"
#include "daemon/QBDDeviceIdentifierService.h"
#include "daemon/QBDMaintenanceRequests.h"
#include "daemon/QBDOpenService.h"
#include "database/QBMapDBDomain.h"

namespace {

constexpr std::chrono::seconds kReplyLimit{10};
constexpr uint32_t kSeedingIncompleteStatus = 0x200;
constexpr int64_t kNotInTestRig = kQBNotInTestRigErr;

const QBDServiceClass kOpenService{"_QBDOpenService", kQBConnectionTypeOpen, false,
                                   &Quaybell::Daemon::makeOpenServiceInterface};

// Wraps the code as it comes, zero included, so it is meant for codes already known to be
// failures. errorOfStatus is the form for a status that may be zero.
kr::Ref<const RZError> statusError(int64_t code) { return _QBMakeRZError(RZOSStatusErrorDomain, code, nullptr); }
// Status zero gives null, which lets the maintenance calls below use the presence of an error as
// their failure flag.
kr::Ref<const RZError> errorOfStatus(OSStatus status) {
  kr::Ref<const RZError> error;
  if (status != 0) (void)_QBGetRZErrorFromOSStatus(status, &error);
  return error;
}
// The number is built from the address of the local parameter and copies the value, so nothing
// refers to the parameter afterwards. The created reference is adopted, not retained a second
// time.
kr::Ref<const kr::Object> typeArgument(int64_t type) {
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &type)));
}

// One request of the device-identifier service through its synchronous
// proxy: the reply's UUID (none when it had none or never came). With
// `connectionError`, the proxy's error handler keeps the error.
kr::Ref<KRUUIDRef> askIdentifier(const char* selector, RZDWQArguments arguments, kr::Ref<const RZError>* connectionError,
                                 bool* replied = nullptr) {
  kr::Ref<RZDWQRemoteObjectProxy> proxy = _QBDServiceGetDWQProxyForServiceClass(
      Quaybell::DeviceIdentifier::deviceIdentifierServiceClass(), nullptr, true,
      connectionError ? RZDWQErrorHandler([connectionError](const RZError* e) {
        *connectionError = kr::Ref<const RZError>(e);
      })
                      : RZDWQErrorHandler(),
      kReplyLimit);
  kr::Ref<KRUUIDRef> answer;
  if (replied) *replied = false;
  if (!proxy) return nullptr;
  proxy->call(selector, std::move(arguments), [&](RZDWQArguments reply) {
    if (replied) *replied = true;
    answer = kr::Ref<KRUUIDRef>(Quaybell::argumentAt<KRUUIDRef>(reply, 0));
  });
  return answer;
}

bool inTestRig() { return __QBDefaultsGetSharedInstance()->isInVettrigRigInsecure(); }

}  // namespace

// ---- Device identifiers ----

kr::Ref<KRUUIDRef> QBApplicationWorkspaceMaintenance::deviceIdentifierForVendor() const {
  // The block's return value steers the retry helper: null means the attempt is finished, an error
  // leaves the decision about another attempt to the helper. The answer is set only by an attempt
  // that got a reply, so it stays null if none did.
  kr::Ref<KRUUIDRef> answer;
  (void)Quaybell::retryForConnectionInterrupted([&]() -> kr::Ref<const RZError> {
    // Both variables belong to one attempt, so an error from an earlier try cannot leak into the
    // next one.
    kr::Ref<const RZError> failure;
    bool replied = false;
    kr::Ref<KRUUIDRef> uuid = askIdentifier(Quaybell::DeviceIdentifier::kGetIdentifier,
                                            {typeArgument(Quaybell::DeviceIdentifier::kIdentifierForVendor)},
                                            &failure, &replied);
    if (failure) QB_LOG_ERROR(_QBDefaultLog(), "could not retrieve device identifier for vendor! %@", failure.get());
    // An attempt without a reply must not return null, which would look like success. If the
    // handler recorded no error, kQBUnknownError stands in for it.
    if (!replied) return failure ? failure : statusError(kQBUnknownError);
    // A reply without a UUID is logged as a fault but still ends the attempts, and the caller gets
    // null.
    if (!uuid) QB_LOG_FAULT(_QBDefaultLog(), "vendor identifier returned from service was nil!");
    answer = uuid;
    return nullptr;
  });
  return answer;
}

// The second string is ignored. A missing vendor name is sent as a null argument, so the request
// still carries two arguments in the same positions. One attempt is made, and a connection error
// is not reported.
kr::Ref<KRUUIDRef> QBApplicationWorkspaceMaintenance::createDeviceIdentifierWithVendorName(KRStringRef vendorName,
                                                                                            KRStringRef) const {
  return askIdentifier(Quaybell::DeviceIdentifier::kGetIdentifierForVendorName,
                       {typeArgument(Quaybell::DeviceIdentifier::kIdentifierForVendor),
                        vendorName ? kr::Ref<const kr::Object>(rz::object(vendorName)) : nullptr},
                       nullptr);
}

kr::Ref<KRDataRef> QBApplicationWorkspaceMaintenance::deviceIdentifierForVendorSeedData() const {
  // The same selector as for the vendor identifier; only the type argument tells the service that
  // the seed is wanted. Unlike that request, this one is not retried.
  kr::Ref<KRUUIDRef> seed = askIdentifier(Quaybell::DeviceIdentifier::kGetIdentifier,
                                          {typeArgument(Quaybell::DeviceIdentifier::kVendorSeedData)}, nullptr);
  if (!seed) {
    QB_LOG_ERROR(_QBDefaultLog(), "Vendor seed UUID is nil");
    return nullptr;
  }
  // The data holds the UUID's 16 raw bytes, not its text form. They are copied into the data
  // object, so the local may go out of scope.
  const KRUUIDBytes bytes = KRUUIDGetUUIDBytes(seed.get());
  return kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&bytes), KRIndex(sizeof bytes)));
}

// The service is not asked: the result is whatever _QB_nullUUID creates, and adopt takes over that
// reference.
kr::Ref<KRUUIDRef> QBApplicationWorkspaceMaintenance::deviceIdentifierForAdvertising() const {
  return kr::adopt(_QB_nullUUID());
}

void QBApplicationWorkspaceMaintenance::clearAdvertisingIdentifier() const {
  kr::Ref<RZDWQRemoteObjectProxy> proxy =
      _QBDServiceGetDWQProxyForServiceClass(Quaybell::DeviceIdentifier::deviceIdentifierServiceClass(), nullptr, false, {});
  if (proxy)
    proxy->call(Quaybell::DeviceIdentifier::kClearAllIdentifiers,
                {typeArgument(Quaybell::DeviceIdentifier::kAdvertisingIdentifier)});
}

bool QBApplicationWorkspaceMaintenance::allowsAlternateIcons() const {
  return __QBDefaultsGetSharedInstance()->allowsAlternateIcons();
}

bool QBApplicationWorkspaceMaintenance::isVersion(KRStringRef version, KRStringRef minVersion) const {
  if (!version) Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, __FILE__, "version != nil");
  if (!minVersion) Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, __FILE__, "minVersion != nil");
  // Both strings are parsed and compared as version numbers, not as text. Anything but "less than"
  // passes, so equal versions do too: 2.1 against a minimum of 2.1 gives true, 2.0 against 2.1
  // gives false.
  QBVersionNumber a{}, b{};
  _QBVersionNumberMakeWithString(&a, version);
  _QBVersionNumberMakeWithString(&b, minVersion);
  return _QBVersionNumberCompare(a, b) != kKRCompareLessThan;
}

// ---- Maintenance ----

bool QBApplicationWorkspaceMaintenance::garbageCollectDatabaseWithError(ErrorOut error) const {
  kr::Ref<const RZError> failure = errorOfStatus(Quaybell::Maintenance::garbageCollectDatabase());
  // The caller's error is written only on failure; after a success it keeps its earlier value.
  if (failure && error) *error = failure;
  return !failure;
}

bool QBApplicationWorkspaceMaintenance::forceDatabaseSaveForTestingWithError(ErrorOut error) const {
  kr::Ref<const RZError> failure = errorOfStatus(Quaybell::Maintenance::forceSaveForTesting());
  // The context is invalidated whether or not the save worked. The outcome was captured
  // beforehand, so this step does not change the result.
  _QBContextInvalidate();
  if (failure && error) *error = failure;
  return !failure;
}

void QBApplicationWorkspaceMaintenance::noteRestrictionsUpdateForOpensWithCompletion(Completion completion) const {
  kr::Ref<RZDWQRemoteObjectProxy> proxy = _QBDServiceGetDWQProxyForServiceClass(
      kOpenService, nullptr, false, [completion](const RZError* error) {
        if (completion) completion(false, error);
      });
  if (!proxy) return;
  proxy->call(Quaybell::Daemon::kUpdateRestrictionKnowledge, {}, [completion](RZDWQArguments reply) {
    if (!completion) return;
    completion(Quaybell::argumentAt<bool>(reply, 0).value_or(false), Quaybell::replyError(reply));
  });
}

void QBApplicationWorkspaceMaintenance::rebuildDatabaseContentForFrameworkAtURL(KRURLRef,
                                                                                Completion completionHandler) const {
  // The completion runs before this method returns, and the error is a temporary that lives only
  // for that call; a receiver that wants to keep it must retain it.
  if (completionHandler) completionHandler(false, statusError(kQBUnimplementedErr).get());
}

bool QBApplicationWorkspaceMaintenance::_QBPrivateRebuildApplicationDatabasesForSystemApps(bool, bool, bool,
                                                                                           const uid_t*) const {
  // No rebuild is carried out and the arguments are unused: the method logs a start and a failed
  // finish, then returns false.
  QB_LOG_DEFAULT(_QBDefaultLog(), "Rebuilding QB database.");
  QB_LOG_DEFAULT(_QBDefaultLog(), "%s Finished rebuilding QB database.", "FAILED");
  return false;
}

void QBApplicationWorkspaceMaintenance::_QBPrivateSyncWithDeployra() const { _QBSyncWithDeployra(); }

void QBApplicationWorkspaceMaintenance::_QBPrivateUpdateAppRemovalRestrictions() const {
  (void)QBApplicationRestrictionsManager::sharedInstance()->cleanRemovedSystemApplicationsList();
}

void QBApplicationWorkspaceMaintenance::_QBPrivateSetRemovedSystemAppIdentifiers(KRSetRef identifiers) const {
  QBApplicationRestrictionsManager::sharedInstance()->setRemovedSystemApplicationIdentifiers(identifiers);
}

kr::Ref<KRSetRef> QBApplicationWorkspaceMaintenance::_QBPrivateRemovedSystemAppIdentifiers() const {
  return QBApplicationRestrictionsManager::sharedInstance()->removedSystemApplicationIdentifiers();
}

bool QBApplicationWorkspaceMaintenance::_QBPrivateDatabaseNeedsRebuild() const {
  if (!(_QBGetStatus() & kSeedingIncompleteStatus)) return false;
  QB_LOG_DEFAULT(_QBDefaultLog(), "Incomplete database seed detected, _QBPrivateDatabaseNeedsRebuild = YES");
  return true;
}

void QBApplicationWorkspaceMaintenance::_QBClearSchemaCaches() const {
  // The permission check comes first, so a process that may not map the database does not try to
  // set up a context.
  if (!_QBAuditTokenMayMapDatabase(_QBGetAuditTokenForSelf())) return;
  QBContext context;
  if (!_QBContextInitReturningError(&context, nullptr)) return;
  // A context can be set up without a database. The clearing is then skipped, but the context
  // still has to be destroyed below.
  if (context.db) _QBSchemaClearAllCaches(context.db->schema());
  _QBContextDestroy(&context);
}

// Only drops the current context; nothing is opened or loaded at this point.
void QBApplicationWorkspaceMaintenance::acquireDatabase() const { _QBContextInvalidate(); }

bool QBApplicationWorkspaceMaintenance::mayProcessWithAuditTokenMapDatabase(const audit_token_t& token) const {
  return _QBAuditTokenMayMapDatabase(&token);
}

// ---- The test rig ----

_QBDatabase* QBApplicationWorkspaceMaintenance::qb_testWithCleanDatabaseWithError(ErrorOut error) const {
  if (!inTestRig()) {
    if (error) *error = statusError(kNotInTestRig);
    return nullptr;
  }
  // Kept apart from the caller's error so that creation can report a reason even when the caller
  // passed no place for one.
  kr::Ref<const RZError> failure;
  _QBDatabase* database = _QBDatabaseCreateCleanForTesting(&failure);
  if (!database) {
    if (error) *error = failure;
    return nullptr;
  }
  // Installed as the local database only once creation has succeeded. The pointer returned is the
  // same one, not a second database.
  _QBSetLocalDatabase(database);
  return database;
}

bool QBApplicationWorkspaceMaintenance::qb_injectJWTypeWithDeclaration(KRDictionaryRef declaration,
                                                                       _QBDatabase* database, ErrorOut error) const {
  if (!inTestRig()) {
    // Outside the rig the error is cleared, so false with a null error marks this case.
    // qb_testWithCleanDatabaseWithError reports kNotInTestRig instead.
    if (error) *error = nullptr;
    return false;
  }
  if (!declaration || !database) {
    if (error)
      *error = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__,
                                                         __LINE__, "invalid input parameters");
    return false;
  }
  kr::Ref<KRDictionaryRef> localizations;
  // The description serves both as lookup key and as default text. "Note file" becomes {"Note
  // file": {kQBDefaultLocalizedValueKey: "Note file"}}. Without a description the localizations
  // stay null and are passed on like that.
  if (KRTypeRef description = KRDictionaryGetValue(declaration, kJWTypeDescriptionKey)) {
    const void* innerKeys[] = {kQBDefaultLocalizedValueKey};
    const void* innerValues[] = {description};
    kr::Ref<KRDictionaryRef> inner = kr::adopt(KRDictionaryCreate(nullptr, innerKeys, innerValues, 1,
                                                                  &kKRTypeDictionaryKeyCallBacks,
                                                                  &kKRTypeDictionaryValueCallBacks));
    const void* keys[] = {description};
    const void* values[] = {inner.get()};
    localizations = kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                                 &kKRTypeDictionaryValueCallBacks));
  }
  const OSStatus status = _JWTypeAddWithDeclarationDictionary(database, declaration, localizations.get(), 0, 0, nullptr);
  if (status != 0 && error) *error = errorOfStatus(status);
  return status == 0;
}

void QBApplicationWorkspaceMaintenance::qb_resetTestingDatabase() const {
  // Outside the rig the call does nothing and gives no sign of it.
  if (!inTestRig()) return;
  QBContext context;
  if (!_QBContextInitReturningError(&context, nullptr)) return;
  (void)_QBContextUpdate(&context, true, nullptr);
  // Pairs with the successful init above; the update's result is ignored, so the context is
  // destroyed either way.
  _QBContextDestroy(&context);
}
