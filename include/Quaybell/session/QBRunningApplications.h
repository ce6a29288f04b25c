// QBRunningApplications.h — the serial numbers of a session's running
// applications: all of them, front to back, those matching criteria or an
// executable path. Answers come from the session's page when a consistent
// read of it succeeds, kept in small caches validated by the page's seeds,
// else from the session daemon. Every array is owned by the caller.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/session/QBSessionASN.h"

QB_EXTERN_C_BEGIN

QB_EXPORT KRArrayRef _QBCopyRunningApplicationArray(QBSessionID session);
QB_EXPORT KRArrayRef _QBCopyApplicationArray(QBSessionID session);
// Also the applications that the automatic termination of idle ones ended.
QB_EXPORT KRArrayRef _QBCopyAllApplicationArray(QBSessionID session);
// Always NULL.
QB_EXPORT KRArrayRef _QBCopyPendingApplicationArray(QBSessionID session);
QB_EXPORT KRArrayRef _QBCopyApplicationArrayInFrontToBackOrder(QBSessionID session, Boolean includeHidden);
// The applications matching every criterion ("pid", "KRBundleIdentifier" from
// the page; others through the daemon), or NULL when none does.
QB_EXPORT KRArrayRef _QBCopyMatchingApplications(QBSessionID session, KRDictionaryRef criteria);
QB_EXPORT KRArrayRef _QBFindApplications(QBSessionID session, KRDictionaryRef criteria);
QB_EXPORT KRArrayRef _QBCopyMatchingApplicationsWithItems(QBSessionID session, uint32_t count, const void** keys,
                                                          const void** values);
QB_EXPORT KRArrayRef _QBFindApplicationsItem(QBSessionID session, uint32_t count, const void** keys,
                                             const void** values);
QB_EXPORT KRArrayRef _QBCopyApplicationsWithPath(QBSessionID session, KRStringRef path);

QB_EXTERN_C_END
