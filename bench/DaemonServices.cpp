// The daemon's device and open services in one process that is both the
// daemon and its client: encrypting and decrypting 1 KiB with the device key
// as the service's requests do (target: at most 60 µs each, no keychain
// access after the first), a vendor identifier through the device-identifier
// service (target: at most 50 µs round trip) and a URL-override request
// through the open service (target: at most 40 µs).
//
// The encryption service admits only signed peers holding its entitlement,
// which this program is not: its requests are measured at the request's
// body (key cache, IV, AES-GCM, the package), the service's IPC being the
// same road the other two measure.
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBDefaults.h"
#include "daemon/QBDDeviceEncryptionService.h"
#include "daemon/QBDDeviceIdentifierService.h"
#include "daemon/QBDOpenService.h"
#include "daemon/QBDService.h"
#include "database/QBDServiceConnection.h"
#include "database/QBMapDBDomain.h"

#include "DaemonProcess.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace DE = Quaybell::DeviceEncryption;
namespace DI = Quaybell::DeviceIdentifier;

// This process as the daemon, with every service of its instance started;
// its root (and so root's keychain) in the daemon's temporary folder.
struct Daemon {
  Daemon() {
    std::filesystem::path folder;
    execution = benchdaemon::becomeDaemon(&folder);
    std::filesystem::create_directories(folder / "root");
    setenv("QB_ROOT", (folder / "root").c_str(), 1);
    _QBDServiceStartAllServices();
  }
  QBDBExecutionContext* execution = nullptr;
};
Daemon& daemon() {
  static Daemon* d = new Daemon;
  return *d;
}

void BM_EncryptOneKiB(benchmark::State& state) {
  (void)daemon();
  const std::vector<uint8_t> plain(1024, 0x42);
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, plain.data(), KRIndex(plain.size())));
  for (auto _ : state) {
    kr::Ref<const RZError> error;
    kr::Ref<KRDataRef> package = DE::encrypt(data.get(), &error);
    if (!package) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(package.get());
  }
}
BENCHMARK(BM_EncryptOneKiB);

void BM_DecryptOneKiB(benchmark::State& state) {
  (void)daemon();
  const std::vector<uint8_t> plain(1024, 0x42);
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, plain.data(), KRIndex(plain.size())));
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> package = DE::encrypt(data.get(), &error);
  for (auto _ : state) {
    kr::Ref<KRDataRef> opened = DE::decrypt(package.get(), &error);
    if (!opened) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(opened.get());
  }
}
BENCHMARK(BM_DecryptOneKiB);

// One synchronous request to a service of this daemon on a kept connection.
class Caller {
 public:
  Caller(uint32_t connectionType, kr::Ref<RZDWQInterface> interface) {
    (void)daemon();
    connection_ = Quaybell::Database::makeServiceConnection(
        connectionType, _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey(), false, interface.get());
    if (connection_)
      proxy_ = connection_->synchronousRemoteObjectProxyWithErrorHandler([this](const RZError*) { failed_ = true; },
                                                                        std::chrono::seconds(10));
  }
  ~Caller() {
    if (connection_) connection_->invalidate();
  }
  // Whether a reply came.
  bool call(const char* selector, const RZDWQArguments& arguments) {
    bool replied = false;
    if (!proxy_) return false;
    proxy_->call(selector, arguments, [&](RZDWQArguments) { replied = true; });
    return replied && !failed_;
  }

 private:
  kr::Ref<RZDWQConnection> connection_;
  kr::Ref<RZDWQRemoteObjectProxy> proxy_;
  bool failed_ = false;
};

void BM_VendorIdentifierRoundTrip(benchmark::State& state) {
  Caller caller(kQBConnectionTypeAdvertisingIdentifiers, DI::makeDeviceIdentifierInterface());
  const int64_t type = 0;
  const RZDWQArguments arguments{
      kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &type)))};
  for (auto _ : state)
    if (!caller.call(DI::kGetIdentifier, arguments)) state.SkipWithError("no reply");
}
BENCHMARK(BM_VendorIdentifierRoundTrip);

// What the vendor-identifier request computes in the daemon, without the
// IPC: the shared read, the context, the bundle look-up and the derivation.
void BM_VendorIdentifierComputation(benchmark::State& state) {
  (void)daemon();
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, KRSTR("/nowhere/Some.app"), kKRURLPOSIXPathStyle, true));
  const audit_token_t token{};
  for (auto _ : state) benchmark::DoNotOptimize(DI::computeIDFVForBundleURL(url.get(), token).uuid.get());
}
BENCHMARK(BM_VendorIdentifierComputation);

void BM_URLOverrideRequest(benchmark::State& state) {
  Caller caller(kQBConnectionTypeOpen, Quaybell::Daemon::makeOpenServiceInterface());
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.invalid/page"), nullptr));
  const RZDWQArguments arguments{kr::Ref<const kr::Object>(rz::object(url.get()))};
  for (auto _ : state)
    if (!caller.call(Quaybell::Daemon::kGetURLOverrideForURL, arguments)) state.SkipWithError("no reply");
}
BENCHMARK(BM_URLOverrideRequest);

}  // namespace
