// QBDOpenService.h — the open service "open" (connection type 3): its
// interface as one table, and the service and client objects the daemon's
// framework runs.
//
// Wire form (remote objects, protocol "_QBDOpenService"):
//   openUserActivityWithUniqueIdentifier:activityData:activityType:bundleIdentifier:options:completionHandler:
//       (UUID, data, type string, bundle identifier, options dictionary of
//       property-list values, URLs and nulls) → reply (success, error)
//   getURLOverrideForURL:completionHandler: (URL) → reply (URL, error)
//   getNimbrelHostNamesWithCompletionHandler: → reply (set of strings)
//   failedToOpenApplication:withURL:completionHandler: (bundle identifier,
//       URL) → reply (success, error)
//   updateRestrictionKnowledgeWithCompletionHandler: → reply (success, error)
// Every request but the restriction update waits, without a time limit, until
// the daemon no longer seeds, and then runs inside a shared read of the
// daemon's database; the restriction update runs at once, outside any
// database access. The user-activity and failed-open requests are not
// carried out on this platform (-4, after their argument and entitlement
// checks). Every refusal is logged ("open refused <request> from pid <pid>
// (euid <uid>): <reason>") and answered with its error. The override and the cloud-service host names are the open
// core's answers (QBDOpenServiceAnswers.h; a URL without an override gives
// (nil, nil)); the host names are answered from the registration I/O queue.
#pragma once

#include "base/QBServiceTable.h"
#include "daemon/QBDService.h"

#include <string_view>

namespace Quaybell::Daemon {

// The daemon's side of the open service: no state of its own.
class OpenService {
 public:
  // Logs the refusal of `request` from `peer` and answers `reply` with the
  // request's refusal reply (ServiceTable::refuse).
  void refuse(const RZDWQConnection& peer, std::string_view request, std::string_view reason, RZDWQReply& reply,
              OSStatus status, std::string_view description = {}) const;
};

inline constexpr const char* kOpenUserActivity =
    "openUserActivityWithUniqueIdentifier:activityData:activityType:bundleIdentifier:options:completionHandler:";
inline constexpr const char* kGetURLOverrideForURL = "getURLOverrideForURL:completionHandler:";
inline constexpr const char* kGetNimbrelHostNames = "getNimbrelHostNamesWithCompletionHandler:";
inline constexpr const char* kFailedToOpenApplication = "failedToOpenApplication:withURL:completionHandler:";
inline constexpr const char* kUpdateRestrictionKnowledge = "updateRestrictionKnowledgeWithCompletionHandler:";

// The table, made on first use and never freed.
ServiceTable<OpenService>& openServiceTable();
// The interface without handlers (a client's remote interface).
kr::Ref<RZDWQInterface> makeOpenServiceInterface();

}  // namespace Quaybell::Daemon

// An accepted client of the open service.
class _QBDOpenClient final : public _QBDClient {
  RZ_DECLARE_CLASS(_QBDOpenClient);
  using _QBDClient::_QBDClient;

  // Every selector but the restriction update's.
  static bool serviceSelectorRequiresDatabaseContext(std::string_view selector) noexcept;

 protected:
  void willHandleInvocation(RZDWQInvocation& invocation, bool isReply) override;
  void invokeServiceInvocation(RZDWQInvocation& invocation, bool isReply) override;
};
