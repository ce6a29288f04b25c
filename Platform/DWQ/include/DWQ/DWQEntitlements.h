// DWQEntitlements.h — the entitlements of a peer, a process or this process,
// and how far they count.
//
// Values come from the trusted code signature of the executable the process
// actually runs (System's WyrTask), never from anything the peer sends:
// unsigned, ad-hoc, altered or untrusted code has no entitlements, and an
// all-zero token names no process. Results are core objects (the
// property-list value of the entitlement), owned by the caller; NULL when
// there is none.
//
// How far an entitlement counts (dwq_entitlement_grant_t):
// - REFUSED: the program has no such entitlement, or the peer is no longer
//   the program it was when it connected: it has started another program
//   since (exec keeps its process ID and start time), or its program's
//   signature is not the one bound then (System/ExecutableBinding.h). Every
//   check compares again.
// - USER_CLAIM: the program's signature holds it, but the process is one its
//   own user can tamper with (any ordinary process: its user can load code
//   into it with LD_PRELOAD or trace it), so the entitlement is only as good
//   as that user's word.
// - GRANTED: the program's signature holds it, in a process no ordinary user
//   can tamper with: one running as root, or one the kernel runs in
//   secure-execution mode (AT_SECURE: set-user-ID, set-group-ID, file
//   capabilities).
//
// What a grant allows (dwq_entitlement_grant_allows), for a service running
// as this process's effective user:
// - a request within the peer user's own reach (DWQ_SCOPE_PEER_USER: read-only
//   notices, the user's own items): GRANTED and USER_CLAIM;
// - a request that changes state for other users or the whole system
//   (DWQ_SCOPE_SHARED): GRANTED only, unless the peer runs as this process's
//   user, in whose own instance a program of that user may use its own
//   entitlements.
// The plain look-ups below (copy_entitlement_value and the rest) answer a
// value only where it allows DWQ_SCOPE_SHARED; a service that also serves
// requests within the peer user's reach asks with the grant.
#pragma once

#include "DWQ/DWQBase.h"
#include "Kelvane/KRData.h"
#include "System/AuditToken.h"

typedef enum {
  DWQ_ENTITLEMENT_REFUSED = 0,
  DWQ_ENTITLEMENT_USER_CLAIM = 1,
  DWQ_ENTITLEMENT_GRANTED = 2,
} dwq_entitlement_grant_t;

typedef enum {
  DWQ_SCOPE_PEER_USER = 0,
  DWQ_SCOPE_SHARED = 1,
} dwq_request_scope_t;

KR_EXTERN_C_BEGIN

// How far the peer's entitlement counts; its value (+1) through `value` when
// not refused (value may be NULL).
[[nodiscard]] KR_EXPORT dwq_entitlement_grant_t dwq_connection_check_entitlement(dwq_connection_t connection,
                                                                                 const char* entitlement,
                                                                                 KRTypeRef* value);
// The same for a token, which binds no program: a token does not tell that
// its process has started another program since it was taken.
[[nodiscard]] KR_EXPORT dwq_entitlement_grant_t dwq_check_entitlement_for_token(const char* entitlement,
                                                                                const audit_token_t* token,
                                                                                KRTypeRef* value);
// Whether `grant`, of a peer running as `peerEUID`, allows a request of
// `scope` (see above).
[[nodiscard]] KR_EXPORT bool dwq_entitlement_grant_allows(dwq_entitlement_grant_t grant, dwq_request_scope_t scope,
                                                          uid_t peerEUID);
// Whether the peer may change state shared with other users or the whole
// system without an entitlement's say: it still runs the program it
// connected with, and runs as root or in secure-execution mode, or as this
// process's user.
[[nodiscard]] KR_EXPORT bool dwq_connection_peer_may_change_shared_state(dwq_connection_t connection);

// A value the caller derived from the peer's program (its bundle, say), kept
// on the connection with the binding its entitlements are verified under:
// the copy (+1) answers it only while the peer still runs the program it was
// verified for, else NULL (also when none is kept). Keeping verifies the peer
// when that was not done yet, and keeps nothing for a peer that no longer
// runs its bound program or cannot be verified; a new value replaces the
// old one.
KR_EXPORT KRTypeRef dwq_connection_copy_bound_value(dwq_connection_t connection);
KR_EXPORT void dwq_connection_keep_bound_value(dwq_connection_t connection, KRTypeRef value);

// sandbox_check_by_audit_token (System/Sandbox.h) for the connection's peer,
// judged by the sandbox profile kept with the program the peer's
// entitlements are verified for: verified once while the peer runs that
// program, again for a peer that runs another. -1 with errno ESRCH when the
// peer is not known.
KR_EXPORT int dwq_connection_sandbox_check(dwq_connection_t connection, const char* operation, int type, ...);

// The value where it allows DWQ_SCOPE_SHARED.
KR_EXPORT KRTypeRef dwq_copy_entitlement_for_token(const char* entitlement, const audit_token_t* token);
KR_EXPORT KRTypeRef dwq_copy_entitlement_for_self(const char* entitlement);
KR_EXPORT KRTypeRef dwq_connection_copy_entitlement_value(dwq_connection_t connection, const char* entitlement);
// Every entitlement of the token's process as one binary property list (a
// dictionary), where its entitlements allow DWQ_SCOPE_SHARED; NULL when it
// has none.
KR_EXPORT KRDataRef dwq_copy_entitlements_data_for_token(const audit_token_t* token);

KR_EXTERN_C_END
