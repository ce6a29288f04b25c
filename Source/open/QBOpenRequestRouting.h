// QBOpenRequestRouting.h — where an open request runs: in this process
// through the local open core, or in the UI agent as a remote open call;
// and the open core's two legacy forms over it.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/open/QBOpen.h"

// The cleaned request, carried out here or by the UI agent. `options` is
// never null here. *outError is written only when the answer is false.
QB_NODISCARD bool _QBOpenStuffWithPreSanitizedURLs(KRArrayRef items, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                      const QBApplicationParameters_V1* appParams, _QBOpen2Options* options,
                                      QBLaunchPSN* outPSNs, int64_t psnCount, KRURLRef* outAppURL,
                                      uint8_t* outAppWasLaunched, kr::Ref<const RZError>* outError);
// Whether the URL is an application: its "is application" resource value,
// or, where no provider answers that value, the class of the bundle the
// file URL names.
namespace Quaybell::Open {
bool urlIsApplication(KRURLRef url);
}
// Whether the URL names a template application or a hidden item.
bool urlItemRequiresRemoteLaunch(KRURLRef url);

// The application form of the open core, and the URL forms with an error
// object and with a status.
QB_NODISCARD OSStatus _QBOpenApplication_Common(const QBApplicationParameters_V1* appParams, const OVKeyDesc* aeParam,
                                   QBLaunchPSN* outPSN, KRURLRef* outAppURL);
QB_NODISCARD bool _QBOpenURLsWithRole_Common(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                const QBApplicationParameters_V1* appParams, _QBOpen2Options* options,
                                QBLaunchPSN* outPSNs, int64_t psnCount, KRURLRef* outAppURL,
                                uint8_t* outAppWasLaunched, kr::Ref<const RZError>* outError);
QB_NODISCARD OSStatus _QBOpenURLsWithRole_CommonLegacy(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                          const QBApplicationParameters_V1* appParams, QBLaunchPSN* outPSNs,
                                          int64_t psnCount, KRURLRef* outAppURL);
