// qb_soak: Quaybell under load and faults. Against the real qbd serving a
// world (made by qb_world_gen), client processes each ask a number of mixed
// questions (the type of a file name, the handlers of a type, its default,
// whether it is a kind of text, an application's record by its identifier)
// while a writer process registers and unregisters applications beyond the
// world and switches defaults, and qbd is killed (-9) and started again on
// its saved database a number of times. Every answer must be one that a
// state of the database gave: the answers before the run, the writer's
// applications added to or gone from the handler lists, and the writer's
// defaults. An answer that is missing (a client between two daemons) is
// asked again until it comes, and counted as having waited for a
// reconnection; a wrong answer, a crash or a client that stops answering for
// 30 seconds fails the run. It prints p50/p99/max latency per question and
// the number of answers that waited, and exits with 1 on any failure.
#include "QuaybellRun.h"
#include "WorldWriter.h"

#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/tables/QBItemFunctions.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using qbpeers::nowNanoseconds;

constexpr int kWriterDefaults = 4;                       // defaults the writer switches
constexpr int64_t kStallLimit = 30'000'000'000;          // one answer's longest wait
constexpr const char* kKinds[] = {"type of a name", "handlers", "default", "is-a", "application record"};
constexpr int kKindCount = 5;

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string(); }

std::string pathOf(KRURLRef url) {
  uint8_t buffer[4096];
  if (!url || !KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return {};
  std::string path = reinterpret_cast<const char*>(buffer);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// ---- What the answers may be --------------------------------------------------------

// The answers a state of the database gave, per probe: written by the soak
// before the run, read by each client.
struct Expected {
  struct Probe {
    std::string extension, type;
    bool text = false;
    std::set<std::string> handlers;  // before the run
    std::set<std::string> defaults;  // every default it may have had
    std::string application, path;   // a world application and its bundle
  };
  std::vector<Probe> probes;
  int extraFrom = 0;  // the writer's applications are numbered from here on
  // Whether the identifier is one of the writer's applications.
  bool isExtra(const std::string& id) const {
    const std::string prefix = qbworld::bundleIdentifier(0).substr(0, qbworld::bundleIdentifier(0).size() - 1);
    if (id.rfind(prefix, 0) != 0 || id.size() == prefix.size()) return false;
    const std::string number = id.substr(prefix.size());
    return number.find_first_not_of("0123456789") == std::string::npos && std::stol(number) >= extraFrom;
  }
};

void writeExpected(const Expected& e, const fs::path& file) {
  std::ofstream out(file);
  out << "extra " << e.extraFrom << "\n";
  for (const Expected::Probe& p : e.probes) {
    out << "probe " << p.extension << " " << p.type << " " << p.text << " " << p.application << " " << p.path << "\n";
    for (const std::string& h : p.handlers) out << "handler " << h << "\n";
    for (const std::string& d : p.defaults) out << "default " << d << "\n";
  }
}

Expected readExpected(const fs::path& file) {
  Expected e;
  std::ifstream in(file);
  for (std::string key; in >> key;) {
    if (key == "extra") in >> e.extraFrom;
    else if (key == "probe") {
      Expected::Probe p;
      in >> p.extension >> p.type >> p.text >> p.application >> p.path;
      e.probes.push_back(std::move(p));
    } else if (key == "handler" && !e.probes.empty()) {
      std::string h;
      in >> h;
      e.probes.back().handlers.insert(h);
    } else if (key == "default" && !e.probes.empty()) {
      std::string d;
      in >> d;
      e.probes.back().defaults.insert(d);
    }
  }
  return e;
}

std::set<std::string> handlersOf(const std::string& type) {
  std::set<std::string> ids;
  kr::Ref<KRArrayRef> all = kr::adopt(QBCopyAllRoleHandlersForContentType(kr::makeString(type).get(), kQBRolesAll));
  for (KRIndex i = 0, n = all ? KRArrayGetCount(all.get()) : 0; i < n; ++i)
    ids.insert(text(static_cast<KRStringRef>(KRArrayGetValueAtIndex(all.get(), i))));
  return ids;
}

// The writer's defaults: the first kWriterDefaults of the world, each
// switched between its own application and another that claims the type.
std::pair<std::string, std::string> writerChoices(const qbworld::World& world, int d) {
  const qbworld::Default& def = world.defaults[size_t(d)];
  return {qbworld::bundleIdentifier(def.application), qbworld::bundleIdentifier(qbworld::otherClaimant(world, def))};
}

// ---- A client -----------------------------------------------------------------------------

// The verdict on one answer: right, missing (asked again) or wrong.
enum class Verdict { right, missing, wrong };

Verdict ask(const Expected& e, const Expected::Probe& p, int kind, std::string& got) {
  switch (kind) {
    case 0: {
      got = text(kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension,
                                                                 kr::makeString(p.extension).get(), nullptr))
                     .get());
      // A dynamic identifier is the answer without a database.
      if (got.empty() || got.rfind("dyn.", 0) == 0) return Verdict::missing;
      return got == p.type ? Verdict::right : Verdict::wrong;
    }
    case 1: {
      const std::set<std::string> ids = handlersOf(p.type);
      if (ids.empty()) return Verdict::missing;
      got.clear();
      for (const std::string& id : ids) got += id + ",";
      for (const std::string& h : p.handlers)
        if (!ids.count(h)) return Verdict::wrong;
      for (const std::string& id : ids)
        if (!p.handlers.count(id) && !e.isExtra(id)) return Verdict::wrong;
      return Verdict::right;
    }
    case 2: {
      got = text(kr::adopt(QBCopyDefaultRoleHandlerForContentType(kr::makeString(p.type).get(), kQBRolesAll)).get());
      if (got.empty()) return Verdict::missing;
      return p.defaults.count(got) ? Verdict::right : Verdict::wrong;
    }
    case 3: {
      const bool is = JWTypeConformsTo(kr::makeString(p.type).get(), KRSTR("public.text"));
      got = is ? "true" : "false";
      // Without a database nothing conforms: a "no" for a text type waits.
      if (p.text && !is) return Verdict::missing;
      return is == p.text ? Verdict::right : Verdict::wrong;
    }
    default: {
      kr::Ref<const RZError> error;
      kr::Ref<KRArrayRef> urls =
          kr::adopt(QBCopyApplicationURLsForBundleIdentifier(kr::makeString(p.application).get(), &error));
      if (!urls || KRArrayGetCount(urls.get()) == 0) return Verdict::missing;
      got = pathOf(static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls.get(), 0)));
      return got == p.path ? Verdict::right : Verdict::wrong;
    }
  }
}

// Asks `questions` questions, the kinds in turn over the probes, and writes
// "<kind> <ns> <waited>" per answer to the result file; "x" to descriptor 3
// every 100 answers. At each of `kills` even shares of its questions it
// writes "c" and waits for a byte on descriptor 4: the soak kills qbd once
// every client has stopped there, lets them all go on at once and only then
// starts qbd again, so every kill falls inside every client's run. Exit
// status 1 on a wrong answer or one that never came.
int runClient(int index, int questions, int kills, const fs::path& expectedFile, const fs::path& resultFile) {
  const Expected e = readExpected(expectedFile);
  if (e.probes.empty()) return 3;
  std::ofstream out(resultFile);
  int status = 0;
  int checkpoint = 1;
  for (int q = 0; q < questions && status == 0; ++q) {
    if (checkpoint <= kills && q == long(questions) * checkpoint / (kills + 1)) {
      char go;
      if (::write(3, "c", 1) != 1 || ::read(4, &go, 1) != 1) return 4;
      ++checkpoint;
    }
    const Expected::Probe& p = e.probes[size_t(q * 7 + index) % e.probes.size()];
    // A type without a default is asked for its handlers instead.
    const int kind = (q + index) % kKindCount == 2 && p.defaults.empty() ? 1 : (q + index) % kKindCount;
    const int64_t start = nowNanoseconds();
    bool waited = false;
    for (std::string got;;) {
      const Verdict v = ask(e, p, kind, got);
      if (v == Verdict::right) break;
      if (v == Verdict::wrong) {
        out << "wrong " << kKinds[kind] << " of " << p.type << ": " << got << "\n";
        status = 1;
        break;
      }
      waited = true;
      if (nowNanoseconds() - start > kStallLimit) {
        out << "stalled " << kKinds[kind] << " of " << p.type << "\n";
        status = 1;
        break;
      }
      ::usleep(1000);
    }
    out << kind << " " << (nowNanoseconds() - start) << " " << waited << "\n";
    if (q % 100 == 99 && ::write(3, "x", 1) != 1) {
    }
  }
  return status;
}

// ---- The writer ---------------------------------------------------------------------------

// Until its standard input closes: registers one application beyond the
// world, switches one of the writer's defaults, unregisters the application,
// and so on; at the end prints how many requests were answered and how many
// were refused (by a daemon being restarted).
int runWriter(const fs::path& world, const fs::path& extraFolder) {
  qbworld::World model;
  std::string error;
  if (!qbworld::readWorld(world, model, error)) return 2;
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  long answered = 0, refused = 0;
  for (int step = 0;; ++step) {
    char byte;
    const ssize_t n = ::read(0, &byte, 1);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    const qbworld::Application app = qbworld::extraApplication(model, step % 8);
    const fs::path bundle = extraFolder / (qbworld::appName(app.index) + ".app");
    if (!fs::exists(bundle)) (void)qbworld::writeBundle(app, extraFolder, error);
    const std::string path = bundle.string();
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), true));
    const int d = step % kWriterDefaults;
    const auto [own, other] = writerChoices(model, d);
    const OSStatus results[] = {
        _QBRegisterURLWithOptions(url.get(), 0),
        _QBSetContentTypeHandler(kr::makeString(qbworld::typeIdentifier(model.defaults[size_t(d)].type)).get(),
                                 kQBRolesAll, kr::makeString(step / kWriterDefaults % 2 ? own : other).get(),
                                 _kQBVersionNumberNull),
        _QBUnregisterURL(url.get())};
    for (const OSStatus s : results) (s ? refused : answered)++;
    // The soak starts its clients once the writer's first requests are in.
    if (step == 0) {
      std::printf("writing\n");
      std::fflush(stdout);
    }
    ::usleep(5000);
  }
  std::printf("%ld %ld\n", answered, refused);
  return 0;
}

// ---- The soak -------------------------------------------------------------------------------

struct Options {
  fs::path world, qbd, platformRoot;
  int clients = 64, questions = 10000, kills = 2;
};

int usage() {
  std::fprintf(stderr,
               "usage: qb_soak --world <folder> --qbd <qbd program> --platform-root <build root>\n"
               "               [--clients 64] [--questions 10000] [--kills 2]\n");
  return 2;
}

double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(at), v.end());
  return double(v[at]);
}

std::string fmt(double ns) {
  char buffer[32];
  if (ns < 1e3) std::snprintf(buffer, sizeof buffer, "%.0f ns", ns);
  else if (ns < 1e6) std::snprintf(buffer, sizeof buffer, "%.1f µs", ns / 1e3);
  else if (ns < 1e9) std::snprintf(buffer, sizeof buffer, "%.1f ms", ns / 1e6);
  else std::snprintf(buffer, sizeof buffer, "%.2f s", ns / 1e9);
  return buffer;
}

int soak(const Options& o) {
  qbworld::World world;
  std::string error;
  if (!qbworld::readWorld(o.world, world, error) || world.defaults.size() < size_t(kWriterDefaults)) {
    std::fprintf(stderr, "qb_soak: %s\n", error.empty() ? "the world has too few defaults" : error.c_str());
    return 2;
  }
  const fs::path run = qbpeers::prepareQuaybellRun(o.world, o.platformRoot);
  int restarts = 0;
  pid_t qbd = qbpeers::startQuaybellDaemon(o.qbd.string(), (run / "qbd-0.log").string(), true, nullptr);
  if (qbd < 0) return std::fprintf(stderr, "qb_soak: qbd did not start (%s)\n", (run / "qbd-0.log").c_str()), 1;
  // A user below 100 (root) keeps no preferences file: the defaults set
  // through the daemon last only as long as its store is not saved again,
  // so after a kill the seeded store's own answers are a saved state too.
  std::map<std::string, std::string> seededDefaults;
  if (::geteuid() < 100)
    for (int type = 0; type < qbworld::kCommonTypes; ++type) {
      const std::string name = qbworld::typeIdentifier(type);
      seededDefaults[name] =
          text(kr::adopt(QBCopyDefaultRoleHandlerForContentType(kr::makeString(name).get(), kQBRolesAll)).get());
    }
  if (qbpeers::applyWorldDefaults(world)) return std::fprintf(stderr, "qb_soak: the world's defaults were refused\n"), 1;

  // The answers before the run, and the writer's defaults.
  Expected e;
  e.extraFrom = world.applications;
  for (int i = 0; e.probes.size() < 64 && i < qbworld::kCommonTypes; ++i) {
    Expected::Probe p;
    // Types some application claims: the world's smallest leave many unclaimed.
    const int type = i < 64 ? qbworld::probeType(world, i) : world.mostClaimed[size_t(i)];
    if (world.handlerCount[size_t(type)] == 0) continue;
    p.extension = qbworld::typeExtension(type);
    p.type = qbworld::typeIdentifier(type);
    p.text = qbworld::typeIsText(type);
    p.handlers = handlersOf(p.type);
    const std::string now =
        text(kr::adopt(QBCopyDefaultRoleHandlerForContentType(kr::makeString(p.type).get(), kQBRolesAll)).get());
    if (!now.empty()) p.defaults.insert(now);
    if (const auto seeded = seededDefaults.find(p.type); seeded != seededDefaults.end() && !seeded->second.empty())
      p.defaults.insert(seeded->second);
    for (int d = 0; d < kWriterDefaults; ++d)
      if (world.defaults[size_t(d)].type == type) {
        const auto [own, other] = writerChoices(world, d);
        p.defaults.insert(own);
        p.defaults.insert(other);
      }
    const int app = (i * 131) % world.applications;
    p.application = qbworld::bundleIdentifier(app);
    p.path = (o.world / "root" / "Applications" / (qbworld::appName(app) + ".app")).string();
    if (p.handlers.empty()) {
      std::fprintf(stderr, "qb_soak: the daemon knows no handlers of %s before the run\n", p.type.c_str());
      return 1;
    }
    e.probes.push_back(std::move(p));
  }
  const fs::path expectedFile = run / "expected.txt";
  writeExpected(e, expectedFile);

  // The writer, then the clients, each with a descriptor 3 for progress
  // and a resume pipe of its own on 4: with one shared pipe, a client that
  // went on fast could take the byte meant for one not yet reading it, and
  // the other would wait at its checkpoint for good.
  int progress[2], writerInput[2], writerOutput[2];
  std::vector<std::array<int, 2>> resumes(size_t(o.clients));
  // Close-on-exec, so that no daemon started later holds the writer's input open.
  if (::pipe2(progress, O_CLOEXEC) || ::pipe2(writerInput, O_CLOEXEC) || ::pipe2(writerOutput, O_CLOEXEC))
    return 1;
  for (auto& r : resumes)
    if (::pipe2(r.data(), O_CLOEXEC)) return 1;
  // The pipes' descriptors a child closes once it has its own copies; those
  // up to `kept` are left (a client's 3 and 4 are its copies by then).
  // The list is made before any fork: a child allocates nothing before it
  // closes them.
  std::vector<int> pipeEnds = {progress[0], progress[1], writerInput[0], writerInput[1], writerOutput[0], writerOutput[1]};
  for (const auto& r : resumes) pipeEnds.insert(pipeEnds.end(), {r[0], r[1]});
  const auto closeInChild = [&](int kept) {
    for (int fd : pipeEnds)
      if (fd > kept) ::close(fd);
  };
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::dup2(writerInput[0], 0);
    ::dup2(writerOutput[1], 1);
    closeInChild(1);
    const std::string w = o.world.string(), x = (run / "extra").string();
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--writer"), const_cast<char*>(w.c_str()),
                    const_cast<char*>(x.c_str()), nullptr};
    ::execve("/proc/self/exe", argv, environ);
    ::_exit(127);
  }
  ::close(writerInput[0]);
  ::close(writerOutput[1]);
  FILE* writerAnswers = ::fdopen(writerOutput[0], "r");
  char writing[16] = {};
  if (!writerAnswers || !std::fgets(writing, sizeof writing, writerAnswers))
    return std::fprintf(stderr, "qb_soak: the writer did not start\n"), 1;
  std::vector<pid_t> clients;
  for (int c = 0; c < o.clients; ++c) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Moved above 4 first, so that dup2 onto 3 cannot close the other.
      const int progressEnd = ::fcntl(progress[1], F_DUPFD_CLOEXEC, 10);
      const int resumeEnd = ::fcntl(resumes[size_t(c)][0], F_DUPFD_CLOEXEC, 10);
      if (progressEnd < 0 || resumeEnd < 0 || ::dup2(progressEnd, 3) != 3 || ::dup2(resumeEnd, 4) != 4) ::_exit(126);
      closeInChild(4);  // the writer's answers too (their stream is the parent's)
      const std::string index = std::to_string(c), count = std::to_string(o.questions),
                        kills = std::to_string(o.kills), result = (run / ("client-" + index + ".txt")).string();
      char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--client"), const_cast<char*>(index.c_str()),
                      const_cast<char*>(count.c_str()),    const_cast<char*>(kills.c_str()),
                      const_cast<char*>(expectedFile.c_str()), const_cast<char*>(result.c_str()), nullptr};
      ::execve("/proc/self/exe", argv, environ);
      ::_exit(127);
    }
    clients.push_back(pid);
  }
  ::close(progress[1]);
  for (const auto& r : resumes) ::close(r[0]);

  // Kills qbd once every client has stopped at the next checkpoint, lets
  // them go on, and starts qbd again.
  long done = 0, checkpoints = 0;
  int killed = 0;
  int64_t lastProgress = nowNanoseconds(), down = 0;
  bool stalled = false;
  for (;;) {
    pollfd fd{progress[0], POLLIN, 0};
    if (::poll(&fd, 1, 1000) > 0) {
      char buffer[256];
      const ssize_t n = ::read(progress[0], buffer, sizeof buffer);
      if (n <= 0) break;  // every client is gone
      for (ssize_t i = 0; i < n; ++i) (buffer[i] == 'c' ? checkpoints : done)++;
      lastProgress = nowNanoseconds();
    } else if (nowNanoseconds() - lastProgress > 2 * kStallLimit) {
      stalled = true;
      break;
    }
    if (killed < o.kills && checkpoints >= long(o.clients) * (killed + 1)) {
      qbpeers::signalProcess(qbd, SIGKILL);
      qbpeers::waitFor(qbd);
      const int64_t from = nowNanoseconds();
      ++killed;
      for (const auto& r : resumes)
        if (::write(r[1], "g", 1) != 1) stalled = true;
      qbd = qbpeers::startQuaybellDaemon(o.qbd.string(), (run / ("qbd-" + std::to_string(killed) + ".log")).string(),
                                         false, nullptr);
      down += nowNanoseconds() - from;
      if (qbd < 0) {
        std::fprintf(stderr, "qb_soak: qbd did not start again after kill %d\n", killed);
        stalled = true;
        break;
      }
      ++restarts;
    }
  }
  if (stalled)
    for (pid_t pid : clients) qbpeers::signalProcess(pid, SIGKILL);
  for (const auto& r : resumes) ::close(r[1]);
  int crashed = 0, failedClients = 0;
  for (pid_t pid : clients) {
    const int status = qbpeers::waitFor(pid);
    crashed += status >= 128;
    failedClients += status != 0 && status < 128;
  }
  ::close(writerInput[1]);
  long answered = 0, refused = 0;
  if (!writerAnswers || std::fscanf(writerAnswers, "%ld %ld", &answered, &refused) != 2) answered = refused = -1;
  if (writerAnswers) std::fclose(writerAnswers);
  qbpeers::waitFor(writer);
  if (qbd > 0) {
    qbpeers::signalProcess(qbd, SIGTERM);
    qbpeers::waitFor(qbd);
  }

  // The answers' latencies per question.
  std::vector<int64_t> latency[kKindCount];
  long waited[kKindCount] = {};
  std::vector<std::string> wrongs;
  for (int c = 0; c < o.clients; ++c) {
    std::ifstream in(run / ("client-" + std::to_string(c) + ".txt"));
    for (std::string line; std::getline(in, line);) {
      int kind = -1, w = 0;
      long long ns = 0;
      if (std::sscanf(line.c_str(), "%d %lld %d", &kind, &ns, &w) == 3 && kind >= 0 && kind < kKindCount) {
        latency[kind].push_back(ns);
        waited[kind] += w;
      } else if (wrongs.size() < 10) {
        wrongs.push_back("client " + std::to_string(c) + ": " + line);
      }
    }
  }
  std::printf("| question | answers | p50 | p99 | max | waited for a reconnection |\n|---|---|---|---|---|---|\n");
  long answers = 0;
  for (int k = 0; k < kKindCount; ++k) {
    answers += long(latency[k].size());
    const double max = latency[k].empty() ? 0 : double(*std::max_element(latency[k].begin(), latency[k].end()));
    std::printf("| %s | %zu | %s | %s | %s | %ld |\n", kKinds[k], latency[k].size(), fmt(percentile(latency[k], 0.5)).c_str(),
                fmt(percentile(latency[k], 0.99)).c_str(), fmt(max).c_str(), waited[k]);
  }
  std::printf("\n%d clients × %d questions in a world of %d applications: %ld answers; qbd killed -9 %d times and "
              "started again %d times (%s down in all); the writer's requests: %ld answered, %ld refused by a daemon "
              "being restarted; clients crashed: %d, failed: %d%s\n",
              o.clients, o.questions, world.applications, answers, killed, restarts, fmt(double(down)).c_str(), answered,
              refused, crashed, failedClients, stalled ? "; the run STALLED" : "");
  for (const std::string& w : wrongs) std::printf("%s\n", w.c_str());
  const bool clean = !stalled && crashed == 0 && failedClients == 0 && killed == o.kills &&
                     answers == long(o.clients) * o.questions && answered > 0;
  std::printf("%s\n", clean ? "soak clean" : "soak FAILED");
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--client") == 0)
    return runClient(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
  if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) return runWriter(argv[2], argv[3]);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (a == "--world") o.world = fs::absolute(value);
    else if (a == "--qbd") o.qbd = fs::absolute(value);
    else if (a == "--platform-root") o.platformRoot = fs::absolute(value);
    else if (a == "--clients") o.clients = std::max(1, std::atoi(value));
    else if (a == "--questions") o.questions = std::max(100, std::atoi(value));
    else if (a == "--kills") o.kills = std::max(0, std::atoi(value));
    else return usage();
  }
  if (o.world.empty() || o.qbd.empty() || o.platformRoot.empty()) return usage();
  return soak(o);
}
