// Session commands over a real quaybelld: a command's round trip through a
// connection object (target ≤ 25 µs) and an application's check-in (target
// ≤ 150 µs). The daemon runs in a temporary world of its own; logging is cut
// to errors on both sides, as in production where the lines go to the
// system log.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Log/Log.h"
#include "Quaybell/session/QBApplicationCheckIn.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "session/QBApplicationCheckInInternal.h"
#include "session/QBClientToServerConnection.h"

#include "SessionBenchDaemon.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using sessionbench::daemon;

void BM_CommandRoundTrip(benchmark::State& state) {
  daemon();
  for (auto _ : state) {
    QBClientToServerConnection server(-1);
    dwq_object_t message = createQBMessage(130);
    dwq_dictionary_set_uint64(message, "asn1", 0x1000);
    dwq_dictionary_set_uint64(message, "asn2", 0x1000);
    dwq_object_t reply = server.sendWithReply(message);
    if (!dwq_dictionary_get_bool(reply, "success")) state.SkipWithError("the daemon did not answer");
    dwq_release(reply);
    dwq_release(message);
  }
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

void BM_CheckIn(benchmark::State& state) {
  daemon();
  KRMutableDictionaryRef info = KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  KRDictionarySetValue(info, KRSTR("ApplicationType"), KRSTR("Foreground"));
  KRDictionarySetValue(info, KRSTR("KRBundleIdentifier"), KRSTR("com.example.bench"));
  KRDictionarySetValue(info, KRSTR("KRBundleName"), KRSTR("Bench"));
  KRDictionarySetValue(info, KRSTR("QBLaunchedByQuaybell"), kKRBooleanTrue);
  for (auto _ : state) {
    KRDictionaryRef result = _QBApplicationCheckIn(-1, info);
    if (!result) {
      state.SkipWithError("check-in failed");
      break;
    }
    KRRelease(result);
  }
  KRRelease(info);
}
BENCHMARK(BM_CheckIn)->UseRealTime();

// The part of a check-in that stays in the process: completing its
// dictionary (no IPC), to tell it from the round trip.
void BM_CheckInDictionaryCompletion(benchmark::State& state) {
  KRMutableDictionaryRef info = KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  KRDictionarySetValue(info, KRSTR("ApplicationType"), KRSTR("Foreground"));
  KRDictionarySetValue(info, KRSTR("KRBundleName"), KRSTR("Bench"));
  for (auto _ : state) KRRelease(Quaybell::Session::copyCompletedCheckInDictionary(info, nullptr));
  KRRelease(info);
}
BENCHMARK(BM_CheckInDictionaryCompletion);

}  // namespace
