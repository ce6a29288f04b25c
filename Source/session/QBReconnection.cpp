// QBReconnection.cpp — what brings a client's session state back after the
// session daemon restarted: every client hears the daemon's session
// notification and checks in and subscribes again; the session's
// reconnection helper keeps the daemon's saved session information and hands
// it back to the new daemon (commands 98, 598, 599).
//
// The helper's requests go out on a serial queue of their own rather than on
// the main queue, so that a helper whose main thread does not drain its main
// queue still registers and hands the information back.
#include "session/QBReconnection.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "DWQ/DWQValues.h"
#include "Dispatch/Once.h"
#include "Notify/Notify.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "base/QBLogging.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBEventRouting.h"
#include "session/QBSessionASNInternal.h"
#include "session/QBSessionNeighbours.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace Quaybell::Session {

namespace {

// All three commands go to the daemon on the session caller. 98 is sent without waiting for a
// reply; 598 and 599 wait for one and carry "conn", and 599 also carries the saved information as
// "blob".
constexpr uint64_t kCommandWakeDaemon = 98;
constexpr uint64_t kCommandRegisterHelper = 598;
constexpr uint64_t kCommandHandBack = 599;
constexpr uint32_t kRootSessionAttribute = 0x1;
// Only a process registered as helper listens for this name; the restart that every client reacts
// to is announced under sessionNotificationName().
constexpr const char* kStartupName = "com.orvane.stratabase.quaybell.startup";

// Allocated once and never deleted, so work still running while the process exits does not find a
// destroyed queue.
const dispatch::Queue& reconnectionQueue() {
  static const auto* queue = new dispatch::Queue(dispatch::Queue::serial("qbreconnection"));
  return *queue;
}
const dispatch::Queue& helperRequestQueue() {
  static const auto* queue = new dispatch::Queue(dispatch::Queue::serial("qbreconnection.requests"));
  return *queue;
}

// The saved session information (a copy of the daemon's last message), on
// reconnectionQueue().
dwq_object_t& savedInformation() {
  static dwq_object_t saved = nullptr;
  return saved;
}

// Takes its own copy, so the caller keeps ownership of its argument; null clears what is saved.
// Must not be called from a block already on reconnectionQueue(), because a sync onto the serial
// queue one is running on deadlocks.
void setSavedSessionInfo(dwq_object_t information) {
  dwq_object_t copy = information ? dwq_copy(information) : nullptr;
  reconnectionQueue().sync([&] {
    dwq_release(savedInformation());
    savedInformation() = copy;
  });
}
// The retain happens on the queue, so a concurrent setSavedSessionInfo() cannot release the object
// between the read and the retain. The caller releases the result, which is null when nothing is
// saved.
dwq_object_t copySavedSessionInfo() {
  return reconnectionQueue().sync([] { return dwq_retain(savedInformation()); });
}
bool haveSavedSessionInfo() {
  return reconnectionQueue().sync([] { return savedInformation() != nullptr; });
}

void handleSessionInformationMessage(dwq_connection_t peer, dwq_object_t message);

// The reconnection listener, made on first use.
dwq_connection_t createListeningConnection() {
  static std::mutex lock;  // guards listener; the listening connection is made and set up under it
  static dwq_connection_t listener = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  // One listener serves the whole process, so registering and handing back both pass endpoints of
  // the same connection.
  if (listener) return listener;
  listener = dwq_connection_create(nullptr, dispatch::globalQueue(dispatch::QoS::Default));
  dwq_connection_set_event_handler(listener, [](dwq_object_t event) {
    char* text = dwq_copy_description(event);
    if (dwq_get_type(event) == DWQ_TYPE_CONNECTION) {
      // Keeps the peer alive after this event returns, since its handler uses it; the release in
      // handleSessionInformationMessage() balances this.
      dwq_connection_t peer = dwq_retain(event);
      QB_LOG_DEFAULT(rqeLog(), "RECONNECT: -- Got connection to receive sSavedSessionConnectionInfo on, conn=%{public}s",
                     text);
      // The handler is set before the resume, so no message can arrive without one.
      dwq_connection_set_event_handler(peer, [peer](dwq_object_t m) { handleSessionInformationMessage(peer, m); });
      dwq_connection_resume(peer);
    } else {
      QB_LOG_DEFAULT(rqeLog(),
                     "RECONNECT: --- Unexpected result on listener connection %{public}s so the server likely crashed; "
                     "we'll get asked to start up the connection soon.",
                     text);
    }
    std::free(text);
  });
  dwq_connection_activate(listener);
  return listener;
}

// Anything but a dictionary means the connection has ended. Among dictionaries "cancel" is tested
// before "suspend", so a message with both set true takes the cancel path; one with neither true
// is taken as new session information.
void handleSessionInformationMessage(dwq_connection_t peer, dwq_object_t message) {
  QB_LOG_DEBUG(rqeLog(), "RECONNECT: handleSessionInformationMessage");
  if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) {
    char* peerText = dwq_copy_description(peer);
    char* text = dwq_copy_description(message);
    QB_LOG_DEFAULT(rqeLog(),
                   "RECONNECT: -- ASSUMING THE SERVER CRASHED: Releasing the connection we receive sessionInfo on, "
                   "conn=%{public}s m=%{public}s",
                   peerText, text);
    std::free(peerText);
    std::free(text);
    dwq_connection_cancel(peer);
    dwq_release(peer);  // the listener's reference; the handler goes with this last event
    // Both "cancel" and "suspend" clear the saved information, so finding some here means the
    // daemon went away while it still relied on this helper.
    if (haveSavedSessionInfo()) {
      QB_LOG_DEFAULT(rqeLog(),
                     "RECONNECT: -- WE HAVE SAVED SESSION INFO, and were not suspended or cancelled, so sending a request "
                     "to restart the server.");
      // Queued rather than sent inline, so the connection's handler does not wait behind a
      // registration request that is blocking for its reply.
      helperRequestQueue().async([] {
        QBClientToServerConnection server(kQBSessionCaller);
        dwq_object_t wake = createQBMessage(kCommandWakeDaemon);
        server.send(wake);
        dwq_release(wake);
      });
    }
    return;
  }
  if (dwq_dictionary_get_bool(message, "cancel")) {
    QB_LOG_DEFAULT(rqeLog(),
                   "RECONNECT: -- Received cancel = true from server, so stopping the tracking of reconnection info for "
                   "this process and session.");
    // Cleared before the connection is cancelled, so that a later non-dictionary event on this
    // peer finds nothing saved and sends no wake request.
    setSavedSessionInfo(nullptr);
    dwq_connection_cancel(peer);
    return;
  }
  if (dwq_dictionary_get_bool(message, "suspend")) {
    QB_LOG_DEFAULT(rqeLog(),
                   "RECONNECT: -- Got 'suspend' from server on our reconnection client, so releasing the saved session "
                   "info we have.");
    // Unlike cancel, this leaves the connection open, so a later information message on it is
    // saved again.
    setSavedSessionInfo(nullptr);
    return;
  }
  QB_LOG_DEBUG(rqeLog(), "RECONNECT: -- Setting info to ...");
  // The whole message replaces the earlier one; nothing is merged.
  setSavedSessionInfo(message);
}

// A request of the helper with "conn" = an endpoint of its listener; whether
// the daemon answered "success".
bool sendWithListener(dwq_object_t message) {
  QBClientToServerConnection server(kQBSessionCaller);
  // Without a connection the message is left unchanged and counts as refused. The caller owns the
  // message in either case.
  if (!server.connection) return false;
  if (dwq_endpoint_t endpoint = dwq_endpoint_create(createListeningConnection())) {
    dwq_dictionary_set_value(message, "conn", endpoint);
    dwq_release(endpoint);
  }
  dwq_object_t reply = server.sendWithReply(message);
  // The type is checked first, because a failed request may be answered with something other than
  // a dictionary.
  const bool success = dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success");
  dwq_release(reply);
  return success;
}

bool sendSessionInformationToServer() {
  QB_LOG_DEFAULT(rqeLog(),
                 "RECONNECT: system listener, received com.orvane.stratabase.quaybell.startup notification so initiating "
                 "reconnection process. %s",
                 "bool sendSessionInformationToServer()");
  dwq_object_t saved = copySavedSessionInfo();
  // Nothing is saved before the first information message or after a cancel or suspend, and then
  // no request is sent.
  if (!saved) return false;
  char* text = dwq_copy_description(saved);
  QB_LOG_DEFAULT(rqeLog(), "RECONNECT: Sending back reconnection info, %{public}s to server.", text);
  std::free(text);
  // The saved copy stays in place, so a second restart before any new message hands back the same
  // information.
  dwq_object_t message = createQBMessage(kCommandHandBack, "blob", saved);
  dwq_release(saved);
  const bool success = sendWithListener(message);
  dwq_release(message);
  if (success) QB_LOG_DEFAULT(rqeLog(), "RECONNECT: Successfully sent information about ASN->pid mapping back to quaybelld.");
  return success;
}

void sessionDaemonRestarted() {
  QB_LOG_DEFAULT(rqeLog(),
                 "%{public}s, received com.orvane.stratabase.quaybell.session notification so sending our information "
                 "and notifications back to quaybelld.",
                 "void sessionDaemonRestarted()");
  // The order matters: cached pages are dropped and the restart noted before the check-in, and the
  // subscriptions are renewed only after it.
  _QBSharedMemoryInvalidateCachedSharedMemoryPages(kQBSessionAll);
  noteSessionDaemonRestarted();
  _QBReCheckinApplication();
  _QBReRegisterNotifications();
  reRegisterEventListener();
}

}  // namespace

std::string sessionNotificationName() {
  // Only the lowest bit is tested: attributes 0x5 give the ".root" name, while 0x4 with session
  // 257 gives a name ending in ".257".
  if (GetOurQBSessionAttributeBits() & kRootSessionAttribute) return "com.orvane.stratabase.quaybell.session.root";
  // The fixed part is 39 characters and a 32-bit int takes at most 11, so with the terminator 51
  // bytes are enough.
  char name[64];
  std::snprintf(name, sizeof name, "com.orvane.stratabase.quaybell.session.%d", int(GetOurQBSessionID()));
  return name;
}

bool haveSavedSessionInformationForTesting() { return haveSavedSessionInfo(); }
void forgetSavedSessionInformationForTesting() { setSavedSessionInfo(nullptr); }

std::atomic<bool>& helperRefusedForTesting() {
  static std::atomic<bool> refused{false};
  return refused;
}

// Affects later registration calls only; a request already queued still goes out.
void refuseToBeReconnectionHelperForTesting(bool refuse) { helperRefusedForTesting().store(refuse); }

}  // namespace Quaybell::Session

using namespace Quaybell::Session;

void _QBSetUpClientSideReconnectionServices() {
  static dispatch::OnceFlag once;
  dispatch::once(once, [] {
    // Computed once, so the process keeps listening under the name that fitted its session at the
    // first call.
    const std::string name = sessionNotificationName();
    QB_LOG_DEFAULT(Quaybell::rqeLog(), "Registering for notification %s on default queue, to re-boostrap client connection.",
                   name.c_str());
    int token = 0;
    (void)notify_register_dispatch(name.c_str(), &token, dispatch::globalQueue(dispatch::QoS::Default),
                                   [](int) { sessionDaemonRestarted(); });
  });
}

// Returns true even if the helper registration is refused or fails later, since that request runs
// asynchronously.
bool _QBClientSideReconnectionPhase1(bool registerAsHelper) {
  if (registerAsHelper) _QBClientSideRegisterAsReconnectionHelper(1);
  _QBSetUpClientSideReconnectionServices();
  return true;
}

void _QBClientSideRegisterAsReconnectionHelper(uint64_t flags) {
  // Relaxed order is enough, as no other data is published through this flag.
  if (helperRefusedForTesting().load(std::memory_order_relaxed)) return;
  static dispatch::OnceFlag once;
  dispatch::once(once, [flags] {
    // The first call's flags decide for the life of the process: after a first call with 0, later
    // calls do not add the startup notification.
    if (!flags) return;
    int token = 0;
    (void)notify_register_dispatch(kStartupName, &token, dispatch::globalQueue(dispatch::QoS::Default),
                                   [](int) { (void)sendSessionInformationToServer(); });
  });
  // Outside the once block, so each accepted call sends a registration; the outcome is only logged
  // on success.
  helperRequestQueue().async([] {
    dwq_object_t message = createQBMessage(kCommandRegisterHelper);
    if (sendWithListener(message))
      QB_LOG_DEFAULT(Quaybell::rqeLog(), "RECONNECT: Successfully registered to receive the reconnection information from quaybelld.");
    dwq_release(message);
  });
}
