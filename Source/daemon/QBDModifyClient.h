// QBDModifyClient.h — a client of the modify service "modifydb" as the
// daemon's service framework accepts it.
//
// - No request is handled while the daemon seeds its database: each waits,
//   without a time limit and on the connection's queue, for the seeding
//   group to empty; those that arrive meanwhile queue up behind it. Then the
//   request runs on the modify service's concurrent queue, so requests of
//   one client may finish out of order.
#pragma once

#include "daemon/QBDService.h"

class _QBDModifyClient final : public _QBDClient {
  RZ_DECLARE_CLASS(_QBDModifyClient);
  using _QBDClient::_QBDClient;

 protected:
  void willHandleInvocation(RZDWQInvocation& invocation, bool isReply) override;
};
