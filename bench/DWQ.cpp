// DWQ: round trips, one-way throughput and descriptor passing between two
// processes over a named service, plus the encoder, decoder and dictionary
// look-ups on their own.
//
// The program starts itself again as the server (DWQ_BENCH_SERVER set) in a
// service folder of its own (QBD_SERVICE_BASE).
#include "DWQ/DWQ.h"
#include "DWQ/DWQWire.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The listener and the client both look the service up by this name, so the two processes must
// agree on it.
constexpr const char* kService = "com.orvane.bench.dwq";

// ---- The server process -----------------------------------------------------------

std::atomic<uint64_t> gOneWay{0};

// Serves until it is killed. The listener gives each new peer its own message handler, which
// either counts a message or answers it.
[[noreturn]] void runServer() {
  dwq_connection_t listener =
      dwq_connection_create_mach_service(kService, dispatch::Queue(), DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  dwq_connection_set_event_handler(listener, [](dwq_object_t event) {
    // Events other than a new connection are ignored, since only a connection can be given a
    // message handler.
    if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
    dwq_connection_t peer = event;
    // The handler is installed before the peer is resumed, so no message can arrive without one.
    dwq_connection_set_event_handler(peer, [peer](dwq_object_t message) {
      dwq_object_t reply = dwq_dictionary_create_reply(message);
      // A null reply object marks a message whose sender waits for no answer. That is how the
      // one-way messages are told from the round trips and counted.
      if (!reply) {
        gOneWay.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      dwq_dictionary_set_bool(reply, "success", true);
      // The answer depends on the request: command 300 comes back as result 301.
      dwq_dictionary_set_int64(reply, "result", dwq_dictionary_get_int64(message, "command") + 1);
      dwq_dictionary_set_uint64(reply, "received", gOneWay.load(std::memory_order_relaxed));
      // The duplicate belongs to this handler. It is closed once the reply has been given the
      // descriptor, or the server would use up one descriptor per request. A request without "fd"
      // gives a negative value and skips this step.
      int fd = dwq_dictionary_dup_fd(message, "fd");
      if (fd >= 0) {
        dwq_dictionary_set_fd(reply, "fd", fd);
        ::close(fd);
      }
      dwq_connection_send_message(peer, reply);
      dwq_release(reply);
    });
    dwq_connection_resume(peer);
  });
  dwq_connection_activate(listener);
  // Descriptor 3 is the write end of the parent's pipe. The byte goes out only after the listener
  // is activated, so the parent does not connect too early.
  ssize_t ignored = ::write(3, "r", 1);
  (void)ignored;
  ::close(3);
  // Messages are handled on the queues, so this thread only has to stay alive. The loop is needed
  // because pause returns after a handled signal.
  for (;;) ::pause();
}

struct ServerRole {
  ServerRole() {
    // This runs during static initialisation, before main, so a server process never gets as far
    // as running benchmarks.
    if (std::getenv("DWQ_BENCH_SERVER")) runServer();
  }
} gServerRole;

// ---- The client side ------------------------------------------------------------

class Server {
 public:
  // The first call starts the server process, and later benchmarks reuse that process and its
  // connection.
  static Server& shared() {
    static Server server;
    return server;
  }
  dwq_connection_t connection() const { return connection_; }

 private:
  Server() {
    std::string folder = (std::filesystem::temp_directory_path() / "dwqbench.XXXXXX").string();
    if (!mkdtemp(folder.data())) std::abort();
    // This must be set before the environment is copied below, so that the child and this process
    // use the same service folder.
    setenv("QBD_SERVICE_BASE", folder.c_str(), 1);
    int ready[2];
    if (pipe(ready) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // The variable is added only to the child's copy. Setting it in this process is unnecessary,
    // as the role is chosen by the child at its own start.
    env.emplace_back("DWQ_BENCH_SERVER=1");
    std::vector<char*> envp;
    // The pointers refer to the strings inside env, so they are collected only after env has
    // stopped growing; a reallocation would leave them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) std::abort();
    // readlink does not terminate the path, which is why one byte of the buffer was held back.
    self[n] = 0;
    char* argv[] = {self, nullptr};
    if (posix_spawn(&pid_, self, &actions, nullptr, argv, envp.data()) != 0) std::abort();
    // With the parent's write end closed, a server that dies before reporting makes the read
    // return 0 and the program abort, where it would otherwise block forever.
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) std::abort();
    close(ready[0]);
    connection_ = dwq_connection_create_mach_service(kService, dispatch::Queue(), 0);
    dwq_connection_set_event_handler(connection_, [](dwq_object_t) {});
    dwq_connection_activate(connection_);
    // The server loops forever, so it is killed at exit and then waited for, which leaves no
    // zombie.
    std::atexit([] {
      kill(Server::shared().pid_, SIGKILL);
      waitpid(Server::shared().pid_, nullptr, 0);
    });
  }
  pid_t pid_ = -1;
  dwq_connection_t connection_ = nullptr;
};

// The caller owns the returned dictionary and must release it.
dwq_object_t smallRequest() {
  dwq_object_t m = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(m, "command", 300);
  dwq_dictionary_set_int64(m, "session", 100008);
  dwq_dictionary_set_string(m, "name", "com.orvane.Finder");
  return m;
}

void BM_SyncRoundTripSmallDictionary(benchmark::State& state) {
  dwq_connection_t c = Server::shared().connection();
  dwq_object_t m = smallRequest();
  for (auto _ : state) {
    dwq_object_t reply = dwq_connection_send_message_with_reply_sync(c, m);
    if (!dwq_dictionary_get_bool(reply, "success")) state.SkipWithError("no reply");
    dwq_release(reply);
  }
  dwq_release(m);
}
BENCHMARK(BM_SyncRoundTripSmallDictionary)->Repetitions(5)->UseRealTime();

void BM_OneWayMessages(benchmark::State& state) {
  dwq_connection_t c = Server::shared().connection();
  dwq_object_t m = smallRequest();
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) dwq_connection_send_message(c, m);
    // A round trip after the batch: the server has handled all of it.
    dwq_object_t reply = dwq_connection_send_message_with_reply_sync(c, m);
    dwq_release(reply);
  }
  // Only the batch is counted as items. The closing round trip is inside the timed section, but is
  // spread over 10,000 messages.
  state.SetItemsProcessed(state.iterations() * kBatch);
  dwq_release(m);
}
BENCHMARK(BM_OneWayMessages)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SyncRoundTripPassingADescriptor(benchmark::State& state) {
  dwq_connection_t c = Server::shared().connection();
  int p[2];
  if (pipe(p) != 0) std::abort();
  dwq_object_t m = smallRequest();
  dwq_dictionary_set_fd(m, "fd", p[1]);
  for (auto _ : state) {
    dwq_object_t reply = dwq_connection_send_message_with_reply_sync(c, m);
    // Each reply yields a new descriptor that this loop owns. Closing it every time keeps the
    // count of open descriptors level however many iterations run.
    int fd = dwq_dictionary_dup_fd(reply, "fd");
    if (fd < 0) state.SkipWithError("no descriptor came back");
    close(fd);
    dwq_release(reply);
  }
  dwq_release(m);
  close(p[0]);
  close(p[1]);
}
BENCHMARK(BM_SyncRoundTripPassingADescriptor)->Repetitions(3)->UseRealTime();

// ---- In-process hot paths -----------------------------------------------------------

void BM_EncodeSmallDictionary(benchmark::State& state) {
  dwq_object_t m = smallRequest();
  dwq::wire::EncodedFrame frame;
  for (auto _ : state) {
    dwq::wire::encodeFrame(m, dwq::wire::kFrameWantsReply, 1, frame, nullptr);
    benchmark::DoNotOptimize(frame.bytes.data());
  }
  dwq_release(m);
}
BENCHMARK(BM_EncodeSmallDictionary);

void BM_DecodeSmallDictionary(benchmark::State& state) {
  dwq_object_t m = smallRequest();
  dwq::wire::EncodedFrame frame;
  dwq::wire::encodeFrame(m, 0, 0, frame, nullptr);
  // The decoder is given the body without the frame header. The pointer refers to the frame's own
  // buffer, so the frame must stay unchanged while the loop runs.
  const uint8_t* body = frame.bytes.data() + dwq::wire::kHeaderSize;
  size_t size = frame.bytes.size() - dwq::wire::kHeaderSize;
  for (auto _ : state) {
    dwq_object_t decoded = dwq::wire::decodeValue(body, size, nullptr, 0, nullptr);
    benchmark::DoNotOptimize(decoded);
    dwq_release(decoded);
  }
  dwq_release(m);
}
BENCHMARK(BM_DecodeSmallDictionary);

void BM_DictionaryLookup(benchmark::State& state) {
  dwq_object_t d = dwq_dictionary_create(nullptr, nullptr, 0);
  std::vector<std::string> keys;
  // The key strings are built before the timed loop, so only the look-up is measured.
  for (int i = 0; i < state.range(0); ++i) keys.push_back("key-number-" + std::to_string(i));
  for (auto& k : keys) dwq_dictionary_set_int64(d, k.c_str(), 1);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dwq_dictionary_get_int64(d, keys[i].c_str()));
    // The look-ups cycle through all keys: with 4 keys the order is 0, 1, 2, 3, 0. At least one
    // key is required, as the loop indexes before it checks the size.
    if (++i == keys.size()) i = 0;
  }
  dwq_release(d);
}
BENCHMARK(BM_DictionaryLookup)->Arg(4)->Arg(64)->Arg(4096);

}  // namespace
