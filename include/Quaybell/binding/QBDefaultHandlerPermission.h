// QBDefaultHandlerPermission.h — who may change the user's default handlers:
// the entitlement "com.orvane.private.quaybell.changedefaulthandlers" and the
// rule around it, asked of an audit token (a client about itself) or of a
// connection's peer (the daemon about a caller), and the daemon's gate in
// front of every change.
//
// The entitlement's value is a string or an array of strings: a URL scheme
// (compared without case), a type identifier (type equality) or "*" (every
// scheme and type). Any other value matches nothing.
//
// What the rule guarantees (for a scheme, a content type or both):
// - With "newDefaultApps2024" of the feature domain "Quaybell" on, a scheme
//   or type that a default-application category claims is decided by the
//   category alone: allowed when the value matches the category's type
//   identifier, else only when every scheme and type claim of the category
//   passes the rule below.
// - Allowed when the value matches every one given. Otherwise refused for
//   the protected targets "http", "https", "file" (any case) and
//   "public.html"; refused for nothing given, for no audit token, for a
//   sandboxed process with an app container (a failed sandbox query counts
//   as sandboxed) and for a process that runs neither as this process's
//   effective user nor as root.
// - Every handler at once (scheme "*" and content type "*": removing all
//   preferences, or all that name one bundle) is allowed only by a value
//   that matches "*" itself: an unentitled caller cannot wipe the protected
//   choices it could never set.
// - Entitlements and sandbox state come from the process's trusted signature
//   (Quaybell/base/QBCallerIdentity.h), never from what it sends.
//
// The gate (_QBCanModifyDefaultHandler) refuses the scheme "file" in any case
// with -50 ("inScheme") whatever the entitlement; refuses what the rule
// refuses with -54 (the entitlement's name as debug description), logging
// one error line per given argument; and arms the daemon's save of the
// database and the handler preferences when it allows. A refusal changes
// nothing. Every function is thread-safe.
#pragma once

#include <cstdint>
#include <functional>

#include "DWQ/DWQBase.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "System/AuditToken.h"

// The entitlement's name.
QB_EXPORT extern const KRStringRef kQBChangeDefaultHandlersEntitlement;

QB_EXTERN_C_BEGIN

// Whether the process of the token may change the handler of the scheme,
// the content type or both (either may be NULL), category step included.
QB_EXPORT Boolean _QBCheckEntitlementForChangingDefaultHandler(const audit_token_t* token, KRStringRef scheme,
                                                                KRStringRef contentType);
// The same for the connection's peer (its kernel audit token and its
// entitlement as the connection binds it).
QB_EXPORT Boolean _QBCheckDWQConnectionEntitlementForChangingDefaultHandler(dwq_connection_t connection,
                                                                             KRStringRef scheme,
                                                                             KRStringRef contentType);
// The daemon's gate; the refusal's error through outError when given.
QB_NODISCARD QB_EXPORT Boolean _QBCanModifyDefaultHandler(KRStringRef scheme, KRStringRef contentType, dwq_connection_t connection,
                                             kr::Ref<const RZError>* outError);
// Runs block when the gate allows and stores its status, else stores the
// refusal's status (-50 or -54).
QB_EXPORT void _QBIfCanModifyDefaultHandler(KRStringRef scheme, KRStringRef contentType, OSStatus* outStatus,
                                            dwq_connection_t connection, const std::function<OSStatus()>& block);
// 0xFFFFFFFF stays; a mask holding Viewer, Editor and Shell (0xE) becomes
// 0xFFFFFFFF (logged); any other mask stays.
QB_EXPORT uint32_t _QBEffectivePreferenceRolesMaskForMask(uint32_t mask);

QB_EXTERN_C_END
