// QBRegistrationDispatch.h — one registration request carried out: through
// the daemon's modify service by a client with a daemon, in this process's
// own database otherwise.
//
// _QBDispatchRegistration(context, request, bookmark, bundle URL,
//   installation dictionary or none, unit out, child-items out or null,
//   child-items-trusted out or null) → OSStatus.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"

class QBRegistrationInfo;

[[nodiscard]] OSStatus _QBDispatchRegistration(QBContext* context, const QBRegistrationInfo* request,
                                               KRDataRef bookmark, KRURLRef bundleURL,
                                               KRDictionaryRef installationDictionary, uint32_t* unitOut,
                                               kr::Ref<KRArrayRef>* childItemsOut, uint8_t* childItemsTrustedOut);

// The end of an install-machinery step written to its step log: the step
// (4, registration), whether it succeeded, the bundle identifier or none and
// the description or none.
void _QBLogStepFinished(uint32_t step, Boolean success, KRStringRef bundleIdentifier, KRStringRef description);
