// The system-mode request of the read service: the daemon's side and the
// client's synchronous call.
#include "proxies/QBWorkspaceSystemMode.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/security/QBApplicationRestrictionsManager.h"
#include "base/QBErrors.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "proxies/QBBodies.h"
#include "base/QBServiceReplies.h"

namespace {

// Shared by the service table entry and the client's call; the two must match for a request to
// reach getSystemMode.
constexpr const char* kGetSystemMode = "getSystemModeWithCompletionHandler:";

void getSystemMode(Quaybell::MapDB::ReadService&, RZDWQConnection&, Quaybell::ServiceArguments, RZDWQReply reply) {
  QBApplicationRestrictionsManager* manager = QBApplicationRestrictionsManager::sharedInstance();
  kr::Ref<KRStringRef> mode = manager ? manager->systemMode() : nullptr;
  reply({kr::Ref<const kr::Object>(rz::object(mode.get())), nullptr});
}

void installBodies() {
  using namespace Quaybell::Classes;
  Quaybell::MapDB::readServiceTable().add({kGetSystemMode, {}, {string, error}, &getSystemMode, false, {}, {}});
}

}  // namespace

kr::Ref<KRStringRef> Quaybell::Proxies::requestSystemMode(kr::Ref<const RZError>* outError) {
  Quaybell::MapDB::ReadClient& client = Quaybell::MapDB::ReadClient::forDomain(nullptr);
  kr::Ref<RZDWQConnection> connection = client.connection();
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> mode;
  if (!connection) {
    error = Quaybell::makeRZError(RZMochrelErrorDomain, RZDWQConnectionInvalid, __PRETTY_FUNCTION__, __LINE__);
  } else {
    // The connection's error handler keeps the error, and so does the reply.
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, Quaybell::MapDB::kReplyLimit);
    proxy->call(kGetSystemMode, {}, [&](RZDWQArguments arguments) {
      mode = kr::Ref<KRStringRef>(Quaybell::argumentAt<KRStringRef>(arguments, 0));
      if (const RZError* failed = Quaybell::replyError(arguments)) error = kr::Ref<const RZError>(failed);
    });
    if (error && error->code() == RZDWQConnectionInvalid) client.dropConnection(connection.get());
  }
  if (error) {
    if (outError) *outError = std::move(error);
    return nullptr;
  }
  return mode;
}

void Quaybell::Installation::installWorkspaceSystemMode() {
  ::installBodies();
}
