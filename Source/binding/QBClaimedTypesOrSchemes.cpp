// QBClaimedTypesOrSchemes.cpp — the types or schemes a bundle's claims name.
#include "Quaybell/binding/QBClaimedTypesOrSchemes.h"

#include "Kelvane/KRSet.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBClaimedTypes.h"
#include "VXStore/VXArray.h"
#include "base/QBInvalidParameter.h"
#include "tables/QBBindingServices.h"
#include "binding/QBBodies.h"

// Collects the content types or the schemes that a bundle's claims name, filtered by role. The
// enumerator walks the bundle's array of claim units, resolves each one and passes every string
// with its claim to the caller's block, so a string named by two claims arrives twice. The set
// builder runs the enumerator with a block that adds to a set, which folds such repeats, and is
// installed in BindingServices when the code is loaded.
void _QBEnumerateAllClaimedTypesOrSchemesForBundleID(QBContext* context, const QBBundleData* data, QBRolesMask roles,
                                                     Boolean wantTypes, const QBClaimedTypeOrSchemeVisitor& block) {
  QB_REQUIRE_PARAMETER(context != nullptr, "inContext != NULL", "QBClaimedTypesOrSchemes");
  QB_REQUIRE_PARAMETER(data != nullptr, "inBundleData != NULL", "QBClaimedTypesOrSchemes");
  QB_REQUIRE_PARAMETER(block != nullptr, "inBlock != nil", "QBClaimedTypesOrSchemes");
  _QBDatabase* db = context->db.get();
  // The block is not called in this case, so the set builder returns an empty set, not null.
  if (!db || !data->claims) return;
  _VXArrayEnumerateAllValues(db->store(), data->claims, [&](uint32_t, uint32_t unit, bool*) {
    const QBClaimData* claim = _QBClaimGet(db, unit);
    // One shared role bit is enough: roles 0x6 pass a mask of 0x2 but not 0x1, and a mask of 0
    // passes nothing. The return skips this claim alone; the walk goes on.
    if (!claim || !(claim->roles & roles) || !claim->bindingList) return;
    if (wantTypes)
      _QBEnumerateClaimedTypes(context, claim, [&](KRStringRef type) { block(type, claim); });
    else
      _QBEnumerateClaimedSchemes(context, claim, [&](KRStringRef scheme) { block(scheme, claim); });
  });
}

KRSetRef _QBGetAllClaimedTypesOrSchemesForBundleID(QBContext* context, const QBBundleData* data, QBRolesMask roles,
                                                   Boolean wantTypes) {
  kr::Ref<KRMutableSetRef> found = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  _QBEnumerateAllClaimedTypesOrSchemesForBundleID(context, data, roles, wantTypes,
                                                  [&](KRStringRef value, const QBClaimData*) {
                                                    KRSetAddValue(found.get(), value);
                                                  });
  // The caller owns this immutable copy, while the mutable set is released on return.
  return KRSetCreateCopy(nullptr, found.get());
}

namespace {

void installBodies() {
  Quaybell::BindingServices bodies = Quaybell::bindingServices();
  bodies._QBGetAllClaimedTypesOrSchemesForBundleID = &_QBGetAllClaimedTypesOrSchemesForBundleID;
  Quaybell::Hooks<Quaybell::BindingServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installClaimedTypesOrSchemes() {
  ::installBodies();
}
