// QBDReadClient.h — a client of the read service "mapdb" as the daemon's
// service framework accepts it.
//
// - Every request but the status, the seeding's progress and the
//   non-blocking store fetch waits, without a time limit and on the
//   connection's queue, until the daemon no longer seeds (the seeding group
//   empties); later requests of the same connection queue up behind it,
//   other connections go on.
// - The status, the progress and the non-blocking fetch are answered at
//   once: during seeding the fetch hands out the blocking-fetch endpoint
//   instead.
#pragma once

#include "daemon/QBDService.h"

class _QBDReadClient final : public _QBDClient {
  RZ_DECLARE_CLASS(_QBDReadClient);
  using _QBDClient::_QBDClient;

 protected:
  void willHandleInvocation(RZDWQInvocation& invocation, bool isReply) override;
};
