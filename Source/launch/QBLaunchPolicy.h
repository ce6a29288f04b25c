// QBLaunchPolicy.h — the execution-policy preflight of beta and wrapped
// applications, and the spawn constraint the lifecycle service enforces on
// a new process (one of the code-directory hashes the database trusts for
// the application).
//
// Both run on the caller's thread inside one launch and keep no state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRBase.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "launch/QBLaunchStatus.h"

struct QBContext;
struct QBBundleData;

// The execution policy's preflight of the application at a path with an
// options word: answers whether the call succeeded, and on success whether
// the application may run. An empty function is an absent policy framework.
using QBExecutionPolicyPreflight =
    std::function<bool(const std::string& path, uint32_t options, bool* allowed, kr::Ref<const RZError>* error)>;

// Whether the bundle is preflighted (a beta application, or a wrapper of a
// phone-platform one), and the options word: 1, plus 2 for a wrapper, plus
// 4 for a beta application.
bool preflightOptionsForBundleData(const QBBundleData* bundleData, uint32_t* outOptions);

// 0 when the application may run or needs no preflight, or when there is no
// policy framework; -10673 when the policy refuses it, and also when the
// policy call itself fails (an unanswered preflight is not a permission).
QB_NODISCARD OSStatus preflightLaunchWithVexpolicy(const QBBundleData* bundleData, const std::string& applicationPath,
                                      const QBExecutionPolicyPreflight& policy);

// The trusted code hashes of the bundle as data (owned, possibly empty), or
// null: without bundle data, without the stored array, or when neither the
// bundle requires a secure launch nor "Quaybell"/"launchWithConstraints" is
// on (`constraintsFlagOn`, null: the platform's flag).
KRArrayRef createSpawnConstraintsCDHashesArray(QBContext* context, const QBBundleData* bundleData,
                                               const bool* constraintsFlagOn = nullptr);
// The same over the hash strings already read: each decoded from hex; a
// string that does not decode (or is not a string) is logged and skipped.
KRArrayRef _QBSpawnConstraintHashesFromStrings(const std::vector<kr::Ref<KRStringRef>>& hashes);

// The spawn constraint of a launch (owned) or null for none: the options'
// overridden constraints when they are a dictionary; else the options' own
// constraints (a dictionary, else none) with "cdhash" = {"$in": hashes}
// when there are hashes. An empty result is none. `haveOptions` says
// whether the request has options at all.
KRDictionaryRef createSpawnConstraintsDictionaryFromParts(KRArrayRef hashes, bool haveOptions,
                                                          KRTypeRef optionsSpawnConstraints,
                                                          KRTypeRef overriddenSpawnConstraints, KRStringRef launchName);
