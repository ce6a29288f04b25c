// The client's side of the device-identifier service.
#include "daemon/QBDDeviceIdentifierClient.h"

#include <chrono>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "daemon/QBDDeviceIdentifierServiceInterface.h"
#include "database/QBMapDBDomain.h"
#include "tables/QBDaemonServices.h"

namespace Quaybell::DeviceIdentifier {

namespace {

// Fills in the two device-identifier calls that other code reaches through the DaemonServices
// hooks. Fetching an identifier blocks on a synchronous proxy for up to this limit, while clearing
// is sent without waiting for an outcome.
constexpr std::chrono::seconds kReplyLimit{10};

kr::Ref<const kr::Object> typeArgument(uint64_t type) {
  // The service reads the type as a signed 64-bit number, so it is sent as one.
  const int64_t value = int64_t(type);
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)));
}

}  // namespace

void installDeviceIdentifierClient() {
  // Starts from the hooks already installed and replaces two entries, so those set by other
  // installers survive.
  DaemonServices bodies = Hooks<DaemonServices>::get();
  bodies._QBDDeviceIdentifierService_getIdentifier = [](uint64_t type, KRURLRef applicationURL,
                                                        kr::Ref<const RZError>* error) -> KRUUIDRef {
    kr::Ref<const RZError> failure;
    kr::Ref<KRUUIDRef> answer;
    // The callbacks capture locals by reference, which relies on the proxy being synchronous: they
    // must have run before the answer is examined.
    kr::Ref<RZDWQRemoteObjectProxy> proxy = _QBDServiceGetDWQProxyForServiceClass(
        deviceIdentifierServiceClass(), nullptr, true, [&](const RZError* e) { failure = kr::Ref<const RZError>(e); },
        kReplyLimit);
    if (proxy) {
      RZDWQArguments arguments{typeArgument(type),
                               applicationURL ? kr::Ref<const kr::Object>(rz::object(applicationURL)) : nullptr};
      proxy->call(kGetIdentifierForApplication, std::move(arguments), [&](RZDWQArguments replied) {
        if (KRUUIDRef uuid = argumentAt<KRUUIDRef>(replied, 0)) answer = kr::Ref<KRUUIDRef>(uuid);
      });
    }
    // An answer without a UUID and without a connection error is reported as a parameter error.
    if (!answer && error)
      *error = failure ? failure : makeRZError(RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__, __LINE__);
    // Passes ownership to the caller, who must release the UUID.
    return answer.leak();
  };
  bodies._QBDDeviceIdentifierService_clearAllIdentifiersOfType = [](uint64_t type) {
    // The empty error handler means that a failed connection goes unreported.
    kr::Ref<RZDWQRemoteObjectProxy> proxy =
        _QBDServiceGetDWQProxyForServiceClass(deviceIdentifierServiceClass(), nullptr, false, {});
    if (proxy) proxy->call(kClearAllIdentifiers, {typeArgument(type)});
  };
  Hooks<DaemonServices>::install(bodies);
}

}  // namespace Quaybell::DeviceIdentifier
