// QBClientToServerConnection.h — the process's one connection to the session
// daemon quaybelld, and the requests sent over it.
//
// Every request of the session subsystem goes through a
// QBClientToServerConnection made on the stack for one or a few requests:
//
//   QBClientToServerConnection server(session);
//   if (!server.connection) return -13056;  // no daemon: each caller picks its code
//   kr::Ref<dwq::Value> reply = adoptReply(server.sendWithReply(createQBMessage(520, "asn", ...)));
//
// The object holds a reference to the shared connection, which is made the
// first time a process that may connect asks, and greeted (command 100)
// whenever it was made or interrupted since the last greeting whose version
// matched. Every send stamps the message's "session" with the object's
// normalized session.
//
// The shared connection is forgotten when it turns invalid (the daemon cannot
// be reached or broke the protocol), when the handshake's reply is "the
// process is ending", and when the status flags prohibit connections. After
// an invalid connection the next request makes a new one, at most once a
// second, or at once after the daemon announced its restart
// (noteSessionDaemonRestarted); the other two are final.
#pragma once

#include "DWQ/DWQBase.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBSessionASN.h"
#include "System/AuditToken.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Status flag bits of _QBSetApplicationQuaybellServerConnectionStatus.
enum : uint64_t {
  kQBServerConnectionStatusDoNotConnectToServerMask = 0x1,
  kQBServerConnectionStatusReleaseNotificationsMask = 0x4,
  kQBServerConnectionStatusHasAllowedBlockMask = 0x20000000,
  kQBServerConnectionStatusAbortOnRefusedConnectionMask = 0x40000000,
  kQBServerConnectionStatusProhibitFutureConnectionsBecauseSystemIsShuttingDownMask = 0x80000000,
};

// Session-client status codes (the others are named in QBErrors.h).
enum : int32_t {
  kQBSessionNoReplyErr = kQBProcessNotFoundErr,
};

using QBConnectionAllowedBlock = std::function<bool(KRDictionaryRef options)>;

class QBClientToServerConnection {
 public:
  // `options` goes to the allowed-block; the library passes null.
  explicit QBClientToServerConnection(QBSessionID session, KRDictionaryRef options = nullptr);
  ~QBClientToServerConnection();
  QBClientToServerConnection(const QBClientToServerConnection&) = delete;
  QBClientToServerConnection& operator=(const QBClientToServerConnection&) = delete;

  // The reply (+1), an error object included, or null without a connection.
  // A dictionary reply's "crashstring" goes into the crash annotation.
  dwq_object_t sendWithReply(dwq_object_t message);
  // Without a reply; nothing when either is null.
  void send(dwq_object_t message);
  // The reply goes to `replyBlock` on the object's own serial queue "qbReplyQ";
  // false when either is null.
  bool send(dwq_object_t message, std::function<void(dwq_object_t reply)> replyBlock);
  // The daemon's audit token; false without a connection.
  bool getServerAuditToken(audit_token_t* token);

  // The shared connection (+1), set up and greeted as needed, or null.
  static dwq_connection_t setupServerConnection(QBSessionID session, KRDictionaryRef options);

  QBSessionID session;
  dwq_connection_t connection = nullptr;  // retained; null: no daemon to talk to

 private:
  // Stamps the session on `message`, greeting a new daemon first; the
  // interruption count the message may go out at.
  uint64_t stamp(dwq_object_t message) const;
  dispatch::Queue replyQueue_;
};

// A new request dictionary (+1) with "command" set, and the forms with one
// or two entries set before it (values are retained, may be null).
dwq_object_t createQBMessage(uint64_t command);
dwq_object_t createQBMessage(uint64_t command, const char* key, dwq_object_t value);
dwq_object_t createQBMessage(uint64_t command, const char* key1, dwq_object_t value1, const char* key2,
                             dwq_object_t value2);

// Sends the message (and releases it); the value under key of a successful
// reply as a Kelvane object of the type (+1), else null.
KRTypeRef sendAndCopyReplyValue(QBClientToServerConnection& server, dwq_object_t message, const char* key,
                                KRTypeID type);

// Whether the process may talk to the daemon; with `checkConnection`, also
// whether a connection for `session` can be had now.
bool IsQBServerConnected(QBSessionID session, bool checkConnection);
bool clientIsAllowedToConnect(KRDictionaryRef options);

// The object when it is a dictionary (+1), else null.
KRDictionaryRef KRTypeCopyAsDictionary(KRTypeRef object);

// A new descriptor for the same port, for a message to carry away while the
// caller keeps its own (close it after the send); -1 on failure, logged.
int addSendRight(int port);

// Debug text of any DWQ value (logs only).
std::string dwqAsString(dwq_object_t object);

// Adds a line to the crash-report annotation (newest first), or clears it for
// a null or empty format; an annotation is cleared 5 seconds after its last
// addition.
void _RQESetFaultscribeAdditionalInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

QB_EXTERN_C_BEGIN
QB_EXPORT void _QBSetApplicationQuaybellServerConnectionStatus(uint64_t flags, QBConnectionAllowedBlock allowedBlock);
QB_EXPORT uint64_t _QBGetApplicationQuaybellServerConnectionStatusFlags(void);
QB_EXPORT void _QBSetDefaultDWQConnection(dwq_connection_t connection);
QB_EXTERN_C_END

namespace Quaybell::Session {

// The daemon announced that it has started again: the next request may make
// the shared connection at once.
void noteSessionDaemonRestarted();

// The current crash annotation text.
std::string currentCrashAnnotation();

// Tests: forget every piece of process-wide connection state, as in a new
// process; and the probe of the machine's shutdown (nullopt: not known).
void resetConnectionStateForTesting();
void setShutdownProbeForTesting(std::function<std::optional<long>()> probe);
// Tests: the clearing delay of the crash annotation.
void setCrashAnnotationLifetimeForTesting(double seconds);

}  // namespace Quaybell::Session
