// QBClaimedTypesOrSchemes.h — the content types or URL schemes that the
// claims of one bundle name for some roles.
//
// What the functions guarantee: the bundle's claims are walked in their
// stored order; a claim takes part when its roles share a bit with the roles
// asked for and it has a binding list. Types are the claim's type
// identifiers, with its extensions, MIME types and type codes turned into
// types (dynamic ones where nothing declares them); schemes are its URL
// schemes. They only read the database, on the caller's thread. A missing
// context, bundle data or block is a programming error (an assertion
// failure).
#pragma once

#include <functional>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"

struct QBContext;

using QBClaimedTypeOrSchemeVisitor = std::function<void(KRStringRef typeOrScheme, const QBClaimData* claim)>;

QB_EXTERN_C_BEGIN

QB_EXPORT void _QBEnumerateAllClaimedTypesOrSchemesForBundleID(QBContext* context, const QBBundleData* data,
                                                               QBRolesMask roles, Boolean wantTypes,
                                                               const QBClaimedTypeOrSchemeVisitor& block);
// The same walk as an immutable set (owned by the caller, who releases it:
// the tables' callers adopt it); an empty set when nothing is claimed.
QB_EXPORT KRSetRef _QBGetAllClaimedTypesOrSchemesForBundleID(QBContext* context, const QBBundleData* data,
                                                             QBRolesMask roles, Boolean wantTypes);

QB_EXTERN_C_END
