// QBDServiceConnection.h — a client's connection to one of the daemon's
// services in a session: the service's name for its connection type, the
// system instance for the system session, another user's daemon when the
// domain targets one.
//
// - makeServiceConnection makes a resumed connection with the service's
//   remote interface, configured as the connection cache configures it
//   (QBMapDBDomain.h), but not cached: the caller's to keep and to
//   invalidate; null when the service has no name or cannot be reached.
// - ServiceConnection is a client object's entry of the process-wide
//   connection cache for its service class and domain: made on first use and
//   kept; a connection found invalid is dropped (and invalidated), and the
//   next use makes a new one. Its members may be called from any thread.
//   call() is the synchronous request with a time limit that the clients of
//   the daemon's services make; callWithRetries() is the one send with
//   retries of every client.
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"
#include "QBMapDBDomain.h"
#include "Quaybell/base/QBSessionKey.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace Quaybell::Database {

kr::Ref<RZDWQConnection> makeServiceConnection(uint32_t connectionType, QBSessionKey key, bool targetsOtherUser,
                                               const RZDWQInterface* remoteInterface);

// The domain a client object of a session targets: the system session's,
// another user's when it targets one, else the current user's.
kr::Ref<_QBDServiceDomain> serviceDomainForSession(QBSessionKey key, bool targetsOtherUser);

class ServiceConnection {
 public:
  using InterfaceMaker = kr::Ref<RZDWQInterface> (*)();
  ServiceConnection(const QBDServiceClass& serviceClass, kr::Ref<_QBDServiceDomain> domain) noexcept
      : class_(serviceClass), domain_(std::move(domain)) {}
  ServiceConnection(uint32_t connectionType, QBSessionKey key, bool targetsOtherUser, InterfaceMaker interface)
      : ServiceConnection(QBDServiceClass{"", static_cast<uint16_t>(connectionType), false, interface},
                          serviceDomainForSession(key, targetsOtherUser)) {}
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // The cached connection, made on first use; null when none can be made.
  kr::Ref<RZDWQConnection> get();
  // Forgets and invalidates the cached connection when it is `used` (any
  // cached connection for null).
  void drop(const RZDWQConnection* used);

  // Calls `selector` through a synchronous proxy that waits at most `limit`:
  // the reply's arguments, or none with the error (no connection, the
  // proxy's error). A connection found invalid is dropped. Remote objects
  // in the reply may be used and may fail after the call has returned:
  // their failures never reach the caller's frame.
  std::optional<RZDWQArguments> call(std::string_view selector, RZDWQArguments arguments,
                                     std::chrono::nanoseconds limit, kr::Ref<const RZError>* error);

  // Reads a reply and answers its error, or none.
  using ReplyReader = std::function<kr::Ref<const RZError>(const RZDWQArguments& reply)>;
  // call(), again while the connection is interrupted
  // (retryForConnectionInterrupted): none when `onReply` finds no error in
  // the reply, else the reply's error or the last call's. When asked,
  // `outConnectionFailed` tells whether the last call got no reply.
  kr::Ref<const RZError> callWithRetries(std::string_view selector, const RZDWQArguments& arguments,
                                         std::chrono::nanoseconds limit, const ReplyReader& onReply,
                                         bool* outConnectionFailed = nullptr);

 private:
  const QBDServiceClass class_;
  const kr::Ref<_QBDServiceDomain> domain_;
};

}  // namespace Quaybell::Database
