// QBLocalizedString.h — the identifiers of localized-string and
// canonical-string units, which bundle, claim, type and plug-in units store
// (0 is none), and the reserved key of a default value. The units and their
// operations are the engine's (tables/QBLocalizedString.h,
// tables/QBCanonicalString.h).
#pragma once

#include "Quaybell/base/QBBase.h"

typedef uint32_t _QBLocalizedStringID;
typedef uint32_t _QBCanonicalStringID;

QB_EXTERN_C_BEGIN

// "QBDefaultLocalizedValue": the localization under which a localized string
// keeps its default value.
QB_EXPORT extern const KRStringRef kQBDefaultLocalizedValueKey;

QB_EXTERN_C_END
