// Hot string operations: hashing, equality and comparison of short texts,
// creating a short string.
#include "Kelvane/KRString.h"

#include <benchmark/benchmark.h>

namespace {

// Times single string operations on short texts. Apart from the benchmarks of creation and of
// constants, the strings are made before the loop, so the figures leave out construction. Each
// result goes to DoNotOptimize, which keeps the compiler from dropping a call whose result is
// otherwise unused.
constexpr const char* k20 = "com.orvane.quaybell1";  // 20 characters

void HashString20(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kr::hashString(k20));
}
BENCHMARK(HashString20);

// KRHash of an immutable string: computed once, then read back.
void KRHashCached20(benchmark::State& state) {
  kr::Ref<KRStringRef> s = kr::makeString(k20);
  for (auto _ : state) benchmark::DoNotOptimize(KRHash(s));
}
BENCHMARK(KRHashCached20);

void EqualStrings20(benchmark::State& state) {
  // Equal texts from two separate calls: no differing character can end the comparison early.
  kr::Ref<KRStringRef> a = kr::makeString(k20), b = kr::makeString(k20);
  for (auto _ : state) benchmark::DoNotOptimize(KREqual(a, b));
}
BENCHMARK(EqualStrings20);

void CompareEqual20(benchmark::State& state) {
  kr::Ref<KRStringRef> a = kr::makeString(k20), b = kr::makeString(k20);
  for (auto _ : state) benchmark::DoNotOptimize(KRStringCompare(a, b, 0));
}
BENCHMARK(CompareEqual20);

void CompareCaseInsensitiveASCII(benchmark::State& state) {
  // Differs from k20 only in the case of C, O and Q, so no real mismatch cuts the comparison
  // short.
  kr::Ref<KRStringRef> a = kr::makeString("Com.Orvane.Quaybell1"), b = kr::makeString(k20);
  for (auto _ : state) benchmark::DoNotOptimize(KRStringCompare(a, b, kKRCompareCaseInsensitive));
}
BENCHMARK(CompareCaseInsensitiveASCII);

void CompareCaseInsensitiveUnicode(benchmark::State& state) {
  // The literal is split after \x9F because the following e is a hex digit and would join the
  // escape. The texts have 17 and 18 characters, since ß stands against SS, so matching them needs
  // a folding that changes the length.
  kr::Ref<KRStringRef> a = kr::makeString("Stra\xC3\x9F" "e-\xC3\x84pfel-Caf\xC3\xA9"),
                       b = kr::makeString("STRASSE-\xC3\xA4PFEL-CAF\xC3\x89");
  for (auto _ : state) benchmark::DoNotOptimize(KRStringCompare(a, b, kKRCompareCaseInsensitive));
}
BENCHMARK(CompareCaseInsensitiveUnicode);

void CreateShortString(benchmark::State& state) {
  for (auto _ : state) {
    // The release below is timed with the creation; without it every iteration would leak a
    // string.
    KRStringRef s = KRStringCreateWithCString(nullptr, "public.data", kKRStringEncodingUTF8);
    benchmark::DoNotOptimize(s);
    KRRelease(s);
  }
}
BENCHMARK(CreateShortString);

void ConstantString(benchmark::State& state) {
  // Nothing is released here: the caller does not own a KRSTR constant.
  for (auto _ : state) benchmark::DoNotOptimize(KRSTR("public.data"));
}
BENCHMARK(ConstantString);

void RangeToUTF8(benchmark::State& state) {
  kr::Ref<KRStringRef> s = kr::makeString("Caf\xC3\xA9 Noir.app");
  char buf[128];
  for (auto _ : state) {
    KRIndex used;
    // The length is asked for again in every iteration and is part of the time. The 13 characters
    // become 14 bytes, as é takes two in UTF-8, well within the buffer.
    benchmark::DoNotOptimize(KRStringGetBytes(s, KRRangeMake(0, KRStringGetLength(s)), kKRStringEncodingUTF8, 0,
                                              FALSE, reinterpret_cast<uint8_t*>(buf), sizeof buf, &used));
  }
}
BENCHMARK(RangeToUTF8);

void FindLiteral(benchmark::State& state) {
  // The match starts at index 46 of 56 characters, so a forward search has to pass nearly the
  // whole path.
  kr::Ref<KRStringRef> s = kr::makeString("/Applications/Utilities/Terminal.app/Contents/Info.plist");
  for (auto _ : state) benchmark::DoNotOptimize(KRStringFind(s, KRSTR("Info.plist"), 0));
}
BENCHMARK(FindLiteral);

}  // namespace
