// Remote objects: a synchronous round trip through a proxy (one string
// argument, a string and a number back), archived and checked against the
// allowed classes on both sides. Client and listener are in this process,
// joined through an anonymous endpoint (a real socket pair and the I/O
// thread).
#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQListener.h"
#include "DWQ/DWQ.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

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

// The archive work of one call and its reply (four archives), without the
// connection, as the connection does it: a secure archive of the argument,
// and one of the reply's two values, each written and read back with the
// allowed classes.
void BM_CallArchives(benchmark::State& state) {
  auto text = kr::Ref<const kr::Object>::adopt(rz::object(kr::makeString("benchmark").leak()));
  int64_t pid = getpid();
  auto n = kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &pid)));
  kr::Ref<KRSetRef> strings = rz::classSet({RZClass::string()});
  kr::Ref<KRSetRef> numbers = rz::classSet({RZClass::number()});
  KRStringRef keys[] = {KRSTR("0"), KRSTR("1")};
  const kr::Object* callValues[] = {text.get()};
  const kr::Object* replyValues[] = {text.get(), n.get()};
  KRSetRef callClasses[] = {strings.get()};
  KRSetRef replyClasses[] = {strings.get(), numbers.get()};
  std::vector<kr::Ref<const kr::Object>> decoded;
  for (auto _ : state) {
    kr::Ref<KRDataRef> call = RZKeyedArchiver::archivedDataWithObjects(callValues, std::span(keys, 1), true, nullptr);
    benchmark::DoNotOptimize(RZKeyedUnarchiver::unarchivedObjectsOfClasses(call, callClasses, std::span(keys, 1), decoded, nullptr));
    kr::Ref<KRDataRef> reply = RZKeyedArchiver::archivedDataWithObjects(replyValues, keys, true, nullptr);
    benchmark::DoNotOptimize(RZKeyedUnarchiver::unarchivedObjectsOfClasses(reply, replyClasses, keys, decoded, nullptr));
  }
}
BENCHMARK(BM_CallArchives);

// The same four archives through the general archiver and unarchiver (what
// arguments of other kinds take).
void BM_CallArchivesGeneral(benchmark::State& state) {
  auto text = kr::Ref<const kr::Object>::adopt(rz::object(kr::makeString("benchmark").leak()));
  int64_t pid = getpid();
  auto n = kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &pid)));
  kr::Ref<KRSetRef> strings = rz::classSet({RZClass::string()});
  kr::Ref<KRSetRef> numbers = rz::classSet({RZClass::number()});
  for (auto _ : state) {
    auto a = RZKeyedArchiver::initRequiringSecureCoding(true);
    a->encodeObject(text, KRSTR("0"));
    kr::Ref<KRDataRef> call = a->finishEncoding();
    auto u = RZKeyedUnarchiver::initForReadingFromData(call, nullptr);
    benchmark::DoNotOptimize(u->decodeObjectOfClasses(strings.get(), KRSTR("0")));
    auto r = RZKeyedArchiver::initRequiringSecureCoding(true);
    r->encodeObject(text, KRSTR("0"));
    r->encodeObject(n, KRSTR("1"));
    kr::Ref<KRDataRef> reply = r->finishEncoding();
    auto v = RZKeyedUnarchiver::initForReadingFromData(reply, nullptr);
    benchmark::DoNotOptimize(v->decodeObjectOfClasses(strings.get(), KRSTR("0")));
    benchmark::DoNotOptimize(v->decodeObjectOfClasses(numbers.get(), KRSTR("1")));
  }
}
BENCHMARK(BM_CallArchivesGeneral);

// The same trip as a bare DWQ message with a string in and out: what the
// proxy, the archives and the class checks add is the difference.
void BM_BareMessageRoundTrip(benchmark::State& state) {
  dwq_connection_t listener = dwq_connection_create(nullptr, dispatch::Queue());
  dwq_connection_set_event_handler(listener, [](dwq_object_t event) {
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    dwq_connection_set_event_handler(peer, [peer](dwq_object_t message) {
      dwq_object_t reply = dwq_dictionary_create_reply(message);
      if (!reply) return;
      dwq_dictionary_set_string(reply, "s", dwq_dictionary_get_string(message, "s"));
      dwq_dictionary_set_int64(reply, "pid", getpid());
      dwq_connection_send_message(peer, reply);
      dwq_release(reply);
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
  dwq_endpoint_t endpoint = dwq_endpoint_create(listener);
  dwq_connection_t c = dwq_connection_create_from_endpoint(endpoint);
  dwq_release(endpoint);
  dwq_connection_set_event_handler(c, [](dwq_object_t) {});
  dwq_connection_activate(c);
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(message, "s", "benchmark");
  for (auto _ : state) {
    dwq_object_t reply = dwq_connection_send_message_with_reply_sync(c, message);
    benchmark::DoNotOptimize(reply);
    dwq_release(reply);
  }
  dwq_release(message);
  dwq_connection_cancel(c);
  dwq_release(c);
  dwq_connection_cancel(listener);
  dwq_release(listener);
}
BENCHMARK(BM_BareMessageRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
