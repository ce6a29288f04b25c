// The roles the DWQ tests start in processes of their own (DWQTestServer.h),
// and the helper that starts them.
#include "DWQTestServer.h"
#include "Platform/SelfProcess.h"
#include "RawPeer.h"

#include "DWQ/DWQ.h"
#include "Kelvane/KRString.h"
#include "System/AuditToken.h"
#include "System/Sandbox.h"
#include "System/VerifiedProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

// Turns the test binary into a helper process when DWQ_TEST_ROLE is set: the constructor of a
// global object runs the named role before main and exits with its status, so the tests do not
// start there. The server role answers messages by their "op" string, the identity client checks
// what the server sees of it, and the flood role fills raw connections with bytes. ServerProcess
// is the parent's side: it hands role, service and flags to the child through the environment and
// keeps its pid and ready descriptor. The counters behind the count operations are shared by all
// peers of one server process.
extern char** environ;

namespace dwqtest {

namespace {

// Base 0 lets the variable be written as decimal or as hex, so "16" and "0x10" both give 16;
// ServerProcess writes decimal. Unset means no flags.
uint64_t testFlags() {
  const char* flags = std::getenv("DWQ_TEST_FLAGS");
  return flags ? std::strtoull(flags, nullptr, 0) : 0;
}

std::atomic<uint64_t> gCount{0};
// Starts at -1 so that a sequence beginning with n = 0 counts as in order.
std::atomic<int64_t> gLastN{-1};
std::atomic<bool> gOrderOK{true};

// The server's own anonymous listener (make_endpoint).
dwq_connection_t ownListener() {
  // Built on the first call and kept for the life of the process, so every make_endpoint request
  // hands out an endpoint of the same listener.
  static dwq_connection_t listener = [] {
    dwq_connection_t l = dwq_connection_create(nullptr, dispatch::Queue());
    dwq_connection_set_event_handler(l, [](dwq_object_t event) {
      if (dwq_get_type(event) != DWQ_TYPE_CONNECTION) return;
      dwq_connection_t peer = event;
      // The peer gets its handler before it is resumed, so no message can arrive without one.
      dwq_connection_set_event_handler(peer, [peer](dwq_object_t message) {
        dwq_object_t reply = dwq_dictionary_create_reply(message);
        if (!reply) return;
        dwq_dictionary_set_string(reply, "answer", "from the server's listener");
        dwq_connection_send_message(peer, reply);
        dwq_release(reply);
      });
      dwq_connection_resume(peer);
    });
    dwq_connection_activate(l);
    return l;
  }();
  return listener;
}

void handleMessage(dwq_connection_t peer, dwq_object_t message) {
  // Compared by address, because this event is one fixed object. It has to come before the type
  // check below, which lets only dictionaries through. The note is a message of its own, not a
  // reply to anything.
  if (message == DWQ_ERROR_TERMINATION_IMMINENT) {
    dwq_object_t note = dwq_dictionary_create(nullptr, nullptr, 0);
    dwq_dictionary_set_string(note, "event", "termination imminent");
    dwq_connection_send_message(peer, note);
    dwq_release(note);
    return;
  }
  if (dwq_get_type(message) != DWQ_TYPE_DICTIONARY) return;
  std::string op = dwq_dictionary_get_string(message, "op") ? dwq_dictionary_get_string(message, "op") : "";
  // May be null, which is why the send at the end is conditional. An op that no branch knows still
  // gets this reply, with nothing added to it.
  dwq_object_t reply = dwq_dictionary_create_reply(message);
  if (op == "echo") {
    dwq_dictionary_apply(message, [&](const char* key, dwq_object_t value) {
      dwq_dictionary_set_value(reply, key, value);
      return true;
    });
    // Set after the entries were copied, so the server's own pid is written last even when the
    // message carries a key of that name.
    dwq_dictionary_set_int64(reply, "server_pid", getpid());
  } else if (op == "identity") {
    dwq_dictionary_set_int64(reply, "pid", dwq_connection_get_pid(peer));
    dwq_dictionary_set_int64(reply, "euid", dwq_connection_get_euid(peer));
    dwq_dictionary_set_int64(reply, "egid", dwq_connection_get_egid(peer));
    dwq_dictionary_set_uint64(reply, "asid", dwq_connection_get_asid(peer));
    audit_token_t token;
    dwq_connection_get_audit_token(peer, &token);
    // The token travels as an array of its words in order; runIdentityClient compares them one by
    // one with its own token.
    dwq_object_t words = dwq_array_create(nullptr, 0);
    for (unsigned w : token.val) dwq_array_append_uint64(words, w);
    dwq_dictionary_set_value(reply, "token", words);
    dwq_release(words);
    dwq_dictionary_set_int64(reply, "server_pid", getpid());
  } else if (op == "write_fd") {
    int fd = dwq_dictionary_dup_fd(message, "fd");
    // True only if a descriptor came with the message and took all four bytes; a short write
    // counts as a failure.
    bool ok = fd >= 0 && ::write(fd, "pong", 4) == 4;
    if (fd >= 0) ::close(fd);
    dwq_dictionary_set_bool(reply, "ok", ok);
  } else if (op == "send_fd") {
    int p[2];
    if (::pipe(p) == 0) {
      // Eleven bytes fit into an empty pipe, so this write does not wait for a reader.
      ssize_t ignored = ::write(p[1], "from server", 11);
      (void)ignored;
      dwq_dictionary_set_fd(reply, "fd", p[0]);
      ::close(p[0]);
      ::close(p[1]);
    }
  } else if (op == "read_shmem") {
    void* map = nullptr;
    // A length of 0 means nothing was mapped, and the reply then has no "bytes". Otherwise the
    // data is put into the reply before the mapping is removed.
    size_t length = dwq_shmem_map(dwq_dictionary_get_value(message, "shmem"), &map);
    if (length) {
      dwq_dictionary_set_data(reply, "bytes", map, length);
      ::munmap(map, length);
    }
  } else if (op == "call_endpoint") {
    // Here the server becomes a client of the endpoint it was sent. The synchronous call holds up
    // this handler until the answer is in, and the listener's pid and euid are read before the
    // connection is cancelled.
    dwq_connection_t c = dwq_connection_create_from_endpoint(dwq_dictionary_get_value(message, "endpoint"));
    if (c) {
      dwq_connection_set_event_handler(c, [](dwq_object_t) {});
      dwq_connection_activate(c);
      dwq_object_t question = dwq_dictionary_create(nullptr, nullptr, 0);
      dwq_dictionary_set_string(question, "question", "who");
      dwq_object_t answer = dwq_connection_send_message_with_reply_sync(c, question);
      const char* text = dwq_dictionary_get_string(answer, "answer");
      dwq_dictionary_set_string(reply, "answer", text ? text : "(none)");
      dwq_dictionary_set_int64(reply, "listener_pid", dwq_connection_get_pid(c));
      dwq_dictionary_set_int64(reply, "listener_euid", dwq_connection_get_euid(c));
      dwq_release(answer);
      dwq_release(question);
      dwq_connection_cancel(c);
      dwq_release(c);
    }
  } else if (op == "make_endpoint") {
    dwq_endpoint_t endpoint = dwq_endpoint_create(ownListener());
    dwq_dictionary_set_value(reply, "endpoint", endpoint);
    dwq_release(endpoint);
  } else if (op == "count") {
    int64_t n = dwq_dictionary_get_int64(message, "n");
    // Each n must be one more than the last, over all peers together: after 4, a 5 keeps the flag,
    // while a 4 or a 6 clears it. Nothing sets it back, so get_count reports a single slip however
    // long ago it was.
    if (n != gLastN.load() + 1) gOrderOK = false;
    gLastN = n;
    gCount++;
  } else if (op == "get_count") {
    dwq_dictionary_set_uint64(reply, "count", gCount.load());
    dwq_dictionary_set_bool(reply, "order_ok", gOrderOK.load());
  } else if (op == "terminate") {
    dwq_set_termination_imminent();
    dwq_dictionary_set_bool(reply, "ok", true);
  } else if (op == "entitlement") {
    const char* name = dwq_dictionary_get_string(message, "name");
    // Without a name the lookups are skipped: the reply says not present and the grant is
    // DWQ_ENTITLEMENT_REFUSED.
    KRTypeRef value = name ? dwq_connection_copy_entitlement_value(peer, name) : nullptr;
    dwq_dictionary_set_bool(reply, "present", value != nullptr);
    if (value) KRRelease(value);
    dwq_entitlement_grant_t grant =
        name ? dwq_connection_check_entitlement(peer, name, nullptr) : DWQ_ENTITLEMENT_REFUSED;
    dwq_dictionary_set_int64(reply, "grant", grant);
    dwq_dictionary_set_bool(reply, "user",
                            dwq_entitlement_grant_allows(grant, DWQ_SCOPE_PEER_USER, dwq_connection_get_euid(peer)));
    dwq_dictionary_set_bool(reply, "shared_state", dwq_connection_peer_may_change_shared_state(peer));
  } else if (op == "bound") {
    // The first request on a connection finds nothing, answers false and stores a value; a later
    // one on the same connection answers true if the value was kept.
    KRTypeRef kept = dwq_connection_copy_bound_value(peer);
    dwq_dictionary_set_bool(reply, "kept", kept != nullptr);
    if (kept) {
      KRRelease(kept);
    } else {
      dwq_connection_keep_bound_value(peer, KRSTR("the peer's bundle"));
    }
  } else if (op == "sandbox") {
    // With no operation: whether the peer is sandboxed (1), not (0), or -1.
    dwq_dictionary_set_int64(reply, "sandboxed", dwq_connection_sandbox_check(peer, nullptr, SANDBOX_FILTER_NONE));
  } else if (op == "hang") {
    // Returns before the send below, so the caller gets no answer while the server goes on
    // running.
    dwq_release(reply);
    return;
  } else if (op == "exit") {
    // Ends the process before any reply is sent; ServerProcess::wait() then returns 0.
    _exit(0);
  }
  if (reply) dwq_connection_send_message(peer, reply);
  dwq_release(reply);
}

// Returns only on failure: 2 without a service name, 3 when the listener could not be set up.
// Otherwise it stays until the process is ended.
int runServer() {
  const char* name = std::getenv("DWQ_TEST_SERVICE");
  if (!name) return 2;
  dwq_connection_t listener =
      dwq_connection_create_mach_service(name, dispatch::Queue(), testFlags() | DWQ_CONNECTION_MACH_SERVICE_LISTENER);
  dwq_connection_set_event_handler(listener, [](dwq_object_t event) {
    if (dwq_get_type(event) == DWQ_TYPE_CONNECTION) {
      dwq_connection_t peer = event;
      dwq_connection_set_event_handler(peer, [peer](dwq_object_t message) { handleMessage(peer, message); });
      dwq_connection_resume(peer);
    } else if (event == DWQ_ERROR_CONNECTION_INVALID) {
      std::fputs("test server: the listener became invalid\n", stderr);
      // This runs in an event handler while the main thread sits in pause(), so the process has to
      // be ended from here.
      _exit(3);
    }
  });
  dwq_connection_activate(listener);
  // The listener is bound when activation returns (or it has failed).
  char* reason = dwq_connection_copy_invalidation_reason(listener);
  if (reason) {
    std::fprintf(stderr, "test server: %s\n", reason);
    return 3;
  }
  // Signalled only after the check for a failed listener, so a parent that sees it can connect at
  // once.
  testsupport::signalReady("DWQ_TEST_READY_FD");
  for (;;) ::pause();
}

// The exit status names the first check that failed: 10 no reply, 11 to 13 pid, euid and egid, 14
// no token of eight words, 20 to 27 the token word that differs (word 5 gives 25), 15 the server's
// pid as seen from here. 0 means all agreed.
int runIdentityClient() {
  // Says only that the process is running; the result is its exit status.
  testsupport::signalReady("DWQ_TEST_READY_FD");
  const char* name = std::getenv("DWQ_TEST_SERVICE");
  dwq_connection_t c = dwq_connection_create_mach_service(name, dispatch::Queue(), testFlags());
  dwq_connection_set_event_handler(c, [](dwq_object_t) {});
  dwq_connection_activate(c);
  dwq_object_t request = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_string(request, "op", "identity");
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(c, request);
  if (dwq_get_type(reply) != DWQ_TYPE_DICTIONARY) {
    std::fprintf(stderr, "identity client: no reply: %s\n", dwq_error_get_description(reply));
    return 10;
  }
  auto self = sys::auditTokenForSelf();
  dwq_object_t token = dwq_dictionary_get_array(reply, "token");
  if (dwq_dictionary_get_int64(reply, "pid") != getpid()) return 11;
  if (dwq_dictionary_get_int64(reply, "euid") != geteuid()) return 12;
  if (dwq_dictionary_get_int64(reply, "egid") != getegid()) return 13;
  // Checked before the loop, which dereferences self and reads eight words.
  if (!self || dwq_array_get_count(token) != 8) return 14;
  for (unsigned i = 0; i < 8; ++i)
    if (dwq_array_get_uint64(token, i) != self->val[i]) return 20 + int(i);
  // And this side sees the server's process.
  if (dwq_connection_get_pid(c) != dwq_dictionary_get_int64(reply, "server_pid")) return 15;
  return 0;
}

size_t sizeFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? size_t(std::strtoull(value, nullptr, 0)) : 0;
}

int runFlood() {
  const char* name = std::getenv("DWQ_TEST_SERVICE");
  if (!name) return 2;
  const std::string path = serviceSocketPath(name, testFlags() & DWQ_CONNECTION_MACH_SERVICE_PRIVILEGED);
  const size_t connections = sizeFromEnvironment("DWQ_TEST_FLOOD_CONNECTIONS");
  const size_t announced = sizeFromEnvironment("DWQ_TEST_FLOOD_ANNOUNCED");
  // The announced length is independent of the number of bytes sent below, so a frame can promise
  // more than ever arrives.
  std::vector<uint8_t> bytes = headerAnnouncing(uint32_t(announced));
  bytes.resize(dwq::wire::kHeaderSize + sizeFromEnvironment("DWQ_TEST_FLOOD_BYTES"), 0x55);
  std::vector<std::unique_ptr<RawPeer>> peers;
  // The offset each peer has reached in bytes, under the same index as in peers.
  std::vector<size_t> written;
  for (size_t i = 0; i < connections; ++i) {
    peers.push_back(std::make_unique<RawPeer>(path));
    written.push_back(0);
  }
  // Taking turns, so that no connection is held back by another; done when
  // half a second passes without any connection taking a byte.
  for (auto quiet = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(500);) {
    bool progress = false;
    for (size_t i = 0; i < peers.size(); ++i) {
      // Peers that are refused, broken or finished no longer count as progress, so they cannot
      // keep the loop going.
      if (!peers[i]->connected() || peers[i]->failed() || written[i] == bytes.size()) continue;
      size_t before = written[i];
      // writeSome returns the new offset; an unchanged one means the connection took nothing this
      // time.
      written[i] = peers[i]->writeSome(bytes, before);
      progress = progress || written[i] != before;
    }
    if (progress)
      quiet = std::chrono::steady_clock::now();
    else
      ::usleep(5000);  // the flood's pace while the server reads nothing: no event to wait for
  }
  // Ready means that the flood has come to a standstill. The pause that follows keeps peers alive,
  // and with it the connections open.
  testsupport::signalReady("DWQ_TEST_READY_FD");
  for (;;) ::pause();
}

// Runs the role named in the environment instead of the tests.
struct RoleRunner {
  RoleRunner() {
    const char* role = std::getenv("DWQ_TEST_ROLE");
    if (!role) return;
    // Also the status for a role that matches none of the names below.
    int status = 2;
    if (std::strcmp(role, "server") == 0) status = runServer();
    if (std::strcmp(role, "identity-client") == 0) status = runIdentityClient();
    if (std::strcmp(role, "flood") == 0) status = runFlood();
    // _exit does not flush stdio, so messages of the role are pushed out first.
    std::fflush(stderr);
    _exit(status);
  }
} gRoleRunner;

}  // namespace

ServerProcess::ServerProcess(const std::string& role, const std::string& service, uint64_t flags,
                             std::optional<uid_t> uid, const std::vector<std::string>& env) {
  std::vector<std::string> entries = {"DWQ_TEST_ROLE=" + role, "DWQ_TEST_SERVICE=" + service,
                                      "DWQ_TEST_FLAGS=" + std::to_string(flags), "DWQ_TEST_READY_FD=3"};
  // The caller's entries come after the four standard ones, for roles that need more, such as the
  // sizes of the flood.
  entries.insert(entries.end(), env.begin(), env.end());
  std::tie(pid_, ready_) = testsupport::startSelf("DWQ_TEST_", entries, uid);
}

ServerProcess::~ServerProcess() { kill(); }

void ServerProcess::kill() { testsupport::killAndReap(pid_); }

// Returns the exit status, 128 plus the signal number if a signal ended the child (SIGKILL, 9,
// gives 137), or -1 if there is no child or it has not ended in time. After a time-out the pid is
// kept, so the caller can wait again.
int ServerProcess::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int pidfd = sys::openPidfd(pid_);
  pollfd p{pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process ends, which gives the wait a time limit that waitpid
  // lacks. The waitpid below then collects the status without blocking.
  bool ended = pidfd >= 0 && ::poll(&p, 1, timeoutMs) == 1;
  if (pidfd >= 0) ::close(pidfd);
  if (!ended) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The child is reaped and its pid may be reused, so it is forgotten; another wait() returns -1
  // at once.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace dwqtest
