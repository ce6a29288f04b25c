// QBMapDB.h — the daemon's read service "mapdb" and its blocking-fetch
// listener, as far as the database needs them: the interfaces both sides
// share, the daemon's side that answers with its store, and the client's
// fetch of that store.
//
// Wire form (remote objects, Ostrabase/RZDWQConnection.h):
//   read service (named service of connection type 0)
//     getServerStatusWithCompletionHandler:  reply (status word)
//     getServerStoreNonBlockingWithCompletionHandler:
//         reply (store, node, endpoint, manual rebuild, error): while the
//         daemon seeds no store and no node but the endpoint of the
//         blocking-fetch listener; otherwise the store and the URL of its
//         file, or an error.
//   blocking-fetch listener (anonymous)
//     getServerStoreBlockingWithCompletionHandler:  reply (store, node,
//         error), sent once seeding has ended.
// A store travels as the descriptor of a sealed memory file of its image
// (RZDWQFileDescriptor), which the client maps read-only; the node is a file
// URL. The client trusts nothing of it: the store library refuses a
// descriptor that is not sealed and bounds-checks every access.
//
// Threads: the service's handlers run on their connections' queues; the
// waiting blocking fetches are kept under their own lock and answered from
// the thread that ends the seeding. The client's fetch runs on the calling
// thread and blocks it (see _QBCopyServerStore).
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQFileDescriptor.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "QBMapDBDomain.h"
#include "Quaybell/database/QBMapDB.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quaybell::MapDB {

inline constexpr const char* kGetServerStatus = "getServerStatusWithCompletionHandler:";
inline constexpr const char* kGetServerStoreNonBlocking = "getServerStoreNonBlockingWithCompletionHandler:";
inline constexpr const char* kGetServerStoreBlocking = "getServerStoreBlockingWithCompletionHandler:";

// The interfaces, declared without handlers (a client's remote interfaces).
kr::Ref<RZDWQInterface> makeReadServiceInterface();
kr::Ref<RZDWQInterface> makeBlockingFetchInterface();

// A store as the daemon hands it out.
struct ServedStore {
  kr::Ref<const RZDWQFileDescriptor> store;
  kr::Ref<KRURLRef> node;
  kr::Ref<const RZError> error;
};
// The IPC form of a store and the URL of its file; an error when the store
// cannot be handed out.
ServedStore serveStore(VXStoreRef store, KRURLRef node);

// The daemon's side. What it serves comes from its Source: the session
// status word (seeding is bit 0x80, a manual rebuild 0x400) and the store as
// it stands. Every live service hears seedingDidEnd() through
// seedingStateChanged(), which the session calls when its seeding flag
// changes.
class ReadService : public std::enable_shared_from_this<ReadService> {
 public:
  struct Source {
    std::function<uint32_t()> status;
    std::function<ServedStore()> store;
  };

  // Listens on the read service's name (`privileged`: the system
  // instance's); null when no listener can be made.
  static std::shared_ptr<ReadService> start(const std::string& serviceName, Source source, bool privileged = false);
  // The daemon's read service: the status word of its session and its
  // database as the execution context gives it, on the service name of
  // connection type 0 (the system instance's for the system session).
  static std::shared_ptr<ReadService> startForDaemon();
  ~ReadService();

  // Stops listening; waiting blocking fetches get an error.
  void invalidate();
  // The number of blocking fetches waiting for seeding to end.
  size_t waitingCount() const;
  // Answers the waiting blocking fetches when the daemon no longer seeds.
  void seedingStateChanged();
  // Calls seedingStateChanged() on every live service of the process.
  static void seedingStateChangedEverywhere();

  // Wires a peer connection to the read service (used by start(); a daemon
  // that accepts its connections elsewhere calls it itself).
  void acceptReadServiceConnection(RZDWQConnection& connection);

 private:
  explicit ReadService(Source source) : source_(std::move(source)) {}
  void answerBlocking(RZDWQReply reply);
  kr::Ref<RZDWQInterface> makeServedReadInterface();

  Source source_;
  kr::Ref<RZDWQListener> listener_;
  kr::Ref<RZDWQListener> blockingListener_;
  kr::Ref<RZDWQInterface> readInterface_;
  kr::Ref<RZDWQInterface> blockingInterface_;
  mutable std::mutex waitingLock_;  // guards waiting_, peers_ and invalidated_; nothing nests inside
  std::vector<RZDWQReply> waiting_;
  std::vector<kr::Ref<RZDWQConnection>> peers_;  // the read service's live peer connections
  bool invalidated_ = false;
};

// The reply of one fetch as the client reads it.
struct FetchReply {
  kr::Ref<VXStoreRef> store;  // mapped read-only
  kr::Ref<KRURLRef> node;
  kr::Ref<const RZDWQListenerEndpoint> endpoint;
  bool manualRebuild = false;
  kr::Ref<const RZError> error;
  bool succeeded() const noexcept { return store && node; }
};
// Reads the decoded arguments of a non-blocking (withEndpoint) or blocking
// reply. A descriptor that does not hold a store becomes the store
// library's error.
FetchReply readFetchReply(const RZDWQArguments& arguments, bool withEndpoint);

// The cached connection of this process to a domain's read service, made on
// first use; dropCachedReadConnection forgets one that became invalid.
kr::Ref<RZDWQConnection> readServiceConnection(const _QBDServiceDomain* domain);
void dropCachedReadConnection(const _QBDServiceDomain* domain, const RZDWQConnection* connection);

// Asks the domain's read service for its status word; nothing when no
// reply comes.
bool copyServerStatus(const _QBDServiceDomain* domain, uint32_t* status, kr::Ref<const RZError>* error);

// Availability records (per session key): whether the domain's database is
// known to be available, so that a caller that must not wait can decide
// without asking the daemon again.
bool databaseKnownAvailable(const _QBDServiceDomain* domain);
void markDatabaseKnownAvailable(const _QBDServiceDomain* domain);

}  // namespace Quaybell::MapDB
