// Install-event dissemination: a notice told to ten checked-in clients (each
// in turn, through the synchronous call with its time limit), and the
// check-in comparison of two snapshots of 10,000 containerized bundles.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "OstrabaseIPC/RZDWQListener.h"
#include "daemon/QBDContainerizedBundleInfo.h"
#include "daemon/QBDDisseminationInterface.h"
#include "daemon/QBDDisseminationService.h"

namespace {

using namespace Quaybell::Dissemination;

// A daemon instance's side of a connection, answering at once.
struct AnsweringClient final : RZDWQListenerDelegate {
  // The interface and its handler are set before the connection is resumed, so a notice cannot
  // arrive while nothing is there to answer it.
  bool shouldAcceptNewConnection(RZDWQListener&, RZDWQConnection& connection) override {
    kr::Ref<RZDWQInterface> interface = RZDWQInterface::interfaceWithProtocol("_QBDDisseminationClientProtocol");
    interface->addSelector(kQBDisseminationModifiedSelector, {RZClass::string()}, {{RZError::staticClass()}});
    // The handler replies at once with a null error, so the measured time holds the call itself
    // and no work on the client's side.
    interface->setHandler(kQBDisseminationModifiedSelector,
                          [](RZDWQConnection&, RZDWQArguments, RZDWQReply reply) { reply({nullptr}); });
    connection.setExportedInterface(interface.get());
    connection.resume();
    return true;
  }
};

// Discards the reply to the registration, which the benchmark does not need.
struct Sink final : RZDWQReply::Sink {
  void send(RZDWQArguments) override {}
};

void BM_NoticeToTenCheckedInClients(benchmark::State& state) {
  // The three vectors keep every listener, connection and client alive through the timed loop and
  // make them reachable for the teardown.
  std::vector<kr::Ref<RZDWQListener>> listeners;
  std::vector<kr::Ref<RZDWQConnection>> connections;
  std::vector<kr::Ref<_QBDDisseminationRemoteClient>> clients;
  for (int i = 0; i < 10; ++i) {
    kr::Ref<RZDWQListener> listener = RZDWQListener::anonymousListener();
    listener->setDelegate(std::make_shared<AnsweringClient>());
    listener->resume();
    kr::Ref<RZDWQConnection> connection = RZDWQConnection::initWithListenerEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(_QBDDisseminationClientInterface());
    connection->resume();
    kr::Ref<_QBDDisseminationRemoteClient> client = _QBDDisseminationRemoteClient::initWithConnection(*connection);
    // Registration runs on the service queue, as the notices do later. Being synchronous, it has
    // returned before the next client is set up.
    serviceQueue().sync([&] { client->registerDisseminationSinkWithReply(RZDWQReply(std::make_unique<Sink>())); });
    listeners.push_back(listener);
    connections.push_back(connection);
    clients.push_back(client);
  }
  kr::Ref<KRStringRef> identifier = kr::makeString("com.example.app");
  for (auto _ : state) {
    // One iteration covers all ten notices, so a reported 1 ms means about 0.1 ms per client.
    serviceQueue().sync([&] {
      for (const auto& client : clients) client->noteInstallationActivityForBundleIdentifier(identifier.get());
    });
  }
  // The teardown goes from the clients to their connections and then to the listeners, the reverse
  // of the setup.
  for (const auto& client : clients) client->connectionInterrupted();
  for (const auto& connection : connections) connection->invalidate();
  for (const auto& listener : listeners) listener->invalidate();
}
BENCHMARK(BM_NoticeToTenCheckedInClients)->Unit(benchmark::kMillisecond);

// Builds a dictionary from bundle identifier to info, with the same time used for the record and
// its placeholder.
kr::Ref<KRDictionaryRef> snapshot(int count, int32_t time) {
  kr::Ref<KRMutableDictionaryRef> made = kr::adopt(
      KRDictionaryCreateMutable(nullptr, count, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (int i = 0; i < count; ++i) {
    kr::Ref<KRStringRef> identifier = kr::makeString("com.example.app" + std::to_string(i));
    kr::Ref<_QBDContainerizedBundleInfo> info = _QBDContainerizedBundleInfo::initWithBundleID(identifier.get());
    info->setPath(kr::makeString("/Applications/App" + std::to_string(i) + ".app").get());
    info->setRecord_modtime(time);
    info->setPlaceholder_path(kr::makeString("/Placeholders/App" + std::to_string(i) + ".app").get());
    info->setPlaceholder_record_modtime(time);
    KRDictionarySetValue(made.get(), identifier.get(), info.get());
  }
  // The result refers to the same dictionary without a copy. The mutable reference ends here, so
  // nothing changes the snapshot afterwards.
  return kr::Ref<KRDictionaryRef>(made.get());
}

// Everything current: each entry is compared in full (both halves).
void BM_CheckInComparisonOf10000Bundles(benchmark::State& state) {
  // The two snapshots are built separately, so equal entries are distinct objects with equal
  // contents. Both use time 100; a different time on one side would no longer measure the case
  // where everything is current. Building them stays outside the timed loop.
  kr::Ref<KRDictionaryRef> local = snapshot(10000, 100), remote = snapshot(10000, 100);
  for (auto _ : state) {
    auto outOfDate = outOfDateBundleIDs(local.get(), remote.get());
    benchmark::DoNotOptimize(outOfDate);
  }
}
BENCHMARK(BM_CheckInComparisonOf10000Bundles)->Unit(benchmark::kMillisecond);

}  // namespace
