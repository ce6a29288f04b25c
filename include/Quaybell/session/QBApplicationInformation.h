// QBApplicationInformation.h — the information dictionary the session daemon
// keeps for every running application: reading it whole, in part or one item,
// setting items, launch modifiers, death information, this process's own
// copy, and the keys a sandboxed process may send back at re-check-in.
//
// Reads try the session's shared memory page first (fourteen keys follow from
// the slot flags), then this process's cache of dictionaries the daemon marked
// cacheable (valid while their "ChangeCount" equals the slot's information
// seed), and only then the session daemon.
#pragma once

#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/session/QBSharedMemory.h"

QB_EXTERN_C_BEGIN

// Keys the page answers.
QB_EXPORT extern const KRStringRef _kQBASNKey;                                  // "QBASN"
QB_EXPORT extern const KRStringRef _kQBPIDKey;                                  // "pid"
QB_EXPORT extern const KRStringRef _kQBApplicationHasSignalledItIsReadyKey;     // "QBApplicationHasSignalledItIsReady"
QB_EXPORT extern const KRStringRef _kQBApplicationHasRegisteredKey;             // "QBApplicationHasRegistered"
QB_EXPORT extern const KRStringRef _kQBApplicationReadyToBeFrontableKey;        // "QBApplicationReadyToBeFrontableKey"
QB_EXPORT extern const KRStringRef _kQBApplicationTypeKey;                      // "ApplicationType"
QB_EXPORT extern const KRStringRef _kQBApplicationIsHiddenKey;                  // "Hidden"
QB_EXPORT extern const KRStringRef _kQBRecordingOrvaneEventsKey;                // "QBRecordingOrvaneEvents"
QB_EXPORT extern const KRStringRef _kQBPersistenceSuppressRelaunchAtLoginKey;   // "QBPersistenceSuppressRelaunchAtLogin"
QB_EXPORT extern const KRStringRef _kQBApplicationWasTerminatedByTALKey;        // "QBApplicationWasTerminatedByTALKey"
QB_EXPORT extern const KRStringRef _kQBApplicationInStoppedStateKey;            // "QBStoppedState"
QB_EXPORT extern const KRStringRef _kQBApplicationWouldBeTerminatedByTALKey;    // "QBApplicationWouldBeTerminatedByTALKey"
QB_EXPORT extern const KRStringRef _kQBActivePageUserVisibleOriginsKey;         // "QBActivePageUserVisibleOriginsKey"
QB_EXPORT extern const KRStringRef _kQBPluginBundleIdentifierKey;               // "QBPluginBundleIdentifierKey"
// Other keys and values.
QB_EXPORT extern const KRStringRef _kQBApplicationInformationSeedKey;           // "ChangeCount"
QB_EXPORT extern const KRStringRef _kQBDisplayNameKey;                          // "QBDisplayName"
QB_EXPORT extern const KRStringRef _kQBApplicationForegroundTypeKey;            // "Foreground"
QB_EXPORT extern const KRStringRef _kQBApplicationUIElementTypeKey;             // "UIElement"
QB_EXPORT extern const KRStringRef _kQBApplicationBackgroundOnlyTypeKey;        // "BackgroundOnly"

// keys: NULL (everything), one key string or an array of key strings.
QB_EXPORT KRDictionaryRef _QBCopyApplicationInformation(QBSessionID session, QBASNRef asn, KRTypeRef keys);
QB_EXPORT KRTypeRef _QBCopyApplicationInformationItem(QBSessionID session, QBASNRef asn, KRStringRef key);
// -13054 for a session resolving to 0, -50 without asn or when the process
// may not use the session daemon, -600 without a connection or when refused.
QB_NODISCARD QB_EXPORT OSStatus _QBSetApplicationInformation(QBSessionID session, QBASNRef asn, KRDictionaryRef info,
                                                             KRDictionaryRef* outCurrent);
QB_NODISCARD QB_EXPORT OSStatus _QBSetApplicationInformationItem(QBSessionID session, QBASNRef asn, KRStringRef key,
                                                                 KRTypeRef value, KRDictionaryRef* outCurrent);
QB_EXPORT KRArrayRef _QBCopyLaunchModifiers(QBSessionID session, QBASNRef asn);
QB_EXPORT KRDictionaryRef _QBCopyApplicationDeathInformationForPid(QBSessionID session, int32_t pid, Boolean consume);

// Whether the page answers the key for the application (value, owned, may be
// NULL even when it answers: the key then has no value).
QB_EXPORT Boolean _QBCopyApplicationInformationItemFromSharedMemory(QBSharedMemoryRef page, QBASNRef asn,
                                                                    KRStringRef key, KRTypeRef* value);

// The 28 keys a sandboxed process may send back at re-check-in (owned; one
// immutable array).
QB_EXPORT KRArrayRef CopyQBApplicationInformationKeysAcceptedFromSandboxedClients(void);
// This process's own information dictionary.
QB_EXPORT void QBSetCurrentApplicationInformation(KRDictionaryRef info);
QB_EXPORT KRDictionaryRef QBCopyCurrentApplicationInformation(void);

// The Info dictionary's regional variant of a name key ("<key>#<country>",
// "CN" taken as "CH") for the current locale, or NULL.
QB_EXPORT KRStringRef copyRevisedBundleDisplayNameStringForLocalizedContent(KRDictionaryRef info, KRStringRef key);
// Whether the Info dictionary has a regional name key (one beginning with
// "KRBundleDisplayName" or "KRBundleName" with a "#" that is not its last
// character).
QB_EXPORT Boolean QBInfoDictionaryHasRegionalDisplayNameKey(KRDictionaryRef info);

// A one-entry dictionary, or NULL when key or value is NULL.
QB_EXPORT KRDictionaryRef KRDictionaryCreateWithItem(KRTypeRef key, KRTypeRef value);
// The Boolean under the key, else fallback.
QB_EXPORT Boolean KRDictionaryGetBooleanValue(KRDictionaryRef dictionary, KRTypeRef key, Boolean fallback);

QB_EXTERN_C_END
