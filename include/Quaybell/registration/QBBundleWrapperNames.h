// QBBundleWrapperNames.h — the file name proposed for a wrapper that wraps a
// bundle.
//
// _QBSuggestedFilesystemNameForWrapperWrappingBundleAtURL(bundle URL, error
//   out) → a new string: the bundle's best file-system name (its display
//   name, else its name, else the URL's last component without extension;
//   leading "/" and "." dropped, every other "/" a blank) with the URL's path
//   extension appended. A URL that is not a file URL, or whose last component
//   is "/", "." or "..", gives null and OSStatus -50 ("bad input URL").
#pragma once

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_EXPORT kr::Ref<KRStringRef> _QBSuggestedFilesystemNameForWrapperWrappingBundleAtURL(KRURLRef bundleURL,
                                                                                        kr::Ref<const RZError>* error);

QB_EXTERN_C_END
