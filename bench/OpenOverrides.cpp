// URL overrides: the check of a web URL that nothing overrides (the target is
// 2 µs; it allocates nothing), a URL of another scheme, and one that is
// overridden, over the platform's configuration staged in the build's root.
#include <stdlib.h>

#include "AllocationCounting.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBDefaults.h"
#include "open/QBURLOverrideFunctions.h"

namespace {

namespace O = Quaybell::URLOverrides;

kr::Ref<KRURLRef> url(const char* text) { return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr)); }

void check(benchmark::State& state, const char* text) {
  ::setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);
  // No daemon here: the cloud host names come from the root's files.
  __QBDefaultsGetSharedInstance()->setHasServer(false);
  if (!O::Configuration::platform()) return state.SkipWithError("no URL override configuration under the root");
  kr::Ref<KRURLRef> u = url(text);
  O::State warm(u.get(), false);  // loads the cloud host names once
  benchalloc::measure(state, [&] {
    O::State examined(u.get(), false);
    kr::Ref<KRURLRef> result = O::copyOverride(examined);
    benchmark::DoNotOptimize(result);
  });
}

void BM_OverrideCheckOfAnUnmatchedWebURL(benchmark::State& state) {
  check(state, "https://www.example.org/some/longer/path/page.html?query=value&other=2#section");
}
BENCHMARK(BM_OverrideCheckOfAnUnmatchedWebURL);

void BM_OverrideCheckOfAnUnmatchedCloudURL(benchmark::State& state) {
  check(state, "https://www.nimbrel.example/photos/shared/album?x=1");
}
BENCHMARK(BM_OverrideCheckOfAnUnmatchedCloudURL);

void BM_OverrideCheckOfAnotherScheme(benchmark::State& state) { check(state, "ftp://files.example.org/pub/a.txt"); }
BENCHMARK(BM_OverrideCheckOfAnotherScheme);

void BM_OverrideOfAFriendLink(benchmark::State& state) { check(state, "https://wyq.nimbrel.example/friend/1"); }
BENCHMARK(BM_OverrideOfAFriendLink);

}  // namespace
