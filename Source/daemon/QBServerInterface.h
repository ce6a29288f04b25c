// QBServerInterface.h — what the daemon's interfaces share, and whether a
// process may look up a daemon service's name.
//
// - _QBGetProwdeckOptionsDictionaryClasses: the classes an options
//   dictionary may hold (the property-list classes, URL and null), made once;
//   the set lives until the process ends.
// - _QBCheckQBDServiceAccessForAuditToken: whether the process of `token` may
//   look up the service name of the class's connection type (the plain form).
//   No for a missing token or class, or a class that is not one of the
//   daemon's six services.
// - _QBCheckServicePortAccessForAuditToken: whether the process of `token`
//   may look up the global name `serviceName`. This process's own token (the
//   very record _QBGetAuditTokenForSelf answers) is allowed at once when the
//   process is not sandboxed; every other token is asked of the sandbox
//   ("service-lookup", global name, no report). No for a missing token or
//   name, or a denial.
// Both checks keep no state and may be called from any thread.
#pragma once

#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "System/AuditToken.h"
#include "daemon/QBDService.h"

KRSetRef _QBGetProwdeckOptionsDictionaryClasses();
bool _QBCheckQBDServiceAccessForAuditToken(const audit_token_t* token,
                                           const Quaybell::Daemon::ServiceDescription* serviceClass);
bool _QBCheckServicePortAccessForAuditToken(const audit_token_t* token, KRStringRef serviceName);
