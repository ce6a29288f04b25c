// The daemon's device and open services in one process that is both the
// daemon and its client: encrypting and decrypting 1 KiB with the device key
// as the service's requests do (target: at most 60 µs each, no keychain
// access after the first), a vendor identifier through the device-identifier
// service (target: at most 50 µs round trip) and a URL-override request
// through the open service (target: at most 40 µs).
//
// The encryption service admits only signed peers holding its entitlement,
// which this program is not: BM_EncryptOneKiB and BM_DecryptOneKiB measure
// the request's body (key cache, IV, AES-GCM, the package), and the round
// trips through the service are made by a signed copy of this program with
// the entitlement, as a client process of this one (the system instance).
//
// `getIsTrustedForURL:` with a cached signature (target: at most 80 µs round
// trip) needs a per-user instance, the system instance answering NO without
// computing anything: a child of this program running as user 65534 is that
// instance, and a signed copy with the trusted-signature entitlement, as the
// same user, asks it about a small signed application.
//
// The clients time each request themselves and say the nanoseconds; one
// iteration is one request (manual time), so the pipes that drive them are
// not measured. The roles run from main, once every layer's objects exist.
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBDefaults.h"
#include "daemon/QBDDeviceEncryptionService.h"
#include "daemon/QBDDeviceIdentifierService.h"
#include "daemon/QBDOpenService.h"
#include "daemon/QBDService.h"
#include "database/QBDServiceConnection.h"
#include "database/QBMapDBDomain.h"

#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/daemon/QBSecretManagement.h"
#include "Source/database/DaemonProcessSupport.h"
#include "registration/QBRegistrationRequests.h"

#include "DaemonProcess.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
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

// ---- Round trips from client processes ----------------------------------------

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr const char* kTrustedSignatureEntitlement = "com.orvane.private.quaybell.cansetapplicationstrusted";

// The program's trust store, made in main before any signature is read.
signtest::TestTrustStore& trustStore() {
  static signtest::TestTrustStore* store = [] {
    auto* made = new signtest::TestTrustStore;
    ::chmod(made->dir.path().c_str(), 0755);
    return made;
  }();
  return *store;
}

// A copy of this program in a bundle of the trust store's folder, signed with
// the entitlement, that anyone may run; its executable's path.
std::string signedCopy(const char* entitlement, const std::string& name) {
  const signtest::TestTrustStore& trust = trustStore();
  kr::Ref<KRDictionaryRef> entitlements = signtest::entitlements({{entitlement, kKRBooleanTrue}});
  const fs::path bundle =
      signtest::makeBundle(trust.dir.path(), name, "com.example." + name, fs::read_symlink("/proc/self/exe"));
  if (signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345", entitlements.get()) != 0) return {};
  return signtest::bundleExecutable(bundle).string();
}

long long nanosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// A client's answer to one request: "<nanoseconds> <status> [<detail>]".
struct Timed {
  long long nanoseconds = -1;
  long long status = -1;
  std::string detail;
};
Timed timedRequest(dbprocess::Child& client, const char* command) {
  Timed timed;
  std::istringstream line(client.ask(command));
  line >> timed.nanoseconds >> timed.status >> timed.detail;
  return timed;
}

// Runs the request once per iteration; the first one, before the loop, must
// answer `expected` (it fills the caches the later ones use).
void measure(benchmark::State& state, dbprocess::Child* client, const char* command, const std::string& expected) {
  if (!client) return state.SkipWithError("the client process did not start");
  const Timed first = timedRequest(*client, command);
  if (first.status != 0 || first.detail != expected)
    return state.SkipWithError(("the first request answered " + std::to_string(first.status) + " " + first.detail).c_str());
  for (auto _ : state) {
    const Timed timed = timedRequest(*client, command);
    if (timed.nanoseconds < 0 || timed.status != 0) return state.SkipWithError("a request failed");
    state.SetIterationTime(double(timed.nanoseconds) / 1e9);
  }
}

// The per-user instance: the daemon in a folder of its own, which it names
// ("ready <folder>"); it serves until its input ends.
int runUserDaemon() {
  fs::path folder;
  benchdaemon::becomeDaemon(&folder);
  fs::create_directories(folder / "home");
  setenv("HOME", (folder / "home").c_str(), 1);
  _QBDServiceStartAllServices();
  dbprocess::say("ready " + folder.string());
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

// Asks its daemon whether the bundle QB_BENCH_BUNDLE is trusted, once
// per line "ask": "<ns> <status> <yes|no|none>".
int runTrustClient() {
  const char* path = std::getenv("QB_BENCH_BUNDLE");
  if (!path) return 2;
  kr::Ref<KRURLRef> url =
      kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
  dbprocess::serveCommands([&](const std::string& command, std::istringstream&) {
    if (command != "ask") return;
    kr::Ref<const kr::Object> answer;
    const auto start = std::chrono::steady_clock::now();
    const OSStatus status = Quaybell::Registration::getIsTrustedForURL(url.get(), &answer);
    const long long ns = nanosecondsSince(start);
    KRTypeRef value = answer ? rz::handle<KRTypeRef>(answer.get()) : nullptr;
    const char* said = !value ? "none" : value == kKRBooleanTrue ? "yes" : "no";
    dbprocess::say(std::to_string(ns) + " " + std::to_string(status) + " " + said);
  });
  return 0;
}

// Encrypts 1 KiB ("encrypt") or decrypts the package of its first encryption
// ("decrypt") through the device-encryption service: "<ns> <status> <bytes>".
int runSealClient() {
  const std::vector<uint8_t> plain(1024, 0x42);
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, plain.data(), KRIndex(plain.size())));
  kr::Ref<KRDataRef> package;
  dbprocess::serveCommands([&](const std::string& command, std::istringstream&) {
    long long status = 0;
    KRIndex length = -1;
    const auto start = std::chrono::steady_clock::now();
    long long ns = 0;
    if (command == "encrypt") {
      std::promise<void> replied;
      _QBSecretManagementEncryptData(data.get(), [&](KRDataRef sealed, const RZError* error) {
        status = error ? error->code() : 0;
        if (sealed) {
          length = KRDataGetLength(sealed);
          if (!package) package = kr::Ref<KRDataRef>(sealed);
        }
        replied.set_value();
      });
      replied.get_future().wait();
      ns = nanosecondsSince(start);
    } else if (command == "decrypt") {
      kr::Ref<const RZError> error;
      kr::Ref<KRDataRef> opened = kr::adopt(_QBSecretManagementDecryptDataSync(package.get(), &error));
      ns = nanosecondsSince(start);
      status = opened ? 0 : error ? error->code() : -1;
      if (opened) length = KRDataGetLength(opened.get());
    } else {
      return;
    }
    dbprocess::say(std::to_string(ns) + " " + std::to_string(status) + " " + std::to_string(length));
  });
  return 0;
}

// Starts a client role and waits for its "ready"; null when it did not say so.
std::unique_ptr<dbprocess::Child> startClient(const std::string& role, std::vector<std::string> env,
                                              std::optional<uid_t> uid, const std::string& program) {
  if (program.empty()) return nullptr;
  auto child = std::make_unique<dbprocess::Child>(role, std::move(env), uid, program);
  if (!child->running() || !child->waitFor("ready", std::chrono::seconds(20))) return nullptr;
  return child;
}

// The system instance is this process; its client a signed copy holding the
// encryption entitlement. Made once; the client ends with this program's
// output pipe.
dbprocess::Child* sealClient() {
  static dbprocess::Child* client = [] {
    (void)daemon();
    return startClient("seal-client", {}, std::nullopt,
                       signedCopy(DE::kEntitlement, "SealClient")).release();
  }();
  return client;
}

void BM_EncryptOneKiBThroughTheService(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("the system instance runs as root");
  measure(state, sealClient(), "encrypt", std::to_string(34 + 1024));
}
BENCHMARK(BM_EncryptOneKiBThroughTheService)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DecryptOneKiBThroughTheService(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("the system instance runs as root");
  dbprocess::Child* client = sealClient();
  if (client && timedRequest(*client, "encrypt").status != 0) return state.SkipWithError("no package to decrypt");
  measure(state, client, "decrypt", "1024");
}
BENCHMARK(BM_DecryptOneKiBThroughTheService)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The per-user instance (user 65534) and its signed client, made once.
struct UserInstance {
  std::unique_ptr<dbprocess::Child> daemon, client;
  UserInstance() {
    daemon = std::make_unique<dbprocess::Child>("user-daemon", std::vector<std::string>{}, kUser);
    const std::optional<std::string> ready = daemon->running() ? daemon->waitFor("ready", std::chrono::seconds(20))
                                                               : std::nullopt;
    if (!ready || ready->size() <= 6) return;
    const fs::path folder = ready->substr(6);
    const std::string program = signedCopy(kTrustedSignatureEntitlement, "TrustAsker");
    // The bundle asked about: a small signed application of its own.
    const fs::path bundle = signtest::makeBundle(trustStore().dir.path(), "Asked", "com.example.Asked", "/bin/true");
    if (signtest::sign(bundle, trustStore().trusted.privateKeyPEM, "ABCDE12345") != 0) return;
    client = startClient("trust-client",
                         {"QBD_SERVICE_BASE=" + folder.string(), "QB_NOTIFY_DIR=" + (folder / "notify").string(),
                          "XDG_DATA_HOME=" + (folder / "data").string(), "HOME=" + (folder / "home").string(),
                          "QB_BENCH_BUNDLE=" + bundle.string()},
                         kUser, program);
  }
};

void BM_GetIsTrustedForURLWithACachedSignature(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("the per-user instance is started as another user by root");
  static UserInstance* instance = new UserInstance;
  measure(state, instance->client.get(), "ask", "no");
}
BENCHMARK(BM_GetIsTrustedForURLWithACachedSignature)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* role = std::getenv("QBDB_TEST_ROLE")) {
    const std::string name = role;
    if (name == "user-daemon") return runUserDaemon();
    if (name == "trust-client") return runTrustClient();
    if (name == "seal-client") return runSealClient();
    return 2;
  }
  if (::geteuid() == 0) (void)trustStore();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
