// Entitlement look-ups for tokens and connections over System's tasks, and
// how far each counts.
#include "DWQ/DWQEntitlements.h"

#include "Connection.h"
#include "DWQ/DWQConnection.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Logging.h"
#include "System/ExecutableBinding.h"
#include "System/VerifiedProcess.h"
#include "System/WyrTask.h"

#include <unistd.h>

namespace {

using namespace dwq;

// What the token's process's signature says, and how far it counts: read
// while the process runs the bound program (when `binding` is given), and
// checked again afterwards.
struct Grade {
  dwq_entitlement_grant_t grant = DWQ_ENTITLEMENT_REFUSED;
  kr::Ref<const sys::Task> task;
};

Grade grade(const audit_token_t& token, const sys::ExecutableBinding* binding) {
  Grade result;
  if (sys::isNullAuditToken(token)) return result;
  std::optional<sys::VerifiedProcess> process = sys::VerifiedProcess::open(token);
  if (!process) return result;
  if (binding && !sys::runsBoundFile(*process, *binding)) {
    QB_LOG_DEFAULT(log(), "process %d runs another program than when it connected: its entitlements do not count",
                   int(process->pid()));
    return result;
  }
  kr::Ref<const sys::Task> task = sys::Task::create(token);
  if (!task || task->identity().status != 0 || !task->identity().code.entitlements) return result;
  if (binding) {
    const sys::ProcessIdentity& verified = task->identity();
    if (verified.executable != binding->file ||
        (binding->signatureBound && (!binding->signature || *binding->signature != verified.code.cdhash))) {
      QB_LOG_DEFAULT(log(), "process %d runs another signature than when it connected: its entitlements do not count",
                     int(process->pid()));
      return result;
    }
  }
  // Root's processes and those the kernel runs in secure-execution mode are
  // out of their user's reach; any other is its user's to change.
  const bool outOfUsersReach = audit_token_to_euid(token) == 0 || process->secureExecution().value_or(false);
  if (binding && !sys::runsBoundFile(*process, *binding)) return result;
  result.grant = outOfUsersReach ? DWQ_ENTITLEMENT_GRANTED : DWQ_ENTITLEMENT_USER_CLAIM;
  result.task = std::move(task);
  return result;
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
std::optional<PeerIdentity> peerOf(dwq_connection_t connection) {
  auto* c = valueAs<Connection>(connection);
  if (!c) return std::nullopt;
  c->bindPeerSignature();
  PeerIdentity peer = c->identity();
  if (!peer.known) return std::nullopt;
  return peer;
}

}  // namespace

dwq_entitlement_grant_t dwq_connection_check_entitlement(dwq_connection_t connection, const char* entitlement,
                                                         KRTypeRef* value) {
  if (value) *value = nullptr;
  std::optional<PeerIdentity> peer = entitlement ? peerOf(connection) : std::nullopt;
  if (!peer) return DWQ_ENTITLEMENT_REFUSED;
  return answer(grade(peer->token, &peer->executable), entitlement, value);
}

dwq_entitlement_grant_t dwq_check_entitlement_for_token(const char* entitlement, const audit_token_t* token,
                                                        KRTypeRef* value) {
  if (value) *value = nullptr;
  if (!entitlement || !token) return DWQ_ENTITLEMENT_REFUSED;
  return answer(grade(*token, nullptr), entitlement, value);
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
  std::optional<PeerIdentity> peer = peerOf(connection);
  if (!peer || sys::isNullAuditToken(peer->token)) return false;
  std::optional<sys::VerifiedProcess> process = sys::VerifiedProcess::open(peer->token);
  if (!process || !sys::runsBoundFile(*process, peer->executable)) return false;
  if (peer->euid == ::geteuid() || peer->euid == 0) return true;
  const bool secure = process->secureExecution().value_or(false);
  return secure && sys::runsBoundFile(*process, peer->executable);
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
  Grade g = grade(*token, nullptr);
  if (g.grant == DWQ_ENTITLEMENT_REFUSED ||
      !dwq_entitlement_grant_allows(g.grant, DWQ_SCOPE_SHARED, audit_token_to_euid(*token)))
    return nullptr;
  kr::Ref<KRDictionaryRef> all = kr::adopt(WyrTaskCopyEntitlements(g.task.get(), nullptr));
  if (!all) return nullptr;
  return KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(static_cast<KRTypeRef>(all.get())),
                                  kKRPropertyListBinaryFormat_v1_0, 0, nullptr);
}
