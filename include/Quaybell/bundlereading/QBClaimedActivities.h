// QBClaimedActivities.h — the user-activity types and activity domains that
// the installed applications claim, collected over the viable applications
// of the thread's database (else the default one).
#pragma once

#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// Fills *outActivityTypes with the user-activity types of every viable
// application and the advertisement strings (without team) of
// "RZUserActivityTypeBrowsingWeb", "com.orvane.Tunetide", "com.orvane.Ovessa"
// and "com.orvane.Stickhold", and *outDomains with the applications' approved
// activity domains (each owned; either pointer may be NULL), and answers 0.
// Nothing is stored on a failure: -4 when this process may not map the
// database, -41 when the sets cannot be made, the database's status when
// there is none, the enumeration's when it fails.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyClaimedActivityIdentifiersAndDomains(KRSetRef* outActivityTypes, KRSetRef* outDomains);

QB_EXTERN_C_END
