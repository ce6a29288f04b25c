// The session page's hot paths, over a page held in this process's cache
// (no session daemon involved): the running test (also across threads), an
// item the page answers, the running list with an unchanged seed, a walk of
// all 810 slots, and the front application. allocations counts operator new
// per iteration; the core objects' own allocations are not counted.
#include "AllocationCounting.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBFrontApplication.h"
#include "Quaybell/session/QBRunningApplications.h"
#include "Source/session/SessionPageFixture.h"
#include "session/QBSessionPageReads.h"
#include "session/QBSharedMemoryPage.h"

#include <benchmark/benchmark.h>

using namespace Quaybell::SharedMemory;

namespace {

constexpr QBSessionID kSession = 7007;

// A page of `count` applications in the cache as session kSession's.
struct CachedPage {
  QBSharedMemoryRef page;
  explicit CachedPage(uint32_t count) : page(_QBSharedMemoryPageCreate(kSession)) {
    for (uint32_t i = 0; i < count; ++i)
      sessiontest::addApplication(page, i, 0x1000 + i, kFlagSignalledReady | kFlagRegistered,
                                  static_cast<uint16_t>(i + 1), static_cast<int32_t>(20000 + i), i + 1);
    _QBSharedMemorySetFrontASNLow(page, 0x1000);
    setCachedPageForTesting(kSession, page);
  }
  ~CachedPage() {
    setCachedPageForTesting(kSession, nullptr);
    KRRelease(page);
  }
};

CachedPage& twentyApplications() {
  static CachedPage page(20);
  return page;
}

void BM_IsApplicationRunning(benchmark::State& state) {
  twentyApplications();
  QBASNRef asn = _QBASNCreate(nullptr, 0, 0x1000 + 19);  // the last of the twenty: a scan of them all
  benchalloc::measure(state, [&] { benchmark::DoNotOptimize(_QBIsApplicationRunning(kSession, asn)); });
  KRRelease(asn);
}
BENCHMARK(BM_IsApplicationRunning)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_PageAnsweredItem(benchmark::State& state) {
  twentyApplications();
  QBASNRef asn = _QBASNCreate(nullptr, 0, 0x1000 + 10);
  benchalloc::measure(state, [&] {
    KRTypeRef value = _QBCopyApplicationInformationItem(kSession, asn, _kQBApplicationHasSignalledItIsReadyKey);
    benchmark::DoNotOptimize(value);
    if (value) KRRelease(value);
  });
  KRRelease(asn);
}
BENCHMARK(BM_PageAnsweredItem);

void BM_RunningListUnchangedSeed(benchmark::State& state) {
  twentyApplications();
  KRArrayRef first = _QBCopyRunningApplicationArray(kSession);
  if (first) KRRelease(first);
  benchalloc::measure(state, [&] {
    KRArrayRef list = _QBCopyRunningApplicationArray(kSession);
    benchmark::DoNotOptimize(list);
    if (list) KRRelease(list);
  });
}
BENCHMARK(BM_RunningListUnchangedSeed);

QBSharedMemoryPage* fullPage() {
  static QBSharedMemoryRef page = [] {
    QBSharedMemoryRef p = _QBSharedMemoryPageCreate(kSession + 1);
    for (uint32_t i = 0; i < kCapacity; ++i)
      sessiontest::addApplication(p, i, 0x1000 + i, i % 3 ? 0 : kFlagPermittedFront, static_cast<uint16_t>(i + 1),
                                  static_cast<int32_t>(30000 + i), i + 1);
    return p;
  }();
  return QBSharedMemoryPage::FromRef(page);
}

// A walk of the 810 slots as the meta information's counts make it: every
// slot read consistently and the seed compared after each.
void BM_WalkOf810Slots(benchmark::State& state) {
  const QBSharedMemoryPage* page = fullPage();
  benchalloc::measure(state, [&] {
    bool valid = true;
    uint32_t visible = 0;
    walkSlots(page, true, valid, [&](const SlotValues& v) { visible += v.position != 0; });
    benchmark::DoNotOptimize(visible);
  });
}
BENCHMARK(BM_WalkOf810Slots);

// The same walk building the running list: 810 serial numbers and the array.
void BM_RunningListOf810FromPage(benchmark::State& state) {
  const QBSharedMemoryPage* page = fullPage();
  benchalloc::measure(state, [&] {
    uint32_t seed = 0;
    KRArrayRef list = copyApplicationListFromPage(page, false, seed);
    benchmark::DoNotOptimize(list);
    if (list) KRRelease(list);
  });
}
BENCHMARK(BM_RunningListOf810FromPage);

void BM_FrontApplication(benchmark::State& state) {
  twentyApplications();
  benchalloc::measure(state, [&] {
    QBASNRef front = _QBCopyFrontApplication(kSession);
    benchmark::DoNotOptimize(front);
    if (front) KRRelease(front);
  });
}
BENCHMARK(BM_FrontApplication);

}  // namespace
