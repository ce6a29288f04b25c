// QBDaemonClientRequests.h — requests a client sends to the daemon's modify
// service: one synchronous request each, its outcome an OSStatus.
//
// Each waits for the reply (at most the modify service's reply limit): 0
// when the daemon answers success, the status of the daemon's error when it
// answers failure (kQBUnknownError when it gives none), -10822 when the
// daemon cannot be reached or goes away during the request. None retries.
// _QBWaitUntilChangesAreSaved waits longer, for the daemon's save.
// _QBSyncWithDeployra sends its request without waiting and reports
// nothing. Every function may be called from any thread.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_NODISCARD QB_EXPORT OSStatus _QBSetDatabaseIsSeeded(Boolean seeded);
QB_NODISCARD QB_EXPORT OSStatus _QBRegisterExtensionPointClient(KRStringRef identifier, uint32_t platform,
                                                                KRDictionaryRef info, KRURLRef declaringURL);
QB_NODISCARD QB_EXPORT OSStatus _QBUnregisterExtensionPointClient(KRStringRef identifier, uint32_t platform,
                                                                  KRStringRef version, uint32_t parentBundleUnit);
QB_EXPORT void _QBSyncWithDeployra(void);

// Waits until what this process changed in the daemon's database so far (a
// registration, an unregistration, …) is in the daemon's store file: the
// daemon hands a pending-save token for it and saves at its save interval.
// 0 once saved; the status of the save's error when the write failed (the
// daemon keeps the change and tries again); -10822 when the daemon cannot be
// reached, goes away, or the save has not happened within limitSeconds. In a
// process without a daemon (QB_NO_SERVER) 0 at once: nothing is saved.
QB_NODISCARD QB_EXPORT OSStatus _QBWaitUntilChangesAreSaved(double limitSeconds);

QB_EXTERN_C_END

namespace Quaybell::Daemon {

inline constexpr const char* kSetDatabaseIsSeeded = "setDatabaseIsSeeded:completionHandler:";
inline constexpr const char* kRegisterExtensionPoint =
    "registerExtensionPoint:platform:declaringURL:withInfo:completionHandler:";
inline constexpr const char* kUnregisterExtensionPoint =
    "unregisterExtensionPoint:platform:withVersion:parentBundleUnit:completionHandler:";
inline constexpr const char* kSynchronizeWithDeployra = "synchronizeWithDeployra";

}  // namespace Quaybell::Daemon
