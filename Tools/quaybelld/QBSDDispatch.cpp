// quaybelld's command table, the decoding and dispatch of requests, and the
// service that accepts peers.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "QBSDaemon.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBEntitlementNames.h"
#include "Quaybell/base/QBServiceRefusals.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace qbsd {

namespace {

// Brings messages from peers to command handlers and the replies back. startService opens the
// listener; for a new connection servePeer builds a Peer, and its event handler passes messages to
// dispatchMessage, which finds the handler in the command table and says whether the reply goes
// out at once. Handlers answer through Request's methods, which also decide which sessions,
// applications and processes a peer may reach. The table is read without a lock, so registration
// has to be finished before the service starts.
std::unordered_map<int64_t, CommandHandler>& table() {
  static auto* commands = new std::unordered_map<int64_t, CommandHandler>;
  return *commands;
}

// The lock and the list it guards are allocated once and never freed, so threads still serving
// peers can use them while the process exits.
std::mutex& greetingLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<GreetingContributor>& greetingContributors() {
  static auto* contributors = new std::vector<GreetingContributor>;
  return *contributors;
}

const Log::Handle& serviceLog() { return Log::Handle::get("com.orvane.quaybelld", "service"); }

std::atomic<bool> gServesOtherUsers{false};

// A session number of a message: positive and within the signed 32 bits;
// anything else (-1, -2, 0, ...) stands for the caller's own.
bool namesSession(int64_t requested) { return requested > 0 && requested <= INT32_MAX; }

}  // namespace

// Relaxed order is enough, as the flag stands alone and publishes no other data.
bool servesOtherUsers() { return gServesOtherUsers.load(std::memory_order_relaxed); }
void setServesOtherUsers(bool serves) { gServesOtherUsers.store(serves, std::memory_order_relaxed); }

bool Peer::sessionFromKernel() const { return !root() && servesOtherUsers(); }

bool registerCommands(std::initializer_list<std::pair<int64_t, CommandHandler>> handlers) {
  for (const auto& [command, handler] : handlers) {
    // emplace leaves an existing entry alone and reports it. Going on would let the order of
    // initialization choose the handler.
    if (!table().emplace(command, handler).second) {
      std::fprintf(stderr, "quaybelld: command %lld is registered twice\n", (long long)command);
      std::abort();
    }
  }
  return true;
}

CommandHandler handlerFor(int64_t command) {
  auto it = table().find(command);
  return it == table().end() ? nullptr : it->second;
}

void addGreetingContributor(GreetingContributor contributor) {
  std::lock_guard<std::mutex> guard(greetingLock());
  greetingContributors().push_back(std::move(contributor));
}

void contributeToGreeting(Request& request) {
  std::vector<GreetingContributor> contributors;
  {
    // Only the copy is made under the lock, so a contributor may itself register another one,
    // which then takes part from the next greeting on.
    std::lock_guard<std::mutex> guard(greetingLock());
    contributors = greetingContributors();
  }
  for (const GreetingContributor& contributor : contributors) contributor(request);
}

// ---- Requests ---------------------------------------------------------------

Session* Request::callerSession() { return visibleSession(requestedSession); }

Session* Request::visibleSession(int64_t requested) {
  const QBSessionID own = peer.ownSession();
  // Zero, negative and oversized numbers fall back to the peer's own session: with own 3, a
  // request for 0 or -1 means 3 and one for 5 means 5.
  const QBSessionID id = namesSession(requested) ? QBSessionID(requested) : own;
  if (id <= 0) {
    refuse(kBadArgument, "it names no session and has none of its own");
    crashString("quaybelld could not tell which session this request is for");
    return nullptr;
  }
  State& state = State::shared();
  // Released on return, so a caller that goes on using the Session must take this recursive lock
  // first, as checkIn does.
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  Session* session = state.findSession(id);
  // Session numbers are no secret (every process shows its own): a peer of
  // an instance that other users reach works in the session the kernel puts
  // it in, so that nobody can take another user's number first.
  if (peer.sessionFromKernel() && id != own) {
    const bool entitled =
        peer.connection && _QBCheckEntitlementForDWQConnectionInScope(
                               peer.connection, kr::constantString(Quaybell::entitlement::kAllowedToLaunchInOtherSessions),
                               DWQ_SCOPE_PEER_USER);
    // Even an entitled peer reaches only a session that exists and has the peer's uid as its
    // owner; none is created on this path.
    if (!entitled || !session || session->owner != peer.uid) {
      refuse(kNotPermitted, "the session is not the one the process runs in");
      crashString("quaybelld refused a request for a session other than the one the process runs in");
      return nullptr;
    }
    return session;
  }
  if (!session) {
    // The limit applies only to making a session; it is not consulted for one that exists already.
    if (!state.mayMakeSessionFor(peer.uid)) {
      refuse(kNotPermitted, "its user has too many sessions");
      crashString("quaybelld refused to make one more session for a user who has too many");
      return nullptr;
    }
    return &state.session(id, peer.uid);
  }
  if (!maySee(*session)) {
    refuse(kNotPermitted, "the session is another user's");
    crashString("quaybelld refused a request for a session of another user");
    return nullptr;
  }
  return session;
}

bool Request::maySee(const Application& application) const {
  if (peer.root()) return true;
  // When the session is not found, only root sees the application. Callers hold the state's lock
  // around this look-up.
  const Session* session = State::shared().findSession(application.session);
  return session && maySee(*session);
}

bool Request::mayActFor(pid_t pid) const {
  if (pid == peer.pid || peer.root()) return true;
  uid_t owner = 0;
  // A process whose user cannot be determined is denied.
  return processUser(pid, owner) && owner == peer.uid;
}

void Request::succeed() {
  if (reply) dwq_dictionary_set_bool(reply, "success", true);
}

void Request::fail(int64_t error) {
  if (!reply) return;
  dwq_dictionary_set_bool(reply, "success", false);
  dwq_dictionary_set_int64(reply, "error", error);
}

void Request::refuse(int64_t error, std::string_view reason) {
  // Logged even when no reply is wanted; fail alone serves outcomes that need no log entry.
  Quaybell::logRefusal(serviceLog(), "quaybelld", "command " + std::to_string(command), peer.pid, peer.uid, reason);
  fail(error);
}

std::optional<int64_t> wholeNumber(dwq_object_t dictionary, const char* key) {
  dwq_object_t entry = dwq_dictionary_get_value(dictionary, key);
  // The optional tells a missing or mistyped value from a real 0. An unsigned 9223372036854775808
  // gives nullopt instead of turning negative.
  if (dwq_get_type(entry) == DWQ_TYPE_INT64) return dwq_int64_get_value(entry);
  if (dwq_get_type(entry) == DWQ_TYPE_UINT64 && dwq_uint64_get_value(entry) <= uint64_t(INT64_MAX))
    return int64_t(dwq_uint64_get_value(entry));
  return std::nullopt;
}

void Request::crashString(const std::string& text) {
  if (reply) dwq_dictionary_set_string(reply, "crashstring", text.c_str());
}

// True means that the caller sends the reply now, errors included; false means that the handler
// deferred it and answers later, as copyEventListener does.
bool dispatchMessage(Peer& peer, dwq_object_t message, dwq_object_t reply) {
  Request request{message, peer};
  request.reply = reply;
  dwq_object_t command = dwq_dictionary_get_value(message, "command");
  if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY || dwq_get_type(command) != DWQ_TYPE_INT64) {
    request.refuse(kBadArgument, "the message is no dictionary with a command");
    return true;
  }
  request.command = dwq_int64_get_value(command);
  request.requestedSession = dwq_dictionary_get_int64(message, "session");
  CommandHandler handler = handlerFor(request.command);
  if (!handler) {
    request.refuse(kNotCarriedOut, "there is no such command");
    return true;
  }
  handler(request);
  return !request.replyDeferred;
}

// ---- The service --------------------------------------------------------------

namespace {

// The session word of the peer's audit token, as a session number (0 when it
// does not fit one).
QBSessionID kernelSessionOf(dwq_connection_t connection) {
  const uint32_t session = dwq_connection_get_asid(connection);
  // 0xFFFFFFFF would turn into -1 as a signed number; it gives 0 instead.
  return session <= uint32_t(INT32_MAX) ? QBSessionID(session) : 0;
}

void servePeer(dwq_connection_t connection) {
  auto peer = std::make_shared<Peer>();
  peer->connection = connection;
  peer->pid = dwq_connection_get_pid(connection);
  peer->uid = dwq_connection_get_euid(connection);
  peer->gid = dwq_connection_get_egid(connection);
  peer->kernelSession = kernelSessionOf(connection);
  // Peer stores a bare pointer, so this reference keeps the connection alive until the event
  // handler sees DWQ_ERROR_CONNECTION_INVALID and releases it. Other errors return without
  // releasing.
  dwq_retain(connection);
  // On the global queue peers can be served in parallel, which is why handlers lock the shared
  // state.
  dwq_connection_set_target_queue(connection, dispatch::globalQueue(dispatch::QoS::UserInteractive));
  dwq_connection_set_event_handler(connection, [peer, connection](dwq_object_t event) {
    if (dwq_get_type(event) == DWQ_TYPE_ERROR) {
      if (event == DWQ_ERROR_CONNECTION_INVALID) dwq_release(connection);
      return;
    }
    if (peer->pid == 0) {  // known once the first bytes came
      peer->pid = dwq_connection_get_pid(connection);
      peer->uid = dwq_connection_get_euid(connection);
      peer->gid = dwq_connection_get_egid(connection);
      peer->kernelSession = kernelSessionOf(connection);
    }
    dwq_object_t reply = dwq_dictionary_create_reply(event);
    const bool now = dispatchMessage(*peer, event, reply);
    if (reply && now) {
      dwq_connection_send_message(connection, reply);
      dwq_release(reply);
    }
  });
  // Comes last, since messages may arrive from here on and need the event handler.
  dwq_connection_resume(connection);
}

}  // namespace

bool startService(const char* name, bool privileged, std::string* why) {
  // Root's own instance lives in the system's folder too, which every user
  // reaches.
  setServesOtherUsers(privileged || ::geteuid() == 0);
  // Created after the flag above is set, so that no peer is served under its default.
  dwq_connection_t listener = dwq_connection_create_mach_service(
      name, dispatch::Queue::serial("quaybelld.listener", dispatch::QoS::UserInteractive),
      DWQ_CONNECTION_MACH_SERVICE_LISTENER | (privileged ? DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED : 0));
  if (!listener) {
    if (why) *why = "\"" + std::string(name) + "\" cannot be a service name";
    return false;
  }
  // Set once the listener listens: a listener that never did is the start's
  // to report, not an end of the service.
  static std::atomic<bool> listening{false};
  dwq_connection_set_event_handler(listener, [](dwq_object_t event) {
    if (dwq_get_type(event) == DWQ_TYPE_CONNECTION) {
      servePeer(event);
    } else if (event == DWQ_ERROR_CONNECTION_INVALID && listening.load()) {
      QB_LOG_ERROR(serviceLog(), "quaybelld: the listener ended");
      // _Exit skips destructors and exit handlers, which could clash with threads still serving
      // peers.
      std::_Exit(1);
    }
  });
  dwq_connection_activate(listener);
  // Activation returns no result, so failure shows only as an invalidation reason. The string has
  // to be freed here, and `why` may be null.
  if (char* reason = dwq_connection_copy_invalidation_reason(listener)) {
    if (why) *why = reason;
    std::free(reason);
    return false;
  }
  listening.store(true);
  return true;
}

}  // namespace qbsd
