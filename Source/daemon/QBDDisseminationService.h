// QBDDisseminationService.h — the system instance's dissemination service
// (connection type 11, "dissemination"): other daemon instances connect,
// check in for a snapshot of the containerized bundles and are then told of
// every install, uninstall and metadata update the modify service makes.
//
// - _QBStartDisseminationServerIfNecessary (system instance only) logs
//   "starting dissemination service" on every call; once per process it
//   listens, sets the running flag and posts
//   "com.orvane.qbd.dissemination.started" so that clients started earlier
//   check in again.
// - A peer needs the daemon's entitlement (kQBIsServerEntitlement); each
//   accepted connection gets a _QBDDisseminationRemoteClient, kept in the
//   connected clients until the connection is invalidated.
// - The three notices complete with nil at once when the service does not
//   run; otherwise, on the serial dissemination queue, every checked-in
//   client is told in turn through a synchronous call that waits at most
//   kNoticeReplyLimit (5 s). A client that misses the limit, or whose
//   connection fails, is invalidated and dropped (it catches up at its next
//   check-in); the notice goes on to the others and completes with nil.
// Threads: all service state is touched on the dissemination queue only;
// the running flag is atomic.
#pragma once

#include <chrono>
#include <functional>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Dispatch/Queue.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQListener.h"

inline constexpr const char* kQBIsServerEntitlement = "com.orvane.private.stratabase.qbd";
inline constexpr const char* _QBDisseminationServiceStartedKestovarNotification =
    "com.orvane.qbd.dissemination.started";

namespace Quaybell::Dissemination {

inline constexpr std::chrono::seconds kNoticeReplyLimit{5};
using NoticeCompletion = std::function<void(const RZError* error)>;

// The serial queue "com.orvane.qbd.dissemination".
const dispatch::Queue& serviceQueue();
// The number of connected clients (read on the dissemination queue).
size_t connectedClientCount();
// Sets how long a notice waits for one client (tests; the default is
// kNoticeReplyLimit).
void setNoticeReplyLimit(std::chrono::nanoseconds limit);

}  // namespace Quaybell::Dissemination

void _QBStartDisseminationServerIfNecessary();
bool _QBDisseminationServiceIsRunning();
void _QBDDisseminationServiceNoteBundleInstalled(KRStringRef bundleID, Quaybell::Dissemination::NoticeCompletion completion);
void _QBDDisseminationServiceNoteBundleUninstalled(KRStringRef bundleID,
                                                   Quaybell::Dissemination::NoticeCompletion completion);
void _QBDDisseminationServiceNoteBundleUpdated(KRStringRef bundleID, KRDictionaryRef storeMetadata,
                                               KRDictionaryRef placeholderMetadata,
                                               Quaybell::Dissemination::NoticeCompletion completion);

// The listener's delegate: no state.
class _QBDDisseminationService final : public RZDWQListenerDelegate {
 public:
  bool shouldAcceptNewConnection(RZDWQListener& listener, RZDWQConnection& connection) override;
};

// One accepted connection of the service.
class _QBDDisseminationRemoteClient final : public RZObject {
  RZ_DECLARE_CLASS(_QBDDisseminationRemoteClient);

  // Keeps the connection and joins the connected clients (on the
  // dissemination queue).
  static kr::Ref<_QBDDisseminationRemoteClient> initWithConnection(RZDWQConnection& connection);

  // Leaves the connected clients (on the dissemination queue).
  void connectionInterrupted();
  // The check-in: the snapshot (or its error) through reply.
  void registerDisseminationSinkWithReply(RZDWQReply reply);
  // On the dissemination queue; skipped before the check-in.
  void noteInstallationActivityForBundleIdentifier(KRStringRef bundleID);
  void noteBundleMetadataUpdatedForIdentifier(KRStringRef bundleID, KRDictionaryRef storeMetadata,
                                              KRDictionaryRef placeholderMetadata);

  bool hasCheckedIn() const noexcept { return hasCheckedIn_; }
  RZDWQConnection& connection() const noexcept { return *connection_; }

 private:
  explicit _QBDDisseminationRemoteClient(RZDWQConnection& connection) : connection_(&connection) {}
  // Sends one call through a synchronous proxy with the notice limit; a
  // failed call drops this client.
  void tell(const char* selector, RZDWQArguments arguments, KRStringRef bundleID);

  bool hasCheckedIn_ = false;
  kr::Ref<RZDWQConnection> connection_;
};
