// BindingBoundObjects.cpp — the evaluator's results as arrays of objects:
// the bound bundles' URLs or identifiers, each once, in rank order.
#include "Kelvane/KRArray.h"
#include "Kelvane/KROrderedSet.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "VXStore/VXString.h"
#include "binding/BindingRun.h"
#include "database/QBDatabaseContext.h"
#include "tables/QBBindingServices.h"
#include "binding/QBBodies.h"

namespace Quaybell {

namespace {

using namespace BindingEvaluation;

// The object a result stands for, or none.
using MakeObject = kr::Ref<KRTypeRef> (*)(State& state, ExtendedBinding& binding);

// Yields the URL of the binding's node, or null when there is none, which the caller skips rather
// than treats as a failure. A node fetched here is stored in the binding, so later steps on the
// same binding reuse it.
kr::Ref<KRTypeRef> urlOf(State& state, ExtendedBinding& binding) {
  if (!binding.cachedNode) {
    kr::Ref<FSNode> node;
    if (_QBBundleCopyNode(state.database(), binding.bundle, 0, false, &node) != 0 || !node) return nullptr;
    binding.cachedNode = node;
  }
  KRURLRef url = binding.cachedNode->URL();
  if (!url) return nullptr;
  kr::Ref<KRStringRef> reason = state.tracksReasons() ? getReasonFromBinding(binding) : nullptr;
  // Without a reason the node's own URL is returned with a reference of its own, since the result
  // may outlive the binding and its cached node.
  if (!reason || KRStringGetLength(reason.get()) == 0) return kr::Ref<KRTypeRef>(url);
  // A copy of its own: the node's URL is shared, and the reason belongs to
  // this answer only.
  kr::Ref<KRURLRef> copy = kr::adopt(KRURLCreateWithString(nullptr, KRURLGetString(url), KRURLGetBaseURL(url)));
  if (!copy) return nullptr;
  KRURLSetTemporaryResourcePropertyForKey(copy.get(), KRSTR("com.orvane.Quaybell.reason"), reason.get());
  // Constructed rather than adopted: `copy` releases its reference on return, so the result needs
  // one of its own.
  return kr::Ref<KRTypeRef>(copy.get());
}

// Reads the identifier straight from the store and so, unlike urlOf, needs no node. A bundle
// without data or without an exact identifier gives no object.
kr::Ref<KRTypeRef> identifierOf(State& state, ExtendedBinding& binding) {
  _QBDatabase* db = state.database();
  if (!db || !binding.bundleData || !binding.bundleData->base.exactIdentifier) return nullptr;
  return kr::adopt(static_cast<KRTypeRef>(_VXStringCopyKRString(db->store(), binding.bundleData->base.exactIdentifier)));
}

// Runs the evaluator and turns each result into an object through `make`. The answer is a
// non-empty array or null. `state` has to outlive the loop below, because `make` reads the
// database through it.
kr::Ref<KRArrayRef> evaluateAndGetObjectArray(const BindingEvaluator& evaluator, QBContext* given, MakeObject make,
                                              kr::Ref<const RZError>* outError) {
  Database::Context existing(given), opened;
  Database::Context& scoped = given ? existing : opened;
  QBContext* context = scoped;
  if (!context) {
    if (outError) *outError = kr::Ref<const RZError>(scoped.error());
    return nullptr;
  }
  State state(context, evaluator);
  BindingList results = runEvaluator(state, outError);
  // Returns without writing an error, so whatever runEvaluator stored in `outError` stays as it
  // is.
  if (results.empty()) return nullptr;
  kr::Ref<KRArrayRef> array;
  if (results.size() == 1) {
    kr::Ref<KRTypeRef> object = make(state, results[0]);
    const void* values[] = {object.get()};
    // With a null object the count is 0, so the null in `values` is never read and the empty array
    // falls through to the not-found error below.
    array = kr::adopt(KRArrayCreate(nullptr, values, object ? 1 : 0, &kKRTypeArrayCallBacks));
  } else {
    // Equal objects (two bundles at one URL, two with one identifier) stand
    // once, at their first place.
    kr::Ref<KRMutableOrderedSetRef> objects =
        kr::adopt(KROrderedSetCreateMutable(nullptr, KRIndex(results.size()), &kKRTypeSetCallBacks));
    for (ExtendedBinding& binding : results)
      if (kr::Ref<KRTypeRef> object = make(state, binding)) KROrderedSetAddValue(objects.get(), object.get());
    // These pointers are borrowed from the set. The array must be created, and so retain them,
    // before `objects` leaves scope.
    std::vector<const void*> values(size_t(KROrderedSetGetCount(objects.get())));
    if (!values.empty()) KROrderedSetGetValues(objects.get(), values.data());
    array = kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
  }
  // Reached with results that gave no objects: two bundles that both lack an identifier make an
  // empty set, hence an empty array, hence null with the error.
  if (!array || KRArrayGetCount(array.get()) == 0) {
    (void)_QBGetRZErrorFromOSStatusImpl(kQBApplicationNotFoundErr, outError, "evaluateAndGetObjectArray", __LINE__);
    return nullptr;
  }
  return array;
}

void installBodies() {
  // Starts from the table already installed and replaces one entry, so entries set by other
  // installers survive the install below.
  BindingServices bodies = bindingServices();
  bodies.BindingEvaluator_getBoundBundleURLs = [](QBContext* context, const BindingServices::BundleInfoEvaluation& e,
                                                  kr::Ref<const RZError>* outError) -> KRArrayRef {
    // The table's function returns a raw reference, so leak() passes ownership to the caller, who
    // must release it.
    return evaluatorFor(e).getBoundBundleURLs(context, outError).leak();
  };
  Hooks<BindingServices>::install(bodies);
}

}  // namespace

kr::Ref<KRArrayRef> BindingEvaluator::getBoundBundleURLs(QBContext* context, kr::Ref<const RZError>* outError) const {
  return evaluateAndGetObjectArray(*this, context, &urlOf, outError);
}

// Bundles sharing an identifier give a single entry, so the array can be shorter than the result
// list and its indexes need not match result ranks.
kr::Ref<KRArrayRef> BindingEvaluator::getBoundBundleIdentifiers(QBContext* context,
                                                                kr::Ref<const RZError>* outError) const {
  return evaluateAndGetObjectArray(*this, context, &identifierOf, outError);
}

}  // namespace Quaybell

void Quaybell::Installation::installBindingBoundObjects() {
  Quaybell::installBodies();
}
