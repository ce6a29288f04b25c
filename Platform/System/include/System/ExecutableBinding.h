// ExecutableBinding.h — the program a process ran when it was met (a
// connection's peer, when it connected): the device and inode of its running
// executable and the code-directory hash of the signature found for that
// file.
//
// exec keeps a process's ID and start time, so its audit token cannot tell a
// process that has started another program since; the binding can. A
// process matches its binding while it runs the bound file, and, once the
// signature is bound, while the signature verified for it has the bound
// hash: a process that connected and then started a signed program, or whose
// program's signature was replaced, no longer matches.
//
// The file is taken from the kernel alone (VerifiedProcess::executableFile),
// so binding it never waits for a file system: it may be done on a thread
// that must not block. The signature's hash means reading the signature's
// files, and is bound separately (bindSignature), where waiting is
// harmless; it is taken without verifying anything, since any question about
// the signature verifies it anyway and then compares the hashes.
#pragma once

#include "System/AuditToken.h"
#include "System/VerifiedProcess.h"

#include "Security/YJDigest.h"

#include <optional>

namespace sys {

struct ExecutableBinding {
  bool bound = false;  // the file is known
  FileIdentity file;
  bool signatureBound = false;
  std::optional<sec::SHA256Digest> signature;  // none: the file has no (readable) signature
};

// The binding of the token's process as it runs now: its file, the
// signature not yet bound. Unbound when the process is gone.
KR_EXPORT ExecutableBinding bindExecutable(const audit_token_t& token) noexcept;
// Binds the signature's hash, if the process still runs the bound file;
// otherwise the binding stays without one, and the process no longer matches
// it anyway.
KR_EXPORT void bindSignature(const audit_token_t& token, ExecutableBinding& binding);
// Whether the process runs the bound file now (the signature is compared
// where it is verified).
KR_EXPORT bool runsBoundFile(const VerifiedProcess& process, const ExecutableBinding& binding) noexcept;

}  // namespace sys
