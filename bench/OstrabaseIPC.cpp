// Remote objects: a synchronous round trip through a proxy (one string
// argument, a string and a number back), archived and checked against the
// allowed classes on both sides. Client and listener are in this process,
// joined through an anonymous endpoint (a real socket pair and the I/O
// thread).
#include "Ostrabase/RZDWQConnection.h"
#include "Ostrabase/RZDWQListener.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

kr::Ref<RZDWQInterface> echoInterface() {
  auto i = RZDWQInterface::interfaceWithProtocol("RZDWQBenchProtocol");
  i->addSelector("echo:reply:", {RZClass::string()}, {{RZClass::string(), RZClass::number()}});
  return i;
}

class Accept final : public RZDWQListenerDelegate {
 public:
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    static const kr::Ref<RZDWQInterface> exported = [] {
      kr::Ref<RZDWQInterface> i = echoInterface();
      i->setHandler("echo:reply:", [](RZDWQConnection&, RZDWQArguments args, RZDWQReply reply) {
        int64_t pid = getpid();
        auto n = kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &pid)));
        reply({args[0], n});
      });
      return i;
    }();
    connection.setExportedInterface(exported);
    connection.resume();
    return true;
  }
};

void BM_SynchronousProxyRoundTrip(benchmark::State& state) {
  kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
  listener->setDelegate(std::make_shared<Accept>());
  listener->resume();
  kr::Ref<RZDWQConnection> c = RZDWQConnection::initWithListenerEndpoint(listener->endpoint());
  c->setRemoteObjectInterface(echoInterface());
  c->resume();
  bool failed = false;
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([&](const RZError*) { failed = true; });
  auto text = kr::Ref<const kr::Object>::adopt(rz::object(kr::makeString("benchmark").leak()));
  size_t replies = 0;
  for (auto _ : state) proxy->call("echo:reply:", {text}, [&](RZDWQArguments args) { replies += args.size(); });
  if (failed || replies != 2 * size_t(state.iterations())) state.SkipWithError("a call failed");
  c->invalidate();
  listener->invalidate();
}
BENCHMARK(BM_SynchronousProxyRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
