// DWQConnection.h — connections: to named services, listeners, anonymous
// listeners and their endpoints; messages, replies and the peer's identity.
//
// Kinds of connection:
//   client of a named service  dwq_connection_create_mach_service(name, q, 0)
//       (or dwq_connection_create(name, q)). Connects when activated; when
//       the service goes away it delivers DWQ_ERROR_CONNECTION_INTERRUPTED
//       and the next message connects again.
//   listener of a named service  the same with
//       DWQ_CONNECTION_MACH_SERVICE_LISTENER. Its event handler receives a
//       new, inactive peer connection for each client; set the peer's
//       handler and resume it to hear its messages.
//   anonymous listener  dwq_connection_create(NULL, q). dwq_endpoint_create
//       gives endpoints, values that can travel in messages; every
//       dwq_connection_create_from_endpoint (in any process holding the
//       endpoint) makes one more peer connection on the listener.
// With DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED the name is the system
// instance's (DWQServiceFolder.h); dwq_connection_set_target_uid selects
// another user's instance instead of the caller's.
//
// Life cycle. A connection is created inactive: set its handler (and target
// queue), then activate (or resume) it. Messages sent before activation are
// sent on activation. Each connection has its own serial queue targeting the
// given queue (a null Queue: the default global queue), so its events —
// messages, new peers, errors — are handled one at a time and in order.
// suspend/resume nest; resuming more often than suspending is a programming
// error (abort). An activated connection stays alive until it is cancelled
// or becomes invalid, whatever references remain; cancel() delivers
// DWQ_ERROR_CONNECTION_INVALID as the last event (dropping messages not yet
// handled), after which the handler is released. Errors: see DWQErrors.h.
//
// Messages are dictionaries. A reply made with dwq_dictionary_create_reply
// and sent on the connection the request came from goes to the request's
// reply handler. A reply handler (DWQReplyHandler.h) runs exactly once on
// its queue, with the reply or with the error that ended the wait (also when
// the message could not be encoded: an error object saying why). A
// synchronous send blocks its caller until then; it must not be called from
// the handler of a message that the reply depends on.
//
// Identity: the process ID, user, group and audit token of the peer come
// from the kernel (SO_PEERCRED and a pidfd, or, on an anonymous connection,
// the credentials the kernel attaches to the first bytes the other side
// writes, its hello); nothing a peer sends can change them, and bytes that
// another process writes close the connection. They are 0 until known
// (before a client has connected; before an endpoint client has the
// listener's hello). The peer is also bound to the program it ran then
// (DWQEntitlements.h).
//
// Limits: what a peer can make this process hold is bounded, and a peer
// that does not read what it is sent is dropped (DWQLimits.h).
//
// All functions may be called from any thread.
#pragma once

#include "DWQ/DWQBase.h"
#include "DWQ/DWQReplyHandler.h"
#include "Dispatch/Queue.h"
#include "System/AuditToken.h"

#include <functional>
#include <sys/types.h>

// The event handler of a connection: messages, errors, and (on a listener)
// new peer connections, all borrowed for the call.
typedef std::function<void(dwq_object_t event)> dwq_handler_t;

#define DWQ_CONNECTION_MACH_SERVICE_LISTENER (1ull << 0)
#define DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED (1ull << 1)

typedef void (*dwq_finalizer_t)(void* context);

KR_EXTERN_C_BEGIN

// A client of the named service `name`, or, for a NULL name, an anonymous
// listener.
KR_EXPORT dwq_connection_t dwq_connection_create(const char* name, dispatch::Queue queue);
// A client or (with the listener flag) a listener of the named service.
// NULL for a NULL name; a name that cannot be a service makes a connection
// that becomes invalid when activated.
KR_EXPORT dwq_connection_t dwq_connection_create_mach_service(const char* name, dispatch::Queue queue,
                                                              uint64_t flags);
// A connection to the anonymous listener of `endpoint`; NULL when the value
// is not an endpoint.
KR_EXPORT dwq_connection_t dwq_connection_create_from_endpoint(dwq_endpoint_t endpoint);
// An endpoint of an anonymous listener; NULL for any other connection or a
// cancelled one.
KR_EXPORT dwq_endpoint_t dwq_endpoint_create(dwq_connection_t listener);

// Before activation only.
KR_EXPORT void dwq_connection_set_target_queue(dwq_connection_t connection, dispatch::Queue queue);
KR_EXPORT void dwq_connection_set_target_uid(dwq_connection_t connection, uid_t uid);
KR_EXPORT void dwq_connection_set_event_handler(dwq_connection_t connection, dwq_handler_t handler);

KR_EXPORT void dwq_connection_activate(dwq_connection_t connection);
KR_EXPORT void dwq_connection_resume(dwq_connection_t connection);
KR_EXPORT void dwq_connection_suspend(dwq_connection_t connection);
KR_EXPORT void dwq_connection_cancel(dwq_connection_t connection);

KR_EXPORT void dwq_connection_send_message(dwq_connection_t connection, dwq_object_t message);
// The handler runs on `replyQueue` (a null Queue: the connection's target
// queue).
KR_EXPORT void dwq_connection_send_message_with_reply(dwq_connection_t connection, dwq_object_t message,
                                                      dispatch::Queue replyQueue, dwq_reply_handler_t handler);
// The reply or error object (+1; release it).
KR_EXPORT dwq_object_t dwq_connection_send_message_with_reply_sync(dwq_connection_t connection,
                                                                   dwq_object_t message);
// The same, waiting at most `nanoseconds`: NULL when no reply or error came
// within that time (a reply that comes later is dropped).
KR_EXPORT dwq_object_t dwq_connection_send_message_with_reply_sync_within(dwq_connection_t connection,
                                                                          dwq_object_t message, uint64_t nanoseconds);

// The three sends again, each going out only while the connection's
// interruption count (below) is still `interruptions`: a client that must
// speak first to each new instance of its service reads the count, speaks
// first when it moved since it last did, and sends at the count it read. A
// message whose count has moved is not sent, and its reply is
// DWQ_ERROR_CONNECTION_INTERRUPTED.
KR_EXPORT void dwq_connection_send_message_at_interruption(dwq_connection_t connection, dwq_object_t message,
                                                           uint64_t interruptions);
KR_EXPORT void dwq_connection_send_message_with_reply_at_interruption(dwq_connection_t connection,
                                                                      dwq_object_t message, uint64_t interruptions,
                                                                      dispatch::Queue replyQueue,
                                                                      dwq_reply_handler_t handler);
KR_EXPORT dwq_object_t dwq_connection_send_message_with_reply_sync_at_interruption(dwq_connection_t connection,
                                                                                   dwq_object_t message,
                                                                                   uint64_t interruptions);

// A new reply (+1) to a received message whose sender waits for one; NULL
// otherwise.
KR_EXPORT dwq_object_t dwq_dictionary_create_reply(dwq_object_t original);
// The connection a received message (or reply) came from, borrowed; NULL for
// a message made in this process.
KR_EXPORT dwq_connection_t dwq_dictionary_get_remote_connection(dwq_object_t message);

KR_EXPORT pid_t dwq_connection_get_pid(dwq_connection_t connection);
KR_EXPORT uid_t dwq_connection_get_euid(dwq_connection_t connection);
KR_EXPORT gid_t dwq_connection_get_egid(dwq_connection_t connection);
KR_EXPORT uint32_t dwq_connection_get_asid(dwq_connection_t connection);
// All zeros when the peer is not known, or its token could not be read.
KR_EXPORT void dwq_connection_get_audit_token(dwq_connection_t connection, audit_token_t* token);

// The service name; NULL for anonymous connections.
KR_EXPORT const char* dwq_connection_get_name(dwq_connection_t connection);
// Why the connection became invalid (free() it); NULL while it is valid.
KR_EXPORT char* dwq_connection_copy_invalidation_reason(dwq_connection_t connection);
// A named service's client: how often its service has gone away so far. The
// count moves when the connection learns of it, before it delivers
// DWQ_ERROR_CONNECTION_INTERRUPTED and before any message can connect again,
// so a client that must speak first to each new instance of its service
// compares the count with the one it last spoke first at, and sends at that
// count (the _at_interruption sends above).
// 0 for other connections.
KR_EXPORT uint64_t dwq_connection_get_interruption_count(dwq_connection_t connection);

KR_EXPORT void dwq_connection_set_context(dwq_connection_t connection, void* context);
KR_EXPORT void* dwq_connection_get_context(dwq_connection_t connection);
// Called with the context when the connection is destroyed, on its queue.
KR_EXPORT void dwq_connection_set_finalizer_f(dwq_connection_t connection, dwq_finalizer_t finalizer);

// Announces that this process is about to end (a daemon calls it on
// SIGTERM): every active connection's handler receives
// DWQ_ERROR_TERMINATION_IMMINENT once, and so does every connection
// activated afterwards. Messages keep flowing.
KR_EXPORT void dwq_set_termination_imminent(void);

KR_EXTERN_C_END
