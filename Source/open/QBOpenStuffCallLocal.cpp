// The local open call: one open or launch request carried out in the
// calling process, on one QBOpenState, from the checks of what the
// requesting process may pass to the error report of what failed.
#include "open/QBOpenStuffCallLocal.h"

#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBCallerIdentity.h"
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

const KRStringRef kQBCanOpenUserActivityEntitlement = KRSTR("com.orvane.private.stratabase.canopenactivity");
const KRStringRef kQBAllowOpenWithAnyHandlerEntitlement =
    KRSTR("com.orvane.private.quaybell.allowopenwithanyhandler");
const KRStringRef kQBCanRegisterApplicationAsTrustedEntitlement =
    KRSTR("com.orvane.private.quaybell.cansetapplicationstrusted");

namespace Quaybell::Open {

void completeOpenStateCalls(RoutingCalls& c) {
  if (!c.createAppNode)
    c.createAppNode = [](const QBApplicationParameters_V1* p, kr::Ref<FSNode>* outNode,
                         kr::Ref<const RZError>* error) {
      if (outNode) *outNode = nullptr;
      const bool names = p && (p->application || (p->version >= 1 && (p->applicationURL || p->applicationPSN)));
      if (names && error) _QBGetRZErrorFromOSStatus(-4, error);
      return !names;
    };
  if (!c.findRunningEquivalent)
    c.findRunningEquivalent = [](QBContext*, QBBundleID, QBRolesMask, QBBundleID*) -> OSStatus { return -10814; };
  if (!c.tryUniversalLinkForURL) c.tryUniversalLinkForURL = [](QBOpenState*, KRURLRef) {};
  if (!c.copyURLOverrideForURL) c.copyURLOverrideForURL = [](KRURLRef url) { return kr::Ref<KRURLRef>(url); };
  if (!c.genericReadMeNodeForBundle)
    c.genericReadMeNodeForBundle = [](QBContext*, FSNode* node, QBBundleID, const QBBundleData*,
                                      kr::Ref<const RZError>*) { return kr::Ref<FSNode>(node); };
  if (!c.addHandlerToOpenState)
    c.addHandlerToOpenState = [](QBOpenState*, KRIndex, bool, FSNode*, const QBBinding&) -> OSStatus { return -4; };
  if (!c.findHandler) c.findHandler = [](QBOpenState*, KRIndex) -> OSStatus { return -4; };
  if (!c.launcherNeedsErrorHandler) c.launcherNeedsErrorHandler = [](OSStatus status) { return status != -10699; };
  if (!c.resolveDocumentConflicts) c.resolveDocumentConflicts = [](QBOpenState*, KRArrayRef) -> OSStatus { return 0; };
  if (!c.canSandboxedApplicationSendEvent)
    c.canSandboxedApplicationSendEvent = [](const OrvaneEvent*, bool*, bool*) -> OSStatus { return -4; };
  if (!c.targetCheck) c.targetCheck = [](QBOpenState*, QBBundleID, const OVDesc*) -> OSStatus { return -10820; };
  if (!c.createErrorDict)
    c.createErrorDict = [](QBContext*, OSStatus, OVEventID, const FSNode*, QBBundleID) {
      return kr::Ref<KRMutableDictionaryRef>();
    };
  if (!c.errorDictPost) c.errorDictPost = [](const audit_token_t*, KRDictionaryRef) {};
  if (!c.open2SetDiagnostics) c.open2SetDiagnostics = [](int, KRTypeRef) {};
}

}  // namespace Quaybell::Open
