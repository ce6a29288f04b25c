// qbd — the database daemon: the user's instance, or with --lightweight the
// lightweight system instance. It runs in the foreground until a language
// change ends it; the service manager starts it again on the next request.
// Loading the library installed every body the daemon needs (its seeding,
// translocation, dump and analytics servers among them).
//
// --version prints the program's name and the project's version.
// --absent-contracts prints the library's contract entries that this
// program leaves at their absent bodies, one a line, and exits.
#include "QBProgramCommandLine.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/daemon/QBServerMain.h"
#include "Quaybell/library/QBLibrary.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lightweight") == 0) {
      __QBDefaultsGetSharedInstance()->setLightweightSystemServer(true);
    } else if (std::strcmp(argv[i], "--absent-contracts") == 0 && argc == 2) {
      _QBPrintAbsentContractEntries();
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0 && argc == 2) {
      return qbprogram::printVersion("qbd");
    } else {
      return qbprogram::usageError("qbd", std::string("unknown argument ") + argv[i], "qbd [--lightweight] | --version",
                                   64);
    }
  }
  return _QBServerMain();
}
