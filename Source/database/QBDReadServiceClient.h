// QBDReadServiceClient.h — the client's side of the read service "mapdb":
// one ReadClient per session key, holding the connection to that session's
// daemon, the record of whether its database is known to be available, and
// the fetch of its store.
//
// - A ReadClient is made on first use and never freed; all of them live in
//   one map (keyed by the session key's word). Every member may be called
//   from any thread.
// - The connection is made on first use and kept; a connection that turned
//   invalid (or a daemon that did not answer within kReplyLimit) is dropped,
//   and the next call makes a new one.
// - Requests the daemon answers at once wait at most kReplyLimit (a
//   synchronous proxy with a time limit); the blocking fetch during seeding
//   waits until seeding ends or the daemon dies, and at most
//   kSeedingWaitLimit: then the fetch fails at once with POSIX ETIMEDOUT
//   ("The database was still seeding after ..."), so that a daemon that
//   says it seeds without end cannot hold a client without end.
// - The fetch records availability itself: a successful fetch marks the
//   database known to be available, a fetch that must wait for seeding
//   forgets it.
// - A process that asks the daemon for eligibility answers does so through
//   the default domain's client: the client evaluator of the eligibility
//   cache (base/QBEligibility.h), installed when the library installs its bodies.
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQListenerEndpoint.h"
#include "QBDReadServiceInterface.h"
#include "QBDServiceConnection.h"
#include "QBMapDBDomain.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBDReadServiceClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace Quaybell::MapDB {

// How long a client waits for a request that the daemon answers at once.
inline constexpr std::chrono::milliseconds kReplyLimit = std::chrono::seconds(5);
// How long a client waits for an eligibility answer; then it has none.
inline constexpr std::chrono::milliseconds kEligibilityReplyLimit = std::chrono::seconds(2);
// How long a client waits for its daemon's seeding to end: several times the
// longest seeding of a large installation.
inline constexpr std::chrono::milliseconds kSeedingWaitLimit = std::chrono::minutes(2);
// Tests: another limit (zero: kSeedingWaitLimit again).
void setSeedingWaitLimitForTesting(std::chrono::milliseconds limit) noexcept;
// How long a process that may not build a database of its own waits for a
// daemon that cannot be reached yet (one starting, or restarted) before its
// context fails; its tries are kDaemonRetryDelay apart.
inline constexpr std::chrono::milliseconds kDaemonStartLimit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kDaemonRetryDelay = std::chrono::milliseconds(100);

// The reply of one fetch as the client reads it.
struct FetchReply {
  kr::Ref<VXStoreRef> store;  // mapped read-only
  kr::Ref<KRURLRef> node;
  kr::Ref<const RZDWQListenerEndpoint> endpoint;
  bool manualRebuild = false;
  kr::Ref<const RZError> error;
  bool seedingWaitRanOut = false;  // the blocking fetch waited kSeedingWaitLimit in vain
  // The daemon process that answered (_QBDatabase::servingDaemon), 0 when
  // the connection's peer was not the same one before and after the call.
  uint64_t servingDaemon = 0;
  bool succeeded() const noexcept { return store && node; }
};
// Reads the decoded arguments of a non-blocking (withEndpoint) or blocking
// reply. A descriptor that does not hold a store becomes the store
// library's error.
FetchReply readFetchReply(const RZDWQArguments& arguments, bool withEndpoint);

class ReadClient {
 public:
  // The client of the domain's session (NULL: the default domain).
  static ReadClient& forDomain(const _QBDServiceDomain* domain);

  // The connection to the session's read service, made on first use; null
  // when the service has no name.
  kr::Ref<RZDWQConnection> connection();
  // Forgets and invalidates the cached connection when it is `used` (any
  // cached connection for null).
  void dropConnection(const RZDWQConnection* used);
  // The cached connection, for the requests that subsystems above add.
  Database::ServiceConnection& serviceConnection() noexcept { return connection_; }

  // Asks the daemon for its status word; false when no reply came (then
  // *error may say why).
  QB_NODISCARD bool copyServerStatus(uint32_t* status, kr::Ref<const RZError>* error);
  // Asks the daemon how far its seeding has come (items registered or
  // tried, found so far; 0 and 0 when none runs); false when no reply came.
  QB_NODISCARD bool copySeedingProgress(uint64_t* seeded, uint64_t* total, kr::Ref<const RZError>* error);

  // The daemon's eligibility answer of the domain (getEligibilityAnswerForDomain:),
  // waiting at most kEligibilityReplyLimit; none with the reply's error, or
  // the connection's (a daemon that does not answer in time is treated as
  // gone: the connection is dropped).
  std::optional<uint64_t> copyEligibilityAnswer(uint64_t domain, kr::Ref<const RZError>* outError);

  // The daemon's system-content copy of its database
  // (getSystemContentStoreWithCompletionHandler:), asked without waiting:
  // `completion` runs once, on the connection's queue, with the reply as a
  // fetch reads it (the store mapped read-only and its node) or with the
  // connection's error.
  void fetchSystemContentStore(std::function<void(FetchReply reply)> completion);

  // The daemon's preferred app marketplaces
  // (getPreferredAppMarketplacesWithCompletion:), waiting at most
  // kReplyLimit: an array of strings, or null with the reply's error or the
  // connection's.
  kr::Ref<KRArrayRef> copyPreferredAppMarketplaces(kr::Ref<const RZError>* outError);

  // Whether the database is available without waiting: known, or asked.
  bool isDatabaseAvailable();
  bool knownAvailable() const noexcept { return knownAvailable_.load(std::memory_order_acquire); }
  void forgetKnownAvailable() noexcept { knownAvailable_.store(false, std::memory_order_release); }

  // The fetch of _QBCopyServerStore; with outServingDaemon, also the daemon
  // process that served the store (0 when not known).
  QB_NODISCARD bool copyServerStore(QBDatabaseContextAccessOptions options, kr::Ref<KRURLRef>* outNode,
                                     kr::Ref<VXStoreRef>* outStore, kr::Ref<const RZError>* outError,
                                     uint64_t* outServingDaemon = nullptr);

  ReadClient(const ReadClient&) = delete;
  ReadClient& operator=(const ReadClient&) = delete;

 private:
  friend struct ReadClientMaker;
  ReadClient(QBSessionKey key, bool targetsOtherUser) noexcept
      : connection_(readServiceClass(), Database::serviceDomainForSession(key, targetsOtherUser)) {}
  FetchReply fetchNonBlocking(kr::Ref<RZDWQConnection>* usedConnection);
  // Sends a request without arguments that the daemon answers at once,
  // waiting at most kReplyLimit; `read` takes the reply. False when no reply
  // came (an invalid connection is dropped).
  QB_NODISCARD bool askPromptly(const char* selector, const std::function<void(RZDWQArguments&)>& read,
                   kr::Ref<const RZError>* error);

  Database::ServiceConnection connection_;

  std::atomic<bool> knownAvailable_{false};
  std::atomic<uint64_t> askedGeneration_{0};
  dispatch::UnfairLock askingLock_;  // held while the daemon is asked for its status; the connection's lock nests inside
};

}  // namespace Quaybell::MapDB
