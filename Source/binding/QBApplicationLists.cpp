// QBApplicationLists.cpp — applications by predicate or item flags, and the
// URL schemes of the database with their default handlers.
#include "Quaybell/binding/QBApplicationLists.h"

#include <utility>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "Quaybell/tables/QBContainerData.h"
#include "VXStore/VXStringBinding.h"
#include "base/QBInvalidParameter.h"
#include "binding/BindingRun.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"

namespace {

using namespace Quaybell;

// Lists applications and URL schemes from the database as arrays that the caller owns. The
// application queries share one walk over the viable application bundles, which differs only in
// the predicate, and turn each match into its node's URL. The scheme query reads the scheme
// binding map and runs a full binding evaluation per scheme when handlers are wanted. Each query
// opens its own database context, and results reach the out parameters only after the work has
// succeeded.
kr::Ref<KRMutableArrayRef> newArray() { return kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks)); }

}  // namespace

OSStatus _QBCopyMatchingApplicationURLs(KRArrayRef* outURLs, const QBApplicationPredicate& predicate) {
  QB_REQUIRE_PARAMETER(outURLs != nullptr, "outURLs != NULL", "QBApplicationLists");
  QB_REQUIRE_PARAMETER(predicate != nullptr, "predicate != NULL", "QBApplicationLists");
  Database::Context scoped;
  QBContext* context = scoped;
  if (!context) return scoped.status();
  _QBDatabase* db = context->db.get();
  // Created on the first match, so a search without matches succeeds and stores null in outURLs,
  // not an empty array.
  kr::Ref<KRMutableArrayRef> urls;
  const OSStatus status = _QBEnumerateViableBundlesOfClass(
      context, kQBBundleClassApplication, [&](QBBundleID unit, const QBBundleData* data, bool* stop) {
        // The predicate may set stop to end the walk. A bundle for which it sets stop and also
        // returns true is still added.
        if (!predicate(context, unit, data, stop)) return;
        kr::Ref<FSNode> node;
        // A bundle whose node or URL cannot be had is left out, and the walk goes on.
        if (_QBBundleCopyNode(db, unit, 0, false, &node) != 0 || !node || !node->URL()) return;
        if (!urls) urls = newArray();
        if (urls) KRArrayAppendValue(urls.get(), node->URL());
      });
  // On failure the URLs gathered so far are released with the Ref and outURLs is left untouched.
  if (status != 0) return status;
  *outURLs = urls.leak();
  return 0;
}

// The caller releases the result. Null covers both a failed search and one without matches.
KRArrayRef _QBCopyApplicationURLsWithInfoFlags(QBBundleItemFlags mask, QBBundleItemFlags value) {
  KRArrayRef urls = nullptr;
  const OSStatus status =
      _QBCopyMatchingApplicationURLs(&urls, [mask, value](QBContext* context, QBBundleID, const QBBundleData* data, bool*) {
        // The unsupported-format flag is worked out per bundle and merged with the stored flags,
        // so a mask can select on it too.
        const QBBundleItemFlags flags = data->_itemFlags | _QBBundleDataGetUnsupportedFormatFlag(context->db.get(), data);
        // Compares only the bits in mask. With mask 0x6 and value 0x2, flags 0x3 match but 0x7 do
        // not. A value with bits outside the mask matches nothing.
        return (flags & mask) == value;
      });
  if (status != 0 || (urls && KRArrayGetCount(urls) == 0)) {
    if (urls) KRRelease(urls);
    return nullptr;
  }
  return urls;
}

OSStatus _QBCopyAllApplicationURLs(KRArrayRef* outURLs) {
  return _QBCopyMatchingApplicationURLs(outURLs, [](QBContext*, QBBundleID, const QBBundleData*, bool*) { return true; });
}

OSStatus _QBCopySchemesAndHandlerURLs(KRArrayRef* outSchemes, KRArrayRef* outHandlerURLs) {
  if (!outSchemes && !outHandlerURLs) return 0;
  Database::Context scoped;
  QBContext* context = scoped;
  if (!context) return scoped.status();
  if (const OSStatus status = _QBCheckAllContainerStates(context); status != 0) return status;
  _QBDatabase* db = context->db.get();
  // Must outlive entered, whose scheme strings are borrowed from this array.
  kr::Ref<KRArrayRef> schemes =
      kr::adopt(VXStringBindingCopyKRStrings(db->store(), &db->schema()->bindingMaps[kQBBindingMapURLScheme]));
  // Scheme and handler (none without the handler array), in the map's order;
  // the map holds each scheme once.
  std::vector<std::pair<KRStringRef, kr::Ref<KRURLRef>>> entered;
  for (KRIndex i = 0, n = schemes ? KRArrayGetCount(schemes.get()) : 0; i < n; ++i) {
    KRStringRef scheme = static_cast<KRStringRef>(KRArrayGetValueAtIndex(schemes.get(), i));
    // Without a handler array no evaluation runs, so schemes that have no usable handler are
    // listed too. With one, such schemes are dropped, and the same database can give a shorter
    // scheme list.
    if (!outHandlerURLs) {
      entered.emplace_back(scheme, nullptr);
      continue;
    }
    const BindingEvaluator evaluator = BindingEvaluator::CreateWithURLScheme(scheme);
    std::optional<QBBinding> best = BindingEvaluation::getBestBinding(context, evaluator, nullptr);
    if (!best) continue;
    kr::Ref<FSNode> node;
    // The claim's delegate, if there is one, is passed to the node lookup. A winner without claim
    // data passes 0.
    const VXStringID delegate = best->claimData ? best->claimData->delegate : 0;
    if (_QBBundleCopyNode(db, best->bundle, delegate, false, &node) != 0 || !node || !node->URL()) continue;
    entered.emplace_back(scheme, kr::Ref<KRURLRef>(node->URL()));
  }
  // Also reached when schemes exist but none has a usable handler.
  if (entered.empty()) return kQBApplicationNotFoundErr;
  kr::Ref<KRMutableArrayRef> schemeArray = outSchemes ? newArray() : nullptr;
  kr::Ref<KRMutableArrayRef> handlerArray = outHandlerURLs ? newArray() : nullptr;
  // Both arrays are checked before either out parameter is written, so the caller gets all
  // requested arrays or none.
  if ((outSchemes && !schemeArray) || (outHandlerURLs && !handlerArray)) return kQBMemFullErr;
  // Each pair is appended to both arrays in the same pass, so index i in one belongs to index i in
  // the other.
  for (const auto& [scheme, handler] : entered) {
    if (schemeArray) KRArrayAppendValue(schemeArray.get(), scheme);
    if (handlerArray) KRArrayAppendValue(handlerArray.get(), handler.get());
  }
  if (outSchemes) *outSchemes = schemeArray.leak();
  if (outHandlerURLs) *outHandlerURLs = handlerArray.leak();
  return 0;
}
