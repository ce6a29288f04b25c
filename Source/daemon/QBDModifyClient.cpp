// A client of the modify service: the seeding wait of its requests.
#include "QBDModifyClient.h"
#include "daemon/QBBodies.h"


RZ_REGISTER_CLASS(_QBDModifyClient, _QBDClient);

namespace {
void registerClient() { (void)Quaybell::Daemon::registerClientClass<_QBDModifyClient>(); }
}  // namespace

void _QBDModifyClient::willHandleInvocation(RZDWQInvocation&, bool isReply) {
  if (isReply) return;
  _QBDServiceWaitForSeeding();
}

void Quaybell::Installation::installQBDModifyClient() {
  ::registerClient();
}
