// DWQEntitlements.h — the entitlements of a peer, a process or this process.
//
// Values come from the trusted code signature of the executable the process
// actually runs (System's WyrTask), never from anything the peer sends:
// unsigned, ad-hoc, altered or untrusted code has no entitlements, and an
// all-zero token names no process. Results are core objects (the property-list
// value of the entitlement), owned by the caller; NULL when there is none.
#pragma once

#include "DWQ/DWQBase.h"
#include "Kelvane/KRData.h"
#include "System/AuditToken.h"

KR_EXTERN_C_BEGIN

KR_EXPORT KRTypeRef dwq_copy_entitlement_for_token(const char* entitlement, const audit_token_t* token);
KR_EXPORT KRTypeRef dwq_copy_entitlement_for_self(const char* entitlement);
// The entitlement of the connection's peer, through the audit token the kernel
// gave for it.
KR_EXPORT KRTypeRef dwq_connection_copy_entitlement_value(dwq_connection_t connection, const char* entitlement);
// Every entitlement of the token's process as one binary property list (a
// dictionary); NULL when it has none.
KR_EXPORT KRDataRef dwq_copy_entitlements_data_for_token(const audit_token_t* token);

KR_EXTERN_C_END
