// QBApplicationWorkspace+Registration.h — the workspace's older entry points
// of installers: registering and unregistering applications and plug-ins,
// updating an application's record with placeholder and store metadata, and
// driving installs and uninstalls.
//
// What it guarantees:
// - The operations this platform does not carry out answer -4 in the
//   OSStatus domain through their error pointer (when given) and touch
//   nothing; those taking a save observer hand it the -4 error for their
//   operation UUID.
// - An application dictionary is registered only with both "Path" and
//   "KRBundleIdentifier"; its author's keys beginning with "_QB" (the names
//   registration keeps for what it computes itself) are dropped before it
//   becomes the install dictionary.
// - Uninstall and placeholder updates go through the install machinery's
//   functions, looked up at run time in the loaded libraries; without them
//   they fail with -4 (naming the missing function) and the process goes on.
// - Everything runs synchronously on the caller's thread; the install
//   machinery reports uninstall progress on "com.orvane.quaybell.YN.callback".
#pragma once

#include <cstdint>
#include <functional>

#include "Dispatch/Queue.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZError.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBBase.h"

// What an installer gives to hear that an operation's save failed.
class QB_EXPORT QBInstallSaveObserver {
 public:
  virtual ~QBInstallSaveObserver() = default;
  // operationWithUUID:didFailToSaveWithError:
  virtual void operationWithUUIDDidFailToSaveWithError(KRUUIDRef operationUUID, const RZError* error) = 0;
};

struct QB_EXPORT QBApplicationWorkspaceRegistration {
  using ErrorOut = kr::Ref<const RZError>*;
  using ProgressBlock = std::function<void(KRDictionaryRef progress)>;

  // Tells the observer (when given) that the operation failed to save with
  // the error; without an error that is itself a fault, and the observer
  // hears -10810.
  static void handleSaveObserverBehavior(QBInstallSaveObserver* saveObserver, KRUUIDRef operationUUID,
                                         const RZError* error);

  // ---- Not supported here: -4 ----
  KRTypeRef registerContainerizedApplicationWithInfoDictionaries(KRTypeRef, KRUUIDRef, KRTypeRef,
                                                                 QBInstallSaveObserver*, ErrorOut error) const;
  KRTypeRef registerContainerizedApplicationWithInstallationRecord(KRTypeRef installationRecord,
                                                                   KRTypeRef extensionInstallationRecords,
                                                                   KRTypeRef personaUniqueStrings, KRUUIDRef,
                                                                   KRTypeRef requestContext, QBInstallSaveObserver*,
                                                                   ErrorOut error) const;
  QB_NODISCARD bool unregisterContainerizedApplicationWithBundleIdentifier(KRStringRef bundleIdentifier, KRUUIDRef operationUUID,
                                                              uint64_t unregistrationOperation, KRTypeRef precondition,
                                                              KRTypeRef requestContext,
                                                              QBInstallSaveObserver* saveObserver,
                                                              ErrorOut error) const;
  QB_NODISCARD bool setPersonaUniqueStrings(KRTypeRef strings, KRSetRef bundleIdentifiers, KRUUIDRef operationUUID,
                               KRTypeRef requestContext, QBInstallSaveObserver* saveObserver, ErrorOut error) const;
  QB_NODISCARD bool setPersonaUniqueStrings(KRTypeRef strings, KRStringRef bundleIdentifier, KRUUIDRef operationUUID,
                               KRTypeRef requestContext, QBInstallSaveObserver* saveObserver, ErrorOut error) const;
  QB_NODISCARD bool sendNotificationOfType(uint64_t, KRStringRef, KRTypeRef, ErrorOut error) const;
  QB_NODISCARD bool registerApplicationForRebuildWithInfoDictionaries(KRTypeRef, KRTypeRef, ErrorOut error) const;
  QB_NODISCARD bool registerApplicationForRebuildWithInstallationRecord(KRTypeRef installationRecord,
                                                           KRTypeRef extensionInstallationRecords,
                                                           KRTypeRef personaUniqueStrings, KRTypeRef requestContext,
                                                           ErrorOut error) const;
  QB_NODISCARD bool updatePlaceholderMetadataForApplicationWithIdentifier(KRStringRef, KRUUIDRef operationUUID, KRTypeRef,
                                                             uint64_t installType, uint64_t failure,
                                                             QBInstallSaveObserver* saveObserver,
                                                             ErrorOut error) const;
  QB_NODISCARD bool updateMelodeckMetadataForApplicationWithIdentifier(KRStringRef, KRUUIDRef operationUUID, KRTypeRef,
                                                          KRDictionaryRef, QBInstallSaveObserver* saveObserver,
                                                          ErrorOut error) const;
  QB_NODISCARD bool setProgressProportionsByPhase(KRTypeRef, KRStringRef, ErrorOut error) const;
  QB_NODISCARD bool installApplication(KRURLRef, KRDictionaryRef, ErrorOut error = nullptr,
                          const ProgressBlock& block = nullptr) const;
  QB_NODISCARD bool installContainerizedApplicationArtifactAtURL(KRURLRef, KRDictionaryRef, KRTypeRef* recordPromise,
                                                    ErrorOut error, const ProgressBlock& block) const;
  QB_NODISCARD bool downgradeApplicationToPlaceholder(KRStringRef, KRDictionaryRef, ErrorOut error) const;
  QB_NODISCARD bool uninstallApplication(KRStringRef, KRDictionaryRef, ErrorOut error = nullptr,
                            const ProgressBlock& block = nullptr) const;
  bool unregisterApplicationsAtMountPoint(KRURLRef mountPoint, KRUUIDRef, QBInstallSaveObserver*, KRTypeRef) const;
  QB_NODISCARD bool unregisterBuiltinApplicationAtURL(KRURLRef, KRUUIDRef, KRTypeRef, QBInstallSaveObserver*, ErrorOut error) const;
  QB_NODISCARD bool unregisterBuiltinStandaloneExtensionAtURL(KRURLRef, KRUUIDRef, KRTypeRef, QBInstallSaveObserver*,
                                                 ErrorOut error) const;
  QB_NODISCARD bool registerBuiltinApplicationWithInstallationRecord(KRTypeRef, KRTypeRef, KRTypeRef, KRUUIDRef, KRTypeRef,
                                                        QBInstallSaveObserver*, ErrorOut error) const;
  QB_NODISCARD bool registerBuiltinStandaloneExtension(KRTypeRef, KRTypeRef, KRUUIDRef, KRTypeRef, QBInstallSaveObserver*,
                                          ErrorOut error) const;
  QB_NODISCARD bool refreshUnbundledSystemExtensionPointsWithOperationUUID(KRUUIDRef, KRTypeRef, QBInstallSaveObserver*,
                                                              ErrorOut error) const;
  QB_NODISCARD bool updateMelodeckMetadataWithData(KRTypeRef, KRTypeRef application, KRTypeRef options, ErrorOut error) const;
  QB_NODISCARD bool revertContainerizedApplicationWithIdentifier(KRStringRef, KRDictionaryRef, KRTypeRef* recordPromise,
                                                    ErrorOut error, const ProgressBlock& block) const;
  void placeholderInstalledForIdentifier(KRStringRef, bool) const {}
  bool restoreSystemApplication(KRStringRef) const { return false; }
  bool initiateProgressForApp(KRStringRef, uint64_t) const { return false; }
  bool unregisterApplication(KRURLRef) const;
  KRTypeRef installProgressForBundleID(KRStringRef, bool) const;
  KRTypeRef installProgressForApplication(KRTypeRef, uint64_t) const;
  bool installPhaseFinishedForProgress(KRTypeRef) const;

  // ---- Working ----
  bool registerApplicationDictionary(KRDictionaryRef dictionary, int notification = 7) const;
  bool registerApplication(KRURLRef bundleURL) const;
  // (directory URL) → whether every plug-in under it was unregistered.
  QB_NODISCARD static bool _QBUnregisterPluginsAtURL(KRURLRef url, ErrorOut error);
  bool registerPlugin(KRURLRef url) const;
  bool unregisterPlugin(KRURLRef url) const;
  QB_NODISCARD bool updateRecordForApp(KRStringRef bundleIdentifier, KRDictionaryRef melodeckMetadata,
                          KRDictionaryRef placeholderMetadata, int sendNotification, KRUUIDRef operationUUID,
                          kr::Ref<const RZDWQRemoteObjectProxy>* outSaveToken, ErrorOut error) const;
  QB_NODISCARD bool updatePlaceholderMetadataForApp(KRStringRef bundleIdentifier, uint64_t installType, uint64_t failure,
                                       const RZError* underlyingError, uint64_t source, ErrorOut outError) const;
  QB_NODISCARD bool updatePlaceholderWithBundleIdentifier(KRStringRef bundleIdentifier, uint64_t installType,
                                             ErrorOut error) const;
  QB_NODISCARD bool uninstallContainerizedApplicationWithIdentifier(KRStringRef bundleIdentifier, KRDictionaryRef options,
                                                       ErrorOut error, const ProgressBlock& progressBlock) const;
  // The install machinery's callback queue, made once.
  static const dispatch::Queue& _YNCallbackQueue();

  // The dictionary without its keys that begin with "_QB" (null stays null).
  static kr::Ref<KRDictionaryRef> withoutReservedKeys(KRDictionaryRef dictionary);
};
