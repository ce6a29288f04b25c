// A client of the read service: the seeding wait of its requests.
#include "QBDReadClient.h"

#include "database/QBDReadServiceInterface.h"

#include <string_view>

RZ_REGISTER_CLASS(_QBDReadClient, _QBDClient);

namespace {
const bool gRegistered = Quaybell::Daemon::registerClientClass<_QBDReadClient>();
}  // namespace

void _QBDReadClient::willHandleInvocation(RZDWQInvocation& invocation, bool isReply) {
  if (isReply) return;
  const std::string_view selector = invocation.selector();
  if (selector == Quaybell::MapDB::kGetServerStatus || selector == Quaybell::MapDB::kGetServerStoreNonBlocking) return;
  _QBDServiceWaitForSeeding();
}
