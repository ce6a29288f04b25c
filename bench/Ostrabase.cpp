// Hot paths of the object library: class tests, class look-up by name, weak
// loads, errno translation, and archive and JSON round trips of a small
// record-like object.
#include "Ostrabase/Ostrabase.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Times library calls by building their inputs ahead of the loops and passing results to
// DoNotOptimize, which keeps the compiler from dropping the work. BenchNode, a dictionary and two
// integers, serves the class test on an object, the weak load and the archive round trip; its
// encode and decode methods must agree on the three keys. sampleProperties gives the archive and
// the JSON benchmarks the same sixteen string pairs.
class BenchNode final : public RZObject {
  RZ_DECLARE_CLASS(BenchNode);
  kr::Ref<KRDictionaryRef> properties;
  int64_t tableID = 0, unitID = 0;
  void encodeWithCoder(RZCoder& coder) const override {
    coder.encodeObject(rz::object(properties.get()), KRSTR("resolvedProperties"));
    coder.encodeInt64(tableID, KRSTR("tableID"));
    coder.encodeInt64(unitID, KRSTR("unitID"));
  }
  static kr::Ref<const BenchNode> initWithCoder(RZCoder& coder) {
    auto n = kr::Ref<BenchNode>::adopt(new BenchNode);
    // The classes accepted when the dictionary is decoded; the sample data needs just dictionary
    // and string.
    const RZClass* classes[] = {RZClass::dictionary(), RZClass::string(), RZClass::number(), RZClass::array()};
    // The decoded object is a temporary that lasts until the end of this statement, so the field
    // takes a reference of its own.
    n->properties = kr::Ref<KRDictionaryRef>(
        rz::handle<KRDictionaryRef>(coder.decodeObjectOfClasses(classes, KRSTR("resolvedProperties")).get()));
    n->tableID = coder.decodeInt64ForKey(KRSTR("tableID"));
    n->unitID = coder.decodeInt64ForKey(KRSTR("unitID"));
    return n;
  }
};

kr::Ref<KRDictionaryRef> sampleProperties() {
  // Owns the strings while k and v hold bare pointers to them. Growth of this vector moves the
  // references, not the strings, so the pointers stay valid.
  std::vector<kr::Ref<KRStringRef>> keep;
  std::vector<const void*> k, v;
  for (int i = 0; i < 16; ++i) {
    keep.push_back(kr::makeString("property" + std::to_string(i)));
    k.push_back(keep.back().get());
    keep.push_back(kr::makeString("value of property " + std::to_string(i) + " / com.orvane.sample"));
    v.push_back(keep.back().get());
  }
  // The type callbacks retain keys and values, so keep may go at return.
  return kr::adopt(KRDictionaryCreate(nullptr, k.data(), v.data(), static_cast<KRIndex>(k.size()),
                                      &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

void BM_IsKindOfValue(benchmark::State& state) {
  kr::Ref<KRStringRef> s = kr::makeString("text");
  for (auto _ : state) benchmark::DoNotOptimize(rz::isKindOf(rz::object(s.get()), RZClass::string()));
}
BENCHMARK(BM_IsKindOfValue);

// Asks about the superclass, so a match on the object's own class is not enough.
void BM_IsKindOfObject(benchmark::State& state) {
  auto n = kr::Ref<BenchNode>::adopt(new BenchNode);
  for (auto _ : state) benchmark::DoNotOptimize(rz::isKindOf(n, RZClass::object()));
}
BENCHMARK(BM_IsKindOfObject);

void BM_IsKindOfClasses(benchmark::State& state) {
  kr::Ref<KRSetRef> set = rz::classSet({RZClass::array(), RZClass::data(), RZClass::date(), RZClass::dictionary(),
                                        RZClass::number(), RZClass::string()});
  kr::Ref<KRStringRef> s = kr::makeString("text");
  for (auto _ : state) benchmark::DoNotOptimize(rz::isKindOfClasses(rz::object(s.get()), set));
}
BENCHMARK(BM_IsKindOfClasses);

void BM_ClassFromString(benchmark::State& state) {
  kr::Ref<KRStringRef> name = kr::makeString("RZMutableDictionary");
  for (auto _ : state) benchmark::DoNotOptimize(RZClassFromString(name));
}
BENCHMARK(BM_ClassFromString);

void BM_WeakLoad(benchmark::State& state) {
  auto n = kr::Ref<BenchNode>::adopt(new BenchNode);
  // The weak reference does not keep the node alive: n has to outlive the loop, or the loads would
  // time the empty case.
  RZWeak<const BenchNode> weak(n.get());
  for (auto _ : state) benchmark::DoNotOptimize(weak.load());
}
BENCHMARK(BM_WeakLoad);

void BM_POSIXFromLinuxErrno(benchmark::State& state) {
  int e = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RZPOSIXErrorFromLinuxErrno(e));
    // 7 and 134 share no factor, so e takes each value from 0 to 133 before it repeats: 0, 7 and
    // so on to 133, then 140 % 134 = 6.
    e = (e + 7) % 134;
  }
}
BENCHMARK(BM_POSIXFromLinuxErrno);

void BM_ArchiveRoundTrip(benchmark::State& state) {
  auto n = kr::Ref<BenchNode>::adopt(new BenchNode);
  n->properties = sampleProperties();
  n->tableID = 3;
  n->unitID = 1234;
  for (auto _ : state) {
    kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(n, true, nullptr);
    // Reads the archive just written, so one iteration is a write plus a read.
    benchmark::DoNotOptimize(RZKeyedUnarchiver::unarchivedObjectOfClass(BenchNode::staticClass(), data, nullptr));
  }
}
BENCHMARK(BM_ArchiveRoundTrip);

void BM_JSONWrite(benchmark::State& state) {
  kr::Ref<KRDictionaryRef> d = sampleProperties();
  for (auto _ : state) benchmark::DoNotOptimize(RZJSONSerialization::dataWithJSONObject(rz::object(d.get()), 0, nullptr));
}
BENCHMARK(BM_JSONWrite);

void BM_JSONRead(benchmark::State& state) {
  kr::Ref<KRDataRef> text = RZJSONSerialization::dataWithJSONObject(rz::object(sampleProperties().get()), 0, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(RZJSONSerialization::JSONObjectWithData(text, 0, nullptr));
  // Throughput is in bytes of JSON text, the same text being parsed in each iteration.
  state.SetBytesProcessed(state.iterations() * KRDataGetLength(text));
}
BENCHMARK(BM_JSONRead);

}  // namespace

RZ_REGISTER_CLASS_NAMED(BenchNode, RZObject, "BenchNode");
