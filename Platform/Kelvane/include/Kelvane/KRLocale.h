// KRLocale.h — locale identifiers.
#pragma once

#include "Kelvane/KRBase.h"

KR_EXTERN_C_BEGIN

// The canonical language identifier of a localization name, as a BCP 47 tag
// ("en_GB" → "en-GB", "zh_Hans" → "zh-Hans", "English" → "en"); a new
// string, or NULL when the text is not a language tag. Thread-safe.
KR_EXPORT KRStringRef KRLocaleCreateCanonicalLanguageIdentifierFromString(KRAllocatorRef allocator,
                                                                          KRStringRef localeIdentifier);

KR_EXTERN_C_END
