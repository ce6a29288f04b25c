// Template applications: the signature check before a launch of a finalized
// template (target ≤ 200 µs, inside the launch's 1 ms), finalize (≤ 5 ms) and
// the proxy's walk of 32 arguments (≤ 5 µs). The check and finalize read and
// write real files in a scratch root, as a launch does.
#include "Platform/TestSupport.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Quaybell::TemplateApps;

namespace {

struct Scratch {
  testsupport::TempDir dir;
  testsupport::ScopedEnv root{"QB_ROOT", dir.path().c_str()};
  testsupport::ScopedEnv home{"HOME", "/home"};
  Scratch() {
    fs::create_directories(dir.path() / "home");
    setAppBundleAuthorityForTesting([] { return true; });
  }
  ~Scratch() {
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
    setAppBundleAuthorityForTesting({});
  }
  kr::Ref<_QBTemplateApplication> created(const std::string& name) {
    auto url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, makeString((dir.path() / name).string()).get(),
                                                       kKRURLPOSIXPathStyle, true));
    kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::newWithURL(
        url, KRSTR("Note"), KRSTR("com.example.tpl"), KRSTR("com.example.proxy"), nullptr, nullptr, nullptr, nullptr,
        nullptr);
    if (!app || !app->create(nullptr, nullptr)) return nullptr;
    return app;
  }
};

void BM_CheckBeforeLaunchOfFinalizedTemplate(benchmark::State& state) {
  Scratch scratch;
  kr::Ref<_QBTemplateApplication> app = scratch.created("Note.app");
  if (!app || !app->finalize(nullptr, nullptr)) {
    state.SkipWithError("the template could not be finalized");
    return;
  }
  auto parameters = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                        &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRURLRef> url = app->url();
  for (auto _ : state) {
    KRErrorRef error = nullptr;
    if (!_QBTemplateApplicationCheckSignatureBeforeLaunch(url, parameters, &error)) {
      KRRelease(error);
      state.SkipWithError("the check refused a finalized template");
      return;
    }
  }
}
BENCHMARK(BM_CheckBeforeLaunchOfFinalizedTemplate)->Unit(benchmark::kMicrosecond);

void BM_Finalize(benchmark::State& state) {
  Scratch scratch;
  kr::Ref<_QBTemplateApplication> app = scratch.created("Note.app");
  if (!app) {
    state.SkipWithError("the template could not be created");
    return;
  }
  for (auto _ : state) {
    if (!app->finalize(nullptr, nullptr)) {
      state.SkipWithError("finalize failed");
      return;
    }
  }
}
BENCHMARK(BM_Finalize)->Unit(benchmark::kMillisecond);

void BM_ProxyWalkOf32Arguments(benchmark::State& state) {
  std::vector<std::string> storage = {"proxy", "--bundlepath", "/Users/u/Applications/Note.app", "--bundleidentifier",
                                      "com.example.tpl.0F4C5B0E-7E60-4C55-9C3A-2D5B8E9A1C11"};
  while (storage.size() < 33) storage.push_back("--argument-" + std::to_string(storage.size()));
  std::vector<const char*> argv;
  for (const std::string& s : storage) argv.push_back(s.c_str());
  for (auto _ : state) {
    ProxyArguments parsed = parseProxyArguments(int(argv.size()), argv.data(), {});
    benchmark::DoNotOptimize(parsed.arguments.get());
  }
}
BENCHMARK(BM_ProxyWalkOf32Arguments)->Unit(benchmark::kMicrosecond);

}  // namespace
