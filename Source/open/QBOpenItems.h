// QBOpenItems.h — the steps of a local open that deliver items once their
// handlers are known: opening each handler with its items, opening an
// application alone, and resolving the quarantined items of the request
// through the UI agent.
#pragma once

#include "OrvaneEvent/OV.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/tables/QBBundleData.h"
#include "System/AuditToken.h"

#include "Ostrabase/RZError.h"

#include <cstdint>
#include <optional>

class FSNode;
class _QBOpen2Options;
struct QBContext;
struct QBOpenState;

// Applied to each entry of the state's handlers: `key` is the bundle unit (as
// a pointer-sized integer), `value` the array of item entries (numbers), and
// `context` the QBOpenState. Launches the application with its first event or
// sends the events to it when it runs; withheld items go to the state's
// quarantine items. The outcome is left in the state.
void _QBOpenItemsWithHandler_KRDictionaryApplier(const void* key, const void* value, void* context);

// Opens the application alone: launches it (with an "oapp" event when the
// request needs one) or, when it runs, sends it the request's initial event or
// a "rapp". 1 when the application runs afterwards and was reached, 0 when it
// could not be launched; the outcome is also in the state's status.
uint32_t _QBOpenApp(QBOpenState* state, uint32_t launchFlags, const FSNode* applicationNode, QBBundleID bundleUnit,
                    uint8_t* outLaunched, QBLaunchPSN* outPSN);

// Sends the request's quarantine items to the UI agent (command 1) and waits
// for its verdict; the held applications then go on (their check-in is waited
// for) on 0, or are terminated otherwise. Without an agent connection the
// verdict is -10822. Returns the verdict.
QB_NODISCARD OSStatus _QBResolveAllQuarantineItems(QBContext* context, const audit_token_t* callerToken, KRArrayRef quarantineItems,
                                      uint32_t launchFlags, const OVKeyDesc* aeParam, const QBLaunchPSN* firstLaunchPSN,
                                      const _QBOpen2Options* options);

namespace Quaybell::Open {

// What opening an application reads of the open's state, and where it leaves
// its outcome; _QBOpenApp fills it from the QBOpenState and copies the
// outcome back.
struct OpenAppRequest {
  QBContext* context = nullptr;
  const OrvaneEvent* initialEvent = nullptr;        // the parameters' initial event
  const QBLaunchPSN* runningApplication = nullptr;  // the parameters' applicationPSN
  int64_t asyncRefCon = 0;
  KRArrayRef arguments = nullptr;
  const OVKeyDesc* aeParam = nullptr;
  const _QBOpen2Options* options = nullptr;
  const OVDesc* annotations = nullptr;
  const audit_token_t* launcherAuditToken = nullptr;
  KRArrayRef slices = nullptr;            // requestedSlicesForAppParamsAndOpen2Options
  KRDictionaryRef environment = nullptr;  // launchEnvironmentForOpenState
  uint32_t stateLaunchFlags = 0;          // the flag word annotate-and-send passes
};
struct OpenOutcome {
  OSStatus status = 0;
  kr::Ref<const RZError> error;
  bool consentLaunchPending = false;
  uint8_t* outAppWasLaunched = nullptr;  // the caller's, or null
};

// _QBOpenApp on the request and outcome.
uint32_t openApplication(const OpenAppRequest& request, OpenOutcome& outcome, uint32_t launchFlags,
                         const FSNode* applicationNode, QBBundleID bundleUnit, uint8_t* outLaunched,
                         QBLaunchPSN* outPSN);

// The open-state form of annotate-and-send: the state's annotations, the
// launcher's token, the launch flags and the options; success sets the status
// to 0 and clears the error, failure stores the error and its status.
void annotateAndSend(const OpenAppRequest& request, OpenOutcome& outcome, OrvaneEvent* event);

// What the steps read of the state (`token` keeps the launcher's audit token
// the request points at), the outcome as the state holds it, and storing it
// back.
// `unit` is the application to be launched (0: the state's own); its
// environment and requested slices are kept in the state.
OpenAppRequest requestOf(QBOpenState& state, std::optional<audit_token_t>& token, QBBundleID unit = 0);
OpenOutcome outcomeOf(QBOpenState& state);
void storeOutcome(QBOpenState& state, OpenOutcome& outcome);

// A descriptor disposed of when it goes out of scope.
struct OwnedDesc {
  OVDesc d{};
  OwnedDesc() { OVInitializeDesc(&d); }
  ~OwnedDesc() { (void)OVDisposeDesc(&d); }
  OwnedDesc(const OwnedDesc&) = delete;
  OwnedDesc& operator=(const OwnedDesc&) = delete;
};

// _QBAddStateRestoreNoParamToOV: the optional parameter "rsto" = "no  ".
QB_NODISCARD OSStatus addStateRestoreNoParam(OrvaneEvent* event);

}  // namespace Quaybell::Open
