// A client's connection to one of the daemon's services.
#include "QBDServiceConnection.h"

#include "DWQ/DWQ.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"

#include <memory>
#include <mutex>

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

namespace {

// The failure one call reports. The call's error handler also serves the
// remote objects that come in its reply, whose failures may reach it long
// after the call has returned and from any thread: so it holds this state,
// never the caller's locals, and records nothing once the call is over (a
// received object's later failure is not the call's).
struct CallFailure {
  std::mutex lock;  // guards over and error; nothing nests inside
  bool over = false;
  kr::Ref<const RZError> error;

  void record(const RZError* e) {
    std::lock_guard<std::mutex> guard(lock);
    if (!over) error = kr::Ref<const RZError>(e);
  }
  kr::Ref<const RZError> end() {
    std::lock_guard<std::mutex> guard(lock);
    over = true;
    return std::move(error);
  }
};

}  // namespace

std::optional<RZDWQArguments> ServiceConnection::call(std::string_view selector, RZDWQArguments arguments,
                                                     std::chrono::nanoseconds limit, kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> failure;
  std::optional<RZDWQArguments> reply;
  if (kr::Ref<RZDWQConnection> connection = get()) {
    auto outcome = std::make_shared<CallFailure>();
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [outcome](const RZError* e) { outcome->record(e); }, limit);
    // The proxy is synchronous: the reply block has run when call returns.
    proxy->call(selector, std::move(arguments), [&reply](RZDWQArguments answer) { reply = std::move(answer); });
    failure = outcome->end();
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

kr::Ref<const RZError> ServiceConnection::callWithRetries(std::string_view selector, const RZDWQArguments& arguments,
                                                          std::chrono::nanoseconds limit, const ReplyReader& onReply,
                                                          bool* outConnectionFailed) {
  bool connectionFailed = false;
  kr::Ref<const RZError> last = retryForConnectionInterrupted([&]() -> kr::Ref<const RZError> {
    kr::Ref<const RZError> failure;
    std::optional<RZDWQArguments> reply = call(selector, arguments, limit, &failure);
    connectionFailed = !reply;
    return reply ? onReply(*reply) : failure;
  });
  if (outConnectionFailed) *outConnectionFailed = connectionFailed;
  return last;
}

}  // namespace Quaybell::Database
