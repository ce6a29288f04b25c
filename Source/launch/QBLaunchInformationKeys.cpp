// The launch information's keys.
#include "launch/QBLaunchInformationKeys.h"

#include "Kelvane/KRString.h"

// Defines the string constants used as dictionary keys for launch information, launch modifiers
// and items of a running application. Two pieces of code agree on an item only when the string
// text is equal, whatever the constant is called. Including the header matters: its extern
// declarations give these constants external linkage, which a const at namespace scope does not
// have by itself in C++.
const KRStringRef _kQBBundlePathDeviceIDKey = KRSTR("QBBundlePathDeviceID");
const KRStringRef _kQBBundlePathINodeKey = KRSTR("QBBundlePathINode");
// The text of this pair starts with KRBundle, while the bundle path pair above starts with QB, so
// the text cannot be worked out from the constant's name.
const KRStringRef _kQBExecutablePathDeviceIDKey = KRSTR("KRBundleExecutablePathDeviceID");
const KRStringRef _kQBExecutablePathINodeKey = KRSTR("KRBundleExecutablePathINode");
const KRStringRef kKRBundleNameKey = KRSTR("KRBundleName");
// QBLaunchInstances.cpp has its own kBundleIdentifierKey with this same text, used for its session
// searches and its record. A change to one needs the same change to the other.
const KRStringRef kKRBundleIdentifierKey = KRSTR("KRBundleIdentifier");
const KRStringRef _kQBFileTypeKey = KRSTR("KRBundlePackageType");
const KRStringRef _kQBFileCreatorKey = KRSTR("KRBundleSignature");
const KRStringRef _kQBMultipleInstancesProhibitedKey = KRSTR("QBMultipleInstancesProhibited");
const KRStringRef _kQBExecutableFormatKey = KRSTR("QBExecutableFormat");
const KRStringRef _kQBExecutableFormatPoundBangKey = KRSTR("QBExecutable#!Format");
const KRStringRef _kQBExecutableFormatHXOKey = KRSTR("QBExecutableHXOFormat");
const KRStringRef _kQBLaunchedInQuarantineKey = KRSTR("QBLaunchedInQuarantine");
const KRStringRef _kQBApplicationIsBetaKey = KRSTR("QBApplicationIsBetaKey");
const KRStringRef _kQBApplicationApplicationGenreKey = KRSTR("QBApplicationApplicationGenreKey");
const KRStringRef _kQBLaunchedPersonaUIDKey = KRSTR("QBLaunchedPersonaUID");
const KRStringRef _kQBApplicationIsTemplateApplicationKey = KRSTR("QBTemplateApplication");
const KRStringRef _kQBApplicationOverriddenBackgroundDomainNameKey = KRSTR("QBApplicationOverriddenBackgroundDomainName");
const KRStringRef _kQBApplicationDoNotTALRelaunchKey = KRSTR("QBApplicationShouldNotBeRelaunchedByTAL");
// This string and the next two end in Key, but the two executable path strings after them do not.
const KRStringRef _kQBLaunchBeforeTranslocationLaunchBundlePathDeviceIDKey =
    KRSTR("QBLaunchBeforeTranslocationLaunchBundlePathDeviceIDKey");
const KRStringRef _kQBLaunchBeforeTranslocationLaunchBundlePathINodeKey =
    KRSTR("QBLaunchBeforeTranslocationLaunchBundlePathINodeKey");
const KRStringRef _kQBLaunchBeforeTranslocationLaunchExecutablePathKey =
    KRSTR("QBLaunchBeforeTranslocationLaunchExecutablePathKey");
const KRStringRef _kQBLaunchBeforeTranslocationExecutablePathDeviceIDKey =
    KRSTR("QBLaunchBeforeTranslocationExecutablePathDeviceID");
const KRStringRef _kQBLaunchBeforeTranslocationExecutablePathINodeKey = KRSTR("QBLaunchBeforeTranslocationExecutablePathINode");
const KRStringRef _kQBWantsToComeForwardAtRegistrationTimeKey = KRSTR("QBWantsToComeForwardAtRegistrationTimeKey");
const KRStringRef _kQBLaunchModifiersFrontApplicationSeedKey = KRSTR("QBFrontApplicationSeed");
const KRStringRef _kQBLaunchModifierUserActivityCountAtLaunchKey = KRSTR("QBUserActivityCount");
const KRStringRef _kQBLaunchedByQuaybellKey = KRSTR("QBLaunchedByQuaybell");
// _QBKillApplication reads this item through the literal text instead of this constant. If the two
// differed, it would find no token and would pick the process by its ID alone.
const KRStringRef _kQBAuditTokenKey = KRSTR("QBAuditToken");
const KRStringRef _kQBParentASNKey = KRSTR("QBParentASN");
const KRStringRef _kQBLaunchTimeKey = KRSTR("QBLaunchTime");
const KRStringRef _kQBLaunchEventRecordTimeKey = KRSTR("QBLaunchEventRecordTime");
const KRStringRef _kQBLaunchedByQuaybellThruHovendKey = KRSTR("QBLaunchedWithHovend");
const KRStringRef _kQBApplicationLockedInStoppedStateKey = KRSTR("QBApplicationLockedInStoppedStateKey");
// Same text as _kQBLaunchModifierRefConKey, which createLaunchModifiers sets only for a nonzero
// constant, so a missing item stands for zero there.
const KRStringRef _kQBModifierRefConKey = KRSTR("QBLaunchRefCon");
const KRStringRef _kQBLaunchModifierOverriddenApplicationType = KRSTR("QBLaunchModifierOverriddenApplicationType");
const KRStringRef _kQBLaunchModifierLaunchWithASLRDisabledKey = KRSTR("QBLaunchModifierLaunchWithASLRDisabled");
const KRStringRef _kQBApplicationTypeToRestoreKey = KRSTR("QBApplicationTypeToRestore");
const KRStringRef _kQBApplicationInThrottledStateAfterLaunchKey = KRSTR("QBApplicationInThrottledStateAfterLaunchKey");
const KRStringRef _kQBDoNotBringAnyWindowsForwardKey = KRSTR("QBDoNotBringAnyWindowsForward)");
