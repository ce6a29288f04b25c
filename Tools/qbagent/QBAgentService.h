// QBAgentService.h — qbagent's service: its listeners, the answer to each
// question and its record file.
#pragma once

#include <string>

namespace qbagent {

struct Options {
  std::string policyPath;  // empty: no policy (every quarantine question refused)
  std::string recordPath;  // empty: no record
};

// Serves until the process is ended (a stop signal ends it with 0); answers
// an exit status when it cannot start (Quaybell/base/QBExitStatus.h): 78 for
// a policy or record file it cannot use or sockets handed over that it does
// not serve, 69 when the service cannot be served.
int run(const Options& options);

}  // namespace qbagent
