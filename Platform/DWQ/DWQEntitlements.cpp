// Entitlement look-ups for tokens and connections over System's tasks, and
// how far each counts.
#include "DWQ/DWQEntitlements.h"

#include "Connection.h"
#include "DWQ/DWQConnection.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Logging.h"
#include "System/ExecutableBinding.h"
#include "System/Sandbox.h"
#include "System/VerifiedProcess.h"
#include "System/WyrTask.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>

namespace {

using namespace dwq;

// What the token's process's signature says, and how far it counts: read
// while the process runs the bound program (when `binding` is given), and
// checked again afterwards. `process` is the token's process, open.
struct Grade {
  dwq_entitlement_grant_t grant = DWQ_ENTITLEMENT_REFUSED;
  kr::Ref<const sys::Task> task;
  bool verified = false;  // the signature was verified (whatever it said)
};

Grade grade(const audit_token_t& token, const sys::VerifiedProcess& process, const sys::ExecutableBinding* binding) {
  Grade result;
  if (binding && !sys::runsBoundFile(process, *binding)) {
    QB_LOG_DEFAULT(log(), "process %d runs another program than when it connected: its entitlements do not count",
                   int(process.pid()));
    return result;
  }
  kr::Ref<const sys::Task> task = sys::Task::create(token);
  result.verified = bool(task);
  // Kept whatever the grant, for what else the verified signature says (the
  // sandbox); the entitlements count only with a grant.
  result.task = task;
  if (!task || task->identity().status != 0 || !task->identity().code.entitlements) return result;
  if (binding) {
    const sys::ProcessIdentity& verified = task->identity();
    if (verified.executable != binding->file ||
        (binding->signatureBound && (!binding->signature || *binding->signature != verified.code.cdhash))) {
      QB_LOG_DEFAULT(log(), "process %d runs another signature than when it connected: its entitlements do not count",
                     int(process.pid()));
      return result;
    }
  }
  // Root's processes and those the kernel runs in secure-execution mode are
  // out of their user's reach; any other is its user's to change.
  const bool outOfUsersReach = audit_token_to_euid(token) == 0 || process.secureExecution().value_or(false);
  if (binding && !sys::runsBoundFile(process, *binding)) return result;
  result.grant = outOfUsersReach ? DWQ_ENTITLEMENT_GRANTED : DWQ_ENTITLEMENT_USER_CLAIM;
  return result;
}

Grade grade(const audit_token_t& token) {
  if (sys::isNullAuditToken(token)) return {};
  std::optional<sys::VerifiedProcess> process = sys::VerifiedProcess::open(token);
  if (!process) return {};
  return grade(token, *process, nullptr);
}

KRTypeRef valueOf(const Grade& g, const char* entitlement) {
  if (g.grant == DWQ_ENTITLEMENT_REFUSED) return nullptr;
  kr::Ref<KRStringRef> name = kr::adopt(KRStringCreateWithCString(nullptr, entitlement, kKRStringEncodingUTF8));
  if (!name) return nullptr;
  return WyrTaskCopyValueForEntitlement(g.task.get(), name, nullptr);
}

dwq_entitlement_grant_t answer(const Grade& g, const char* entitlement, KRTypeRef* value) {
  KRTypeRef found = valueOf(g, entitlement);
  if (!found) return DWQ_ENTITLEMENT_REFUSED;
  if (value)
    *value = found;
  else
    KRRelease(found);
  return g.grant;
}

// The connection's peer as it connected, its signature bound.
std::optional<PeerIdentity> peerOf(Connection& c) {
  c.bindPeerSignature();
  PeerIdentity peer = c.identity();
  if (!peer.known) return std::nullopt;
  return peer;
}

}  // namespace

namespace dwq {

// A peer's grade as verified once, tied to the program it was verified for:
// the process (held by its pidfd, so its process ID cannot have passed to
// another), its start time (in the token) and the executable file and
// signature it was bound to. Verifying reads and checks the whole signature
// and the executable's bytes; this keeps the answer while the same process
// runs the same file, and a process that has started another program since
// is verified again (and then refused, as no longer the bound program).
// The sandbox profile that the verified signature gives the peer is kept
// with it for the same reason (the checks of the peer's sandbox would verify
// the signature each time); only the extensions the peer holds are read at
// each check.
struct VerifiedPeerGrade {
  Grade grade;
  audit_token_t token;
  sys::ExecutableBinding executable;
  sys::VerifiedProcess process;
  std::optional<sys::SandboxProfile> sandbox;

  bool holdsFor(const PeerIdentity& peer) const noexcept {
    return std::memcmp(&token, &peer.token, sizeof token) == 0 && executable.bound == peer.executable.bound &&
           executable.file == peer.executable.file && executable.signatureBound == peer.executable.signatureBound &&
           executable.signature == peer.executable.signature && sys::runsBoundFile(process, executable);
  }
};

}  // namespace dwq

namespace {

// The grade of the connection's peer: the one kept on the connection while
// it holds for the peer, else verified now and kept. `keptOut`, when given,
// receives what is kept for the peer now (null when nothing is).
Grade peerGrade(Connection& c, const PeerIdentity& peer, std::shared_ptr<const VerifiedPeerGrade>* keptOut = nullptr) {
  if (std::shared_ptr<const VerifiedPeerGrade> kept = c.verifiedGrade(); kept && kept->holdsFor(peer)) {
    if (keptOut) *keptOut = kept;
    return kept->grade;
  }
  if (sys::isNullAuditToken(peer.token)) return {};
  std::optional<sys::VerifiedProcess> process = sys::VerifiedProcess::open(peer.token);
  if (!process) return {};
  Grade g = grade(peer.token, *process, &peer.executable);
  // Kept only when the signature was verified and the process still runs
  // the bound program: a refusal for running another program, or a
  // verification that could not be done, is tried again at the next check.
  if (g.verified && sys::runsBoundFile(*process, peer.executable)) {
    std::optional<sys::SandboxProfile> sandbox = sys::sandboxProfileForIdentity(peer.token, g.task->identity());
    auto kept = std::make_shared<const VerifiedPeerGrade>(
        VerifiedPeerGrade{g, peer.token, peer.executable, std::move(*process), std::move(sandbox)});
    c.keepVerifiedGrade(kept);
    if (keptOut) *keptOut = std::move(kept);
  }
  return g;
}

}  // namespace

dwq_entitlement_grant_t dwq_connection_check_entitlement(dwq_connection_t connection, const char* entitlement,
                                                         KRTypeRef* value) {
  if (value) *value = nullptr;
  auto* c = entitlement ? valueAs<Connection>(connection) : nullptr;
  std::optional<PeerIdentity> peer = c ? peerOf(*c) : std::nullopt;
  if (!peer) return DWQ_ENTITLEMENT_REFUSED;
  return answer(peerGrade(*c, *peer), entitlement, value);
}

dwq_entitlement_grant_t dwq_check_entitlement_for_token(const char* entitlement, const audit_token_t* token,
                                                        KRTypeRef* value) {
  if (value) *value = nullptr;
  if (!entitlement || !token) return DWQ_ENTITLEMENT_REFUSED;
  return answer(grade(*token), entitlement, value);
}

bool dwq_entitlement_grant_allows(dwq_entitlement_grant_t grant, dwq_request_scope_t scope, uid_t peerEUID) {
  switch (grant) {
    case DWQ_ENTITLEMENT_GRANTED: return true;
    case DWQ_ENTITLEMENT_USER_CLAIM: return scope == DWQ_SCOPE_PEER_USER || peerEUID == ::geteuid();
    case DWQ_ENTITLEMENT_REFUSED: return false;
  }
  return false;
}

bool dwq_connection_peer_may_change_shared_state(dwq_connection_t connection) {
  auto* c = valueAs<Connection>(connection);
  std::optional<PeerIdentity> peer = c ? peerOf(*c) : std::nullopt;
  if (!peer || sys::isNullAuditToken(peer->token)) return false;
  std::optional<sys::VerifiedProcess> process = sys::VerifiedProcess::open(peer->token);
  if (!process || !sys::runsBoundFile(*process, peer->executable)) return false;
  if (peer->euid == ::geteuid() || peer->euid == 0) return true;
  const bool secure = process->secureExecution().value_or(false);
  return secure && sys::runsBoundFile(*process, peer->executable);
}

KRTypeRef dwq_connection_copy_bound_value(dwq_connection_t connection) {
  auto* c = valueAs<Connection>(connection);
  if (!c) return nullptr;
  const Connection::BoundValue kept = c->boundValue();
  if (!kept.grade || !kept.value || kept.grade != c->verifiedGrade()) return nullptr;
  std::optional<PeerIdentity> peer = peerOf(*c);
  if (!peer || !kept.grade->holdsFor(*peer)) return nullptr;
  return KRRetain(kept.value.get());
}

void dwq_connection_keep_bound_value(dwq_connection_t connection, KRTypeRef value) {
  auto* c = value ? valueAs<Connection>(connection) : nullptr;
  std::optional<PeerIdentity> peer = c ? peerOf(*c) : std::nullopt;
  if (!peer) return;
  (void)peerGrade(*c, *peer);  // verified and kept when it can be
  std::shared_ptr<const VerifiedPeerGrade> grade = c->verifiedGrade();
  if (!grade || !grade->holdsFor(*peer)) return;
  c->keepBoundValue({std::move(grade), std::shared_ptr<const void>(KRRetain(value), [](const void* v) { KRRelease(v); })});
}

int dwq_connection_sandbox_check(dwq_connection_t connection, const char* operation, int type, ...) {
  auto* c = valueAs<Connection>(connection);
  std::optional<PeerIdentity> peer = c ? peerOf(*c) : std::nullopt;
  if (!peer) {
    errno = ESRCH;
    return -1;
  }
  std::shared_ptr<const VerifiedPeerGrade> kept;
  (void)peerGrade(*c, *peer, &kept);
  va_list args;
  va_start(args, type);
  // Without a profile kept for the program the peer runs, the check reads
  // the peer's signature itself.
  const int result =
      sys::sandboxCheckWithProfile(kept && kept->sandbox ? &*kept->sandbox : nullptr, peer->token, operation, type, args);
  va_end(args);
  return result;
}

KRTypeRef dwq_copy_entitlement_for_token(const char* entitlement, const audit_token_t* token) {
  KRTypeRef value = nullptr;
  dwq_entitlement_grant_t grant = dwq_check_entitlement_for_token(entitlement, token, &value);
  if (value && !dwq_entitlement_grant_allows(grant, DWQ_SCOPE_SHARED, audit_token_to_euid(*token))) {
    KRRelease(value);
    value = nullptr;
  }
  return value;
}

KRTypeRef dwq_copy_entitlement_for_self(const char* entitlement) {
  std::optional<audit_token_t> self = sys::auditTokenForSelf();
  return self ? dwq_copy_entitlement_for_token(entitlement, &*self) : nullptr;
}

KRTypeRef dwq_connection_copy_entitlement_value(dwq_connection_t connection, const char* entitlement) {
  KRTypeRef value = nullptr;
  dwq_entitlement_grant_t grant = dwq_connection_check_entitlement(connection, entitlement, &value);
  if (value && !dwq_entitlement_grant_allows(grant, DWQ_SCOPE_SHARED, dwq_connection_get_euid(connection))) {
    KRRelease(value);
    value = nullptr;
  }
  return value;
}

KRDataRef dwq_copy_entitlements_data_for_token(const audit_token_t* token) {
  if (!token) return nullptr;
  Grade g = grade(*token);
  if (g.grant == DWQ_ENTITLEMENT_REFUSED ||
      !dwq_entitlement_grant_allows(g.grant, DWQ_SCOPE_SHARED, audit_token_to_euid(*token)))
    return nullptr;
  kr::Ref<KRDictionaryRef> all = kr::adopt(WyrTaskCopyEntitlements(g.task.get(), nullptr));
  if (!all) return nullptr;
  return KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(static_cast<KRTypeRef>(all.get())),
                                  kKRPropertyListBinaryFormat_v1_0, 0, nullptr);
}
