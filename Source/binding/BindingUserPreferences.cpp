// BindingUserPreferences.cpp — the strong and weak bindings of an evaluation.
#include "binding/BindingUserPreferences.h"

#include "Quaybell/binding/QBStrongBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "VXStore/VXString.h"
#include "binding/BindingAdmission.h"
#include "binding/BindingRun.h"
#include "binding/BindingSelection.h"
#include "binding/QBBindingDebugLog.h"
#include "binding/QBHandlerPref.h"
#include "filesystem/FSNode.h"

namespace Quaybell::BindingEvaluation {

namespace {

// Seeds an evaluation's candidate list with what the user has chosen: the binding stored on the
// document, then the handler preference for its type or scheme. Each source is looked up, resolved
// to a registered bundle and pushed as a candidate, and a lookup that fails at some stage simply
// adds nothing. The preference holds only a handler identifier and version, so it is resolved by a
// nested evaluation through getBestBinding. Reason strings are made only when the state tracks
// them.
kr::Ref<KRStringRef> reasonIfTracked(State& state, const char* reason) {
  return state.tracksReasons() ? kr::makeString(reason) : nullptr;
}

void addStrongBinding(State& state) {
  const FSNodePropertyProviding* node = state.evaluator().node().get();
  if (!node) return;
  // The attribute is read from the item itself; captured facts name it by URL.
  kr::Ref<const FSNode> live;
  // The cast yields null for a node that is not an FSNode, and the next line then makes one from
  // the URL, as it does for nodes that cannot issue IO.
  if (node->canIssueIO()) live = kr::Ref<const FSNode>(dynamic_cast<const FSNode*>(node));
  if (!live) live = FSNode::nodeWithURL(node->URL(), 0, nullptr);
  QBBinding found;
  // Lookup-only mode keeps this read from registering a bundle.
  if (!live || !CopyStrongBindingForNode(state.context(), live.get(), kQBStrongBindingLookupOnly, nullptr, &found,
                                         nullptr)) {
    QB_BINDING_TRACE("No strong binding found");
    return;
  }
  QB_BINDING_TRACE("Adding strong binding");
  // Unlike a weak binding, the strong one keeps the claim that the lookup found.
  ExtendedBinding binding(found.bundle, found.bundleData, found.claim, found.claimData);
  binding.reason = reasonIfTracked(state, "Strong Binding");
  pushBackBinding(state, state.candidates(), std::move(binding));
}

// The user's handler preference for the item: of its content type, else of
// its URL scheme.
const QBHandlerPrefData* userHandlerPref(State& state) {
  _QBDatabase* db = state.database();
  // A known type settles the question: if it has no tag or no preference the answer is null, and
  // the URL scheme is not tried as a second chance.
  if (KRStringRef type = state.typeIdentifier()) {
    QBBindingMapID map = kQBBindingMapNotFound;
    const VXStringID tag = QBHandlerPref::GetTagForContentType(db, type, &map);
    // The tag and its map are needed together, because the preference is looked up by the pair. A
    // tag of 0 means there is none.
    return tag && map != kQBBindingMapNotFound ? QBHandlerPref::GetHandlerPref(db, tag, map, nullptr) : nullptr;
  }
  if (KRStringRef scheme = state.evaluator().urlScheme()) {
    const VXStringID tag = _QBDatabaseGetStringForKRString(db, scheme, true);
    return tag ? QBHandlerPref::GetHandlerPref(db, tag, kQBBindingMapURLScheme, nullptr) : nullptr;
  }
  return nullptr;
}

// The registered bundle of the handler: of the preferred version, else of any.
std::optional<QBBinding> handlerBinding(State& state, KRStringRef handler, const QBVersionNumber& version) {
  // The null version stands for any version. With a preferred version of 2.0, the first pass asks
  // for 2.0 and the second accepts whichever version is registered.
  for (const QBVersionNumber& wanted : {version, _kQBVersionNumberNull}) {
    BindingEvaluator evaluator = BindingEvaluator::CreateWithBundleInfo(handler, nullptr, 0, wanted, 0);
    // The nested evaluator is made from a handler identifier and has no node of the item, so the
    // node check is switched off.
    evaluator.setOptions(kQBBindSkipNodeCheck);
    if (std::optional<QBBinding> found = getBestBinding(state.context(), evaluator, nullptr)) return found;
    // When no version was preferred, the first pass already asked for any version, and a second
    // would repeat the same search.
    if (_QBVersionNumberCompare(version, _kQBVersionNumberNull) == kKRCompareEqualTo) break;
  }
  return std::nullopt;
}

void addWeakBinding(State& state) {
  // Checked before the preference is read, so an ineligible item costs no handler lookup.
  if (!BindingEligibilityChecker::shared().eligibleToAddWeakBindingForDefaultAppClaims(state)) {
    QB_BINDING_TRACE("Don't add weak binding (ineligible)");
    return;
  }
  QB_BINDING_TRACE("Adding weak binding");
  const QBHandlerPrefData* preference = userHandlerPref(state);
  if (!preference) return;
  QBVersionNumber version = _kQBVersionNumberNull;
  // Picks the handler for the evaluator's roles and fills in the version that handlerBinding tries
  // first. The version stays null, meaning any, if none is written.
  const VXStringID handler = QBHandlerPref::roleHandler(preference, state.evaluator().getRoles(), &version);
  if (!handler) return;
  kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(state.database()->store(), handler));
  if (!identifier) return;
  const std::optional<QBBinding> found = handlerBinding(state, identifier.get(), version);
  if (!found) return;
  // Only the bundle is taken over. The claim found by the nested evaluation answered a search by
  // bundle identifier, not one for this item, so claim and claimData stay empty.
  ExtendedBinding binding(found->bundle, found->bundleData);
  // A nested reason is kept inside the new one: "X" becomes "Weak Binding (X)", and an empty or
  // missing one gives plain "Weak Binding".
  if (state.tracksReasons())
    binding.reason = found->reason && KRStringGetLength(found->reason.get())
                         ? kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("Weak Binding (%@)"),
                                                              found->reason.get()))
                         : kr::makeString("Weak Binding");
  pushBackBinding(state, state.candidates(), std::move(binding));
}

}  // namespace

void addUserPreferences(State& state) {
  const uint32_t options = state.evaluator().getOptions();
  if (options & kQBBindIgnoreStrongBinding)
    QB_BINDING_TRACE("Skipping strong binding binding due to options");
  else
    addStrongBinding(state);
  if (options & kQBBindIgnoreWeakBinding)
    QB_BINDING_TRACE("Skipping weak binding due to options");
  else
    addWeakBinding(state);
  // Counts the whole candidate list, not just what this step pushed. The type matches the %llu in
  // the trace.
  const unsigned long long count = state.candidates().size();
  QB_BINDING_TRACE("%llu bindings found", count);
}

}  // namespace Quaybell::BindingEvaluation
