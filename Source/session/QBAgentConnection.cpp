// QBAgentConnection.cpp — the connections to the UI agent, their greeting,
// and the helpers agent requests use (see QBAgentConnection.h). The set of
// admitted connections is installed as the agent hook through which binding's
// handler changes reach the agent.
#include "session/QBAgentConnection.h"

#include "Dispatch/Locks.h"
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQServiceFolder.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "binding/QBAgentServices.h"
#include "filesystem/FSNode.h"
#include "tables/QBSecurityServices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>
#include "session/QBBodies.h"

const char* const kQBStratabaseUIAgentDWQName = "com.orvane.stratabase.quarantine-resolver";
const char* const kQBAgentStatusKey = "com.orvane.stratabase.uiagent.status";
const char* const kQBAgentLocalizationsKey = "com.orvane.stratabase.uiagent.localizations";

namespace {

constexpr size_t kAuditTokenWords = 8;
constexpr OSStatus kNoValueStatus = kQBDataUnavailableErr;  // a resource without a value

// An admitted connection and how often its agent had gone away when the
// agent admitted it: once the count moves, the agent that admitted it is
// gone, and the connection is dropped and made (and admitted) again.
struct AgentMember {
  dwq_connection_t connection;
  uint64_t admittedAt;
  bool operator==(dwq_connection_t other) const { return connection == other; }
};

// The admitted connections, each retained once by the set.
struct AgentConnections {
  // Guards the fields below; nothing nests inside (connections are cancelled after it is let go).
  dispatch::UnfairLock lock;
  std::vector<AgentMember> members QB_GUARDED_BY(lock);  // made on first adoption
  dwq_connection_t ownListener QB_GUARDED_BY(lock) = nullptr;  // retained; in the agent itself

  bool contains(dwq_connection_t connection) const QB_REQUIRES(lock) {
    return std::find(members.begin(), members.end(), connection) != members.end();
  }
};

// Takes the connection out of the set; true when it was there (the caller
// then owns the set's reference).
bool removeMember(AgentConnections& set, dwq_connection_t connection) {
  dispatch::UnfairLock::Guard guard(set.lock);
  auto it = std::find(set.members.begin(), set.members.end(), connection);
  if (it == set.members.end()) return false;
  set.members.erase(it);
  return true;
}

// Drops a connection whose agent went away: out of the set, cancelled and
// released.
void dropMember(AgentConnections& set, dwq_connection_t connection) {
  if (!removeMember(set, connection)) return;
  dwq_connection_cancel(connection);
  dwq_release(connection);
}

AgentConnections& agents() {
  static AgentConnections* set = new AgentConnections;  // kept for the process
  return *set;
}

// Whether the agent's service exists for this user: its socket in the user's
// service folder (the look-up of the service's name).
bool agentServiceIsReachable() {
  const dwq::ServiceLocation location = dwq::userServiceLocation(::geteuid());
  const int folder = dwq::openServiceFolder(location, false, nullptr);
  if (folder < 0) return false;
  const std::string file = dwq::serviceFileName(kQBStratabaseUIAgentDWQName);
  const bool present = !file.empty() && ::faccessat(folder, file.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(folder);
  return present;
}

void handleAgentEvent(dwq_connection_t connection, dwq_object_t event) {
  if (event == DWQ_ERROR_CONNECTION_INTERRUPTED) {
    QB_LOG_DEFAULT(_QBDefaultLog(), "Received DWQ_ERROR_CONNECTION_INTERRUPTED from StratabaseUIAgent.");
    return;
  }
  if (event == DWQ_ERROR_CONNECTION_INVALID) {
    if (!agentServiceIsReachable())
      QB_LOG_DEFAULT(_QBDefaultLog(), "Process unable to access StratabaseUIAgent via kQBStratabaseUIAgentDWQName name.");
    else
      QB_LOG_DEFAULT(_QBDefaultLog(), "Received DWQ_ERROR_CONNECTION_INVALID from StratabaseUIAgent ( possibly logout ).");
    if (removeMember(agents(), connection)) dwq_release(connection);
    return;
  }
  char* text = dwq_copy_description(event);
  QB_LOG_DEFAULT(_QBDefaultLog(), "Received unexpected message %{public}s from StratabaseUIAgent.", text);
  std::free(text);
}

void installAgentServices() {
  Quaybell::AgentServices bodies;
  bodies._QBAgentGetConnection = &_QBAgentGetConnection;
  Quaybell::Hooks<Quaybell::AgentServices>::install(bodies);
}

}  // namespace

bool _QBAgentSetConnection(dwq_connection_t connection) {
  if (!connection) return false;
  AgentConnections& set = agents();
  {
    dispatch::UnfairLock::Guard guard(set.lock);
    if (set.contains(connection)) {
      QB_LOG_DEFAULT(_QBDefaultLog(), "Setting vxuiConnection to the a connection it already has, so ignoring request.");
      return true;
    }
  }
  // The handler holds no reference: an activated connection lives until it
  // is cancelled or invalid, and the set's reference goes with the last event.
  dwq_connection_set_event_handler(connection, [connection](dwq_object_t event) { handleAgentEvent(connection, event); });
  dwq_connection_activate(connection);
  if (_QBIsAgent()) return true;

  // The agent that answers the greeting admits the connection.
  const uint64_t interruptions = dwq_connection_get_interruption_count(connection);
  dwq_object_t greeting = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(greeting, "cmd", kQBAgentCommandGreeting);
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, greeting);
  dwq_release(greeting);
  bool admitted = false;
  if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY) {
    if (dwq_dictionary_get_int64(reply, kQBAgentStatusKey) == 0) {
      dispatch::UnfairLock::Guard guard(set.lock);
      if (!set.contains(connection)) set.members.push_back({dwq_retain(connection), interruptions});
      admitted = true;
    } else {
      QB_LOG_DEFAULT(_QBDefaultLog(), "Received non-success message about our connection to VXUI, so cancelling connection.");
    }
  } else {
    char* text = dwq_copy_description(reply);
    QB_LOG_DEFAULT(_QBDefaultLog(), "Received error from initial message to StratabaseUIAgent, msg=%{public}s", text);
    std::free(text);
  }
  dwq_release(reply);
  if (!admitted) dwq_connection_cancel(connection);
  return admitted;
}

void _QBAgentSetOwnListener(dwq_connection_t listener) {
  AgentConnections& set = agents();
  dwq_retain(listener);
  dwq_connection_t previous = nullptr;
  {
    dispatch::UnfairLock::Guard guard(set.lock);
    previous = set.ownListener;
    set.ownListener = listener;
  }
  dwq_release(previous);
}

dwq_connection_t _QBAgentGetConnection(void) {
  AgentConnections& set = agents();
  dwq_connection_t result = nullptr;
  std::vector<dwq_connection_t> interrupted;
  {
    dispatch::UnfairLock::Guard guard(set.lock);
    if (set.ownListener) return set.ownListener;
    // A connection whose agent went away since it was admitted is not used:
    // the next agent must admit a connection of its own.
    for (auto it = set.members.begin(); it != set.members.end();) {
      if (dwq_connection_get_interruption_count(it->connection) != it->admittedAt) {
        interrupted.push_back(it->connection);
        it = set.members.erase(it);
      } else {
        ++it;
      }
    }
    if (!set.members.empty()) result = set.members.front().connection;
  }
  for (dwq_connection_t connection : interrupted) {
    QB_LOG_DEFAULT(_QBDefaultLog(), "Dropping the connection to a StratabaseUIAgent that went away.");
    dwq_connection_cancel(connection);
    dwq_release(connection);
  }
  if (!result) {
    dwq_connection_t connection = dwq_connection_create_mach_service(kQBStratabaseUIAgentDWQName, dispatch::Queue(), 0);
    if (_QBAgentSetConnection(connection)) result = connection;
    // Admitted, the set holds its own reference (in the agent itself the
    // caller's connection stays alive until cancelled, as activated ones do).
    dwq_release(connection);
  }
  char* text = dwq_copy_description(result);
  QB_LOG_DEBUG(_QBDefaultLog(), "Returning dwq_connection_t for VXUI; result=%{public}s", text);
  std::free(text);
  return result;
}

dwq_object_t _QBAgentSendMessageWithReplySync(dwq_object_t message) {
  dwq_connection_t agent = _QBAgentGetConnection();
  if (!agent) return nullptr;
  const uint64_t before = dwq_connection_get_interruption_count(agent);
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(agent, message);
  // Interrupted while the count stayed: the message never left (no agent
  // took the new connection), so it goes once more on a fresh connection.
  // A count that moved means the agent may have had it: it is not resent.
  if (reply != DWQ_ERROR_CONNECTION_INTERRUPTED || dwq_connection_get_interruption_count(agent) != before)
    return reply;
  dwq_release(reply);
  dropMember(agents(), agent);
  agent = _QBAgentGetConnection();
  return agent ? dwq_connection_send_message_with_reply_sync(agent, message) : nullptr;
}

void _QBAgentMessageAddPreferredLanguages(dwq_object_t message) {
  if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
  kr::Ref<KRArrayRef> languages = __QBDefaultsGetSharedInstance()->preferredLocalizations();
  if (!languages || KRArrayGetCount(languages.get()) == 0) return;
  dwq_object_t array = dwq_array_create(nullptr, 0);
  bool converted = true;
  for (KRIndex i = 0, count = KRArrayGetCount(languages.get()); i < count && converted; ++i) {
    const kr::String* language = kr::as<kr::String>(KRArrayGetValueAtIndex(languages.get(), i));
    if (!language) {
      converted = false;
      break;
    }
    const std::string text(kr::utf8(language));
    dwq_array_append_string(array, text.c_str());
  }
  if (converted) dwq_dictionary_set_value(message, kQBAgentLocalizationsKey, array);
  dwq_release(array);
}

void _QBAgentSetAuditToken(dwq_object_t message, const char* key, const audit_token_t* token) {
  if (!message || !key || !token || dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
  dwq_object_t words = dwq_array_create(nullptr, 0);
  for (size_t i = 0; i < kAuditTokenWords; ++i) dwq_array_append_uint64(words, token->val[i]);
  dwq_dictionary_set_value(message, key, words);
  dwq_release(words);
}

void _QBAgentGetAuditToken(dwq_connection_t connection, dwq_object_t message, const char* key, audit_token_t* out) {
  if (!connection || !message || !key || !out) return;
  dwq_connection_get_audit_token(connection, out);
  dwq_object_t words = dwq_dictionary_get_array(message, key);
  if (!words || dwq_array_get_count(words) != kAuditTokenWords) return;
  for (size_t i = 0; i < kAuditTokenWords; ++i)
    if (dwq_get_type(dwq_array_get_value(words, i)) != DWQ_TYPE_UINT64) return;
  if (!_QBCheckEntitlementForDWQConnection(connection, kQBIsStratabaseUIAgentEntitlement)) return;
  for (size_t i = 0; i < kAuditTokenWords; ++i) out->val[i] = static_cast<uint32_t>(dwq_array_get_uint64(words, i));
}

OSStatus _QBAgentCopyDisplayNameWithLanguageCode(KRURLRef url, const void* languages, KRStringRef* outName) {
  if (outName) *outName = nullptr;
  FSNode* node = nullptr;
  if (OSStatus status = FSNodeCreateWithURL(url, kFSNodeFlagNoCacheExpiry, &node); status != 0) return status;
  kr::Ref<FSNode> owned = kr::Ref<FSNode>::adopt(node);
  // The languages name which localization the name is read for; this
  // platform's names have one form (the item's name), so they select nothing.
  (void)languages;
  kr::Ref<const kr::Object> value;
  kr::Ref<const RZError> error;
  // Until display names are generated in this process the item has no
  // localized name, and its own name stands for it.
  kr::Ref<KRStringRef> name;
  if (node->getResourceValue(&value, RZURLLocalizedNameKey, kFSNodeResourceValueAllowIO, &error)) {
    name = kr::Ref<KRStringRef>(kr::as<kr::String>(value.get()));
  } else if (_QBGetOSStatusFromRZError(error.get()) == kNoValueStatus) {
    error = nullptr;
    name = node->nameWithError(&error);
  }
  if (!name) return error ? _QBGetOSStatusFromRZError(error.get()) : kNoValueStatus;
  if (outName) *outName = name.leak();
  return 0;
}

bool _QBAgentCheckRiskLevelForURL(KRURLRef url) {
  if (!url) return false;
  KRTypeRef value = nullptr;
  if (!KRURLCopyResourcePropertyForKey(url, _kKRURLNameExtensionKey, &value, nullptr)) return false;
  kr::Ref<const kr::Object> owned = kr::Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(value));
  const kr::String* extension = kr::as<kr::String>(value);
  if (!extension || kr::utf8(extension).empty()) return false;
  return Quaybell::securityServices()._QBGetFileTypeRiskLevel(nullptr, extension) >= 3;
}

void Quaybell::Installation::installAgentConnection() {
  ::installAgentServices();
}
