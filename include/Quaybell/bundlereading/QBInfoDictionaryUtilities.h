// QBInfoDictionaryUtilities.h — the exported Info-dictionary utility of
// registration: where a file name's extension begins.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// -50 without characters; -41 when no string can be made of them; otherwise
// 0, and *extensionStart (when given) receives the index (UTF-16 units) where
// the name's extension begins by the platform's path-extension rules, or -1
// when it has none or it is empty.
QB_NODISCARD QB_EXPORT OSStatus _QBGetExtensionInfo(KRIndex length, const UniChar* characters, KRIndex* extensionStart);

QB_EXTERN_C_END
