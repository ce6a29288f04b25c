// QBHandlerSearch.h — finding the handler application of each item of a
// local open and grouping the items by handler; universal links; the
// running copy of a handler, newest version first; whether a status is
// reported to the user for the launcher.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "open/QBOpenState.h"

// The handler of item i, recorded with _QBAddHandlerToOpenState.
QB_NODISCARD OSStatus _QBFindHandler(QBOpenState* state, KRIndex itemIndex);
// Adds item i (none for -1) to the group of the binding's unit; 0 or -108.
QB_NODISCARD OSStatus _QBAddHandlerToOpenState(QBOpenState* state, KRIndex itemIndex, bool itemIsApplication, FSNode* node,
                                  const QBBinding& binding);
// Sets the state's universal link for the URL when one fits.
void _QBTryUniversalLinkForURL(QBOpenState* state, KRURLRef url);
void _QBGetBundleForUniversalLink(QBOpenState* state, QBAppLink* link, QBBundleID applicationUnit);
// 0 with a running application equivalent to `bundleUnit` that can take the
// item in *ioBundleUnit; -10814 otherwise (*ioBundleUnit unchanged).
QB_NODISCARD OSStatus _QBFindBundleForProcessWithSameCreatorOrBundleID(QBContext* context, const FSNode* node, KRURLRef url,
                                                          QBRolesMask roleMask, QBBundleID bundleUnit,
                                                          QBBundleID* ioBundleUnit);
QB_NODISCARD OSStatus _QBGetBestMatchASNWithKeysAndValues(QBContext* context, const FSNode* node, KRURLRef url,
                                             QBRolesMask roleMask, uint32_t count, const void** keys,
                                             const void** values, QBBundleID* outBundleUnit);
// The running application's "KRBundleVersion", the null version when missing.
QBVersionNumber _QBGetVersionForASN(QBASNRef asn);
bool _QBLauncherNeedsErrorHandler(OSStatus status);

namespace Quaybell::Open {

// What the running-copy search asks of the session: the matching running
// applications (_QBCopyMatchingApplicationsWithItems of the caller's
// session, owned), one information item of one of them (owned), and its
// node. Tests replace them with a small table of running applications.
struct RunningApplicationLookups {
  KRArrayRef (*copyMatching)(uint32_t count, const void** keys, const void** values);
  KRTypeRef (*copyInformationItem)(QBASNRef asn, KRStringRef key);
  OSStatus (*copyNode)(QBASNRef asn, kr::Ref<FSNode>* outNode);
};
// The lookups in force, and replacing them (null: the session's own).
// Answers the set it replaced.
const RunningApplicationLookups& runningApplicationLookups();
RunningApplicationLookups setRunningApplicationLookups(const RunningApplicationLookups* lookups);

}  // namespace Quaybell::Open
