// QBHandlerRequests.h — the handler-preference requests of the daemon's
// modify service "modifydb", added to its table (ModifyDB::modifyServiceTable)
// when the library installs its bodies: the daemon's handlers and the client's calls.
//
// Wire form (remote objects; arguments and replies as declared below):
//   modify service "_QBDModifyService"
//     setHandler:version:roles:forContentType:completionHandler:
//         (handler bundle identifier, version text or nil, roles, content type)
//     removeHandlerForContentType:roles:completionHandler: (content type, roles)
//     setHandler:version:forURLScheme:completionHandler:
//         (handler bundle identifier, version text or nil, scheme)
//     removeHandlerForURLScheme:completionHandler: (scheme)
//     removeAllHandlersWithCompletionHandler: ()
//     removeAllHandlerPrefsForBundleID:completionHandler: (bundle identifier)
//   each → reply (success, error). Roles are an integer of 32 bits; the null
//   version travels as nil.
//
// The daemon's handlers:
// - A call whose arguments do not decode as the declared classes is refused
//   by the remote-object layer before a handler runs. A missing string
//   argument or roles that are not a 32-bit word are -50 (debug description
//   "bad inputs" for a setter, "contentType", "scheme" or "bundleID" for the
//   removals by content type, scheme and bundle), logged as a
//   refusal.
// - Every change passes the permission gate first
//   (Quaybell/binding/QBDefaultHandlerPermission.h): -50 for "file", -54 when
//   refused; a refusal changes nothing.
// - The change runs inside a synchronous write of the daemon's database and,
//   when it succeeds, "QBHandlers" is written (atomically, synced) before the
//   reply, so a choice the client heard of survives the daemon's death. With
//   "newDefaultApps2024" on, a change of a category's type identifier or of a
//   content type or scheme that a category claims goes to default-application
//   support (QBDefaultAppServerServices.h) instead.
//
// The client's calls wait for the reply at most ModifyDB::kReplyLimit and
// send again, up to ten times in all, while the connection is interrupted;
// any other failure is the result at once: 0, the status of the reply's
// error, or the status of the connection's error (-10822 when the daemon
// cannot be reached). A successful change releases the client's mapped
// database, so that its next query maps the changed store; a failure leaves
// it as it was.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/binding/QBServerHandlerPrefs.h"

namespace Quaybell::HandlerRequests {

inline constexpr const char* kSetContentTypeHandler = "setHandler:version:roles:forContentType:completionHandler:";
inline constexpr const char* kRemoveContentTypeHandler = "removeHandlerForContentType:roles:completionHandler:";
inline constexpr const char* kSetSchemeHandler = "setHandler:version:forURLScheme:completionHandler:";
inline constexpr const char* kRemoveSchemeHandler = "removeHandlerForURLScheme:completionHandler:";
inline constexpr const char* kRemoveAllHandlers = "removeAllHandlersWithCompletionHandler:";
inline constexpr const char* kRemoveAllHandlerPrefsForBundleID = "removeAllHandlerPrefsForBundleID:completionHandler:";

QB_NODISCARD OSStatus setContentTypeHandler(KRStringRef contentType, uint32_t roles, KRStringRef handler,
                                            QBVersionNumber version);
QB_NODISCARD OSStatus removeContentTypeHandler(KRStringRef contentType, uint32_t roles);
QB_NODISCARD OSStatus setSchemeHandler(KRStringRef scheme, KRStringRef handler, QBVersionNumber version);
QB_NODISCARD OSStatus removeSchemeHandler(KRStringRef scheme);
QB_NODISCARD OSStatus removeAllHandlers();
// Logs a connection error ("DWQ error removing handler prefs for %@: %@") or
// a failed reply ("Error removing handler prefs for %@: %@"); the completion
// runs once, on the calling thread.
void removeAllHandlerPrefsForBundleID(KRStringRef bundleIdentifier, const QBHandlerPrefRemovalCompletion& completion);

}  // namespace Quaybell::HandlerRequests
