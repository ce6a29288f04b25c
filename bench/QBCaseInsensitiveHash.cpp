// The case-insensitive hash of identifiers and the fills of the inline byte
// buffer that table code uses to compare strings as UTF-8 bytes.
#include "base/ZKRBuf.h"
#include "base/ZKRCaseInsensitiveString.h"

#include "Kelvane/Kelvane.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times case-insensitive hashing, equality and set lookup, then the ways a ZKRBuf is filled: from
// a string range, an inline buffer and an OSType. Inputs are built ahead of each timed loop, so
// only the calls under test are measured. Sized inputs come from textOfLength, which pads a
// 31-character ASCII prefix with "Segment." and cuts it to exactly n: 4 gives "com.", and 40 grows
// to 47 before the cut.
std::string textOfLength(size_t n) {
  std::string s = "com.orvane.Quaybell.Identifier.";
  while (s.size() < n) s += "Segment.";
  s.resize(n);
  return s;
}

void BM_Hash8Bit(benchmark::State& state) {
  const std::string text = textOfLength(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(_ZKRHash8BitCaseInsensitive(text.data(), static_cast<uint32_t>(text.size())));
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_Hash8Bit)->Arg(4)->Arg(11)->Arg(40)->Arg(128)->Arg(129)->Arg(4096);

void BM_StringHash(benchmark::State& state) {
  kr::Ref<KRStringRef> s = kr::makeString(textOfLength(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(_ZKRStringHashCaseInsensitive(s.get()));
}
BENCHMARK(BM_StringHash)->Arg(11)->Arg(200);

void BM_StringEqual(benchmark::State& state) {
  // Equal lengths and letters that differ only in case, so a case-folding comparison meets no
  // early mismatch and has to go through the whole text.
  kr::Ref<KRStringRef> a = kr::makeString("public.JPEG-2000.image"), b = kr::makeString("PUBLIC.jpeg-2000.IMAGE");
  for (auto _ : state) benchmark::DoNotOptimize(_ZKRStringEqualCaseInsensitive(a.get(), b.get()));
}
BENCHMARK(BM_StringEqual);

void BM_CaseInsensitiveSetLookup(benchmark::State& state) {
  kr::Ref<KRMutableSetRef> set = kr::adopt(KRSetCreateMutable(nullptr, 0, &_kZKRCaseInsensitiveStringSetCallBacks));
  // Each temporary string is released at the end of its statement; after that only a reference
  // held by the set can keep it alive.
  for (int i = 0; i < 1000; ++i) KRSetAddValue(set, kr::makeString("public.type" + std::to_string(i)).get());
  // Matches the element added at i = 500 only through the set's case-insensitive callbacks, so the
  // lookup is a hit.
  kr::Ref<KRStringRef> probe = kr::makeString("PUBLIC.TYPE500");
  for (auto _ : state) benchmark::DoNotOptimize(KRSetContainsValue(set, probe.get()));
}
BENCHMARK(BM_CaseInsensitiveSetLookup);

void BM_BufFromStringRange(benchmark::State& state) {
  const bool lowercase = state.range(1) != 0;
  kr::Ref<KRStringRef> s = kr::makeString(textOfLength(static_cast<size_t>(state.range(0))));
  const KRIndex length = KRStringGetLength(s);
  for (auto _ : state) {
    // Declared inside the loop so that every fill starts from a fresh buffer; its destruction is
    // timed too.
    ZKRBuf buf;
    benchmark::DoNotOptimize(ZKRBufInitWithKRStringRange(&buf, s.get(), 0, length, lowercase));
    benchmark::DoNotOptimize(buf.data());
  }
  // The label is worked out from the length, not asked of the buffer: 127 reads "inline" and 300
  // "heap".
  state.SetLabel(length > 127 ? "heap" : "inline");
}
BENCHMARK(BM_BufFromStringRange)->Args({11, 0})->Args({11, 1})->Args({127, 0})->Args({300, 0});

void BM_BufFromNonASCIIStringRange(benchmark::State& state) {
  // A hex escape swallows every hex digit after it, so the character following \xA9 must not be
  // one; here it is '.' or 's'. The text has 20 characters in 23 bytes.
  kr::Ref<KRStringRef> s = kr::makeString("caf\xC3\xA9.r\xC3\xA9sum\xC3\xA9.document");
  const KRIndex length = KRStringGetLength(s);
  for (auto _ : state) {
    ZKRBuf buf;
    benchmark::DoNotOptimize(ZKRBufInitWithKRStringRange(&buf, s.get(), 0, length, true));
  }
}
BENCHMARK(BM_BufFromNonASCIIStringRange);

void BM_BufFromInlineBuffer(benchmark::State& state) {
  const bool lowercase = state.range(0) != 0;
  kr::Ref<KRStringRef> s = kr::makeString("public.Plain-Text");
  KRStringInlineBuffer inlineBuffer;
  KRStringInitInlineBuffer(s, &inlineBuffer, KRRangeMake(0, KRStringGetLength(s)));
  for (auto _ : state) {
    ZKRBuf buf;
    benchmark::DoNotOptimize(ZKRBufInitWithKRStringInlineBuffer(&buf, &inlineBuffer, lowercase));
  }
  state.SetLabel(lowercase ? "lower-cased copy" : "borrowed");
}
BENCHMARK(BM_BufFromInlineBuffer)->Arg(0)->Arg(1);

void BM_BufFromOSType(benchmark::State& state) {
  const OSType code = static_cast<OSType>(state.range(0));
  for (auto _ : state) {
    ZKRBuf buf;
    ZKRBufInitWithOSType(&buf, code);
    benchmark::DoNotOptimize(buf.data());
  }
}
// The first code has all four bytes below 0x80; the second contains 0xA5, which is outside ASCII.
BENCHMARK(BM_BufFromOSType)->Arg(0x4150504C)->Arg(0x41A54243);

}  // namespace
