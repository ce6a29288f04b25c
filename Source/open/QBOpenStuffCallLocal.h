// QBOpenStuffCallLocal.h — the local open call and the entitlements it reads.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "open/QBOpenState.h"

extern const KRStringRef kQBCanOpenUserActivityEntitlement;
extern const KRStringRef kQBAllowOpenWithAnyHandlerEntitlement;
extern const KRStringRef kQBCanRegisterApplicationAsTrustedEntitlement;

// Carries out one open or launch request in this process: true when its
// final status is 0. On failure *outError (when given) receives the error
// kept, or one of the status; with an error report, a copy holding it under
// "QBErrorDict".
QB_NODISCARD bool _QBOpenStuffCallLocal(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                           const QBApplicationParameters_V1* appParams, const OVDesc* annotations,
                           _QBOpen2Options* options, _QBLauncherOptions* launcherOptions, QBLaunchPSN* outPSNs,
                           int64_t psnCount, KRURLRef* outAppURL, uint8_t* outAppWasLaunched,
                           kr::Ref<const RZError>* outError);
