// qbtool: Quaybell's command-line tool.
#include "QBToolDatabase.h"
#include "QBToolDump.h"
#include "QBToolInfo.h"
#include "QBToolLaunch.h"
#include "QBToolModify.h"
#include "QBToolOpen.h"
#include "QBToolQuery.h"
#include "QBToolRegister.h"
#include "QBToolSession.h"
#include "QBToolLog.h"
#include "QBProgramCommandLine.h"
#include "Log/Log.h"
#include "Quaybell/library/QBLibrary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

namespace {

// Each command's synopsis and what it does, for the usage and for
// "qbtool <command> --help".
struct Command {
  // Compared with argv[1] by commandHelp. main() spells the same names out again in its own tests,
  // so a new command needs a row here and a branch there.
  const char* name;
  // Printed as it stands after "qbtool ", so a synopsis of several lines carries its own
  // indentation, as the one of "db" does.
  const char* synopsis;
  // Lines are separated by "\n" and not indented here: usage() indents them through indented(),
  // while commandHelp prints them flush left.
  const char* help;
};
constexpr Command kCommands[] = {
    {"info", "info <bundle-or-plist>", "print a bundle's Info property list as Quaybell reads it"},
    {"db", "db [<store-file>]\n"
           "       qbtool db --dump | [--table <name>]... [--key <title>]... [--predicate <format>]\n"
           "         [--json | --archive] [--raw] [--empty] [--uid <user>] [<store-file> | <archive.vxstoredump>]",
     "open the user's database (or a store file) and print its header; with dump options, dump\n"
     "it (or a store file, or an archive) as text: the header section, then every unit of the\n"
     "chosen tables (\"*\": all), only the fields named by --key, only the units whose\n"
     "description satisfies the predicate; --json a JSON array, --archive an archive to render\n"
     "later, --raw the store's own descriptions, --empty keeps empty fields"},
    {"register", "register <bundle>... [--trusted] [--query <file-or-URL>...]",
     "register bundles (through the daemon, or with QB_NO_SERVER=1 in this process's database)\n"
     "and print a line for each: its identifier, its path, how many types, claims and schemes\n"
     "it has, trusted or untrusted; with --verbose the whole unit the database holds;\n"
     "--trusted registers them as trusted; with --query, then ask which applications open each item"},
    {"unregister", "unregister <bundle-or-bundle-id>",
     "remove a bundle (its folder, or a registered application's bundle identifier) from the database"},
    {"default", "default <type-or-scheme> [<bundle-id> | --remove] [--json]",
     "print, set or remove the user's handler of a content type (a name with a \".\", or a MIME type)\n"
     "or a URL scheme (also as x-scheme-handler/<scheme>); the handler is a registered application's\n"
     "bundle identifier; --json prints the handler read as a JSON object"},
    {"status", "status",
     "print the daemon's status word; exits 0 when it runs, 3 while it seeds, 1 when no daemon answers"},
    {"query", "query <item>...",
     "print the default application of each item (a file, URL, x-scheme-handler/<scheme>, MIME type,\n"
     "type identifier or file name) and every application that opens it, each by bundle identifier\n"
     "and path"},
    {"handlers", "handlers <item>... [--json]",
     "print the default application of each item (a file, URL, x-scheme-handler/<scheme>, MIME type,\n"
     "type identifier or file name) and every application that opens it, best first;\n"
     "--json prints one JSON array of {\"item\", \"default\", \"applications\"}"},
    {"type", "type <file-or-file-name>... [--json]",
     "print the type identifier of each file (or of a file name's extension) and its MIME type;\n"
     "--json prints one JSON array of {\"item\", \"type\", \"mime-type\"}"},
    {"open", "open <file-or-URL>...",
     "open the items in their default applications, as a program opens them, and print \"opened <item>\";\n"
     "an item that is no file and no URL is reported, the others are still opened (exit 1)"},
    {"checkin", "checkin <bundle>",
     "check in with the session daemon as the bundle's application, print its serial number,\n"
     "signal ready and stay until SIGTERM or SIGINT, then tell the daemon it quits"},
    {"running", "running",
     "print the session's running applications (serial number, pid, bundle identifier,\n"
     "name), the front one marked \"*\""},
    {"launch", "launch <bundle-or-bundle-id> [--stdout <file>] [-- <argument>...]",
     "launch the bundle's application (registering it first when the database does not\n"
     "know it) without waiting for it to check in, with this session's environment, its\n"
     "standard output into the file, the arguments after \"--\" passed to it; print its\n"
     "serial number and pid"},
};

// The options of every command.
constexpr const char* kCommonOptions =
    "options of every command:\n"
    "  -v, --verbose  the library's log on standard error (else only its errors; QB_LOG_LEVEL\n"
    "                 chooses the level itself when it is set); register prints whole units\n"
    "  --version      print the program's name and version\n"
    "exit status: 0 done, 1 failed, 2 a usage error (status: 3 while the daemon seeds)\n";

// Indents every line of a help text after the first by `width` blanks.
std::string indented(const char* text, size_t width) {
  std::string out;
  for (const char* c = text; *c; ++c) {
    out += *c;
    // The blanks go in after the newline is copied, so "a\nb" with a width of 2 becomes "a\n  b".
    // A text ending in a newline would end in stray blanks.
    if (*c == '\n') out.append(width, ' ');
  }
  return out;
}

int usage(FILE* to = stderr) {
  std::fprintf(to, "usage:");
  for (const Command& c : kCommands) std::fprintf(to, "%s qbtool %s\n", &c == kCommands ? "" : "      ", c.synopsis);
  for (const Command& c : kCommands) std::fprintf(to, "  %-10s  %s\n", c.name, indented(c.help, 14).c_str());
  std::fputs(kCommonOptions, to);
  return to == stdout ? 0 : 2;
}

const Command* commandNamed(const char* name) {
  for (const Command& c : kCommands)
    if (std::strcmp(name, c.name) == 0) return &c;
  return nullptr;
}

// A usage error of a command: the reason, then that command's usage only.
int usageError(const char* command, const std::string& reason) {
  const Command* c = commandNamed(command);
  return qbprogram::usageError("qbtool", reason, std::string("qbtool ") + (c ? c->synopsis : command), 2);
}

// Why the arguments after the command are not `wanted` of them: "<what> is
// needed", or "unexpected argument <arg>" (an option: "unknown option").
std::string countReason(int argc, char** argv, const char* what) {
  if (argc <= 2) return std::string(what) + " is needed";
  for (int i = 2; i < argc; ++i)
    if (argv[i][0] == '-') return std::string("unknown option ") + argv[i];
  return std::string("unexpected argument ") + argv[argc - 1];
}

// The first argument after the command that looks like an option, or null.
const char* firstOption(int argc, char** argv) {
  for (int i = 2; i < argc; ++i)
    if (argv[i][0] == '-' && argv[i][1] != '\0') return argv[i];
  return nullptr;
}

// Removes -v and --verbose from the arguments (not from those after "--",
// which belong to a launched application); whether one was there.
bool takeVerbose(int& argc, char** argv) {
  bool found = false;
  int kept = 1, i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--verbose") == 0) found = true;
    else argv[kept++] = argv[i];
  }
  for (; i < argc; ++i) argv[kept++] = argv[i];
  argc = kept;
  argv[argc] = nullptr;
  return found;
}

// Quiet by default: only the library's errors reach standard error, unless
// -v asks for its log or QB_LOG_LEVEL names the level itself.
// Whether the tool is quiet (only the library's errors).
bool chooseLogLevel(bool verbose) {
  const char* level = std::getenv("QB_LOG_LEVEL");
  if (level && *level) return false;
  Log::setThreshold(verbose ? Log::Level::Default : Log::Level::Error);
  return !verbose;
}

// "qbtool <command> --help": that command's synopsis and help on standard output.
bool commandHelp(int argc, char** argv) {
  // Only the exact form of three words counts, so "--help" after further arguments is left to the
  // command itself.
  if (argc != 3 || std::strcmp(argv[2], "--help") != 0) return false;
  for (const Command& c : kCommands)
    if (std::strcmp(argv[1], c.name) == 0) {
      std::printf("usage: qbtool %s\n%s\n", c.synopsis, c.help);
      return true;
    }
  // An unknown name is not reported here; main() goes on, finds no branch for it either and ends
  // in usage() with status 2.
  return false;
}

// Removes "--json" from the arguments after the command; whether it was there.
bool takeJSON(int& argc, char** argv) {
  bool found = false;
  // Compacts argv in place, starting after the program and command names. `kept` stays at or below
  // i, so no argument is overwritten before it is read: "type a --json b" becomes "type a b" and
  // argc drops from 5 to 4.
  int kept = 2;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) found = true;
    else argv[kept++] = argv[i];
  }
  // The caller's own argc changes, so its later count checks see only what is left. Slots past the
  // new argc still hold old pointers and must not be read.
  argc = kept;
  return found;
}

}  // namespace

// Prints the output, then each error line prefixed with the tool's name.
static void report(const std::string& out, const std::string& err) {
  std::fputs(out.c_str(), stdout);
  // Each round prints the text up to the next newline and resumes behind it. A last line without a
  // newline ends at size(), which puts start past the end and stops the loop; an empty err prints
  // nothing.
  for (size_t start = 0, end; start < err.size(); start = end + 1) {
    end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::fprintf(stderr, "qbtool: %.*s\n", int(end - start), err.c_str() + start);
  }
}

// Whether the command answers from the database: those that do first make
// sure they answer from the daemon's (or, with QB_NO_SERVER=1, this
// process's own).
static bool commandUsesDatabase(int argc, char** argv) {
  static const char* const kDatabaseCommands[] = {"register", "unregister", "default", "query",
                                                  "handlers", "type",       "open",    "launch"};
  return std::any_of(std::begin(kDatabaseCommands), std::end(kDatabaseCommands),
                     [&](const char* name) { return std::strcmp(argv[1], name) == 0; }) ||
         (std::strcmp(argv[1], "db") == 0 && std::none_of(argv + 2, argv + argc, [](const char* argument) {
            // A store file or an archive is read, not the daemon's database.
            std::error_code error;
            return std::filesystem::is_regular_file(argument, error);
          }));
}

// The database a command answers from. reach() is called once the command
// line is known good, so that a usage error is reported as one whether or
// not a daemon answers; false (with the error reported) when the command
// needs the database and cannot reach it.
struct DatabaseAccess {
  bool usesDatabase;
  bool reach() const {
    std::string err;
    if (!usesDatabase || qbtool::reachDatabase(err) == 0) return true;
    report("", err);
    return false;
  }
};

// Prints the output on success, the error on failure.
static int printOrFail(int rc, const std::string& out, const std::string& err) {
  if (rc != 0) {
    std::fprintf(stderr, "qbtool: %s\n", err.c_str());
    return rc;
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

// "qbtool info <bundle or property list>"
static int runInfo(int argc, char** argv) {
  if (argc != 3 || argv[2][0] == '-') return usageError("info", countReason(argc, argv, "a bundle or property list"));
  std::string out, err;
  int rc = qbtool::printInfo(qbtool::infoPlistPath(argv[2]), out, err);
  return printOrFail(rc, out, err);
}

// "qbtool db" with dump options.
static int runDump(int argc, char** argv, const DatabaseAccess& database) {
  std::string err;
  if (!qbtool::isDumpCommandLineValid({argv + 2, argv + argc}, err)) return usageError("db", err);
  if (!database.reach()) return 1;
  int rc = qbtool::dumpDatabase({argv + 2, argv + argc}, err);
  if (rc == 2) return usageError("db", err);
  if (rc != 0) report("", err);
  return rc;
}

// "qbtool db [store file]"
static int runDatabase(int argc, char** argv, const DatabaseAccess& database) {
  if (argc > 3 || (argc == 3 && argv[2][0] == '-'))
    return usageError("db", argc > 3 ? "one store file at most" : std::string("unknown option ") + argv[2]);
  if (!database.reach()) return 1;
  std::string out, err;
  int rc = qbtool::printDatabase(argc == 3 ? argv[2] : "", out, err);
  return printOrFail(rc, out, err);
}

// "qbtool register [--trusted] <bundle>... [--query <item>...]"
static int runRegister(int argc, char** argv, const DatabaseAccess& database, bool verbose) {
  std::vector<std::string> bundles, items;
  bool querying = false, trusted = false;
  for (int i = 2; i < argc; ++i) {
    if (!querying && std::strcmp(argv[i], "--query") == 0) querying = true;
    else if (!querying && std::strcmp(argv[i], "--trusted") == 0) trusted = true;
    else if (!querying && argv[i][0] == '-') return usageError("register", std::string("unknown option ") + argv[i]);
    else (querying ? items : bundles).push_back(argv[i]);
  }
  if (bundles.empty()) return usageError("register", "a bundle is needed");
  if (querying && items.empty()) return usageError("register", "--query needs an item");
  if (!database.reach()) return 1;
  std::string out, err;
  int rc = qbtool::registerBundles(bundles, out, err, trusted, verbose);
  // What was registered (and so printed) is reported once it is saved.
  if (!out.empty()) rc |= qbtool::waitUntilSaved(err);
  if (querying) rc |= qbtool::queryItems(items, out, err);
  report(out, err);
  return rc;
}

// "qbtool unregister <bundle or bundle identifier>"
static int runUnregister(int argc, char** argv, const DatabaseAccess& database) {
  if (argc != 3 || argv[2][0] == '-')
    return usageError("unregister", countReason(argc, argv, "a bundle or bundle identifier"));
  if (!database.reach()) return 1;
  std::string out, err;
  int rc = qbtool::unregisterBundle(argv[2], out, err);
  if (rc == 0) rc = qbtool::waitUntilSaved(err);
  report(out, err);
  return rc;
}

// "qbtool default [--json] <type or scheme> [<bundle identifier> | --remove]"
static int runDefault(int argc, char** argv, const DatabaseAccess& database) {
  const bool json = takeJSON(argc, argv);
  if (argc != 3 && argc != 4) return usageError("default", countReason(argc, argv, "a type or scheme"));
  const bool remove = argc == 4 && std::strcmp(argv[3], "--remove") == 0;
  if (std::strcmp(argv[2], "--remove") == 0) return usageError("default", "a type or scheme is needed");
  if (argv[2][0] == '-' || (argc == 4 && !remove && argv[3][0] == '-'))
    return usageError("default", std::string("unknown option ") + (argv[2][0] == '-' ? argv[2] : argv[3]));
  if (!database.reach()) return 1;
  std::string out, err;
  // A change of a default is durable when it is answered: the daemon
  // writes the handler preferences before it replies, and reads them at
  // every start.
  const int rc = qbtool::defaultHandler(argv[2], argc == 4 && !remove ? argv[3] : "", remove, out, err, json);
  report(out, err);
  return rc;
}

// "qbtool handlers|type [--json] <item>..."
static int runHandlersOrTypes(int argc, char** argv, const DatabaseAccess& database) {
  const bool json = takeJSON(argc, argv);
  if (argc < 3) return usageError(argv[1], "an item is needed");
  if (const char* option = firstOption(argc, argv)) return usageError(argv[1], std::string("unknown option ") + option);
  if (!database.reach()) return 1;
  const std::vector<std::string> items(argv + 2, argv + argc);
  std::string out, err;
  const int rc = argv[1][0] == 'h' ? qbtool::queryItems(items, out, err, json) : qbtool::printTypes(items, out, err, json);
  report(out, err);
  return rc;
}

// "qbtool launch <bundle or identifier> [--stdout <file>] [-- <argument>...]"
static int runLaunch(int argc, char** argv, const DatabaseAccess& database) {
  if (argc < 3 || argv[2][0] == '-')
    return usageError("launch", argc < 3 ? "a bundle or bundle identifier is needed"
                                         : std::string("unknown option ") + argv[2]);
  std::string stdoutPath;
  std::vector<std::string> arguments;
  int i = 3;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--stdout") == 0 && i + 1 == argc) return usageError("launch", "--stdout needs a file");
    if (std::strcmp(argv[i], "--stdout") != 0)
      return usageError("launch", std::string(argv[i][0] == '-' ? "unknown option " : "unexpected argument ") + argv[i]);
    stdoutPath = argv[++i];
  }
  if (i < argc) arguments.assign(argv + i + 1, argv + argc);
  if (!database.reach()) return 1;
  std::string out, err;
  const int rc = qbtool::launchBundle(argv[2], stdoutPath, arguments, out, err);
  report(out, err);
  return rc;
}

// "qbtool status"
static int runStatus(int argc, char** argv) {
  if (argc != 2) return usageError("status", countReason(argc, argv, ""));
  std::string out, err;
  const int rc = qbtool::printStatus(out, err);
  report(out, err);
  return rc;
}

// "qbtool query <item>..."
static int runQuery(int argc, char** argv, const DatabaseAccess& database) {
  if (argc < 3) return usageError("query", "an item is needed");
  if (!database.reach()) return 1;
  std::string out, err;
  const int rc = qbtool::queryItems(std::vector<std::string>(argv + 2, argv + argc), out, err);
  report(out, err);
  return rc;
}

// "qbtool open <item>..."
static int runOpen(int argc, char** argv, const DatabaseAccess& database) {
  if (argc < 3) return usageError("open", "an item is needed");
  if (const char* option = firstOption(argc, argv)) return usageError("open", std::string("unknown option ") + option);
  if (!database.reach()) return 1;
  std::string out, err;
  const int rc = qbtool::openItems(std::vector<std::string>(argv + 2, argv + argc), out, err);
  report(out, err);
  return rc;
}

// "qbtool checkin <bundle>"
static int runCheckin(int argc, char** argv) {
  if (argc != 3 || argv[2][0] == '-') return usageError("checkin", countReason(argc, argv, "a bundle"));
  std::string err;
  const int rc = qbtool::checkInAndWait(argv[2], err);
  report("", err);
  return rc;
}

// "qbtool running"
static int runRunning(int argc, char** argv) {
  if (argc != 2) return usageError("running", countReason(argc, argv, ""));
  std::string out, err;
  const int rc = qbtool::printRunningApplications(out, err);
  report(out, err);
  return rc;
}

int main(int argc, char** argv) {
  const bool verbose = takeVerbose(argc, argv);
  qbtool::setQuietLog(chooseLogLevel(verbose));
  if (argc < 2) return usage();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return usage(stdout);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return qbprogram::printVersion("qbtool");
  // The library's contract entries this program leaves at their absent
  // bodies (the wiring check's question), one a line.
  if (argc == 2 && std::strcmp(argv[1], "--absent-contracts") == 0) {
    _QBPrintAbsentContractEntries();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--contract-records") == 0) {
    _QBPrintContractRecordNames();
    return 0;
  }
  if (commandHelp(argc, argv)) return 0;
  if (!commandNamed(argv[1])) {
    std::fprintf(stderr, "qbtool: unknown command %s\n", argv[1]);
    return usage();
  }
  const DatabaseAccess database{commandUsesDatabase(argc, argv)};
  const char* command = argv[1];
  if (std::strcmp(command, "info") == 0) return runInfo(argc, argv);
  if (std::strcmp(command, "db") == 0 && qbtool::isDumpRequest({argv + 2, argv + argc}))
    return runDump(argc, argv, database);
  if (std::strcmp(command, "db") == 0) return runDatabase(argc, argv, database);
  if (std::strcmp(command, "register") == 0) return runRegister(argc, argv, database, verbose);
  if (std::strcmp(command, "unregister") == 0) return runUnregister(argc, argv, database);
  if (std::strcmp(command, "default") == 0) return runDefault(argc, argv, database);
  if (std::strcmp(command, "handlers") == 0 || std::strcmp(command, "type") == 0)
    return runHandlersOrTypes(argc, argv, database);
  if (std::strcmp(command, "status") == 0) return runStatus(argc, argv);
  if (std::strcmp(command, "query") == 0) return runQuery(argc, argv, database);
  if (std::strcmp(command, "open") == 0) return runOpen(argc, argv, database);
  if (std::strcmp(command, "checkin") == 0) return runCheckin(argc, argv);
  if (std::strcmp(command, "running") == 0) return runRunning(argc, argv);
  if (std::strcmp(command, "launch") == 0) return runLaunch(argc, argv, database);
  return usage();
}
