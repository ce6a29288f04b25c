// QBDInstallationRequests.h — the modify service's requests from the
// install machinery: the update of an application's record from its store
// and placeholder metadata (the one request that hands its client a pending
// save token), and the install-machinery operations this platform does not
// carry out. Added to the service's table (ModifyDB::modifyServiceTable)
// when the library installs its bodies.
//
// Wire form (remote objects):
//   modify service "_QBDModifyService"
//     updateRecordForApp:MelodeckMetadata:placeholderMetadata:sendNotification:operationUUID:returnSaveToken:completionHandler:
//         (bundle identifier, store metadata or nil, placeholder metadata or
//         nil, notification flag, operation UUID or nil, Boolean)
//         → reply (success, pending save token or nil, error)
//     performShimmedInstallOfArtifact:options:completion: (URL, dictionary)
//     performShimmedUninstallOfApplicationWithIdentifier:options:completion:
//         (string, dictionary) → reply (NO, -4)
//     performPostInstallationRegistration:personaUniqueStrings:operationUUID:reply:
//         (array, array, UUID) → reply (nil, nil, error)
//     performPostUninstallationUnregistrationOfBundleID:operationUUID:unregisterType:precondition:reply:
//         (string, UUID, number, precondition) → reply (nil, error)
//     performUpdateOfPersonasOfBundleIDs:toPersonaUniqueStrings:operationUUID:reply:
//         (set, set, UUID) → reply (nil, error)
//   pending save token "_QBPendingSaveToken" (a remote object)
//     waitForResult: () → reply (saved, error)
// setPreferredAppMarketplaces:completion: is served but declared by no
// protocol: no client can reach it.
//
// The record update, in the daemon:
// - -50 "invalid metadata, cannot update bundle record" without a bundle
//   identifier, or with a metadata dictionary that has a key that is not a
//   string.
// - Metadata is admitted whole for a peer entitled to the embedded
//   registration operations; otherwise each kind only when the peer's
//   allowed install calls list its call name ("UpdateMelodeckMetadataForQuaybell",
//   "UpdatePlaceholderMetadata"). Nothing admitted: -54 whose debug
//   description names the call names that would admit what was sent,
//   joined by "/".
// - The update runs inside a synchronous write; a failure status is the
//   reply's error. Then the save is armed (database and kernel package
//   extensions); with a token asked for, the token answers once that save
//   has been attempted: (YES, nil) when it wrote the store file, (NO, its
//   error) when it failed, (NO, POSIX 89 of RZPOSIXErrorDomain) when it was
//   abandoned. The install log says "Save after update app record for
//   bundle %@ attempted: %d save error: %@".
// - The reply comes after the dissemination service has been told (when it
//   runs; its error is not passed on), else at once.
// The unsupported operations: -4 for every caller, except that the three
// post-installation operations answer -54 (no user info) to a peer without
// the embedded registration operations and -4 with "not supported on this
// platform" to one with them.
//
// The client's call waits for the reply at most ModifyDB::kReplyLimit.
#pragma once

#include <chrono>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBBase.h"

namespace Quaybell::Installation {

inline constexpr const char* kUpdateRecordForApp =
    "updateRecordForApp:MelodeckMetadata:placeholderMetadata:sendNotification:operationUUID:returnSaveToken:"
    "completionHandler:";
inline constexpr const char* kPerformShimmedInstall = "performShimmedInstallOfArtifact:options:completion:";
inline constexpr const char* kPerformShimmedUninstall =
    "performShimmedUninstallOfApplicationWithIdentifier:options:completion:";
inline constexpr const char* kPerformPostInstallationRegistration =
    "performPostInstallationRegistration:personaUniqueStrings:operationUUID:reply:";
inline constexpr const char* kPerformPostUninstallationUnregistration =
    "performPostUninstallationUnregistrationOfBundleID:operationUUID:unregisterType:precondition:reply:";
inline constexpr const char* kPerformUpdateOfPersonas =
    "performUpdateOfPersonasOfBundleIDs:toPersonaUniqueStrings:operationUUID:reply:";
inline constexpr const char* kSetPreferredAppMarketplaces = "setPreferredAppMarketplaces:completion:";
inline constexpr const char* kWaitForResult = "waitForResult:";
// A pending save token for the changes made so far: the daemon arms its save
// (at the save interval) with the token's observer and replies (YES, token,
// nil), so that a client can wait until what it changed is in the store file.
inline constexpr const char* kSaveTokenForChanges = "pendingSaveTokenForChangesWithReply:";

// The pending-save-token interface, made once: waitForResult: replying
// (number, error).
kr::Ref<RZDWQInterface> pendingSaveTokenInterface();

// The client's record update: 0 or the status of the reply's or the
// connection's error; with `outToken`, the proxy of the token the daemon
// sent (null when it sent none).
QB_NODISCARD OSStatus updateRecordForApp(KRStringRef bundleIdentifier, KRDictionaryRef storeMetadata,
                                         KRDictionaryRef placeholderMetadata, KRUUIDRef operation,
                                         kr::Ref<const RZDWQRemoteObjectProxy>* outToken);

// The client's request for a token for its changes: 0 and the token's
// proxy, or the status of the reply's or the connection's error.
QB_NODISCARD OSStatus saveTokenForChanges(kr::Ref<const RZDWQRemoteObjectProxy>* outToken);

// Waits at most `limit` for a token's answer: whether it saved, and its
// error (the connection's when the token cannot be asked; -10822 on time-out).
QB_NODISCARD bool waitForResult(const RZDWQRemoteObjectProxy& token, std::chrono::milliseconds limit,
                   kr::Ref<const RZError>* outError);

}  // namespace Quaybell::Installation
