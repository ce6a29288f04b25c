// QBFrontApplication.h — the front application of a session and how another
// one comes forward: reading the front and menu-bar owning application, asking
// the session daemon to make one front or to reorder them, the careful request
// used after a launch, the serial number of an audit token, and the
// activation tokens the daemon keeps for front changes.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/session/QBSessionASN.h"
#include "System/AuditToken.h"

#include <functional>

QB_EXTERN_C_BEGIN

// Options of a bring-forward request.
QB_EXPORT extern const KRStringRef _kQBBringForwardRequestImmediateKey;            // "QBBringForwardRequestImmediate"
QB_EXPORT extern const KRStringRef _kQBBringForwardRequestForcedKey;               // "QBBringForwardRequestForced"
QB_EXPORT extern const KRStringRef _kQBBringForwardRequestIfFrontReservationExistsKey;  // "QBBringForwardRequestIfFrontReservationExists"
QB_EXPORT extern const KRStringRef _kQBDoNotBringAllWindowsForwardKey;             // "QBDoNotBringAllWindowsForward"
QB_EXPORT extern const KRStringRef _kQBBringForwardRequestCausedByUserIntentKey;   // "QBBringForwardRequestCausedByUserIntent"
QB_EXPORT extern const KRStringRef _kQBBringForwardWindowIDKey;                    // "QBBringForwardWindowID"
QB_EXPORT extern const KRStringRef _kQBBringForwardDelayKey;                       // "QBBringForwardDelay"
QB_EXPORT extern const KRStringRef _kQBDoNotBFIfFrontApplicationSeedIsChangedKey;  // "QBDoNotBFIfFrontApplicationSeedIsChanged"

QB_EXPORT QBASNRef _QBCopyFrontApplication(QBSessionID session);
// The menu-bar owner, else the frontmost visible application.
QB_EXPORT QBASNRef _QBCopyFrontUIApplication(QBSessionID session);
QB_NODISCARD QB_EXPORT OSStatus _QBSetFrontApplication(QBSessionID session, QBASNRef asn, KRTypeRef data);
QB_NODISCARD QB_EXPORT OSStatus _QBSetFrontApplicationLong(QBSessionID session, uint32_t high, uint32_t low,
                                                           KRTypeRef data);
// Whether the request was sent; the completion then runs on the
// connection's reply queue. False (and no completion) for a session that
// resolves to 0, a low half of 0 or no session daemon.
QB_EXPORT Boolean _QBSetFrontApplicationLongWithCompletion(QBSessionID session, uint32_t high, uint32_t low,
                                                           KRTypeRef data, std::function<void(OSStatus)> completion);
QB_NODISCARD QB_EXPORT OSStatus _QBRequestProcessBecomeFrontmost(QBSessionID session, QBASNRef asn,
                                                                 KRDictionaryRef options);
QB_NODISCARD QB_EXPORT OSStatus _QBOrderApplications(QBSessionID session, KRArrayRef asns, QBASNRef after);
QB_EXPORT QBASNRef _QBCopyQBASNForAuditToken(QBSessionID session, audit_token_t token);

QB_EXPORT KRDictionaryRef _QBGetCurrentActivationToken(QBSessionID session, uint32_t* tokenIdentifier);
QB_NODISCARD QB_EXPORT OSStatus _QBDonateActivationToken(QBSessionID session, KRDictionaryRef token);
QB_NODISCARD QB_EXPORT OSStatus _QBIsActivationTokenValidForTarget(QBSessionID session, KRDictionaryRef token,
                                                                   int32_t pid);
QB_NODISCARD QB_EXPORT OSStatus _QBInvalidateActivationToken(QBSessionID session, uint32_t tokenIdentifier);

QB_EXTERN_C_END
