// QBOpenRoutingCalls.h — what the open core calls of the request path's
// operations (handler search, annotate-and-send, the "optc" handlers, user
// activities), which are not built yet.
//
// Until they land, each member left empty answers as an absent part: the
// "optc" security handler refuses every event (-10003), the "optc" event
// handler does nothing, annotate-and-send fails with -4 and sends nothing,
// no user activity has data, no quarantine item gains sandbox extensions and
// no application type is restored; launches go to the launch engine. Tests install small fakes.
#pragma once

#include "OrvaneEvent/OV.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/launch/QBLaunch.h"

#include <functional>

namespace Quaybell::Open {

struct RoutingCalls {
  // The "optc" event's handlers (plain functions: the event library calls them).
  OVEventHandlerProcPtr optcEventHandler = nullptr;
  OVEventHandlerProcPtr optcSecurityHandler = nullptr;
  // _QBAnnotateAndSendOrvaneEventWithOptions: (event, annotations or null,
  // sender's token or null = this process's, flag word, options or null,
  // error out) → success.
  std::function<bool(OrvaneEvent* event, const OVDesc* annotations, const audit_token_t* senderAuditToken,
                     uint32_t flags, KRTypeRef options, kr::Ref<const RZError>* error)>
      annotateAndSendWithOptions;
  // _QBGetDataForUserActivity: (activity) → its data, or null with the error.
  std::function<kr::Ref<KRDataRef>(KRTypeRef activity, kr::Ref<const RZError>* error)> dataForUserActivity;
  // The quarantine item block: (caller's token or null, quarantine item) →
  // adds "QBQItemSandboxExtensions" for the item's paths the caller may read.
  // Empty: adds nothing.
  std::function<void(const audit_token_t* callerToken, KRMutableDictionaryRef item)> addQuarantineItemSandboxExtensions;
  // restoreTALApplicationToForegroundStatusIfNecessary: (serial number) →
  // gives a running application back the type it was saved with. Empty:
  // does nothing.
  std::function<void(const QBLaunchPSN& psn)> restoreApplicationType;
  // _QBLaunch, the launch engine's door (Quaybell/launch/QBLaunch.h). Empty:
  // the engine itself.
  std::function<OSStatus(QBContext* context, QBBundleID bundleUnit, const FSNode* appNode, QBLaunchFlags launchFlags,
                         const _QBOpen2Options* options, int64_t asyncRefCon, KRArrayRef arguments,
                         const void* initialEvent, const void* annotations, KRArrayRef slices,
                         KRDictionaryRef environment, const audit_token_t* launcherAuditToken, QBLaunchPSN* outPSN,
                         kr::Ref<const RZError>* outError)>
      launch;
};

// The calls in force: the installed ones, with the absent answers in place of
// empty members.
const RoutingCalls& routingCalls();
// Installs calls (tests, and the request path once built). Not thread-safe
// against calls in flight: install before opening anything.
void setRoutingCalls(RoutingCalls calls);

}  // namespace Quaybell::Open
