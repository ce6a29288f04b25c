// A client's connection to one of the daemon's services.
#include "QBDServiceConnection.h"

#include "DWQ/DWQ.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"

namespace Quaybell::Database {

kr::Ref<RZDWQConnection> makeServiceConnection(uint32_t connectionType, QBSessionKey key, bool targetsOtherUser,
                                               const RZDWQInterface* remoteInterface) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  kr::Ref<KRStringRef> name = defaults->serviceNameForConnectionType(connectionType);
  if (!name) return {};
  const char* text = KRStringGetCStringPtr(name.get(), kKRStringEncodingUTF8);
  kr::Ref<RZDWQConnection> connection;
  if (targetsOtherUser) {
    dwq_connection_t raw = dwq_connection_create_mach_service(text, dispatch::Queue(), 0);
    if (!raw) return {};
    dwq_connection_set_target_uid(raw, key.uid);
    connection = RZDWQConnection::initWithDWQConnection(raw);
    dwq_release(raw);
  } else {
    connection = RZDWQConnection::initWithMachServiceName(text, key.systemSession ? RZDWQConnectionPrivileged : 0);
  }
  if (!connection) return {};
  connection->setRemoteObjectInterface(remoteInterface);
  connection->resume();
  return connection;
}

}  // namespace Quaybell::Database

namespace Quaybell::Database {

kr::Ref<RZDWQConnection> ServiceConnection::get() {
  std::lock_guard<dispatch::UnfairLock> guard(lock_);
  if (!connection_) connection_ = makeServiceConnection(type_, key_, targetsOtherUser_, interface_().get());
  return connection_;
}

void ServiceConnection::drop(const RZDWQConnection* used) {
  kr::Ref<RZDWQConnection> dropped;
  {
    std::lock_guard<dispatch::UnfairLock> guard(lock_);
    if (!connection_ || (used && connection_.get() != used)) return;
    dropped = std::move(connection_);
  }
  dropped->invalidate();
}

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
