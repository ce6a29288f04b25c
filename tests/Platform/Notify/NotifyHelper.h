// NotifyHelper.h — a second process for the notify tests.
//
// The test program runs itself again with QB_NOTIFY_TEST_HELPER set; it then
// serves commands, one per line on standard input, and answers one line each
// on standard output, before any test runs:
//   setuid <uid>                  switch to that user (and its group ID)
//   post <name>                   -> <status>
//   check-register <name>         -> <status> <token>
//   dispatch-register <name>      -> <status> <token>; each delivery later
//                                    writes "delivered <token>"
//   echo <from> <to>              -> <status> <token>: posts <to> on each
//                                    delivery of <from>
//   check <token>                 -> <status> <changed>
//   set <token> <value>           -> <status>
//   get <token>                   -> <status> <value>
//   cancel <token>                -> <status>
//   limit-fds <n>                 lowers the soft limit of open descriptors
//   churn <prefix> <count>        registers and at once cancels <count> names
//                                 <prefix>0, <prefix>1, … (check and dispatch
//                                 tokens in turn) -> <first failed index or
//                                 -1> <descriptors before> <after> <mappings
//                                 before> <after>
//   hold <prefix> <count>         the same, but keeps every token
//                                 -> <first failed index or -1> <descriptors>
//   release                       cancels the held tokens
//                                 -> <status> <descriptors> <mappings>
//   secure                        -> 1 in secure-execution mode, else 0
//   post-payload <name> <n> [<size>]
//                                 posts {"n": n} (and "blob": <size> bytes
//                                 when given) -> <status>
//   post-payloads <name> <from> <count>
//                                 posts n = <from>, <from> + 1, … in turn
//                                 -> <first status that is not 0, else 0>
//   post-bare <name>              posts without user info -> <status>
//   observe <name>                -> <status> <observer>; each delivery later
//                                 writes "received <observer> <n or -> <sender>"
//   unobserve <observer>          -> <status>
// It exits when its standard input is closed.
#pragma once

#include <chrono>
#include <string>
#include <vector>
#include <sys/types.h>

namespace notifytest {

class Helper {
 public:
  // Starts the helper with the test's environment plus `env` ("NAME=value";
  // "NAME=" removes NAME), from `program`, a copy of the test program.
  explicit Helper(const std::vector<std::string>& env = {}, const std::string& program = "/proc/self/exe");
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Sends a command and returns its answer ("" when the helper is gone).
  // Delivery lines that arrive meanwhile are kept for waitForDelivery.
  std::string request(const std::string& command);
  // Waits for "delivered <token>".
  bool waitForDelivery(int token, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Number of deliveries of the token seen so far (without waiting).
  int deliveriesSeen(int token);
  pid_t pid() const { return pid_; }
  // Waits for the next "received <observer> …" line and gives what follows
  // the observer ("<n> <sender>"); "" when none came in time.
  std::string waitForPayload(int observer, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool readLine(std::string& line, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  // Keeps a line that tells of a delivery; false for any other line.
  bool keepEvent(const std::string& line);

  std::vector<int> delivered_;
  std::vector<std::string> received_;  // "received …" lines, oldest first
};

// The test run's temporary folder (mode 0711, removed at the end) and the
// notify folder of the test process and of helpers that do not choose one
// (QB_NOTIFY_DIR, set before the first test).
const std::string& testRoot();
std::string ownFolder();
// A new empty folder (mode 0711) inside the test run's folder.
std::string scratchFolder();

// A new scratch folder holding `home`, a folder of the user's own (mode
// 0700), and the path `system`, for a root process's folder beside it.
struct UserAndSystemFolders {
  std::string scratch, home, system;
};
UserAndSystemFolders userAndSystemFolders(uid_t user);

// Parses "<status> <number>" answers.
struct Answer {
  unsigned status = ~0u;
  long long value = -1;
};
Answer parse(const std::string& line);

}  // namespace notifytest
