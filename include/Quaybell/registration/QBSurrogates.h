// QBSurrogates.h — the retired surrogate functions. Surrogates are no longer
// supported: each function logs one fault naming itself ("Surrogates are no
// longer supported. Use of %s is a bug. This is a bug in the caller of
// %s.") and fails with an error of the OSStatus domain, -4, when an error
// out-parameter is given.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// → NULL.
QB_EXPORT KRDataRef _QBCreateSurrogateDataForApplication(KRTypeRef application, kr::Ref<const RZError>* outError);
// → false.
QB_NODISCARD QB_EXPORT Boolean _QBWriteSurrogateForApplicationToURL(KRTypeRef application, KRURLRef url,
                                                       kr::Ref<const RZError>* outError);
// → NULL.
QB_EXPORT KRStringRef _QBCopyBundleIdentifierFromSurrogateData(KRDataRef data, kr::Ref<const RZError>* outError);
QB_EXPORT KRStringRef _QBCopyBundleIdentifierForRegisteredSurrogate(KRTypeRef surrogate,
                                                                    kr::Ref<const RZError>* outError);
QB_EXPORT KRURLRef _QBCopyBundleURLForRegisteredSurrogate(KRTypeRef surrogate, kr::Ref<const RZError>* outError);

QB_EXTERN_C_END
