// QBLaunchPolicy.cpp — execution-policy preflight and spawn constraints.
#include "launch/QBLaunchPolicy.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/KRHexCoding.h"
#include "Quaybell/base/QBFeatureFlagPredicate.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleData.h"

namespace {

// Answers two questions about one launch: whether the execution policy lets the application run,
// and which code hashes its new process must match. The first path turns bundle flags into an
// options word, asks the supplied policy function, and folds refusal and failure into one status.
// The second reads hex strings from the database, decodes them to data, and merges the resulting
// array into the constraints dictionary of the request. The functions share no state of their own;
// results travel through return values and out parameters, with null meaning no constraint.
const Log::Handle& log() { return *_QBOpenLog(); }

constexpr uint32_t kPreflightBase = 1;
constexpr uint32_t kPreflightWrapper = 2;
constexpr uint32_t kPreflightBeta = 4;
constexpr uint32_t kPhonePlatform = 2;

bool isDictionary(KRTypeRef value) { return value && KRGetTypeID(value) == KRDictionaryGetTypeID(); }

}  // namespace

bool preflightOptionsForBundleData(const QBBundleData* bundleData, uint32_t* outOptions) {
  if (!bundleData) return false;
  const bool wrapper = bundleData->moreFlags & kQBBundleMoreFlagIsWrapper;
  const bool beta = bundleData->_bundleFlags & kQBBundleFlagBeta;
  // A plain beta application gives 1+4 = 5, a non-beta phone wrapper 1+2 = 3, a beta wrapper of
  // any platform 1+2+4 = 7; anything else leaves *outOptions untouched.
  const bool ask = wrapper ? (bundleData->base.platform == kPhonePlatform || beta) : beta;
  if (ask && outOptions)
    *outOptions = kPreflightBase | (wrapper ? kPreflightWrapper : 0u) | (beta ? kPreflightBeta : 0u);
  return ask;
}

OSStatus preflightLaunchWithVexpolicy(const QBBundleData* bundleData, const std::string& applicationPath,
                                      const QBExecutionPolicyPreflight& policy) {
  uint32_t options = 0;
  if (!preflightOptionsForBundleData(bundleData, &options) || !policy) return 0;
  // Starts as a refusal, so a policy that reports success without writing a verdict does not admit
  // the application.
  bool allowed = false;
  kr::Ref<const RZError> error;
  if (!policy(applicationPath, options, &allowed, &error)) {
    QB_LOG_ERROR(log(), "error preflighting %@: %@", kr::makeString(applicationPath).get(), error.get());
    return kQBLaunchRefusedByPolicyErr;
  }
  return allowed ? 0 : kQBLaunchRefusedByPolicyErr;
}

KRArrayRef _QBSpawnConstraintHashesFromStrings(const std::vector<kr::Ref<KRStringRef>>& hashes) {
  const kr::Ref<KRMutableArrayRef> result = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const kr::Ref<KRStringRef>& hash : hashes) {
    // Null entries are dropped without a log line, unlike strings that fail to decode.
    if (!hash) continue;
    if (KRGetTypeID(hash.get()) != KRStringGetTypeID()) {
      QB_LOG_ERROR(log(), "Unable to convert cdHash string %{public}@ into data object.", hash.get());
      continue;
    }
    if (const kr::Ref<KRDataRef> data = kr::adopt(KRDataCreateFromHexEncodedString(hash.get())))
      KRArrayAppendValue(result.get(), data.get());
    else
      QB_LOG_ERROR(log(), "Unable to convert cdHash string %{public}@ into data object.", hash.get());
  }
  return KRArrayCreateCopy(nullptr, result.get());
}

KRArrayRef createSpawnConstraintsCDHashesArray(QBContext* context, const QBBundleData* bundleData,
                                               const bool* constraintsFlagOn) {
  if (!bundleData) return nullptr;
  // A bundle that requires a secure launch skips the feature flag; the flag gates only the others.
  if (!(bundleData->moreFlags & kQBBundleMoreFlagRequiresSecureLaunch)) {
    const bool on = constraintsFlagOn ? *constraintsFlagOn
                                      : QBFeatureFlagPredicateEvaluator::defaultResolver()->isFeatureEnabledInDomain(
                                            KRSTR("launchWithConstraints"), KRSTR("Quaybell"));
    if (!on) return nullptr;
  }
  if (!bundleData->trustedCodeHashes || !context || !context->db) return nullptr;
  std::vector<kr::Ref<KRStringRef>> texts;
  Boolean hadNull = false;
  _QBDatabaseGetStringArrayWithNullValues(context->db.get(), bundleData->trustedCodeHashes, &texts, &hadNull);
  return _QBSpawnConstraintHashesFromStrings(texts);
}

KRDictionaryRef createSpawnConstraintsDictionaryFromParts(KRArrayRef hashes, bool haveOptions,
                                                          KRTypeRef optionsSpawnConstraints,
                                                          KRTypeRef overriddenSpawnConstraints, KRStringRef launchName) {
  kr::Ref<KRDictionaryRef> result;
  // An override replaces everything: neither the hashes nor the request's own constraints are
  // merged into it.
  if (isDictionary(overriddenSpawnConstraints)) {
    QB_LOG_DEBUG(log(), "LAUNCH: using overridden constraints %{private}@ for launch of %{private}@",
                 overriddenSpawnConstraints, launchName);
    result = kr::adopt(KRDictionaryCreateCopy(nullptr, static_cast<KRDictionaryRef>(overriddenSpawnConstraints)));
  } else {
    const KRDictionaryRef own =
        isDictionary(optionsSpawnConstraints) ? static_cast<KRDictionaryRef>(optionsSpawnConstraints) : nullptr;
    // haveOptions matters only when hashes is null; an empty array passes here and may still end
    // as no constraint at the count check below.
    if (!hashes && (!haveOptions || !own)) return nullptr;
    const kr::Ref<KRMutableDictionaryRef> made =
        kr::adopt(own ? KRDictionaryCreateMutableCopy(nullptr, 0, own)
                      : KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                  &kKRTypeDictionaryValueCallBacks));
    if (hashes && KRArrayGetCount(hashes) > 0) {
      const void* keys[] = {KRSTR("$in")};
      const void* values[] = {hashes};
      const kr::Ref<KRDictionaryRef> in = kr::adopt(KRDictionaryCreate(
          nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      // Own constraints {a: 1} with hashes [h] become {a: 1, cdhash: {$in: [h]}}; a cdhash already
      // among the request's own constraints is replaced.
      KRDictionarySetValue(made.get(), KRSTR("cdhash"), in.get());
    }
    result = kr::adopt(KRDictionaryCreateCopy(nullptr, made.get()));
  }
  // Covers an empty override too, which therefore means no constraint at all.
  if (KRDictionaryGetCount(result.get()) == 0) return nullptr;
  return result.leak();
}
