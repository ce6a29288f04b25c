// KRServiceProviders.h — the service provider an application registers with
// the service controller of its process: the function that runs one of the
// application's services on data handed over on a pasteboard.
//
// - One provider per process (a later registration replaces it); null
//   unregisters. Any thread.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRString.h"

KR_EXTERN_C_BEGIN

// (kind 0, the service's invocation message, the pasteboard's name, the
// service's user data or null, flags 0, out result object (owned) or null)
// → whether the service took the data.
typedef Boolean (*KRServiceProviderFunction)(int32_t kind, KRStringRef message, KRStringRef pasteboardName,
                                             KRStringRef userData, int32_t flags, KRTypeRef* outResult);

KR_EXPORT void KRServiceControllerRegisterProvider(KRServiceProviderFunction provider);
// The registered provider (which: 0), or null.
KR_EXPORT KRServiceProviderFunction KRServiceControllerGetRegisteredProvider(int32_t which);

KR_EXTERN_C_END
