// The client's side of the device-encryption service.
#include "daemon/QBDDeviceEncryptionClient.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "Quaybell/daemon/QBSecretManagement.h"
#include "daemon/QBDDeviceEncryptionService.h"
#include "daemon/QBDDeviceEncryptionServiceInterface.h"
#include "database/QBMapDBDomain.h"
#include "tables/QBDaemonServices.h"

namespace Quaybell::DeviceEncryption {

namespace {

const Log::Handle& log() { return *_QBDefaultLog(); }

// How long the synchronous decryption waits for the service's answer.
constexpr std::chrono::seconds kReplyLimit{10};

kr::Ref<const kr::Object> dataArgument(KRDataRef data) {
  return data ? kr::Ref<const kr::Object>(rz::object(data)) : nullptr;
}

// The reply and the error handler share one reply, called once.
void send(const char* selector, const char* what, KRDataRef data, QBSecretManagementReply reply) {
  auto once = std::make_shared<std::once_flag>();
  auto shared = std::make_shared<QBSecretManagementReply>(std::move(reply));
  kr::Ref<RZDWQRemoteObjectProxy> proxy =
      DWQProxyWithErrorHandler(deviceEncryptionServiceClass(), [=](const RZError* e) {
        QB_LOG_ERROR(log(), "DWQ error in %{public}s: %@", what, e);
        std::call_once(*once, [&] {
          if (*shared) (*shared)(nullptr, e);
        });
      });
  if (!proxy) return;  // the error handler has run
  proxy->call(selector, {dataArgument(data)}, [=](RZDWQArguments replied) {
    std::call_once(*once, [&] {
      if (*shared) (*shared)(argumentAt<KRDataRef>(replied, 0), argumentAt<const RZError*>(replied, 1));
    });
  });
}

}  // namespace

void installDeviceEncryptionClient() {
  DaemonServices bodies = Hooks<DaemonServices>::get();
  bodies._QBSecretManagementDecryptDataSync = [](KRDataRef package, kr::Ref<const RZError>* error) -> KRDataRef {
    if (isKeyHolder()) return decrypt(package, error).leak();
    return _QBSecretManagementDecryptDataSync(package, error);
  };
  Hooks<DaemonServices>::install(bodies);
}

}  // namespace Quaybell::DeviceEncryption

using namespace Quaybell::DeviceEncryption;

int64_t _QBSecretManagementVersion(void) { return kPackageRevision; }

void _QBSecretManagementEncryptData(KRDataRef data, QBSecretManagementReply reply) {
  send(kEncryptData, "_QBSecretManagementEncryptData", data, std::move(reply));
}

void _QBSecretManagementDecryptData(KRDataRef package, QBSecretManagementReply reply) {
  send(kDecryptData, "_QBSecretManagementDecryptData", package, std::move(reply));
}

KRDataRef _QBSecretManagementDecryptDataSync(KRDataRef package, kr::Ref<const RZError>* outError) {
  kr::Ref<const RZError> kept;
  kr::Ref<KRDataRef> plain;
  kr::Ref<RZDWQRemoteObjectProxy> proxy = _QBDServiceGetDWQProxyForServiceClass(
      deviceEncryptionServiceClass(), nullptr, true,
      [&](const RZError* e) {
        QB_LOG_ERROR(log(), "DWQ error in _QBSecretManagementDecryptData: %@", e);
        kept = kr::Ref<const RZError>(e);
      },
      kReplyLimit);
  if (proxy) {
    proxy->call(kDecryptData, {dataArgument(package)}, [&](RZDWQArguments replied) {
      plain = kr::Ref<KRDataRef>(Quaybell::argumentAt<KRDataRef>(replied, 0));
      if (replied.size() > 1) kept = kr::Ref<const RZError>(Quaybell::argumentAt<const RZError*>(replied, 1));
    });
  }
  if (outError && kept) *outError = kept;
  return plain.leak();
}
