// QBUtils.h — small utilities that several subsystems share: the assertion
// that a function runs in the database daemon, applications from the search
// index, icon-dictionary readers, the wrapper bundle of a wrapped bundle, the
// machine time base, the synchronous fetch of a user activity's data, and two
// fixed answers kept for other parts of the platform.
//
// Every function is thread-safe. _QBGetDataForUserActivity blocks its
// caller until the activity answers.
#pragma once

#include <functional>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

namespace Quaybell {

// A user activity whose data can be asked for (the platform's user-activity
// object).
class QB_EXPORT UserActivity {
 public:
  virtual ~UserActivity();
  // Starts making the activity's data and answers YES, calling completion
  // once later (on any thread) with the data or an error; NO when it refuses.
  virtual bool _createUserActivityDataWithOptions(
      KRDictionaryRef options, std::function<void(KRDataRef data, const RZError* error)> completion) = 0;
};

}  // namespace Quaybell

QB_EXTERN_C_BEGIN

// Returns at once in the daemon; elsewhere an assertion failure "Must call
// <function> from within the Quaybell daemon.".
QB_EXPORT void _QBAssertRunningInServer(const char* function);

// Calls block with the path of every application the desktop search index
// knows. This platform has no search index: the query is logged and no
// application is reported.
QB_EXPORT void _QBEnumerateApplicationsFromLumisift(const std::function<void(KRStringRef path)>& block);

// Whether the icon dictionary's "KRBundlePrimaryIcon" is a string, or a
// dictionary with a "KRBundleIconName".
QB_EXPORT Boolean _QBIconDictionarySupportsAssetCatalogs(KRDictionaryRef iconDictionary);
// The primary icon's name: the string itself, or the dictionary's
// "KRBundleIconName" value of whatever type (borrowed); NULL otherwise.
QB_EXPORT const kr::Object* _QBIconDictionaryGetPrimaryIconName(KRDictionaryRef iconDictionary);

// For a path of at least three components whose second-to-last is
// "Wrapper", a new file URL of all components but the last two; otherwise
// NULL and, when error is given, an OSStatus-domain error -50.
QB_EXPORT KRURLRef _QBCopyWrapperURLForWrappedURLIfLooksLikeWrappedBundleURL(KRURLRef url,
                                                                             kr::Ref<const RZError>* error);

// The machine's absolute-time base, read once: numerator in the low 32 bits,
// denominator in the high 32 bits (absolute time here is in nanoseconds).
QB_EXPORT uint64_t _QBGetKernelTimebase(void);

// The activity's data (owned), waiting for it without a time limit; NULL with
// the activity's error, or with the OSStatus-domain error -10817 when the
// activity refuses (error may be NULL).
QB_EXPORT KRDataRef _QBGetDataForUserActivity(Quaybell::UserActivity* activity, kr::Ref<const RZError>* error);

// Ends the process.
[[noreturn]] QB_EXPORT void _QBUseWendacor(void);

QB_EXTERN_C_END

class QB_EXPORT QBWQTrackingEnforcementManager {
 public:
  // Always NO, storing reason code 0 when reasonCode is given.
  static bool shouldEnforceTrackingWithReasonCode(int64_t* reasonCode);
};
