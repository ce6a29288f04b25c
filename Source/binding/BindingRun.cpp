// BindingRun.cpp — the evaluation run and the result operations.
#include "binding/BindingRun.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXStoreTable.h"
#include "binding/BindingAdmission.h"
#include "binding/BindingClaims.h"
#include "binding/BindingLookupFunctions.h"
#include "binding/BindingUserPreferences.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "filesystem/FSNode.h"
#include "binding/MallocZoneResource.h"
#include "binding/QBBindingDebugLog.h"
#include "binding/QBBindingForLog.h"
#include "database/QBSchema.h"
#include "tables/QBBindingServices.h"
#include "binding/QBBodies.h"

namespace Quaybell::BindingEvaluation {

namespace {

constexpr uint32_t kUnknownCreator = 0x3F3F3F3F;  // '????'

void logStep(const char* message) {
  QB_LOG_DEBUG(_QBBindingLog(), "%{public}s", message);
  logToFile("%s", message);
}

void logFound(State& state) {
  const unsigned long long count = state.candidates().size();
  QB_LOG_DEBUG(_QBBindingLog(), "%llu bindings found", count);
  logToFile("%llu bindings found", count);
}

kr::Ref<KRStringRef> reasonIfTracked(State& state, const char* prefix, const char* suffix = "") {
  if (!state.tracksReasons()) return nullptr;
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%s%s"), prefix, suffix));
}

// The bundles of a bundle map under the interned, case-folded string.
void addBundlesInMap(State& state, QBBindingMapID map, KRStringRef key) {
  _QBDatabase* db = state.database();
  const VXStringID string = _QBDatabaseGetStringForKRString(db, key, true);
  if (!string) return;
  kr::Ref<KRStringRef> reason = reasonIfTracked(state, "Bundle in binding map ", Schema::kQBBindingInfo[map].debugName);
  _QBDatabaseEnumeratingBindingMap(db, map, string, [&](uint32_t value, bool*) {
    const QBBundleID unit = value & ~uint32_t(3);
    const QBBundleData* data = _QBBundleGet(db, unit);
    if (!data) return;
    ExtendedBinding binding(unit, data);
    binding.reason = reason;
    pushBackBinding(state, state.candidates(), std::move(binding));
  });
}

void addBundlesByCreator(State& state, uint32_t creator) {
  _QBDatabase* db = state.database();
  kr::Ref<KRStringRef> reason = reasonIfTracked(state, "Bundle by creator code");
  _VXStoreEnumerateUnits(db->store(), db->schema()->bundleTable,
                         [&](VXStoreUnitID unit, const void*, uint32_t, bool*) {
                           const QBBundleData* data = _QBBundleGet(db, unit);
                           if (!data || data->_hfsCreator != creator) return;
                           ExtendedBinding binding(unit, data);
                           binding.reason = reason;
                           pushBackBinding(state, state.candidates(), std::move(binding));
                         });
}

void fail(State& state, kr::Ref<const RZError>* outError) {
  if (state.typeUnit() && state.typeUnit() == _JWTypeGetTypeWindowsExecutable(state.database())) {
    (void)_QBGetRZErrorFromOSStatusImpl(kQBWindowsExecutableErr, outError, "runEvaluator", __LINE__);
    return;
  }
  QB_LOG_DEBUG(_QBBindingLog(), "Unable to bind to an executable or application, returning kQBApplicationNotFoundErr.");
  (void)_QBGetRZErrorFromOSStatusImpl(kQBApplicationNotFoundErr, outError, "runEvaluator", __LINE__);
}

bool isApplicationType(State& state) { return conformsTo(state, KRSTR("com.orvane.application")); }

// An application's node with nothing else bound binds to the application
// registered there.
void bindApplicationToItself(State& state, BindingList& results) {
  const FSNodePropertyProviding* node = state.evaluator().node().get();
  QB_BINDING_TRACE("Binding application %@ to itself", node);
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  if (_QBBundleFindWithNode(state.context(), node, &unit, &data) != 0 || !unit) return;
  ExtendedBinding binding(unit, data);
  // The item itself; captured facts stand for the item at their URL.
  const FSNode* live = node->canIssueIO() ? dynamic_cast<const FSNode*>(node) : nullptr;
  binding.cachedNode = live ? kr::Ref<FSNode>(const_cast<FSNode*>(live)) : FSNode::nodeWithURL(node->URL(), 0, nullptr);
  binding.reason = reasonIfTracked(state, "Application bound to self");
  pushBackBinding(state, results, std::move(binding));
}

// Claimless results take the best claim of the same bundle for the item's
// scheme or type, where one exists.
void substituteClaims(State& state, BindingList& results) {
  static const uint32_t kSubstitutionOptions = uint32_t(kQBBindIgnoringAllOverrides) | kQBBindAllowWildcardClaims | 0x11080;
  const QBBundleClass anyClass = kQBBundleClassNull;
  for (ExtendedBinding& result : results) {
    if (result.claim) continue;
    QBBinding found;
    if (_QBGetBindingForNodeOrSchemeOrJWX(state.context(), nullptr, state.evaluator().urlScheme(),
                                          state.typeIdentifier(), result.bundle, kQBAllRolesMask, &anyClass,
                                          kSubstitutionOptions, &found) != 0 ||
        !found.claim)
      continue;
    if (_QBBindingLog()->enabled(Log::Level::Debug) || logFile()) {
      kr::Ref<KRStringRef> before = describeBinding(state.database(), result);
      kr::Ref<KRStringRef> after = describeBinding(state.database(), found);
      QB_BINDING_TRACE("Had claimless binding %@, but found a claim-based binding %@ to substitute", before.get(),
                       after.get());
    }
    result.claim = found.claim;
    result.claimData = found.claimData;
  }
}

}  // namespace

void addBundles(State& state) {
  const BindingEvaluator& evaluator = state.evaluator();
  if (KRStringRef identifier = evaluator.bundleIdentifier()) addBundlesInMap(state, kQBBindingMapBundleID, identifier);
  if (evaluator.creator() && evaluator.creator() != kUnknownCreator) addBundlesByCreator(state, evaluator.creator());
  if (KRStringRef name = evaluator.bundleName()) addBundlesInMap(state, kQBBindingMapBundleName, name);
  logFound(state);
}

BindingList runEvaluator(State& state, kr::Ref<const RZError>* outError) {
  QB_LOG_DEBUG(_QBBindingLog(), "Running evaluator %p", static_cast<const void*>(&state.evaluator()));
  logToFile("Running evaluator %p", static_cast<const void*>(&state.evaluator()));
  BindingList results(&MallocZoneResource::shared());
  const BindingEvaluator& evaluator = state.evaluator();
  if (!state.database()) {
    // Nothing can bind without a database.
  } else if (!evaluator.bundleMode() && state.typeIdentifier() && !(evaluator.getOptions() & kQBBindIgnoreDenylist) &&
             isApplicationType(state)) {
    QB_BINDING_TRACE("Denylisted type: %@", state.typeIdentifier());
  } else {
    logStep("Adding user preferences");
    state.inUserPreferences = true;
    addAndEvaluate(state, &addUserPreferences, results);
    state.inUserPreferences = false;
    if (evaluator.bundleMode()) {
      logStep("Adding and sorting bundles");
      addAndEvaluate(state, &addBundles, results);
    } else {
      logStep("Adding and sorting claims");
      addAndEvaluate(state, &addClaims, results);
      logStep("Adding and sorting alternate JWX claims");
      logStep("Adding and sorting parent JWX claims");
      addAndEvaluate(state, &addParentJWXClaims, results);
    }
  }
  if (state.database() && results.empty() && !evaluator.bundleMode() && evaluator.node() && isApplicationType(state))
    bindApplicationToItself(state, results);
  const uint64_t limit = state.evaluator().getLimit();
  if (results.size() > limit) results.resize(size_t(limit));
  if (results.size() >= 2 && results[0].claimData &&
      (results[0].claimData->flags & kQBClaimFlagUnoverridableDefault))
    results.resize(1);
  if (state.database() && (state.evaluator().getOptions() & (kQBBindRequireIcon | kQBBindPreferClaims)))
    substituteClaims(state, results);
  if (state.evaluator().getOptions() & kQBBindRequireIcon) {
    size_t kept = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      if (!results[i].claimData || !results[i].claimData->iconFiles) {
        if (logFile())
          logToFile("%s: %@ FILTERED", "no icon (required one)", describeBinding(state.database(), results[i]).get());
        continue;
      }
      if (kept != i) results[kept] = std::move(results[i]);
      ++kept;
    }
    results.resize(kept);
  }
  if (results.empty()) fail(state, outError);
  return results;
}

BindingList evaluateBindings(QBContext* context, const BindingEvaluator& evaluator, kr::Ref<const RZError>* outError) {
  return evaluateBindings(context, evaluator, nullptr, outError);
}

BindingList evaluateBindings(QBContext* context, const BindingEvaluator& evaluator,
                             kr::Ref<JWTypeRecord>* outTypeRecord, kr::Ref<const RZError>* outError) {
  State state(context, evaluator);
  if (outTypeRecord) *outTypeRecord = state.getTypeRecord();
  BindingList results = runEvaluator(state, outError);
  if (state.tracksReasons()) {
    for (ExtendedBinding& b : results) {
      kr::Ref<KRStringRef> reason = getReasonFromBinding(b);
      b.reason = reason ? reason : kr::makeString("");
    }
  }
  return results;
}

std::optional<QBBinding> getBestBinding(QBContext* context, const BindingEvaluator& evaluator,
                                        kr::Ref<const RZError>* outError) {
  return getBestBinding(context, evaluator, nullptr, outError);
}

std::optional<QBBinding> getBestBinding(QBContext* context, const BindingEvaluator& evaluator,
                                        kr::Ref<JWTypeRecord>* outTypeRecord, kr::Ref<const RZError>* outError) {
  State state(context, evaluator);
  state.evaluator().setLimit(1);
  if (outTypeRecord) *outTypeRecord = state.getTypeRecord();
  BindingList results = runEvaluator(state, outError);
  if (results.empty()) return std::nullopt;
  if (_QBBindingLog()->enabled(Log::Level::Debug) || logFile()) {
    kr::Ref<KRStringRef> description = describeBinding(state.database(), results[0]);
    QB_LOG_DEBUG(_QBBindingLog(), "Best binding found for evaluator %{public}p: %{private}@",
                 static_cast<const void*>(&evaluator), description.get());
    logToFile("Best binding found for evaluator %p: %@", static_cast<const void*>(&evaluator), description.get());
  }
  return QBBinding(results[0]);
}

QBRelativePriority compareBindings(QBContext* context, const BindingEvaluator& evaluator, const QBBinding& a,
                                   const QBBinding& b) {
  if (!context || !context->db) return 0;
  State state(context, evaluator);
  ExtendedBinding first(a.bundle, a.bundleData, a.claim, a.claimData);
  ExtendedBinding second(b.bundle, b.bundleData, b.claim, b.claimData);
  return compareBindings(state.comparisonScope(), first, second);
}

QBRelativePriority compareBundles(QBContext* context, const BindingEvaluator& evaluator, QBBundleID a,
                                  const QBBundleData* dataA, QBBundleID b, const QBBundleData* dataB) {
  QBBinding first, second;
  first.bundle = a;
  first.bundleData = dataA;
  second.bundle = b;
  second.bundleData = dataB;
  return compareBindings(context, evaluator, first, second);
}

BindingEvaluator evaluatorFor(const BindingServices::BundleInfoEvaluation& e) {
  BindingEvaluator evaluator =
      BindingEvaluator::CreateWithBundleInfo(e.bundleIdentifier, e.bundleName, e.creator, e.version, e.flag);
  evaluator.setOptions(uint32_t(e.options));
  if (e.limit) evaluator.setLimit(e.limit);
  evaluator.setAllowedBundleClasses(e.allowedBundleClasses.empty() ? std::vector<QBBundleClass>{kQBBundleClassNull}
                                                                    : e.allowedBundleClasses);
  if (e.filter) {
    evaluator.setFilter(e.filterName, [filter = e.filter](QBContext* context, const QBBinding& b) {
      return filter(context, BindingServices::Binding{b.bundle, b.bundleData, b.claim, b.claimData}) != 0;
    });
  }
  return evaluator;
}

namespace {

bool answer(const std::optional<QBBinding>& best, BindingServices::Binding* outBinding) {
  if (!best) return false;
  if (outBinding) *outBinding = BindingServices::Binding{best->bundle, best->bundleData, best->claim, best->claimData};
  return true;
}

void installBodies() {
  BindingServices bodies = bindingServices();
  bodies.BindingEvaluator_getBestBinding = [](QBContext* context, const BindingServices::BundleInfoEvaluation& e,
                                              BindingServices::Binding* outBinding, kr::Ref<const RZError>* outError) {
    return answer(getBestBinding(context, evaluatorFor(e), outError), outBinding);
  };
  bodies.BindingEvaluator_getBestBindingForApplicationIdentifier =
      [](QBContext* context, KRStringRef identifier, bool flag, BindingServices::Binding* outBinding,
         kr::Ref<const RZError>* outError) {
        const BindingEvaluator evaluator = BindingEvaluator::CreateWithApplicationIdentifier(identifier, flag);
        return answer(getBestBinding(context, evaluator, outError), outBinding);
      };
  bodies.BindingEvaluator_IsBundleWithFlagsEligibleToBindAsBrowser = &BindingEvaluator::IsBundleWithFlagsEligibleToBindAsBrowser;
  bodies.BindingEvaluator_evaluateClaimBindings =
      [](QBContext* context, const BindingServices::ClaimEvaluation& e, bool bestOnly,
         std::vector<BindingServices::Binding>* outBindings, kr::Ref<const kr::Object>* outTypeRecord,
         kr::Ref<const RZError>* outError) {
        BindingEvaluator evaluator = e.typeIdentifier ? BindingEvaluator::CreateWithJWX(e.typeIdentifier, nullptr)
                                                      : BindingEvaluator::CreateWithURL(e.url);
        if (e.roles) evaluator.setRoles(*e.roles);
        if (e.allowedBundleClasses) evaluator.setAllowedBundleClasses(*e.allowedBundleClasses);
        if (e.preferClaims) evaluator.setOptions(evaluator.getOptions() | kQBBindPreferClaims);
        kr::Ref<JWTypeRecord> type;
        std::vector<BindingServices::Binding> found;
        auto add = [&](const QBBinding& b) {
          found.push_back(BindingServices::Binding{b.bundle, b.bundleData, b.claim, b.claimData});
        };
        if (bestOnly) {
          if (std::optional<QBBinding> best = getBestBinding(context, evaluator, &type, outError)) add(*best);
        } else {
          for (const ExtendedBinding& b : evaluateBindings(context, evaluator, &type, outError)) add(b);
        }
        if (outTypeRecord) *outTypeRecord = kr::Ref<const kr::Object>(type.get());
        const bool any = !found.empty();
        if (outBindings) *outBindings = std::move(found);
        return any;
      };
  Hooks<BindingServices>::install(bodies);
}

}  // namespace

}  // namespace Quaybell::BindingEvaluation

void Quaybell::Installation::installBindingRun() {
  Quaybell::BindingEvaluation::installBodies();
}
