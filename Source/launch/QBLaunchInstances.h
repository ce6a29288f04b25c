// QBLaunchInstances.h — whether the application a launch asks for already
// runs: the applications this process launched and that have not checked in
// yet (one record on its own serial queue), the single-instance check, the
// searches by bundle identifier and by bundle or executable path, and the
// bounded wait for a copy that is still exiting.
#pragma once

#include "Dispatch/Queue.h"
#include "Kelvane/KRBase.h"
#include "Log/Log.h"
#include "Quaybell/base/QBASN.h"

#include <functional>

namespace Quaybell::Launch {

// The record of locally launched applications. Never call these from a block
// already running on the record's queue.
const dispatch::Queue& getLocallyLaunchedApplicationsDispatchQ();
// Records `asn` with the bundle identifier, bundle path and executable path
// of the session daemon's `information`, replacing an earlier entry.
void addToLocallyLaunchedApplications(QBASNRef asn, KRDictionaryRef information);
// The recorded serial numbers (owned array) launched from the bundle path, or
// else the executable path, that still run and have not checked in; entries of
// exited or checked-in applications are dropped. Null when none match.
KRArrayRef copyASNsOfLocallyLaunchedApplications(KRStringRef bundlePath, KRStringRef executablePath);

// The process-manager log ("com.orvane.processmanager").
const Log::Handle* processManagerFront();

// The session's answer for the applications running at a path, and whether
// it still stands: false once a wait came after it, in which the table may
// have changed.
struct RunningAtPath {
  kr::Ref<KRArrayRef> applications;
  bool current = false;
};

bool checkForMultipleLaunchProhibitedApplication(KRStringRef bundleIdentifier, QBASNRef* outASN);
bool isBundleIdentifierAlreadyRunning(KRStringRef bundleIdentifier, QBASNRef* outASN);
// An owned serial number, or null.
QBASNRef copyExistingApplicationWithSameExecutablePath(KRStringRef bundlePath, KRStringRef executablePath);
// The same, answered from `atBundlePath` (the applications running at the
// bundle path, read earlier in the same launch) instead of asking the
// session again; null asks.
QBASNRef copyExistingApplicationWithSameExecutablePath(KRStringRef bundlePath, KRStringRef executablePath,
                                                       const RunningAtPath* atBundlePath);
// Waits while a copy at the bundle path says it is still exiting; at most
// 5 seconds for each such copy, whatever deadline it gives.
void delayLaunchOfTresselApplicationWhichMayBeExitingForABit(KRStringRef bundlePath);
// The same wait, handing back the applications it found at the bundle path,
// current unless a copy held the launch.
RunningAtPath waitWhileACopyIsExiting(KRStringRef bundlePath);
// The value (owned) when it is a string, else null.
KRStringRef KRTypeCopyAsString(KRTypeRef value);

// Tests: the clock of the exiting-copy wait (absolute seconds) and its sleep;
// empty functions restore the real ones.
void setExitingWaitClockForTesting(std::function<double()> now, std::function<void(double seconds)> sleep);
// Tests: forgets every recorded entry.
void clearLocallyLaunchedApplicationsForTesting();

}  // namespace Quaybell::Launch
