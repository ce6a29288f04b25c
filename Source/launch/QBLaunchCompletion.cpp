// The launch engine's reuse of a running instance and its completion.
#include "launch/QBLaunchCompletion.h"

#include "Quaybell/launch/QBOpen2Options.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchEngine.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBFrontApplication.h"
#include "Security/WyrTranslocate.h"
#include "base/QBUtils.h"
#include "launch/QBLaunchInformationKeys.h"
#include "launch/QBLaunchInstances.h"
#include "launch/QBLaunchModifiers.h"
#include "launch/QBLaunchRequest.h"
#include "launch/QBLaunchSessionReads.h"
#include "launch/QBLaunchStart.h"
#include "launch/QBLaunchStatus.h"
#include "launch/QBBodies.h"
#include "registration/QBRegistrationRequests.h"
#include "security/QBTrustedSignatureRequests.h"

#include <cerrno>
#include <string>

namespace Quaybell::Launch {
namespace {

// Every session read, write and post in this file names this one session, so the instance that is
// examined is also the one that gets changed.
constexpr QBSessionID kSession = kQBSessionCallerWithGraphicAccess;
constexpr int kReuseContinueAttempts = 100;
// Serves twice: as the option handed to the front-process call, and as the mark by which
// bringForward decides whether its fallback request needs a dictionary.
constexpr uint32_t kFrontProcessWithoutWindows = 0x400;

// What the subsystems installed, and what is in force (the installed calls,
// or a test's).
CompletionCalls& installed() {
  // Allocated on first use and never deleted, so the table can be filled by code that runs at load
  // time and still be read while static objects are being destroyed.
  static auto* current = new CompletionCalls;
  return *current;
}
CompletionCalls& calls() {
  // Kept apart from installed() so that a test can replace the calls in force without losing what
  // the subsystems registered. It is empty until the first install or test override, which is why
  // completeLaunch checks each member before calling it.
  static auto* current = new CompletionCalls;
  return *current;
}

// Session items arrive untyped, so the type is checked before any cast to a string. The null test
// must come first, because the type lookup needs an object.
bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

// The modifiers; true when the instance has them.
bool postModifiers(const ReuseRequest& r, uint32_t high, uint32_t low) {
  // The stop flag is masked out because it concerns how a process starts, and this one already
  // exists; reuseRunningInstance handles that flag itself from the caller's flags.
  kr::Ref<KRMutableDictionaryRef> modifiers =
      kr::adopt(createLaunchModifiers(r.effectiveFlags & ~kQBLaunchStopProcess, r.asyncRefCon, r.options));
  if (!modifiers || KRDictionaryGetCount(modifiers.get()) == 0) return false;
  QB_LOG_INFO(_QBOpenLog(),
              "LAUNCH: Posting launch modifiers to running app 0x%{public}x-0x%{public}x, flags=%lx modifiers=%{public}@",
              high, low, (unsigned long)r.effectiveFlags, modifiers.get());
  // A failed post counts as "no modifiers", so reuseRunningInstance still goes on to bring the
  // application forward by the ordinary route.
  if (_QBPostLaunchModifiers(kSession, r.asn, modifiers.get()) != 0) return false;
  QB_LOG_DEBUG(_QBOpenLog(),
               "LAUNCH: Posted launch modifiers to running app 0x%{public}x-0x%{public}x, flags=%lx modifiers=%{public}@",
               high, low, (unsigned long)r.effectiveFlags, modifiers.get());
  return true;
}

// A restore type equal to the wanted one is put back; otherwise the
// type is only ever raised.
void adjustApplicationType(const ReuseRequest& r, uint32_t high, uint32_t low) {
  const SessionReads& reads = sessionReads();
  KRStringRef wanted = wantedApplicationType(r.overrideApplicationType, r.effectiveFlags, r.bundleData);
  kr::Ref<KRTypeRef> current = kr::adopt(reads.copyItem(kSession, r.asn, _kQBApplicationTypeKey));
  // A missing or non-string type becomes null here. It then matches nothing in the equality test
  // and goes into the rank comparison as null.
  KRStringRef currentType = isString(current.get()) ? static_cast<KRStringRef>(current.get()) : nullptr;
  if (currentType && KREqual(currentType, wanted)) return;
  kr::Ref<KRTypeRef> restore = kr::adopt(reads.copyItem(kSession, r.asn, _kQBApplicationTypeToRestoreKey));
  // This test has to precede the rank comparison: a type recorded for restoring is put back even
  // when it ranks below the current one, which the comparison would refuse.
  if (isString(restore.get()) && KREqual(restore.get(), wanted)) {
    QB_LOG_INFO(_QBOpenLog(),
                "LAUNCH:Restoring application 0x%{public}x-0x%{public}x to %{public}@ from %{public}@, because it was "
                "launched with this new application type.",
                high, low, wanted, currentType);
    QB_LOG_DEFAULT(processManagerFront(),
                   "LAUNCHING:0x%{public}x-0x%{public}x restoring application type from %{public}@ to %{public}@", high,
                   low, currentType, wanted);
    if (reads.setItem(kSession, r.asn, _kQBApplicationTypeKey, wanted) != 0)
      QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Failed to change app 0x%{public}x-0x%{public}x into type %{public}@, was %{public}@",
                   high, low, wanted, currentType);
    // Returns whether or not the write succeeded. A failed restore is logged and does not fall
    // through to the promotion below.
    return;
  }
  // Equal ranks also stop here, so a different type of the same rank leaves the application as it
  // is.
  if (applicationTypeRank(wanted) <= applicationTypeRank(currentType)) return;
  QB_LOG_INFO(_QBOpenLog(),
              "LAUNCH:Changing application 0x%{public}x-0x%{public}x to %{public}@ from %{public}@, because it was "
              "launched with this new application type.",
              high, low, wanted, currentType);
  QB_LOG_DEFAULT(processManagerFront(),
                 "LAUNCHING:0x%{public}x-0x%{public}x changing application type to %{public}@ from %{public}@", high, low,
                 wanted, currentType);
  // A failure is only logged. The type change never affects the status that the reuse reports.
  if (reads.setItem(kSession, r.asn, _kQBApplicationTypeKey, wanted) != 0)
    QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Failed to promote app 0x%{public}x-0x%{public}x into type %{public}@, was %{public}@",
                 high, low, wanted, currentType);
}

// SIGCONT through the pidfd of the recorded process.
bool continueStoppedInstance(const ReuseRequest& r) {
  const SessionReads& reads = sessionReads();
  kr::Ref<KRTypeRef> pidItem = kr::adopt(reads.copyItem(kSession, r.asn, _kQBPIDKey));
  int32_t pid = 0;
  // A missing item, a value that is not a number and a failed conversion all end as pid 0, so
  // nothing a failed conversion may have left in the variable is used.
  if (!pidItem || KRGetTypeID(pidItem.get()) != KRNumberGetTypeID() ||
      !KRNumberGetValue(static_cast<KRNumberRef>(pidItem.get()), kKRNumberSInt32Type, &pid))
    pid = 0;
  // Zero and negative values name no single process, so the function reports failure before any
  // signal is attempted.
  if (pid <= 0) return false;
  kr::Ref<KRTypeRef> token = kr::adopt(reads.copyItem(kSession, r.asn, _kQBAuditTokenKey));
  // The count is passed less one, 99 for the limit of 100. The callback only logs a failure; the
  // returned error alone decides the result, with 0 meaning the process was continued.
  const int error = continueProcess(pid, token.get(), kReuseContinueAttempts - 1, [pid](int failed) {
    QB_LOG_INFO(_QBOpenLog(),
                "LAUNCH: SIGCONT to pid %{public}d failed or the process did not actually start, errno=%{public}d", pid,
                failed);
  });
  return error == 0;
}

// Asks the running application to bring itself forward.
void bringForward(const ReuseRequest& r, uint32_t high, uint32_t low) {
  QB_LOG_DEBUG(_QBOpenLog(),
               "LAUNCH: Make this already-running application bring itself forward, asn=0x%{public}x-0x%{public}x "
               "app=%{public}@",
               high, low, r.applicationName);
  const uint32_t options = frontProcessOptionsForInitialEvent(r.initialEvent);
  // Nothing waits for the change: it reaches the session daemon before the
  // bring-forward request, which is all the order it needs.
  sessionReads().postItem(kSession, r.asn, _kQBApplicationInThrottledStateAfterLaunchKey, kKRBooleanFalse, {});
  // The direct call is tried only with a server connection. Success or a "not permitted" answer
  // ends the function; any other error, like a missing connection, falls through to the request
  // sent to the application.
  if (PXSServerIsConnected()) {
    const ProcessSerialNumber psn{high, low};
    const OSStatus front = _QHTSetFrontProcessWithOptions(&psn, 0, options);
    // A refusal is final: asking the application to come forward by itself would get round the
    // decision just made.
    if (front == kQBLaunchNotPermittedToComeForwardErr) {
      QB_LOG_ERROR(_QBOpenLog(),
                   "LAUNCH: Application 0x%{public}x-0x%{public}x is not permitted to be brought to the front at this time.",
                   high, low);
      return;
    }
    if (front == 0) {
      QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Application 0x%{public}x-0x%{public}x made frontmost at this time.", high, low);
      return;
    }
  }
  QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Application 0x%{public}x-0x%{public}x being sent notification to bring itself forward.",
               high, low);
  kr::Ref<KRMutableDictionaryRef> request;
  // Without the option the request stays null and is sent that way. With it, a one-entry
  // dictionary carries the same meaning as the 0x400 option, so both routes leave the windows
  // where they are.
  if (options == kFrontProcessWithoutWindows) {
    request = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(request.get(), _kQBDoNotBringAnyWindowsForwardKey, kKRBooleanTrue);
  }
  (void)_QBRequestProcessBecomeFrontmost(kSession, r.asn, request.get());
}

}  // namespace

uint32_t frontProcessOptionsForInitialEvent(OrvaneEvent initialEvent) {
  if (!initialEvent) return 0;
  // The whole "suite/ID" label is compared, so both halves must match: "aevt/odoc" gives 0x400,
  // while "aevt/oapp" gives 0.
  const std::string label = orvaneEventSuiteAndIDasString(initialEvent);
  return label == "aevt/odoc" || label == "GURL/GURL" ? kFrontProcessWithoutWindows : 0;
}

KRStringRef wantedApplicationType(KRStringRef overrideApplicationType, QBLaunchFlags effectiveFlags,
                                  const QBBundleData* bundleData) {
  // An override of any other type is ignored as if it were absent. The string is returned without
  // an extra retain, so it lives only as long as the caller's options keep it.
  if (isString(overrideApplicationType)) return overrideApplicationType;
  if (effectiveFlags & kQBLaunchBackground) return _kQBApplicationBackgroundOnlyTypeKey;
  return applicationTypeKeyForBundleData(bundleData);
}

OSStatus reuseRunningInstance(const ReuseRequest& r) {
  uint32_t high, low;
  parts(r.asn, high, low);
  // Modifiers and type are dealt with before the stopped state is looked at, so they reach the
  // instance even when one of the early returns below leaves it stopped.
  const bool modifiersPosted = postModifiers(r, high, low);
  adjustApplicationType(r, high, low);
  // Tests the caller's own flags, not the effective ones. A caller that asked for a stopped
  // process gets the instance as it is, neither continued nor brought forward.
  if (r.callerFlags & kQBLaunchStopProcess) return kQBLaunchAlreadyRunningStatus;
  if (applicationIsStopped(r.asn)) {
    // An instance still awaiting consent must not run, so it gets no SIGCONT. The status is still
    // "already running", because an instance was found.
    if (r.effectiveFlags & kQBLaunchRequiresUserConsent) {
      QB_LOG_INFO(_QBOpenLog(),
                  "LAUNCH: Not starting previously launched application because it was launched quarantined, "
                  "asn=0x%{public}x-0x%{public}x app=%{public}@",
                  high, low, r.applicationName);
      return kQBLaunchAlreadyRunningStatus;
    }
    if (!continueStoppedInstance(r)) {
      QB_LOG_ERROR(_QBOpenLog(),
                   "LAUNCH: Unable to start a previously launched but stopped application, asn=0x%{public}x-0x%{public}x "
                   "app=%{public}@",
                   high, low, r.applicationName);
      return kQBLaunchFailedErr;
    }
  }
  // Posted modifiers take the place of the separate bring-forward. Example: with
  // kQBLaunchNoActivation clear, an empty modifier dictionary leads to bringForward, and a
  // successful post skips it.
  if (!(r.effectiveFlags & kQBLaunchNoActivation) && !modifiersPosted) bringForward(r, high, low);
  return kQBLaunchAlreadyRunningStatus;
}

bool launchWaitsForCheckIn(OSStatus status, QBLaunchFlags effectiveFlags) {
  // The default behaviour is compared as a whole value, not as a bit: exactly those flags mean no
  // wait, but the same flags plus kQBLaunchNoRecents do wait. A reused instance has a nonzero
  // status and so never waits.
  return status == 0 && effectiveFlags != kQBLaunchFlagDefaultBehavior && !QBLaunchFlagsLeaveStopped(effectiveFlags) &&
         !(effectiveFlags & kQBLaunchAsync);
}

OSStatus completeLaunch(const CompletionRequest& r) {
  uint32_t high, low;
  parts(r.asn, high, low);
  // Recents: only a launch that ran or found its application running; a
  // failed spawn is no recent application.
  if (r.asn && !(r.effectiveFlags & kQBLaunchNoRecents) && r.callerNode &&
      (r.status == 0 || r.status == kQBLaunchAlreadyRunningStatus)) {
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Adding asn=0x%{public}x-0x%{public}x %{public}@ node %{private}@ to recents", high,
                 low, r.applicationName, r.callerNodePath);
    // The array constructor takes the address of a list of values, so the single node needs a
    // variable of its own.
    const void* node = r.callerNode;
    kr::Ref<KRArrayRef> nodes = kr::adopt(KRArrayCreate(nullptr, &node, 1, &kKRTypeArrayCallBacks));
    if (calls().addNodesToRecents) calls().addNodesToRecents(nodes.get());
  }
  // Does not depend on the status, so the directory is also removed after a failed launch.
  if (r.unusedTranslocationDirectory && calls().deleteSecureDirectory)
    calls().deleteSecureDirectory(r.unusedTranslocationDirectory);
  // Requires status 0 exactly, so a reused instance enters the recents above but does not renew
  // its trust.
  if (r.status == 0 && r.nodeURLInUse) {
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Updating trust expiration for %{public}@ %{private}@.", r.applicationName,
                 r.nodeURLInUse);
    if (calls().updateTrustExpiration) calls().updateTrustExpiration(r.nodeURLInUse);
  }
  if (launchWaitsForCheckIn(r.status, r.effectiveFlags) && r.asn) {
    if (r.skipWaitForCheckIn) {
      QB_LOG_DEBUG(_QBOpenLog(),
                   "LAUNCH: Skipping check-in wait for application 0x%{public}x-0x%{public}x because caller asked us not to "
                   "do so",
                   high, low);
    } else {
      QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Waiting for application 0x%{public}x-0x%{public}x to finish launching", high, low);
      // With no call installed the wait counts as finished at once. A nonzero answer is logged and
      // leaves the launch status alone, since the process has already been started.
      if (calls().waitForCheckIn && calls().waitForCheckIn(kSession, r.asn) != 0)
        QB_LOG_ERROR(_QBOpenLog(), "LAUNCH: Timed-out waiting for launch of application 0x%{public}x-0x%{public}x.", high,
                     low);
      QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Completed waiting for application 0x%{public}x-0x%{public}x to finish launching",
                   high, low);
    }
  }
  return r.status;
}

CompletionCalls completedWith(CompletionCalls c, const CompletionCalls& from) {
  // Only gaps are filled: a table with just waitForCheckIn set keeps it and takes the other three
  // from `from`. A member added to CompletionCalls needs its own line here, or installing another
  // subsystem's calls would drop it.
  if (!c.addNodesToRecents) c.addNodesToRecents = from.addNodesToRecents;
  if (!c.updateTrustExpiration) c.updateTrustExpiration = from.updateTrustExpiration;
  if (!c.deleteSecureDirectory) c.deleteSecureDirectory = from.deleteSecureDirectory;
  if (!c.waitForCheckIn) c.waitForCheckIn = from.waitForCheckIn;
  return c;
}

void installCompletionCalls(const CompletionCalls& c) {
  // The merge reads the old table before the assignment replaces it, so subsystems can install in
  // any order. The second line then copies the result into force, which also ends any test
  // override.
  installed() = completedWith(c, installed());
  calls() = installed();
}

CompletionCalls installedCompletionCalls() { return installed(); }

// installed() is only read here, so a later call with an empty table can bring the registered
// calls back.
void setCompletionCallsForTesting(CompletionCalls c) { calls() = completedWith(std::move(c), installed()); }

// The engine's stages over its state.

void launchEngineReuse(LaunchEngineState& state) {
  ReuseRequest r;
  // The request borrows its pointers from the state, which must outlive the call; the engine keeps
  // its own reference to the serial number for the completion stage.
  r.asn = state.asn.get();
  r.callerFlags = state.request.launchFlags;
  r.effectiveFlags = state.effectiveFlags;
  r.asyncRefCon = state.request.asyncRefCon;
  r.overrideApplicationType = state.request.options ? state.request.options->overrideApplicationType() : nullptr;
  r.bundleData = state.bundleData;
  r.applicationName = state.bundleIdentifier.get();
  r.initialEvent = state.request.initialEvent;
  // The status set here steers launchEngineComplete: "already running" still allows the recents
  // entry, but rules out the trust update and the check-in wait.
  state.status = reuseRunningInstance(r);
}

OSStatus launchEngineComplete(LaunchEngineState& state, QBLaunchPSN* outPSN, kr::Ref<const RZError>* outError) {
  CompletionRequest r;
  r.status = state.status;
  r.asn = state.asn.get();
  r.effectiveFlags = state.effectiveFlags;
  r.callerNode = state.request.appNode;
  r.applicationName = state.bundleIdentifier.get();
  // Held in a local reference because the request stores only a bare pointer, which must stay
  // valid until completeLaunch has returned.
  kr::Ref<KRStringRef> callerPath = state.request.appNode ? state.request.appNode->pathWithError(nullptr) : nullptr;
  r.callerNodePath = callerPath.get();
  // The engine's own node, when it has one, is preferred to the caller's, so the trust update
  // concerns the copy that was launched. Recents keep the caller's node.
  const FSNode* inUse = state.node ? state.node.get() : state.request.appNode;
  r.nodeURLInUse = inUse ? inUse->URL() : nullptr;
  // Once a process has checked in from the translocated copy, its directory is in use and must
  // stay, so all three conditions are needed before it is handed over for deletion.
  if (state.translocated && !state.translocatedAppCheckedIn && state.node) r.unusedTranslocationDirectory = state.node->URL();
  r.skipWaitForCheckIn = state.request.options && state.request.options->skipWaitForCheckIn();
  state.status = completeLaunch(r);
  // The outputs must be filled before the reset below, which gives up the serial number they are
  // taken from.
  if (outPSN) parts(state.asn.get(), outPSN->high, outPSN->low);
  if (outError) *outError = state.error;
  state.asn.reset();
  return state.status;
}

}  // namespace Quaybell::Launch

void Quaybell::Installation::installLaunchCompletion() {
  // addNodesToRecents is left empty on purpose of the merge in completedWith, so whatever the open
  // subsystem installed is kept, whichever of the two installs first.
  Quaybell::Launch::CompletionCalls c;
  // A process without the entitlement may refresh only its own bundle's
  // trust; asking for any other would open a connection only to be refused.
  c.updateTrustExpiration = [](KRURLRef url) {
    if (Quaybell::security::thisProcessMayRefreshTrust(url)) Quaybell::Registration::updateTrustExpirationDateForURL(url);
  };
  // The result and the error are dropped: a directory that could not be deleted does not change
  // the outcome of the launch.
  c.deleteSecureDirectory = [](KRURLRef directory) { (void)WyrTranslocateDeleteSecureDirectory(directory, nullptr); };
  c.waitForCheckIn = [](QBSessionID session, QBASNRef asn) { return _QBWaitForApplicationCheckIn(session, asn); };
  Quaybell::Launch::installCompletionCalls(c);
}
