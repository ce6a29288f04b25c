// Reading bundles: recognising an executable (a 64 KB ELF image of a fixture
// application, and a universal HXO file) as registration does for every
// bundle it registers, and hashing an activity type for advertising.
#include "bundlereading/QBAdvertisingHashes.h"
#include "bundlereading/QBExecutableFormat.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Support/BundleFixture.h"
#include "Support/ExecutableImages.h"

namespace {

namespace img = qbtest::images;

struct Fixture {
  std::string dir;
  std::string elf, universal;
  Fixture() {
    std::string pattern = "/var/tmp/qbbench.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    qbtest::BundleFixture app(dir + "/Viewer.app");
    std::string image = img::elf(62, {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    image.resize(64 * 1024, '\x90');
    app.info({{"KRBundleExecutable", qbtest::plistString("Viewer")}}).executable("Viewer", image);
    elf = (app.executables() / "Viewer").string();
    img::HXOImage thin;
    thin.commands = {img::buildVersion(1, img::packedVersion(12, 0, 0), img::packedVersion(14, 0, 0))};
    img::HXOImage arm = thin;
    arm.cpuType = 0x0100000C;
    arm.cpuSubtype = 0;
    universal = dir + "/universal";
    qbtest::writeFixtureFile(universal, img::universal({{0x01000007, 3, img::hxo(thin)}, {0x0100000C, 0, img::hxo(arm)}}));
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void recognise(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    _QBAddExecutableFormatInfoForPath(path.c_str(), nullptr, d);
    benchmark::DoNotOptimize(d.get());
  }
}

// Target: at most 20 µs.
void BM_ExecutableRecognitionELF(benchmark::State& state) { recognise(state, fixture().elf); }
void BM_ExecutableRecognitionUniversal(benchmark::State& state) { recognise(state, fixture().universal); }

// Target: at most 1 µs.
void BM_AdvertisingHash(benchmark::State& state) {
  KRStringRef type = KRSTR("TEAM000001:com.example.viewer.editing");
  for (auto _ : state) {
    kr::Ref<KRDataRef> hashed = kr::adopt(_QBCreateHashedBytesForAdvertisingFromString(1, type));
    benchmark::DoNotOptimize(hashed.get());
  }
}

BENCHMARK(BM_ExecutableRecognitionELF);
BENCHMARK(BM_AdvertisingHash);
BENCHMARK(BM_ExecutableRecognitionUniversal);

}  // namespace
