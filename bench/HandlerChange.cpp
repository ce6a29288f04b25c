// A client's new default handler, in one process that is both the daemon and
// its client: the client's request through the modify service served here
// (the request and reply over the connection, the permission gate, the write
// with the daemon's setter and the writing of "QBHandlers" before the reply),
// the daemon's part alone inside a write, and the atomic, synced replacement
// of a handler file of that size. A new default is durable when the client
// hears of it; target: the round trip, the file write included, in at most
// 2 ms.
//
// A process of root keeps no persistent preferences, so under root the round
// trip does not write the file; the third benchmark gives that write's cost,
// which then adds to the round trip.
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Quaybell/binding/QBServerHandlerPrefs.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseStore.h"
#include "binding/QBHandlerPref.h"
#include "binding/QBServerHandlerPrefs.h"
#include "database/QBDBHeader.h"
#include "database/QBDReadService.h"
#include "database/QBDatabase.h"
#include "tables/QBDModifyService.h"

#include "DaemonProcess.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace Quaybell;

// How many other preferences the store holds while the benchmarks run.
constexpr int kOtherPreferences = 50;

// This process as the daemon with its database and modify service; made
// once, before the first benchmark runs.
struct Daemon {
  fs::path dir;
  QBDBExecutionContext* execution = nullptr;
  std::shared_ptr<MapDB::ReadService> read;
  std::shared_ptr<ModifyDB::ModifyService> modify;

  Daemon() {
    execution = benchdaemon::becomeDaemon(&dir);
    read = MapDB::ReadService::startForDaemon();
    modify = ModifyDB::ModifyService::startForDaemon();
    if (!modify) {
      std::fprintf(stderr, "Handler change benchmark: no modify service\n");
      std::abort();
    }
    execution->syncWrite([](QBDBExecutionContext*, const RZError*) {
      for (int i = 0; i < kOtherPreferences; ++i) {
        const std::string type = "com.example.type-" + std::to_string(i);
        (void)_QBServer_SetContentTypeHandler(kr::makeString(type).get(), 0xFFFFFFFF,
                                              KRSTR("com.example.editor"), _kQBVersionNumberNull);
      }
    });
  }
};
Daemon& daemon() {
  static Daemon* d = new Daemon;
  return *d;
}

// Two handlers taken in turn, so that every change changes the unit.
KRStringRef handlerFor(int64_t iteration) {
  return iteration % 2 ? KRSTR("com.example.viewer") : KRSTR("com.example.editor");
}

void BM_ClientSetsADefaultHandler(benchmark::State& state) {
  daemon();
  int64_t i = 0;
  for (auto _ : state)
    if (_QBSetContentTypeHandler(KRSTR("public.plain-text"), 0xFFFFFFFF, handlerFor(i++), _kQBVersionNumberNull) != 0)
      state.SkipWithError("the client's change failed");
}
BENCHMARK(BM_ClientSetsADefaultHandler)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DaemonSetsADefaultHandlerInAWrite(benchmark::State& state) {
  Daemon& d = daemon();
  int64_t i = 0;
  for (auto _ : state) {
    OSStatus status = -1;
    d.execution->syncWrite([&](QBDBExecutionContext*, const RZError*) {
      status = _QBServer_SetContentTypeHandler(KRSTR("public.plain-text"), 0xFFFFFFFF, handlerFor(i++),
                                               _kQBVersionNumberNull);
      if (status == 0) status = ServerHandlerPrefs::saveNow();
    });
    if (status != 0) state.SkipWithError("the daemon's change failed");
  }
}
BENCHMARK(BM_DaemonSetsADefaultHandlerInAWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The handler array of the store as a binary property list, replaced
// atomically and synced (what the secure preferences write).
void BM_HandlersFileReplacedAtomically(benchmark::State& state) {
  Daemon& d = daemon();
  std::string bytes;
  d.execution->syncRead([&](QBDBExecutionContext* c, const RZError*) {
    kr::Ref<const RZError> error;
    _QBDatabase* db = c ? c->getPerThreadDatabaseWithError(&error) : nullptr;
    kr::Ref<KRArrayRef> array = kr::adopt(QBHandlerPref::CopyStoredHandlers(db));
    kr::Ref<KRDataRef> data = kr::adopt(
        KRPropertyListCreateData(nullptr, rz::object(array.get()), kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
    if (data) bytes.assign(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())), size_t(KRDataGetLength(data.get())));
  });
  const std::string path = (d.dir / "handlers.plist").string();
  for (auto _ : state)
    if (kr::writeFileAtomically(path, bytes, 0600) != 0) state.SkipWithError("the write failed");
  state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_HandlersFileReplacedAtomically)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
