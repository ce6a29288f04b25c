// QBLaunchSupportChecks.h — small questions the launch entry and engine ask
// about an application or the launching process: the minimum-version rule
// of the exceptions store, the application type of launch information, the
// required system versions, the slices of a bundle, and whether this
// process may launch managed or containerized applications.
//
// All run on the caller's thread; the two process answers are computed
// once per process.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/tables/QBBundleData.h"

class _QBDatabase;

// Bit 0x80 of the launch overrides: this version may not be launched.
inline constexpr uint32_t kQBLaunchOverrideDoesNotMeetMinimumVersion = 0x80;

// True without an identifier; else whether the launch overrides of that
// identifier and version leave bit 0x80 clear.
bool _QBAppInfoMeetsMinimumVersionRequirement(KRStringRef bundleIdentifier, QBVersionNumber version);
// True when an argument is missing or the bundle has no exact identifier;
// else the rule above for its identifier and version.
bool _QBBundleMeetsMinimumVersionRequirement(_QBDatabase* db, QBBundleID bundleUnitID, const QBBundleData* bundleData);

// Whether the information's "ApplicationType" is "Foreground".
bool isForegroundApplication(KRDictionaryRef information);

// Whether the bundle's minimum, maximum and executable minimum versions
// allow the running system; a bundle that requires the handheld system is
// accepted at once on a host that is not ARM-family. `hostType` 0: this
// machine's.
bool isApplicationRequiredVersionAcceptable(const QBBundleData* bundleData, int32_t hostType = 0);

// What the slice walk finds: any slice, only PowerPC slices (true for no
// slices), an x86 (type 7) slice.
struct QBBundleSliceClassification {
  bool hasSlice = false;
  bool allPowerPC = true;
  bool hasX86Slice = false;
};
QBBundleSliceClassification classifyBundleSlices(QBSliceMask mask);

bool canThisProcessLaunchManagedApplications();
bool canThisProcessLaunchContainerizedApplications();
