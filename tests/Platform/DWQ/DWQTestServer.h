// The DWQ tests' server processes: the test program started again with
// DWQ_TEST_ROLE set runs a role (TestServer.cpp) instead of the tests.
//
// Role "server" listens on DWQ_TEST_SERVICE (flags DWQ_TEST_FLAGS) and
// answers messages by their "op":
//   echo            the request's entries, plus "server_pid"
//   identity        the peer as the server sees it: "pid", "euid", "egid",
//                   "asid", "token" (8 uint64), and "server_pid"
//   write_fd        writes "pong" into the descriptor "fd"; "ok"
//   send_fd         "fd": a pipe's read end holding "from server"
//   read_shmem      "bytes": the contents of the shared memory "shmem"
//   call_endpoint   connects to the endpoint "endpoint", asks it
//                   {"question": "who"} and answers with its "answer" and
//                   the "listener_pid" it sees
//   make_endpoint   "endpoint": of a listener of its own that answers every
//                   message with {"answer": "from the server's listener"}
//   count, get_count  counts one-way messages; "count" and "order_ok"
//                   (whether their "n" came in order)
//   entitlement     for the entitlement "name" of the peer: "present"
//                   (dwq_connection_copy_entitlement_value), "grant"
//                   (dwq_connection_check_entitlement), "user" (whether the
//                   grant allows a request within the peer user's reach) and
//                   "shared_state" (dwq_connection_peer_may_change_shared_state)
//   bound           "kept": whether a value is kept for the peer's program
//                   (dwq_connection_copy_bound_value); when none is, keeps one
//   terminate       announces termination (dwq_set_termination_imminent);
//                   each peer then gets {"event": "termination imminent"}
//   hang            never answers;  exit  ends the server at once
// Role "identity-client" connects to DWQ_TEST_SERVICE, asks "identity" and
// exits 0 when the server saw this process (pid and user) correctly.
// Role "flood" opens DWQ_TEST_FLOOD_CONNECTIONS raw connections to
// DWQ_TEST_SERVICE; on each it announces a frame of DWQ_TEST_FLOOD_ANNOUNCED
// body bytes and writes DWQ_TEST_FLOOD_BYTES of it, taking turns, until every
// connection has stalled or been closed; then it is ready and holds them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dwqtest {

class ServerProcess {
 public:
  // Starts a role, as user `uid` when given (the caller must be root), and
  // waits for it to say it is ready (a role without a listener is ready at
  // once).
  ServerProcess(const std::string& role, const std::string& service, uint64_t flags = 0,
                std::optional<uid_t> uid = std::nullopt, const std::vector<std::string>& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }
  // Kills the process and reaps it.
  void kill();
  // Waits for the process to end by itself; its exit status, or -1.
  int wait(int timeoutMs = 10000);

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace dwqtest
