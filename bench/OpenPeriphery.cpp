// Opening pasteboard contents: the capability test of a pasteboard of 10
// flavors, scrubbing 2 KB of flavor text, and a paste of three documents
// into the running application (our own work: the launch answers that the
// application runs, and the send is a fake). Stores of 200, 2,000 and 10,000
// registered applications (HandlerSearchStore.h) show that the capability
// test and the paste do not grow with the number of applications.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "HandlerSearchStore.h"
#include "Kelvane/KRPasteboard.h"
#include "Platform/TestSupport.h"
#include "Quaybell/open/QBPasteboardContents.h"
#include "Source/tables/NodeExtrasTestSupport.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOrvaneEventsLibrary.h"
#include "open/QBPasteboardFlavors.h"

namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The pasteboards live in a runtime folder of the program's own.
void usePasteboardFolder() {
  static const testsupport::TempDir* const folder = [] {
    auto* dir = new testsupport::TempDir;
    setenv("XDG_RUNTIME_DIR", dir->path().c_str(), 1);
    setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);
    Quaybell::Open::resetOrvaneEventsLibraryForTesting();
    return dir;
  }();
  (void)folder;
}

kr::Ref<KRURLRef> folderURL(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, true));
}

// Ten flavors of which only the last, a file URL of a claimed document,
// says yes.
void BM_CanOpenContentsOfPasteboardWith10Flavors(benchmark::State& state) {
  usePasteboardFolder();
  HandlerSearchStore& store = handlerSearchStore(int(state.range(0)));
  if (!store.handler) return state.SkipWithError("the handler could not be registered");
  nodeextras::ServedDatabase served;
  served.start(store.db);
  std::vector<kr::PasteboardItem> items;
  for (int i = 0; i < 9; ++i)
    items.push_back({uint64_t(i + 1), {{"com.example.flavor" + std::to_string(i), 0, bytesOf("data")}}});
  items.push_back({10, {{"public.file-url", 0, bytesOf("file://" + store.document)}}});
  if (kr::writeSharedPasteboard("com.example.bench.capability", items) != 0)
    return state.SkipWithError("no pasteboard");
  const kr::Ref<KRTypeRef> board = kr::adopt(KRSharedPasteboardCreate(KRSTR("com.example.bench.capability")));
  const kr::Ref<KRURLRef> app = folderURL((store.dir.path() / "Viewer.app").string());
  bool yes = false;
  for (auto _ : state) yes = _QBCanOpenContentsOfPasteboard(board.get(), app.get());
  if (!yes) state.SkipWithError("the handler did not take the pasteboard");
}
BENCHMARK(BM_CanOpenContentsOfPasteboardWith10Flavors)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void BM_ScrubTwoKilobytesOfText(benchmark::State& state) {
  std::string text = "  ";
  while (text.size() < 2040) text += "word and ";
  text.resize(2040);
  text += "...>\n";
  const kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size())));
  for (auto _ : state) {
    kr::Ref<KRStringRef> scrubbed =
        kr::adopt(_QBCreateScrubbedStringFromFlavorData(data.get(), KRSTR("public.utf8-plain-text")));
    benchmark::DoNotOptimize(scrubbed);
    if (!scrubbed) return state.SkipWithError("nothing scrubbed");
  }
}
BENCHMARK(BM_ScrubTwoKilobytesOfText);

// A file-names list of three documents pasted into the running handler:
// the open path finds it running and sends it one event.
void BM_PasteOfThreeDocumentsIntoTheRunningApplication(benchmark::State& state) {
  usePasteboardFolder();
  HandlerSearchStore& store = handlerSearchStore(int(state.range(0)));
  if (!store.handler) return state.SkipWithError("the handler could not be registered");
  nodeextras::ServedDatabase served;
  served.start(store.db);
  RunningHandler running(store);
  std::string list = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>";
  for (const char* name : {"a.view", "b.view", "c.view"}) {
    const std::string path = (store.dir.path() / name).string();
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs("x", f);
      std::fclose(f);
    }
    list += "<string>" + path + "</string>";
  }
  list += "</array></plist>";
  _QBInitFlavorGlobals();
  if (kr::writeSharedPasteboard("com.example.bench.paste",
                                {{1, {{std::string(kr::utf8(kJWX_RZFilenamesPboardType)), 0, bytesOf(list)}}}}) != 0)
    return state.SkipWithError("no pasteboard");
  const kr::Ref<KRTypeRef> board = kr::adopt(KRSharedPasteboardCreate(KRSTR("com.example.bench.paste")));
  const kr::Ref<KRURLRef> app = folderURL(BenchSession::handlerPath);
  QBApplicationParameters_V1 params{};
  params.version = 1;
  params.applicationURL = app.get();
  QBLaunchPSN psn{};
  uint8_t launched = 0;
  for (auto _ : state) {
    kr::Ref<const RZError> error;
    if (_QBHandlePasteboardItems(board.get(), 14, nullptr, &params, nullptr, 0, &psn, &launched, &error) != 0) {
      state.SkipWithError("the paste failed");
      break;
    }
  }
  if (running.sent == 0 || psn.low != 9 || launched)
    state.SkipWithError("the paste did not reach the running application");
}
BENCHMARK(BM_PasteOfThreeDocumentsIntoTheRunningApplication)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
