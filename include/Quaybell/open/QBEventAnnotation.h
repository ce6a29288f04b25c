// QBEventAnnotation.h — stamping an open event with what its receiver must
// know about the request (the sender's quarantine origin, the caller's user
// info, the background-launch reason and flags, the sender's audit token, the
// sandbox annotations of its items) and sending it without waiting for a
// reply; the annotations themselves; the event check of a sandboxed sender
// and the restore of an application's foreground type.
//
// The three annotation functions of the event library are looked up by name
// once per process; a missing one answers -4 on every call. A request whose
// launch flags hold kQBLaunchNoSandboxAnnotations never needs them.
#pragma once

#include "Ostrabase/RZError.h"
#include "OrvaneEvent/OV.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/open/QBOpen.h"
#include "System/AuditToken.h"

struct QBOpenState;
struct QBContext;

QB_EXTERN_C_BEGIN

// The entitlement that lets a process other than the UI agent name the
// sender's audit token of the events it sends.
QB_EXPORT extern const KRStringRef kQBAllowedToSetLauncherAuditTokenEntitlement;

// Stamps and sends the event (no reply, the library's own annotations off,
// 120 ticks). annotations: a list, the "null" descriptor or null;
// senderAuditToken null: this process's; options (an _QBOpen2Options) may be
// null. False with the error when a step before the send or the send failed;
// nothing is sent when a step before it failed. With the options'
// captureDiagnostics the event is recorded as sent (kind 2) either way.
QB_NODISCARD QB_EXPORT bool _QBAnnotateAndSendOrvaneEventWithOptions(OrvaneEvent* event, const OVDesc* annotations,
                                                        const audit_token_t* senderAuditToken, uint32_t launchFlags,
                                                        KRTypeRef options, kr::Ref<const RZError>* outError);

// The annotations of a request for the token: the "null" descriptor when the
// parameters' flags hold kQBLaunchNoSandboxAnnotations, else a list with the
// event parameter's and then the initial event's. -50 without outAnnotations.
// outAnnotations (disposed by the caller) holds the list once made, also on
// failure.
QB_NODISCARD QB_EXPORT bool _QBCreateAnnotations(const OVKeyDesc* eventParam, const QBApplicationParameters_V1* appParams,
                                    const audit_token_t* auditToken, OVDesc* outAnnotations,
                                    kr::Ref<const RZError>* outError);
// Appends the annotation of one event for one token to the list.
QB_NODISCARD QB_EXPORT bool _QBPutAnnotations(const OrvaneEvent* event, const audit_token_t* auditToken, OVDescList* ioList,
                                 kr::Ref<const RZError>* outError);
// Merges every annotation of the list into the event; null annotations or the
// "null" descriptor merge nothing.
QB_NODISCARD QB_EXPORT bool _QBMergeAnnotationsIntoOrvaneEvent(const OVDesc* annotations, OrvaneEvent* ioEvent,
                                                  kr::Ref<const RZError>* outError);

// The optional parameter "rsto" = "no  ": the application should not restore
// its saved state.
QB_NODISCARD QB_EXPORT OSStatus _QBAddStateRestoreNoParamToOV(OrvaneEvent* event);

// The item check of a sandboxed sender's event: 0 when the item (a file URL,
// else UTF-8 text of a URL) is one the bundle opens for the request's roles,
// -10820 when it is not, the coercion's status when it is neither.
QB_NODISCARD QB_EXPORT OSStatus _QBCheckOrvaneEventIsOkayForTargetApplication(QBOpenState* state, QBBundleID bundle,
                                                                 const OVDesc* item);

// Gives the running application its "QBApplicationTypeToRestore" back as its
// "ApplicationType"; nothing for the serial number (0, 0) or without one.
QB_EXPORT void restoreTALApplicationToForegroundStatusIfNecessary(const QBLaunchPSN* serialNumber);

QB_EXTERN_C_END

namespace Quaybell::Open {

// The event library's three functions as this process found them (-4 when
// missing).
QB_NODISCARD OSStatus generateAnnotations(const OrvaneEvent* event, const audit_token_t* token, OVDesc* outAnnotation) noexcept;
QB_NODISCARD OSStatus mergeAnnotation(OrvaneEvent* event, const OVDesc* annotation) noexcept;
QB_NODISCARD OSStatus canSandboxedApplicationSendEvent(const OrvaneEvent* event, bool* maySend, bool* mustCheckTargets) noexcept;

// Tests: the three are looked up again at their next call.
void resetAnnotationFunctionsForTesting() noexcept;

}  // namespace Quaybell::Open
