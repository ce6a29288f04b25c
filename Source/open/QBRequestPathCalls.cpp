// The request path's operations as the open core reaches them: every
// process starts from these (routingCalls()), unless a test installs its
// own through setRoutingCalls.
#include "open/QBOpenRoutingCalls.h"

#include "Quaybell/base/QBErrors.h"
#include "open/QBHandlerSearch.h"
#include "open/QBOpenEnvironment.h"
#include "open/QBOpenRequestRouting.h"
#include "open/QBPasteboardFlavors.h"
#include "open/QBQuarantineMessages.h"
#include "open/QBRemoteOpenCallCalls.h"
#include "Quaybell/open/QBConflictResolution.h"
#include "open/QBReportingCalls.h"
#include "open/QBURLOverrideLookup.h"
#include "Quaybell/security/QBDownloadAssessment.h"

namespace Quaybell::Open {

void installRequestPathCalls(RoutingCalls& calls) {
  // The launch engine.
  calls.launch = &_QBLaunch;
  // Handler search.
  calls.findHandler = &_QBFindHandler;
  calls.addHandlerToOpenState = &_QBAddHandlerToOpenState;
  calls.tryUniversalLinkForURL = &_QBTryUniversalLinkForURL;
  calls.findRunningEquivalent = [](QBContext* context, QBBundleID bundle, QBRolesMask roles, QBBundleID* outBundle) {
    return _QBFindBundleForProcessWithSameCreatorOrBundleID(context, nullptr, nullptr, roles, bundle, outBundle);
  };
  calls.launcherNeedsErrorHandler = &_QBLauncherNeedsErrorHandler;
  // URL overrides rewrite a URL before its handler is looked for.
  calls.copyURLOverrideForURL = [](KRURLRef url) { return kr::adopt(_QBCopyURLOverrideForURL(url)); };
  // Quarantined items are judged by the download assessment.
  calls.nodeRiskLevel = [](QBContext* context, FSNode* node, FSNode* appNode, int64_t* level) {
    return _QBGetNodeRiskLevel(context, node, appNode, 0, level);
  };
  // Routing.
  calls.openStuffWithPreSanitizedURLs = &_QBOpenStuffWithPreSanitizedURLs;
  calls.openURLsWithRoleCommonLegacy = &_QBOpenURLsWithRole_CommonLegacy;
  calls.openApplicationCommon = &_QBOpenApplication_Common;
  // The application's node, and opening a pasteboard's contents.
  calls.createAppNode = &_QBCreateAppNode;
  calls.handlePasteboardItems = &_QBHandlePasteboardItems;
  // Environment filter and diagnostics.
  installParametersCalls(calls);
  // The remote open call, quarantine extensions, conflict resolution.
  installRemoteOpenCalls(calls);
  installQuarantineCalls(calls);
  installConflictResolutionCalls(calls);
  // Event stamping, error reporting, read-me, user activities and "optc".
  installReportingCalls(calls);
}

void completeRequestPathCalls(RoutingCalls& c) {
  if (!c.createAnnotations)
    c.createAnnotations = [](const OVKeyDesc*, const QBApplicationParameters_V1*, const audit_token_t*, OVDesc*,
                             kr::Ref<const RZError>*) { return true; };
  if (!c.remoteOpenCanInvokeLocally) c.remoteOpenCanInvokeLocally = [] { return true; };
  if (!c.remoteOpenCanInvokeRemotely) c.remoteOpenCanInvokeRemotely = [] { return false; };
  if (!c.remoteOpenCall)
    c.remoteOpenCall = [](const RoutingCalls::RemoteOpenRequest&, QBLaunchPSN*, KRURLRef*, uint8_t*,
                          kr::Ref<const RZError>* error) {
      if (error) _QBGetRZErrorFromOSStatus(kQBUnimplementedErr, error);
      return false;
    };
  if (!c.errorStatusIsDisplayedToUser) c.errorStatusIsDisplayedToUser = [](OSStatus, const RZError*) { return false; };
  if (!c.errorDictAddItem) c.errorDictAddItem = [](KRMutableDictionaryRef, const FSNode*, KRURLRef) {};
  if (!c.postOpenErrorIfPresentable)
    c.postOpenErrorIfPresentable = [](const audit_token_t*, KRURLRef, KRURLRef, const RZError*) {};
  if (!c.handlePasteboardItems)
    c.handlePasteboardItems = [](KRTypeRef, QBRolesMask, const OVKeyDesc*, const QBApplicationParameters_V1*,
                                 _QBOpen2Options*, uint32_t, QBLaunchPSN*, uint8_t*,
                                 kr::Ref<const RZError>* error) -> OSStatus {
      if (error) _QBGetRZErrorFromOSStatus(kQBUnimplementedErr, error);
      return kQBUnimplementedErr;
    };
  if (!c.generateAnnotations)
    c.generateAnnotations = [](const OrvaneEvent*, const audit_token_t*, OVDesc*) -> OSStatus { return kQBUnimplementedErr; };
  if (!c.mergeAnnotation) c.mergeAnnotation = [](OrvaneEvent*, const OVDesc*) -> OSStatus { return kQBUnimplementedErr; };
}

}  // namespace Quaybell::Open
