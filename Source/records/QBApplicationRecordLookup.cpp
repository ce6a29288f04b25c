// Application record lookups: the central lookup by bundle identifier, URL
// or store item identifier with its placeholder behaviours and unit filters,
// the public forms over it, and the record made again for unredacting.
#include <algorithm>
#include <utility>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "base/QBAssertions.h"
#include "tables/QBBindingServices.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "base/QBErrors.h"
#include "database/QBDatabaseContext.h"
#include "records/QBRecordContext.h"
#include "filesystem/FSNode.h"

using namespace Quaybell;

namespace {

// The bundle types of the bundle lookup.
constexpr QBBundleType kInstalledApplications = 1;
constexpr QBBundleType kPlaceholderApplications = 3;
constexpr QBBundleType kRemotePlaceholders = 8;

// The pair is tried in order, and the second type is searched only when the first finds no unit.
struct Searches {
  QBBundleType first;
  QBBundleType second;  // the first again: no second search
};

// Turns a placeholder behaviour into the bundle types to search. Fallback gives {1, 3}, so an
// installed application wins over its placeholder; Preferred gives {3, 1}, the reverse. The
// remaining cases repeat one type, and _initWithNode then searches only once.
Searches searchesFor(uint64_t behavior) {
  switch (behavior) {
    case kQBPlaceholderBehaviorFallback:
      return {kInstalledApplications, kPlaceholderApplications};
    case kQBPlaceholderBehaviorPreferred:
      return {kPlaceholderApplications, kInstalledApplications};
    case kQBPlaceholderBehaviorOnly:
      return {kPlaceholderApplications, kPlaceholderApplications};
    case kQBPlaceholderBehaviorRemoteOnly:
      return {kRemotePlaceholders, kRemotePlaceholders};
    // A behaviour with no case of its own, which includes kQBPlaceholderBehaviorNone, searches
    // installed applications and nothing else.
    default:
      return {kInstalledApplications, kInstalledApplications};
  }
}

// Unit filter for the install machinery lookups. A unit without data is rejected, and a nonzero
// container alias is the same test that isRemovableByInstallMachinery makes on a finished record.
Boolean isInBundleContainer(QBContext*, QBBundleID, const QBBundleData* data) {
  return data && data->appContainerAlias != 0;
}
// Unit filter for the remote-only behaviour. It checks the stored class as well as the bundle type
// that was searched.
Boolean isRemotePlaceholder(QBContext*, QBBundleID, const QBBundleData* data) {
  return data && data->_clas == kQBBundleClassRemotePlaceholder;
}

kr::Ref<const RZError> errorWithDescription(OSStatus status, const char* function, int32_t line,
                                            std::string_view description) {
  return makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, function, line, description);
}

// Whether the data-separation category logs informational messages; asked
// once per process.
bool logsInitsForDataSeparation() {
  static const bool enabled = _QBDataSeparationLog()->enabled(Log::Level::Info);
  return enabled;
}

}  // namespace

// The central lookup that the public forms call. It opens a database context, finds a unit by
// identifier, URL or item ID in one or two searches, then hands that unit and its data to the
// overload that builds the record. A null node, null identifier or zero item ID stands for a
// criterion the caller doesn't have. On failure it returns null and puts what it knows of the
// reason in outError, when given.
kr::Ref<QBApplicationRecord> QBApplicationRecord::_initWithNode(FSNode* node, KRStringRef bundleIdentifier,
                                                                uint64_t placeholderBehavior, bool systemPlaceholder,
                                                                uint64_t itemID, bool forceInBundleContainer,
                                                                QBContext* given, kr::Ref<const RZError>* outError) {
  if (logsInitsForDataSeparation())
    QB_LOG_INFO(*_QBDataSeparationLog(), "application record search init. Node: %@ bundleID: %@ itemID: %llu", node,
                bundleIdentifier, static_cast<unsigned long long>(itemID));
  // A caller's context takes precedence, as when a record is made again for unredacting; otherwise
  // the current context is used.
  Database::Context scoped(given ? given : _QBDatabaseContextGetCurrentContext());
  QBContext* context = Record::openContext(scoped, outError);
  if (!context) return nullptr;

  // Zero means that nothing was found. Both the refusal and the searches below report through this
  // variable and the error beside it.
  QBBundleID unit = 0;
  kr::Ref<const RZError> error;
  // The block captures by reference, and a return inside it leaves only the block. Control then
  // reaches the test for a zero unit below, which passes the error on.
  __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] {
    // A request for a system placeholder ends here, before any search, and unit stays zero.
    if (systemPlaceholder) {
      error = errorWithDescription(kQBUnimplementedErr, "-[QBApplicationRecord _initWithNode:...]", __LINE__,
                                   "This platform does not support system placeholders.");
      return;
    }
    const Searches searches = searchesFor(placeholderBehavior);
    KRStringRef filterName = nullptr;
    QBBundleFilter filter;
    // At most one filter applies, and the container filter is chosen first. With neither condition
    // met, the filter stays empty and its name null.
    if (forceInBundleContainer) {
      filterName = KRSTR("must be in bundle container");
      filter = &isInBundleContainer;
    } else if (placeholderBehavior == kQBPlaceholderBehaviorRemoteOnly) {
      filterName = KRSTR("must be remote placeholder");
      filter = &isRemotePlaceholder;
    }
    // An uninitialised node contributes no URL, so the search then rests on the identifier or the
    // item ID.
    KRURLRef url = node && node->isInitialized() ? node->URL() : nullptr;
    unit = _QBFindBundleWithInfo_NoIOFiltered(context, searches.first, bundleIdentifier, false, url, itemID,
                                              filterName, filter, &error);
    // The second search uses the same criteria and filter, and runs only if the first found
    // nothing and the types differ. For Fallback that means type 1, then type 3 if needed; for
    // Only the two types are equal and this step is skipped.
    if (!unit && searches.second != searches.first)
      unit = _QBFindBundleWithInfo_NoIOFiltered(context, searches.second, bundleIdentifier, false, url, itemID,
                                                filterName, filter, &error);
  });
  if (!unit) {
    if (outError) *outError = error;
    return nullptr;
  }
  // A failed first search may have left an error behind even though the second succeeded, so the
  // caller's error is cleared rather than copied.
  if (outError) *outError = nullptr;
  // The unit number alone isn't enough: its data must be readable too, because the address of its
  // base part is passed on below.
  const QBBundleData* data = _QBBundleGet(context->db.get(), unit);
  if (!data) {
    if (outError)
      *outError = errorWithDescription(kQBApplicationNotFoundErr, "-[QBApplicationRecord _initWithNode:...]", __LINE__,
                                       "Unable to find this application record in the Quaybell database.");
    return nullptr;
  }
  return _initWithNode(node, bundleIdentifier, context, context->db->schema()->bundleTable, unit, &data->base,
                       outError);
}

// The Boolean form knows just two behaviours: true searches installed applications and then
// placeholders, false searches installed applications only.
kr::Ref<QBApplicationRecord> QBApplicationRecord::initWithURL(KRURLRef url, bool allowPlaceholder,
                                                              kr::Ref<const RZError>* error) {
  return initWithURLFetchingPlaceholder(url, allowPlaceholder ? kQBPlaceholderBehaviorFallback : kQBPlaceholderBehaviorNone,
                                        error);
}

kr::Ref<QBApplicationRecord> QBApplicationRecord::initWithURLFetchingPlaceholder(KRURLRef url,
                                                                                 uint64_t placeholderBehavior,
                                                                                 kr::Ref<const RZError>* error) {
  // A null URL, or one for which no node can be made, returns null with the error set to null.
  // Callers must therefore test the returned record and not the error.
  kr::Ref<FSNode> node = url ? FSNode::nodeWithURL(url, 0, nullptr) : nullptr;
  if (!node) {
    if (error) *error = nullptr;
    return nullptr;
  }
  return _initWithNode(node.get(), nullptr, placeholderBehavior, false, 0, false, nullptr, error);
}

kr::Ref<QBApplicationRecord> QBApplicationRecord::initWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                           bool allowPlaceholder,
                                                                           kr::Ref<const RZError>* error) {
  return initWithBundleIdentifierFetchingPlaceholder(
      bundleIdentifier, allowPlaceholder ? kQBPlaceholderBehaviorFallback : kQBPlaceholderBehaviorNone, error);
}

kr::Ref<QBApplicationRecord> QBApplicationRecord::initWithBundleIdentifierFetchingPlaceholder(
    KRStringRef bundleIdentifier, uint64_t placeholderBehavior, kr::Ref<const RZError>* error) {
  return _initWithNode(nullptr, bundleIdentifier, placeholderBehavior, false, 0, false, nullptr, error);
}

// Remote-only searches bundle type 8 once and also applies the remote placeholder filter, since no
// container is demanded here.
kr::Ref<QBApplicationRecord> QBApplicationRecord::initWithRemotePlaceholderBundleIdentifier(
    KRStringRef bundleIdentifier, kr::Ref<const RZError>* error) {
  return initWithBundleIdentifierFetchingPlaceholder(bundleIdentifier, kQBPlaceholderBehaviorRemoteOnly, error);
}

kr::Ref<QBApplicationRecord> QBApplicationRecord::initWithBundleIdentifierOfSystemPlaceholder(
    KRStringRef bundleIdentifier, kr::Ref<const RZError>* error) {
  return _initWithNode(nullptr, bundleIdentifier, kQBPlaceholderBehaviorNone, true, 0, false, nullptr, error);
}

kr::Ref<QBApplicationRecord> QBApplicationRecord::initWithStoreItemIdentifier(uint64_t itemID,
                                                                              kr::Ref<const RZError>* error) {
  // Zero is what the other lookups pass to mean that no item ID was given, so it is refused here
  // instead of reaching the search as a missing criterion.
  if (itemID == 0) {
    if (error)
      *error = errorWithDescription(kQBParamErr, "-[QBApplicationRecord initWithStoreItemIdentifier:error:]", __LINE__,
                                    "Item ID 0 never exists.");
    return nullptr;
  }
  return _initWithNode(nullptr, nullptr, kQBPlaceholderBehaviorNone, true, itemID, false, nullptr, error);
}

// The identifier is left unnamed because it plays no part: the answer is null and an unimplemented
// error for whatever is asked.
kr::Ref<QBApplicationRecord> QBApplicationRecord::initWithBundleIdentifierOfCompanionApplication(
    KRStringRef, kr::Ref<const RZError>* error) {
  if (error)
    *error = errorWithDescription(kQBUnimplementedErr,
                                  "-[QBApplicationRecord initWithBundleIdentifierOfCompanionApplication:error:]",
                                  __LINE__, "This platform does not support discovery of companion application identifiers.");
  return nullptr;
}

// Fallback order with the container filter on, so a unit outside a bundle container is passed over
// in both searches.
kr::Ref<QBApplicationRecord> QBApplicationRecord::initForInstallMachineryWithBundleIdentifier(
    KRStringRef bundleIdentifier, kr::Ref<const RZError>* error) {
  return _initWithNode(nullptr, bundleIdentifier, kQBPlaceholderBehaviorFallback, false, 0, true, nullptr, error);
}

// Unlike the form without the flag, this one never falls back: true searches only placeholders and
// false only installed applications, both limited to bundle containers.
kr::Ref<QBApplicationRecord> QBApplicationRecord::initForInstallMachineryWithBundleIdentifier(
    KRStringRef bundleIdentifier, bool placeholder, kr::Ref<const RZError>* error) {
  return _initWithNode(nullptr, bundleIdentifier, placeholder ? kQBPlaceholderBehaviorOnly : kQBPlaceholderBehaviorNone,
                       false, 0, true, nullptr, error);
}

// Repeats the lookup with this record's own node and identifier in the caller's context. The
// behaviour follows isPlaceholder, so a placeholder is looked for only among placeholders and an
// installed application only among installed ones. A system placeholder gets the refusal in
// _initWithNode.
kr::Ref<QBBundleRecord> QBApplicationRecord::recordForUnredactingWithContext(QBContext* context,
                                                                            kr::Ref<const RZError>* error) const {
  return kr::Ref<QBBundleRecord>(
      _initWithNode(_node(), bundleIdentifier(), isPlaceholder() ? kQBPlaceholderBehaviorOnly : kQBPlaceholderBehaviorNone,
                    isSystemPlaceholder(), 0, false, context, error)
          .get());
}

// ---- Activity continuation ------------------------------------------------------------------

kr::Ref<KRArrayRef> QBApplicationRecord::applicationRecordsForUserActivityType(KRStringRef activityType, uint64_t limit,
                                                                               kr::Ref<const RZError>* outError) {
  // A null type is a programming error and raises an assertion; it isn't reported through
  // outError.
  if (!activityType)
    raiseAssertionFailure("+[QBApplicationRecord(UserActivity) applicationRecordsForUserActivityType:limit:error:]",
                          "QBApplicationRecord", "userActivityType != nil");
  Database::Context scoped(_QBDatabaseContextGetCurrentContext());
  QBContext* context = Record::openContext(scoped, outError);
  if (!context) return nullptr;
  _QBDatabase* db = context->db.get();
  const BindingServices& binding = bindingServices();
  std::vector<std::pair<QBBundleID, const QBBundleData*>> candidates;
  // A type that has no string in the database can't be in the binding map. The candidates then
  // stay empty and the result is an empty array, while null is kept for a context that didn't
  // open.
  if (const VXStringID string = _QBDatabaseGetStringForKRString(db, activityType, false))
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapActivityType, string, [&](uint32_t unit, bool*) {
      const QBBundleData* data = _QBBundleGet(db, unit);
      // The map only proposes units. Each must still have data and pass the binding check, and the
      // data pointer is kept for the sort and the record creation below.
      if (data && binding._QBBundleCouldBeSelectedForActivityContinuation(db, unit, data, activityType))
        candidates.emplace_back(unit, data);
    });
  // Sorting comes before the limit is applied, so the limit cuts off the candidates that rank
  // last. Only a less-than result counts as before, which gives std::sort the strict order it
  // needs; equal candidates may come out in either order.
  std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    return binding._QBBundleCompareForActivityContinuationSuitability(db, a.second, b.second) == kKRCompareLessThan;
  });
  kr::Ref<KRMutableArrayRef> records = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const auto& [unit, data] : candidates) {
    kr::Ref<QBApplicationRecord> record = _initWithContext(context, unit, data, nullptr);
    // A candidate whose record can't be made is dropped without using up a place under the limit.
    if (!record) continue;
    KRArrayAppendValue(records.get(), rz::object(record.get()));
    // With a limit of 2 and three usable candidates, the loop ends after the second append and the
    // third record is never made.
    if (uint64_t(KRArrayGetCount(records.get())) >= limit) break;
  }
  return kr::adopt(KRArrayCreateCopy(nullptr, records.get()));
}

// Goes through the viable application bundles and keeps those whose domain names contain the given
// one. There is no ranking step here, so records come in enumeration order and the limit keeps the
// first matches, not the most suitable ones.
kr::Ref<KRArrayRef> QBApplicationRecord::applicationRecordsForUserActivityDomainName(KRStringRef domainName,
                                                                                     uint64_t limit,
                                                                                     kr::Ref<const RZError>* outError) {
  if (!domainName)
    raiseAssertionFailure("+[QBApplicationRecord(UserActivity) applicationRecordsForUserActivityDomainName:limit:error:]",
                          "QBApplicationRecord", "domainName != nil");
  // Lowercasing needs a mutable copy, since the caller's string must stay as it is. The set test
  // below compares whole strings, so a domain matches only if the bundle's set holds it in lower
  // case.
  kr::Ref<KRMutableStringRef> lowered = kr::adopt(KRStringCreateMutableCopy(nullptr, 0, domainName));
  KRStringLowercase(lowered.get(), nullptr);
  Database::Context scoped(_QBDatabaseContextGetCurrentContext());
  QBContext* context = Record::openContext(scoped, outError);
  if (!context) return nullptr;
  _QBDatabase* db = context->db.get();
  const BindingServices& binding = bindingServices();
  kr::Ref<KRMutableArrayRef> records = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  (void)_QBEnumerateViableBundlesOfClass(context, kQBBundleClassApplication,
                                         [&](QBBundleID unit, const QBBundleData* data, bool* stop) {
                                           kr::Ref<KRSetRef> domains =
                                               kr::adopt(binding._QBBundleCopyUserActivityDomainNames(db, unit, data));
                                           if (!domains || !KRSetContainsValue(domains.get(), lowered.get())) return;
                                           kr::Ref<QBApplicationRecord> record = _initWithContext(context, unit, data, nullptr);
                                           if (!record) return;
                                           KRArrayAppendValue(records.get(), rz::object(record.get()));
                                           // Setting stop ends the enumeration, whereas the plain
                                           // returns above only skip the current bundle.
                                           if (uint64_t(KRArrayGetCount(records.get())) >= limit) *stop = true;
                                         });
  return kr::adopt(KRArrayCreateCopy(nullptr, records.get()));
}
