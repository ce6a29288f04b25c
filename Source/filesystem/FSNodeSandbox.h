// FSNodeSandbox.h — whether a process's sandbox lets it read an item, write
// it or read its metadata, asked for a URL or a node and a process named by
// its audit token; and the real path that the sandbox judges.
//
// - A null token means the calling process (its own token, Quaybell/
//   QBCallerIdentity.h); without one every check answers NO.
// - The sandbox is asked about the item's real path: the URL's canonical
//   path with every remaining link resolved, so a symbolic link is judged by
//   its target. A missing item has no real path and answers NO. The check
//   leaves no violation report and insists on a canonical path.
// - The checks report no errors: every failure along the way answers NO.
// - The "FromSandbox" forms are the same checks under a second set of names.
// - Nothing is kept between calls (but for a peer's, see below); every
//   function is thread-safe.
#pragma once

#include "DWQ/DWQBase.h"
#include "Ostrabase/RZError.h"
#include "System/AuditToken.h"

class FSNode;

namespace FSNodeSandbox {

// operation: a sandbox operation name ("file-read-data", …).
bool canAccessURLWithAuditToken(KRURLRef url, const audit_token_t* token, const char* operation);
bool canReadURLWithAuditToken(KRURLRef url, const audit_token_t* token);   // "file-read-data"
bool canWriteURLWithAuditToken(KRURLRef url, const audit_token_t* token);  // "file-write-data"
// "file-read-metadata"; when the sandbox denies that for an existing item,
// whether its parent folder may be read.
bool canReadMetadataOfURLWithAuditToken(KRURLRef url, const audit_token_t* token);

bool canAccessURLFromSandboxWithAuditToken(KRURLRef url, const audit_token_t* token, const char* operation);
bool canReadURLFromSandboxWithAuditToken(KRURLRef url, const audit_token_t* token);
bool canWriteURLFromSandboxWithAuditToken(KRURLRef url, const audit_token_t* token);
bool canReadMetadataOfURLFromSandboxWithAuditToken(KRURLRef url, const audit_token_t* token);

// The metadata check for a connection's peer, judged by the sandbox profile
// kept with the program the peer was verified for (DWQ/DWQEntitlements.h),
// so that a service's checks of one peer verify its signature once. A null
// peer answers NO.
bool canReadMetadataOfURLForPeer(KRURLRef url, dwq_connection_t peer);

// Whether the calling process holds no sandbox: its own reads (data or
// metadata) of any item with a real path are then allowed.
bool callerIsUnsandboxed();

// The same about a node's URL; a null node answers NO.
bool canReadWithAuditToken(const FSNode* node, const audit_token_t* token);
bool canWriteWithAuditToken(const FSNode* node, const audit_token_t* token);
bool canReadMetadataWithAuditToken(const FSNode* node, const audit_token_t* token);
bool canReadFromSandboxWithAuditToken(const FSNode* node, const audit_token_t* token);
bool canWriteFromSandboxWithAuditToken(const FSNode* node, const audit_token_t* token);
bool canReadMetadataFromSandboxWithAuditToken(const FSNode* node, const audit_token_t* token);

}  // namespace FSNodeSandbox

// The real path of a path (every link and "." or ".." resolved): the given
// string object itself when it is already real, else a new string. A nil or
// empty path fails with -43 (OSStatus domain, a plain error); a path that
// cannot be resolved with the POSIX error of the failure. error, when given,
// is set to nil on success.
kr::Ref<KRStringRef> fileSystemRealPath(KRStringRef path, kr::Ref<const RZError>* error);
