// qbagent — the headless UI agent. It serves the agent's service and
// answers every question from its policy (QBAgentQuestions.h), appending
// each question to its record file, and offers itself to the session
// daemon as the named connection "vxuiagent" (an anonymous listener of its
// own, answered alike). It runs in the foreground,
// or started by the service manager on its socket (Tools/qbagent/systemd/).
//
//   qbagent [--policy <property list>] [--record <file>]
//   qbagent --version            (the program's name and the project's version)
//   qbagent --absent-contracts   (the library's contract entries this program
//                                 leaves at their absent bodies, one a line)
#include "Dispatch/StopSignals.h"
#include "QBAgentQuestions.h"
#include "QBProgramCommandLine.h"
#include "QBAgentService.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/library/QBLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  // The stop signals (the service manager's SIGTERM, an interrupt at a
  // terminal) end the agent with status 0 from its main queue; blocked
  // before any thread starts.
  const int stops = dispatch::blockStopSignals();
  qbagent::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--policy") == 0 && i + 1 < argc) {
      options.policyPath = argv[++i];
    } else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
      options.recordPath = argv[++i];
    } else if (std::strcmp(argv[i], "--absent-contracts") == 0 && argc == 2) {
      _QBPrintAbsentContractEntries();
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0 && argc == 2) {
      return qbprogram::printVersion("qbagent");
    } else {
      const bool valueMissing = (std::strcmp(argv[i], "--policy") == 0 || std::strcmp(argv[i], "--record") == 0);
      return qbprogram::usageError("qbagent",
                                   valueMissing ? std::string(argv[i]) + " needs a value"
                                                : std::string("unknown argument ") + argv[i],
                                   "qbagent [--policy <property list>] [--record <file>] | --version", 64);
    }
  }
  // What it answers from the database is the database daemon's: with a
  // daemon it never builds one of its own, and waits for one that starts.
  __QBDefaultsGetSharedInstance()->disallowClientSideDatabaseCreation();
  dispatch::onStopSignal(stops, [](int) {
    std::fflush(nullptr);
    std::_Exit(0);
  });
  return qbagent::run(options);
}
