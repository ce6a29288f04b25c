// qbtool: Quaybell's command-line tool.
#include "QBToolDatabase.h"
#include "QBToolInfo.h"
#include "QBToolLaunch.h"
#include "QBToolModify.h"
#include "QBToolQuery.h"
#include "QBToolRegister.h"
#include "QBToolSession.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static int usage() {
  std::fprintf(stderr,
               "usage: qbtool info <bundle-or-plist>\n"
               "       qbtool db [<store-file>]\n"
               "       qbtool register <bundle>... [--trusted] [--query <file-or-URL>...]\n"
               "       qbtool unregister <bundle>\n"
               "       qbtool default <type-or-scheme> [<bundle-id> | --remove]\n"
               "       qbtool status\n"
               "       qbtool query <file-or-URL>...\n"
               "       qbtool checkin <bundle>\n"
               "       qbtool running\n"
               "       qbtool launch <bundle> [--stdout <file>] [-- <argument>...]\n"
               "  info      print a bundle's Info property list as Quaybell reads it\n"
               "  db        open the user's database (or a store file) and print its header\n"
               "  register  register bundles in this process's database and print what it holds for each;\n"
               "            (through the daemon when there is one); --trusted registers them as trusted;\n"
               "            with --query, then ask which applications open each item\n"
               "  unregister  remove a bundle from the database\n"
               "  default   print, set or remove the user's handler of a content type (a name with a \".\") or a URL scheme\n"
               "  status    print the daemon's status word\n"
               "  query     print the default application of each item and every application that opens it\n"
               "  checkin   check in with the session daemon as the bundle's application, print its serial number,\n"
               "            signal ready and stay until SIGTERM or SIGINT, then tell the daemon it quits\n"
               "  running   print the session's running applications (serial number, pid, bundle identifier,\n"
               "            name), the front one marked \"*\"\n"
               "  launch    launch the bundle's application (registering it first when the database does not\n"
               "            know it) without waiting for it to check in, its standard output into the file,\n"
               "            the arguments after \"--\" passed to it; print its serial number and pid\n");
  return 2;
}

// Prints the output, then each error line prefixed with the tool's name.
static void report(const std::string& out, const std::string& err) {
  std::fputs(out.c_str(), stdout);
  for (size_t start = 0, end; start < err.size(); start = end + 1) {
    end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::fprintf(stderr, "qbtool: %.*s\n", int(end - start), err.c_str() + start);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "info") == 0 && argc == 3) {
    std::string out, err;
    int rc = qbtool::printInfo(qbtool::infoPlistPath(argv[2]), out, err);
    if (rc != 0) {
      std::fprintf(stderr, "qbtool: %s\n", err.c_str());
      return rc;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "db") == 0 && argc <= 3) {
    std::string out, err;
    int rc = qbtool::printDatabase(argc == 3 ? argv[2] : "", out, err);
    if (rc != 0) {
      std::fprintf(stderr, "qbtool: %s\n", err.c_str());
      return rc;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "register") == 0 && argc >= 3) {
    std::vector<std::string> bundles, items;
    bool querying = false, trusted = false;
    for (int i = 2; i < argc; ++i) {
      if (!querying && std::strcmp(argv[i], "--query") == 0) querying = true;
      else if (!querying && std::strcmp(argv[i], "--trusted") == 0) trusted = true;
      else (querying ? items : bundles).push_back(argv[i]);
    }
    if (bundles.empty() || (querying && items.empty())) return usage();
    std::string out, err;
    int rc = qbtool::registerBundles(bundles, out, err, trusted);
    if (querying) rc |= qbtool::queryItems(items, out, err);
    report(out, err);
    return rc;
  }
  if (std::strcmp(argv[1], "unregister") == 0 && argc == 3) {
    std::string out, err;
    const int rc = qbtool::unregisterBundle(argv[2], out, err);
    report(out, err);
    return rc;
  }
  if (std::strcmp(argv[1], "default") == 0 && (argc == 3 || argc == 4)) {
    const bool remove = argc == 4 && std::strcmp(argv[3], "--remove") == 0;
    std::string out, err;
    const int rc = qbtool::defaultHandler(argv[2], argc == 4 && !remove ? argv[3] : "", remove, out, err);
    report(out, err);
    return rc;
  }
  if (std::strcmp(argv[1], "status") == 0 && argc == 2) {
    std::string out, err;
    const int rc = qbtool::printStatus(out, err);
    report(out, err);
    return rc;
  }
  if (std::strcmp(argv[1], "query") == 0 && argc >= 3) {
    std::string out, err;
    const int rc = qbtool::queryItems(std::vector<std::string>(argv + 2, argv + argc), out, err);
    report(out, err);
    return rc;
  }
  if (std::strcmp(argv[1], "checkin") == 0 && argc == 3) {
    std::string err;
    const int rc = qbtool::checkInAndWait(argv[2], err);
    report("", err);
    return rc;
  }
  if (std::strcmp(argv[1], "running") == 0 && argc == 2) {
    std::string out, err;
    const int rc = qbtool::printRunningApplications(out, err);
    report(out, err);
    return rc;
  }
  if (std::strcmp(argv[1], "launch") == 0 && argc >= 3) {
    std::string stdoutPath;
    std::vector<std::string> arguments;
    int i = 3;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
      if (std::strcmp(argv[i], "--stdout") != 0 || i + 1 == argc) return usage();
      stdoutPath = argv[++i];
    }
    if (i < argc) arguments.assign(argv + i + 1, argv + argc);
    std::string out, err;
    const int rc = qbtool::launchBundle(argv[2], stdoutPath, arguments, out, err);
    report(out, err);
    return rc;
  }
  return usage();
}
