// quaybelld — the session daemon: keeps the running applications of each
// login session and answers the session library's requests. Runs in the
// foreground: the user's instance by default (the name __QBDWQSERVICENAME
// gives, else the default name in the user's service folder), or with
// --system the machine-wide instance under the default, privileged name.
// --version prints the program's name and the project's version.
// --absent-contracts prints the library's contract entries this program
// leaves at their absent bodies, one a line, and exits.
#include "Dispatch/Queue.h"
#include "DWQ/DWQSocketActivation.h"
#include "Dispatch/StopSignals.h"
#include "Kelvane/KREnvironment.h"
#include "QBProgramCommandLine.h"
#include "QBSDReconnection.h"
#include "QBSDaemon.h"
#include "Quaybell/base/QBExitStatus.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/library/QBLibrary.h"
#include "Quaybell/session/QBSessionProtocol.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  bool system = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--system") == 0) {
      system = true;
    } else if (std::strcmp(argv[i], "--absent-contracts") == 0 && argc == 2) {
      _QBPrintAbsentContractEntries();
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0 && argc == 2) {
      return qbprogram::printVersion("quaybelld");
    } else {
      return qbprogram::usageError("quaybelld", std::string("unknown argument ") + argv[i],
                                   "quaybelld [--system] | --version", 64);
    }
  }
  // The stop signals end the daemon from its main queue, with status 0.
  dispatch::onStopSignal(dispatch::blockStopSignals(), [](int) {
    std::fflush(stdout);
    std::_Exit(0);
  });
  // What it answers from the database is the database daemon's: with a
  // daemon it never builds one of its own, and waits for one that starts.
  __QBDefaultsGetSharedInstance()->disallowClientSideDatabaseCreation();

  const char* configured = kr::environment::value(kQBSessionServiceNameVariable);
  std::string name = system || !configured || !*configured ? kQBSessionServiceName : configured;
  std::string why;
  if (!qbsd::startService(name.c_str(), system, &why)) {
    qbEndWithoutServing(kQBExitCannotServe, "cannot serve " + name + ": " + why);
  }
  // Sockets the service manager made for names this daemon does not serve
  // would keep their clients waiting on a socket nobody answers.
  if (const std::string unused = dwq::whyHandedListenersAreUnused(); !unused.empty()) {
    qbEndWithoutServing(kQBExitUnusableConfiguration, unused);
  }
  std::printf("quaybelld: serving %s\n", name.c_str());
  std::fflush(stdout);
  qbsd::announceStartup();
  dispatch::main();
}
