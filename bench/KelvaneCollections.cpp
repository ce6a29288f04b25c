// Hot paths of the Kelvane collections: dictionary look-up with string keys,
// array indexing, set membership and number creation.
#include "Kelvane/Kelvane.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Keys like those of an Info dictionary.
const char* const kKeys[20] = {
    "KRBundleIdentifier",  "KRBundleName",      "KRBundleDisplayName", "KRBundleExecutable",
    "KRBundleVersion",     "KRBundleIconFile",  "KRBundlePackageType", "KRBundleSignature",
    "KRBundleURLTypes",    "KRBundleDocumentTypes", "QBMinimumSystemVersion", "QBHighResolutionCapable",
    "QBExportedTypeDeclarations", "QBImportedTypeDeclarations", "QBRequiresNative", "QBApplicationCategory",
    "QBBackgroundOnly",    "QBUIElement",       "QBMultipleInstances", "QBArchitecturePriority",
};

// Each benchmark builds its own fixture before its timed loop, so creating the strings and the
// dictionary is not measured.
struct Fixture {
  std::vector<kr::Ref<KRStringRef>> keys;
  std::vector<kr::Ref<KRStringRef>> probes;  // equal to the keys, other objects
  kr::Ref<KRDictionaryRef> dict;
  Fixture() {
    // These hold plain pointers for the create call; the references in the keys member own the
    // strings, and growing that vector moves the references, not the strings they point to.
    std::vector<const void*> k, v;
    for (const char* name : kKeys) {
      keys.push_back(kr::adopt(KRStringCreateWithCString(nullptr, name, kKRStringEncodingUTF8)));
      probes.push_back(kr::adopt(KRStringCreateWithCString(nullptr, name, kKRStringEncodingUTF8)));
      k.push_back(keys.back().get());
      v.push_back(keys.back().get());
    }
    // The count 20 has to match the length of kKeys, and each key string also serves as its own
    // value.
    dict = kr::adopt(KRDictionaryCreate(nullptr, k.data(), v.data(), 20, &kKRTypeDictionaryKeyCallBacks,
                                        &kKRTypeDictionaryValueCallBacks));
  }
};

void BM_DictionaryLookupStringKey(benchmark::State& state) {
  Fixture f;
  size_t i = 0;
  for (auto _ : state) {
    // The probe is a different object from the stored key, so comparing pointers alone cannot find
    // the match; the text has to be compared too.
    benchmark::DoNotOptimize(KRDictionaryGetValue(f.dict, f.probes[i]));
    i = (i + 1) % 20;
  }
}
BENCHMARK(BM_DictionaryLookupStringKey);

void BM_DictionaryLookupMissingKey(benchmark::State& state) {
  Fixture f;
  // Shares the "KRBundle" prefix with many of the stored keys but equals none of them, so this
  // times the miss.
  kr::Ref<KRStringRef> missing = kr::adopt(KRStringCreateWithCString(nullptr, "KRBundleNotThere", kKRStringEncodingUTF8));
  for (auto _ : state) benchmark::DoNotOptimize(KRDictionaryGetValue(f.dict, missing));
}
BENCHMARK(BM_DictionaryLookupMissingKey);

// The share of a look-up that the key's own hash takes.
void BM_StringKeyHash(benchmark::State& state) {
  Fixture f;
  size_t i = 0;
  for (auto _ : state) {
    // Takes the same probes in the same order as the look-up benchmark, which makes the two times
    // comparable.
    benchmark::DoNotOptimize(KRHash(f.probes[i]));
    i = (i + 1) % 20;
  }
}
BENCHMARK(BM_StringKeyHash);

void BM_ArrayGetValueAtIndex(benchmark::State& state) {
  Fixture f;
  std::vector<const void*> v;
  for (auto& k : f.keys) v.push_back(k.get());
  kr::Ref<KRArrayRef> a = kr::adopt(KRArrayCreate(nullptr, v.data(), KRIndex(v.size()), &kKRTypeArrayCallBacks));
  KRIndex i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KRArrayGetValueAtIndex(a, i));
    // Index 19 is the last of the 20 elements, so it wraps to 0 and the index stays in bounds.
    i = i == 19 ? 0 : i + 1;
  }
}
BENCHMARK(BM_ArrayGetValueAtIndex);

void BM_SetContainsNumber(benchmark::State& state) {
  std::vector<kr::Ref<KRNumberRef>> numbers;
  std::vector<const void*> v;
  for (int64_t i = 0; i < 100; ++i) {
    numbers.push_back(kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &i)));
    v.push_back(numbers.back().get());
  }
  kr::Ref<KRSetRef> s = kr::adopt(KRSetCreate(nullptr, v.data(), 100, &kKRTypeSetCallBacks));
  // The set holds 42 as a 64-bit integer and the probe is the double 42.0, so a hit requires
  // numbers of both types to hash alike and compare equal.
  double probe = 42.0;
  kr::Ref<KRNumberRef> p = kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &probe));
  for (auto _ : state) benchmark::DoNotOptimize(KRSetContainsValue(s, p));
}
BENCHMARK(BM_SetContainsNumber);

void BM_NumberCreateRelease(benchmark::State& state) {
  int64_t v = 12345;
  for (auto _ : state) {
    KRNumberRef n = KRNumberCreate(nullptr, kKRNumberSInt64Type, &v);
    benchmark::DoNotOptimize(n);
    // Released within the iteration, so the time covers both creation and release and no numbers
    // pile up.
    KRRelease(n);
  }
}
BENCHMARK(BM_NumberCreateRelease);

void BM_NumberGetValue(benchmark::State& state) {
  double d = 3.0;
  kr::Ref<KRNumberRef> n = kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &d));
  for (auto _ : state) {
    int32_t out;
    // The number is stored as a double and read as a 32-bit integer, so the call includes a
    // conversion; 3.0 becomes 3 without loss.
    benchmark::DoNotOptimize(KRNumberGetValue(n, kKRNumberSInt32Type, &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NumberGetValue);

}  // namespace
