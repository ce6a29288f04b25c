// Requests a client sends to the daemon's modify service.
#include "Quaybell/daemon/QBDaemonClientRequests.h"

#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBServiceReplies.h"
#include "daemon/QBDInstallationRequests.h"
#include "tables/QBDModifyServiceClient.h"
#include "tables/QBRegistrationServices.h"
#include "daemon/QBBodies.h"

namespace Quaybell::Daemon {

namespace {

// Wraps a handle the caller still owns, so unlike number() it does not adopt it.
kr::Ref<const kr::Object> object(const void* handle) {
  return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(handle));
}
// The value travels as a signed 64-bit number, so a uint32_t keeps its value: platform 0xFFFFFFFF
// is sent as 4294967295, not -1.
kr::Ref<const kr::Object> number(int64_t value) {
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}

// One synchronous request to the default domain's modify service.
QB_NODISCARD OSStatus request(const char* selector, RZDWQArguments arguments) {
  kr::Ref<const RZError> failure;
  std::optional<RZDWQArguments> reply = ModifyDB::ModifyClient::forDomain(nullptr).serviceConnection().call(
      selector, std::move(arguments), ModifyDB::kReplyLimit, &failure);
  if (!reply) return failure ? _QBGetOSStatusFromRZError(failure.get()) : kQBServerCommunicationError;
  // A (success, error) reply: its error, else 0 when it says success.
  const kr::Ref<const RZError> outcome = replyOutcome(*reply, selector);
  return outcome ? _QBGetOSStatusFromRZError(outcome.get()) : 0;
}

void installSeededRequest() {
  RegistrationServices bodies = Hooks<RegistrationServices>::get();
  bodies._QBSetDatabaseIsSeeded = &_QBSetDatabaseIsSeeded;
  Hooks<RegistrationServices>::install(bodies);
}

}  // namespace

}  // namespace Quaybell::Daemon

using namespace Quaybell::Daemon;

OSStatus _QBWaitUntilChangesAreSaved(double limitSeconds) {
  // Without a daemon nothing is saved for anyone to wait for.
  if (!__QBDefaultsGetSharedInstance()->hasServer()) return 0;
  kr::Ref<const RZDWQRemoteObjectProxy> token;
  if (const OSStatus status = Quaybell::Installation::saveTokenForChanges(&token)) return status;
  kr::Ref<const RZError> failure;
  const auto limit = std::chrono::milliseconds(int64_t(limitSeconds > 0 ? limitSeconds * 1000 : 0));
  if (Quaybell::Installation::waitForResult(*token, limit, &failure) && !failure) return 0;
  return failure ? _QBGetOSStatusFromRZError(failure.get()) : kQBUnknownError;
}

OSStatus _QBSetDatabaseIsSeeded(Boolean seeded) { return request(kSetDatabaseIsSeeded, {number(seeded ? 1 : 0)}); }

OSStatus _QBRegisterExtensionPointClient(KRStringRef identifier, uint32_t platform, KRDictionaryRef info,
                                         KRURLRef declaringURL) {
  // The order here is the order of the message, not of the parameters: declaringURL goes before
  // info.
  return request(kRegisterExtensionPoint, {object(identifier), number(platform), object(declaringURL), object(info)});
}

OSStatus _QBUnregisterExtensionPointClient(KRStringRef identifier, uint32_t platform, KRStringRef version,
                                           uint32_t parentBundleUnit) {
  return request(kUnregisterExtensionPoint,
                 {object(identifier), number(platform), object(version), number(parentBundleUnit)});
}

void _QBSyncWithDeployra(void) {
  // Does not go through request(): the function returns nothing and passes no error handler, so a
  // caller never learns whether the message failed. Without a connection it does nothing.
  kr::Ref<RZDWQConnection> connection = Quaybell::ModifyDB::ModifyClient::forDomain(nullptr).serviceConnection().get();
  if (!connection) return;
  connection->remoteObjectProxyWithErrorHandler(nullptr)->call(kSynchronizeWithDeployra, {});
}

void Quaybell::Installation::installDaemonClientRequests() {
  Quaybell::Daemon::installSeededRequest();
}
