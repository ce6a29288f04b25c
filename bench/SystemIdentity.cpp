// The identity questions a daemon asks per request: a signed process's
// entitlement (through its task and through DWQ's rule), sandbox checks of a
// path and of the open access, and the parsers of quarantine records
// and extension tokens.
#include "DWQ/DWQEntitlements.h"
#include "Security/SigningKeys.h"
#include "Security/WyrCodeSigner.h"
#include "System/Quarantine.h"
#include "System/Sandbox.h"
#include "System/WyrTask.h"

#include "Kelvane/Kelvane.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A signed copy of sleep running in a bundle under a trust store of our own.
struct SignedChild {
  fs::path dir;
  pid_t pid = -1;
  audit_token_t token{};
  SignedChild() {
    std::string pattern = (fs::temp_directory_path() / "qbbench.XXXXXX").string();
    dir = mkdtemp(pattern.data());
    fs::path store = dir / "store", bundle = dir / "Bench.app";
    fs::create_directories(store);
    ::chmod(store.c_str(), 0755);
    fs::create_directories(bundle / "Contents/HaldenOS");
    fs::copy_file("/bin/sleep", bundle / "Contents/HaldenOS/Bench");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<plist><dict><key>KRBundleIdentifier</key><string>com.example.bench</string>"
           "<key>KRBundleExecutable</key><string>Bench</string></dict></plist>";
    auto keys = sec::generateKeyPair(sec::SigningAlgorithm::ed25519);
    std::ofstream(store / "k.pem") << keys->publicKeyPEM;
    setenv("QB_TRUST_STORE", store.c_str(), 1);
    auto ents = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    KRDictionarySetValue(ents, KRSTR("com.orvane.security.app-sandbox"), kKRBooleanTrue);
    sec::SigningRequest request;
    request.privateKeyPEM = keys->privateKeyPEM;
    request.teamIdentifier = "ABCDE12345";
    request.entitlements = kr::Ref<KRDictionaryRef>(ents.get());
    if (sec::signCode(bundle.string(), request) != 0) std::abort();
    std::string exe = (bundle / "Contents/HaldenOS/Bench").string();
    char arg0[] = "sleep", arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") != exe; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    token = *sys::auditTokenForPid(pid);
  }
  ~SignedChild() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// range(0): 1 with the process's verified identity kept from one question
// to the next, 0 with nothing kept (its signature verified again each time).
void forgetUnlessKept(const benchmark::State& state) {
  if (state.range(0) == 0) sys::forgetProcessIdentities();
}

void BM_TaskEntitlement(benchmark::State& state) {
  SignedChild child;
  for (auto _ : state) {
    forgetUnlessKept(state);
    auto task = kr::adopt(WyrTaskCreateWithAuditToken(nullptr, child.token));
    auto value = kr::adopt(WyrTaskCopyValueForEntitlement(task, KRSTR("com.orvane.security.app-sandbox"), nullptr));
    if (!value) std::abort();
  }
}
BENCHMARK(BM_TaskEntitlement)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The entitlement through DWQ's rule, as services ask for a token.
void BM_EntitlementForTokenThroughDWQ(benchmark::State& state) {
  SignedChild child;
  for (auto _ : state) {
    forgetUnlessKept(state);
    KRTypeRef value = nullptr;
    if (dwq_check_entitlement_for_token("com.orvane.security.app-sandbox", &child.token, &value) ==
            DWQ_ENTITLEMENT_REFUSED ||
        !value)
      std::abort();
    KRRelease(value);
  }
}
BENCHMARK(BM_EntitlementForTokenThroughDWQ)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_SandboxCheckPath(benchmark::State& state) {
  SignedChild child;
  for (auto _ : state) {
    forgetUnlessKept(state);
    benchmark::DoNotOptimize(sandbox_check_by_audit_token(child.token, "file-read-data",
                                                          SANDBOX_FILTER_PATH | SANDBOX_CHECK_NO_REPORT, "/usr/lib"));
  }
}
BENCHMARK(BM_SandboxCheckPath)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The open access the UI agent checks for a caller's token.
void BM_SandboxCheckOpenAccess(benchmark::State& state) {
  SignedChild child;
  for (auto _ : state) {
    forgetUnlessKept(state);
    if (sandbox_check_by_audit_token(child.token, "qbopen", SANDBOX_FILTER_NONE) != 0) std::abort();
  }
}
BENCHMARK(BM_SandboxCheckOpenAccess)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_QuarantineParse(benchmark::State& state) {
  std::string record = "0083;65a1b2c3;Browser;1F0E7A32-8E8E-4B22-9C7D-8E1A6B5C4D3E";
  for (auto _ : state)
    benchmark::DoNotOptimize(sys::parseQuarantineRecord({reinterpret_cast<const uint8_t*>(record.data()), record.size()}));
}
BENCHMARK(BM_QuarantineParse);

void BM_ExtensionTokenParse(benchmark::State& state) {
  std::string token =
      "QBX1;rw;0;0;0;2f746d702f6578616d706c652f646f632e747874;"
      "374c13037cfc94caee24efc56aa4f32a380452aed1bd0b0c4d5e2bce67997b68";
  for (auto _ : state) benchmark::DoNotOptimize(sys::parseSandboxExtensionToken(token));
}
BENCHMARK(BM_ExtensionTokenParse);

}  // namespace
