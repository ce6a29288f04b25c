// QBTableServiceRefusals.h — the refusals of a service whose requests stand
// in service tables, written once for every such service: it derives from
// TableServiceRefusals<itself> and says where its refusals go,
//
//   static const Log::Handle& refusalLog();          // the log the line goes to
//   static const char* refusalServiceName();         // "mapdb"
//   static const ServiceTable<S>& refusalTable(std::string_view request);
//
// the last naming the table that holds `request` (which shapes its reply).
#pragma once

#include "base/QBServiceTable.h"

#include <string_view>

namespace Quaybell {

template <class Service>
class TableServiceRefusals {
 public:
  // Logs the refusal of `request` from `peer` (logRefusal): a connection, or
  // a request without a reply.
  void refuse(const RZDWQConnection& peer, std::string_view request, std::string_view reason) const {
    logRefusal(Service::refusalLog(), Service::refusalServiceName(), request, peer, reason);
  }
  // Logs the refusal and answers `reply` with the request's refusal reply
  // (ServiceTable::refuse): the error of `status`, or the one given.
  void refuse(const RZDWQConnection& peer, std::string_view request, std::string_view reason, RZDWQReply& reply,
              OSStatus status, std::string_view description = {}) const {
    Service::refusalTable(request).refuse(Service::refusalLog(), peer, request, reason, reply, status, description);
  }
  void refuse(const RZDWQConnection& peer, std::string_view request, std::string_view reason, RZDWQReply& reply,
              kr::Ref<const RZError> error) const {
    Service::refusalTable(request).refuse(Service::refusalLog(), peer, request, reason, reply, std::move(error));
  }
};

}  // namespace Quaybell
