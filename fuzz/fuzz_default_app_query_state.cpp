// "DefaultAppQueryState.plist" of any bytes (the file lies in the user's
// folder): parsed and validated as the daemon loads it, made into entries
// (each with at least one window, its dates ascending), written back and read
// again — the state read back is the state written (one save is a fixed
// point), and a second save of it gives the same bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "binding/QBDefaultApplicationQueryBackend.h"

namespace {

// Never destroyed: the removal at exit still reads it.
const std::string& folder() {
  static const std::string* const path = [] {
    // In memory where there is such a folder: every save is synced.
    char name[64];
    std::snprintf(name, sizeof name, "%s/fuzz_default_app_query_state.XXXXXX",
                  ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    check(::mkdtemp(name) != nullptr);
    // Removed again when the run ends (a finding leaves it for a look).
    std::atexit([] {
      for (const char* file : {"/DefaultAppQueryState.plist", "/Copy.plist"}) ::unlink((folder() + file).c_str());
      ::rmdir(folder().c_str());
    });
    return new std::string(name);
  }();
  return *path;
}

kr::Ref<KRURLRef> urlOf(const std::string& path) {
  return kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path).get(), kKRURLPOSIXPathStyle, false));
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void checkEntries(const QBDefaultApplicationQueryState& state) {
  for (const auto& [bundle, entries] : state)
    for (const auto& [name, entry] : entries) {
      check(!entry.windowOpenDates().empty());
      for (size_t i = 1; i < entry.windowOpenDates().size(); ++i)
        check(entry.windowOpenDates()[i - 1] <= entry.windowOpenDates()[i]);
      check(entry.oldestWindowOpenDate() <= entry.newestWindowOpenDate());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = folder() + "/DefaultAppQueryState.plist";
  const std::string copy = folder() + "/Copy.plist";
  writeBytes(input, data, size);
  ::unlink(copy.c_str());

  QBDefaultApplicationQueryServerStateManager loaded(urlOf(input).get());
  const QBDefaultApplicationQueryState state = loaded.read();
  checkEntries(state);

  // Written whole to another file and read back: the same entries.
  QBDefaultApplicationQueryServerStateManager writer(urlOf(copy).get());
  check(!writer.modify([&](QBDefaultApplicationQueryState) { return state; }));
  check(!writer.saveNow());
  QBDefaultApplicationQueryServerStateManager reader(urlOf(copy).get());
  const QBDefaultApplicationQueryState back = reader.read();
  // Applications whose entries were all dropped come back without entries;
  // the entries themselves are kept exactly.
  for (const auto& [bundle, entries] : state) {
    if (entries.empty()) continue;
    check(back.count(bundle) == 1);
    check(back.at(bundle) == entries);
  }
  checkEntries(back);

  // A second save of what was read back writes the same bytes.
  const std::string first = bytesOf(copy);
  QBDefaultApplicationQueryServerStateManager again(urlOf(copy).get());
  check(!again.modify([&](QBDefaultApplicationQueryState) { return back; }));
  check(!again.saveNow());
  check(bytesOf(copy) == first);
  return 0;
}
