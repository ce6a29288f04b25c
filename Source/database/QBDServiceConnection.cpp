// A client's connection to one of the daemon's services.
#include "QBDServiceConnection.h"

#include "DWQ/DWQ.h"
#include "Quaybell/base/QBDefaults.h"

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

}  // namespace Quaybell::Database
