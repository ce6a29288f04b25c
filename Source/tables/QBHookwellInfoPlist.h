// QBHookwellInfoPlist.h — a plug-in's Info dictionary with its extension
// point's SDK dictionary merged in: what a plug-in's lazy property list
// answers.
//
// What the merge guarantees:
// - The result is new and mutable; neither argument changes.
// - The receiver's "RZExtensionSandboxProfile" is removed (at every level
//   the merge descends to).
// - A key the receiver lacks takes the SDK's value; "Shared" holds both
//   arrays' elements (the receiver's in order, then the SDK's it lacks); a
//   dictionary present in both is merged by the same rule; every other key
//   ("CleanTimeout" among them) keeps the receiver's value.
// - An empty (or missing) SDK dictionary is logged at error level and only
//   removes the sandbox-profile key.
// - It keeps no state and may be called from any thread.
#pragma once

#include "Kelvane/KRDictionary.h"

kr::Ref<KRMutableDictionaryRef> qb_resolveHookwellInfoPlistWithDictionary(KRDictionaryRef infoPlist,
                                                                          KRDictionaryRef sdkPlist);
