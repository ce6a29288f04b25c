// Activity types: binding map 10 kept in step with a bundle's types, the
// types and approved domains as sets, selectability for continuation and the
// continuation order; the bodies the tables and records ask for.
#include "binding/QBBundleUserActivitySupport.h"

#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/bundlereading/QBAdvertisingHashes.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "System/Quarantine.h"
#include "VXStore/VXString.h"
#include "base/QBAssertions.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBSecurityServices.h"
#include "binding/QBBodies.h"

using namespace Quaybell;

namespace {

// Binds a bundle's activity types, and judges and orders bundles as candidates to continue an
// activity. The types are read from the bundle's stored string array into a set, which both
// activation and deactivation walk, so the two handle the same distinct types. Selection and
// ordering are separate: one answers yes or no for a single bundle, the other compares two. The
// last block puts five of these functions into the shared BindingServices table when the code is
// loaded. A zero unit counts as missing, just like a null pointer.
bool missing(const _QBDatabase* db, QBBundleID unit, const QBBundleData* data) { return !db || !unit || !data; }

// The set drops equal values, so an array of "a", "b", "a" gives two members, and an empty array
// gives an empty set rather than null. The vector holds borrowed pointers, so the array has to
// stay alive until the set is created.
kr::Ref<KRSetRef> setOf(KRArrayRef array) {
  std::vector<const void*> values(size_t(KRArrayGetCount(array)));
  KRArrayGetValues(array, KRRangeMake(0, KRIndex(values.size())), values.data());
  return kr::adopt(KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks));
}

// Each activity type of the bundle, in set order.
template <class Visit>
void forEachActivityType(_QBDatabase* db, QBBundleID unit, const QBBundleData* data, Visit visit) {
  // This reference must outlive the loop, because the vector below holds plain pointers to strings
  // that the set keeps alive. Without a set the visitor is not called at all.
  kr::Ref<KRSetRef> types = kr::adopt(_QBBundleCopyUserActivityTypes(db, unit, data));
  if (!types) return;
  std::vector<const void*> values(size_t(KRSetGetCount(types.get())));
  KRSetGetValues(types.get(), values.data());
  for (const void* type : values) visit(static_cast<KRStringRef>(type));
}

// Whether the node's item carries no quarantine awaiting the user's
// approval; an unreadable one counts as awaiting.
bool quarantineAllowsContinuation(const FSNode& node) {
  kr::Ref<KRStringRef> path = node.pathWithError(nullptr);
  if (!path) return false;
  qtn_file_t record = qtn_file_alloc();
  if (!record) return false;
  // The temporary std::string supplies a terminated path and lives until the call returns.
  const int status = qtn_file_init_with_path(record, std::string(kr::utf8(path.get())).c_str());
  // An item with no quarantine passes at once. The flags are read only after status 0, when the
  // record has been filled, and before it is freed; any other status refuses.
  const bool allowed = status == QTN_NOT_QUARANTINED || (status == 0 && (qtn_file_get_flags(record) & QTN_FLAG_USER_APPROVED));
  qtn_file_free(record);
  return allowed;
}

}  // namespace

KRSetRef _QBBundleCopyUserActivityTypes(_QBDatabase* db, QBBundleID unit, const QBBundleData* data) {
  if (missing(db, unit, data) || !data->activityTypes) return nullptr;
  kr::Ref<KRArrayRef> types = kr::adopt(_QBDatabaseGetStringArray(db, data->activityTypes));
  // leak() hands the reference to the caller, who must release it; otherwise the Ref would release
  // the set on return.
  return types ? setOf(types.get()).leak() : nullptr;
}

KRSetRef _QBBundleCopyUserActivityDomainNames(_QBDatabase* db, QBBundleID unit, const QBBundleData* data) {
  if (missing(db, unit, data) || !data->base.exactIdentifier) return nullptr;
  // The domains are looked up by the bundle's identifier text, not read from its data, so a bundle
  // without an identifier has none.
  kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->store(), data->base.exactIdentifier));
  if (!identifier) return nullptr;
  kr::Ref<KRArrayRef> domains = kr::adopt(_QBCopyUserActivityDomainNamesForBundleID(identifier.get()));
  return domains ? setOf(domains.get()).leak() : nullptr;
}

OSStatus _QBBundleActivateBindingsForUserActivityTypes(_QBDatabase* db, QBBundleID unit, const QBBundleData* data) {
  if (missing(db, unit, data)) return kQBParamErr;
  forEachActivityType(db, unit, data, [&](KRStringRef type) {
    // Creating the string takes a reference, which is released once the binding has been made. A
    // type whose string cannot be created is skipped and the others are still bound, so the final
    // 0 says only that the arguments were present.
    const VXStringID string = _QBDatabaseCreateStringForKRString(db, type, false);
    if (!string) return;
    (void)_QBBindableActivate(db, unit, kQBBindingMapActivityType, string, nullptr, 0);
    (void)_VXStringRelease(db->store(), string);
  });
  return 0;
}

OSStatus _QBBundleDeactivateBindingsForUserActivityTypes(_QBDatabase* db, QBBundleID unit, const QBBundleData* data) {
  if (missing(db, unit, data)) return kQBParamErr;
  forEachActivityType(db, unit, data, [&](KRStringRef type) {
    // Looks the string up instead of creating it, so there is no reference to release here, and a
    // type without a stored string is skipped.
    if (const VXStringID string = _QBDatabaseGetStringForKRString(db, type, false))
      (void)_QBBindableDeactivate(db, unit, kQBBindingMapActivityType, string, 0);
  });
  return 0;
}

Boolean _QBBundleCouldBeSelectedForActivityContinuation(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                                                        KRStringRef activityType) {
  if (missing(db, unit, data)) return false;
  // The tests below can only clear this flag, and none returns early: a restricted bundle still
  // has its node resolved and its quarantine read.
  bool selectable = true;
  const SecurityServices& security = securityServices();
  kr::Ref<KRStringRef> identifier =
      data->base.exactIdentifier ? kr::adopt(_VXStringCopyKRString(db->store(), data->base.exactIdentifier)) : nullptr;
  if (!security.QBApplicationRestrictionsManager_isRatingAllowed(data->ratingRank) ||
      security.QBApplicationRestrictionsManager_isApplicationRestricted(identifier.get(), data->_bundleFlags)) {
    QB_LOG_DEFAULT(*_QBDefaultLog(), "%@ is currently restricted and cannot be returned for activity type %@.",
                   identifier.get(), activityType);
    selectable = false;
  }
  if (data->_bundleFlags & kQBBundleFlagLaunchDisabled) selectable = false;
  if (_QBBundleDataGetUnsupportedFormatFlag(db, data) & kQBBundleItemHasUnsupportedFormat) selectable = false;
  kr::Ref<FSNode> node;
  // The order of these conditions matters, since the node may be dereferenced only after the copy
  // has returned 0 and filled it.
  if (_QBBundleCopyNode(db, unit, 0, false, &node) != 0 || !node || !quarantineAllowsContinuation(*node))
    selectable = false;
  return selectable;
}

KRComparisonResult _QBBundleCompareForActivityContinuationSuitability(_QBDatabase* db, const QBBundleData* a,
                                                                      const QBBundleData* b) {
  if (!a || !b)
    raiseAssertionFailure("RZComparisonResult _QBBundleCompareForActivityContinuationSuitability(__strong "
                          "QBDatabaseRef, const QBBundleData *, const QBBundleData *)",
                          "QBBundleUserActivitySupport", "unexpected NULL bundle data");
  const bool aRemote = _QBBundleDataMayBeOnNetwork(db, a);
  const bool bRemote = _QBBundleDataMayBeOnNetwork(db, b);
  // When just one of the two may be on a network, that decides, whatever the versions and times
  // are.
  if (aRemote != bRemote) return aRemote ? kKRCompareGreaterThan : kKRCompareLessThan;
  // Versions are compared only under equal identifier IDs, which includes two bundles that both
  // have none. The result is inverted because the higher version must sort first: version 2 for a
  // against 1 for b compares as greater and returns less-than.
  if (a->base.exactIdentifier == b->base.exactIdentifier) {
    const KRComparisonResult versions = _QBVersionNumberCompare(a->base.version, b->base.version);
    if (versions != kKRCompareEqualTo) return versions == kKRCompareGreaterThan ? kKRCompareLessThan : kKRCompareGreaterThan;
  }
  const int32_t aTime = int32_t(a->base.registrationTime);
  const int32_t bTime = int32_t(b->base.registrationTime);
  // Inverted in the same way: times of 200 for a and 100 for b put a first. Equal times leave the
  // pair unordered.
  if (aTime != bTime) return aTime > bTime ? kKRCompareLessThan : kKRCompareGreaterThan;
  return kKRCompareEqualTo;
}

namespace {

void installBodies() {
  BindingServices bodies = bindingServices();
  bodies._QBBundleActivateBindingsForUserActivityTypes = &_QBBundleActivateBindingsForUserActivityTypes;
  bodies._QBBundleDeactivateBindingsForUserActivityTypes = [](_QBDatabase* db, QBBundleID unit, const QBBundleData* d) {
    (void)_QBBundleDeactivateBindingsForUserActivityTypes(db, unit, d);
  };
  bodies._QBBundleCouldBeSelectedForActivityContinuation = &_QBBundleCouldBeSelectedForActivityContinuation;
  bodies._QBBundleCompareForActivityContinuationSuitability = &_QBBundleCompareForActivityContinuationSuitability;
  bodies._QBBundleCopyUserActivityTypes = &_QBBundleCopyUserActivityTypes;
  bodies._QBBundleCopyUserActivityDomainNames = &_QBBundleCopyUserActivityDomainNames;
  Hooks<BindingServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installBundleUserActivitySupport() {
  ::installBodies();
}
