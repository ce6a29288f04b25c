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
//
// The fourth starts this program again as a second client (QB_BENCH_HANDLER_WATCHER
// set), which maps the daemon's store and watches for the new default: the
// daemon posts the update notification when the change is committed (the
// store file's save follows later), the watcher drops its database and its
// next context maps the daemon's store again. Time: from the client's call
// to the moment the watcher sees the new default; the counters say how long
// after the client's reply that was. Target: within the save latency + 1 ms.
#include "Kelvane/KRFileAtomic.h"
#include "VXStore/VXString.h"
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
#include "database/QBDatabaseContext.h"
#include "tables/QBDModifyService.h"

#include "DaemonProcess.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace Quaybell;

// How many other preferences the store holds while the benchmarks run.
constexpr int kOtherPreferences = 50;

// The type whose default the benchmarks change.
constexpr const char* kChangedType = "public.plain-text";

// ---- The watching client -----------------------------------------------------------------

constexpr const char* kWatcherRole = "QB_BENCH_HANDLER_WATCHER";

// The default handler of the changed type in the database of a context
// opened now ("" for none or no database).
std::string currentHandler() {
  Database::Context context;
  QBContext* opened = context;
  _QBDatabase* db = opened ? opened->db.get() : nullptr;
  if (!db) return "";
  QBBindingMapID map = 0;
  const VXStringID tag = QBHandlerPref::GetTagForContentType(db, kr::makeString(kChangedType).get(), &map);
  const QBHandlerPrefData* unit = tag ? QBHandlerPref::GetHandlerPref(db, tag, map, nullptr) : nullptr;
  const VXStringID handler = unit ? QBHandlerPref::roleHandler(unit, 0xFFFFFFFF, nullptr) : 0;
  if (!handler) return "";
  kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(db->store(), handler));
  return text ? std::string(kr::utf8(text.get())) : "";
}

long long monotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads lines naming the handler to wait for from descriptor 3; for each,
// polls its contexts until their database has that default, then writes the
// steady clock's nanoseconds of that moment to descriptor 4 ("-1" after
// 10 s without it).
[[noreturn]] void runWatcher() {
  (void)currentHandler();  // maps the store and registers for its updates
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(3, &c, 1);
    if (n <= 0) std::_Exit(0);
    if (c != '\n') {
      line += c;
      continue;
    }
    const long long limit = monotonicNanoseconds() + 10'000'000'000LL;
    long long seen = -1;
    while (monotonicNanoseconds() < limit) {
      if (currentHandler() == line) {
        seen = monotonicNanoseconds();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const std::string text = std::to_string(seen) + "\n";
    if (::write(4, text.data(), text.size()) != ssize_t(text.size())) std::_Exit(1);
    line.clear();
  }
}

struct WatcherRole {
  WatcherRole() {
    if (std::getenv(kWatcherRole)) runWatcher();
  }
} gWatcherRole;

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
      status = ServerHandlerPrefs::changeDurably([&] {
        return _QBServer_SetContentTypeHandler(KRSTR("public.plain-text"), 0xFFFFFFFF, handlerFor(i++),
                                               _kQBVersionNumberNull);
      });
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

// The watcher process: started once, told over one pipe which handler to
// wait for, answering over another when it saw it.
class Watcher {
 public:
  Watcher() {
    int toWatcher[2], fromWatcher[2];
    if (::pipe2(toWatcher, O_CLOEXEC) != 0 || ::pipe2(fromWatcher, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toWatcher[0], 3);
      ::dup2(fromWatcher[1], 4);
      ::setenv(kWatcherRole, "1", 1);
      char self[] = "/proc/self/exe";
      char* argv[] = {self, nullptr};
      ::execve(self, argv, environ);
      ::_exit(127);
    }
    ::close(toWatcher[0]);
    ::close(fromWatcher[1]);
    to_ = toWatcher[1];
    from_ = fromWatcher[0];
  }
  ~Watcher() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0 && to_ >= 0; }
  bool watchFor(const std::string& handler) {
    const std::string line = handler + "\n";
    return ::write(to_, line.data(), line.size()) == ssize_t(line.size());
  }
  // The moment it saw the handler (steady clock nanoseconds), or -1.
  long long seen() {
    std::string text;
    char c = 0;
    while (::read(from_, &c, 1) == 1 && c != '\n') text += c;
    return text.empty() ? -1 : std::atoll(text.c_str());
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

void BM_DefaultHandlerSeenByAnotherProcess(benchmark::State& state) {
  daemon();
  Watcher watcher;
  if (!watcher.started()) return state.SkipWithError("no watcher process");
  int64_t i = 0;
  double afterReply = 0, worstAfterReply = 0;
  for (auto _ : state) {
    KRStringRef handler = handlerFor(i++);
    if (!watcher.watchFor(std::string(kr::utf8(handler)))) return state.SkipWithError("the watcher went away");
    const long long start = monotonicNanoseconds();
    if (_QBSetContentTypeHandler(kr::makeString(kChangedType).get(), 0xFFFFFFFF, handler, _kQBVersionNumberNull) != 0)
      return state.SkipWithError("the client's change failed");
    const long long replied = monotonicNanoseconds();
    const long long seen = watcher.seen();
    if (seen < 0) return state.SkipWithError("the watcher never saw the change");
    const double late = double(std::max(0LL, seen - replied)) / 1e6;
    afterReply += late;
    worstAfterReply = std::max(worstAfterReply, late);
    state.SetIterationTime(double(seen - start) / 1e9);
  }
  // How long after the client heard of its change the other process saw it.
  state.counters["after_reply_ms"] = benchmark::Counter(afterReply, benchmark::Counter::kAvgIterations);
  state.counters["worst_after_reply_ms"] = worstAfterReply;
}
BENCHMARK(BM_DefaultHandlerSeenByAnotherProcess)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
