// The C interface of connections (DWQConnection.h) over the connection
// objects (Connection.h).
#include "DWQ/DWQConnection.h"

#include "Connection.h"
#include "DWQ/DWQErrors.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <cstring>
#include <sys/socket.h>

using namespace dwq;

namespace {
// Turns C calls on an opaque connection handle into calls on the Connection behind it: creating
// one in a given role, setting it up, sending messages and reading facts about it. Where
// connectionOf yields null, the setters do nothing and the getters return 0, null or a zeroed
// token. Sends differ in what receives the answer. A plain send passes no PendingReply, an
// asynchronous one passes a handler with its queue, and a synchronous one passes a SyncReply slot
// that sendAndWait then watches.
Connection* connectionOf(dwq_object_t object) { return valueAs<Connection>(object); }

// How long a synchronous caller looks for its reply before it sleeps.
constexpr int kSyncSpinMicroseconds = 3;
}  // namespace

dwq_connection_t dwq_connection_create(const char* name, dispatch::Queue queue) {
  // A name given here makes a client, not a listener: the flags are 0, so the listener bit is
  // clear and the role becomes NamedClient.
  if (name) return dwq_connection_create_mach_service(name, std::move(queue), 0);
  auto* listener = new Connection(Connection::Role::AnonymousListener, "", 0, std::move(queue));
  int pair[2];
  // Records keep one request apart from the next; the listener reads one
  // end and endpoints carry the other.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) listener->setRendezvous(pair[0], pair[1]);
  // The listener is returned even when socketpair fails; it then has no rendezvous set.
  return listener;
}

dwq_connection_t dwq_connection_create_mach_service(const char* name, dispatch::Queue queue, uint64_t flags) {
  // Unlike dwq_connection_create, which takes a null name to mean an anonymous listener, this call
  // makes no connection without a name.
  if (!name) return nullptr;
  // One bit decides the role, but the whole flags word still goes to the Connection.
  auto role = (flags & DWQ_CONNECTION_MACH_SERVICE_LISTENER) ? Connection::Role::NamedListener
                                                             : Connection::Role::NamedClient;
  return new Connection(role, name, flags, std::move(queue));
}

dwq_connection_t dwq_connection_create_from_endpoint(dwq_endpoint_t endpoint) {
  auto* e = valueAs<Endpoint>(endpoint);
  if (!e) return nullptr;
  // An endpoint brings no name and no queue, so the connection starts with an empty name and a
  // default-constructed queue. A caller that wants another queue sets it with
  // dwq_connection_set_target_queue.
  auto* connection = new Connection(Connection::Role::EndpointClient, "", 0, dispatch::Queue());
  // The connection gets a duplicate, so the endpoint keeps its own descriptor and can be used to
  // make further connections.
  connection->setEndpointDescriptor(duplicateDescriptor(e->fd()));
  return connection;
}

dwq_endpoint_t dwq_endpoint_create(dwq_connection_t listener) {
  auto* c = connectionOf(listener);
  // -1 stands in for a handle that is no connection, so the one test below covers both that case
  // and a connection that has no endpoint descriptor to give.
  int fd = c ? c->endpointDescriptor() : -1;
  return fd < 0 ? nullptr : new Endpoint(fd);
}

void dwq_connection_set_target_queue(dwq_connection_t connection, dispatch::Queue queue) {
  if (auto* c = connectionOf(connection)) c->setTargetQueue(std::move(queue));
}

void dwq_connection_set_target_uid(dwq_connection_t connection, uid_t uid) {
  if (auto* c = connectionOf(connection)) c->setTargetUID(uid);
}

void dwq_connection_set_event_handler(dwq_connection_t connection, dwq_handler_t handler) {
  if (auto* c = connectionOf(connection)) c->setEventHandler(std::move(handler));
}

void dwq_connection_activate(dwq_connection_t connection) {
  if (auto* c = connectionOf(connection)) c->activate();
}

void dwq_connection_resume(dwq_connection_t connection) {
  if (auto* c = connectionOf(connection)) c->resume();
}

void dwq_connection_suspend(dwq_connection_t connection) {
  if (auto* c = connectionOf(connection)) c->suspend();
}

void dwq_connection_cancel(dwq_connection_t connection) {
  if (auto* c = connectionOf(connection)) c->cancel();
}

void dwq_connection_send_message(dwq_connection_t connection, dwq_object_t message) {
  if (auto* c = connectionOf(connection)) c->send(message, std::nullopt);
}

void dwq_connection_send_message_at_interruption(dwq_connection_t connection, dwq_object_t message,
                                                 uint64_t interruptions) {
  if (auto* c = connectionOf(connection)) c->send(message, std::nullopt, interruptions);
}

namespace {

// Both asynchronous sends end here; they differ only in whether `interruptions` holds a count. The
// handler and its queue are moved into the PendingReply, so after the send this function has
// nothing left to keep alive.
void sendWithReplyHandler(dwq_connection_t connection, dwq_object_t message, std::optional<uint64_t> interruptions,
                          dispatch::Queue replyQueue, dwq_reply_handler_t handler) {
  PendingReply entry;
  entry.handler = std::move(handler);
  entry.queue = std::move(replyQueue);
  auto* c = connectionOf(connection);
  if (!c) {
    // The entry is completed with an error instead of being dropped, so a caller that counts on
    // its handler is not left without an outcome.
    entry.complete(DWQ_ERROR_CONNECTION_INVALID);
    return;
  }
  c->send(message, std::move(entry), interruptions);
}

}  // namespace

void dwq_connection_send_message_with_reply(dwq_connection_t connection, dwq_object_t message,
                                            dispatch::Queue replyQueue, dwq_reply_handler_t handler) {
  sendWithReplyHandler(connection, message, std::nullopt, std::move(replyQueue), std::move(handler));
}

void dwq_connection_send_message_with_reply_at_interruption(dwq_connection_t connection, dwq_object_t message,
                                                            uint64_t interruptions, dispatch::Queue replyQueue,
                                                            dwq_reply_handler_t handler) {
  sendWithReplyHandler(connection, message, interruptions, std::move(replyQueue), std::move(handler));
}

namespace {

// Sends `message` and waits for its reply, at most until `deadline` when one
// is given; null when it runs out.
dwq_object_t sendAndWait(dwq_connection_t connection, dwq_object_t message,
                         std::optional<std::chrono::steady_clock::time_point> deadline,
                         std::optional<uint64_t> interruptions = std::nullopt) {
  auto* c = connectionOf(connection);
  // The error object keeps this case apart from null, which tells the caller that the deadline
  // passed.
  if (!c) return DWQ_ERROR_CONNECTION_INVALID;
  // Shared between this call and the pending entry: if the caller gives up at its deadline, the
  // entry's share still keeps the slot valid for a reply that comes afterwards.
  auto slot = std::make_shared<SyncReply>();
  PendingReply entry;
  // A synchronous entry sets `sync` and leaves the handler and queue unset; the result is picked
  // up from the slot below.
  entry.sync = slot;
  c->send(message, std::move(entry), interruptions);
  // The caller reads its reply itself when it can: the thread that waits is
  // the one the reply wakes, with no hop through the loop thread.
  if (!slot->arrived()) {
    switch (c->readReply(*slot, deadline)) {
      case Channel::WaitResult::Done: return slot->result.leak();
      case Channel::WaitResult::TimedOut: return nullptr;  // a later reply is released with the slot
      // This caller is not the one reading the channel, so the reply must be put into the slot by
      // another thread; the loop below watches for that.
      case Channel::WaitResult::NotReading: break;
    }
  }
  // A reply that is already on its way is caught without a sleep; beyond a
  // few microseconds the caller blocks, since on a busy machine a spinning
  // caller takes the CPU from the very threads that would answer it.
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSyncSpinMicroseconds);
  // Tested once before the loop, so a reply that has already arrived skips both the spinning and
  // the clock.
  bool done = slot->arrived();
  for (unsigned i = 1; !done; ++i) {
    // The clock is read only when i is a multiple of 64, at 64, 128 and so on, so most passes cost
    // just one look at the slot. The spin can therefore run slightly past its limit.
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) {
      // From here the caller sleeps. True means the slot was filled in time, so the loop ends and
      // the result is taken below, just as after a successful spin.
      if (!slot->wait(deadline)) return nullptr;  // a later reply is released with the slot
      break;
    }
    done = slot->arrived();
  }
  // Ownership of the reply passes out of the slot to the caller, who must release it.
  return slot->result.leak();
}

}  // namespace

dwq_object_t dwq_connection_send_message_with_reply_sync(dwq_connection_t connection, dwq_object_t message) {
  return sendAndWait(connection, message, std::nullopt);
}

dwq_object_t dwq_connection_send_message_with_reply_sync_at_interruption(dwq_connection_t connection,
                                                                         dwq_object_t message, uint64_t interruptions) {
  return sendAndWait(connection, message, std::nullopt, interruptions);
}

dwq_object_t dwq_connection_send_message_with_reply_sync_within(dwq_connection_t connection, dwq_object_t message,
                                                                 uint64_t nanoseconds) {
  return sendAndWait(connection, message,
                     std::chrono::steady_clock::now() +
                         std::chrono::nanoseconds(int64_t(std::min<uint64_t>(nanoseconds, INT64_MAX))));
}

dwq_object_t dwq_dictionary_create_reply(dwq_object_t original) {
  if (!original || original->kind() != Kind::Dictionary) return nullptr;
  auto* request = static_cast<Dictionary*>(original);
  // A reply can be made only for a request that asked for one and still knows the connection it
  // came over; a message built locally, with no remote, gives null.
  if (!(request->messageFlags() & kMessageWantsReply) || !request->remote()) return nullptr;
  auto* reply = new Dictionary();
  // The reply takes over the request's message ID, which ties the two together: a request with ID
  // 7 gets a reply marked with ID 7 and flagged as a reply. Sending it remains the caller's task.
  reply->setOrigin(request->remote(), request->messageID(), kMessageIsReply);
  return reply;
}

dwq_connection_t dwq_dictionary_get_remote_connection(dwq_object_t message) {
  auto* d = valueAs<Dictionary>(message);
  return d ? d->remote() : nullptr;
}

pid_t dwq_connection_get_pid(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? c->identity().pid : 0;
}

uid_t dwq_connection_get_euid(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? c->identity().euid : 0;
}

gid_t dwq_connection_get_egid(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? c->identity().egid : 0;
}

uint32_t dwq_connection_get_asid(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? audit_token_to_asid(c->identity().token) : 0;
}

void dwq_connection_get_audit_token(dwq_connection_t connection, audit_token_t* token) {
  // A null destination is ignored. Otherwise the token is always written, so the caller never
  // reads leftover contents.
  if (!token) return;
  auto* c = connectionOf(connection);
  *token = c ? c->identity().token : audit_token_t{};
}

const char* dwq_connection_get_name(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  // An empty name is reported as null, so callers need only one test. No copy is made here, so the
  // caller must not free the result.
  return c && !c->name().empty() ? c->name().c_str() : nullptr;
}

char* dwq_connection_copy_invalidation_reason(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  if (!c) return nullptr;
  // Held in a local so that the characters stay alive until strdup has copied them.
  std::string reason = c->invalidationReason();
  // The copy belongs to the caller, who must free() it. Null means that there is no reason to
  // report, or that memory for the copy ran out.
  return reason.empty() ? nullptr : strdup(reason.c_str());
}

uint64_t dwq_connection_get_interruption_count(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? c->interruptions() : 0;
}

void dwq_connection_set_context(dwq_connection_t connection, void* context) {
  if (auto* c = connectionOf(connection)) c->setContext(context);
}

void* dwq_connection_get_context(dwq_connection_t connection) {
  auto* c = connectionOf(connection);
  return c ? c->context() : nullptr;
}

void dwq_connection_set_finalizer_f(dwq_connection_t connection, dwq_finalizer_t finalizer) {
  if (auto* c = connectionOf(connection)) c->setFinalizer(finalizer);
}

void dwq_set_termination_imminent(void) { Connection::terminationImminentForAll(); }
