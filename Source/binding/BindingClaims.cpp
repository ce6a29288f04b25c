// BindingClaims.cpp — the claim steps of an evaluation.
#include "binding/BindingClaims.h"

#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "binding/BindingSelection.h"
#include "binding/QBBindingDebugLog.h"
#include "database/QBSchema.h"

namespace Quaybell::BindingEvaluation {

namespace {

constexpr int kParentDepth = 32;

void logStep(const char* format, KRTypeRef value = nullptr) {
  if (_QBBindingLog()->enabled(Log::Level::Debug)) {
    kr::Ref<KRStringRef> text =
        kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, kr::constantString(format), value));
    QB_LOG_DEBUG(_QBBindingLog(), "%{public}@", text.get());
  }
  logToFile(format, value);
}

void logFound(State& state) {
  const unsigned long long count = state.candidates().size();
  QB_LOG_DEBUG(_QBBindingLog(), "%llu bindings found", count);
  logToFile("%llu bindings found", count);
}

kr::Ref<KRStringRef> storeText(_QBDatabase* db, VXStringID string) {
  return kr::adopt(_VXStringCopyKRString(db->store(), string));
}

void addLegacyWildcardClaims(State& state) {
  _QBDatabase* db = state.database();
  kr::Ref<KRStringRef> reason = state.tracksReasons() ? kr::makeString("Wildcard document claim") : nullptr;
  _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable, [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
    const QBBundleData* data = _QBBundleGet(db, unit);
    if (!data || !(data->_bundleFlags & kQBBundleFlagWildcard) || !data->claims) return;
    _VXArrayEnumerateAllValues(db->store(), data->claims, [&](uint32_t, uint32_t claimUnit, bool*) {
      const QBClaimData* claim = _QBClaimGet(db, claimUnit);
      if (!claim || !(claim->flags & kQBClaimFlagLegacyWildcard)) return;
      ExtendedBinding binding(unit, data, claimUnit, claim);
      binding.reason = reason;
      pushBackBinding(state, state.candidates(), std::move(binding));
    });
  });
}

struct ParentWalk {
  State* state;
  bool wildcardsWanted;
};

bool visitParent(const JWTypeSearchInfo* info) {
  const ParentWalk& walk = *static_cast<const ParentWalk*>(info->context);
  if ((info->data->flags & kJWTypeFlagWildcard) && !walk.wildcardsWanted) {
    logStep("Skipping parent JWX claim for %@ due to options (wildcard JWXs not requested)",
            storeText(info->db, info->data->identifier).get());
    return false;
  }
  addClaimsInBindingMap(*walk.state, kQBBindingMapJWX, info->data->identifier, true);
  return false;
}

}  // namespace

bool conformsTo(State& state, KRStringRef typeIdentifier) {
  _QBDatabase* db = state.database();
  if (state.typeUnit()) {
    JWTypeID other = 0;
    if (!_JWGetActiveTypeForKRStringIdentifier(db, typeIdentifier, &other) || !other) return false;
    return _JWTypeConformsTo(db, state.typeUnit(), other);
  }
  if (state.isDynamic()) return JWTypeConformsTo(state.typeIdentifier(), typeIdentifier);
  return false;
}

void addClaimsInBindingMap(State& state, QBBindingMapID map, VXStringID string, bool fromParent) {
  if (!string) return;
  _QBDatabase* db = state.database();
  const char* debugName = Schema::kQBBindingInfo[map].debugName;
  if (logFile()) logToFile("Adding claims for %s \"%@\"", debugName, storeText(db, string).get());
  kr::Ref<KRStringRef> reason;
  if (state.tracksReasons())
    reason = kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%s%s"),
                                                fromParent ? "Parent of claim in binding map " : "Claim in binding map ",
                                                debugName));
  const uint32_t roles = state.evaluator().getRoles();
  _QBDatabaseEnumeratingBindingMap(db, map, string, [&](uint32_t value, bool*) {
    if ((value & 3) != QBClaimData::kBindableKind) return;
    const VXStoreUnitID claimUnit = value & ~uint32_t(3);
    const QBClaimData* claim = _QBClaimGet(db, claimUnit);
    if (!claim || !claim->bundle || !(claim->roles & roles)) return;
    const QBBundleData* bundle = _QBBundleGet(db, claim->bundle);
    if (!bundle) return;
    ExtendedBinding binding(claim->bundle, bundle, claimUnit, claim);
    binding.inTypeIdentifierMap = map == kQBBindingMapJWX;
    binding.fromParent = fromParent;
    binding.reason = reason;
    pushBackBinding(state, state.candidates(), std::move(binding));
  });
}

void addClaims(State& state) {
  _QBDatabase* db = state.database();
  const BindingEvaluator& evaluator = state.evaluator();
  if (const _JWTypeData* type = state.typeData()) addClaimsInBindingMap(state, kQBBindingMapJWX, type->identifier, false);
  if (!evaluator.node() && evaluator.urlScheme())
    addClaimsInBindingMap(state, kQBBindingMapURLScheme, _QBDatabaseGetStringForKRString(db, evaluator.urlScheme(), true),
                          false);
  const uint32_t options = evaluator.getOptions();
  if (!(options & kQBBindAllowLegacyWildcardClaims)) {
    logStep("Skipping legacy wildcard document claims");
  } else if (!state.typeIdentifier()) {
    logStep("Skipping wildcard document claims because we are not binding to a JWX");
  } else {
    logStep("Adding wildcard document claims from all applications");
    addLegacyWildcardClaims(state);
  }
  logFound(state);
}

void addParentJWXClaims(State& state) {
  const uint32_t options = state.evaluator().getOptions();
  if (options & kQBBindSkipParentTypes) {
    logStep("Skipping parent JWX claims due to options");
    return;
  }
  if (const _JWTypeData* type = state.typeData()) {
    logStep("Adding claims for parent JWXs of %@", state.typeIdentifier());
    ParentWalk walk{&state, (options & kQBBindAllowWildcardParentTypes) != 0};
    (void)_JWTypeSearchConformsToTypesCommon(state.database(), state.typeUnit(), kParentDepth, &visitParent, &walk,
                                             nullptr);
    (void)type;
  }
  logFound(state);
}

}  // namespace Quaybell::BindingEvaluation
