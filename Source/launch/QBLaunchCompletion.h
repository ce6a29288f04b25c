// QBLaunchCompletion.h — the end of the launch engine: reusing an instance
// that already runs (its launch modifiers, a raised application type,
// letting it run when it is stopped, bringing it forward), then what every
// launch that reached the running-instance decision does (recents, cleanup
// of an unused translocation, the trust update, the wait for the check-in,
// the outputs).
//
// Everything runs on the caller's thread; the session's table of running
// applications is read and written through sessionReads().
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/session/QBSessionASN.h"
#include "launch/QBInitialEvent.h"

#include <functional>

struct QBBundleData;

namespace Quaybell::Launch {

// What a reuse knows of the launch and of the instance it found.
struct ReuseRequest {
  QBASNRef asn = nullptr;             // the running instance
  QBLaunchFlags callerFlags = 0;      // as the caller gave them
  QBLaunchFlags effectiveFlags = 0;   // after admission
  int64_t asyncRefCon = 0;
  KRTypeRef options = nullptr;        // the request's options, handed to createLaunchModifiers
  KRStringRef overrideApplicationType = nullptr;  // the options' override, when given
  const QBBundleData* bundleData = nullptr;
  KRStringRef applicationName = nullptr;          // for log lines
  OrvaneEvent initialEvent = nullptr;
};

// The front-process options of a bring-forward: 0x400 for an open-documents
// ('aevt'/'odoc') or get-URL ('GURL'/'GURL') initial event, else 0.
uint32_t frontProcessOptionsForInitialEvent(OrvaneEvent initialEvent);

// The application type a launch asks for: the override, else
// "BackgroundOnly" for a background launch, else the bundle's type.
KRStringRef wantedApplicationType(KRStringRef overrideApplicationType, QBLaunchFlags effectiveFlags,
                                  const QBBundleData* bundleData);

// Posts the modifiers, raises (or restores) the type, lets a stopped
// instance run (SIGCONT, at most 100 attempts) and brings it forward.
// -10652 when the instance may be used, -10810 when it stays stopped
// because no SIGCONT reached it.
QB_NODISCARD OSStatus reuseRunningInstance(const ReuseRequest& request);

// What the completion knows of the launch.
struct CompletionRequest {
  OSStatus status = 0;
  QBASNRef asn = nullptr;                // the serial number the engine holds, or null
  QBLaunchFlags effectiveFlags = 0;
  KRTypeRef callerNode = nullptr;        // the caller's (untranslocated) node, an FSNode
  KRStringRef applicationName = nullptr;
  KRStringRef callerNodePath = nullptr;  // for the recents log line
  KRURLRef nodeURLInUse = nullptr;       // the trust update's URL
  // A translocated launch whose translocation no process was checked in
  // with: its secure directory is deleted.
  KRURLRef unusedTranslocationDirectory = nullptr;
  bool skipWaitForCheckIn = false;       // the options' skipWaitForCheckIn
};

// Recents, translocation cleanup, trust and the check-in wait; the status
// is returned unchanged.
QB_NODISCARD OSStatus completeLaunch(const CompletionRequest& request);

// Whether a launch waits for its application's check-in: status 0, flags
// not exactly the default behaviour, neither left stopped nor asynchronous.
bool launchWaitsForCheckIn(OSStatus status, QBLaunchFlags effectiveFlags);

// The seams of the completion. Recents: the open core's
// _QBAddNodesToRecentsAfterOpening (an array of one node), which the open
// subsystem installs. Trust: the expiration update sent to the daemon's
// trusted-signature service. Translocation cleanup: the security
// framework's deletion of the secure directory. Check-in wait: the session
// client's. The launch subsystem installs the last three; a member nobody
// installed does nothing (the wait answers 0).
struct CompletionCalls {
  std::function<void(KRArrayRef nodes)> addNodesToRecents;
  std::function<void(KRURLRef url)> updateTrustExpiration;
  std::function<void(KRURLRef secureDirectory)> deleteSecureDirectory;
  std::function<OSStatus(QBSessionID, QBASNRef)> waitForCheckIn;
};
// Installs the members given; the others keep what was installed.
void installCompletionCalls(const CompletionCalls& calls);
// The installed members (empty: none installed).
CompletionCalls installedCompletionCalls();
// Tests: the calls in force for a scope; members left empty take the
// installed ones ({} gives them back).
void setCompletionCallsForTesting(CompletionCalls calls);

}  // namespace Quaybell::Launch
