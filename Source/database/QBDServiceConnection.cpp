// A client's connection to one of the daemon's services.
#include "QBDServiceConnection.h"

#include "DWQ/DWQ.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"

namespace Quaybell::Database {

kr::Ref<_QBDServiceDomain> serviceDomainForSession(QBSessionKey key, bool targetsOtherUser) {
  if (key.systemSession) return kr::Ref<_QBDServiceDomain>(_QBDServiceDomain::systemSessionDomain());
  if (targetsOtherUser) return _QBDServiceDomain::initWithUID(key.uid);
  return kr::Ref<_QBDServiceDomain>(_QBDServiceDomain::defaultServiceDomain());
}

kr::Ref<RZDWQConnection> makeServiceConnection(uint32_t connectionType, QBSessionKey key, bool targetsOtherUser,
                                               const RZDWQInterface* remoteInterface) {
  const QBDServiceClass serviceClass{"", static_cast<uint16_t>(connectionType), false, nullptr};
  const ServiceConnectionConfigurationState state =
      serviceDomainForSession(key, targetsOtherUser)->connectionConfigurationStateForServiceClass(serviceClass);
  kr::Ref<RZDWQConnection> connection =
      _QBDServiceMakeConfiguredConnection(serviceClass.connectionType, state, remoteInterface);
  if (connection) connection->resume();
  return connection;
}

}  // namespace Quaybell::Database

namespace Quaybell::Database {

kr::Ref<RZDWQConnection> ServiceConnection::get() { return _QBDServiceGetDWQConnection(class_, domain_.get()); }

void ServiceConnection::drop(const RZDWQConnection* used) { _QBDServiceDropDWQConnection(class_, domain_.get(), used); }

std::optional<RZDWQArguments> ServiceConnection::call(std::string_view selector, RZDWQArguments arguments,
                                                     std::chrono::nanoseconds limit, kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> failure;
  std::optional<RZDWQArguments> reply;
  if (kr::Ref<RZDWQConnection> connection = get()) {
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* e) { failure = kr::Ref<const RZError>(e); }, limit);
    proxy->call(selector, std::move(arguments), [&](RZDWQArguments answer) { reply = std::move(answer); });
    if (!reply && failure && KREqual(failure->domain(), RZMochrelErrorDomain) &&
        failure->code() == RZDWQConnectionInvalid)
      drop(connection.get());
  } else {
    const void* keys[] = {RZDebugDescriptionErrorKey};
    const void* values[] = {KRSTR("The service cannot be reached.")};
    kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                                                 &kKRTypeDictionaryValueCallBacks));
    failure = makeRZError(RZMochrelErrorDomain, RZDWQConnectionInvalid, __PRETTY_FUNCTION__, __LINE__, info.get());
  }
  if (!reply && error) *error = failure;
  return reply;
}

}  // namespace Quaybell::Database
