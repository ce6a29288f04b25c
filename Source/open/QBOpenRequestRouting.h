// QBOpenRequestRouting.h — where an open request runs: in this process
// through the local open core, or in the UI agent as a remote open call;
// and the open core's two legacy forms over it.
#pragma once

#include "Quaybell/open/QBOpen.h"

// The cleaned request, carried out here or by the UI agent. `options` is
// never null here. *outError is written only when the answer is false.
bool _QBOpenStuffWithPreSanitizedURLs(KRArrayRef items, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                      const QBApplicationParameters_V1* appParams, _QBOpen2Options* options,
                                      QBLaunchPSN* outPSNs, int64_t psnCount, KRURLRef* outAppURL,
                                      uint8_t* outAppWasLaunched, kr::Ref<const RZError>* outError);
// Whether the URL names a template application or a hidden item.
bool urlItemRequiresRemoteLaunch(KRURLRef url);

// The application form of the open core, and the URL forms with an error
// object and with a status.
OSStatus _QBOpenApplication_Common(const QBApplicationParameters_V1* appParams, const OVKeyDesc* aeParam,
                                   QBLaunchPSN* outPSN, KRURLRef* outAppURL);
bool _QBOpenURLsWithRole_Common(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                const QBApplicationParameters_V1* appParams, _QBOpen2Options* options,
                                QBLaunchPSN* outPSNs, int64_t psnCount, KRURLRef* outAppURL,
                                uint8_t* outAppWasLaunched, kr::Ref<const RZError>* outError);
OSStatus _QBOpenURLsWithRole_CommonLegacy(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                          const QBApplicationParameters_V1* appParams, QBLaunchPSN* outPSNs,
                                          int64_t psnCount, KRURLRef* outAppURL);
