// A client of the read service: the seeding wait of its requests.
#include "QBDReadClient.h"

#include "database/QBDReadServiceInterface.h"

#include <string_view>
#include "daemon/QBBodies.h"

RZ_REGISTER_CLASS(_QBDReadClient, _QBDClient);

namespace {
void registerClient() { (void)Quaybell::Daemon::registerClientClass<_QBDReadClient>(); }
}  // namespace

void _QBDReadClient::willHandleInvocation(RZDWQInvocation& invocation, bool isReply) {
  if (isReply) return;
  const std::string_view selector = invocation.selector();
  if (selector == Quaybell::MapDB::kGetServerStatus || selector == Quaybell::MapDB::kGetSeedingProgress ||
      selector == Quaybell::MapDB::kGetServerStoreNonBlocking)
    return;
  _QBDServiceWaitForSeeding();
}

void Quaybell::Installation::installQBDReadClient() {
  ::registerClient();
}
