// QBCallerIdentity.h — who a process is: its audit token, entitlements,
// sandbox state, code-signing status and bundle, asked of the calling
// process itself, of an audit token, of a DWQ connection's peer or of a
// remote-object connection's peer.
//
// - Identity is the kernel's: tokens come from the kernel (System/AuditToken.h)
//   and every answer about a token is read under a pidfd check that the
//   token's process still runs, so a reused process ID never answers for it.
//   Entitlements come from the trusted signature of the executable the
//   process runs; unsigned code has none.
// - An entitlement counts as far as DWQ's rule says (DWQ/DWQEntitlements.h):
//   a connection's peer must still run the program it connected with; an
//   entitlement of a process its own user can tamper with is that user's
//   claim. The checks below that answer a Boolean or a value answer for a
//   request that changes state shared with other users or the whole system:
//   a claim counts only in the peer user's own instance (this process runs
//   as that user). A request within the peer user's own reach is checked
//   with _QBCheckEntitlementForDWQConnectionInScope.
// - Every check answers no for a missing input (null token, nil connection,
//   nil name), except _QBCheckEntitlementForAuditTokenWithDefault, which
//   answers its default.
// - Values computed once per process (the own token, the main bundle URL, the
//   own sandbox state, the UI-agent and root-session answers) are made under
//   once-only guards and kept for the life of the process; borrowed results
//   stay valid that long.
// - Every function is thread-safe.
#pragma once

#include <sys/types.h>

#include "DWQ/DWQBase.h"
#include "DWQ/DWQEntitlements.h"
#include "Quaybell/base/QBBase.h"
#include "System/AuditToken.h"

class RZDWQConnection;

QB_EXTERN_C_BEGIN

// "com.orvane.private.isvxuia": the process is the UI agent.
QB_EXPORT extern const KRStringRef kQBIsStratabaseUIAgentEntitlement;

// ---- Own identity ------------------------------------------------------------------
// This process's token (read once), or NULL when the kernel would not give it.
QB_EXPORT const audit_token_t* _QBGetAuditTokenForSelf(void);
// The token's process ID; 0 for NULL.
QB_EXPORT pid_t _QBGetPIDFromToken(const audit_token_t* token);
// This process holds the UI-agent entitlement (decided once).
QB_EXPORT Boolean _QBIsAgent(void);
// The main bundle's URL (borrowed, kept for the process), made canonical;
// NULL when the executable lies in no bundle.
QB_EXPORT KRURLRef _QBGetMainBundleURL(void);
// Whether the owner of "/dev/console" could be read; stores its user ID
// through outUID when given.
QB_EXPORT Boolean _QBGetConsoleOwnerUID(uid_t* outUID);

// ---- Entitlements ---------------------------------------------------------------------
// The value (owned) of the entitlement, or NULL. A name that has no UTF-8 form
// is an assertion failure.
QB_EXPORT KRTypeRef _QBCopyEntitlementValueForAuditToken(const audit_token_t* token, KRStringRef name);
QB_EXPORT KRTypeRef _QBCopyEntitlementValueForDWQConnection(dwq_connection_t connection, KRStringRef name);

// Whether the entitlement is present; when it is and outBool is given, stores
// its Boolean meaning (default false). The Boolean meaning: a Boolean is
// itself, an integer is true when not 0, a floating-point number when its
// value truncated to a signed 64-bit integer is not 0 (0.5 is false); any
// other kind has no Boolean meaning and gives the default.
QB_EXPORT Boolean _QBGetEntitlementForAuditToken(const audit_token_t* token, KRStringRef name, Boolean* outBool);
QB_EXPORT Boolean _QBGetEntitlementForSelf(KRStringRef name, Boolean* outBool);
// The Boolean meaning, or defaultValue without a token, without the
// entitlement or for a kind without a Boolean meaning.
QB_EXPORT Boolean _QBCheckEntitlementForAuditTokenWithDefault(const audit_token_t* token, KRStringRef name,
                                                              Boolean defaultValue);
QB_EXPORT Boolean _QBCheckEntitlementForAuditToken(const audit_token_t* token, KRStringRef name);
QB_EXPORT Boolean _QBCheckEntitlementForSelf(KRStringRef name);
// The Boolean meaning (default false) for the connection's peer; false for a
// nil connection. The plain form logs a refusal at default level on the
// "default" log: "Connection from process %llu does not have the required
// entitlement %{public}@".
QB_EXPORT Boolean _QBCheckEntitlementForDWQConnectionQuiet(dwq_connection_t connection, KRStringRef name);
QB_EXPORT Boolean _QBCheckEntitlementForDWQConnection(dwq_connection_t connection, KRStringRef name);
// The same for a request of `scope`: DWQ_SCOPE_PEER_USER (read-only notices,
// the peer user's own items) also takes the user's claim. Refusals are logged
// as above.
QB_EXPORT Boolean _QBCheckEntitlementForDWQConnectionInScope(dwq_connection_t connection, KRStringRef name,
                                                             dwq_request_scope_t scope);
// The remote-object connection's rule, which also reads strings: a string is
// true when it is "YES" in any case or its leading integer is not 0, a number
// when its integer value is not 0; anything else, and no value, is false.
// Refusals are logged as above; a nil connection is false without a log.
QB_EXPORT Boolean _QBCheckEntitlementForRZDWQConnection(const RZDWQConnection* connection, KRStringRef name);
// The value (owned) when it is an array, else NULL.
QB_EXPORT KRArrayRef _QBCopyArrayFromEntitlementForAuditToken(const audit_token_t* token, KRStringRef name);
// The peer's "com.orvane.private.deployra.allowedSPI" array holds a string
// equal, byte for byte, to callName (other elements are skipped).
QB_EXPORT Boolean _QBCheckYNAllowedSPIForDWQConnection(dwq_connection_t connection, KRStringRef callName);
// The peer may open documents and URLs: its sandbox allows "qbopen" (asked
// only when its process ID is not 0), or else it holds
// "com.orvane.private.quaybell.allowedtolaunchinothersessions" (a refusal is
// logged).
QB_EXPORT Boolean _QBCheckQBOpenAPIAccessForDWQConnection(dwq_connection_t connection);

// Whether the token's process may map the daemon's database: it still runs
// and its effective user is root or falls in this process's proxy user (the
// same user, or both system accounts). A token of another user never may:
// the database holds that user's applications, bindings and handler choices.
QB_EXPORT Boolean _QBAuditTokenMayMapDatabase(const audit_token_t* token);
// The same for a connection's peer; false for a nil connection.
QB_EXPORT Boolean _QBDWQConnectionMayMapDatabase(dwq_connection_t connection);

// ---- Sandbox and code signing --------------------------------------------------------
// Stores whether the process is sandboxed and whether it has an app container
// (either pointer may be NULL); a NULL token stores nothing. A check that
// fails counts as sandboxed (the daemon logs it at fault level).
QB_EXPORT void _QBIsAuditTokenSandboxed(const audit_token_t* token, Boolean* outSandboxed, Boolean* outAppSandboxed);
QB_EXPORT void _QBIsDWQConnectionSandboxed(dwq_connection_t connection, Boolean* outSandboxed,
                                           Boolean* outAppSandboxed);
// This process: never sandboxed in the daemon; otherwise decided once, or at
// every call when QB_PROCESS_WILL_BE_SANDBOXED holds a nonzero number.
QB_EXPORT Boolean _QBIsCurrentProcessSandboxed(Boolean* outAppSandboxed);
// The token's process carries a trusted platform-binary signature.
QB_EXPORT Boolean _QBIsAuditTokenPlatformBinary(const audit_token_t* token);

// ---- Bundle of a process ------------------------------------------------------------
// Splits "<10-character team>.<bundle identifier>": the team (or NULL) and
// the bundle identifier (the whole text unless it has that form). Either out
// pointer may be NULL.
QB_EXPORT void _QBSplitApplicationIdentifier(KRStringRef applicationIdentifier, kr::Ref<KRStringRef>* outTeamIdentifier,
                                             kr::Ref<KRStringRef>* outBundleIdentifier);
// The process's bundle identifier (owned): from its signed application
// identifier, else from its bundle's Info dictionary; NULL when it has none.
QB_EXPORT KRStringRef _QBCopyBundleIdentifierForAuditToken(const audit_token_t* token, Boolean preferMainBundle);
// The running executable's file URL (owned), or NULL.
QB_EXPORT KRURLRef _QBCopyExecutableURLForAuditToken(const audit_token_t* token);
// The enclosing bundle's URL (owned), else the executable's; NULL when the
// process is gone. preferMainBundle 1 answers this process's main bundle for
// its own token (outside the daemon).
QB_EXPORT KRURLRef _QBCopyBundleURLForAuditToken(const audit_token_t* token, Boolean preferMainBundle);
QB_EXPORT KRURLRef _QBCopyBundleURLForDWQConnection(dwq_connection_t connection, Boolean preferMainBundle);

QB_EXTERN_C_END
