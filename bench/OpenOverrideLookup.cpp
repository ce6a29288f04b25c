// Opening's periphery: the override lookup of a plain web URL with the cloud
// host names cached (target 2 µs, no IPC, nothing allocated), and the cached
// cloud host test (target 150 ns), over the platform's configuration staged
// in the build's root.
#include <stdlib.h>

#include "AllocationCounting.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBDefaults.h"
#include "open/QBURLOverrideLookup.h"

namespace {

namespace O = Quaybell::URLOverrides;

kr::Ref<KRURLRef> url(const char* text) { return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr)); }

bool prepare(benchmark::State& state) {
  ::setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);
  // No daemon here: the cloud host names come from the root's files, once.
  __QBDefaultsGetSharedInstance()->setHasServer(false);
  if (!O::Configuration::platform()) {
    state.SkipWithError("no URL override configuration under the root");
    return false;
  }
  return true;
}

void BM_OverrideLookupOfAPlainWebURL(benchmark::State& state) {
  if (!prepare(state)) return;
  kr::Ref<KRURLRef> u = url("https://www.example.org/some/longer/path/page.html?query=value&other=2#section");
  (void)_QBURLOverride::make(u.get(), true);  // fills the host-name cache
  benchalloc::measure(state, [&] {
    kr::Ref<_QBURLOverride> found = _QBURLOverride::make(u.get(), true);
    benchmark::DoNotOptimize(found);
  });
}
BENCHMARK(BM_OverrideLookupOfAPlainWebURL);

void BM_CachedCloudHostTest(benchmark::State& state) {
  if (!prepare(state)) return;
  const O::Configuration* configuration = O::Configuration::platform();
  (void)O::checkForNimbrelHost("www.nimbrel.example", configuration);
  bool hit = false;
  benchalloc::measure(state, [&] {
    hit = O::checkForNimbrelHost("WWW.Nimbrel.Example", configuration);
    benchmark::DoNotOptimize(hit);
  });
  if (!hit) state.SkipWithError("the host is not a cloud host");
}
BENCHMARK(BM_CachedCloudHostTest);

}  // namespace
