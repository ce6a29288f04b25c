// QBClaimRegistration.h — turning a bundle's document-type and URL-type
// declarations into claim units, and its synthesized default-applications
// claim.
//
// These run where the store is mutable, inside the caller's write (the
// daemon's execution context, or a process that owns its database), and take
// no locks of their own. Each stored claim is appended to the bundle data's
// claims array, so that the bundle owns it and its removal takes the claim
// away; a claim that cannot be appended there is removed again rather than
// left without an owner.
//
// What the walk over declarations guarantees: a declaration of the wrong
// class is passed over, one bad declaration never stops the others, a
// declaration whose tags do not fit the 8 KB binding-list buffer is skipped
// whole and the rest are still registered, and a declaration that is skipped
// leaves nothing behind in the store. The bundle data is read once at the
// start of a call (the store moves as claims are added); only its claims
// array is used afterwards.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"

class _QBDatabase;

QB_EXTERN_C_BEGIN

// One claim per dictionary of documentTypes ("KRBundleDocumentTypes"
// entries), with "doc-type" and claimFlags; localizations maps an
// unlocalized type name to its localizations (may be NULL). -10817 when
// documentTypes is not an array (nothing happens), -50 without database or
// bundle data; otherwise 0 whatever became of single entries.
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterDocumentTypes(_QBDatabase* db, QBBundleID unit, QBBundleData* data,
                                                          KRArrayRef documentTypes, KRDictionaryRef localizations,
                                                          QBClaimFlags claimFlags);
// The step of one entry, with a build buffer that the caller provides empty
// and empties afterwards: the unit of the claim stored, or 0 when the entry
// was skipped or could not be stored.
QB_EXPORT VXStoreUnitID _QBRegisterDocumentType(_QBDatabase* db, QBBundleID unit, QBBundleData* data,
                                                KRDictionaryRef entry, KRDictionaryRef localizations,
                                                QBClaimFlags claimFlags, QBBindingListBuffer* buffer);
// One claim per dictionary of urlTypes ("KRBundleURLTypes" entries) with
// "url-type", bound under its schemes. 0 for no urlTypes, an empty array or
// a snaplet; -10817 when urlTypes is not an array; -50 without database or
// bundle data; otherwise the status of the last storage step that ran.
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterURLTypes(_QBDatabase* db, QBBundleID unit, QBBundleData* data,
                                                     KRArrayRef urlTypes);
// The synthesized default-applications claim (flags "doc-type" and
// "default-apps-claim") when the bundle qualifies for a default-application
// category; 0 when it qualifies for none.
[[nodiscard]] QB_EXPORT OSStatus _QBRegisterDefaultAppsClaims(_QBDatabase* db, QBBundleID unit, QBBundleData* data,
                                                              KRDictionaryRef entitlements);

QB_EXTERN_C_END
