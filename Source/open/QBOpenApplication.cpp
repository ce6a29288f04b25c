// Opening an application alone: launching it, with an "oapp" event when the
// request needs one, or sending a running one the request's initial event or
// a "rapp".
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOrvaneEventsLibrary.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/launch/QBOpen2Options.h"

namespace Quaybell::Open {

namespace {

// Launches an application, or reaches one that already runs by sending it an event.
// openApplication is the way in: a request that names a running process goes straight to
// reachRunning, any other is launched with the caller's initial event or a built "oapp", and a
// launch answered with "already running" turns into reachRunning too. Status and error travel in
// the OpenOutcome, which callers must check, because the returned number alone doesn't tell
// success. The descriptors built on the way live in OwnedDesc locals that must outlast the calls
// using them.
constexpr OVEventClass kCoreClass = OV_FOURCC('a', 'e', 'v', 't');
constexpr OVEventID kOpenApplicationID = OV_FOURCC('o', 'a', 'p', 'p');
constexpr OVEventID kReopenApplicationID = OV_FOURCC('r', 'a', 'p', 'p');
constexpr OVKeyword kRestoreKeyword = OV_FOURCC('r', 's', 't', 'o');
constexpr OVKeyword kAppleEventsAddedKeyword = OV_FOURCC('a', 'a', 'p', 'd');
constexpr uint32_t kRestoreNo = OV_FOURCC('n', 'o', ' ', ' ');
constexpr OSStatus kAlreadyRunning = kQBAlreadyRunningStatus;

constexpr uint32_t kFlagNoRestore = 0x1000000;
constexpr uint32_t kFlagBackgroundReason = 0x80000000;
constexpr uint32_t kFlagDontSwitch = 0x200;
constexpr uint32_t kFlagHide = 0x100000;
constexpr uint32_t kFlagConsent = 0x2000000;

// An event is built only when it has something to carry. The background flag alone isn't enough:
// 0x80000000 without options gives false, and it needs a launch reason to give true, while
// 0x1000000 gives true by itself.
bool needsOpenEvent(const OpenAppRequest& request, uint32_t launchFlags) {
  const _QBOpen2Options* options = request.options;
  return (launchFlags & kFlagNoRestore) != 0 || request.aeParam != nullptr ||
         ((launchFlags & kFlagBackgroundReason) != 0 && options && options->launchReason()) ||
         (options && options->overrideApplicationType());
}

QB_NODISCARD OSStatus buildOpenEvent(const OpenAppRequest& request, uint32_t launchFlags, OVDesc* event) {
  OSStatus status = OVCreateOrvaneEvent(kCoreClass, kOpenApplicationID, nullptr, kOVAutoGenerateReturnID,
                                        kOVAnyTransactionID, event);
  // Each addition runs only if the one before it succeeded. A failure leaves a partly built event
  // with the caller, which holds it in an OwnedDesc.
  if (status == 0) status = _QBAddOptionalParamToOV(event, request.aeParam);
  if (status == 0 && (launchFlags & kFlagNoRestore) != 0) status = addStateRestoreNoParam(event);
  if (status == 0 && (launchFlags & kFlagDontSwitch) == 0) {
    const uint8_t yes = 1;
    status = OVPutParamPtr(event, kAppleEventsAddedKeyword, kOVTypeBoolean, &yes, 1);
  }
  return status;
}

// The event for a running application, addressed to it.
QB_NODISCARD OSStatus buildRunningEvent(const OpenAppRequest& request, uint32_t launchFlags, const OVDesc& address, OVDesc* event) {
  if (request.initialEvent) {
    // The address is written into a duplicate, so the request's own event stays unchanged. The
    // request's extra parameter isn't added on this path.
    OSStatus status = OVDuplicateDesc(request.initialEvent, event);
    if (status == 0) status = OVPutAttributeDesc(event, kOVAttrAddress, &address);
    return status;
  }
  OSStatus status =
      OVCreateOrvaneEvent(kCoreClass, kReopenApplicationID, &address, kOVAutoGenerateReturnID, kOVAnyTransactionID, event);
  // Both bits have to be set: 0x100200 adds the parameter, while 0x200 or 0x100000 alone doesn't.
  if (status == 0 && (launchFlags & (kFlagHide | kFlagDontSwitch)) == (kFlagHide | kFlagDontSwitch))
    status = OVPutParamPtr(event, kRestoreKeyword, kOVTypeEnumerated, &kRestoreNo, sizeof kRestoreNo);
  if (status == 0) status = _QBAddOptionalParamToOV(event, request.aeParam);
  return status;
}

uint32_t reachRunning(const OpenAppRequest& request, OpenOutcome& outcome, uint32_t launchFlags,
                      const QBLaunchPSN& psn, QBLaunchPSN* outPSN) {
  OwnedDesc address;
  // The descriptor's data is the serial number's two 32-bit words, high word first.
  const uint32_t words[2] = {psn.high, psn.low};
  outcome.status = OVCreateDesc(kOVTypeProcessSerialNumber, words, sizeof words, &address.d);
  if (outcome.status != 0) return 1;
  if (request.initialEvent)
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Sending initialEvent to running application with ASN 0x%{public}x-0x%{public}x",
                 psn.high, psn.low);
  else
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Sending 'rapp' to running application with ASN 0x%{public}x-0x%{public}x",
                 psn.high, psn.low);
  OwnedDesc event;
  outcome.status = buildRunningEvent(request, launchFlags, address.d, &event.d);
  if (outcome.status != 0) return 1;
  // The type is restored only once the event has been built, so a failure to build it leaves the
  // application as it was. Background launches and requests that override the type skip this.
  if ((launchFlags & kFlagBackgroundReason) == 0 && !(request.options && request.options->overrideApplicationType()))
    routingCalls().restoreApplicationType(psn);
  annotateAndSend(request, outcome, &event.d);
  // The serial number is given out only after a successful send, yet 1 is returned either way;
  // outcome.status tells the two apart.
  if (outcome.status == 0 && outPSN) *outPSN = psn;
  return 1;
}

}  // namespace

OSStatus addStateRestoreNoParam(OrvaneEvent* event) {
  OwnedDesc value;
  OSStatus status = OVCreateDesc(kOVTypeEnumerated, &kRestoreNo, sizeof kRestoreNo, &value.d);
  if (status != 0) return status;
  // The key descriptor borrows the value, which therefore has to live until the parameter has been
  // added.
  const OVKeyDesc parameter{kRestoreKeyword, value.d};
  return _QBAddOptionalParamToOV(event, &parameter);
}

void annotateAndSend(const OpenAppRequest& request, OpenOutcome& outcome, OrvaneEvent* event) {
  kr::Ref<const RZError> error;
  if (routingCalls().annotateAndSendWithOptions(event, request.annotations, request.launcherAuditToken,
                                                request.stateLaunchFlags, rz::object(request.options), &error)) {
    outcome.status = 0;
    outcome.error = nullptr;
  } else {
    // The status is taken from the error before the error is moved away. A failure that brings no
    // error becomes -1, so it can't pass for success.
    outcome.status = error ? _QBGetOSStatusFromRZError(error.get()) : -1;
    outcome.error = std::move(error);
  }
}

uint32_t openApplication(const OpenAppRequest& request, OpenOutcome& outcome, uint32_t launchFlags,
                         const FSNode* applicationNode, QBBundleID bundleUnit, uint8_t* outLaunched,
                         QBLaunchPSN* outPSN) {
  if (outLaunched) *outLaunched = 0;
  if (request.runningApplication) return reachRunning(request, outcome, launchFlags, *request.runningApplication, outPSN);

  // Declared outside the block that fills it because initialEvent may point into it until the
  // launch returns.
  OwnedDesc openEvent;
  const void* initialEvent = request.initialEvent;
  if (!initialEvent && needsOpenEvent(request, launchFlags)) {
    outcome.status = buildOpenEvent(request, launchFlags, &openEvent.d);
    if (outcome.status != 0) return 0;
    initialEvent = &openEvent.d;
  }
  QBLaunchPSN psn;
  kr::Ref<const RZError> error;
  outcome.status = routingCalls().launch(request.context, bundleUnit, applicationNode, launchFlags, request.options,
                                         request.asyncRefCon, request.arguments, initialEvent, request.annotations,
                                         request.slices, request.environment, request.launcherAuditToken, &psn, &error);
  // Not a failure: the launch has put the running process's serial number in psn. Any "oapp" built
  // above is dropped and reachRunning makes the event for it.
  if (outcome.status == kAlreadyRunning) {
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Found running application 0x%x with ASN 0x%{public}x-0x%{public}x", bundleUnit,
                 psn.high, psn.low);
    return reachRunning(request, outcome, launchFlags, psn, outPSN);
  }
  uint32_t result = 0;
  if (outcome.status != 0) {
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Launched failed with %{public}d %{public}@, application 0x%x", int(outcome.status),
                 static_cast<KRTypeRef>(rz::object(error.get())), bundleUnit);
    // A launch can fail with only a status; an error is then made from it, so the outcome carries
    // both.
    if (!error) _QBGetRZErrorFromOSStatus(outcome.status, &error);
    outcome.error = std::move(error);
  } else {
    QB_LOG_DEBUG(_QBOpenLog(), "LAUNCH: Launched application 0x%x with ASN 0x%{public}x-0x%{public}x %{public}s", bundleUnit,
                 psn.high, psn.low, (launchFlags & kFlagConsent) != 0 ? " (launch-requires-user-consent)" : "");
    outcome.consentLaunchPending = false;
    if (outLaunched) *outLaunched = 1;
    if (outcome.outAppWasLaunched) *outcome.outAppWasLaunched = 1;
    result = 1;
  }
  // Unlike in reachRunning, this is written after a failed launch too, with whatever psn then
  // holds.
  if (outPSN) *outPSN = psn;
  return result;
}

}  // namespace Quaybell::Open
