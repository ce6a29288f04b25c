// Whether an application might execute a document it does not claim.
#include <string_view>

#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBClaimedTypes.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "binding/BindingLookupFunctions.h"
#include "filesystem/FSNode.h"
#include "security/QBContentSniffing.h"
#include "security/QBRiskPolicy.h"
#include "tables/QBBindingServices.h"

namespace Quaybell::security {

namespace {

// The roles under which an application opens documents itself.
constexpr QBRolesMask kQBOpenRoleMask = kQBRolesViewer | kQBRolesEditor | kQBRolesShell;

// A key absent from the table is not unsafe; a listed one is from kQBRiskLevelUnsafeExecutable
// upwards.
bool listedUnsafe(const RiskLevelTable& table, std::string_view key) {
  const QBRiskLevel* level = table.find(key);
  return level && *level >= kQBRiskLevelUnsafeExecutable;
}

// A binding of the claim's list, in the class of the binding map, listed as
// unsafe in the table.
bool bindingListedUnsafe(_QBDatabase* db, VXStoreUnitID list, int bindingMap, const RiskLevelTable& table) {
  const VXStringID bindingClass = db->schema()->bindingMaps[bindingMap].bindingClass;
  // A claim without a binding list, or a schema without a class for this map, has nothing to
  // match.
  if (!list || !bindingClass) return false;
  bool hit = false;
  _QBBindingListEnumerateEntryWithClass(db, list, bindingClass, [&](VXStringID, VXStringID binding, bool* stop) {
    uint32_t length = 0;
    const char* text = _VXStringGetCharacters(db->store(), binding, &length);
    if (text && listedUnsafe(table, std::string_view(text, length))) hit = *stop = true;
  });
  return hit;
}

}  // namespace

// Works in two stages: find out whether any claim names a dangerous type, extension or OS type,
// then ask whether this document reaches the application through a claim. Without a database or
// bundle data the answer is false.
bool appMayTreatUnclaimedDocumentUnsafely(QBContext* context, uint32_t bundleUnit, const QBBundleData* bundleData,
                                          const FSNode* node, const RiskPolicy& policy) {
  if (!context || !context->db || !bundleData) return false;
  // Must precede the wildcard test, which would otherwise answer false for a shell application
  // that accepts everything.
  if (node && node->isExecutableModeFile() && (bundleData->moreFlags & kQBBundleMoreFlagHasShellRole)) return true;
  if (bundleData->_bundleFlags & kQBBundleFlagWildcard) return false;

  _QBDatabase* db = context->db.get();
  bool hit = false;
  _VXArrayEnumerateAllValues(db->store(), bundleData->claims, [&](uint32_t, uint32_t claimUnit, bool* stop) {
    const QBClaimData* claim = _QBClaimGet(db, claimUnit);
    if (!claim) return;
    // The roles limit only the content types; the extension and OS type bindings below are
    // examined for every claim.
    if (claim->roles & kQBOpenRoleMask)
      _QBEnumerateClaimedTypes(context, claim, [&](KRStringRef type) {
        // This enumeration offers no way to stop, so once something is found the remaining types
        // are passed over by testing hit first.
        if (!hit && type && listedUnsafe(policy.contentTypeRiskLevels, kr::utf8(type))) hit = true;
      });
    if (!hit)
      hit = bindingListedUnsafe(db, claim->bindingList, kQBBindingMapExtension, policy.extensionRiskLevels) ||
            bindingListedUnsafe(db, claim->bindingList, kQBBindingMapOSType, policy.osTypeRiskLevels);
    if (hit) *stop = true;
  });
  if (!hit) return false;

  // The application lists a dangerous type: unsafe unless its binding to
  // this very document comes through a claim.
  QBBinding binding;
  const OSStatus status = _QBGetBindingForNodeOrSchemeOrJWX(context, node, nullptr, nullptr, bundleUnit, kQBRolesAll,
                                                            nullptr, uint32_t(kQBBindIgnoringAllOverrides), &binding);
  // A failed lookup counts as unsafe, like a missing bundle or claim. With status 0 and both
  // present, the document is claimed after all and the answer is false.
  return status != 0 || !binding.bundle || !binding.claim;
}

bool appMayTreatUnclaimedDocumentUnsafely(QBContext* context, uint32_t bundleUnit, const QBBundleData* bundleData,
                                          const FSNode* node) {
  // Without a policy there are no tables to consult, so the cautious answer is given before
  // processRiskPolicy() is read.
  if (!initializePolicyOnce()) return true;
  return appMayTreatUnclaimedDocumentUnsafely(context, bundleUnit, bundleData, node, processRiskPolicy());
}

}  // namespace Quaybell::security
