// BindingAdmission.cpp — the two admission tests and the eligibility checker.
#include "binding/BindingAdmission.h"

#include <algorithm>

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBEligibilityPredicate.h"
#include "Quaybell/base/QBFeatureFlagPredicate.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "Quaybell/tables/QBPlist.h"
#include "binding/QBBindingDebugLog.h"
#include "binding/QBBindingForLog.h"
#include "binding/QBBindingURLPropertyServices.h"
#include "binding/QBBodies.h"
#include "settings/QBCapability.h"
#include "base/QBEligibility.h"
#include "tables/QBBundlePredicates.h"

namespace Quaybell::BindingEvaluation {

namespace {

// Returns false so that a test can log and refuse in one statement. It stores nothing in the
// binding; caching the result is left to isBindingOK_NoIO and isBindingOK. The description is
// built only while a log file is set.
bool reject(State& state, const ExtendedBinding& binding, const char* why) {
  if (logFile()) logToFile("%s: %@ FILTERED", why, describeBinding(state.database(), binding).get());
  return false;
}

bool rejectNamed(State& state, const ExtendedBinding& binding, KRStringRef name, const char* fallback) {
  if (!name) return reject(state, binding, fallback);
  // The copy is a terminated string that lives until reject returns, as the "%s" format needs.
  const std::string why(kr::utf8(name));
  return reject(state, binding, why.c_str());
}

// A caller filter that is not set lets everything through.
bool passesCallerFilter(State& state, const ExtendedBinding& binding, const BindingEvaluator::Filter& filter,
                        KRStringRef name, const char* unnamed) {
  if (!filter || filter(state.context(), binding)) return true;
  return rejectNamed(state, binding, name, unnamed);
}

bool contains(const std::vector<QBBundleClass>& classes, QBBundleClass c) {
  return std::find(classes.begin(), classes.end(), c) != classes.end();
}

// Four zero fields stand for "no version asked for" in testWithoutIO, so a request for exactly
// version 0 is no restriction at all.
bool isNullVersion(const QBVersionNumber& v) { return !v.major && !v.minor && !v.bugFix && !v.reserved; }

bool sameVersion(const QBVersionNumber& a, const QBVersionNumber& b) {
  return a.major == b.major && a.minor == b.minor && a.bugFix == b.bugFix && a.reserved == b.reserved;
}

// The bundle's application identifier from its entitlements, or none.
kr::Ref<KRStringRef> entitledApplicationIdentifier(_QBDatabase* db, const QBBundleData& data) {
  if (!data.base.entitlements) return nullptr;
  kr::Ref<KRDataRef> bytes = kr::adopt(_QBPlistGet(db, data.base.entitlements));
  // Each stage may come back empty; a missing or unreadable property list ends as "none", which
  // the caller turns into a refusal.
  kr::Ref<KRDictionaryRef> entitlements = bytes ? kr::adopt(_QBPlistRestore(bytes.get())) : nullptr;
  if (!entitlements) return nullptr;
  // The prefixed key wins when both are present. A value that is not a string is passed over, and
  // the next key is tried.
  for (KRStringRef key : {KRSTR("com.orvane.application-identifier"), KRSTR("application-identifier")}) {
    KRTypeRef value = KRDictionaryGetValue(entitlements.get(), key);
    // The returned Ref takes its own reference, since the value belongs to the dictionary, which
    // is released on return.
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) return kr::Ref<KRStringRef>(KRStringRef(value));
  }
  return nullptr;
}

// Needs binding.bundleData to be set; both public tests check that before coming here. The tests
// run in order and the first failure decides, so the order also settles which reason is logged.
bool testWithoutIO(State& state, ExtendedBinding& binding) {
  const BindingEvaluator& evaluator = state.evaluator();
  const uint32_t options = evaluator.getOptions();
  _QBDatabase* db = state.database();
  if (!passesCallerFilter(state, binding, evaluator.filterNoIO(), evaluator.filterNoIOName(),
                          "caller-supplied no-I/O filter"))
    return false;
  // Comes after the caller's filter, so that filter applies even when checks are skipped.
  // Everything below is bypassed, the application identifier included.
  if (options & kQBBindSkipChecks) return true;
  const QBBundleData& data = *binding.bundleData;
  if (_QBBundleDataGetUnsupportedFormatFlag(db, &data)) return reject(state, binding, "unsupported format");
  if (_QBBundleDataIsInUnsupportedLocation(db, &data)) return reject(state, binding, "unsupported path");
  const QBBundleFlags flags = data._bundleFlags;
  if (!(options & kQBBindAllowTemporaryDirectory) && (flags & kQBBundleFlagInTemporaryDirectory)) {
    // In the rig the bundle is only logged here and must still pass the remaining tests.
    if (!state.inVettrigRigInsecure()) return reject(state, binding, "temporary directory");
    QB_LOG_DEBUG(_QBBindingLog(), "allowing bundle %{private}@ despite being in /tmp/ because vettrig",
                 describeBinding(db, binding).get());
    logToFile("allowing bundle %@ despite being in /tmp/ because vettrig", describeBinding(db, binding).get());
  }
  if (!(options & kQBBindAllowMailAttachments) && (flags & kQBBundleFlagInMailAttachmentFolder))
    return reject(state, binding, "mail attachment");
  const std::vector<QBBundleClass>& classes = evaluator.getAllowedBundleClasses();
  const QBBundleClass bundleClass = data._clas;
  // An empty list admits every class at this step, though the placeholder tests below still apply.
  if (!classes.empty() && !contains(classes, bundleClass)) return reject(state, binding, "disallowed bundle class");
  if (!isNullVersion(evaluator.bundleVersion()) && !sameVersion(evaluator.bundleVersion(), data.base.version))
    return reject(state, binding, "version does not match");
  // With an empty class list this is false, so both placeholder classes are refused by default. A
  // remote placeholder needs two entries: its own class to pass the list test above, and the
  // system placeholder class to pass here.
  const bool systemPlaceholdersAllowed = contains(classes, kQBBundleClassSystemPlaceholder);
  if (bundleClass == kQBBundleClassRemotePlaceholder) {
    if (!systemPlaceholdersAllowed) return reject(state, binding, "remote placeholder");
  } else if (bundleClass == kQBBundleClassSystemPlaceholder) {
    if (!systemPlaceholdersAllowed) return reject(state, binding, "system placeholder");
  } else {
    const bool placeholdersOnly = (options & kQBBindPlaceholdersOnly) != 0;
    // The bundle's flag must equal the option: by default a placeholder is refused, and with
    // kQBBindPlaceholdersOnly anything else is. The logged text names the kind that was wanted.
    if (((flags & kQBBundleFlagPlaceholder) != 0) != placeholdersOnly)
      return reject(state, binding, placeholdersOnly ? "placeholder" : "not placeholder");
  }
  // A binding without claim data has no rank to judge and passes.
  if (!(options & kQBBindAllowHandlerRankNone) && binding.claimData && binding.claimData->rank == kQBHandlerRankNone)
    return reject(state, binding, "handler rank 'none'");
  // The entitlements are decoded only when the evaluator names an identifier and every earlier
  // test has passed.
  if (KRStringRef wanted = evaluator.applicationIdentifier()) {
    kr::Ref<KRStringRef> entitled = entitledApplicationIdentifier(db, data);
    if (!entitled) return reject(state, binding, "no app ID");
    if (!KREqual(entitled.get(), wanted)) return reject(state, binding, "app ID");
  }
  return true;
}

// The parts of the test with I/O that apply to the binding.
uint8_t ioChecksFor(State& state, const ExtendedBinding& binding) {
  const BindingEvaluator& evaluator = state.evaluator();
  const uint32_t options = evaluator.getOptions();
  uint8_t checks = 0;
  if (!(options & kQBBindSkipEligibility)) checks |= kAdmissionCheckRegion;
  if (!(options & kQBBindSkipNodeCheck) && !binding.cachedNode) checks |= kAdmissionCheckNode;
  if (!evaluator.bundleMode() && !(options & kQBBindSkipEligibility)) checks |= kAdmissionCheckEligibility;
  return checks;
}

thread_local AdmissionRecord* tRecord = nullptr;

bool testWithIO(State& state, ExtendedBinding& binding) {
  const BindingEvaluator& evaluator = state.evaluator();
  if (!passesCallerFilter(state, binding, evaluator.filter(), evaluator.filterName(), "caller-supplied filter"))
    return false;
  if (!isBindingOK_NoIO(state, binding)) return false;
  if (evaluator.getOptions() & kQBBindSkipChecks) return true;
  const uint8_t checks = ioChecksFor(state, binding);
  const char* why = ioRejection(state.context(), binding.bundle, binding.bundleData, checks);
  if (tRecord) tRecord->add(IOAdmission{binding.bundle, binding.bundleData, checks, why == nullptr});
  return why ? reject(state, binding, why) : true;
}

}  // namespace

// The answer is worked out once and kept in the binding, so later changes to the evaluator's
// options do not affect it. A repeated refusal is logged again with its own wording.
bool isBindingOK_NoIO(State& state, ExtendedBinding& binding) {
  if (binding.admissionWithoutIO.computed) {
    if (!binding.admissionWithoutIO.result) reject(state, binding, "(no-I/O) previously found to be not-OK");
    return binding.admissionWithoutIO.result;
  }
  // A binding without bundle data is refused without a log line, and the refusal is cached.
  if (!binding.bundleData) {
    binding.admissionWithoutIO.set(false);
    return false;
  }
  binding.admissionWithoutIO.set(testWithoutIO(state, binding));
  return binding.admissionWithoutIO.result;
}

bool isBindingOK(State& state, ExtendedBinding& binding) {
  if (binding.admissionWithIO.computed) {
    if (!binding.admissionWithIO.result) reject(state, binding, "previously found to be not-OK");
    return binding.admissionWithIO.result;
  }
  // The null test must come first, since testWithIO and the tests it calls dereference the bundle
  // data.
  const bool ok = binding.bundleData && testWithIO(state, binding);
  binding.admissionWithIO.set(ok);
  // The full answer also replaces the no-I/O one. A binding that passed without I/O but whose node
  // was not found is from then on refused by isBindingOK_NoIO too.
  binding.admissionWithoutIO.set(ok);
  return ok;
}

// The static local is built on the first call, and the language makes that safe across threads.
// The checker is const and shared by every caller.
const BindingEligibilityChecker& BindingEligibilityChecker::shared() {
  static const BindingEligibilityChecker checker;
  return checker;
}

bool BindingEligibilityChecker::checkBindingIsEligibile(State& state, const ExtendedBinding& binding) const {
  const BindingEvaluator& evaluator = state.evaluator();
  if (evaluator.bundleMode() || (evaluator.getOptions() & kQBBindSkipEligibility)) return true;
  return isBundleEligible(state.context(), binding.bundle, binding.bundleData);
}

bool isBundleEligible(QBContext* context, QBBundleID unit, const QBBundleData* data) {
  if (!data) return true;
  _QBDatabase* db = context->db.get();
  const auto judged = [&](std::optional<bool> answer, const kr::Ref<const RZError>& error) {
    if (answer) return *answer;
    QB_LOG_ERROR(_QBBindingLog(), "Couldn't check eligibility of %llx: %@", (unsigned long long)unit, error.get());
    return true;
  };
  if (data->_plistContentFlags & kQBPlistContentHasInstallOrUninstallPredicate) {
    kr::Ref<const RZError> error;
    const QBEligibilityPredicateEvaluator* predicates =
        QBEligibilityPredicateEvaluator::sharedCachingEligibilityPredicateEvaluator();
    if (predicates && !judged(BundlePredicates::evaluateEligibility(*predicates, unit, data, db, &error), error))
      return false;
  }
  if (data->_plistContentFlags & kQBPlistContentHasFeatureFlagPredicate) {
    kr::Ref<const RZError> error;
    const QBFeatureFlagPredicateEvaluator* flags = QBFeatureFlagPredicateEvaluator::defaultEvaluator();
    if (flags && !judged(BundlePredicates::evaluateFeatureFlags(*flags, unit, data, db, &error), error)) return false;
  }
  if (data->systemHiddenFlags & kQBBundleCapabilityCapable) {
    bool hidden = false;
    kr::Ref<const RZError> error;
    if (!bindingURLPropertyServices().copyShouldBeHiddenBySystemPreference(context, unit, data, &hidden, &error)) {
      QB_LOG_ERROR(_QBBindingLog(), "Couldn't get capaibility for should be hidden by system pref: %@", error.get());
      return true;
    }
    if (hidden) return false;
  }
  return true;
}

const char* ioRejection(QBContext* context, QBBundleID unit, const QBBundleData* data, uint8_t checks) {
  _QBDatabase* db = context->db.get();
  if ((checks & kAdmissionCheckRegion) && !_QBBundleDataIsRegionSupported(db, data, nullptr)) return "unsupported region";
  if ((checks & kAdmissionCheckNode) && _QBBundleCheckNode(db, unit) != 0) return "not found";
  if ((checks & kAdmissionCheckEligibility) && !isBundleEligible(context, unit, data)) return "not eligible";
  return nullptr;
}

void AdmissionRecord::add(const IOAdmission& admission) {
  // The same bundle under the same checks answers the same within a run.
  for (const IOAdmission& seen : admissions)
    if (seen.bundle == admission.bundle && seen.checks == admission.checks && seen.data == admission.data) return;
  admissions.push_back(admission);
}

bool AdmissionRecord::stillHolds(QBContext* context) const {
  if (!complete) return false;
  for (const IOAdmission& admission : admissions)
    if ((ioRejection(context, admission.bundle, admission.data, admission.checks) == nullptr) != admission.admitted)
      return false;
  return true;
}

AdmissionRecording::AdmissionRecording(AdmissionRecord& record) : previous_(tRecord) {
  record.admissions.clear();
  record.complete = true;
  tRecord = &record;
}

AdmissionRecording::~AdmissionRecording() { tRecord = previous_; }

void noteInputBeyondTheStore() noexcept {
  if (tRecord) tRecord->complete = false;
}

// A type identifier takes precedence: the URL scheme is consulted only when there is no type, even
// if the type belongs to no category. With neither, the result is null.
const QBDefaultAppCategoryInfo* defaultAppCategoryBeingBound(State& state) {
  if (KRStringRef type = state.typeIdentifier())
    return QBDefaultAppCategoryGetInfoForTypeIdentifierOrSubordinateTypeIdentifier(type);
  if (KRStringRef scheme = state.evaluator().urlScheme())
    return QBDefaultAppCategoryGetInfoForSubordinateClaim(kQBDefaultAppSubordinateClaimURLScheme, scheme);
  return nullptr;
}

bool BindingEligibilityChecker::eligibleToAddWeakBindingForDefaultAppClaims(State& state) const {
  const QBDefaultAppCategoryInfo* row = defaultAppCategoryBeingBound(state);
  if (!row || !row->eligibilityGate) return true;
  noteInputBeyondTheStore();
  return EligibilityCache::shared().eligibleForDomainFailingClosed(row->eligibilityDomain);
}

}  // namespace Quaybell::BindingEvaluation

// The system-hidden preference is the settings' capability of the bundle.
void Quaybell::Installation::installBindingAdmission() {
  Quaybell::BindingURLPropertyServices services;
  services.copyShouldBeHiddenBySystemPreference = [](QBContext* context, QBBundleID unit, const QBBundleData* data,
                                                     bool* outHidden, kr::Ref<const RZError>* outError) {
    const std::optional<Quaybell::Capability> capability =
        Quaybell::Capability::getForURLProperty(_kQBURLApplicationShouldBeHiddenBySystemPreferenceKey);
    if (!capability || !context || !context->db) {
      Quaybell::setHookAbsentError(outError, "copyShouldBeHiddenBySystemPreference");
      return false;
    }
    const std::optional<bool> hidden = capability->getValueForBundle(context->db.get(), data, unit, outError);
    if (!hidden) return false;
    if (outHidden) *outHidden = *hidden;
    return true;
  };
  Quaybell::Hooks<Quaybell::BindingURLPropertyServices>::install(services);
}
