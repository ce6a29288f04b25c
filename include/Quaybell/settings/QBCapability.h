// QBCapability.h — the URL resource properties of the hidden-by-the-system
// capability, which this library names itself (the other capabilities'
// properties are Kelvane's, Kelvane/KRURLResources.h). Each constant's text
// is its own name.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// "_kQBURLApplicationShouldBeHiddenBySystemPreferenceKey"
QB_EXPORT extern const KRStringRef _kQBURLApplicationShouldBeHiddenBySystemPreferenceKey;
// "_kQBURLCanSetApplicationShouldBeHiddenBySystemPreferenceKey"
QB_EXPORT extern const KRStringRef _kQBURLCanSetApplicationShouldBeHiddenBySystemPreferenceKey;

QB_EXTERN_C_END
