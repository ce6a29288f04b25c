// QBOpenRoutingCalls.h — what the open core calls of the request path's
// operations (handler search, routing, annotate-and-send, the "optc"
// handlers, user activities, reporting), as one table of calls.
//
// Every process starts from the request path's real operations
// (installRequestPathCalls); a member it leaves empty answers as an absent
// part: the "optc" security handler refuses every event (-10003), the
// "optc" event handler does nothing, annotate-and-send fails with -4 and
// sends nothing, no user activity has data, no quarantine item gains sandbox
// extensions and no application type is restored; launches go to the launch
// engine. Tests install small fakes (setRoutingCalls). The wiring check reads
// the members left empty (installedRoutingCalls).
#pragma once

#include "DWQ/DWQBase.h"
#include "OrvaneEvent/OV.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/open/QBOpen.h"

#include <functional>

class FSNode;
struct QBBinding;
struct QBContext;
struct QBOpenState;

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
  // The environment filter: whether the launcher may pass this entry, whose
  // name is not a never-permitted one (permissible: the launcher's list of
  // names, or null). Absent: no entry passes.
  std::function<bool(KRTypeRef name, KRTypeRef value, const _QBLauncherOptions* launcherOptions, KRSetRef permissible)>
      environmentEntryPermitted;
  // _QBOpenStuffWithPreSanitizedURLs: the cleaned request, carried out
  // locally or through the UI agent. Absent: fails with -4.
  std::function<bool(KRArrayRef items, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                     const QBApplicationParameters_V1* appParams, _QBOpen2Options* options, QBLaunchPSN* outPSNs,
                     int64_t psnCount, KRURLRef* outAppURL, uint8_t* outAppWasLaunched,
                     kr::Ref<const RZError>* error)>
      openStuffWithPreSanitizedURLs;
  // _QBOpenURLsWithRole_CommonLegacy: the open path without options, as a
  // status. Absent: -4.
  std::function<OSStatus(KRArrayRef items, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                         const QBApplicationParameters_V1* appParams, QBLaunchPSN* outPSNs, int64_t psnCount,
                         KRURLRef* outAppURL)>
      openURLsWithRoleCommonLegacy;
  // _QBOpenApplication_Common: the application alone. Absent: -4.
  std::function<OSStatus(const QBApplicationParameters_V1* appParams, const OVKeyDesc* aeParam, QBLaunchPSN* outPSN,
                         KRURLRef* outAppURL)>
      openApplicationCommon;

  // The open-state operations of the local open. Absent answers in brackets.
  // _QBCreateAppNode: the node of the application the parameters name, none
  // when they name none [fails with -4 when they name one].
  std::function<bool(const QBApplicationParameters_V1* appParams, kr::Ref<FSNode>* outNode,
                     kr::Ref<const RZError>* error)>
      createAppNode;
  // _QBFindBundleForProcessWithSameCreatorOrBundleID: 0 with a running
  // equivalent's unit [none: -10814].
  std::function<OSStatus(QBContext* context, QBBundleID bundle, QBRolesMask roles, QBBundleID* outBundle)>
      findRunningEquivalent;
  // _QBTryUniversalLinkForURL [finds no link].
  std::function<void(QBOpenState* state, KRURLRef url)> tryUniversalLinkForURL;
  // _QBCopyURLOverrideForURL: the override or the URL itself [the URL].
  std::function<kr::Ref<KRURLRef>(KRURLRef url)> copyURLOverrideForURL;
  // _QBGetGenericReadMeNodeForBundle [the node itself].
  std::function<kr::Ref<FSNode>(QBContext* context, FSNode* node, QBBundleID bundle, const QBBundleData* data,
                                kr::Ref<const RZError>* error)>
      genericReadMeNodeForBundle;
  // _QBAddHandlerToOpenState and _QBFindHandler [-4].
  std::function<OSStatus(QBOpenState* state, KRIndex index, bool isApplication, FSNode* node,
                         const QBBinding& binding)>
      addHandlerToOpenState;
  std::function<OSStatus(QBOpenState* state, KRIndex index)> findHandler;
  // _QBLauncherNeedsErrorHandler [true but for -10699].
  std::function<bool(OSStatus status)> launcherNeedsErrorHandler;
  // _QBResolveDocumentConflictsCopyingAdditionalNodes, then the conflict
  // block over what it gives [0].
  std::function<OSStatus(QBOpenState* state, KRArrayRef nodes)> resolveDocumentConflicts;
  // _OVCanSandboxedApplicationSendOrvaneEvent [-4].
  std::function<OSStatus(const OrvaneEvent* event, bool* maySend, bool* mustCheckTargets)>
      canSandboxedApplicationSendEvent;
  // The target check of one descriptor for a bundle [-10820].
  std::function<OSStatus(QBOpenState* state, QBBundleID bundle, const OVDesc* item)> targetCheck;
  // _QBCreateErrorDict [none] and _QBErrorDictPost [nothing].
  std::function<kr::Ref<KRMutableDictionaryRef>(QBContext* context, OSStatus status, OVEventID eventID,
                                                const FSNode* appNode, QBBundleID bundle)>
      createErrorDict;
  std::function<void(const audit_token_t* token, KRDictionaryRef errorDict)> errorDictPost;
  // _QBOpen2SetDiagnostics [nothing].
  std::function<void(int kind, KRTypeRef value)> open2SetDiagnostics;
  // Appends to the diagnostics array of a kind, in one step [nothing].
  std::function<void(int kind, KRTypeRef value)> open2AppendDiagnostics;

  // The routing's neighbours. Absent answers in brackets.
  // _QBCreateAnnotations: (event parameter, parameters, launcher's token,
  // annotations to fill, error out) → success [leaves the 'null'
  // descriptor, succeeds].
  std::function<bool(const OVKeyDesc* aeParam, const QBApplicationParameters_V1* appParams,
                     const audit_token_t* launcherAuditToken, OVDesc* annotations, kr::Ref<const RZError>* error)>
      createAnnotations;
  // _QBRemoteOpenCall's class tests canInvokeLocally [true] and
  // canInvokeRemotely [false: no agent].
  std::function<bool()> remoteOpenCanInvokeLocally;
  std::function<bool()> remoteOpenCanInvokeRemotely;
  // One remote open call: the request's inputs set in the routing's order,
  // invoked on `connection` (null: the call's default connection); on
  // success the outputs (serial numbers up to psnCount, the application URL
  // owned by the caller, the launched flag) where given [fails with -4].
  struct RemoteOpenRequest {
    dwq_connection_t connection = nullptr;
    KRArrayRef items = nullptr;
    QBRolesMask roleMask = 0;
    const OVKeyDesc* aeParam = nullptr;
    const QBApplicationParameters_V1* appParams = nullptr;
    bool inheritEnvironment = false;
    const OVDesc* annotations = nullptr;
    _QBOpen2Options* options = nullptr;
    int64_t psnCount = 0;
    _QBLauncherOptions* launcherOptions = nullptr;
  };
  std::function<bool(const RemoteOpenRequest& request, QBLaunchPSN* outPSNs, KRURLRef* outAppURL,
                     uint8_t* outAppWasLaunched, kr::Ref<const RZError>* error)>
      remoteOpenCall;
  // _QBErrorStatusIsDisplayedToUser [false: nothing is collected for the
  // user] and _QBErrorDictAddDocument / _QBErrorDictAddURL (a document
  // node, else the URL) [adds nothing].
  std::function<bool(OSStatus status, const RZError* error)> errorStatusIsDisplayedToUser;
  std::function<void(KRMutableDictionaryRef errorDict, const FSNode* document, KRURLRef url)> errorDictAddItem;
  // _QBPostOpenErrorIfPresentable: (token, application URL, document URL,
  // error) [shows nothing].
  std::function<void(const audit_token_t* token, KRURLRef applicationURL, KRURLRef documentURL, const RZError* error)>
      postOpenErrorIfPresentable;
  // _QBHandlePasteboardItems: (pasteboard, roles, event parameter,
  // parameters, options, pasteboard option, serial number out, launched
  // out, error out) → status [-4].
  std::function<OSStatus(KRTypeRef pasteboard, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                         const QBApplicationParameters_V1* appParams, _QBOpen2Options* options,
                         uint32_t pasteboardOption, QBLaunchPSN* outPSN, uint8_t* outAppWasLaunched,
                         kr::Ref<const RZError>* error)>
      handlePasteboardItems;
  // The event library's annotation of an event's file items for a token
  // (flag false) and its merge into an event, as event sending finds them
  // [-4: no annotations].
  std::function<OSStatus(const OrvaneEvent* event, const audit_token_t* token, OVDesc* outAnnotation)>
      generateAnnotations;
  std::function<OSStatus(OrvaneEvent* event, const OVDesc* annotation)> mergeAnnotation;

  // What opening items with their handler calls; absent answers in brackets.
  // _QBCreateURLOpenEvent: (URL, serial number or null, state, event out,
  // error out) → success [fails with -4].
  std::function<bool(KRURLRef url, const QBLaunchPSN* psn, QBOpenState* state, OVDesc* outEvent,
                     kr::Ref<const RZError>* error)>
      createURLOpenEvent;
  // The quarantine message setters: each gives the item back, made when null
  // [the item, made when null, unchanged].
  std::function<kr::Ref<KRMutableDictionaryRef>(KRMutableDictionaryRef item, KRStringRef category)>
      quarantineMsgSetRiskCategory;
  std::function<kr::Ref<KRMutableDictionaryRef>(KRMutableDictionaryRef item, bool allowUnsigned,
                                                KRTypeRef authorization)>
      quarantineMsgSetAllowUnsigned;
  std::function<kr::Ref<KRMutableDictionaryRef>(KRMutableDictionaryRef item, OVEventID eventID, KRArrayRef paths)>
      quarantineMsgSetItemPathArray;
  // _QBAddNodesToRecentsAfterOpening [records nothing].
  std::function<void(KRArrayRef nodes)> addNodesToRecentsAfterOpening;
  // _QBGetNodeRiskLevel [the download assessment's].
  std::function<OSStatus(QBContext* context, FSNode* node, FSNode* appNode, int64_t* outLevel)> nodeRiskLevel;
};

// The calls in force: the installed ones, with the absent answers in place of
// empty members.
const RoutingCalls& routingCalls();
// Fills the empty open-state members with their absent answers.
void completeOpenStateCalls(RoutingCalls& calls);
// Fills the empty members of opening items with their handler.
void completeHandlerOpenCalls(RoutingCalls& calls);
// Installs calls (tests). Not thread-safe against calls in flight: install
// before opening anything.
void setRoutingCalls(RoutingCalls calls);
// The calls as installed, with their empty members still empty.
const RoutingCalls& installedRoutingCalls();
// Fills the members with the request path's real operations; a process's
// calls start from these (QBRequestPathCalls.cpp).
void installRequestPathCalls(RoutingCalls& calls);
// Fills the empty routing-neighbour members with their absent answers.
void completeRequestPathCalls(RoutingCalls& calls);

}  // namespace Quaybell::Open
