// QBClaimedTypes.h — the content types and URL schemes that a claim, or the
// application at a URL, declares it handles.
//
// The enumerations read the store (and, for tags without a declared type,
// make dynamic type identifiers); the URL functions find or register the
// bundle at the URL first. Blocks are called on the caller's thread.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBClaimData.h"

struct QBContext;

QB_EXTERN_C_BEGIN

QB_EXPORT void _QBEnumerateClaimedTypes(QBContext* context, const QBClaimData* claimData,
                                        VXBlock<void(KRStringRef typeIdentifier)> block);
QB_EXPORT void _QBEnumerateClaimedSchemes(QBContext* context, const QBClaimData* claimData,
                                          VXBlock<void(KRStringRef scheme)> block);
// claimData may be NULL.
QB_EXPORT void _QBEnumerateTypesInBindingList(QBContext* context, VXStoreUnitID bindingList,
                                              const QBClaimData* claimData,
                                              VXBlock<void(KRStringRef typeIdentifier)> block);
// A set of type identifiers (wantTypes) or schemes (owned), or NULL with the
// error.
QB_EXPORT KRSetRef _QBGetAllClaimedTypesOrSchemesForApplicationURL(KRURLRef url, QBRolesMask roles, Boolean wantTypes,
                                                                  kr::Ref<const RZError>* outError);
QB_EXPORT KRSetRef _QBCopyAllClaimedContentTypesForApplicationURL(KRURLRef url, QBRolesMask roles,
                                                                 kr::Ref<const RZError>* outError);
QB_EXPORT KRSetRef _QBCopyAllClaimedURLSchemesForApplicationURL(KRURLRef url, QBRolesMask roles,
                                                               kr::Ref<const RZError>* outError);

QB_EXTERN_C_END
