// QBQuarantineForRegistration.h — the quarantine functions in the forms
// registration's contract takes (registration/QBRegistrationSecurityServices.h),
// over this subsystem's quarantine (Quaybell/security/QBQuarantine.h).
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBBase.h"

class FSNode;

namespace Quaybell::security {

// _QBCopyNodeQuarantineProperties, the properties owned by *outProperties.
QB_NODISCARD OSStatus copyNodeQuarantineProperties(const FSNode* node, Boolean* outQuarantined,
                                      kr::Ref<KRDictionaryRef>* outProperties);
// _QBIgnoreQuarantine.
Boolean ignoreQuarantine(const FSNode* node);
// _QBSetProcessQuarantineProperties, quarantined when `which` is not 0.
QB_NODISCARD OSStatus setProcessQuarantineProperties(int which, KRDictionaryRef properties);

}  // namespace Quaybell::security
