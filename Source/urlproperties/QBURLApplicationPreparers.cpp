// QBURLApplicationPreparers.cpp — the values of application and bundle keys:
// flags, identifier, type code, categories, architectures, regions, the
// hidden-by-system answer and its notifications, the device-management
// policy, and the capability values.
#include <memory>

#include "Dispatch/Once.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZNotificationCenter.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBSecureCoding.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "base/QBAssertions.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/security/QBTranslocation.h"
#include "Quaybell/security/QBYBRSupport.h"
#include "Quaybell/settings/QBCapability.h"
#include "Quaybell/tables/QBApplicationCategories.h"
#include "Quaybell/tables/QBBundleArchitectures.h"
#include "Quaybell/tables/QBNodeTypeCodes.h"
#include "Quaybell/tables/QBPlist.h"
#include "Quaybell/tables/QBPlistHint.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "VXStore/VXString.h"
#include "base/NotifyToken.h"
#include "base/QBEligibility.h"
#include "Quaybell/base/QBEligibilityPredicate.h"
#include "Quaybell/base/QBFeatureFlagPredicate.h"
#include "launch/QBLaunchArchitectures.h"
#include "settings/QBCapability.h"
#include "settings/QBPrefsCapabilityInfo.h"
#include "tables/QBBundlePredicates.h"
#include "urlproperties/QBURLPropertyPreparers.h"

namespace Quaybell::urlproperties {

using kr::Ref;

namespace {

// Both placeholder classes count as applications here, so prepareApplicationFlags reports real
// flag values for them, among them the placeholder flag itself, instead of none.
bool isApplicationClass(QBBundleClass cls) {
  return cls == kQBBundleClassApplication || cls == kQBBundleClassSystemPlaceholder ||
         cls == kQBBundleClassRemotePlaceholder;
}

// The answer of a bundle lookup that found nothing at the node: none is
// stored for the keys and the preparer succeeds.
constexpr OSStatus kNoBundle = kQBBundleClassNotRegisteredErr;

}  // namespace

// Maps a property key to its capability row and ends the process for a key that has none, so
// callers may use the reference without a test. A preparer that calls this must be installed only
// for keys GetForURLProperty knows.
const PrefsCapabilityInfo& capabilityFor(KRStringRef key, const char* function) {
  const PrefsCapabilityInfo* row = PrefsCapabilityInfo::GetForURLProperty(key);
  if (!row) {
    QB_LOG_FAULT(_QBDefaultLog(), "Unrecognized URL property %{public}@ passed to app prefs code %{public}s.", key,
                 function);
    std::abort();
  }
  return *row;
}

// Looks the node's bundle up without registering it and settles everything but the found case. On
// none it has already stored none for the key, so the caller returns true; on failed it has
// reported the error, so the caller returns false. Only found promises that *data is set. unit and
// data may be null when the caller has no use for them.
BundleLookup lookUpBundleOrStoreNone(QBContext* db, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                     const char* function, QBBundleID* unit, const QBBundleData** data,
                                     ErrorOut error) {
  const QBBundleData* found = nullptr;
  OSStatus status = findBundle(db, node, unit, &found);
  // Written before the status is judged, so the caller's pointer is overwritten on every outcome
  // and may be null unless the answer is found.
  if (data) *data = found;
  // Success without data is treated like an unregistered bundle: the key reads as none and no
  // error is raised.
  if (status == kNoBundle || (status == 0 && !found)) {
    store(cache, key, nullptr);
    return BundleLookup::none;
  }
  if (status != 0) {
    failWithStatus(status, function, error);
    return BundleLookup::failed;
  }
  return BundleLookup::found;
}

// The strict counterpart of lookUpBundleOrStoreNone: it may register the bundle, stores nothing,
// and treats a missing bundle as a failure. After true, *db and *data are both non-null. db and
// data must be valid pointers, since both are dereferenced here.
bool requireBundle(Context& context, const Node* node, const char* function, QBContext** db, QBBundleID* unit,
                   const QBBundleData** data, ErrorOut error) {
  *db = openDatabase(context, error);
  if (!*db) return false;
  OSStatus status = findOrRegisterBundle(*db, node, unit, data);
  if (status != 0 || !*data) {
    // A lookup that reports 0 but gives no data has no status of its own, so kQBUnknownError
    // stands in; passing 0 on would report a failure with a success code.
    failWithStatus(status ? status : kQBUnknownError, function, error);
    return false;
  }
  return true;
}

// One lookup answers five keys. The requested key is ignored and all five are stored together, so
// asking for one of them fills the cache for the other four.
bool prepareApplicationFlags(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef, State&,
                             ErrorOut error) {
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  const QBBundleData* data = nullptr;
  OSStatus status = findBundle(db, node, nullptr, &data);
  // An unregistered bundle is let through on purpose of the branch below, which stores none for
  // all five keys; any other status fails before the cache is touched.
  if (status != 0 && status != kNoBundle) {
    failWithStatus(status, "prepareApplicationFlags", error);
    return false;
  }
  // keys and values are matched by position: keys[2], the supported-format key, takes values[2]. A
  // new flag needs an entry at the same index in both arrays and a higher bound in the loop.
  const KRStringRef keys[] = {kKRURLApplicationIsScriptableKey, _kKRURLApplicationIsOrvanetKey,
                              _kKRURLApplicationHasSupportedFormatKey, _kKRURLApplicationIsPlaceholderKey,
                              _kKRURLApplicationIsBetaKey};
  if (status == 0 && data && isApplicationClass(data->_clas)) {
    // The third value is inverted: the database records an unsupported format, the property tells
    // of a supported one, so a flag of 0 is stored as true.
    const bool values[] = {(data->_itemFlags & kQBBundleItemIsScriptable) != 0,
                           (data->_bundleFlags & kQBBundleFlagSmallScriptApplication) != 0,
                           _QBBundleDataGetUnsupportedFormatFlag(db->db.get(), data) == 0,
                           (data->_bundleFlags & kQBBundleFlagPlaceholder) != 0,
                           (data->_bundleFlags & kQBBundleFlagBeta) != 0};
    for (size_t i = 0; i < 5; ++i) storeBoolean(cache, keys[i], values[i]);
  } else {
    // A bundle that is no application gets none rather than false, so a reader can tell "does not
    // apply" from "flag not set".
    for (KRStringRef key : keys) store(cache, key, nullptr);
  }
  return true;
}

// Stores the identifier as the database records it. A registered bundle without one, or a lookup
// that succeeds without data, ends in the same stored none and success as an unregistered bundle.
bool prepareBundleIdentifierValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                  State&, ErrorOut error) {
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  OSStatus status = findBundle(db, node, &unit, &data);
  if (status == kNoBundle) {
    store(cache, key, nullptr);
    return true;
  }
  if (status != 0) {
    failWithStatus(status, "prepareBundleIdentifierValue", error);
    return false;
  }
  // exactIdentifier is a reference into the database's string store, with 0 for no identifier. The
  // copy comes back owned, hence adopt; the Ref releases it after store has been called.
  Ref<KRStringRef> identifier =
      data && data->base.exactIdentifier
          ? kr::adopt(_VXStringCopyKRString(db->db->store(), data->base.exactIdentifier))
          : nullptr;
  store(cache, key, identifier.get());
  return true;
}

// Works with the database the context already holds and does not open one. number stays null if
// there is no database or the number cannot be created, and both cases store none and fail.
bool prepareHFSTypeCodeValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                             ErrorOut error) {
  QBContext* db = context;
  uint32_t type = 0, creator = 0;
  Ref<KRNumberRef> number;
  if (db) {
    _QBGetNodeTypeCreatorInfo(db, node, nullptr, &type, &creator);
    // The bits of the code are kept and only the sign changes, since the number is made from a
    // signed 32-bit type: 0xFFFFFFFF is stored as -1. Readers that want the unsigned code must
    // cast back.
    const int32_t signedType = static_cast<int32_t>(type);
    number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &signedType));
  }
  if (!number) {
    store(cache, key, nullptr);
    failWithStatus(kQBOutOfMemoryErr, "prepareHFSTypeCodeValue", error);
    return false;
  }
  store(cache, key, number.get());
  return true;
}

bool prepareApplicationCategoriesValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                       State&, ErrorOut error) {
  if (!refuseMimic(node, "prepareApplicationCategoriesValue", error)) return false;
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  KRArrayRef categories = nullptr;
  OSStatus status = _QBCopyApplicationCategoriesForNode(liveNode(node), db, kBundleLookupOptions, &categories);
  // Ownership is taken before the status is looked at, so an array handed back together with an
  // error is released on the early returns too.
  Ref<KRArrayRef> owned = kr::adopt(categories);
  if (status == kNoBundle) {
    store(cache, key, nullptr);
    return true;
  }
  if (status != 0) {
    failWithStatus(status, "prepareApplicationCategoriesValue", error);
    return false;
  }
  store(cache, key, owned.get());
  return true;
}

// Answers two keys from one lookup: the architectures the bundle has and those valid on the
// current system. Both are stored on every successful path, whichever was asked for.
bool prepareArchitecturesValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef, State&,
                               ErrorOut error) {
  if (!refuseMimic(node, "prepareArchitecturesValue", error)) return false;
  auto storeBoth = [&](KRTypeRef available, KRTypeRef valid) {
    store(cache, _kKRURLApplicationArchitecturesKey, available);
    store(cache, _kKRURLArchitecturesValidOnCurrentSystemKey, valid);
  };
  // Only a definite true goes on. A false and an answer that could not be read both store none for
  // the two keys, unlike the capability preparers below, which stop only at a definite false.
  if (readBoolean(node, RZURLIsApplicationKey) != std::optional<bool>(true)) {
    storeBoth(nullptr, nullptr);
    return true;
  }
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  QBBundleID unit = 0;
  // Registers the bundle if necessary, because the two copy calls below need a unit. The data is
  // not needed, so none is asked for.
  OSStatus status = findOrRegisterBundle(db, node, &unit, nullptr);
  if (status == kNoBundle) {
    storeBoth(nullptr, nullptr);
    return true;
  }
  if (status != 0) {
    failWithStatus(status, "prepareArchitecturesValue", error);
    return false;
  }
  Ref<KRArrayRef> available = kr::adopt(_QBBundleCopyArchitecturesAvailable(db->db.get(), unit));
  Ref<KRArrayRef> valid = kr::adopt(_QBBundleCopyArchitecturesValidOnCurrentSystem(db->db.get(), unit));
  // The two lists are stored as a pair. If either is missing, the other is dropped and both keys
  // get the same empty array, so a registered application reads as an empty list rather than none.
  if (available && valid) {
    storeBoth(available.get(), valid.get());
  } else {
    Ref<KRArrayRef> empty = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
    storeBoth(empty.get(), empty.get());
  }
  return true;
}

bool prepareSupportedRegionsValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                  State&, ErrorOut error) {
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  const QBBundleData* data = nullptr;
  switch (lookUpBundleOrStoreNone(db, node, cache, key, "prepareSupportedRegionsValue", nullptr, &data, error)) {
    case BundleLookup::none: return true;
    case BundleLookup::failed: return false;
    case BundleLookup::found: break;
  }
  Ref<const kr::Object> regions;
  // The flag recorded with the bundle tells whether the key is present, so the stored plist is
  // fetched only for bundles that have it; the others go straight to none.
  if (data->_plistContentFlags & kQBPlistContentHasSupportedRegions) {
    Ref<KRDataRef> info = kr::adopt(_QBPlistGet(db->db.get(), data->base.infoDictionary));
    if (info) regions = kr::adopt(rz::object(_QBPlistDataGetValueForKey(info.get(), KRSTR("QBSupportedRegions"), nullptr)));
    // The value comes from the bundle's own plist and may have any shape. Anything but an array of
    // strings is logged and dropped, and the preparer still succeeds with none, so one bad entry
    // does not fail the request.
    if (!_QBIsArrayWithValuesOfClass(regions.get(), RZClass::string())) {
      QB_LOG_ERROR(_QBDefaultLog(), "Application %{private}@ has a malformed QBSupportedRegions value, ignoring.",
                   node->nameWithError(nullptr).get());
      regions = nullptr;
    }
  }
  store(cache, key, regions.get());
  return true;
}

// ---- Hidden by system ---------------------------------------------------------------------------


bool prepareIsHiddenBySystemValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                  State&, ErrorOut error) {
  // Started before an answer is worked out, so that a process which reads this value also reposts
  // later changes to it. Repeated calls cost only the once check.
  URLPropertyProvider::beginTranslatingHiddenBySystemNotifications();
  // A preference of none (an item that is no application) is no failure:
  // the bundle lookup below answers for it.
  Ref<const kr::Object> preference;
  if (!readValue(node, _kQBURLApplicationShouldBeHiddenBySystemPreferenceKey,
                 kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, &preference, error))
    return false;
  // A preference of true settles the answer: the database is not opened and no predicate is
  // evaluated. A preference of false decides nothing and falls through to the predicates.
  if (preference && _QBGetBooleanFromKRType(preference.get())) {
    storeBoolean(cache, key, true);
    return true;
  }
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  switch (lookUpBundleOrStoreNone(db, node, cache, key, "prepareIsHiddenBySystemValue", &unit, &data, error)) {
    case BundleLookup::none: return true;
    case BundleLookup::failed: return false;
    case BundleLookup::found: break;
  }
  // Three states: unset while no predicate has spoken, then true or false. Unset at the end is
  // stored as none, so a bundle without predicates differs from one whose predicates let it show.
  std::optional<bool> hidden;
  if (data->_plistContentFlags & kQBPlistContentHasInstallOrUninstallPredicate) {
    const QBEligibilityPredicateEvaluator* evaluator =
        QBEligibilityPredicateEvaluator::sharedCachingEligibilityPredicateEvaluator();
    std::optional<bool> eligible =
        evaluator ? BundlePredicates::evaluateEligibility(*evaluator, unit, data, db->db.get(), error) : std::nullopt;
    // No evaluator or no verdict fails the request and stores nothing, so an undecided bundle is
    // not cached as either hidden or visible.
    if (!eligible) return false;
    hidden = !*eligible;
  }
  // Skipped once eligibility has hidden the bundle, so the assignment below can only replace unset
  // or false. Eligible with its feature flag off gives false, then true; ineligible stays true
  // whatever the flags would say.
  if ((data->_plistContentFlags & kQBPlistContentHasFeatureFlagPredicate) && hidden != std::optional<bool>(true)) {
    const QBFeatureFlagPredicateEvaluator* evaluator = QBFeatureFlagPredicateEvaluator::defaultEvaluator();
    std::optional<bool> enabled =
        evaluator ? BundlePredicates::evaluateFeatureFlags(*evaluator, unit, data, db->db.get(), error) : std::nullopt;
    if (!enabled) return false;
    hidden = !*enabled;
  }
  if (hidden)
    storeBoolean(cache, key, *hidden);
  else
    store(cache, key, nullptr);
  return true;
}

// Tells a client which notifications to watch for changes of the hidden answer. A registered
// bundle gets an array of one name or an empty one; none is stored only if no bundle is found.
bool prepareIsHiddenBySystemNotificationsValue(Context& context, const Node* node, _KRURLFileCacheRef cache,
                                               KRStringRef key, State&, ErrorOut error) {
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  const QBBundleData* data = nullptr;
  switch (lookUpBundleOrStoreNone(db, node, cache, key, "prepareIsHiddenBySystemNotificationsValue", nullptr, &data, error)) {
    case BundleLookup::none: return true;
    case BundleLookup::failed: return false;
    case BundleLookup::found: break;
  }
  // Either condition is enough: an install or uninstall predicate, whose outcome can change with
  // eligibility, or a hidden state marked as changeable by the user.
  const bool announces = (data->_plistContentFlags & kQBPlistContentHasInstallOrUninstallPredicate) ||
                         (data->systemHiddenFlags & kQBBundleCapabilityUserChangeable);
  const void* names[] = {hiddenAppsEligibilityChangedNotification()};
  // names has one element, and the count of 1 or 0 decides whether it is taken. The array is
  // created with the type callbacks, so it holds its own reference to the name.
  Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, names, announces ? 1 : 0, &kKRTypeArrayCallBacks));
  store(cache, key, array.get());
  return true;
}

bool prepareApplicationFleetwardPolicyValue(Context& context, const Node* node, _KRURLFileCacheRef cache,
                                            KRStringRef key, State&, ErrorOut error) {
  if (!refuseMimic(node, "prepareApplicationFleetwardPolicyValue", error)) return false;
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  const QBBundleData* data = nullptr;
  switch (lookUpBundleOrStoreNone(db, node, cache, key, "prepareApplicationFleetwardPolicyValue", nullptr, &data, error)) {
    case BundleLookup::none: return true;
    case BundleLookup::failed: return false;
    case BundleLookup::found: break;
  }
  // A bundle without a recorded identifier is not turned away here; the policy lookup receives
  // null and its answer, or its failure, is passed on.
  Ref<KRStringRef> identifier =
      data->base.exactIdentifier ? kr::adopt(_VXStringCopyKRString(db->db->store(), data->base.exactIdentifier))
                                 : nullptr;
  Ref<KRNumberRef> policy = _QBGetYBRPolicyNoCache(identifier.get(), error);
  // The lookup was given the caller's error, so nothing is added here. The cache is left alone,
  // and the next request asks again.
  if (!policy) return false;
  store(cache, key, policy.get());
  return true;
}

// ---- Full-screen compatibility and capabilities ------------------------------------------------------

bool prepareApplicationPrefersGenericFullScreenCompatibilityValue(Context&, const Node* node, _KRURLFileCacheRef cache,
                                                                  KRStringRef key, State&, ErrorOut error) {
  if (!refuseMimic(node, "prepareApplicationPrefersGenericFullScreenCompatibilityValue", error)) return false;
  bool any = false;
  // Reads the three capabilities as ordinary resource values of the node, and true for one is
  // enough: none, true, false gives true. The loop does not stop at the first true, so a later
  // capability that cannot be read still fails the whole answer.
  for (KRStringRef capabilityKey : {_kKRURLApplicationPrefersSafeApertureAppFullScreenCompatibilityKey,
                                    _kKRURLApplicationPrefersSafeApertureSystemFullScreenCompatibilityKey,
                                    _kKRURLApplicationPrefersSafeApertureWindowedCompatibilityKey}) {
    // A capability of none (no application) counts as not preferred.
    Ref<const kr::Object> value;
    if (!readValue(node, capabilityKey, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, &value, error))
      return false;
    if (value && _QBGetBooleanFromKRType(value.get())) any = true;
  }
  storeBoolean(cache, key, any);
  return true;
}

bool prepareCanSetApplicationPrefersGenericFullScreenCompatibilityValue(Context& context, const Node* node,
                                                                        _KRURLFileCacheRef cache, KRStringRef key,
                                                                        State&, ErrorOut error) {
  if (!refuseMimic(node, "prepareCanSetApplicationPrefersGenericFullScreenCompatibilityValue", error)) return false;
  // Only a definite false stops here. If the question could not be answered, the code goes on and
  // requireBundle reports what is wrong with the item.
  if (readBoolean(node, RZURLIsApplicationKey) == std::optional<bool>(false)) {
    store(cache, key, nullptr);
    return true;
  }
  QBContext* db = nullptr;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  // From here on a missing bundle is an error rather than none, since items known not to be
  // applications have already been answered.
  if (!requireBundle(context, node, "prepareCanSetApplicationPrefersGenericFullScreenCompatibilityValue", &db, &unit,
                     &data, error))
    return false;
  // Starts true and is cleared by the first capability that is unknown or fixed for this bundle.
  // The generic setting stands for all three, so it can be set only if each of them can.
  bool canChange = true;
  for (KRStringRef capabilityKey : {_kKRURLApplicationPrefersSafeApertureSystemFullScreenCompatibilityKey,
                                    _kKRURLApplicationPrefersSafeApertureAppFullScreenCompatibilityKey,
                                    _kKRURLApplicationPrefersSafeApertureWindowedCompatibilityKey}) {
    std::optional<Capability> capability = Capability::getForURLProperty(capabilityKey);
    // The test for an empty optional has to come first, as the second half dereferences it.
    if (!capability || !capability->canChangeForBundle(db->db.get(), data, unit)) {
      canChange = false;
      break;
    }
  }
  storeBoolean(cache, key, canChange);
  return true;
}

bool prepareApplicationCapabilityValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                       State&, ErrorOut error) {
  // Has to come before liveNode: the result is dereferenced below without a test, while
  // capabilityEffectiveNodeForNode shows that liveNode can answer null.
  if (!refuseMimic(node, "prepareApplicationCapabilityValue", error)) return false;
  const FSNode* live = liveNode(node);
  if (!live->checkResourceIsReachableAndReturnError(nullptr)) return false;
  if (readBoolean(node, RZURLIsApplicationKey) == std::optional<bool>(false)) {
    store(cache, key, nullptr);
    return true;
  }
  const PrefsCapabilityInfo& row = capabilityFor(key, "prepareApplicationCapabilityValue");
  std::optional<Capability> capability = Capability::getForURLProperty(key);
  // The choice may belong to another item than the one asked about, such as the wrapper of a
  // wrapped application. The lookup below uses that node, but the value is stored in the cache of
  // the node that was asked.
  Ref<const FSNodePropertyProviding> effective = URLPropertyProvider::capabilityEffectiveNodeForNode(context, node);

  // A value that could not be computed is not cached: a stored answer would
  // stand for the item until the cache is cleared, and no default is true.
  // An item the bundle table does not keep has no value (none is stored).
  auto failed = [&](Ref<const RZError> cause) {
    // The code alone is not enough, as the same number may mean something else in another error
    // domain. This one error becomes a stored none and success; all others go to the caller.
    if (cause && cause->hasDomain(RZOSStatusErrorDomain) && cause->code() == kQBBundleClassNotRegisteredErr) {
      store(cache, key, nullptr);
      return true;
    }
    if (error) *error = std::move(cause);
    return false;
  };
  Ref<const RZError> cause;
  QBContext* db = openDatabase(context, &cause);
  if (!db) return failed(cause);
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  OSStatus status = findOrRegisterBundle(db, effective.get(), &unit, &data);
  // No bundle to ask: the row's default value, that of a capable application
  // without a choice (false for every row).
  if (status != 0) {
    storeBoolean(cache, key, row.valueWhenCapable != 0);
    return true;
  }
  // A status of 0 promises data here, so a null is a broken invariant and raises an assertion
  // instead of becoming an ordinary error.
  if (!data) raiseAssertionFailure("prepareApplicationCapabilityValue", "QBURLApplicationPreparers",
                                   "didn't get bundle data!?");
  std::optional<bool> value =
      capability ? capability->getValueForBundleWithNode(db->db.get(), data, unit, liveNode(effective.get()), &cause)
                 : std::nullopt;
  // cause was filled by the evaluation, if at all, so failed can still turn a "not registered"
  // answer into a stored none.
  if (!value) return failed(cause);
  storeBoolean(cache, key, *value);
  return true;
}

// Tells whether the capability behind the key may be changed for the item. As in
// prepareApplicationCapabilityValue the effective node is asked, so a wrapped application answers
// for its wrapper; here a missing bundle is an error, not a default.
bool prepareCanSetApplicationCapabilityValue(Context& context, const Node* node, _KRURLFileCacheRef cache,
                                             KRStringRef key, State&, ErrorOut error) {
  if (!refuseMimic(node, "prepareCanSetApplicationCapabilityValue", error)) return false;
  if (readBoolean(node, RZURLIsApplicationKey) == std::optional<bool>(false)) {
    store(cache, key, nullptr);
    return true;
  }
  (void)capabilityFor(key, "prepareCanSetApplicationCapabilityValue");
  // The row check above ends the process for an unknown key, but a known key may still have no
  // Capability; the last step then stores false.
  std::optional<Capability> capability = Capability::getForURLProperty(key);
  Ref<const FSNodePropertyProviding> effective = URLPropertyProvider::capabilityEffectiveNodeForNode(context, node);
  QBContext* db = nullptr;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  if (!requireBundle(context, effective.get(), "prepareCanSetApplicationCapabilityValue", &db, &unit, &data, error))
    return false;
  storeBoolean(cache, key, capability && capability->canChangeForBundle(db->db.get(), data, unit));
  return true;
}

}  // namespace Quaybell::urlproperties

namespace Quaybell {

using kr::Ref;
using namespace urlproperties;

namespace {

// The wrapper that holds a wrapped application, or the node itself.
Ref<const FSNodePropertyProviding> wrapperBundleNodeForWrappedNode(Database::Context& context,
                                                                  const FSNodePropertyProviding* node,
                                                                  Ref<const RZError>* error) {
  // A null result means failure. A node that is not registered or not wrapped comes back as
  // itself, so the caller needs no separate case for plain applications.
  QBContext* db = openDatabase(context, error);
  if (!db) return nullptr;
  const QBBundleData* data = nullptr;
  OSStatus status = findOrRegisterBundle(db, node, nullptr, &data);
  if (status == kNoBundle) return Ref<const FSNodePropertyProviding>(node);
  if (status != 0 || !data) {
    failWithStatus(status ? status : kQBUnknownError, "wrapperBundleNodeForWrappedNode", error);
    return nullptr;
  }
  if (!(data->moreFlags & kQBBundleMoreFlagIsWrapped)) return Ref<const FSNodePropertyProviding>(node);
  Ref<KRURLRef> wrapperURL = kr::adopt(_QBCopyWrapperURLForWrappedURLIfLooksLikeWrappedBundleURL(node->URL(), error));
  if (!wrapperURL) {
    // The URL copy can come back null without an error; one is supplied then, so the caller has a
    // cause to log. An error already set is kept.
    if (error && !*error) failWithStatus(kQBFileNotFoundErr, "wrapperBundleNodeForWrappedNode", error);
    return nullptr;
  }
  Ref<FSNode> wrapper = FSNode::nodeWithURL(wrapperURL.get(), 0, error);
  if (!wrapper) return nullptr;
  // The capability store keys a choice by the identifier the database
  // records for the application, as its daemon does when it stores one; the
  // wrapper folder itself names none on disk.
  const QBBundleData* wrapperData = nullptr;
  // Only looks the wrapper up and does not register it. If it is unknown or has no identifier, the
  // wrapper is still returned, just without the temporary identifier.
  if (findBundle(db, wrapper.get(), nullptr, &wrapperData) == 0 && wrapperData && wrapperData->base.exactIdentifier)
    if (Ref<KRStringRef> identifier =
            kr::adopt(_VXStringCopyKRString(db->db->store(), wrapperData->base.exactIdentifier)))
      wrapper->setTemporaryResourceValue(rz::object(identifier.get()), FSNodeBundleIdentifierKey());
  return Ref<const FSNodePropertyProviding>(wrapper.get());
}

}  // namespace

// Finds the item that capability choices are kept for, in two steps: first the untranslocated
// original, then the wrapper around it. The order matters, as the wrapper is derived from the URL
// of the node found first. It does not fail: a step that finds nothing keeps the node reached so
// far, so a translocated plain application yields its original.
Ref<const FSNodePropertyProviding> URLPropertyProvider::capabilityEffectiveNodeForNode(
    Database::Context& context, const FSNodePropertyProviding* node) {
  Ref<const FSNodePropertyProviding> n(node);
  // Nodes without a live node skip this step and go to the wrapper lookup as they are.
  if (const FSNode* live = liveNode(node)) {
    Ref<const RZError> error;
    Ref<const FSNode> untranslocated = _QBGetUntranslocatedNodeForNode(live, &error);
    if (untranslocated) {
      n = Ref<const FSNodePropertyProviding>(untranslocated.get());
    } else {
      QB_LOG_DEBUG(_QBDefaultLog(),
                   "capability properties: could not find untranslocated node for %{private}@, proceeding on the "
                   "assumption it is not translocated: %{public}@",
                   node->URL(), error.get());
    }
  }
  Ref<const RZError> error;
  Ref<const FSNodePropertyProviding> wrapper = wrapperBundleNodeForWrappedNode(context, n.get(), &error);
  if (wrapper) return wrapper;
  // There is no error parameter to pass this on, so the log is the only trace of it; the caller
  // continues with the unwrapped node.
  QB_LOG_ERROR(_QBDefaultLog(), "error finding potential wrapper bundle for node %@: %@", n->URL(), error.get());
  return n;
}

// Joins two sources of change, a system-wide notification and the eligibility cache, into the one
// local notification that prepareIsHiddenBySystemNotificationsValue names. The once flag keeps
// repeated calls from registering twice, which would post each change twice.
void URLPropertyProvider::beginTranslatingHiddenBySystemNotifications() {
  static dispatch::OnceFlag once;
  dispatch::once(once, [] {
    QB_LOG_DEFAULT(_QBDefaultLog(), "Starting listening to hidden-by-system notifications");
    // The queue, token and listener are reached through static pointers to heap objects, so no
    // destructor runs at exit and the registrations last as long as the process. The queue has to
    // exist before the token that delivers on it.
    static dispatch::Queue* queue =
        new dispatch::Queue(dispatch::Queue::serial("com.orvane.quaybell.hiddenPreferenceNotification"));
    // Captures nothing, so the copies held by the two callbacks stay valid after this block has
    // returned.
    auto repost = [] {
      RZNotificationCenter::defaultCenter()->postNotificationName(hiddenAppsEligibilityChangedNotification());
    };
    static auto* token = new notifyd::NotifyToken(notifyd::NotifyToken::RegisterDispatch(
        KRSTR("com.orvane.quaybell.setsystemhidden"), *queue, [repost] {
          QB_LOG_DEFAULT(_QBDefaultLog(),
                         "Received com.orvane.quaybell.setsystemhidden, reposting eligibility notification");
          repost();
        }));
    (void)token;
    // The returned object is kept in a Ref that is never released, which holds the registration
    // for the life of the process.
    static auto* listener = new Ref<const RZObject>(EligibilityCache::shared().addEligibilityChangedListener([repost] {
      QB_LOG_DEFAULT(_QBDefaultLog(), "Eligibility changed, reposting eligibility notification");
      repost();
    }));
    (void)listener;
  });
}

}  // namespace Quaybell
