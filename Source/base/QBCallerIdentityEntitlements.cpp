// Entitlements of a token, of this process and of a connection's peer, their
// Boolean meaning, and the access checks built on them.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "DWQ/DWQConnection.h"
#include "DWQ/DWQEntitlements.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBEntitlementNames.h"
#include "Quaybell/base/QBLogging.h"
#include "System/Sandbox.h"
#include "System/VerifiedProcess.h"
#include "base/QBAssertions.h"
#include "base/QBCallerIdentity.h"

namespace {

// The name's NUL-terminated UTF-8 bytes; a name that has none (it holds a
// NUL) is a programming error.
const char* entitlementCName(KRStringRef name) {
  // kr::utf8 gives a view with its own length, so a NUL inside the name can be seen here. Passed
  // on as a C string, the name would end at that NUL and the lookup would ask for a different
  // entitlement: "a\0b" would be looked up as "a".
  const std::string_view text = kr::utf8(name);
  if (text.find('\0') != std::string_view::npos) {
    // Only the part in front of the NUL goes into the message, because the assertion text is built
    // with strlen and %s and would stop there anyway.
    const std::string description =
        "Couldn't get C string from entitlement name '" + std::string(text.substr(0, text.find('\0'))) + "'";
    Quaybell::raiseAssertionFailure(__PRETTY_FUNCTION__, "QBEntitlements", description.c_str());
  }
  return KRStringGetCStringPtr(name, kKRStringEncodingUTF8);
}

audit_token_t tokenOfConnection(dwq_connection_t connection) {
  audit_token_t token{};
  dwq_connection_get_audit_token(connection, &token);
  return token;
}

// The peer's entitlement where its grant allows a request of `scope`.
kr::Ref<KRTypeRef> entitlementInScope(dwq_connection_t connection, KRStringRef name, dwq_request_scope_t scope) {
  // A null answer stands for no connection, no name, no entitlement or a grant that does not cover
  // the scope. Callers cannot tell these apart, and all of them treat null as not entitled.
  if (!connection || !name) return nullptr;
  KRTypeRef value = nullptr;
  // The value and the grant come back separately. The value is adopted before the grant is judged,
  // so the early return below releases it too.
  const dwq_entitlement_grant_t grant = dwq_connection_check_entitlement(connection, entitlementCName(name), &value);
  kr::Ref<KRTypeRef> owned = kr::adopt(value);
  // The decision also depends on the peer's effective user, so a value may be present in the
  // peer's entitlements and still be withheld here.
  if (!dwq_entitlement_grant_allows(grant, scope, dwq_connection_get_euid(connection))) return nullptr;
  return owned;
}

// Written only on a refusal. The name is marked public so that it stays readable in the log.
void logMissingEntitlement(pid_t pid, KRStringRef name) {
  QB_LOG_DEFAULT(_QBDefaultLog(), "Connection from process %llu does not have the required entitlement %{public}@",
                 static_cast<unsigned long long>(pid), name);
}

}  // namespace

namespace Quaybell {

// The missing answer is kept apart from false so that the caller picks the default. With a default
// of true, the string "NO" yields true because strings have no meaning here, while the number 0
// yields false.
std::optional<bool> booleanMeaning(KRTypeRef value) noexcept {
  if (!value) return std::nullopt;
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRBooleanGetTypeID()) return KRBooleanGetValue(static_cast<KRBooleanRef>(value)) != 0;
  if (type == KRNumberGetTypeID()) {
    // Floating-point values truncate toward zero (saturating, NaN as 0);
    // integers above INT64_MAX wrap to other nonzero values.
    int64_t n = 0;
    KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n);
    // By the truncation above 0.9 becomes 0 and reads as false, while -1 reads as true.
    return n != 0;
  }
  return std::nullopt;
}

// Unlike booleanMeaning this gives strings a meaning, so the same entitlement may pass here and
// fail in the other checks: "yes" and "12abc" are true, "true" has no leading integer and is
// false.
bool connectionEntitlementIsTrue(KRTypeRef value) noexcept {
  if (!value) return false;
  const KRTypeID type = KRGetTypeID(value);
  if (type == KRStringGetTypeID()) {
    const KRStringRef text = static_cast<KRStringRef>(value);
    const std::string_view bytes = kr::utf8(text);
    // The size test comes first: strncasecmp alone would accept "YESTERDAY" and could read past
    // the end of a shorter view, which need not end in a NUL.
    if (bytes.size() == 3 && strncasecmp(bytes.data(), "YES", 3) == 0) return true;
    return KRStringGetIntValue(text) != 0;
  }
  if (type == KRNumberGetTypeID() || type == KRBooleanGetTypeID()) return booleanMeaning(value).value_or(false);
  return false;
}

// Both sides are folded by proxyUIDForUID, which maps -2 to 400 onto 0. A peer 501 may map for a
// process of 501 but not for one of 0, and a peer 200 may map for a process of 0. The first test
// lets a root peer through whatever ownUID is.
bool mayMapDatabaseForUsers(uid_t peerUID, uid_t ownUID) noexcept {
  return peerUID == 0 || _QBDefaults::proxyUIDForUID(peerUID) == _QBDefaults::proxyUIDForUID(ownUID);
}

}  // namespace Quaybell

const KRStringRef kQBIsStratabaseUIAgentEntitlement = kr::constantString(Quaybell::entitlement::kIsStratabaseUIAgent);

// The caller owns the result and must release it; the helpers below adopt it at once. A token
// carries no grant, so no request scope is applied here, unlike in the connection functions.
KRTypeRef _QBCopyEntitlementValueForAuditToken(const audit_token_t* token, KRStringRef name) {
  if (!token || !name) return nullptr;
  return dwq_copy_entitlement_for_token(entitlementCName(name), token);
}

KRTypeRef _QBCopyEntitlementValueForDWQConnection(dwq_connection_t connection, KRStringRef name) {
  // leak passes the reference on to the caller, who must release it.
  return entitlementInScope(connection, name, DWQ_SCOPE_SHARED).leak();
}

// The return value tells whether the entitlement exists and outBool what it means, so a string
// value returns true with *outBool false. When the entitlement is missing *outBool is left
// untouched, so a caller that reads it regardless must set it beforehand.
Boolean _QBGetEntitlementForAuditToken(const audit_token_t* token, KRStringRef name, Boolean* outBool) {
  kr::Ref<KRTypeRef> value = kr::adopt(_QBCopyEntitlementValueForAuditToken(token, name));
  if (!value) return false;
  if (outBool) *outBool = Quaybell::booleanMeaning(value).value_or(false);
  return true;
}

Boolean _QBGetEntitlementForSelf(KRStringRef name, Boolean* outBool) {
  return _QBGetEntitlementForAuditToken(_QBGetAuditTokenForSelf(), name, outBool);
}

Boolean _QBCheckEntitlementForAuditTokenWithDefault(const audit_token_t* token, KRStringRef name,
                                                    Boolean defaultValue) {
  kr::Ref<KRTypeRef> value = kr::adopt(_QBCopyEntitlementValueForAuditToken(token, name));
  // The default covers a missing value and a value without a Boolean meaning. An explicit false or
  // 0 still wins over a default of true.
  return Quaybell::booleanMeaning(value).value_or(defaultValue != 0);
}

Boolean _QBCheckEntitlementForAuditToken(const audit_token_t* token, KRStringRef name) {
  return _QBCheckEntitlementForAuditTokenWithDefault(token, name, false);
}

Boolean _QBCheckEntitlementForSelf(KRStringRef name) {
  return _QBCheckEntitlementForAuditToken(_QBGetAuditTokenForSelf(), name);
}

// Decides as _QBCheckEntitlementForDWQConnection does but logs no refusal, for callers to whom a
// missing entitlement is an ordinary answer.
Boolean _QBCheckEntitlementForDWQConnectionQuiet(dwq_connection_t connection, KRStringRef name) {
  return Quaybell::booleanMeaning(entitlementInScope(connection, name, DWQ_SCOPE_SHARED)).value_or(false);
}

Boolean _QBCheckEntitlementForDWQConnectionInScope(dwq_connection_t connection, KRStringRef name,
                                                   dwq_request_scope_t scope) {
  // entitlementInScope copes with a null connection by itself; the test is needed here because the
  // refusal log asks the connection for its process ID.
  if (!connection) return false;
  const bool entitled = Quaybell::booleanMeaning(entitlementInScope(connection, name, scope)).value_or(false);
  if (!entitled) logMissingEntitlement(dwq_connection_get_pid(connection), name);
  return entitled;
}

Boolean _QBCheckEntitlementForDWQConnection(dwq_connection_t connection, KRStringRef name) {
  return _QBCheckEntitlementForDWQConnectionInScope(connection, name, DWQ_SCOPE_SHARED);
}

Boolean _QBCheckEntitlementForRZDWQConnection(const RZDWQConnection* connection, KRStringRef name) {
  if (!connection) return false;
  kr::Ref<KRTypeRef> value = entitlementInScope(connection->dwqConnection(), name, DWQ_SCOPE_SHARED);
  // This kind of connection uses the string-accepting reading, so "YES" entitles its peer.
  const bool entitled = Quaybell::connectionEntitlementIsTrue(value);
  if (!entitled) logMissingEntitlement(audit_token_to_pid(connection->auditToken()), name);
  return entitled;
}

KRArrayRef _QBCopyArrayFromEntitlementForAuditToken(const audit_token_t* token, KRStringRef name) {
  kr::Ref<KRTypeRef> value = kr::adopt(_QBCopyEntitlementValueForAuditToken(token, name));
  // A value of another kind is released on return and answered like a missing one; only a real
  // array is handed over, with its reference.
  if (!value || KRGetTypeID(value) != KRArrayGetTypeID()) return nullptr;
  return static_cast<KRArrayRef>(value.leak());
}

Boolean _QBCheckYNAllowedSPIForDWQConnection(dwq_connection_t connection, KRStringRef callName) {
  if (!connection || !callName) return false;
  kr::Ref<KRTypeRef> value =
      entitlementInScope(connection, kr::constantString(Quaybell::entitlement::kAllowedSPI), DWQ_SCOPE_SHARED);
  if (!value || KRGetTypeID(value) != KRArrayGetTypeID()) return false;
  const KRArrayRef calls = static_cast<KRArrayRef>(value.get());
  const std::string_view wanted = kr::utf8(callName);
  for (KRIndex i = 0, n = KRArrayGetCount(calls); i < n; ++i) {
    const void* element = KRArrayGetValueAtIndex(calls, i);
    // Elements that are not strings are skipped, so one odd entry does not void the list. Names
    // must match byte for byte, including case.
    if (KRGetTypeID(element) == KRStringGetTypeID() && kr::utf8(static_cast<KRStringRef>(element)) == wanted)
      return true;
  }
  return false;
}

Boolean _QBCheckQBOpenAPIAccessForDWQConnection(dwq_connection_t connection) {
  if (!connection) return false;
  // Judged by the sandbox profile kept with the connection for the program
  // its peer runs: a peer asks on every message, and its access changes only
  // when it runs another program, which is verified again.
  if (dwq_connection_sandbox_check(connection, "qbopen", SANDBOX_FILTER_NONE) == 0) return true;
  // Asked second because it logs a refusal: a peer that its sandbox profile already admits leaves
  // no message.
  return _QBCheckEntitlementForDWQConnection(connection, kr::constantString(Quaybell::entitlement::kAllowedToLaunchInOtherSessions));
}

Boolean _QBAuditTokenMayMapDatabase(const audit_token_t* token) {
  // The token carries its user ID by itself, so it could still be compared after its process has
  // ended; the liveness test refuses it first.
  if (!token || !sys::isAuditTokenProcessAlive(*token)) return false;
  return Quaybell::mayMapDatabaseForUsers(audit_token_to_euid(*token), geteuid());
}

Boolean _QBDWQConnectionMayMapDatabase(dwq_connection_t connection) {
  if (!connection) return false;
  const audit_token_t token = tokenOfConnection(connection);
  return _QBAuditTokenMayMapDatabase(&token);
}
