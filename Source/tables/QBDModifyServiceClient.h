// QBDModifyServiceClient.h — the client's side of the modify service
// "modifydb": one ModifyClient per session key, holding the connection to
// that session's daemon, through which a client of the daemon asks it to
// register and remove containers.
//
// - A ModifyClient is made on first use and never freed; all of them live in
//   one map (keyed by the session key's word). Every member may be called
//   from any thread.
// - The connection is made on first use and kept; a connection that turned
//   invalid is dropped, and the next request makes a new one.
// - A synchronous registration waits at most kReplyLimit for the daemon's
//   reply (the daemon records the container in a write, which may queue
//   behind others); an asynchronous one runs its completion on the
//   connection's queue. Either way the completion runs exactly once: with the
//   reply, or with the connection's error.
// - The client installs the daemon-services entries the tables call
//   (_QBDModifyService_registerContainerURL, _QBDModifyService_removeContainer)
//   when the library installs its bodies; they ask the default domain's daemon.
#pragma once

#include <chrono>

#include "database/QBMapDBDomain.h"
#include "database/QBDServiceConnection.h"
#include "tables/QBDaemonServices.h"

namespace Quaybell::ModifyDB {

inline constexpr std::chrono::milliseconds kReplyLimit = std::chrono::seconds(30);

class ModifyClient {
 public:
  // The client of the domain's session (NULL: the default domain).
  static ModifyClient& forDomain(const _QBDServiceDomain* domain);

  // Asks the daemon for the container of the URL's volume.
  void registerContainerURL(KRURLRef url, bool synchronous, DaemonServices::RegistrationCompletion completion);
  // Asks the daemon to remove the container if it finds it gone; no reply.
  void removeContainer(QBContainerID unit);

  // Forgets the cached connection (the next request makes a new one).
  void dropConnection() { connection_.drop(nullptr); }
  // The cached connection, for the requests that subsystems above add.
  Database::ServiceConnection& serviceConnection() noexcept { return connection_; }

  // The cached connection, for the requests that subsystems above the tables
  // add to the service (null when none can be made); drop(used) forgets it
  // when it turned invalid.
  kr::Ref<RZDWQConnection> connection() { return connection_.get(); }
  void drop(const RZDWQConnection* used) { connection_.drop(used); }

  ModifyClient(const ModifyClient&) = delete;
  ModifyClient& operator=(const ModifyClient&) = delete;

 private:
  friend struct ModifyClientMaker;
  ModifyClient(QBSessionKey key, bool targetsOtherUser) noexcept;

  Database::ServiceConnection connection_;
};

}  // namespace Quaybell::ModifyDB
