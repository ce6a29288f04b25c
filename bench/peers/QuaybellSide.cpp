// qb_peers_quaybell: Quaybell's side of the side-by-side harness. For one
// world (made by qb_world_gen) it starts the real qbd on an empty database in
// folders of its own below the world (run-quaybell/), times the seeding, sets
// the world's defaults, then asks each question of the harness's table and
// prints one line per question (see Samples.h). The daemon is stopped at the
// end. With --quick every question is asked a few times only (the smoke
// test); the answers are checked against the world's model either way, and a
// wrong answer makes the program exit with 1.
#include "QuaybellRun.h"
#include "WorldWriter.h"

#include "Kelvane/Kelvane.h"
#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBDReadServiceClient.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using qbpeers::figures;
using qbpeers::nowNanoseconds;
using qbpeers::printRow;

using qbpeers::wrong;

struct Options {
  fs::path world, qbd, platformRoot, qbtool;
  bool quick = false;
};

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("(none)"); }

// Seeds a new database `times` times (each from an empty one, the daemon
// started and stopped); the last daemon keeps running. Its pid, or -1.
pid_t seed(const Options& o, int times, std::vector<double>& samples) {
  const fs::path run = o.world / "run-quaybell";
  pid_t qbd = -1;
  for (int t = 0; t < times; ++t) {
    std::error_code ec;
    for (const char* sub : {"data", "cache", "state", "config"}) {
      fs::remove_all(run / sub, ec);
      fs::create_directories(run / sub);
    }
    const std::string log = (run / ("qbd-" + std::to_string(t) + ".log")).string();
    int64_t took = 0;
    qbd = qbpeers::startQuaybellDaemon(o.qbd.string(), log, true, &took);
    if (qbd < 0) {
      std::fprintf(stderr, "qb_peers_quaybell: qbd did not seed and serve; its log: %s\n", log.c_str());
      return -1;
    }
    samples.push_back(double(took));
    if (t + 1 < times) {
      qbpeers::signalProcess(qbd, SIGTERM);
      qbpeers::waitFor(qbd);
    }
  }
  return qbd;
}

// One more application beyond the world, in the run's own folder.
fs::path extraApplication(const Options& o, const qbworld::World& world, int k) {
  const qbworld::Application app = qbworld::extraApplication(world, k);
  std::string error;
  if (!qbworld::writeBundle(app, o.world / "run-quaybell" / "extra", error)) wrong(error);
  return o.world / "run-quaybell" / "extra" / (qbworld::appName(app.index) + ".app");
}

kr::Ref<KRURLRef> directoryURL(const fs::path& path) {
  const std::string s = path.string();
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(s.data()),
                                                           KRIndex(s.size()), true));
}

// ---- Child roles ------------------------------------------------------------------------

// The first query of a fresh process: the default handler of a type.
int firstQuery(const char* type) {
  kr::Ref<KRStringRef> handler =
      kr::adopt(QBCopyDefaultRoleHandlerForContentType(kr::makeString(type).get(), kQBRolesAll));
  return handler ? 0 : 1;
}

// Times the process's first list of the handlers of a type and its second,
// and writes both (nanoseconds) to standard output. The database is mapped
// before (by a type lookup): the first query of a process is a row of its
// own.
int firstAndSecondList(const char* type) {
  kr::Ref<KRStringRef> name = kr::makeString(type);
  kr::Ref<KRStringRef> mapped = kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, KRSTR("txt"), nullptr));
  if (!mapped) return 1;
  int64_t took[2] = {0, 0};
  KRIndex counts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const int64_t start = nowNanoseconds();
    kr::Ref<KRArrayRef> all = kr::adopt(QBCopyAllRoleHandlersForContentType(name.get(), kQBRolesAll));
    took[i] = nowNanoseconds() - start;
    counts[i] = all ? KRArrayGetCount(all.get()) : 0;
  }
  std::printf("%lld %lld\n", (long long)took[0], (long long)took[1]);
  return counts[0] > 0 && counts[0] == counts[1] ? 0 : 1;
}

// Polls the default handler of `type` until it is `expected`, then writes the
// monotonic time it saw it to standard output. Says "ready" first, after
// its first answer, and waits for a line on standard input before polling.
int pollDefault(const char* type, const char* expected) {
  kr::Ref<KRStringRef> name = kr::makeString(type);
  return qbpeers::pollUntil(
      [&] { return text(kr::adopt(QBCopyDefaultRoleHandlerForContentType(name.get(), kQBRolesAll)).get()); }, expected);
}

// ---- The questions ---------------------------------------------------------------------

struct Probe {
  kr::Ref<KRStringRef> extension;
  JWTypeID unit = 0;
};

// The public calls, strings in and strings out, as callers call them; the
// unit-level lookups the calls are made of follow as extra rows, marked so.
void askTypes(QBContext& context, const qbworld::World& world, bool quick) {
  _QBDatabase* db = context.db.get();
  KRStringRef extensionClass = kJWTagClassFilenameExtension;
  // 64 file names' extensions, of the most claimed types and of others.
  std::vector<Probe> probes;
  for (int i = 0; i < 64; ++i) {
    const int type = qbworld::probeType(world, i);
    Probe p{kr::makeString(qbworld::typeExtension(type))};
    kr::Ref<KRStringRef> found =
        kr::adopt(JWTypeCreatePreferredIdentifierForTag(extensionClass, p.extension.get(), nullptr));
    if (text(found.get()) != qbworld::typeIdentifier(type))
      wrong("the extension " + qbworld::typeExtension(type) + " is " + text(found.get()));
    if (!_JWTypeGetActiveIdentifierForTag(db, extensionClass, p.extension.get(), 0, &p.unit)) {
      wrong("no type unit for the extension " + qbworld::typeExtension(type));
      continue;
    }
    probes.push_back(std::move(p));
  }
  if (probes.size() != 64) return;
  const int batches = quick ? 3 : 15, perBatch = quick ? 1000 : 200000;
  std::atomic<uint64_t> sink{0};
  const auto lookups = [&](int count) {
    uint64_t found = 0;
    for (int i = 0; i < count; ++i) {
      KRStringRef type =
          JWTypeCreatePreferredIdentifierForTag(extensionClass, probes[size_t(i) & 63].extension.get(), nullptr);
      found += uintptr_t(type);
      if (type) KRRelease(type);
    }
    sink += found;
  };
  printRow(stdout, "name-type-1", figures(qbpeers::perOperation(batches, perBatch, [&] { lookups(perBatch); })), 100,
           "JWTypeCreatePreferredIdentifierForTag of an extension, 64 names");
  const qbpeers::ThreadFigures threads =
      qbpeers::oneAndManyThreads(quick ? 3 : 7, quick ? 1000 : 200000, lookups, quick ? 0.01 : 1.0);
  // The goal: at least 12 times the throughput of one thread.
  printRow(stdout, "name-type-15", threads.many, threads.one.median / 12,
           "wall time per lookup over 15 threads, batches of a second or more; " + qbpeers::speedup(threads));
  const auto unitLookups = [&](int count) {
    uint64_t found = 0;
    for (int i = 0; i < count; ++i) {
      JWTypeID unit = 0;
      _JWTypeGetActiveIdentifierForTag(db, extensionClass, probes[size_t(i) & 63].extension.get(), 0, &unit);
      found += unit;
    }
    sink += found;
  };
  printRow(stdout, "name-type-unit", figures(qbpeers::perOperation(batches, perBatch, [&] { unitLookups(perBatch); })),
           -1, "internal: extension to type unit in an open context, 64 names");

  // Conformance: a text type of the world to plain text's parent, and a data
  // type that is not text.
  kr::Ref<KRStringRef> textType = kr::makeString(qbworld::typeIdentifier(0)),
                       dataType = kr::makeString(qbworld::typeIdentifier(1));
  if (!JWTypeConformsTo(textType.get(), kJWTypeText) || JWTypeConformsTo(dataType.get(), kJWTypeText))
    wrong("conformance of the world's types to public.text");
  int yes = 0;
  printRow(stdout, "is-a", figures(qbpeers::perOperation(batches, perBatch, [&] {
             for (int i = 0; i < perBatch; ++i) yes += JWTypeConformsTo(i & 1 ? textType.get() : dataType.get(), kJWTypeText);
           })),
           60, "JWTypeConformsTo, a world type against public.text, conforming and not");
  JWTypeID text = 0, textUnit = 0, dataUnit = 0;
  _JWGetActiveTypeForKRStringIdentifier(db, KRSTR("public.text"), &text);
  _JWGetActiveTypeForKRStringIdentifier(db, textType.get(), &textUnit);
  _JWGetActiveTypeForKRStringIdentifier(db, dataType.get(), &dataUnit);
  printRow(stdout, "is-a-unit", figures(qbpeers::perOperation(batches, perBatch, [&] {
             for (int i = 0; i < perBatch; ++i) yes += _JWTypeConformsTo(db, i & 1 ? textUnit : dataUnit, text);
           })),
           -1, "internal: conformance of two type units in an open context");
  sink += uint64_t(yes);
}

void askHandlers(const qbworld::World& world, bool quick) {
  const qbworld::Default& d = world.defaults.front();
  kr::Ref<KRStringRef> type = kr::makeString(qbworld::typeIdentifier(d.type));
  const std::string expected = qbworld::bundleIdentifier(d.application);
  kr::Ref<KRStringRef> got = kr::adopt(QBCopyDefaultRoleHandlerForContentType(type.get(), kQBRolesAll));
  if (text(got.get()) != expected) wrong("the default of " + qbworld::typeIdentifier(d.type) + " is " + text(got.get()));
  const int batches = quick ? 3 : 15, perBatch = quick ? 100 : 20000;
  printRow(stdout, "default-handler", figures(qbpeers::perOperation(batches, perBatch, [&] {
             for (int i = 0; i < perBatch; ++i)
               kr::Ref<KRStringRef> h = kr::adopt(QBCopyDefaultRoleHandlerForContentType(type.get(), kQBRolesAll));
           })),
           500, "QBCopyDefaultRoleHandlerForContentType of the most claimed type, its default set by the user");
  KRIndex count = 0;
  {
    kr::Ref<KRArrayRef> all = kr::adopt(QBCopyAllRoleHandlersForContentType(type.get(), kQBRolesAll));
    count = all ? KRArrayGetCount(all.get()) : 0;
  }
  const int claimants = world.handlerCount[size_t(d.type)];
  if (count != claimants)
    wrong(std::to_string(count) + " handlers of " + qbworld::typeIdentifier(d.type) + ", the world claims " +
          std::to_string(claimants));
  const double listGoal = 2000 + 50.0 * double(count);
  // As many lists as take about as long whatever the count.
  const int listBatch = quick ? 10 : std::max(20, int(2000 * 14 / std::max<KRIndex>(count, 1)));
  printRow(stdout, "all-handlers", figures(qbpeers::perOperation(batches, listBatch, [&] {
             for (int i = 0; i < listBatch; ++i)
               kr::Ref<KRArrayRef> all = kr::adopt(QBCopyAllRoleHandlersForContentType(type.get(), kQBRolesAll));
           })),
           listGoal,
           "QBCopyAllRoleHandlersForContentType, " + std::to_string(count) + " handlers (the world claims " +
               std::to_string(claimants) + ")");
  // The first list of a fresh process beside its second.
  std::vector<double> first, later;
  for (int t = 0; t < (quick ? 2 : 11); ++t) {
    int64_t one = 0, two = 0;
    if (!qbpeers::firstAndSecondList(qbworld::typeIdentifier(d.type), one, two)) {
      wrong("the fresh process's handler lists failed");
      break;
    }
    first.push_back(double(one));
    later.push_back(double(two));
  }
  const qbpeers::Figures again = figures(later);
  printRow(stdout, "all-handlers-first", figures(first), 2 * again.median,
           "the first QBCopyAllRoleHandlersForContentType of a fresh process, its database mapped before; its second took " +
               std::to_string(int64_t(again.median / 1000)) + " us");
}

// A program that links the library and does nothing (`qbtool --help`) over
// the empty `true` program.
void askEmptyProgram(const Options& o, bool quick) {
  if (o.qbtool.empty()) return printRow(stdout, "empty-program", {}, -1, "not measured: no qbtool given (--qbtool)");
  int failed = 0;
  std::string note;
  const qbpeers::Figures f =
      qbpeers::wholeProcessOver({o.qbtool.string(), "--help"}, {"true"}, quick ? 3 : 21, failed, note, "qbtool --help", "true");
  if (failed) wrong("qbtool --help failed");
  printRow(stdout, "empty-program", f, 1e6, note);
}

// Whole-process time of a one-query program minus that of an empty one,
// and the query timed inside fresh processes.
void askFirstQuery(const qbworld::World& world, bool quick) {
  const std::string type = qbworld::typeIdentifier(world.defaults.front().type);
  int failed = 0;
  std::string note;
  const qbpeers::Figures f = qbpeers::firstQueryFigures(type, quick ? 3 : 21, failed, note);
  if (failed) wrong("the fresh process's first query failed");
  printRow(stdout, "first-query", f, 200000, note);
  const qbpeers::Figures inside = qbpeers::firstQueryInsideFigures(type, quick ? 3 : 21, failed);
  if (failed) wrong("the fresh process's first query failed");
  printRow(stdout, "first-query-inside", inside, 200000, "from the first call to its answer, inside a fresh process");
}

// A request through the daemon and back (the status request): wall time per
// round trip as the machine is, with every core kept busy besides, and with
// this process and qbd on one CPU; and the CPU time both spend per round
// trip.
void askRoundTrip(pid_t qbd, bool quick) {
  const int batches = quick ? 3 : 15, perBatch = quick ? 200 : 4000;
  std::vector<double> cpu;  // per condition, in order
  const auto measure = [&] {
    const double before = qbpeers::cpuNanoseconds() + qbpeers::cpuNanoseconds(qbd);
    const qbpeers::Figures f = figures(qbpeers::perOperation(batches, perBatch, [&] {
      for (int i = 0; i < perBatch; ++i) (void)_QBGetStatus();
    }));
    cpu.push_back((qbpeers::cpuNanoseconds() + qbpeers::cpuNanoseconds(qbd) - before) / (double(batches) * perBatch));
    return f;
  };
  (void)_QBGetStatus();
  const qbpeers::RoundTripConditions c = qbpeers::roundTripConditions(qbd, measure);
  printRow(stdout, "round-trip", c.idle, 30000, "the status request to qbd and its answer");
  printRow(stdout, "round-trip-loaded", c.loaded, 30000, "the same with two spinning threads per core besides");
  printRow(stdout, "round-trip-one-cpu", c.oneCPU, 30000, "the same with this process and qbd on one CPU");
  printRow(stdout, "round-trip-cpu", qbpeers::Figures{cpu[0], cpu[0], cpu[0]}, 20000,
           "CPU time of both processes per round trip, idle");
}

void askRegistration(const Options& o, const qbworld::World& world, bool quick) {
  const int times = quick ? 2 : 10;
  std::vector<double> samples;
  for (int t = 0; t < times; ++t) {
    kr::Ref<KRURLRef> url = directoryURL(extraApplication(o, world, t));
    const int64_t start = nowNanoseconds();
    const OSStatus status = _QBRegisterURLWithOptions(url.get(), 0);
    samples.push_back(double(nowNanoseconds() - start));
    if (status) wrong("registering an extra application: status " + std::to_string(status));
  }
  for (int t = 0; t < times; ++t) (void)_QBUnregisterURL(directoryURL(extraApplication(o, world, t)).get());
  printRow(stdout, "register-one", figures(samples), 5e6, "one bundle with a type of its own, through the daemon");
}

void askSetDefault(const qbworld::World& world, bool quick) {
  const qbworld::Default& d = world.defaults[1 % world.defaults.size()];
  kr::Ref<KRStringRef> type = kr::makeString(qbworld::typeIdentifier(d.type));
  // The default's own application and another that claims the type, in turn.
  const std::vector<std::string> choices{qbworld::bundleIdentifier(d.application), qbworld::bundleIdentifier(qbworld::otherClaimant(world, d))};
  const int times = quick ? 3 : 21;
  std::vector<double> set, seen;
  for (int t = 0; t < times; ++t) {
    const std::string& choice = choices[size_t(t + 1) % choices.size()];
    // A polling process that already asked once.
    qbpeers::Poller poller(qbworld::typeIdentifier(d.type), choice);
    if (!poller.ready()) wrong("the polling process did not start");
    const int64_t start = nowNanoseconds();
    if (!poller.go()) wrong("the polling process is gone");
    const OSStatus status =
        _QBSetContentTypeHandler(type.get(), kQBRolesAll, kr::makeString(choice).get(), _kQBVersionNumberNull);
    const int64_t done = nowNanoseconds();
    set.push_back(double(done - start));
    if (status) wrong("setting a default: status " + std::to_string(status));
    if (const int64_t at = poller.seen(); at > 0) seen.push_back(double(at - start));
    else wrong("another process never saw the new default " + choice);
  }
  const qbpeers::Figures s = figures(set);
  printRow(stdout, "set-default", s, 1e6, "the handler-preference request, written and synced before it answers");
  printRow(stdout, "default-seen", figures(seen), s.median + 1e6, "from the request until a polling process reads it");
}

// `qbtool query` of a document of the most claimed type, a whole process:
// its default application and every application that opens it.
void askToolQuery(const Options& o, const qbworld::World& world, bool quick) {
  if (o.qbtool.empty()) return printRow(stdout, "tool-query", {}, -1, "not measured: no qbtool given (--qbtool)");
  const fs::path document =
      o.world / "run-quaybell" / ("queried." + qbworld::typeExtension(world.defaults.front().type));
  std::ofstream(document) << "a document\n";
  std::vector<double> samples, system;
  for (int t = 0; t < (quick ? 1 : 21); ++t) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const int64_t start = nowNanoseconds();
    int rc = 0;
    const std::string out = qbpeers::outputOf({o.qbtool.string(), "query", document.string()}, rc);
    samples.push_back(double(nowNanoseconds() - start));
    ::getrusage(RUSAGE_CHILDREN, &after);
    system.push_back(double(after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1e9 +
                     double(after.ru_stime.tv_usec - before.ru_stime.tv_usec) * 1e3);
    if (rc != 0 || out.find("default: ") == std::string::npos) {
      wrong("qbtool query failed with " + std::to_string(rc));
      break;
    }
  }
  printRow(stdout, "tool-query", figures(samples), 15e6,
           "qbtool query of a document, the whole process; system time " +
               std::to_string(int64_t(figures(system).median / 1e3)) + " us");
}

// `qbtool open` of a document of the most claimed type, until its default
// application (a script writing its arguments) has started, beside the
// application's own spawn; the row says why when the open fails.
void askOpen(const Options& o, const qbworld::World& world, bool quick) {
  if (o.qbtool.empty()) return printRow(stdout, "open", {}, -1, "not measured: no qbtool given (--qbtool)");
  const fs::path run = o.world / "run-quaybell";
  const fs::path document = run / ("document." + qbworld::typeExtension(world.defaults.front().type));
  const fs::path opened = run / "opened.txt", log = run / "open.log";
  std::ofstream(document) << "a document\n";
  setenv("QBWORLD_OPENED", opened.c_str(), 1);
  // The session daemon launches the application, on a name of the run's own.
  setenv("__QBDWQSERVICENAME", "com.orvane.stratabase.quaybelld.qbpeers", 1);
  const std::string sessionLog = (run / "quaybelld.log").string();
  const pid_t session = qbpeers::spawn({(o.qbd.parent_path() / "quaybelld").string()}, sessionLog);
  qbpeers::LogWatch watch(sessionLog);
  for (int i = 0; i < 25000 && !watch.saw("quaybelld: serving"); ++i) ::usleep(200);
  struct Stop {
    pid_t pid;
    ~Stop() {
      qbpeers::signalProcess(pid, SIGTERM);
      qbpeers::waitFor(pid);
    }
  } stop{session};
  // A launched application joins the part of the session with a screen.
  setenv("QB_SECURITY_SESSION_ATTRIBUTES", "16", 1);
  // The goal: the application's own spawn (its executable started with the
  // document, until it has written it) and 1 ms.
  const qbworld::Default& d = world.defaults.front();
  const fs::path executable =
      o.world / "root" / "Applications" / (qbworld::appName(d.application) + ".app") / "Contents" / "HaldenOS" /
      qbworld::appName(d.application);
  std::vector<double> spawned, samples;
  for (int t = 0; t < (quick ? 1 : 11); ++t) {
    fs::remove(opened);
    const int64_t start = nowNanoseconds();
    (void)qbpeers::waitFor(qbpeers::spawn({executable.string(), document.string()}, log.string()));
    for (int i = 0; i < 50000 && !fs::exists(opened); ++i) ::usleep(100);
    spawned.push_back(double(nowNanoseconds() - start));
  }
  const double goal = figures(spawned).median + 1e6;
  for (int t = 0; t < (quick ? 1 : 11); ++t) {
    fs::remove(opened);
    const int64_t start = nowNanoseconds();
    const int rc = qbpeers::waitFor(qbpeers::spawn({o.qbtool.string(), "open", document.string()}, log.string()));
    bool arrived = false;
    for (int i = 0; i < 50000 && !(arrived = fs::exists(opened)); ++i) ::usleep(100);
    if (rc != 0 || !arrived) {
      std::ifstream in(log);
      std::string last, line;
      while (std::getline(in, line))
        if (line.find("qbtool:") != std::string::npos) last = line;
      return printRow(stdout, "open", {}, -1,
                      "not measured: qbtool open " + (rc ? "failed (" + last + ")" : "returned, the application never started"));
    }
    samples.push_back(double(nowNanoseconds() - start));
  }
  printRow(stdout, "open", figures(samples), goal,
           "qbtool open until the default application has started; the application's own spawn " +
               std::to_string(int64_t(figures(spawned).median / 1000)) + " us");
}

int usage() {
  std::fprintf(stderr,
               "usage: qb_peers_quaybell --world <folder> --qbd <qbd program> --platform-root <build root>\n"
               "                         [--qbtool <qbtool program>] [--quick]\n"
               "  seeds the world's applications into a new database of the real qbd, sets its defaults, and\n"
               "  prints one line per question: question, median, min and max ns, goal ns, met or MISSED, note\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--empty") == 0) return 0;
  if (argc == 3 && std::strcmp(argv[1], "--first-query") == 0) return firstQuery(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--first-lists") == 0) return firstAndSecondList(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--first-query-inside") == 0)
    return qbpeers::timeInside([&] { return firstQuery(argv[2]) == 0; });
  if (argc == 4 && std::strcmp(argv[1], "--poll") == 0) return pollDefault(argv[2], argv[3]);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") return usage(), 0;
    if (a == "--quick") o.quick = true;
    else if (i + 1 < argc && a == "--world") o.world = fs::absolute(argv[++i]);
    else if (i + 1 < argc && a == "--qbd") o.qbd = fs::absolute(argv[++i]);
    else if (i + 1 < argc && a == "--platform-root") o.platformRoot = fs::absolute(argv[++i]);
    else if (i + 1 < argc && a == "--qbtool") o.qbtool = fs::absolute(argv[++i]);
    else return usage();
  }
  if (o.world.empty() || o.qbd.empty() || o.platformRoot.empty()) return usage();
  qbworld::World world;
  std::string error;
  if (!qbworld::readWorld(o.world, world, error)) {
    std::fprintf(stderr, "qb_peers_quaybell: %s\n", error.c_str());
    return 2;
  }
  qbpeers::prepareQuaybellRun(o.world, o.platformRoot);
  std::vector<double> seeding;
  const pid_t qbd = seed(o, o.quick ? 1 : 3, seeding);
  if (qbd < 0) return 1;
  printRow(stdout, "seed", figures(seeding), world.applications >= 10000 ? 1e9 : -1,
           "daemon start on an empty database until seeding is complete");
  if (qbpeers::applyWorldDefaults(world)) wrong("setting the world's defaults");
  {
    QBContext context;
    kr::Ref<const RZError> contextError;
    if (!_QBContextInitReturningError(&context, &contextError) || !context.db) {
      wrong("no database context");
    } else {
      askTypes(context, world, o.quick);
      _QBContextDestroy(&context);
    }
  }
  askHandlers(world, o.quick);
  askEmptyProgram(o, o.quick);
  askFirstQuery(world, o.quick);
  askRoundTrip(qbd, o.quick);
  askRegistration(o, world, o.quick);
  askSetDefault(world, o.quick);
  askToolQuery(o, world, o.quick);
  askOpen(o, world, o.quick);
  qbpeers::signalProcess(qbd, SIGTERM);
  qbpeers::waitFor(qbd);
  return qbpeers::wrongAnswers() ? 1 : 0;
}
