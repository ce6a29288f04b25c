// The wire form of the settings store.
#include "settings/QBSettingsStoreRequests.h"

#include "Quaybell/base/QBErrors.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "settings/QBSettingsSupport.h"
#include "settings/QBBodies.h"

namespace Quaybell::SettingsStoreRequests {

namespace {

using namespace Classes;

// The request takes no arguments and replies with a configuration and an error, the order in which
// fetchConfiguration reads them.
void addRequests() { MapDB::readServiceTable().add({kGetConfiguration, {}, {&QBSettingsStoreConfiguration::staticClass, error}, &getSettingsStoreConfiguration}); }

}  // namespace

kr::Ref<RZDWQInterface> makeProtocolInterface() {
  kr::Ref<RZDWQInterface> interface = RZDWQInterface::interfaceWithProtocol(kProtocol);
  // The order of types is the order in which the store's handlers read arguments by index: for a
  // change, the number is 0 and the key 1.
  interface->addSelector(kUserElection, {RZClass::string()}, {{RZClass::number(), error()}});
  interface->addSelector(kSetUserElection, {RZClass::number(), RZClass::string()}, {{error()}});
  interface->addSelector(kResetUserElections, {}, {{error()}});
  return interface;
}

kr::Ref<const QBSettingsStoreConfiguration> fetchConfiguration(kr::Ref<const RZError>* error) {
  std::optional<RZDWQArguments> reply =
      MapDB::ReadClient::forDomain(nullptr).serviceConnection().call(kGetConfiguration, {}, MapDB::kReplyLimit, error);
  // The call itself failed; the error pointer was handed to it.
  if (!reply) return nullptr;
  if (const auto* found = argumentAt<const QBSettingsStoreConfiguration*>(*reply, 0))
    return kr::Ref<const QBSettingsStoreConfiguration>(found);
  if (error) {
    // The daemon's own error is preferred. A reply with neither object becomes kQBDataErr, so a
    // caller that passed an error pointer doesn't get null without a reason.
    const RZError* sent = argumentAt<const RZError*>(*reply, 1);
    *error = sent ? kr::Ref<const RZError>(sent) : QB_SETTINGS_ERROR(kQBDataErr, "the reply holds no configuration");
  }
  return nullptr;
}

void getSettingsStoreConfiguration(MapDB::ReadService& service, RZDWQConnection& peer, Quaybell::ServiceArguments,
                                   RZDWQReply reply) {
  // Copied into a local because the store takes the token by address.
  const audit_token_t token = peer.auditToken();
  kr::Ref<const QBSettingsStoreConfiguration> found =
      QBSettingsStore::sharedInstance()->settingsStoreConfigurationForProcessWithAuditToken(&token);
  if (!found) {
    // This sends the reply, so the handler must return right after it.
    service.refuse(peer, kGetConfiguration, "the settings store has no configuration for the process", reply,
                   QB_SETTINGS_ERROR(kQBPermissionErr));
    return;
  }
  reply({kr::Ref<const kr::Object>(found.get()), nullptr});
}

}  // namespace Quaybell::SettingsStoreRequests

// Makes addRequests, which is local to this file, reachable for the installation; until it runs,
// the read service's table lacks this request.
void Quaybell::Installation::installSettingsStoreRequests() {
  Quaybell::SettingsStoreRequests::addRequests();
}
