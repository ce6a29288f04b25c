// QBExceptions.h — what the built-in compatibility exceptions say of an
// application version's store offer and internal block, for the system's
// other components.
//
// Both read the launch overrides of the shared exceptions object (loaded on
// first use, dropped 10 seconds after its last use and when the system's
// configuration changes). They keep no state and may be called from any
// thread.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"

QB_EXTERN_C_BEGIN

// True when the launch overrides mark the version with a hard value of true
// and give a store identifier: *outStoreIdentifier receives it (owned by the
// caller), *outUpdateIsFree the boolean of "WickmartUpdateIsFree" when it is
// a number. Both outs are cleared first; either may be NULL.
QB_EXPORT Boolean _QBExceptionsGetWickmartInfoForBundleIdentifier(KRStringRef bundleIdentifier,
                                                                 KRStringRef* outStoreIdentifier,
                                                                 Boolean* outUpdateIsFree,
                                                                 QBVersionNumber bundleVersion);

// True when the launch overrides mark the version with a hard value of true
// and its "IsInternallyBlocked" is a true number.
QB_EXPORT Boolean _QBExceptionsIsBundleIdentifierInternallyBlocked(KRStringRef bundleIdentifier,
                                                                  QBVersionNumber bundleVersion);

QB_EXTERN_C_END
