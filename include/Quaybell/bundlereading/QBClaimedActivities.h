// QBClaimedActivities.h — the user-activity types and activity domains that
// the installed applications claim, collected over the applications of the
// thread's database (else the default one).
#pragma once

#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// Fills *outActivityTypes and *outDomains (each owned, possibly empty; either
// pointer may be NULL) and answers 0; -50 when both pointers are NULL, the
// database's status when there is no database (nothing is stored then).
QB_EXPORT OSStatus _QBCopyClaimedActivityIdentifiersAndDomains(KRSetRef* outActivityTypes, KRSetRef* outDomains);

QB_EXTERN_C_END
