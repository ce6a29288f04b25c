// QBOpenCompletionHandlers.h — the asynchronous open functions: URLs (or a
// pasteboard) with an options dictionary and a completion, carried out on
// this process's serial open queue "com.orvane.quaybell.open-queue".
//
// The completion gets the serial number of the application that took the
// request (none on failure), whether it was launched, and an error (none on
// success). It runs on the thread that did the work: the open queue, or the
// caller's thread for a synchronous request (_kQBOpenOptionSynchronousKey
// true) and for argument failures (-50) and applications that cannot be
// found (-10814), always before the function returns in those cases. It is
// never moved to another queue.
#pragma once

#include <functional>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"

// The options-dictionary keys read here (each string is the constant's own
// name except where noted).
QB_EXPORT extern const KRStringRef _kQBOpenOptionAllowLoginUIKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionProhitLaunchingSelfKey;  // "__kQBOpenOptionProhitLaunchingSelfKey"
QB_EXPORT extern const KRStringRef _kQBOpenOptionDoNotAddSandboxAnnotationsKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionAllowConflictResolutionUIKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionPrintDocumentsKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionEnableURLOverridesKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionLaunchedByPersistenceKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionHideKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionHideOthersKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionActivateKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionStopProcessKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionAddToRecentsKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionRequireBundledExecutableKey;  // "_kQBLaunchRequireBundledExecutableKey"
QB_EXPORT extern const KRStringRef _kQBOpenOptionAllowUnsignedExecutableKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionLaunchWithoutRestoringStateKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionSynchronousKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionEnvironmentVariablesKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionArgumentsKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionInitialOrvaneEventKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionRolesMaskKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionOVParamDescKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionOVParamKeyKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionAlwaysOpenPasteboardContentsKey;
QB_EXPORT extern const KRStringRef _kQBOpenOptionLaunchIsUserActionKey;  // read nowhere

// (serial number or none, launched, error or none)
using QBOpenCompletionHandler = std::function<void(QBASNRef asn, uint8_t launched, const RZError* error)>;

QB_EXPORT void _QBOpenURLWithCompletionHandler(KRURLRef url, KRDictionaryRef options,
                                               QBOpenCompletionHandler completion);
QB_EXPORT void _QBOpenURLsWithCompletionHandler(KRArrayRef urls, KRURLRef applicationURL, KRDictionaryRef options,
                                                QBOpenCompletionHandler completion);
QB_EXPORT void _QBOpenURLsUsingBundleIdentifierWithCompletionHandler(KRArrayRef urls, KRStringRef bundleIdentifier,
                                                                     KRDictionaryRef options,
                                                                     QBOpenCompletionHandler completion);
QB_EXPORT void _QBOpenURLsUsingASNWithCompletionHandler(KRArrayRef urls, QBASNRef applicationSerialNumber,
                                                        KRDictionaryRef options, QBOpenCompletionHandler completion);
// `pasteboard`: the pasteboard object the pasteboard opener reads.
QB_EXPORT void _QBOpenContentsOfPasteboardWithCompletionHandler(KRTypeRef pasteboard, KRURLRef applicationURL,
                                                                KRDictionaryRef options,
                                                                QBOpenCompletionHandler completion);
