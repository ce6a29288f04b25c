// QBMetaInformation.h — the meta information of a login session: counts,
// seeds, the system process and session launcher, launch progress, the
// presentation mode, the front reservation and the applications that may come
// to the front or record inter-application events.
//
// A read is answered from the session's shared memory page (when this process
// has it already) only when every requested key is; otherwise the whole
// request goes to the session daemon.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/session/QBSharedMemory.h"

QB_EXTERN_C_BEGIN

QB_EXPORT extern const KRStringRef _kQBSessionIDKey;                              // "QBSessionID"
QB_EXPORT extern const KRStringRef _kQBApplicationCountKey;                       // "QBApplicationCount"
QB_EXPORT extern const KRStringRef _kQBVisibleApplicationCountKey;                // "QBVisibleApplicationCount"
QB_EXPORT extern const KRStringRef _kQBHiddenApplicationCountKey;                 // "QBHiddenApplicationCount"
QB_EXPORT extern const KRStringRef _kQBUnhiddenApplicationCountKey;               // "QBUnhiddenApplicationCount"
QB_EXPORT extern const KRStringRef _kQBFrontApplicationSeedKey;                   // "QBFrontApplicationSeed"
QB_EXPORT extern const KRStringRef _kQBMenuBarOwnerApplicationSeedKey;            // "QBMenuBarOwnerApplicationSeed"
QB_EXPORT extern const KRStringRef _kQBApplicationListSeedKey;                    // "QBApplicationListSeed"
QB_EXPORT extern const KRStringRef _kQBVisibleApplicationListSeedKey;             // "QBVisibleApplicationListSeed"
QB_EXPORT extern const KRStringRef _kQBDebugLevelKey;                             // "QBDebugLevel"
QB_EXPORT extern const KRStringRef _kQBSystemProcessASNKey;                       // "QBSystemProcessASN"
QB_EXPORT extern const KRStringRef _kQBSessionLauncherASNKey;                     // "QBSessionLauncherASN"
QB_EXPORT extern const KRStringRef _kQBLaunchInProgressKey;                       // "QBLaunchInProgress"
QB_EXPORT extern const KRStringRef _kQBUserActivityCountKey;                      // "QBUserActivityCount"
QB_EXPORT extern const KRStringRef _kQBMouseButtonDownKey;                        // "QBMouseButtonDown"
QB_EXPORT extern const KRStringRef _kQBDisableAllPostLaunchBringForwardRequestsKey;  // "QBDisableAllPostLaunchBringForwardRequests"
QB_EXPORT extern const KRStringRef _kQBMetaInfoPXSSessionIDKey;                   // "QBPXSSessionID"
QB_EXPORT extern const KRStringRef _kQBPermittedFrontASNsArrayKey;                // "QBPermittedFrontASNs"
QB_EXPORT extern const KRStringRef _kQBUIPresentationModeKey;                     // "UIPresentationMode"
QB_EXPORT extern const KRStringRef _kQBUIPresentationOptionsKey;                  // "UIPresentationOptions"
QB_EXPORT extern const KRStringRef _kQBFrontReservationExistsKey;                 // "QBFrontReservationExists"
QB_EXPORT extern const KRStringRef _kQBApplicationsRecordingOrvaneEventsKey;      // "QBApplicationsRecordingOrvaneEvents"
QB_EXPORT extern const KRStringRef _kQBExpectedFrontApplicationASNKey;            // "QBExpectedFrontApplicationASNKey"
// Set to true: this process stops using the session daemon.
QB_EXPORT extern const KRStringRef _kQBMetaProcessShouldNotConnectToQBServerKey;  // "QBMetaProcessShouldNotConnectToQBServerKey"

// keys: NULL (everything), one key string or an array of key strings. Owned
// dictionary, or NULL.
QB_EXPORT KRDictionaryRef _QBCopyMetaApplicationInformation(QBSessionID session, KRTypeRef keys);
QB_EXPORT KRTypeRef _QBCopyMetaApplicationInformationItem(QBSessionID session, KRStringRef key);
QB_NODISCARD QB_EXPORT OSStatus _QBSetMetaApplicationInformation(QBSessionID session, KRDictionaryRef info);
// The item "ping" set to true pings the session daemon.
QB_NODISCARD QB_EXPORT OSStatus _QBSetMetaApplicationInformationItem(QBSessionID session, KRStringRef key,
                                                                     KRTypeRef value);

// The key's value computed from the page (owned, may be NULL); *valid comes
// out false when the page cannot answer the key with certainty, and a NULL
// answer with *valid true means the key has no value.
QB_EXPORT KRTypeRef _QBCopyMetaApplicationInformationItemFromSharedMemory(QBSharedMemoryRef page, KRStringRef key,
                                                                          bool* valid);

// The keys the page answers, in the page's order: the index-th, or NULL past
// the last.
QB_EXPORT KRStringRef _QBMetaInformationPageKeyAtIndex(size_t index);

QB_EXTERN_C_END
