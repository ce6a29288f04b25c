// Opening's periphery: the override lookup of a plain web URL with the cloud
// host names cached (target 2 µs, no IPC, nothing allocated), and the cached
// cloud host test (target 150 ns), over the platform's configuration staged
// in the build's root; and an override through the daemon (target 40 µs): a
// process that may not map the database asks qbd's open service, which finds
// the friend-finding rewrite and checks that an application of its root
// claims the scheme (qbd runs on a private copy of that root).
#include <stdlib.h>

#include "AllocationCounting.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/database/QBSession.h"
#include "Source/open/OverrideDaemonPlace.h"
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

namespace {

// Arg 1: the friend-finding URL, which qbd overrides after its availability
// check; arg 0: a plain web URL, which nothing overrides (the round trip and
// the daemon's lookup alone).
void BM_OverrideThroughTheDaemon(benchmark::State& state) {
  static opentest::OverrideDaemonPlace* const place = new opentest::OverrideDaemonPlace;  // lives for the program
  if (!place->serving()) {
    state.SkipWithError("qbd did not start");
    return;
  }
  blockWhileSeedingDatabase(30);
  const Boolean mapped = _QBSetCurrentProcessMayMapDatabase(false);
  const bool overridden = state.range(0) != 0;
  kr::Ref<KRURLRef> u = url(overridden ? "https://wyq.nimbrel.example/x" : "https://www.example.org/page");
  kr::Ref<KRURLRef> found = O::getURLOverrideCommon(u.get());
  if (!found || KREqual(found.get(), u.get()) == overridden) {
    state.SkipWithError(overridden ? "qbd gave no override" : "qbd overrode a plain URL");
  } else {
    for (auto _ : state) {
      found = O::getURLOverrideCommon(u.get());
      benchmark::DoNotOptimize(found);
    }
  }
  (void)_QBSetCurrentProcessMayMapDatabase(mapped);
}
BENCHMARK(BM_OverrideThroughTheDaemon)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
