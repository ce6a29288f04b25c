// QBLaunchInformationKeys.h — the keys of the application information a
// launch hands the session daemon for a new process, the modifiers the
// engine adds to the launch modifiers, and the items it reads and writes of
// a running application that the session headers do not name.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/filesystem/QBRunningProcessNodes.h"

extern const KRStringRef _kQBBundlePathDeviceIDKey;                        // "QBBundlePathDeviceID"
extern const KRStringRef _kQBBundlePathINodeKey;                           // "QBBundlePathINode"
extern const KRStringRef _kQBExecutablePathDeviceIDKey;                    // "KRBundleExecutablePathDeviceID"
extern const KRStringRef _kQBExecutablePathINodeKey;                       // "KRBundleExecutablePathINode"
extern const KRStringRef kKRBundleNameKey;                                 // "KRBundleName"
extern const KRStringRef kKRBundleIdentifierKey;                           // "KRBundleIdentifier"
extern const KRStringRef _kQBFileTypeKey;                                  // "KRBundlePackageType"
extern const KRStringRef _kQBFileCreatorKey;                               // "KRBundleSignature"
extern const KRStringRef _kQBMultipleInstancesProhibitedKey;               // "QBMultipleInstancesProhibited"
extern const KRStringRef _kQBExecutableFormatKey;                          // "QBExecutableFormat"
extern const KRStringRef _kQBExecutableFormatPoundBangKey;                 // "QBExecutable#!Format"
extern const KRStringRef _kQBExecutableFormatHXOKey;                       // "QBExecutableHXOFormat"
extern const KRStringRef _kQBLaunchedInQuarantineKey;                      // "QBLaunchedInQuarantine"
extern const KRStringRef _kQBApplicationIsBetaKey;                         // "QBApplicationIsBetaKey"
extern const KRStringRef _kQBApplicationApplicationGenreKey;               // "QBApplicationApplicationGenreKey"
extern const KRStringRef _kQBLaunchedPersonaUIDKey;                        // "QBLaunchedPersonaUID"
extern const KRStringRef _kQBApplicationIsTemplateApplicationKey;          // "QBTemplateApplication"
extern const KRStringRef _kQBApplicationOverriddenBackgroundDomainNameKey;  // "QBApplicationOverriddenBackgroundDomainName"
extern const KRStringRef _kQBApplicationDoNotTALRelaunchKey;               // "QBApplicationShouldNotBeRelaunchedByTAL"
// _kQBLaunchBeforeTranslocationLaunchBundlePathKey: Quaybell/filesystem/QBRunningProcessNodes.h
extern const KRStringRef _kQBLaunchBeforeTranslocationLaunchBundlePathDeviceIDKey;
extern const KRStringRef _kQBLaunchBeforeTranslocationLaunchBundlePathINodeKey;
extern const KRStringRef _kQBLaunchBeforeTranslocationLaunchExecutablePathKey;
extern const KRStringRef _kQBLaunchBeforeTranslocationExecutablePathDeviceIDKey;
extern const KRStringRef _kQBLaunchBeforeTranslocationExecutablePathINodeKey;
extern const KRStringRef _kQBWantsToComeForwardAtRegistrationTimeKey;      // "QBWantsToComeForwardAtRegistrationTimeKey"
extern const KRStringRef _kQBLaunchModifiersFrontApplicationSeedKey;       // "QBFrontApplicationSeed"
extern const KRStringRef _kQBLaunchModifierUserActivityCountAtLaunchKey;   // "QBUserActivityCount"
extern const KRStringRef _kQBLaunchedByQuaybellKey;                        // "QBLaunchedByQuaybell"
extern const KRStringRef _kQBAuditTokenKey;                                // "QBAuditToken"
extern const KRStringRef _kQBParentASNKey;                                 // "QBParentASN"
extern const KRStringRef _kQBLaunchTimeKey;                                // "QBLaunchTime"
extern const KRStringRef _kQBLaunchEventRecordTimeKey;                     // "QBLaunchEventRecordTime"
extern const KRStringRef _kQBLaunchedByQuaybellThruHovendKey;              // "QBLaunchedWithHovend"
extern const KRStringRef _kQBApplicationLockedInStoppedStateKey;           // "QBApplicationLockedInStoppedStateKey"
extern const KRStringRef _kQBModifierRefConKey;                            // "QBLaunchRefCon"

// Modifiers the engine adds.
extern const KRStringRef _kQBLaunchModifierOverriddenApplicationType;      // "QBLaunchModifierOverriddenApplicationType"
extern const KRStringRef _kQBLaunchModifierLaunchWithASLRDisabledKey;      // "QBLaunchModifierLaunchWithASLRDisabled"

// Items of a running application read or written by a reuse.
extern const KRStringRef _kQBApplicationTypeToRestoreKey;                  // "QBApplicationTypeToRestore"
extern const KRStringRef _kQBApplicationInThrottledStateAfterLaunchKey;    // "QBApplicationInThrottledStateAfterLaunchKey"
// The bring-forward request's option: its name ends in ")".
extern const KRStringRef _kQBDoNotBringAnyWindowsForwardKey;               // "QBDoNotBringAnyWindowsForward)"
