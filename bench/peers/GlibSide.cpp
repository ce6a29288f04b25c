// qb_peers_glib: the GLib peer's side of the side-by-side harness. For one
// world (made by qb_world_gen) it compiles the world's shared MIME package
// and desktop-file cache (not timed), then asks the table's questions of
// GLib's content-type and application-information functions in folders of its
// own below the world (run-glib/, the machine's MIME base types its only
// outside data) and prints one line per question (see Samples.h), the same
// questions as Quaybell's side. Built only where GLib's headers are installed.
#include "Processes.h"
#include "WorldModel.h"
#include "WorldWriter.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using qbpeers::figures;
using qbpeers::nowNanoseconds;
using qbpeers::printRow;

using qbpeers::wrong;
using qbpeers::run;

std::string defaultFor(const std::string& mime) {
  GAppInfo* info = g_app_info_get_default_for_type(mime.c_str(), FALSE);
  std::string id = info ? g_app_info_get_id(info) : "(none)";
  if (info) g_object_unref(info);
  return id;
}

// The run's folders: the world's desktop files and MIME package as the
// user's data, a settings folder with a copy of the world's mimeapps.list,
// and the machine's MIME base types as the only system data.
void prepare(const fs::path& world) {
  const fs::path run = world / "run-glib";
  std::error_code ec;
  fs::remove_all(run, ec);
  for (const char* sub : {"config", "sysconfig", "sysdata", "cache", "home", "runtime"}) fs::create_directories(run / sub);
  fs::permissions(run / "runtime", fs::perms::owner_all, ec);
  fs::create_directory_symlink("/usr/share/mime", run / "sysdata" / "mime", ec);
  fs::copy_file(world / "xdg" / "config" / "mimeapps.list", run / "config" / "mimeapps.list", ec);
  setenv("XDG_DATA_HOME", (world / "xdg" / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (run / "sysdata").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (run / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (run / "sysconfig").c_str(), 1);
  setenv("XDG_CACHE_HOME", (run / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (run / "runtime").c_str(), 1);
  setenv("HOME", (run / "home").c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "", 1);
  setenv("GIO_USE_VFS", "local", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// ---- Child roles ------------------------------------------------------------------------

int firstQuery(const char* mime) { return defaultFor(mime) == "(none)" ? 1 : 0; }

int pollDefault(const char* mime, const char* expected) {
  return qbpeers::pollUntil(
      [&] {
        // The file monitors report the changed settings on the main context.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return defaultFor(mime);
      },
      expected);
}

// ---- The questions ---------------------------------------------------------------------

void askTypes(const qbworld::World& world, bool quick) {
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) {
    const int type = qbworld::probeType(world, i);
    names.push_back("document." + qbworld::typeExtension(type));
    gchar* guessed = g_content_type_guess(names.back().c_str(), nullptr, 0, nullptr);
    if (!guessed || qbworld::typeMIME(type) != guessed) wrong(names.back() + " is " + (guessed ? guessed : "(none)"));
    g_free(guessed);
  }
  const int batches = quick ? 3 : 15, perBatch = quick ? 1000 : 100000;
  const int threadBatches = quick ? 3 : 7;
  const auto guesses = [&](int count) {
    for (int i = 0; i < count; ++i) g_free(g_content_type_guess(names[size_t(i) & 63].c_str(), nullptr, 0, nullptr));
  };
  const qbpeers::ThreadFigures threads =
      qbpeers::oneAndManyThreads(threadBatches, quick ? 1000 : 100000, guesses, quick ? 0.01 : 1.0);
  printRow(stdout, "name-type-1", figures(qbpeers::perOperation(batches, perBatch, [&] { guesses(perBatch); })), -1,
           "g_content_type_guess of a file name, 64 names");
  printRow(stdout, "name-type-15", threads.many, -1,
           "wall time per guess over 15 threads, batches of a second or more; " + qbpeers::speedup(threads));
  const std::string text = qbworld::typeMIME(0), data = qbworld::typeMIME(1);
  if (!g_content_type_is_a(text.c_str(), "text/plain") || g_content_type_is_a(data.c_str(), "text/plain"))
    wrong("g_content_type_is_a of the world's types and text/plain");
  int yes = 0;
  printRow(stdout, "is-a", figures(qbpeers::perOperation(batches, perBatch, [&] {
             for (int i = 0; i < perBatch; ++i) yes += g_content_type_is_a((i & 1 ? text : data).c_str(), "text/plain");
           })),
           -1, "g_content_type_is_a, a world type against text/plain");
}

// How many calls of `call` make a batch of about 50 ms (GLib's answers take
// milliseconds in the large worlds), at least one and at most `most`.
template <typename Call>
int batchFor(Call&& call, int most) {
  const int64_t start = nowNanoseconds();
  call();
  const int64_t once = std::max<int64_t>(1, nowNanoseconds() - start);
  return int(std::clamp<int64_t>(50'000'000 / once, 1, most));
}

void askHandlers(const qbworld::World& world, bool quick) {
  const qbworld::Default& d = world.defaults.front();
  const std::string mime = qbworld::typeMIME(d.type);
  if (defaultFor(mime) != qbworld::desktopId(d.application)) wrong("the default of " + mime + " is " + defaultFor(mime));
  const int batches = quick ? 3 : 15, perBatch = quick ? 100 : batchFor([&] { (void)defaultFor(mime); }, 5000);
  printRow(stdout, "default-handler", figures(qbpeers::perOperation(batches, perBatch, [&] {
             for (int i = 0; i < perBatch; ++i) (void)defaultFor(mime);
           })),
           -1, "g_app_info_get_default_for_type");
  GList* all = g_app_info_get_all_for_type(mime.c_str());
  const unsigned count = g_list_length(all);
  g_list_free_full(all, g_object_unref);
  const int listBatch =
      quick ? 10 : batchFor([&] { g_list_free_full(g_app_info_get_all_for_type(mime.c_str()), g_object_unref); }, 200);
  printRow(stdout, "all-handlers", figures(qbpeers::perOperation(batches, listBatch, [&] {
             for (int i = 0; i < listBatch; ++i) g_list_free_full(g_app_info_get_all_for_type(mime.c_str()), g_object_unref);
           })),
           -1, "g_app_info_get_all_for_type, " + std::to_string(count) + " handlers");
}

// A program that links the library and does next to nothing (`gio
// --version`) over the empty `true` program.
void askEmptyProgram(bool quick) {
  int failed = 0;
  std::string note;
  const qbpeers::Figures f =
      qbpeers::wholeProcessOver({"gio", "--version"}, {"true"}, quick ? 3 : 21, failed, note, "gio --version", "true");
  if (failed) wrong("gio --version failed");
  printRow(stdout, "empty-program", f, -1, note);
}

// GLib's registry has no daemon to ask: the round trip beside ours is one
// byte over a socket pair between two processes, the floor of any request.
void askRoundTrip(bool quick) {
  const int batches = quick ? 3 : 15, perBatch = quick ? 200 : 4000;
  std::vector<double> cpu;
  const qbpeers::RoundTripConditions c = qbpeers::roundTripConditions(0, [&] {
    double used = 0;
    const qbpeers::Figures f = qbpeers::socketPairRoundTrips(batches, perBatch, used);
    cpu.push_back(used);
    return f;
  });
  printRow(stdout, "round-trip", c.idle, -1, "no daemon: one byte over a socket pair between two processes");
  printRow(stdout, "round-trip-loaded", c.loaded, -1, "the socket pair with two spinning threads per core besides");
  printRow(stdout, "round-trip-one-cpu", c.oneCPU, -1, "the socket pair with both processes on one CPU");
  printRow(stdout, "round-trip-cpu", qbpeers::Figures{cpu[0], cpu[0], cpu[0]}, -1,
           "CPU time of both processes per socket-pair round trip, idle");
}

void askFirstQuery(const qbworld::World& world, bool quick) {
  int failed = 0;
  std::string note;
  const std::string mime = qbworld::typeMIME(world.defaults.front().type);
  const qbpeers::Figures f = qbpeers::firstQueryFigures(mime, quick ? 3 : 21, failed, note);
  if (failed) wrong("the fresh process's first query failed");
  printRow(stdout, "first-query", f, -1, note);
  const qbpeers::Figures inside = qbpeers::firstQueryInsideFigures(mime, quick ? 3 : 21, failed);
  if (failed) wrong("the fresh process's first query failed");
  printRow(stdout, "first-query-inside", inside, -1, "from the first call to its answer, inside a fresh process");
}

// One more desktop file with a MIME type of its own: the desktop-file cache
// and the MIME database brought up to date, as an installer does.
void askRegistration(const fs::path& world, const qbworld::World& model, bool quick) {
  const fs::path apps = world / "xdg" / "data" / "applications", mime = world / "xdg" / "data" / "mime";
  std::vector<double> samples;
  const int times = quick ? 2 : 5;
  for (int t = 0; t < times; ++t) {
    // The same application as Quaybell's side registers.
    const qbworld::Application app = qbworld::extraApplication(model, t);
    const std::string type = qbworld::ownTypeMIME(app.index);
    std::ofstream(apps / qbworld::desktopId(app.index))
        << "[Desktop Entry]\nType=Application\nName=" << qbworld::appName(app.index) << "\nExec=/bin/true %U\nMimeType="
        << qbworld::typeMIME(app.claims.front().type) << ";" << type << ";\n";
    std::ofstream(mime / "packages" / ("qbworld-extra" + std::to_string(t) + ".xml"))
        << "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">"
           "<mime-type type=\"" << type << "\"><glob pattern=\"*." << qbworld::ownTypeExtension(app.index)
        << "\"/></mime-type></mime-info>\n";
    const int64_t start = nowNanoseconds();
    const int desktop = run({"update-desktop-database", apps.string()});
    const int types = run({"update-mime-database", mime.string()});
    samples.push_back(double(nowNanoseconds() - start));
    if (desktop || types) wrong("update-desktop-database or update-mime-database failed");
  }
  for (int t = 0; t < times; ++t) {
    fs::remove(apps / qbworld::desktopId(qbworld::extraApplication(model, t).index));
    fs::remove(mime / "packages" / ("qbworld-extra" + std::to_string(t) + ".xml"));
  }
  run({"update-desktop-database", apps.string()});
  run({"update-mime-database", mime.string()});
  printRow(stdout, "register-one", figures(samples), -1, "update-desktop-database + update-mime-database");
}

void askSetDefault(const qbworld::World& world, bool quick) {
  const qbworld::Default& d = world.defaults[1 % world.defaults.size()];
  const std::string mime = qbworld::typeMIME(d.type);
  // The default's own application and another that claims the type, in turn.
  const std::vector<std::string> choices{qbworld::desktopId(d.application), qbworld::desktopId(qbworld::otherClaimant(world, d))};
  std::vector<double> set, seen;
  for (int t = 0; t < (quick ? 3 : 21); ++t) {
    const std::string& choice = choices[size_t(t + 1) % choices.size()];
    GDesktopAppInfo* info = g_desktop_app_info_new(choice.c_str());
    if (!info) return wrong("no desktop file " + choice);
    // A polling process that already asked once.
    qbpeers::Poller poller(mime, choice);
    if (!poller.ready()) wrong("the polling process did not start");
    const int64_t start = nowNanoseconds();
    if (!poller.go()) wrong("the polling process is gone");
    GError* error = nullptr;
    const gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), &error);
    set.push_back(double(nowNanoseconds() - start));
    if (!ok) wrong(std::string("g_app_info_set_as_default_for_type: ") + (error ? error->message : "failed"));
    g_clear_error(&error);
    if (const int64_t at = poller.seen(); at > 0) seen.push_back(double(at - start));
    else wrong("another process never saw the new default " + choice);
    g_object_unref(info);
  }
  printRow(stdout, "set-default", figures(set), -1, "g_app_info_set_as_default_for_type (mimeapps.list rewritten)");
  printRow(stdout, "default-seen", figures(seen), -1, "a polling GLib process, its file monitors dispatched");
}

// A document of the world's most claimed type opened with `tool`, until its
// default application (a script writing its arguments) has it.
void askOpen(const fs::path& world, const qbworld::World& model, const std::vector<std::string>& tool,
             const std::string& question, const std::string& label, bool quick) {
  const qbworld::Default& d = model.defaults.front();
  const fs::path document = world / "run-glib" / ("document." + qbworld::typeExtension(d.type));
  const fs::path opened = world / "run-glib" / "opened.txt";
  std::ofstream(document) << "a document\n";
  setenv("QBWORLD_OPENED", opened.c_str(), 1);
  std::vector<double> samples;
  for (int t = 0; t < (quick ? 2 : 11); ++t) {
    fs::remove(opened);
    std::vector<std::string> args = tool;
    args.push_back(document.string());
    const int64_t start = nowNanoseconds();
    const int rc = run(args);
    bool arrived = false;
    for (int i = 0; i < 50000 && !(arrived = fs::exists(opened) && fs::file_size(opened) > 0); ++i) ::usleep(100);
    if (rc != 0 || !arrived) {
      printRow(stdout, question, {}, -1, "not measured: " + label + " exited with " + std::to_string(rc) +
                                          (arrived ? std::string() : ", the application never had the document"));
      return;
    }
    samples.push_back(double(nowNanoseconds() - start));
  }
  printRow(stdout, question, figures(samples), -1, label + " until the application has the document");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--empty") == 0) return 0;
  if (argc == 3 && std::strcmp(argv[1], "--first-query") == 0) return firstQuery(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--first-query-inside") == 0)
    return qbpeers::timeInside([&] { return firstQuery(argv[2]) == 0; });
  if (argc == 4 && std::strcmp(argv[1], "--poll") == 0) return pollDefault(argv[2], argv[3]);
  fs::path world;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else if (i + 1 < argc && std::strcmp(argv[i], "--world") == 0) world = fs::absolute(argv[++i]);
    else {
      std::fprintf(stderr, "usage: qb_peers_glib --world <folder> [--quick]\n");
      return 2;
    }
  }
  qbworld::World model;
  std::string error;
  if (world.empty() || !qbworld::readWorld(world, model, error)) {
    std::fprintf(stderr, "qb_peers_glib: %s\n", world.empty() ? "no world given" : error.c_str());
    return 2;
  }
  prepare(world);
  if (run({"update-mime-database", (world / "xdg" / "data" / "mime").string()}) ||
      run({"update-desktop-database", (world / "xdg" / "data" / "applications").string()})) {
    std::fprintf(stderr, "qb_peers_glib: update-mime-database or update-desktop-database failed\n");
    return 2;
  }
  printRow(stdout, "seed", {}, -1, "no equivalent: the desktop files are read where they lie");
  askTypes(model, quick);
  askHandlers(model, quick);
  askEmptyProgram(quick);
  askFirstQuery(model, quick);
  askRoundTrip(quick);
  askRegistration(world, model, quick);
  askSetDefault(model, quick);
  askOpen(world, model, {"gio", "open"}, "open", "gio open", quick);
  // Without a display variable xdg-open hands the document to a text-mode
  // browser; with one (none is used) it looks the document's type up with
  // xdg-mime, which outside a desktop environment types it by its content.
  askOpen(world, model, {"env", "DISPLAY=:0", "xdg-open"}, "open-xdg", "xdg-open", quick);
  return qbpeers::wrongAnswers() ? 1 : 0;
}
