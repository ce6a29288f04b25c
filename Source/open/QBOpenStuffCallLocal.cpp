// The local open call: one open or launch request carried out in the
// calling process, on one QBOpenState, from the checks of what the
// requesting process may pass to the error report of what failed.
#include "open/QBOpenStuffCallLocal.h"

#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "filesystem/FSNodeSupport.h"
#include "Quaybell/base/QBEntitlementNames.h"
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
constexpr QBClaimFlags kResolvesConflictsClaimFlag = 0x200;

// The denial messages of the initial-event check.
constexpr const char* kDenialPrefix = "OPEN: initial event check:";

bool isFileURLValue(KRURLRef url) { return url && Quaybell::fsnode::isFileURL(url); }

FSNode* nodeAt(KRArrayRef nodes, KRIndex i) {
  if (!nodes || i >= KRArrayGetCount(nodes)) return nullptr;
  const void* v = KRArrayGetValueAtIndex(nodes, i);
  return v == kKRNull ? nullptr : const_cast<FSNode*>(rz::cast<FSNode>(static_cast<const kr::Object*>(v)));
}

KRURLRef urlAt(KRArrayRef urls, KRIndex i) {
  return urls && i < KRArrayGetCount(urls) ? static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, i)) : nullptr;
}

void fail(QBOpenState& s, OSStatus status, const char* function) {
  s.status = status;
  s.error = nullptr;
  _QBGetRZErrorFromOSStatusImpl(status, &s.error, function, __LINE__);
}

kr::Ref<KRMutableArrayRef> mutableArray(KRIndex capacity) {
  return kr::adopt(KRArrayCreateMutable(nullptr, capacity, &kKRTypeArrayCallBacks));
}

// Step 8: each URL as a node (none for a URL that is not a file URL).
QB_NODISCARD OSStatus makeNodes(QBOpenState& s, KRArrayRef urls) {
  if (!urls) return 0;
  const KRIndex count = KRArrayGetCount(urls);
  s.nodes = mutableArray(count);
  s.urls = mutableArray(count);
  if (!s.nodes || !s.urls) return kQBOutOfMemoryErr;
  const FSNodeFlags flags = kFSNodeFlagResolve | kFSNodeFlagCanonicalPath |
                            ((s.appParams.flags & kQBLaunchAllowLoginUI) ? FSNodeFlags(kFSNodeFlagResolveAllowsUI) : FSNodeFlags(0));
  for (KRIndex i = 0; i < count; ++i) {
    const auto url = static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, i));
    if (!isFileURLValue(url)) {
      KRArrayAppendValue(s.nodes.get(), kKRNull);
      KRArrayAppendValue(s.urls.get(), url);
      continue;
    }
    kr::Ref<const RZError> error;
    const kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(url, flags, &error);
    if (!node) {
      const OSStatus status = error ? _QBGetOSStatusFromRZError(error.get()) : 0;
      if (status != 0) {
        s.error = error;
        return status;
      }
      continue;  // dropped from both arrays
    }
    KRArrayAppendValue(s.nodes.get(), node.get());
    KRArrayAppendValue(s.urls.get(), node->URL());
  }
  return 0;
}

// Step 9: the application the request names, registered.
QB_NODISCARD OSStatus copyApplicationNode(QBOpenState& s) {
  const RoutingCalls& calls = routingCalls();
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node;
  if (!calls.createAppNode(&s.appParams, &node, &error)) {
    s.error = error;
    return error ? _QBGetOSStatusFromRZError(error.get()) : kQBApplicationNotFoundErr;
  }
  if (!node) return 0;
  s.appNode = node;
  uint32_t options = 0xe000002;
  if (s.launcherInSandbox) {
    const std::optional<audit_token_t> token = s.launcherOptions->launcherAuditToken();
    options = 0xe000000;
    if (token && _QBCheckEntitlementForAuditToken(&*token, kQBCanRegisterApplicationAsTrustedEntitlement)) options |= 2;
  }
  const OSStatus registered =
      _QBFindOrRegisterBundleNode(&s.context, s.appNode.get(), nullptr, options, nullptr, &s.appBundleID, nullptr);
  if (registered == 0) return 0;
  if (registered == kQBFoundEnclosingBundleErr) {
    kr::Ref<FSNode> bundle;
    const OSStatus copied = _QBBundleCopyNode(s.context.db.get(), s.appBundleID, 0, false, &bundle);
    if (copied != 0) return copied;
    s.appNode = bundle;
    return 0;
  }
  if (s.appNode->isDirectory()) {
    QB_LOG_ERROR(log(),
                 "%{public}s: Returning kQBNoExecutableErr because node is a directory but we failed to register with "
                 "error %li",
                 "OSStatus _QBCopyApplicationNodeFromOpenState(QBOpenState *)", long(registered));
    return kQBNoExecutableErr;
  }
  return 0;
}

// Step 10: a running equivalent of the named application, when preferred.
void substituteRunningEquivalent(QBOpenState& s) {
  if (!s.appBundleID || (s.urls && KRArrayGetCount(s.urls.get()) > 0) || !s.options ||
      s.options->preferRunningInstance() != 1)
    return;
  QB_LOG_INFO(log(), "Checking with RQE to see if bundle 0x%llx has a running equivalent",
              (unsigned long long)s.appBundleID);
  QBBundleID other = 0;
  if (routingCalls().findRunningEquivalent(&s.context, s.appBundleID, s.roleMask, &other) != 0 || !other ||
      other == s.appBundleID)
    return;
  kr::Ref<FSNode> node;
  const OSStatus copied = _QBBundleCopyNode(s.context.db.get(), other, 0, true, &node);
  if (copied != 0 || !node) {
    QB_LOG_ERROR(log(), "Failed to find node for running bundle 0x%llx: %li", (unsigned long long)other, long(copied));
    return;
  }
  QB_LOG_INFO(log(), "Substituting running bundle 0x%llx in place of requested bundle 0x%llx",
              (unsigned long long)other, (unsigned long long)s.appBundleID);
  s.appNode = node;
  s.appBundleID = other;
}

// Step 11: the named application is not also opened as a document.
void removeApplicationFromItems(QBOpenState& s) {
  if (!s.appNode) {
    s.roleMask &= _kQBOpenRoleMask;
    return;
  }
  if (!s.nodes) return;
  for (KRIndex i = KRArrayGetCount(s.nodes.get()) - 1; i >= 0; --i) {
    FSNode* node = nodeAt(s.nodes.get(), i);
    if (node && (node == s.appNode.get() || node->equals(*s.appNode))) {
      QB_LOG_DEBUG(log(),
                   "OPEN: Removing app %{private}@ from os.nodes at index %{public}ld because it matches launching app.",
                   node, long(i));
      KRArrayRemoveValueAtIndex(s.nodes.get(), i);
      KRArrayRemoveValueAtIndex(s.urls.get(), i);
    }
  }
}

// Step 12: internet-location files open the URL they hold.
QB_NODISCARD OSStatus fixupInternetLocatorNodes(QBOpenState& s) {
  if (!s.nodes) {
    QB_LOG_DEBUG(log(), "Skipping Internet Locator file resolution because the caller did not specify any files to open");
    return 0;
  }
  const KRIndex n = KRArrayGetCount(s.nodes.get());
  for (KRIndex i = 0; i < n; ++i) {
    FSNode* node = nodeAt(s.nodes.get(), i);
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
    if (s.appBundleID && !_QBCanBundleHandleURL(&s.context, s.appBundleID, inside.get(), s.roleMask)) {
      if (n == 1) {
        routingCalls().tryUniversalLinkForURL(&s, inside.get());
        if (s.appLink) KRArraySetValueAtIndex(s.nodes.get(), i, kKRNull);
      }
      continue;
    }
    KRArraySetValueAtIndex(s.urls.get(), i, inside.get());
    KRArraySetValueAtIndex(s.nodes.get(), i, kKRNull);
  }
  return 0;
}

// Step 13: URL overrides.
void applyURLOverrides(QBOpenState& s) {
  if (s.appParams.flags & kQBLaunchNoURLOverrides) {
    QB_LOG_DEBUG(log(), "Skipping URL overrides for %{private}@ because kQBLaunchNoURLOverrides was specified",
                 s.urls.get());
    return;
  }
  if (!s.urls || KRArrayGetCount(s.urls.get()) == 0) {
    QB_LOG_DEBUG(log(), "Skipping URL overrides because the caller did not specify any URLs to open");
    return;
  }
  for (KRIndex i = 0; i < KRArrayGetCount(s.urls.get()); ++i) {
    const KRURLRef url = urlAt(s.urls.get(), i);
    const kr::Ref<KRURLRef> override = routingCalls().copyURLOverrideForURL(url);
    if (!override || KREqual(override.get(), url)) continue;
    if (s.appBundleID && !_QBCanBundleHandleURL(&s.context, s.appBundleID, override.get(), s.roleMask)) continue;
    if (isFileURLValue(override.get())) {
      QB_LOG_ERROR(log(), "Unexpected file URL %{private}@ in URL override of %{private}@, skipping", override.get(),
                   url);
      continue;
    }
    KRArraySetValueAtIndex(s.urls.get(), i, override.get());
    KRArraySetValueAtIndex(s.nodes.get(), i, kKRNull);
  }
}

// Step 14: bundles passed as documents, and read-me bundles.
QB_NODISCARD OSStatus fixupBundleNodes(QBOpenState& s) {
  if (!s.nodes) {
    QB_LOG_DEBUG(log(),
                 "Skipping bundle node registration and generic readme fixups because the caller did not specify any "
                 "files to open");
    return 0;
  }
  uint32_t base = 0xa000002;
  if (s.launcherInSandbox) {
    const std::optional<audit_token_t> token = s.launcherOptions->launcherAuditToken();
    if (!token || !_QBCheckEntitlementForAuditToken(&*token, kQBCanRegisterApplicationAsTrustedEntitlement)) {
      base = 0xa000000;
      QB_LOG_DEBUG(log(),
                   "Calling process %{public}d is sandboxed and unentitled: will not automatically trust any apps it "
                   "wants to launch",
                   s.launcherOptions->launcherPID());
    }
  }
  OSStatus status = 0;
  for (KRIndex i = 0; status == 0 && i < KRArrayGetCount(s.nodes.get()); ++i) {
    FSNode* node = nodeAt(s.nodes.get(), i);
    if (!node) continue;
    const QBBundleClass bundleClass = _QBGetBundleClassForNode(&s.context, node);
    const uint32_t options = base | (bundleClass == kApplicationClass ? 0x4000000u : 0u);
    QBBundleID unit = 0;
    const QBBundleData* data = nullptr;
    const OSStatus found = _QBFindOrRegisterBundleNode(&s.context, node, &bundleClass, options, nullptr, &unit, &data);
    if (found == kQBFoundEnclosingBundleErr) {
      kr::Ref<FSNode> bundle;
      status = _QBBundleCopyNode(s.context.db.get(), unit, 0, false, &bundle);
      if (status == 0 && bundle) {
        QB_LOG_DEBUG(log(), "Was passed the executable of an application bundle at %{private}@; substituting bundle %{private}@",
                     node, bundle.get());
        KRArraySetValueAtIndex(s.nodes.get(), i, bundle.get());
        KRArraySetValueAtIndex(s.urls.get(), i, bundle->URL());
        node = bundle.get();
      }
    } else if (found != 0) {
      continue;
    }
    if (status != 0 || !data) continue;
    kr::Ref<const RZError> error;
    const kr::Ref<FSNode> standIn = routingCalls().genericReadMeNodeForBundle(&s.context, node, unit, data, &error);
    if (!standIn) {
      QB_LOG_ERROR(log(), "Error when fixing up possible generic readme %{private}@: %{public}@", node, error.get());
      s.error = error;
      status = error ? _QBGetOSStatusFromRZError(error.get()) : kQBApplicationNotFoundErr;
    } else if (standIn.get() != node) {
      QB_LOG_DEBUG(log(), "Document %{private}@ was a generic readme; substituting localized node %{private}@", node,
                   standIn.get());
      KRArraySetValueAtIndex(s.nodes.get(), i, standIn.get());
      KRArraySetValueAtIndex(s.urls.get(), i, standIn->URL());
    } else {
      QB_LOG_DEBUG(log(), "Left document %{private}@ alone because it is not a generic readme", node);
    }
  }
  return status;
}

// Step 15: a handler for every item.
QB_NODISCARD OSStatus findHandlers(QBOpenState& s) {
  s.handlers = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, nullptr, &kKRTypeDictionaryValueCallBacks));
  s.handlerAppNodes = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, nullptr, &kKRTypeDictionaryValueCallBacks));
  if (!s.handlers || !s.handlerAppNodes) return kQBOutOfMemoryErr;
  const RoutingCalls& calls = routingCalls();
  const KRIndex count = s.nodes ? KRArrayGetCount(s.nodes.get()) : s.urls ? KRArrayGetCount(s.urls.get()) : 0;
  const KRIndex urlCount = s.urls ? KRArrayGetCount(s.urls.get()) : 0;
  KRURLRef candidate = urlCount == 1 ? urlAt(s.urls.get(), 0) : nullptr;
  if (candidate) QB_LOG_DEBUG(log(), "Trying to open %{private}@ as a universal link", candidate);
  if (!(s.appParams.flags & kQBLaunchNoURLOverrides)) calls.tryUniversalLinkForURL(&s, candidate);

  if (s.appLink) {
    if (s.appBundleID) {
      const QBBinding binding{s.appBundleID, _QBBundleGet(s.context.db.get(), s.appBundleID)};
      return calls.addHandlerToOpenState(&s, 0, false, s.appLinkNode.get(), binding);
    }
    return calls.findHandler(&s, 0);
  }
  if (s.options && s.options->requiresUniversalLinks()) {
    QB_LOG_ERROR(log(), "LAUNCH: Launch failure because .requiresUniversalLinks is true but the launch isn't a link.");
    s.error = nullptr;
    _QBGetRZErrorFromOSStatusImpl(kQBApplicationNotFoundErr, &s.error, "_QBFindHandlers", __LINE__);
    return kQBApplicationNotFoundErr;
  }
  if (count == 0) {
    if (!s.appNode) return 0;
    const QBBinding binding{s.appBundleID, _QBBundleGet(s.context.db.get(), s.appBundleID)};
    return calls.addHandlerToOpenState(&s, -1, true, s.appNode.get(), binding);
  }
  const bool hadErrorDict = s.errorDict != nullptr;
  KRIndex failures = 0;
  OSStatus first = 0;
  for (KRIndex i = 0; i < count; ++i) {
    const OSStatus status = calls.findHandler(&s, i);
    if (status == kQBNoApplicationForItemErr) return status;
    if (status != 0 && failures++ == 0) first = status;
  }
  if (failures == 0) return 0;
  const bool needsUI = calls.launcherNeedsErrorHandler(first);
  if (!hadErrorDict && (failures < count || !needsUI)) s.errorDict = nullptr;
  if (failures < count) return needsUI ? 0 : first;
  return first;
}

// Step 16: document version conflicts.
QB_NODISCARD OSStatus resolveDocumentConflicts(QBOpenState& s) {
  if (!s.nodes || !(s.appParams.flags & kQBLaunchAllowConflictResolutionUI)) return 0;
  const kr::Ref<KRMutableArrayRef> keys = mutableArray(0);
  for (const auto& [node, binding] : s.itemBindings)
    if (!binding.claimData || !(binding.claimData->flags & kResolvesConflictsClaimFlag))
      KRArrayAppendValue(keys.get(), node);
  return routingCalls().resolveDocumentConflicts(&s, keys.get());
}

// Step 17: may a sandboxed caller send its initial event to the handlers?
QB_NODISCARD OSStatus checkInitialEvent(QBOpenState& s, kr::Ref<const RZError>* outError) {
  const OrvaneEvent* event = s.appParams.initialEvent;
  const pid_t pid = s.launcherOptions->launcherPID();
  OVEventClass eventClass = 0;
  OVEventID eventID = 0;
  const bool known = _QBGetOrvaneEventClassAndID(event, &eventClass, &eventID);
  const RoutingCalls& calls = routingCalls();
  auto refuse = [&](OSStatus status) {
    _QBGetRZErrorFromOSStatus(status, outError);
    return status;
  };
  if (known && eventClass == kCoreEventClass && eventID == kOPTCEventID) {
    const std::optional<audit_token_t> token = s.launcherOptions->launcherAuditToken();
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
  KRDictionaryApplyBlock(s.handlers.get(), [&](const void* key, const void*) {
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
      return calls.targetCheck(&s, bundle, item);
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

// Step 1's description of the request's target and initial event.
void logRequest(const QBOpenState& s, KRArrayRef urls, const QBApplicationParameters_V1* p) {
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
              urls ? long(KRArrayGetCount(urls)) : -1L, s.launcherOptions ? s.launcherOptions->launcherPID() : -1,
              unsigned(s.roleMask), p ? unsigned(p->flags) : 1u, codes);
}

}  // namespace

bool _QBOpenStuffCallLocal(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                           const QBApplicationParameters_V1* appParams, const OVDesc* annotations,
                           _QBOpen2Options* options, _QBLauncherOptions* launcherOptions, QBLaunchPSN* outPSNs,
                           int64_t psnCount, KRURLRef* outAppURL, uint8_t* outAppWasLaunched,
                           kr::Ref<const RZError>* outError) {
  QBOpenState s;
  const RoutingCalls& calls = routingCalls();
  // 1.
  s.launcherOptions = kr::Ref<_QBLauncherOptions>(launcherOptions);
  s.roleMask = roleMask;
  _QBLogAppLaunchMethod();
  logRequest(s, urls, appParams);

  // 2.
  kr::Ref<const RZError> contextError;
  if (!_QBContextInitReturningError(&s.context, &contextError)) {
    QB_LOG_ERROR(log(), "LAUNCH: Unable to initialize context, error=%{public}@", contextError.get());
    s.error = contextError;
    s.status = contextError ? _QBGetOSStatusFromRZError(contextError.get()) : kQBApplicationNotFoundErr;
  } else {
    s.contextOpen = true;
    [&] {
      // 3.
      if (!launcherOptions || !launcherOptions->launcherAuditToken()) {
        QB_LOG_ERROR(log(), "LAUNCH: NULL passed for callingAuditToken for launch request");
        fail(s, kQBParamErr, "_QBOpenStuffCallLocal");
        return;
      }
      s.launcherInSandbox = launcherOptions->launcherInSandbox();
      const std::optional<audit_token_t> token = launcherOptions->launcherAuditToken();
      s.allowOpenWithAnyHandler =
          !s.launcherInSandbox || _QBCheckEntitlementForAuditToken(&*token, kQBAllowOpenWithAnyHandlerEntitlement);

      // 4.
      s.status = kQBParamErr;
      s.aeParam = aeParam;
      s.annotations = annotations;
      if (appParams) {
        s.appParams.flags = appParams->flags;
        s.appParams.application = appParams->application;
        s.appParams.asyncLaunchRefCon = appParams->asyncLaunchRefCon;
        s.callerEnvironment = kr::Ref<KRDictionaryRef>(appParams->environment);
        s.sanitizedEnvironment = kr::adopt(copySanitizedEnvironment(appParams->environment, launcherOptions));
        s.filteredArguments = kr::adopt(copyFilteredArguments(appParams->args, launcherOptions));
        s.appParams.initialEvent = appParams->initialEvent;
        if (appParams->version >= 1) {
          s.retainedArchitectures = kr::Ref<KRArrayRef>(appParams->architectures);
          s.retainedApplicationURL = kr::Ref<KRURLRef>(appParams->applicationURL);
          s.appParams.applicationPSN = appParams->applicationPSN;
        }
      } else {
        s.appParams.flags = kQBLaunchFlagDefaultBehavior;
      }
      s.appParams.environment = s.sanitizedEnvironment.get();
      s.appParams.args = s.filteredArguments.get();
      s.appParams.architectures = s.retainedArchitectures.get();
      s.appParams.applicationURL = s.retainedApplicationURL.get();
      s.appParams.version = 1;

      // 5.
      s.appParams.flags = normalizedOpenFlags(s.appParams.flags);

      // 6.
      if (options) {
        s.options = options->copyOptions();
        if (s.options->captureDiagnostics()) {
          const int64_t roles = s.roleMask, flags = s.appParams.flags;
          calls.open2SetDiagnostics(3, s.appParams.args);
          calls.open2SetDiagnostics(4, s.appParams.environment);
          calls.open2SetDiagnostics(5, kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &roles)).get());
          calls.open2SetDiagnostics(1, kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &flags)).get());
        }
        if ((s.options->stdInPath() || s.options->stdOutPath() || s.options->stdErrPath()) &&
            !launcherOptions->allowedToLaunchWithSTDIO()) {
          QB_LOG_INFO(log(),
                      "Prohibiting sandboxed client %{public}d from setting stdin/stdout/stderr for launched "
                      "application, %{private}@",
                      launcherOptions->launcherPID(), s.options.get());
          s.options->setStdInPath(nullptr);
          s.options->setStdOutPath(nullptr);
          s.options->setStdErrPath(nullptr);
        }
      }

      // 7.
      s.outPSNs = outPSNs;
      s.psnCount = psnCount;
      s.outAppURL = outAppURL;
      s.outAppWasLaunched = outAppWasLaunched;

      // 8 to 16, each ending the call on failure.
      if ((s.status = makeNodes(s, urls)) != 0) return;
      if ((s.status = copyApplicationNode(s)) != 0) return;
      substituteRunningEquivalent(s);
      s.status = 0;
      removeApplicationFromItems(s);
      if ((s.status = fixupInternetLocatorNodes(s)) != 0) return;
      applyURLOverrides(s);
      if ((s.status = fixupBundleNodes(s)) != 0) return;
      if ((s.status = findHandlers(s)) != 0) return;
      if ((s.status = resolveDocumentConflicts(s)) != 0) return;

      // 17.
      if (s.launcherInSandbox && s.appParams.initialEvent) {
        kr::Ref<const RZError> refusal;
        s.status = checkInitialEvent(s, &refusal);
        if (s.status != 0) {
          s.error = refusal;
          OVEventID eventID = 0;
          (void)_QBGetOrvaneEventClassAndID(s.appParams.initialEvent, nullptr, &eventID);
          s.errorDict = calls.createErrorDict(&s.context, s.status, eventID, s.appNode.get(), s.appBundleID);
          return;
        }
      }

      // 18.
      if (s.options && s.options->captureDiagnostics()) calls.open2SetDiagnostics(6, s.urls.get());
      KRDictionaryApplyFunction(s.handlers.get(), &_QBOpenItemsWithHandler_KRDictionaryApplier, &s);

      // 19.
      // The last application counts as the first launched one only when it
      // waits for consent: one that ran already and was only withheld
      // documents is neither waited for nor killed.
      if (s.quarantineItems || s.consentLaunchPending) {
        const OSStatus verdict = _QBResolveAllQuarantineItems(&s.context, &*token, s.quarantineItems.get(),
                                                              s.appParams.flags, s.aeParam,
                                                              s.consentLaunchPending ? &s.lastPSN : nullptr,
                                                              s.options.get());
        if (verdict != 0 && s.status == 0) s.status = verdict;
      }
    }();

    // 20.
    if (s.errorDict) {
      const std::optional<audit_token_t> token =
          launcherOptions ? launcherOptions->launcherAuditToken() : std::optional<audit_token_t>();
      calls.errorDictPost(token ? &*token : nullptr, s.errorDict.get());
    }
    _QBContextDestroy(&s.context);
    s.contextOpen = false;
  }

  // 21.
  if (s.status != 0 && outError) {
    kr::Ref<const RZError> error = s.error;
    if (!error) _QBGetRZErrorFromOSStatusImpl(s.status, &error, "_QBOpenStuffCallLocal", __LINE__);
    if (s.errorDict && error) {
      const kr::Ref<KRMutableDictionaryRef> info =
          error->userInfo()
              ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, error->userInfo()))
              : kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                    &kKRTypeDictionaryValueCallBacks));
      const kr::Ref<KRDictionaryRef> report = kr::adopt(KRDictionaryCreateCopy(nullptr, s.errorDict.get()));
      KRDictionarySetValue(info.get(), KRSTR("QBErrorDict"), report.get());
      error = RZError::errorWithDomain(error->domain(), error->code(), info.get());
    }
    *outError = error;
  }
  return s.status == 0;
}
