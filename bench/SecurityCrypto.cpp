// Hot paths of the identity layer: digests and MACs over typical sizes, and
// the calling process's audit token.
#include "Security/YJDigest.h"
#include "Security/YJHmac.h"
#include "System/AuditToken.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_SHA256_4KB(benchmark::State& state) {
  std::vector<uint8_t> data(4096, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(sec::sha256(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_SHA256_4KB);

void BM_HMAC_SHA256_64B(benchmark::State& state) {
  std::vector<uint8_t> key(32, 0x11), data(64, 0x22);
  for (auto _ : state) benchmark::DoNotOptimize(sec::hmacSha256(key, data));
}
BENCHMARK(BM_HMAC_SHA256_64B);

void BM_AuditTokenForSelf(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sys::auditTokenForSelf());
}
BENCHMARK(BM_AuditTokenForSelf);

}  // namespace
