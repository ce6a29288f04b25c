// The local open call: one open or launch request carried out in the
// calling process, on one QBOpenState, from the checks of what the
// requesting process may pass to the error report of what failed.
#include "open/QBOpenStuffCallLocal.h"

#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "filesystem/FSNodeSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/open/QBOVSupport.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "binding/BindingLookupFunctions.h"
#include "launch/QBLaunchSideFunctions.h"
#include "open/QBOpenItems.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOrvaneEventsLibrary.h"
#include "Quaybell/base/QBEntitlementNames.h"

const KRStringRef kQBCanOpenUserActivityEntitlement = kr::constantString(Quaybell::entitlement::kCanOpenUserActivity);
const KRStringRef kQBAllowOpenWithAnyHandlerEntitlement =
    kr::constantString(Quaybell::entitlement::kAllowOpenWithAnyHandler);
const KRStringRef kQBCanRegisterApplicationAsTrustedEntitlement =
    kr::constantString(Quaybell::entitlement::kCanRegisterApplicationAsTrusted);

namespace Quaybell::Open {

void completeOpenStateCalls(RoutingCalls& c) {
  if (!c.createAppNode)
    c.createAppNode = [](const QBApplicationParameters_V1* p, kr::Ref<FSNode>* outNode,
                         kr::Ref<const RZError>* error) {
      if (outNode) *outNode = nullptr;
      const bool names = p && (p->application || (p->version >= 1 && (p->applicationURL || p->applicationPSN)));
      if (names && error) _QBGetRZErrorFromOSStatus(kQBUnimplementedErr, error);
      return !names;
    };
  if (!c.findRunningEquivalent)
    c.findRunningEquivalent = [](QBContext*, QBBundleID, QBRolesMask, QBBundleID*) -> OSStatus { return kQBApplicationNotFoundErr; };
  if (!c.tryUniversalLinkForURL) c.tryUniversalLinkForURL = [](QBOpenState*, KRURLRef) {};
  if (!c.copyURLOverrideForURL) c.copyURLOverrideForURL = [](KRURLRef url) { return kr::Ref<KRURLRef>(url); };
  if (!c.genericReadMeNodeForBundle)
    c.genericReadMeNodeForBundle = [](QBContext*, FSNode* node, QBBundleID, const QBBundleData*,
                                      kr::Ref<const RZError>*) { return kr::Ref<FSNode>(node); };
  if (!c.addHandlerToOpenState)
    c.addHandlerToOpenState = [](QBOpenState*, KRIndex, bool, FSNode*, const QBBinding&) -> OSStatus { return kQBUnimplementedErr; };
  if (!c.findHandler) c.findHandler = [](QBOpenState*, KRIndex) -> OSStatus { return kQBUnimplementedErr; };
  if (!c.launcherNeedsErrorHandler) c.launcherNeedsErrorHandler = [](OSStatus status) { return status != kQBBeingUpdatedErr; };
  if (!c.resolveDocumentConflicts) c.resolveDocumentConflicts = [](QBOpenState*, KRArrayRef) -> OSStatus { return 0; };
  if (!c.canSandboxedApplicationSendEvent)
    c.canSandboxedApplicationSendEvent = [](const OrvaneEvent*, bool*, bool*) -> OSStatus { return kQBUnimplementedErr; };
  if (!c.targetCheck) c.targetCheck = [](QBOpenState*, QBBundleID, const OVDesc*) -> OSStatus { return kQBNoApplicationForItemErr; };
  if (!c.createErrorDict)
    c.createErrorDict = [](QBContext*, OSStatus, OVEventID, const FSNode*, QBBundleID) {
      return kr::Ref<KRMutableDictionaryRef>();
    };
  if (!c.errorDictPost) c.errorDictPost = [](const audit_token_t*, KRDictionaryRef) {};
  if (!c.open2SetDiagnostics) c.open2SetDiagnostics = [](int, KRTypeRef) {};
  if (!c.open2AppendDiagnostics) c.open2AppendDiagnostics = [](int, KRTypeRef) {};
}

}  // namespace Quaybell::Open

namespace {

using namespace Quaybell::Open;

const Log::Handle& log() { return *_QBOpenLog(); }

constexpr OVEventClass kCoreEventClass = OV_FOURCC('a', 'e', 'v', 't');
constexpr OVEventID kOPTCEventID = OV_FOURCC('o', 'p', 't', 'c');
constexpr OVEventID kOpenDocumentsID = OV_FOURCC('o', 'd', 'o', 'c');
constexpr OVEventID kPrintDocumentsID = OV_FOURCC('p', 'd', 'o', 'c');
constexpr OVEventID kGetURLID = OV_FOURCC('G', 'U', 'R', 'L');
constexpr QBBundleClass kApplicationClass = 2;
// A document whose claim carries this flag is left out of the conflict step.
constexpr QBClaimFlags kResolvesConflictsClaimFlag = 0x200;

// The denial messages of the initial-event check.
constexpr const char* kDenialPrefix = "OPEN: initial event check:";

bool isFileURLValue(KRURLRef url) { return url && Quaybell::fsnode::isFileURL(url); }

// Gives a borrowed node, or null for a missing array, an index past the end, or the null object
// that marks an item without a node. Negative indices are not checked.
FSNode* nodeAt(KRArrayRef nodes, KRIndex i) {
  if (!nodes || i >= KRArrayGetCount(nodes)) return nullptr;
  const void* v = KRArrayGetValueAtIndex(nodes, i);
  return v == kKRNull ? nullptr : const_cast<FSNode*>(rz::cast<FSNode>(static_cast<const kr::Object*>(v)));
}

KRURLRef urlAt(KRArrayRef urls, KRIndex i) {
  return urls && i < KRArrayGetCount(urls) ? static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, i)) : nullptr;
}

void fail(QBOpenState& openState, OSStatus status, const char* function) {
  openState.status = status;
  openState.error = nullptr;
  _QBGetRZErrorFromOSStatusImpl(status, &openState.error, function, __LINE__);
}

kr::Ref<KRMutableArrayRef> mutableArray(KRIndex capacity) {
  return kr::adopt(KRArrayCreateMutable(nullptr, capacity, &kKRTypeArrayCallBacks));
}

// Each URL as a node (none for a URL that is not a file URL).
QB_NODISCARD OSStatus makeNodes(QBOpenState& openState, KRArrayRef urls) {
  if (!urls) return 0;
  const KRIndex count = KRArrayGetCount(urls);
  openState.nodes = mutableArray(count);
  openState.urls = mutableArray(count);
  if (!openState.nodes || !openState.urls) return kQBOutOfMemoryErr;
  const FSNodeFlags flags = kFSNodeFlagResolve | kFSNodeFlagCanonicalPath |
                            ((openState.appParams.flags & kQBLaunchAllowLoginUI) ? FSNodeFlags(kFSNodeFlagResolveAllowsUI)
                                                                                 : FSNodeFlags(0));
  for (KRIndex i = 0; i < count; ++i) {
    const auto url = static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, i));
    if (!isFileURLValue(url)) {
      KRArrayAppendValue(openState.nodes.get(), kKRNull);
      KRArrayAppendValue(openState.urls.get(), url);
      continue;
    }
    kr::Ref<const RZError> error;
    const kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(url, flags, &error);
    if (!node) {
      const OSStatus status = error ? _QBGetOSStatusFromRZError(error.get()) : 0;
      if (status != 0) {
        openState.error = error;
        return status;
      }
      continue;  // dropped from both arrays
    }
    KRArrayAppendValue(openState.nodes.get(), node.get());
    KRArrayAppendValue(openState.urls.get(), node->URL());
  }
  return 0;
}

// The application the request names, registered.
QB_NODISCARD OSStatus copyApplicationNode(QBOpenState& openState) {
  const RoutingCalls& calls = routingCalls();
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node;
  if (!calls.createAppNode(&openState.appParams, &node, &error)) {
    openState.error = error;
    return error ? _QBGetOSStatusFromRZError(error.get()) : kQBApplicationNotFoundErr;
  }
  if (!node) return 0;
  openState.appNode = node;
  uint32_t options = 0xe000002;
  if (openState.launcherInSandbox) {
    const std::optional<audit_token_t> token = openState.launcherOptions->launcherAuditToken();
    options = 0xe000000;
    if (token && _QBCheckEntitlementForAuditToken(&*token, kQBCanRegisterApplicationAsTrustedEntitlement)) options |= 2;
  }
  const OSStatus registered =
      _QBFindOrRegisterBundleNode(&openState.context, openState.appNode.get(), nullptr, options, nullptr,
                                  &openState.appBundleID, nullptr);
  if (registered == 0) return 0;
  if (registered == kQBFoundEnclosingBundleErr) {
    kr::Ref<FSNode> bundle;
    const OSStatus copied = _QBBundleCopyNode(openState.context.db.get(), openState.appBundleID, 0, false, &bundle);
    if (copied != 0) return copied;
    openState.appNode = bundle;
    return 0;
  }
  if (openState.appNode->isDirectory()) {
    QB_LOG_ERROR(log(),
                 "%{public}s: Returning kQBNoExecutableErr because node is a directory but we failed to register with "
                 "error %li",
                 "OSStatus _QBCopyApplicationNodeFromOpenState(QBOpenState *)", long(registered));
    return kQBNoExecutableErr;
  }
  return 0;
}

// A running equivalent of the named application, when preferred.
void substituteRunningEquivalent(QBOpenState& openState) {
  if (!openState.appBundleID || (openState.urls && KRArrayGetCount(openState.urls.get()) > 0) || !openState.options ||
      openState.options->preferRunningInstance() != 1)
    return;
  QB_LOG_INFO(log(), "Checking with RQE to see if bundle 0x%llx has a running equivalent",
              (unsigned long long)openState.appBundleID);
  QBBundleID other = 0;
  if (routingCalls().findRunningEquivalent(&openState.context, openState.appBundleID, openState.roleMask, &other) != 0 ||
      !other ||
      other == openState.appBundleID)
    return;
  kr::Ref<FSNode> node;
  const OSStatus copied = _QBBundleCopyNode(openState.context.db.get(), other, 0, true, &node);
  if (copied != 0 || !node) {
    QB_LOG_ERROR(log(), "Failed to find node for running bundle 0x%llx: %li", (unsigned long long)other, long(copied));
    return;
  }
  QB_LOG_INFO(log(), "Substituting running bundle 0x%llx in place of requested bundle 0x%llx",
              (unsigned long long)other, (unsigned long long)openState.appBundleID);
  openState.appNode = node;
  openState.appBundleID = other;
}

// The named application is not also opened as a document.
void removeApplicationFromItems(QBOpenState& openState) {
  if (!openState.appNode) {
    openState.roleMask &= _kQBOpenRoleMask;
    return;
  }
  if (!openState.nodes) return;
  for (KRIndex i = KRArrayGetCount(openState.nodes.get()) - 1; i >= 0; --i) {
    FSNode* node = nodeAt(openState.nodes.get(), i);
    if (node && (node == openState.appNode.get() || node->equals(*openState.appNode))) {
      QB_LOG_DEBUG(log(),
                   "OPEN: Removing app %{private}@ from os.nodes at index %{public}ld because it matches launching app.",
                   node, long(i));
      KRArrayRemoveValueAtIndex(openState.nodes.get(), i);
      KRArrayRemoveValueAtIndex(openState.urls.get(), i);
    }
  }
}

// Internet-location files open the URL they hold.
QB_NODISCARD OSStatus fixupInternetLocatorNodes(QBOpenState& openState) {
  if (!openState.nodes) {
    QB_LOG_DEBUG(log(), "Skipping Internet Locator file resolution because the caller did not specify any files to open");
    return 0;
  }
  const KRIndex n = KRArrayGetCount(openState.nodes.get());
  for (KRIndex i = 0; i < n; ++i) {
    FSNode* node = nodeAt(openState.nodes.get(), i);
    if (!node) continue;
    kr::Ref<const RZError> error;
    const kr::Ref<KRURLRef> inside = node->URLFromInternetLocatorFileWithError(&error);
    if (!inside) {
      if (node->isInternetLocatorFile()) return kQBMalformedLocErr;
      continue;
    }
    if (isFileURLValue(inside.get())) {
      QB_LOG_ERROR(log(), "Unexpected file URL %{private}@ in Internet Locator file %{private}@, returning kQBMalformedLocErr",
                   inside.get(), node);
      return kQBMalformedLocErr;
    }
    if (openState.appBundleID &&
        !_QBCanBundleHandleURL(&openState.context, openState.appBundleID, inside.get(), openState.roleMask)) {
      if (n == 1) {
        routingCalls().tryUniversalLinkForURL(&openState, inside.get());
        if (openState.appLink) KRArraySetValueAtIndex(openState.nodes.get(), i, kKRNull);
      }
      continue;
    }
    KRArraySetValueAtIndex(openState.urls.get(), i, inside.get());
    KRArraySetValueAtIndex(openState.nodes.get(), i, kKRNull);
  }
  return 0;
}

// URL overrides.
void applyURLOverrides(QBOpenState& openState) {
  if (openState.appParams.flags & kQBLaunchNoURLOverrides) {
    QB_LOG_DEBUG(log(), "Skipping URL overrides for %{private}@ because kQBLaunchNoURLOverrides was specified",
                 openState.urls.get());
    return;
  }
  if (!openState.urls || KRArrayGetCount(openState.urls.get()) == 0) {
    QB_LOG_DEBUG(log(), "Skipping URL overrides because the caller did not specify any URLs to open");
    return;
  }
  for (KRIndex i = 0; i < KRArrayGetCount(openState.urls.get()); ++i) {
    const KRURLRef url = urlAt(openState.urls.get(), i);
    const kr::Ref<KRURLRef> override = routingCalls().copyURLOverrideForURL(url);
    if (!override || KREqual(override.get(), url)) continue;
    if (openState.appBundleID &&
        !_QBCanBundleHandleURL(&openState.context, openState.appBundleID, override.get(), openState.roleMask))
      continue;
    if (isFileURLValue(override.get())) {
      QB_LOG_ERROR(log(), "Unexpected file URL %{private}@ in URL override of %{private}@, skipping", override.get(),
                   url);
      continue;
    }
    KRArraySetValueAtIndex(openState.urls.get(), i, override.get());
    KRArraySetValueAtIndex(openState.nodes.get(), i, kKRNull);
  }
}

// Bundles passed as documents, and read-me bundles.
QB_NODISCARD OSStatus fixupBundleNodes(QBOpenState& openState) {
  if (!openState.nodes) {
    QB_LOG_DEBUG(log(),
                 "Skipping bundle node registration and generic readme fixups because the caller did not specify any "
                 "files to open");
    return 0;
  }
  uint32_t base = 0xa000002;
  if (openState.launcherInSandbox) {
    const std::optional<audit_token_t> token = openState.launcherOptions->launcherAuditToken();
    if (!token || !_QBCheckEntitlementForAuditToken(&*token, kQBCanRegisterApplicationAsTrustedEntitlement)) {
      base = 0xa000000;
      QB_LOG_DEBUG(log(),
                   "Calling process %{public}d is sandboxed and unentitled: will not automatically trust any apps it "
                   "wants to launch",
                   openState.launcherOptions->launcherPID());
    }
  }
  OSStatus status = 0;
  for (KRIndex i = 0; status == 0 && i < KRArrayGetCount(openState.nodes.get()); ++i) {
    FSNode* node = nodeAt(openState.nodes.get(), i);
    if (!node) continue;
    const QBBundleClass bundleClass = _QBGetBundleClassForNode(&openState.context, node);
    const uint32_t options = base | (bundleClass == kApplicationClass ? 0x4000000u : 0u);
    QBBundleID unit = 0;
    const QBBundleData* data = nullptr;
    const OSStatus found = _QBFindOrRegisterBundleNode(&openState.context, node, &bundleClass, options, nullptr, &unit, &data);
    if (found == kQBFoundEnclosingBundleErr) {
      kr::Ref<FSNode> bundle;
      status = _QBBundleCopyNode(openState.context.db.get(), unit, 0, false, &bundle);
      if (status == 0 && bundle) {
        QB_LOG_DEBUG(log(), "Was passed the executable of an application bundle at %{private}@; substituting bundle %{private}@",
                     node, bundle.get());
        KRArraySetValueAtIndex(openState.nodes.get(), i, bundle.get());
        KRArraySetValueAtIndex(openState.urls.get(), i, bundle->URL());
        node = bundle.get();
      }
    } else if (found != 0) {
      continue;
    }
    if (status != 0 || !data) continue;
    kr::Ref<const RZError> error;
    const kr::Ref<FSNode> standIn = routingCalls().genericReadMeNodeForBundle(&openState.context, node, unit, data, &error);
    if (!standIn) {
      QB_LOG_ERROR(log(), "Error when fixing up possible generic readme %{private}@: %{public}@", node, error.get());
      openState.error = error;
      status = error ? _QBGetOSStatusFromRZError(error.get()) : kQBApplicationNotFoundErr;
    } else if (standIn.get() != node) {
      QB_LOG_DEBUG(log(), "Document %{private}@ was a generic readme; substituting localized node %{private}@", node,
                   standIn.get());
      KRArraySetValueAtIndex(openState.nodes.get(), i, standIn.get());
      KRArraySetValueAtIndex(openState.urls.get(), i, standIn->URL());
    } else {
      QB_LOG_DEBUG(log(), "Left document %{private}@ alone because it is not a generic readme", node);
    }
  }
  return status;
}

// A handler for every item.
QB_NODISCARD OSStatus findHandlers(QBOpenState& openState) {
  openState.handlers = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, nullptr, &kKRTypeDictionaryValueCallBacks));
  openState.handlerAppNodes = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, nullptr, &kKRTypeDictionaryValueCallBacks));
  if (!openState.handlers || !openState.handlerAppNodes) return kQBOutOfMemoryErr;
  const RoutingCalls& calls = routingCalls();
  const KRIndex count = openState.nodes  ? KRArrayGetCount(openState.nodes.get())
                        : openState.urls ? KRArrayGetCount(openState.urls.get())
                                         : 0;
  const KRIndex urlCount = openState.urls ? KRArrayGetCount(openState.urls.get()) : 0;
  KRURLRef candidate = urlCount == 1 ? urlAt(openState.urls.get(), 0) : nullptr;
  if (candidate) QB_LOG_DEBUG(log(), "Trying to open %{private}@ as a universal link", candidate);
  if (!(openState.appParams.flags & kQBLaunchNoURLOverrides)) calls.tryUniversalLinkForURL(&openState, candidate);

  if (openState.appLink) {
    if (openState.appBundleID) {
      const QBBinding binding{openState.appBundleID, _QBBundleGet(openState.context.db.get(), openState.appBundleID)};
      return calls.addHandlerToOpenState(&openState, 0, false, openState.appLinkNode.get(), binding);
    }
    return calls.findHandler(&openState, 0);
  }
  if (openState.options && openState.options->requiresUniversalLinks()) {
    QB_LOG_ERROR(log(), "LAUNCH: Launch failure because .requiresUniversalLinks is true but the launch isn't a link.");
    openState.error = nullptr;
    _QBGetRZErrorFromOSStatusImpl(kQBApplicationNotFoundErr, &openState.error, "_QBFindHandlers", __LINE__);
    return kQBApplicationNotFoundErr;
  }
  if (count == 0) {
    if (!openState.appNode) return 0;
    const QBBinding binding{openState.appBundleID, _QBBundleGet(openState.context.db.get(), openState.appBundleID)};
    return calls.addHandlerToOpenState(&openState, -1, true, openState.appNode.get(), binding);
  }
  const bool hadErrorDict = openState.errorDict != nullptr;
  KRIndex failures = 0;
  OSStatus first = 0;
  for (KRIndex i = 0; i < count; ++i) {
    const OSStatus status = calls.findHandler(&openState, i);
    if (status == kQBNoApplicationForItemErr) return status;
    if (status != 0 && failures++ == 0) first = status;
  }
  if (failures == 0) return 0;
  const bool needsUI = calls.launcherNeedsErrorHandler(first);
  if (!hadErrorDict && (failures < count || !needsUI)) openState.errorDict = nullptr;
  if (failures < count) return needsUI ? 0 : first;
  return first;
}

// Document version conflicts.
QB_NODISCARD OSStatus resolveDocumentConflicts(QBOpenState& openState) {
  if (!openState.nodes || !(openState.appParams.flags & kQBLaunchAllowConflictResolutionUI)) return 0;
  const kr::Ref<KRMutableArrayRef> keys = mutableArray(0);
  for (const auto& [node, binding] : openState.itemBindings)
    if (!binding.claimData || !(binding.claimData->flags & kResolvesConflictsClaimFlag))
      KRArrayAppendValue(keys.get(), node);
  return routingCalls().resolveDocumentConflicts(&openState, keys.get());
}

// May a sandboxed caller send its initial event to the handlers?
QB_NODISCARD OSStatus checkInitialEvent(QBOpenState& openState, kr::Ref<const RZError>* outError) {
  const OrvaneEvent* event = openState.appParams.initialEvent;
  const pid_t pid = openState.launcherOptions->launcherPID();
  OVEventClass eventClass = 0;
  OVEventID eventID = 0;
  const bool known = _QBGetOrvaneEventClassAndID(event, &eventClass, &eventID);
  const RoutingCalls& calls = routingCalls();
  auto refuse = [&](OSStatus status) {
    _QBGetRZErrorFromOSStatus(status, outError);
    return status;
  };
  if (known && eventClass == kCoreEventClass && eventID == kOPTCEventID) {
    const std::optional<audit_token_t> token = openState.launcherOptions->launcherAuditToken();
    if (token && _QBCheckEntitlementForAuditToken(&*token, kQBCanOpenUserActivityEntitlement)) {
      QB_LOG_DEBUG(log(), "Process %{public}d will send an 'optc' Orvane Event (%08x/%08x).", pid, eventClass, eventID);
      return 0;
    }
    QB_LOG_DEFAULT(log(),
                   "Process %{public}d tried to send an 'optc' Orvane Event (%08x/%08x). An entitlement is required to "
                   "send this event from the sandbox.",
                   pid, eventClass, eventID);
    return refuse(kQBPermissionErr);
  }
  bool maySend = false, mustCheck = false;
  const OSStatus tested = calls.canSandboxedApplicationSendEvent(event, &maySend, &mustCheck);
  if (tested == 0 && !maySend) {
    // An event the sandbox does not let the caller send is refused outright.
    QB_LOG_DEFAULT(log(),
                   "Process %{public}d tried to send an Orvane Event (%08x/%08x) that cannot be sent from the sandbox. "
                   "It may be blocked by the target process.",
                   pid, eventClass, eventID);
    return refuse(kQBPermissionErr);
  }
  // A test that failed or is missing cannot vouch for the event: its
  // targets are checked as if the test had asked for that.
  if (tested == 0 && !mustCheck) return 0;
  OSStatus result = 0;
  KRDictionaryApplyBlock(openState.handlers.get(), [&](const void* key, const void*) {
    const auto bundle = QBBundleID(uintptr_t(key));
    if (!known) {
      QB_LOG_ERROR(log(), "%s denying launch of application %lli by process %lli because orvane event class/id are unknown",
                   kDenialPrefix, (long long)bundle, (long long)pid);
      result = kQBUnknownError;
      return false;
    }
    if (eventClass != kCoreEventClass && !(eventClass == kGetURLID && eventID == kGetURLID)) return true;
    if (eventClass == kCoreEventClass && eventID != kOpenDocumentsID && eventID != kPrintDocumentsID) return true;
    OVDesc list{kOVTypeNull, nullptr};
    const OSStatus got = OVGetParamDesc(event, kOVKeyDirectObject, kOVTypeList, &list);
    if (got != 0) {
      QB_LOG_ERROR(log(),
                   "%s denying launch of application %lli by process %lli because orvane event direct object could not "
                   "be coerced for inspection",
                   kDenialPrefix, (long long)bundle, (long long)pid);
      result = got;
      return false;
    }
    const OSStatus examined = _QBEnumerateOVDescList(&list, kOVTypeWildCard, [&](const OVDesc* item, long) {
      return calls.targetCheck(&openState, bundle, item);
    });
    (void)OVDisposeDesc(&list);
    if (examined != 0) {
      QB_LOG_ERROR(log(),
                   "%s denying launch of application %lli by process %lli because orvane event examination gave error "
                   "code %lli",
                   kDenialPrefix, (long long)bundle, (long long)pid, (long long)examined);
      result = examined;
      return false;
    }
    return true;
  });
  if (result != 0) return refuse(result);
  return 0;
}

// Logs the request's target, items, launcher, roles, flags and initial event.
void logRequest(const QBOpenState& openState, KRArrayRef urls, const QBApplicationParameters_V1* p) {
  const char* target = "-";
  kr::Ref<KRStringRef> absolute;
  if (p && p->version >= 1 && p->applicationURL) {
    absolute = kr::Ref<KRStringRef>(KRURLGetString(p->applicationURL));
  } else if (p && p->application) {
    target = "(FSRef)";
  }
  char codes[16] = "-";
  OVEventClass evcl = 0;
  OVEventID evid = 0;
  if (p && p->initialEvent && _QBGetOrvaneEventClassAndID(p->initialEvent, &evcl, &evid))
    snprintf(codes, sizeof codes, "%c%c%c%c/%c%c%c%c", char(evcl >> 24), char(evcl >> 16), char(evcl >> 8), char(evcl),
             char(evid >> 24), char(evid >> 16), char(evid >> 8), char(evid));
  QB_LOG_INFO(log(), "LAUNCH: Opening %{private}s with %ld items on behalf of %{public}d role=%{public}x flags=%{public}x %{public}s",
              absolute ? std::string(kr::utf8(absolute.get())).c_str() : target,
              urls ? long(KRArrayGetCount(urls)) : -1L, openState.launcherOptions ? openState.launcherOptions->launcherPID() : -1,
              unsigned(openState.roleMask), p ? unsigned(p->flags) : 1u, codes);
}

// The caller's event parameter, annotations and launch parameters, kept in
// the open's state with the environment sanitized and the arguments
// filtered for the launcher; the launch flags normalized.
void takeLaunchParameters(QBOpenState& openState, const OVKeyDesc* aeParam, const QBApplicationParameters_V1* appParams,
                          const OVDesc* annotations, _QBLauncherOptions* launcherOptions) {
  openState.status = kQBParamErr;
  openState.aeParam = aeParam;
  openState.annotations = annotations;
  QBApplicationParameters_V1& kept = openState.appParams;
  if (appParams) {
    kept.flags = appParams->flags;
    kept.application = appParams->application;
    kept.asyncLaunchRefCon = appParams->asyncLaunchRefCon;
    openState.callerEnvironment = kr::Ref<KRDictionaryRef>(appParams->environment);
    openState.sanitizedEnvironment = kr::adopt(copySanitizedEnvironment(appParams->environment, launcherOptions));
    openState.filteredArguments = kr::adopt(copyFilteredArguments(appParams->args, launcherOptions));
    kept.initialEvent = appParams->initialEvent;
    if (appParams->version >= 1) {
      openState.retainedArchitectures = kr::Ref<KRArrayRef>(appParams->architectures);
      openState.retainedApplicationURL = kr::Ref<KRURLRef>(appParams->applicationURL);
      kept.applicationPSN = appParams->applicationPSN;
    }
  } else {
    kept.flags = kQBLaunchFlagDefaultBehavior;
  }
  kept.environment = openState.sanitizedEnvironment.get();
  kept.args = openState.filteredArguments.get();
  kept.architectures = openState.retainedArchitectures.get();
  kept.applicationURL = openState.retainedApplicationURL.get();
  kept.version = 1;
  kept.flags = normalizedOpenFlags(kept.flags);
}

// A copy of the open options: the diagnostics get the arguments,
// environment, roles and flags when asked to capture them, and a launcher
// not allowed to set the launched application's standard streams loses
// those paths.
void takeOpenOptions(QBOpenState& openState, _QBOpen2Options* options, _QBLauncherOptions* launcherOptions) {
  if (!options) return;
  const RoutingCalls& calls = routingCalls();
  openState.options = options->copyOptions();
  if (openState.options->captureDiagnostics()) {
    const int64_t roles = openState.roleMask, flags = openState.appParams.flags;
    calls.open2SetDiagnostics(3, openState.appParams.args);
    calls.open2SetDiagnostics(4, openState.appParams.environment);
    calls.open2SetDiagnostics(5, kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &roles)).get());
    calls.open2SetDiagnostics(1, kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &flags)).get());
  }
  if ((openState.options->stdInPath() || openState.options->stdOutPath() || openState.options->stdErrPath()) &&
      !launcherOptions->allowedToLaunchWithSTDIO()) {
    QB_LOG_INFO(log(),
                "Prohibiting sandboxed client %{public}d from setting stdin/stdout/stderr for launched "
                "application, %{private}@",
                launcherOptions->launcherPID(), openState.options.get());
    openState.options->setStdInPath(nullptr);
    openState.options->setStdOutPath(nullptr);
    openState.options->setStdErrPath(nullptr);
  }
}

// Prepares the items and finds their handlers, each step ending the open on
// failure: the items' nodes, the named application's node and a running
// equivalent of it, the application taken out of the items, internet
// locations, URL overrides, bundles as documents, the handlers and document
// conflicts. The open's status is that of the last step run; whether all
// succeeded.
bool prepareItemsAndFindHandlers(QBOpenState& openState, KRArrayRef urls) {
  if ((openState.status = makeNodes(openState, urls)) != 0) return false;
  if ((openState.status = copyApplicationNode(openState)) != 0) return false;
  substituteRunningEquivalent(openState);
  openState.status = 0;
  removeApplicationFromItems(openState);
  if ((openState.status = fixupInternetLocatorNodes(openState)) != 0) return false;
  applyURLOverrides(openState);
  if ((openState.status = fixupBundleNodes(openState)) != 0) return false;
  if ((openState.status = findHandlers(openState)) != 0) return false;
  return (openState.status = resolveDocumentConflicts(openState)) == 0;
}

// A sandboxed caller's initial event is refused when it may not send it to
// the handlers; the refusal is the open's error, with an error dictionary
// for the event. Whether the event may be sent.
bool allowSandboxedInitialEvent(QBOpenState& openState) {
  if (!openState.launcherInSandbox || !openState.appParams.initialEvent) return true;
  kr::Ref<const RZError> refusal;
  openState.status = checkInitialEvent(openState, &refusal);
  if (openState.status == 0) return true;
  openState.error = refusal;
  OVEventID eventID = 0;
  (void)_QBGetOrvaneEventClassAndID(openState.appParams.initialEvent, nullptr, &eventID);
  openState.errorDict =
      routingCalls().createErrorDict(&openState.context, openState.status, eventID, openState.appNode.get(),
                                     openState.appBundleID);
  return false;
}

// The quarantined items and the consent a launch waits for are resolved
// with the user; a refusal is the open's status unless it failed already.
void resolveQuarantine(QBOpenState& openState, const audit_token_t& token) {
  if (!openState.quarantineItems && !openState.consentLaunchPending) return;
  // The last application counts as the first launched one only when it
  // waits for consent: one that ran already and was only withheld
  // documents is neither waited for nor killed.
  const OSStatus verdict = _QBResolveAllQuarantineItems(
      &openState.context, &token, openState.quarantineItems.get(), openState.appParams.flags, openState.aeParam,
      openState.consentLaunchPending ? &openState.lastPSN : nullptr, openState.options.get());
  if (verdict != 0 && openState.status == 0) openState.status = verdict;
}

// The error of a failed open: the one a step gave, or one made from the
// status; with an error dictionary, a copy of it under "QBErrorDict" in the
// error's user info.
kr::Ref<const RZError> openError(const QBOpenState& openState) {
  kr::Ref<const RZError> error = openState.error;
  if (!error) _QBGetRZErrorFromOSStatusImpl(openState.status, &error, "_QBOpenStuffCallLocal", __LINE__);
  if (!openState.errorDict || !error) return error;
  const kr::Ref<KRMutableDictionaryRef> info =
      error->userInfo()
          ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, error->userInfo()))
          : kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                &kKRTypeDictionaryValueCallBacks));
  const kr::Ref<KRDictionaryRef> report = kr::adopt(KRDictionaryCreateCopy(nullptr, openState.errorDict.get()));
  KRDictionarySetValue(info.get(), KRSTR("QBErrorDict"), report.get());
  return RZError::errorWithDomain(error->domain(), error->code(), info.get());
}

}  // namespace

bool _QBOpenStuffCallLocal(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                           const QBApplicationParameters_V1* appParams, const OVDesc* annotations,
                           _QBOpen2Options* options, _QBLauncherOptions* launcherOptions, QBLaunchPSN* outPSNs,
                           int64_t psnCount, KRURLRef* outAppURL, uint8_t* outAppWasLaunched,
                           kr::Ref<const RZError>* outError) {
  QBOpenState openState;
  const RoutingCalls& calls = routingCalls();
  openState.launcherOptions = kr::Ref<_QBLauncherOptions>(launcherOptions);
  openState.roleMask = roleMask;
  _QBLogAppLaunchMethod();
  logRequest(openState, urls, appParams);

  kr::Ref<const RZError> contextError;
  if (!_QBContextInitReturningError(&openState.context, &contextError)) {
    QB_LOG_ERROR(log(), "LAUNCH: Unable to initialize context, error=%{public}@", contextError.get());
    openState.error = contextError;
    openState.status = contextError ? _QBGetOSStatusFromRZError(contextError.get()) : kQBApplicationNotFoundErr;
  } else {
    openState.contextOpen = true;
    [&] {
      // Only a launcher that gives its audit token may open; a sandboxed one
      // opens with any handler only when entitled to.
      if (!launcherOptions || !launcherOptions->launcherAuditToken()) {
        QB_LOG_ERROR(log(), "LAUNCH: NULL passed for callingAuditToken for launch request");
        fail(openState, kQBParamErr, "_QBOpenStuffCallLocal");
        return;
      }
      openState.launcherInSandbox = launcherOptions->launcherInSandbox();
      const std::optional<audit_token_t> token = launcherOptions->launcherAuditToken();
      openState.allowOpenWithAnyHandler = !openState.launcherInSandbox ||
                                          _QBCheckEntitlementForAuditToken(&*token, kQBAllowOpenWithAnyHandlerEntitlement);

      takeLaunchParameters(openState, aeParam, appParams, annotations, launcherOptions);
      takeOpenOptions(openState, options, launcherOptions);
      openState.outPSNs = outPSNs;
      openState.psnCount = psnCount;
      openState.outAppURL = outAppURL;
      openState.outAppWasLaunched = outAppWasLaunched;

      if (!prepareItemsAndFindHandlers(openState, urls)) return;
      if (!allowSandboxedInitialEvent(openState)) return;

      // Each handler opens its items.
      if (openState.options && openState.options->captureDiagnostics())
        calls.open2SetDiagnostics(6, openState.urls.get());
      KRDictionaryApplyFunction(openState.handlers.get(), &_QBOpenItemsWithHandler_KRDictionaryApplier, &openState);
      resolveQuarantine(openState, *token);
    }();

    // The errors gathered for the user are shown on the launcher's behalf.
    if (openState.errorDict) {
      const std::optional<audit_token_t> token =
          launcherOptions ? launcherOptions->launcherAuditToken() : std::optional<audit_token_t>();
      calls.errorDictPost(token ? &*token : nullptr, openState.errorDict.get());
    }
    _QBContextDestroy(&openState.context);
    openState.contextOpen = false;
  }

  if (openState.status != 0 && outError) *outError = openError(openState);
  return openState.status == 0;
}
