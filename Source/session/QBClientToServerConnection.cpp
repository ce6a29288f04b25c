// The shared connection to the session daemon: whether the process may
// connect, making and greeting the connection, its events, the status flags
// and the requests of connection objects.
#include "session/QBClientToServerConnection.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQErrors.h"
#include "DWQ/DWQValues.h"
#include "Dispatch/Once.h"
#include "Dispatch/Time.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KREnvironment.h"
#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "System/Sandbox.h"
#include "base/QBLogging.h"
#include "session/QBSessionASNInternal.h"
#include "session/QBSessionNeighbours.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

using Quaybell::rqeLog;

// ---- State ----------------------------------------------------------------

// Guarded by the authorization queue.
struct AuthState {
  // Kept without kQBServerConnectionStatusHasAllowedBlockMask. That bit is worked out from
  // `allowed` when the flags are read, so the two cannot disagree.
  uint64_t flags = 0;
  QBConnectionAllowedBlock allowed;
  // Turned on by any call that sets the status, even with flags of 0. From then on
  // setupServerConnection no longer applies crashReporterRefusal.
  bool statusHasBeenSet = false;
  dwq_connection_t overrideConnection = nullptr;
};
// Never destroyed: blocks on the queues may still use it while the process exits.
AuthState& gAuth = *new AuthState;

// Guarded by gConnectionLock.
std::mutex gConnectionLock;  // the shared connection is made and activated under it (DWQ's locks nest inside)
dwq_connection_t gShared = nullptr;
bool gSuppressConnectionErrors = false;
bool gEverMade = false;
// Forgotten for good: prohibited by the status flags, or the process is ending.
bool gFinallyForgotten = false;
// When the last connection turned invalid; a new one waits a second after it
// unless the daemon announced its restart.
dispatch::Time gInvalidAt = 0;
bool gRestartAnnounced = false;

// The connection last greeted with a matching version, and its
// interruption count then (DWQConnection.h): a new daemon behind it is
// greeted again before anything else reaches it. Guarded by gConnectionLock;
// the connection is only compared, never used.
dwq_connection_t gGreeted = nullptr;
// Has a meaning only while gGreeted is set.
uint64_t gGreetedInterruptions = 0;

// Whether `connection` was greeted and has not lost its daemon since.
bool greetedAndUninterrupted(dwq_connection_t connection) {
  // Both tests are needed. The same connection object outlives a restart of the daemon, so one
  // greeted at count 2 and now at count 3 has a new daemon behind it that has not heard the
  // greeting.
  const uint64_t interruptions = dwq_connection_get_interruption_count(connection);
  std::lock_guard<std::mutex> guard(gConnectionLock);
  return gGreeted == connection && gGreetedInterruptions == interruptions;
}

// The interruption count `connection` was last greeted at; none when it was
// never greeted with a matching version.
std::optional<uint64_t> greetedAt(dwq_connection_t connection) {
  std::lock_guard<std::mutex> guard(gConnectionLock);
  if (gGreeted != connection) return std::nullopt;
  return gGreetedInterruptions;
}

std::mutex gProbeLock;  // guards gShutdownProbe, which runs under it
std::function<std::optional<long>()> gShutdownProbe;

// Serial, so a change of status and a decision based on it never overlap. Work on this queue takes
// gConnectionLock, so nothing may wait for the queue while holding that lock; nor may code already
// on the queue call sync on it again. The queue is never freed, because late callers may still
// need it at exit.
const dispatch::Queue& authQueue() {
  static dispatch::Queue* queue = new dispatch::Queue(dispatch::Queue::serial("QBAuthDispatchQueue"));
  return *queue;
}

// An empty variable counts as unset. Null matters beyond the name: makeSharedConnectionIfNeeded
// takes it as the sign to use the privileged, machine-wide lookup.
const char* configuredServiceName() {
  const char* name = kr::environment::value(kQBSessionServiceNameVariable);
  return name && *name ? name : nullptr;
}

const char* serviceName() {
  const char* name = configuredServiceName();
  return name ? name : kQBSessionServiceName;
}

// Base 0 accepts decimal, octal and hexadecimal, so "1" and "0x10" count as set. "0", an empty
// value and a word such as "yes" all read as 0 and count as not set.
bool envNonzero(const char* variable) {
  const char* value = kr::environment::value(variable);
  return value && std::strtol(value, nullptr, 0) != 0;
}

// The copied C string belongs to the caller and is freed here once its text is in the std::string;
// no reason gives an empty text.
std::string invalidationReason(dwq_connection_t connection) {
  char* reason = connection ? dwq_connection_copy_invalidation_reason(connection) : nullptr;
  std::string text = reason ? reason : "";
  std::free(reason);
  return text;
}

// ---- 1. May this process connect? ----------------------------------------

// The machine's shutdown state. Linux keeps no kernel value that says a
// shutdown prohibits new connections, so the stand-in reads as "not shutting
// down"; tests give a probe of their own.
std::optional<long> machineWillShutDown() {
  // The probe runs with this lock held, so it must not call setShutdownProbeForTesting itself.
  std::lock_guard<std::mutex> guard(gProbeLock);
  if (gShutdownProbe) return gShutdownProbe();
  return 0L;
}

// Checks in order of weight: the machine's shutdown comes first, then the caller's block, then the
// status flags. Must run on the authorization queue, which guards gAuth.
bool allowedOnAuthQueue(KRDictionaryRef options) {
  static std::atomic<bool> loggedFailure{false};
  std::optional<long> shutting = machineWillShutDown();
  // An unknown shutdown state does not refuse the connection. The failure is logged once per
  // process, as this runs for each attempt to connect.
  if (!shutting) {
    const int error = errno;
    if (!loggedFailure.exchange(true))
      QB_LOG_DEFAULT(rqeLog(),
                     "CLIENT: Failure to determine if this machine is in the process of shutting down, err=%{public}d/%{public}s",
                     error, std::strerror(error));
  } else if (*shutting != 0) {
    QB_LOG_DEFAULT(rqeLog(), "CLIENT: This machine is shutting down and prohibiting future connections to quaybelld.");
    return false;
  }
  // When a block is set its answer is final, and the do-not-connect flag below is not looked at.
  // The block runs on a global queue while the authorization queue waits for it, so it must not
  // call anything that enters the authorization queue, such as the status functions: that would
  // deadlock.
  if (gAuth.allowed) {
    QBConnectionAllowedBlock block = gAuth.allowed;
    return dispatch::globalQueue(dispatch::QoS::Default).sync([&] { return block(options); });
  }
  if (gAuth.flags & kQBServerConnectionStatusDoNotConnectToServerMask) {
    QB_LOG_FAULT(rqeLog(),
                 "CONNECT: Attempt to connect to quaybleld prohibited because kQBServerConnectionStatusDoNotConnectToServerMask.");
    // With this flag a refused attempt ends the process on the spot instead of returning false.
    if (gAuth.flags & kQBServerConnectionStatusAbortOnRefusedConnectionMask) std::abort();
    return false;
  }
  return true;
}

// ---- 3. Events ------------------------------------------------------------

void handleEvent(dwq_connection_t connection, dwq_object_t event) {
  // An interruption means that the daemon went away while the connection object stays usable, so
  // gShared is kept. Only the cached pages, which came from the old daemon, are dropped.
  if (event == DWQ_ERROR_CONNECTION_INTERRUPTED) {
    bool suppressed;
    {
      std::lock_guard<std::mutex> guard(gConnectionLock);
      suppressed = gSuppressConnectionErrors;
    }
    if (!suppressed)
      QB_LOG_DEBUG(rqeLog(),
                   "Got a DWQ_ERROR_CONNECTION_INTERRUPTED on our server connection, so releasing all cached connections.%ld %lx",
                   0L, 0L);
    // The next request greets the new daemon first: the interruption count
    // moved before this event came.
    _QBSharedMemoryInvalidateCachedSharedMemoryPages(kQBSessionAll);
    return;
  }
  // An invalid connection cannot be used again, unlike an interrupted one, so the shared pointer
  // is given up and a later request makes a new one.
  if (event == DWQ_ERROR_CONNECTION_INVALID) {
    dwq_connection_t forgotten = nullptr;
    bool suppressed;
    {
      std::lock_guard<std::mutex> guard(gConnectionLock);
      suppressed = gSuppressConnectionErrors;
      // This event can arrive late, after the connection was replaced or taken out by
      // forgetShared. The comparison keeps such an event from dropping a newer connection or
      // restarting the wait.
      if (gShared == connection) {
        forgotten = gShared;
        gShared = nullptr;
        gInvalidAt = dispatch::now();
        gRestartAnnounced = false;
      }
    }
    if (!suppressed) {
      QB_LOG_DEFAULT(rqeLog(), "Got an DWQ_ERROR_INVALID on our server connection, so failing.");
      _RQESetFaultscribeAdditionalInfo("DWQ_ERROR_CONNECTION_INVALID from quaybelld");
    }
    dwq_release(forgotten);
    return;
  }
  // The daemon itself announces the shutdown. Setting the status ends the connection for good, and
  // since no block is passed, a block set earlier is removed as well.
  if (dwq_get_type(event) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(event, "shuttingdown")) {
    QB_LOG_DEFAULT(rqeLog(), "SHUTDOWN: quaybelld server is being shut down, so refusing all future corrections.");
    _QBSetApplicationQuaybellServerConnectionStatus(kQBServerConnectionStatusProhibitFutureConnectionsBecauseSystemIsShuttingDownMask,
                                                    nullptr);
  }
}

// ---- 2. Setting up --------------------------------------------------------

bool crashReporterRefusal() {
  // Worked out once and kept, so a later change to the variable has no effect. The process is
  // refused when the variable is nonzero, when its first argument contains "pollscope", or when it
  // runs as root and the argument contains "Tumblenote".
  static const bool refusal = [] {
    if (envNonzero("__QBDONTCONNECTTOQUAYBELLD")) return true;
    const char* first = nullptr;
    // The process's first argument, as the kernel recorded it (local: the
    // answer is all that is kept, and a static string would be destroyed at
    // exit while a late sender may still be asking).
    std::string argv0;
    if (FILE* f = std::fopen("/proc/self/cmdline", "re")) {
      // The arguments in this file are separated by zero bytes, so reading stops at the first one
      // and only the program's own name is kept.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != 0) argv0.push_back(char(c));
      std::fclose(f);
      if (!argv0.empty()) first = argv0.c_str();
    }
    if (!first) return false;
    if (::geteuid() == 0 && std::strstr(first, "Tumblenote")) return true;
    return std::strstr(first, "pollscope") != nullptr;
  }();
  return refusal;
}

// Ends the shared connection. With `final` none is made again; otherwise a new one may be made
// after the one-second wait that starts here.
void forgetShared(bool final) {
  dwq_connection_t forgotten;
  {
    std::lock_guard<std::mutex> guard(gConnectionLock);
    // The pointer is cleared before the cancel, so the invalid event that follows finds another
    // value in gShared and does not release the connection a second time.
    forgotten = std::exchange(gShared, nullptr);
    if (final) gFinallyForgotten = true;
    else {
      gInvalidAt = dispatch::now();
      gRestartAnnounced = false;
    }
  }
  // Cancelled outside the lock, because handleEvent takes the same lock.
  if (forgotten) {
    dwq_connection_cancel(forgotten);
    dwq_release(forgotten);
  }
}

// Makes the shared connection when there is none and one may be made now.
void makeSharedConnectionIfNeeded() {
  // Held from the check to the activation, so two threads cannot each make a connection, and an
  // event handler that runs at once waits here until gShared is set.
  std::lock_guard<std::mutex> guard(gConnectionLock);
  if (gShared || gFinallyForgotten) return;
  // A connection lost at 10.0 s is not replaced at 10.4 s but is from 11.0 s on. This keeps a
  // process from hammering a daemon that fails at once; an announced restart lifts the wait.
  if (gEverMade && !gRestartAnnounced && dispatch::now() < dispatch::time(gInvalidAt, int64_t(dispatch::kNSecPerSec)))
    return;
  const char* name = serviceName();
  // Only the default name reaches the machine-wide instance; a name the
  // environment gives, even the default one (what a login session's
  // environment sets), is looked up in the user's own service folder.
  const bool privileged = configuredServiceName() == nullptr;
  dwq_connection_t connection = dwq_connection_create_mach_service(
      name, dispatch::globalQueue(dispatch::QoS::UserInteractive), privileged ? DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED : 0);
  if (!connection) return;
  // The handler holds the plain pointer without a reference. Retaining the connection inside its
  // own handler would make a cycle that keeps it alive.
  dwq_connection_set_event_handler(connection, [connection](dwq_object_t event) { handleEvent(connection, event); });
  gShared = connection;
  gEverMade = true;
  gRestartAnnounced = false;
  // A new connection can get the address of a freed one. Without this, the pointer comparison
  // could take it for the one already greeted.
  gGreeted = nullptr;
  dwq_connection_activate(connection);
}

// Retained under the lock, so another thread cannot release the connection between the read and
// the retain. Null when there is none; otherwise the caller releases it.
dwq_connection_t retainShared() {
  std::lock_guard<std::mutex> guard(gConnectionLock);
  return gShared ? dwq_retain(gShared) : nullptr;
}

bool isMinimalCoreVariant() { return false; }  // no such variant of this platform

// Only a result above 0 counts as a denial. A missing token or a failed check gives false, so
// greet goes on to explain the error in another way.
bool sandboxForbidsLookup(const char* name) {
  std::optional<audit_token_t> token = sys::auditTokenForSelf();
  if (!token) return false;
  return sandbox_check_by_audit_token(*token, "service-lookup", SANDBOX_FILTER_GLOBAL_NAME | SANDBOX_CHECK_NO_REPORT,
                                      name) > 0;
}

// Introduces this process to the daemon and waits for the reply. Only a reply with the matching
// version marks the connection as greeted; after any other result the next setup on it tries
// again. The branches for a missing reply differ in what becomes of the shared connection: invalid
// drops it for a while, imminent termination drops it for good, and the rest keep it.
void greet(dwq_connection_t connection, QBSessionID session) {
  // Read before the greeting goes out: an interruption meanwhile means
  // another daemon, to be greeted again.
  const uint64_t interruptions = dwq_connection_get_interruption_count(connection);
  dwq_object_t message = createQBMessage(kQBDWQInitializeConnection);
  dwq_dictionary_set_uint64(message, "clientversion", kQBSessionProtocolVersion);
  dwq_dictionary_set_int64(message, "session", session);
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(connection, message);
  if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY) {
    const uint64_t version = dwq_dictionary_get_uint64(reply, "serverversion");
    if (version == kQBSessionProtocolVersion) {
      {
        std::lock_guard<std::mutex> guard(gConnectionLock);
        gGreeted = connection;
        // Stores the count read before sending, not the present one. If the daemon changed from
        // count 2 to 3 meanwhile, 2 is stored and the next check sees the difference.
        gGreetedInterruptions = interruptions;
      }
      _QBSetUpClientSideReconnectionServices();
    } else {
      _RQESetFaultscribeAdditionalInfo(
          "Failed to get an dwq_connection_t in reply from quaybelld, bad version from server = %ld (expecting %ld).",
          long(version), long(kQBSessionProtocolVersion));
      QB_LOG_DEFAULT(rqeLog(), "Got a bad version %lld from server, reply = %{public}s from %{public}s",
                     (long long)version, dwqAsString(reply).c_str(), dwqAsString(message).c_str());
      _QBLog(3, "quaybelld response didn't include a server version");
    }
    // Stands outside the version check, so a daemon with another version can ask for this too.
    if (dwq_dictionary_get_bool(reply, "reconnectclient")) {
      QB_LOG_DEFAULT(rqeLog(), "Registering as reconnection client because the server asked us to.");
      _QBClientSideRegisterAsReconnectionHelper(dwq_dictionary_get_uint64(reply, "reconnectflags"));
    }
  } else if (isMinimalCoreVariant()) {
    QB_LOG_DEFAULT(rqeLog(), "kestovarOS doesn't support quaybelld, so many application-related functions do not work.");
  } else if (sandboxForbidsLookup(serviceName())) {
    // The denial is reported once per process, since each later attempt would meet the same one.
    static std::once_flag once;
    std::call_once(once, [] {
      const std::string text = std::string("Process unable to create connection because the sandbox denied the right to lookup ") +
                               serviceName() + " and so this process cannot talk to quaybelld.";
      QB_LOG_DEFAULT(rqeLog(), "CRASHSTRING: %s", text.c_str());
      _RQESetFaultscribeAdditionalInfo("%s", text.c_str());
    });
  } else if (reply == DWQ_ERROR_CONNECTION_INVALID) {
    const std::string reason = invalidationReason(connection);
    QB_LOG_FAULT(rqeLog(), "Didn't get a proper reply from quaybell, sending %{public}s %{public}s",
                 dwqAsString(message).c_str(), reason.c_str());
    _RQESetFaultscribeAdditionalInfo(
        "Application unable to connect to quaybelld for an unknown reason (received DWQ_ERROR_CONNECTION_INVALID) %s",
        reason.empty() ? "-" : reason.c_str());
    // The event handler may have seen the invalid connection first and dropped it. Only when it is
    // still the shared one is it given up here.
    bool wasShared;
    {
      std::lock_guard<std::mutex> guard(gConnectionLock);
      wasShared = gShared == connection;
    }
    if (wasShared) forgetShared(false);
  } else if (reply == DWQ_ERROR_CONNECTION_INTERRUPTED) {
    const std::string reason = invalidationReason(connection);
    QB_LOG_DEFAULT(rqeLog(), "Didn't get a proper reply from quaybell, got DWQ_ERROR_CONNECTION_INTERRUPTED after sending %{public}s, %{public}s",
                   dwqAsString(message).c_str(), reason.c_str());
    _RQESetFaultscribeAdditionalInfo(
        "Application unable to connect to quaybelld for an unknown reason (received DWQ_ERROR_CONNECTION_INTERRUPTED) %s",
        reason.c_str());
  } else if (reply == DWQ_ERROR_TERMINATION_IMMINENT) {
    QB_LOG_DEFAULT(rqeLog(), "Didn't get a proper reply from quaybell, got DWQ_ERROR_TERMINATION_IMMINENT after sending %{public}s",
                   dwqAsString(message).c_str());
    _QBLog(3, "Quaybell: Didn't get a reply from quaybelld / DWQ_ERROR_TERMINATION_IMMINENT");
    _RQESetFaultscribeAdditionalInfo(
        "Application unable to connect to quaybelld for an unknown reason (received DWQ_ERROR_TERMINATION_IMMINENT).");
    // The process itself is about to end, so no new connection is worth making.
    forgetShared(true);
  } else {
    const std::string reason = invalidationReason(connection);
    QB_LOG_DEFAULT(rqeLog(), "Didn't get a proper reply from quaybell, got %{public}s after sending %{public}s, %{public}s",
                   dwqAsString(reply).c_str(), dwqAsString(message).c_str(), reason.c_str());
    _RQESetFaultscribeAdditionalInfo(
        "Application unable to connect to quaybelld for an unknown reason (received a NULL reply from DWQ) %s", reason.c_str());
  }
  dwq_release(reply);
  dwq_release(message);
}

// The status flags forbid connections from now on: takes the shared
// connection (+1, the caller ends it) and drops the cached pages.
dwq_connection_t forgetForGood(bool suppressErrors) {
  dwq_connection_t forgotten;
  {
    std::lock_guard<std::mutex> guard(gConnectionLock);
    forgotten = std::exchange(gShared, nullptr);
    gFinallyForgotten = true;
    if (suppressErrors) gSuppressConnectionErrors = true;
  }
  _QBSharedMemoryInvalidateCachedSharedMemoryPages(kQBSessionAll);
  return forgotten;
}

}  // namespace

// ---- Connection objects ---------------------------------------------------

QBClientToServerConnection::QBClientToServerConnection(QBSessionID s, KRDictionaryRef options)
    : session(NormalizeQBSessionID(s)) {
  // The connection comes with a reference that belongs to this object, or is null when none may or
  // can be made. The methods that send check for null, so an object without a connection can be
  // used and simply sends nothing.
  connection = setupServerConnection(s, options);
}

QBClientToServerConnection::~QBClientToServerConnection() {
  // Gives up this object's reference only. The shared connection stays open for other objects.
  dwq_release(connection);
  if (replyQueue_) {
    // Released on the queue itself, after the replies still queued there.
    dispatch::Queue queue = replyQueue_;
    replyQueue_ = dispatch::Queue();
    queue.async([queue]() mutable { queue = dispatch::Queue(); });
  }
}

uint64_t QBClientToServerConnection::stamp(dwq_object_t message) const {
  // The daemon may have gone since this object was set up; a new one hears
  // the greeting before the message. The message then goes out only to the
  // daemon greeted: when the old one's end goes away between this check and
  // the send, the send is refused rather than reaching the next daemon
  // ungreeted.
  uint64_t interruptions = dwq_connection_get_interruption_count(connection);
  // A connection that was never greeted with a matching version is not greeted here; that is left
  // to setupServerConnection.
  if (std::optional<uint64_t> greeted = greetedAt(connection); greeted && *greeted != interruptions) {
    greet(connection, session);
    // Suppose the connection was greeted at 2 and the count is 3. A successful greeting gives 3
    // and the message goes out. After a failed one the recorded count is still 2, so the send is
    // tied to the old daemon and refused.
    if (std::optional<uint64_t> now = greetedAt(connection)) interruptions = *now;
  }
  dwq_dictionary_set_int64(message, "session", session);
  return interruptions;
}

// Blocks until the daemon answers. The message stays the caller's, and so does the reply, which
// the caller releases; null means that nothing was sent.
dwq_object_t QBClientToServerConnection::sendWithReply(dwq_object_t message) {
  if (!connection || !message) return nullptr;
  const uint64_t interruptions = stamp(message);
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync_at_interruption(connection, message, interruptions);
  if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY) {
    // The daemon can put a text in its reply that is to appear in this process's crash report. The
    // value is only read from the reply and not released on its own.
    dwq_object_t crash = dwq_dictionary_get_value(reply, "crashstring");
    if (dwq_get_type(crash) == DWQ_TYPE_STRING) {
      const char* text = dwq_string_get_string_ptr(crash);
      _RQESetFaultscribeAdditionalInfo("CRASHSTRING: %s", *text ? text : "-");
    }
  }
  return reply;
}

void QBClientToServerConnection::send(dwq_object_t message) {
  if (!connection || !message) return;
  // The argument is evaluated before the call, so stamp has added the session, and greeted a new
  // daemon if need be, before the message leaves.
  dwq_connection_send_message_at_interruption(connection, message, stamp(message));
}

// Returns at once. False means that nothing was sent and the block will not run; true says only
// that the message was handed over, as errors reach the block as its reply.
bool QBClientToServerConnection::send(dwq_object_t message, std::function<void(dwq_object_t reply)> replyBlock) {
  if (!connection || !message) return false;
  const uint64_t interruptions = stamp(message);
  // Made on the first request that wants a reply. Being serial, it runs the reply blocks of this
  // object one at a time.
  if (!replyQueue_) replyQueue_ = dispatch::Queue::serial("qbReplyQ", dispatch::QoS::UserInitiated);
  dwq_connection_send_message_with_reply_at_interruption(connection, message, interruptions, replyQueue_,
                                         [block = std::move(replyBlock)](dwq_object_t reply) { if (block) block(reply); });
  return true;
}

bool QBClientToServerConnection::getServerAuditToken(audit_token_t* token) {
  if (!connection || !token) return false;
  dwq_connection_get_audit_token(connection, token);
  return true;
}

// Goes through the refusals first, then makes, greets and returns the shared connection with a
// reference for the caller. Null stands for every kind of refusal or failure.
dwq_connection_t QBClientToServerConnection::setupServerConnection(QBSessionID s, KRDictionaryRef options) {
  const QBSessionID session = NormalizeQBSessionID(s);
  if (!clientIsAllowedToConnect(options)) {
    // A refusal here is lasting: the existing connection is ended and none is made afterwards,
    // even if a later call would be allowed.
    forgetShared(true);
    return nullptr;
  }
  if (crashReporterRefusal()) {
    // Read on the authorization queue, which guards the field. An explicit status from the process
    // overrides the refusal by name or variable.
    const bool lifted = authQueue().sync([] { return gAuth.statusHasBeenSet; });
    if (!lifted) {
      QB_LOG_DEFAULT(rqeLog(), "*** PROHIBITING Faultscribe from attempting to connect to quaybelld ");
      return nullptr;
    }
  }
  if (envNonzero("HVDontUseServer")) {
    QB_LOG_DEFAULT(rqeLog(),
                   "*** PROHIBITING this process from attempting to connect to quaybelld because HVDontUseServer is set to a non-zero value, %s",
                   kr::environment::value("HVDontUseServer"));
    return nullptr;
  }
  makeSharedConnectionIfNeeded();
  dwq_connection_t held = retainShared();
  if (!held) return nullptr;
  // `held` keeps the connection alive during the greeting, which can drop the shared reference.
  if (!greetedAndUninterrupted(held)) greet(held, session);
  // Asked for again because the greeting may have given the connection up. The caller then gets
  // null, or the newer connection another thread has made.
  dwq_connection_t current = retainShared();
  dwq_release(held);
  return current;
}

// ---- Messages -------------------------------------------------------------

dwq_object_t createQBMessage(uint64_t command) {
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  if (message) dwq_dictionary_set_int64(message, "command", int64_t(command));
  return message;
}

// The command is written last, so a key that happens to be "command" cannot replace it. A null key
// leaves the value out.
dwq_object_t createQBMessage(uint64_t command, const char* key, dwq_object_t value) {
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  if (!message) return nullptr;
  if (key) dwq_dictionary_set_value(message, key, value);
  dwq_dictionary_set_int64(message, "command", int64_t(command));
  return message;
}

dwq_object_t createQBMessage(uint64_t command, const char* key1, dwq_object_t value1, const char* key2,
                             dwq_object_t value2) {
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  if (!message) return nullptr;
  if (key1) dwq_dictionary_set_value(message, key1, value1);
  if (key2) dwq_dictionary_set_value(message, key2, value2);
  dwq_dictionary_set_int64(message, "command", int64_t(command));
  return message;
}

// Takes over the message and releases it, unlike sendWithReply. The result is null unless the
// reply is a dictionary with "success" true and the value converts to the given type; otherwise
// the caller owns it.
KRTypeRef sendAndCopyReplyValue(QBClientToServerConnection& server, dwq_object_t message, const char* key,
                                KRTypeID type) {
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  KRTypeRef value = nullptr;
  if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success"))
    value = _MyKRDWQCreateKRObjectFromDWQObject(dwq_dictionary_get_value(reply, key), type);
  // Released only after the conversion, since the value read from the reply belongs to the reply.
  dwq_release(reply);
  return value;
}

// ---- Process-wide operations ----------------------------------------------

bool clientIsAllowedToConnect(KRDictionaryRef options) {
  return authQueue().sync([&] { return allowedOnAuthQueue(options); });
}

// Without checkConnection this tells only whether connecting is permitted. With it, a connection
// is made if needed, which can block on the greeting.
bool IsQBServerConnected(QBSessionID session, bool checkConnection) {
  const bool allowed = clientIsAllowedToConnect(nullptr);
  if (!(checkConnection && allowed)) return allowed;
  QBClientToServerConnection server(session);
  return server.connection != nullptr;
}

void _QBSetApplicationQuaybellServerConnectionStatus(uint64_t flags, QBConnectionAllowedBlock allowedBlock) {
  // Everything happens in one block on the queue, so no decision to connect sees the new flags
  // with the old allowed block. Calling this from the authorization queue itself would deadlock.
  authQueue().sync([&] {
    gAuth.statusHasBeenSet = true;
    gAuth.flags = flags & ~uint64_t(kQBServerConnectionStatusHasAllowedBlockMask);
    gAuth.allowed = std::move(allowedBlock);
    if (flags >= kQBServerConnectionStatusProhibitFutureConnectionsBecauseSystemIsShuttingDownMask) {
      QB_LOG_DEFAULT(rqeLog(),
                     "CONNECT: Setting kQBServerConnectionStatusProhibitFutureConnectionsBecauseSystemIsShuttingDownMask option, so future connections will be prohibited and any existing connection will be invalidated.");
      // Errors are silenced right away, as the invalid event caused by the cancel is expected.
      // This also takes the connection out of gShared, so if the do-not-connect flag is set as
      // well, the branch below finds none and sends no goodbye.
      dwq_connection_t forgotten = forgetForGood(true);
      if (forgotten) {
        dwq_connection_cancel(forgotten);
        dwq_release(forgotten);
      }
    }
    if (flags & kQBServerConnectionStatusDoNotConnectToServerMask) {
      QB_LOG_DEFAULT(rqeLog(),
                     "CONNECT: Setting kQBServerConnectionStatusDoNotConnectToServerMask option, so future connections will be prohibited and any existing connection will be invalidated.");
      // Errors are not silenced yet, so trouble while sending the goodbye is still logged; that
      // follows just before the cancel.
      dwq_connection_t forgotten = forgetForGood(false);
      if (forgotten) {
        dwq_object_t goodbye = createQBMessage(140);
        dwq_connection_send_message(forgotten, goodbye);
        dwq_release(goodbye);
        QB_LOG_DEBUG(rqeLog(), "CONNECT: Cancelling existing connection to quaybelld, .");
        {
          std::lock_guard<std::mutex> guard(gConnectionLock);
          gSuppressConnectionErrors = true;
        }
        dwq_connection_cancel(forgotten);
        dwq_release(forgotten);
      }
    }
    // Comes last, after the connections have been dealt with.
    if (flags & kQBServerConnectionStatusReleaseNotificationsMask) _QBNotificationReleaseAllNotifications();
  });
}

uint64_t _QBGetApplicationQuaybellServerConnectionStatusFlags(void) {
  // The block bit is added here from the block itself, the counterpart of its removal when the
  // status is set.
  return authQueue().sync([] {
    return gAuth.flags | (gAuth.allowed ? uint64_t(kQBServerConnectionStatusHasAllowedBlockMask) : 0);
  });
}

void _QBSetDefaultDWQConnection(dwq_connection_t connection) {
  authQueue().sync([&] {
    if (connection) {
      dwq_retain(connection);
      dwq_connection_set_event_handler(connection, [](dwq_object_t) {});
      dwq_connection_resume(connection);
    }
    dwq_release(std::exchange(gAuth.overrideConnection, connection));
  });
}

// A checked cast that adds a reference: anything but a dictionary gives null, and the caller
// releases the result.
KRDictionaryRef KRTypeCopyAsDictionary(KRTypeRef object) {
  if (!object || KRGetTypeID(object) != KRDictionaryGetTypeID()) return nullptr;
  return static_cast<KRDictionaryRef>(KRRetain(object));
}

// A port is a file descriptor here, and a further right to it is a duplicate that the caller
// closes. The duplicate is closed on exec, so it does not leak into programs this process starts.
// On failure the result is -1.
int addSendRight(int port) {
  const int right = port >= 0 ? ::fcntl(port, F_DUPFD_CLOEXEC, 0) : -1;
  if (right < 0) {
    // A negative port never reaches fcntl, so errno would hold something unrelated; EBADF is given
    // instead. The value is saved before logging, which may change errno.
    const int error = port >= 0 ? errno : EBADF;
    QB_LOG_DEFAULT(rqeLog(), "Error #%d %s attempting to add send right to port %{public}s.", error, std::strerror(error),
                   std::to_string(port).c_str());
  }
  return right;
}

namespace Quaybell::Session {

void noteSessionDaemonRestarted() {
  std::lock_guard<std::mutex> guard(gConnectionLock);
  // Lets the next request connect at once instead of waiting out the second after the loss.
  gRestartAnnounced = true;
}

// Brings the connection and authorization state back to that of a fresh process, including the
// otherwise permanent gFinallyForgotten. A shutdown probe set by a test stays in place and has to
// be cleared separately.
void resetConnectionStateForTesting() {
  dwq_connection_t forgotten;
  {
    std::lock_guard<std::mutex> guard(gConnectionLock);
    forgotten = std::exchange(gShared, nullptr);
    gSuppressConnectionErrors = false;
    gEverMade = false;
    gFinallyForgotten = false;
    gInvalidAt = 0;
    gRestartAnnounced = false;
    gGreeted = nullptr;
  }
  if (forgotten) {
    dwq_connection_cancel(forgotten);
    dwq_release(forgotten);
  }
  // Entered only after gConnectionLock is released, since work on this queue takes that lock.
  authQueue().sync([] {
    gAuth.flags = 0;
    gAuth.allowed = nullptr;
    gAuth.statusHasBeenSet = false;
    dwq_release(std::exchange(gAuth.overrideConnection, nullptr));
  });
}

// An empty function brings back the default answer of "not shutting down". A probe returning no
// value stands for a failed query, and a nonzero one for a shutdown.
void setShutdownProbeForTesting(std::function<std::optional<long>()> probe) {
  std::lock_guard<std::mutex> guard(gProbeLock);
  gShutdownProbe = std::move(probe);
}

}  // namespace Quaybell::Session
