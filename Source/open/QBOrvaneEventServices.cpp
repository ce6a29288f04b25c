// The open core's services over the event library: the "optc" handlers,
// optional parameters, sending with the default annotations; and the calls
// of the request path they use (QBOpenRoutingCalls.h).
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOrvaneEventsLibrary.h"

#include "Quaybell/base/QBErrors.h"
#include "session/QBSessionSeams.h"
#include "open/QBBodies.h"

using namespace Quaybell::Open;

namespace {

constexpr OVEventID kOPTCEventID = OV_FOURCC('o', 'p', 't', 'c');
constexpr uint32_t kDefaultSendFlags = 0x10000;

QB_NODISCARD OSErr refuseOPTC(const OrvaneEvent*, OrvaneEvent*, void*) { return kQBEventRefusedErr; }
QB_NODISCARD OSErr ignoreOPTC(const OrvaneEvent*, OrvaneEvent*, void*) { return 0; }

RoutingCalls completed(RoutingCalls calls) {
  using Quaybell::Open::completeOpenStateCalls;
  if (!calls.optcEventHandler) calls.optcEventHandler = &ignoreOPTC;
  if (!calls.optcSecurityHandler) calls.optcSecurityHandler = &refuseOPTC;
  if (!calls.annotateAndSendWithOptions)
    calls.annotateAndSendWithOptions = [](OrvaneEvent*, const OVDesc*, const audit_token_t*, uint32_t, KRTypeRef,
                                          kr::Ref<const RZError>* error) {
      if (error) _QBGetRZErrorFromOSStatus(kQBUnimplementedErr, error);
      return false;
    };
  if (!calls.dataForUserActivity)
    calls.dataForUserActivity = [](KRTypeRef, kr::Ref<const RZError>*) { return kr::Ref<KRDataRef>(); };
  if (!calls.addQuarantineItemSandboxExtensions)
    calls.addQuarantineItemSandboxExtensions = [](const audit_token_t*, KRMutableDictionaryRef) {};
  if (!calls.restoreApplicationType) calls.restoreApplicationType = [](const QBLaunchPSN&) {};
  if (!calls.launch) calls.launch = &_QBLaunch;
  if (!calls.environmentEntryPermitted)
    calls.environmentEntryPermitted = [](KRTypeRef, KRTypeRef, const _QBLauncherOptions*, KRSetRef) { return false; };
  if (!calls.openStuffWithPreSanitizedURLs)
    calls.openStuffWithPreSanitizedURLs = [](KRArrayRef, QBRolesMask, const OVKeyDesc*,
                                             const QBApplicationParameters_V1*, _QBOpen2Options*, QBLaunchPSN*,
                                             int64_t, KRURLRef*, uint8_t*, kr::Ref<const RZError>* error) {
      if (error) _QBGetRZErrorFromOSStatus(kQBUnimplementedErr, error);
      return false;
    };
  if (!calls.openURLsWithRoleCommonLegacy)
    calls.openURLsWithRoleCommonLegacy = [](KRArrayRef, QBRolesMask, const OVKeyDesc*,
                                            const QBApplicationParameters_V1*, QBLaunchPSN*, int64_t,
                                            KRURLRef*) -> OSStatus { return kQBUnimplementedErr; };
  if (!calls.openApplicationCommon)
    calls.openApplicationCommon = [](const QBApplicationParameters_V1*, const OVKeyDesc*, QBLaunchPSN*,
                                     KRURLRef*) -> OSStatus { return kQBUnimplementedErr; };
  completeOpenStateCalls(calls);
  completeRequestPathCalls(calls);
  completeHandlerOpenCalls(calls);
  return calls;
}

// The calls as installed, before the absent answers filled the empty
// members: what the wiring check reads.
RoutingCalls& uncompletedCalls() {
  static RoutingCalls* calls = [] {
    auto* real = new RoutingCalls;
    installRequestPathCalls(*real);
    return real;
  }();
  return *calls;
}

RoutingCalls& installedCalls() {
  static RoutingCalls* calls = new RoutingCalls(completed(uncompletedCalls()));
  return *calls;
}

// Application check-in installs the "optc" handlers through the session's
// seam.
void installOPTCInstaller() {
  Quaybell::Session::setSystemLevelOPTCHandlerInstaller(&_QBInstallSystemLevelOPTCOrvaneEventHandler);
}

}  // namespace

namespace Quaybell::Open {

const RoutingCalls& routingCalls() { return installedCalls(); }

void setRoutingCalls(RoutingCalls calls) {
  uncompletedCalls() = calls;
  installedCalls() = completed(std::move(calls));
}

const RoutingCalls& installedRoutingCalls() { return uncompletedCalls(); }

}  // namespace Quaybell::Open

OSStatus _QBInstallSystemLevelOPTCOrvaneEventHandler(void) {
  // The handler pointers are read now, so a later setRoutingCalls does not change handlers already
  // installed.
  const RoutingCalls& calls = routingCalls();
  (void)_OVInstallEventSecurityHandler(kOVTypeEvent, kOPTCEventID, calls.optcSecurityHandler, nullptr, true);
  return OSStatus(OVInstallEventHandler(kOVTypeEvent, kOPTCEventID, calls.optcEventHandler, nullptr, true));
}

// Puts the parameter into the event, then adds its keyword to the event's list of optional
// keywords. A null param, or one whose content is of null type, counts as absent: the event is
// untouched and the result is 0.
OSStatus _QBAddOptionalParamToOV(OrvaneEvent* event, const OVKeyDesc* param) {
  if (!param || param->descContent.descriptorType == kOVTypeNull) return 0;
  OSStatus status = OVPutParamDesc(event, param->descKey, &param->descContent);
  if (status) return status;
  // Starts as a null descriptor so that the disposals below have a defined value even when neither
  // call fills it.
  OVDescList keywords{kOVTypeNull, nullptr};
  status = OVGetAttributeDesc(event, kOVAttrOptionalKeywords, kOVTypeWildCard, &keywords);
  // Any failure to read the attribute is taken as no list yet, and an empty list is started.
  if (status) {
    status = OVCreateList(nullptr, 0, false, &keywords);
    if (status) {
      (void)OVDisposeDesc(&keywords);
      return status;
    }
  }
  const OVKeyword keyword = param->descKey;
  status = OVPutPtr(&keywords, 0, kOVTypeKeyword, &keyword, sizeof keyword);
  // The list was fetched into a local descriptor, so it has to be put back for the event to carry
  // the added keyword.
  if (!status) status = OVPutAttributeDesc(event, kOVAttrOptionalKeywords, &keywords);
  (void)OVDisposeDesc(&keywords);
  return status;
}

OSStatus _QBAnnotateAndSendOrvaneEvent(OrvaneEvent* event, const audit_token_t* senderAuditToken) {
  kr::Ref<const RZError> error;
  // The send reports a bool and an error object; success becomes 0 and a failure takes its status
  // from the error.
  if (routingCalls().annotateAndSendWithOptions(event, nullptr, senderAuditToken, kDefaultSendFlags, nullptr, &error))
    return 0;
  return _QBGetOSStatusFromRZError(error.get());
}

void Quaybell::Installation::installOrvaneEventServices() {
  ::installOPTCInstaller();
}
