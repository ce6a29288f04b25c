// The workspace's installer entry points: most answer -4 here; the rest call
// registration, the daemon's modify service and the install machinery.
#include "Quaybell/proxies/QBApplicationWorkspace+Registration.h"

#include <dlfcn.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/registration/QBPluginRegistration.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/registration/QBWorkspaceRegistration.h"
#include "base/QBErrors.h"
#include "daemon/QBDInstallationRequests.h"
#include "registration/QBInstallStepLog.h"

namespace {

using ErrorOut = QBApplicationWorkspaceRegistration::ErrorOut;

// Start and finish messages of a placeholder update use this same step number, so the two can be
// matched in the install log.
constexpr uint32_t kPlaceholderMetadataStep = 11;

// Puts the code into the OS status domain as it stands and never returns null for success, so call
// it only with a real failure code.
kr::Ref<const RZError> statusError(int64_t code) { return _QBMakeRZError(RZOSStatusErrorDomain, code, nullptr); }
// Status 0 gives a null reference, which callers read as "no error". Other codes go through the
// shared status translation instead of being wrapped directly.
kr::Ref<const RZError> errorOfStatus(OSStatus status) {
  kr::Ref<const RZError> error;
  if (status != 0) (void)_QBGetRZErrorFromOSStatus(status, &error);
  return error;
}

// Stores the -4 of an operation this platform does not carry out.
void unsupported(ErrorOut error) {
  if (error) *error = statusError(kQBUnimplementedErr);
}
void unsupported(ErrorOut error, QBInstallSaveObserver* saveObserver, KRUUIDRef operationUUID) {
  kr::Ref<const RZError> failure = statusError(kQBUnimplementedErr);
  if (error) *error = failure;
  QBApplicationWorkspaceRegistration::handleSaveObserverBehavior(saveObserver, operationUUID, failure.get());
}

// ---- The install machinery, found at run time ----
using UninstallFunction = KRTypeRef (*)(KRStringRef bundleIdentifier, KRDictionaryRef options, const RZError** error,
                                        const dispatch::Queue* callbackQueue,
                                        const std::function<void(KRDictionaryRef)>* progress);
using UpdatePlaceholderFunction = const RZError* (*)(KRStringRef bundleIdentifier, uint64_t installType,
                                                     uint64_t failure, const RZError* underlyingError,
                                                     uint64_t source);

// The install machinery, when a library of this process provides it.
void* installMachinerySymbol(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

// Casts the looked-up address to the function type the caller names. Nothing checks that signature
// at run time, so the type aliases above must match what the library exports.
template <class Function>
Function installMachineryFunction(const char* name) {
  // A symbol that isn't loaded gives null here, and callers must test for that before calling.
  return reinterpret_cast<Function>(installMachinerySymbol(name));
}
// Uses the same unimplemented code as the unsupported operations, but with the symbol name in the
// debug text. That tells a missing library function apart from an operation that is refused
// outright.
kr::Ref<const RZError> missingFunction(const char* name) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBUnimplementedErr, __PRETTY_FUNCTION__,
                                                   __LINE__, std::string(name) + " is not available");
}
kr::Ref<const RZError> deployraUpdatePlaceholderMetadata(KRStringRef bundleIdentifier, uint64_t installType,
                                                         uint64_t failure, const RZError* underlyingError,
                                                         uint64_t source) {
  // The lookup runs once, on the first call, and its answer is kept for the life of the process. A
  // library loaded after a failed first lookup won't be noticed.
  static const auto function = installMachineryFunction<UpdatePlaceholderFunction>("DeployraUpdatePlaceholderMetadata");
  if (!function) return missingFunction("DeployraUpdatePlaceholderMetadata");
  // The function hands over a reference to its error, which is adopted here. A null result means
  // it succeeded.
  return kr::Ref<const RZError>::adopt(function(bundleIdentifier, installType, failure, underlyingError, source));
}

kr::Ref<KRNumberRef> number(uint64_t value) { return kr::adopt(_KRNumberCreateWithUInt64(nullptr, value)); }

// The failure comes as a pointer so that "no reason given" differs from reason 0. Type 7 with a
// pointer to 0 gives QBInstallType 7 and PlaceholderFailureReason 0; type 7 with null gives only
// QBInstallType 7.
kr::Ref<KRDictionaryRef> placeholderMetadata(uint64_t installType, const uint64_t* failure) {
  kr::Ref<KRMutableDictionaryRef> metadata =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(metadata.get(), KRSTR("QBInstallType"), number(installType).get());
  if (failure) KRDictionarySetValue(metadata.get(), KRSTR("PlaceholderFailureReason"), number(*failure).get());
  return kr::Ref<KRDictionaryRef>(metadata.get());
}

// Each call makes a fresh identifier, so two record updates never share one.
kr::Ref<KRUUIDRef> newOperationUUID() { return kr::adopt(KRUUIDCreate(nullptr)); }

// Compares identity with the true constant, so a number 1 or a string "YES" stored under the key
// counts as false. Null options or a null key are false too.
bool optionIsTrue(KRDictionaryRef options, KRStringRef key) {
  KRTypeRef value = options && key ? KRDictionaryGetValue(options, key) : nullptr;
  return value && value == static_cast<KRTypeRef>(kKRBooleanTrue);
}

}  // namespace

// ---- Save observers ----

void QBApplicationWorkspaceRegistration::handleSaveObserverBehavior(QBInstallSaveObserver* saveObserver,
                                                                    KRUUIDRef operationUUID, const RZError* error) {
  // Without an observer there is nobody to tell, and a null error isn't even logged.
  if (!saveObserver) return;
  kr::Ref<const RZError> reported(error);
  // The observer's callback here only reports failure, so it needs an error. A null one means the
  // caller claimed success without a save token; that is logged as a fault and replaced with the
  // unknown error.
  if (!reported) {
    QB_LOG_FAULT(_QBInstallLog(), "operation succeeded but no save token was provided? That's wrong.");
    reported = statusError(kQBUnknownError);
  }
  saveObserver->operationWithUUIDDidFailToSaveWithError(operationUUID, reported.get());
}

// ---- Not supported ----

KRTypeRef QBApplicationWorkspaceRegistration::registerContainerizedApplicationWithInfoDictionaries(
    KRTypeRef, KRUUIDRef, KRTypeRef, QBInstallSaveObserver*, ErrorOut error) const {
  unsupported(error);
  return nullptr;
}
KRTypeRef QBApplicationWorkspaceRegistration::registerContainerizedApplicationWithInstallationRecord(
    KRTypeRef, KRTypeRef, KRTypeRef, KRUUIDRef, KRTypeRef, QBInstallSaveObserver*, ErrorOut error) const {
  unsupported(error);
  return nullptr;
}
bool QBApplicationWorkspaceRegistration::unregisterContainerizedApplicationWithBundleIdentifier(
    KRStringRef, KRUUIDRef operationUUID, uint64_t, KRTypeRef, KRTypeRef, QBInstallSaveObserver* saveObserver,
    ErrorOut error) const {
  unsupported(error, saveObserver, operationUUID);
  return false;
}
bool QBApplicationWorkspaceRegistration::setPersonaUniqueStrings(KRTypeRef, KRSetRef, KRUUIDRef operationUUID,
                                                                 KRTypeRef, QBInstallSaveObserver* saveObserver,
                                                                 ErrorOut error) const {
  unsupported(error, saveObserver, operationUUID);
  return false;
}
bool QBApplicationWorkspaceRegistration::setPersonaUniqueStrings(KRTypeRef strings, KRStringRef bundleIdentifier,
                                                                 KRUUIDRef operationUUID, KRTypeRef requestContext,
                                                                 QBInstallSaveObserver* saveObserver,
                                                                 ErrorOut error) const {
  const void* one[] = {bundleIdentifier};
  kr::Ref<KRSetRef> identifiers = kr::adopt(KRSetCreate(nullptr, one, bundleIdentifier ? 1 : 0, &kKRTypeSetCallBacks));
  return setPersonaUniqueStrings(strings, identifiers.get(), operationUUID, requestContext, saveObserver, error);
}
bool QBApplicationWorkspaceRegistration::sendNotificationOfType(uint64_t, KRStringRef, KRTypeRef,
                                                                ErrorOut error) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::registerApplicationForRebuildWithInfoDictionaries(KRTypeRef, KRTypeRef,
                                                                                           ErrorOut error) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::registerApplicationForRebuildWithInstallationRecord(KRTypeRef, KRTypeRef,
                                                                                            KRTypeRef, KRTypeRef,
                                                                                            ErrorOut error) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::updatePlaceholderMetadataForApplicationWithIdentifier(
    KRStringRef, KRUUIDRef operationUUID, KRTypeRef, uint64_t, uint64_t, QBInstallSaveObserver* saveObserver,
    ErrorOut error) const {
  unsupported(error, saveObserver, operationUUID);
  return false;
}
bool QBApplicationWorkspaceRegistration::updateMelodeckMetadataForApplicationWithIdentifier(
    KRStringRef, KRUUIDRef operationUUID, KRTypeRef, KRDictionaryRef, QBInstallSaveObserver* saveObserver,
    ErrorOut error) const {
  unsupported(error, saveObserver, operationUUID);
  return false;
}
bool QBApplicationWorkspaceRegistration::setProgressProportionsByPhase(KRTypeRef, KRStringRef, ErrorOut error) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::installApplication(KRURLRef, KRDictionaryRef, ErrorOut error,
                                                            const ProgressBlock&) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::installContainerizedApplicationArtifactAtURL(KRURLRef, KRDictionaryRef,
                                                                                      KRTypeRef*, ErrorOut error,
                                                                                      const ProgressBlock&) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::downgradeApplicationToPlaceholder(KRStringRef, KRDictionaryRef,
                                                                           ErrorOut error) const {
  QB_LOG_FAULT(_QBInstallLog(),
               "This process is using deprecated SPI. This is a bug in the caller. Use Setupward instead. ");
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::uninstallApplication(KRStringRef, KRDictionaryRef, ErrorOut error,
                                                              const ProgressBlock&) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::unregisterApplicationsAtMountPoint(KRURLRef mountPoint, KRUUIDRef,
                                                                            QBInstallSaveObserver*, KRTypeRef) const {
  kr::Ref<const RZError> error = statusError(kQBUnimplementedErr);
  kr::Ref<KRURLRef> absolute = mountPoint ? kr::adopt(KRURLCopyAbsoluteURL(mountPoint)) : kr::Ref<KRURLRef>();
  QB_LOG_ERROR(_QBDefaultLog(), "Unable to unregister applications at mount point: %@: %@",
               absolute ? KRURLGetString(absolute.get()) : nullptr, error.get());
  return false;
}
bool QBApplicationWorkspaceRegistration::unregisterBuiltinApplicationAtURL(KRURLRef, KRUUIDRef, KRTypeRef,
                                                                           QBInstallSaveObserver*,
                                                                           ErrorOut error) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::unregisterBuiltinStandaloneExtensionAtURL(KRURLRef, KRUUIDRef, KRTypeRef,
                                                                                   QBInstallSaveObserver*,
                                                                                   ErrorOut error) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::registerBuiltinApplicationWithInstallationRecord(
    KRTypeRef, KRTypeRef, KRTypeRef, KRUUIDRef, KRTypeRef, QBInstallSaveObserver*, ErrorOut error) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::registerBuiltinStandaloneExtension(KRTypeRef, KRTypeRef, KRUUIDRef, KRTypeRef,
                                                                            QBInstallSaveObserver*,
                                                                            ErrorOut error) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::refreshUnbundledSystemExtensionPointsWithOperationUUID(
    KRUUIDRef, KRTypeRef, QBInstallSaveObserver*, ErrorOut error) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::updateMelodeckMetadataWithData(KRTypeRef, KRTypeRef, KRTypeRef,
                                                                        ErrorOut error) const {
  QB_LOG_FAULT(_QBDefaultLog(), "%{public}s is no longer supported", "updateMelodeckMetadataWithData:");
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::revertContainerizedApplicationWithIdentifier(KRStringRef, KRDictionaryRef,
                                                                                      KRTypeRef*, ErrorOut error,
                                                                                      const ProgressBlock&) const {
  unsupported(error);
  return false;
}
bool QBApplicationWorkspaceRegistration::unregisterApplication(KRURLRef) const {
  QB_LOG_FAULT(_QBDefaultLog(), "Calling %{public}s is not acceptable on this platform.", "unregisterApplication:");
  return false;
}
KRTypeRef QBApplicationWorkspaceRegistration::installProgressForBundleID(KRStringRef, bool) const {
  QB_LOG_ERROR(_QBProgressLog(), "Install progresses are not supported on this platform; returning nil from %{public}s",
               "installProgressForBundleID:makeSynchronous:");
  return nullptr;
}
KRTypeRef QBApplicationWorkspaceRegistration::installProgressForApplication(KRTypeRef, uint64_t) const {
  QB_LOG_ERROR(_QBProgressLog(), "Install progresses are not supported on this platform; returning nil from %{public}s",
               "installProgressForApplication:withPhase:");
  return nullptr;
}
bool QBApplicationWorkspaceRegistration::installPhaseFinishedForProgress(KRTypeRef) const {
  QB_LOG_ERROR(_QBProgressLog(), "Install progresses are not supported on this platform; returning NO from %{public}s",
               "installPhaseFinishedForProgress:");
  return false;
}

// ---- Registration ----

kr::Ref<KRDictionaryRef> QBApplicationWorkspaceRegistration::withoutReservedKeys(KRDictionaryRef dictionary) {
  // Null in gives null out. Otherwise the result is a new dictionary and the caller's own is left
  // unchanged.
  if (!dictionary) return nullptr;
  kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, dictionary));
  const KRIndex count = KRDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count));
  // The keys are read from the original into a separate list, so removing entries from the copy
  // can't disturb the loop. With a count of 0 the vector may have no storage, so the call is
  // skipped.
  if (count) KRDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
  // Only string keys with the prefix are removed: "_QBExample" would go, while "Path" and any key
  // that isn't a string stay. The type test must come first, because the prefix test needs a
  // string.
  for (const void* key : keys)
    if (KRGetTypeID(key) == KRStringGetTypeID() && KRStringHasPrefix(static_cast<KRStringRef>(key), KRSTR("_QB")))
      KRDictionaryRemoveValue(copy.get(), key);
  return kr::Ref<KRDictionaryRef>(copy.get());
}

bool QBApplicationWorkspaceRegistration::registerApplicationDictionary(KRDictionaryRef dictionary, int) const {
  // True only when the key is present and its value is a string. A null dictionary fails the test,
  // which also protects the registration call below.
  auto isString = [&](const char* key) {
    KRTypeRef value = dictionary ? KRDictionaryGetValue(dictionary, kr::makeString(key).get()) : nullptr;
    return value && KRGetTypeID(value) == KRStringGetTypeID();
  };
  // Both entries are required before anything is registered. Neither name starts with the reserved
  // prefix, so both survive the stripping that follows.
  if (!isString("KRBundleIdentifier") || !isString("Path")) return false;
  return registerApplicationWithDictionary(withoutReservedKeys(dictionary).get(), 1) == 0;
}

bool QBApplicationWorkspaceRegistration::registerApplication(KRURLRef bundleURL) const {
  // Registration reports success as 0, so any other status becomes false and its value is lost to
  // the caller.
  if (QBRegisterURL(bundleURL, false) != 0) return false;
  QB_LOG_DEFAULT(_QBInstallLog(), "Registered %@; no did-install notification is sent", bundleURL);
  return true;
}

// Looks up the plug-ins registered for the URL and removes them one by one in a single context.
// Removal isn't undone on failure: if the second of three fails, the first stays removed and the
// third isn't tried.
bool QBApplicationWorkspaceRegistration::_QBUnregisterPluginsAtURL(KRURLRef url, ErrorOut error) {
  if (!url) {
    if (error)
      *error = Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__,
                                                         __LINE__, "invalid plugin URL");
    return false;
  }
  // Once initialised, the context must be destroyed on every path, which is why the code below
  // carries a status along instead of returning early.
  QBContext context;
  kr::Ref<const RZError> failure;
  if (!_QBContextInitReturningError(&context, &failure)) {
    if (error) *error = failure;
    return false;
  }
  kr::Ref<KRArrayRef> units = kr::adopt(_QBCopyPluginsWithURL(&context, url, 0));
  // A null list means that nothing was found and becomes an error. An empty list leaves the status
  // at 0, so the method then succeeds without removing anything.
  OSStatus status = units ? 0 : kQBApplicationNotFoundErr;
  std::set<uint64_t> done;
  for (KRIndex i = 0; units && status == 0 && i < KRArrayGetCount(units.get()); ++i) {
    uint64_t unit = 0;
    auto value = static_cast<KRNumberRef>(KRArrayGetValueAtIndex(units.get(), i));
    // Skips entries that are missing, can't be read as a number, or were already handled. For
    // units 5, 5, 9 the second insert of 5 fails, so only 5 and 9 are unregistered.
    if (!value || !KRNumberGetValue(value, kKRNumberSInt64Type, &unit) || !done.insert(unit).second) continue;
    status = _QBUnregisterPlugin(&context, uint32_t(unit));
  }
  _QBContextDestroy(&context);
  // The error is written only on failure; after success the caller's reference is left as it was.
  if (status != 0 && error) *error = errorOfStatus(status);
  return status == 0;
}

bool QBApplicationWorkspaceRegistration::registerPlugin(KRURLRef url) const {
  // Existing registrations at the URL are removed first so the new one replaces them. The result
  // of that removal is ignored, because a plug-in being registered for the first time has none.
  if (!url) return false;
  (void)_QBUnregisterPluginsAtURL(url, nullptr);
  return _QBRegisterPluginWithInfo(url, nullptr) == 0;
}

bool QBApplicationWorkspaceRegistration::unregisterPlugin(KRURLRef url) const {
  // The URL isn't checked here: a null one comes back from the helper as a parameter error and is
  // logged like other failures.
  kr::Ref<const RZError> error;
  if (_QBUnregisterPluginsAtURL(url, &error)) return true;
  QB_LOG_ERROR(_QBDefaultLog(), "Error unregistering plugins at URL %@: %@", url, error.get());
  return false;
}

// ---- Metadata ----

bool QBApplicationWorkspaceRegistration::updateRecordForApp(KRStringRef bundleIdentifier,
                                                            KRDictionaryRef melodeckMetadata,
                                                            KRDictionaryRef placeholderMetadata, int,
                                                            KRUUIDRef operationUUID,
                                                            kr::Ref<const RZDWQRemoteObjectProxy>* outSaveToken,
                                                            ErrorOut error) const {
  // The token goes into a local first and reaches the caller only on success, so a failed update
  // leaves the caller's token alone. When the caller wants none, none is requested.
  kr::Ref<const RZDWQRemoteObjectProxy> token;
  const OSStatus status = Quaybell::Installation::updateRecordForApp(
      bundleIdentifier, melodeckMetadata, placeholderMetadata, operationUUID, outSaveToken ? &token : nullptr);
  // Runs before the status is examined, so after a failed request too the process doesn't go on
  // using the context it held before the update.
  _QBContextInvalidate();
  if (status == 0) {
    if (outSaveToken) *outSaveToken = token;
    return true;
  }
  // The numeric status is turned into an error only at this point; a caller who passed no error
  // pointer learns just that the update failed.
  if (error) *error = errorOfStatus(status);
  return false;
}

// Updates in two stages: the install machinery first, then the Quaybell record. If the first
// fails, the second is skipped, so the record never claims a state that the machinery refused.
bool QBApplicationWorkspaceRegistration::updatePlaceholderMetadataForApp(KRStringRef bundleIdentifier,
                                                                         uint64_t installType, uint64_t failure,
                                                                         const RZError* underlyingError,
                                                                         uint64_t source, ErrorOut outError) const {
  // The numbers are boxed because the step message formats its arguments as objects.
  kr::Ref<KRNumberRef> failureNumber = number(failure), typeNumber = number(installType), sourceNumber = number(source);
  _QBLogStepStart(kPlaceholderMetadataStep, true, bundleIdentifier,
                  KRSTR("Updating PlaceholderMetadata for %@ with failure %@ <QBInstallType %@, underlyingError (%@), "
                        "source %@>"),
                  bundleIdentifier, failureNumber.get(), typeNumber.get(), underlyingError, sourceNumber.get());
  // Null means the stage succeeded. The same variable later receives the error of the record
  // update, so the finishing message and the caller see whichever stage failed.
  kr::Ref<const RZError> error =
      deployraUpdatePlaceholderMetadata(bundleIdentifier, installType, failure, underlyingError, source);
  bool success = false;
  if (error) {
    QB_LOG_ERROR(_QBDefaultLog(), "DeplyraUpdatePlaceholderMetadata returned error %@, not updating Quaybell database",
                 error.get());
  } else {
    const bool notify = failure != 0 && (installType == 7 || installType == 8 || installType == 9);
    // The address of the failure is passed, so the reason is stored even when it is 0. Updating
    // with 0 therefore overwrites an earlier reason.
    success = updateRecordForApp(bundleIdentifier, nullptr, placeholderMetadata(installType, &failure).get(),
                                 notify ? 1 : 0, newOperationUUID().get(), nullptr, &error);
  }
  // Reached on both paths, so each start message gets its finish message, with the outcome and a
  // null error on success.
  _QBLogStepFinished(kPlaceholderMetadataStep, success, bundleIdentifier,
                     KRSTR("Updated PlaceholderMetadata for app with error %@"), error.get());
  // The caller's error is touched only on failure, unlike in the install type update below, which
  // assigns it each time.
  if (!success && outError) *outError = error;
  return success;
}

// Changes only the install type. No failure reason goes into the record's metadata, in contrast to
// the fuller update above.
bool QBApplicationWorkspaceRegistration::updatePlaceholderWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                               uint64_t installType,
                                                                               ErrorOut outError) const {
  kr::Ref<const RZError> error;
  // For type 0 the machinery is left out and the record is updated directly. Other types must get
  // past the machinery first, with failure 0, source 0 and no underlying error.
  if (installType != 0) {
    error = deployraUpdatePlaceholderMetadata(bundleIdentifier, installType, 0, nullptr, 0);
    if (error)
      QB_LOG_ERROR(_QBInstallLog(),
                   "DeplyraUpdatePlaceholderMetadata returned error %@, not updating Quaybell database", error.get());
  }
  bool success = false;
  if (!error) {
    // The null failure pointer leaves PlaceholderFailureReason out of the dictionary, so for type
    // 8 it holds only QBInstallType 8.
    success = updateRecordForApp(bundleIdentifier, nullptr, placeholderMetadata(installType, nullptr).get(), 1,
                                 newOperationUUID().get(), nullptr, &error);
    _QBContextInvalidate();
  }
  _QBLogStepFinished(kPlaceholderMetadataStep, success, bundleIdentifier,
                     KRSTR("Updated Placeholder install type with error %@"), error.get());
  // Assigned whatever the outcome, so after success the caller's reference is reset to null and an
  // older error doesn't linger.
  if (outError) *outError = error;
  return success;
}

// ---- Uninstall ----

const dispatch::Queue& QBApplicationWorkspaceRegistration::_YNCallbackQueue() {
  // Made on first use, with initialisation that is safe across threads. It is never deleted, so no
  // destructor runs at exit while a callback could still be pending. Being serial, it runs
  // progress callbacks one after another.
  static const dispatch::Queue* const queue =
      new dispatch::Queue(dispatch::Queue::serial("com.orvane.quaybell.YN.callback"));
  return *queue;
}

bool QBApplicationWorkspaceRegistration::uninstallContainerizedApplicationWithIdentifier(
    KRStringRef bundleIdentifier, KRDictionaryRef options, ErrorOut outError,
    const ProgressBlock& progressBlock) const {
  // The environment variable only silences the fault message; the uninstall goes ahead either way.
  if (!kr::environment::value("QB_AVOID_SHIM_FAULTS_TEMPORARILY"))
    QB_LOG_FAULT(_QBInstallLog(),
                 "this process is using %{public}s to uninstall applications, which is deprecated. Use Setupward to "
                 "install and uninstall applications on this platform.",
                 "uninstallContainerizedApplicationWithIdentifier:options:error:progressBlock:");
  static const auto uninstall = installMachineryFunction<UninstallFunction>("DeployraUninstallForQuaybellWithError");
  // The symbol is a variable that holds a string, so the lookup gives the address of that
  // variable. It must be tested for null and then dereferenced to get the key.
  static const auto* const parallelKey =
      reinterpret_cast<const KRStringRef*>(installMachinerySymbol("kYNUninstallParallelPlaceholderKey"));
  kr::Ref<const RZError> error;
  bool success = false;
  // Without the machinery nothing is uninstalled and the records are left alone, since the
  // clean-up below depends on success.
  if (!uninstall) {
    error = missingFunction("DeployraUninstallForQuaybellWithError");
  } else {
    const RZError* reported = nullptr;
    // The wrapper holds its own copy of the progress block and tests it on each call, so the
    // machinery always gets a callable even when the caller passed none.
    const std::function<void(KRDictionaryRef)> forward = [progressBlock](KRDictionaryRef progress) {
      if (progressBlock) progressBlock(progress);
    };
    KRTypeRef result = uninstall(bundleIdentifier, options, &reported, &_YNCallbackQueue(), &forward);
    // The machinery hands over its error with a reference, which is adopted so that it is released
    // here.
    error = kr::Ref<const RZError>::adopt(reported);
    // Success is judged by the returned object, not by the error. The object has no other use and
    // is released at once.
    success = result != nullptr;
    if (result) KRRelease(result);
  }
  if (success) {
    // Any one of the three options limits the clean-up to placeholder records. The first key is
    // known only when the library exports it, so it is tested for null before use.
    const bool placeholdersOnly = (parallelKey && optionIsTrue(options, *parallelKey)) ||
                                  optionIsTrue(options, KRSTR("UninstallPlaceholdersOnly")) ||
                                  optionIsTrue(options, KRSTR("ParallelPlaceholderOnlyIfExists"));
    // Removes the records of the app that the machinery has just uninstalled. Trouble here goes
    // into the error but doesn't change the result: true means the machinery did its part, so
    // callers should look at the error as well.
    if (bundleIdentifier) {
      QBContext context;
      kr::Ref<const RZError> failure;
      if (!_QBContextInitReturningError(&context, &failure)) {
        error = failure;
      } else {
        // With flags 0 the removal isn't narrowed to placeholders; the placeholder flag is passed
        // only if one of the options above asked for it.
        if (!_QBUnregisterContainerizedBundleWithIdentifier(
                &context, bundleIdentifier, placeholdersOnly ? uint32_t(kQBContainerizedPlaceholders) : 0u, 0, &failure))
          error = failure;
        _QBContextDestroy(&context);
      }
    }
  }
  // Done after success and failure alike, so later queries in this process don't rely on the
  // context from before the uninstall.
  _QBContextInvalidate();
  if (outError) *outError = error;
  return success;
}
