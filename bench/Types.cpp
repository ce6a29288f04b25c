// Type benchmarks over the built-in types and 200, 2,000 or 10,000
// applications that each declare two types of their own: an extension to its
// active identifier (one thread and 15), a MIME type to its active
// identifier, an identifier to its active unit,
// conformance of two units, making a dynamic identifier, and the type of a
// node whose facts it has cached; then the public calls as a client makes
// them on the served store (an extension's preferred identifier, one thread
// and 15, and the conformance of two identifiers). The store and
// its caches are warm, as in a client that has answered before; each reports
// the allocations it made per iteration, which must be 0 but for the
// dynamic identifier, whose answer is a new string. The last is a fresh
// client's first type query: it maps the store from the read service (served
// in this process), binds its schema and answers with empty caches.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "AllocationCounting.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "Source/types/TypeTestSupport.h"
#include "filesystem/FSNode.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "database/QBDReadService.h"
#include "database/QBDatabaseContext.h"
#include "types/JWTypeEvaluator.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// The built-in types and n applications, each declaring a document type
// with an extension of its own and one that several applications share.
struct World {
  typestest::TypeDatabase db;
  kr::Ref<KRStringRef> builtInExtension = kr::makeString("jpg");
  kr::Ref<KRStringRef> ownExtension;
  kr::Ref<KRStringRef> identifier = kr::makeString("public.jpeg");
  JWTypeID jpeg = 0, image = 0, data = 0, text = 0;
  explicit World(int applications) {
    (void)db.loadPellmark();
    for (int i = 0; i < applications; ++i) {
      const QBBundleID app = db.addBundle(kQBBundleClassApplication, "org.sample.app" + std::to_string(i));
      const std::string own = "org.sample.app" + std::to_string(i) + ".doc";
      (void)db.declare(typestest::declaration(own, {"public.data", "public.content"},
                                              {typestest::extensions({"ext" + std::to_string(i)})})
                           .get(),
                       kJWTypeFlagExported | kJWTypeFlagTrusted, app);
      (void)db.declare(typestest::declaration("org.sample.shared" + std::to_string(i % 50), {"public.text"},
                                              {typestest::extensions({"shr" + std::to_string(i % 50)})})
                           .get(),
                       0, app);
    }
    ownExtension = kr::makeString("ext" + std::to_string(applications / 2));
    jpeg = db.active("public.jpeg");
    image = db.active("public.image");
    data = db.active("public.data");
    text = db.active("public.plain-text");
    if (!jpeg || !image || !data || !text) {
      std::fprintf(stderr, "bench Types: the built-in types are missing\n");
      std::abort();
    }
  }
};

// The program's own folder for the service socket, notifications and the
// evaluated file, set before anything reads the environment and removed at
// exit.
struct Places {
  std::filesystem::path dir;
  Places() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbtypesbench.XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::fprintf(stderr, "bench Types: no folder of its own\n");
      std::abort();
    }
    dir = pattern;
    std::filesystem::create_directories(dir / "notify");
    setenv("QBD_SERVICE_BASE", dir.c_str(), 1);
    setenv("QB_NOTIFY_DIR", (dir / "notify").c_str(), 1);
  }
  ~Places() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};
const std::filesystem::path& places() {
  static const Places made;
  return made.dir;
}

World& world(int applications) {
  places();
  static std::mutex lock;
  static std::map<int, std::unique_ptr<World>> worlds;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<World>& w = worlds[applications];
  if (!w) w = std::make_unique<World>(applications);
  return *w;
}

void applications(benchmark::internal::Benchmark* b) { b->ArgName("apps")->Arg(200)->Arg(2000)->Arg(10000); }

// An extension to its active identifier: a built-in one and one that a
// single application declares.
void BM_ExtensionToIdentifier(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  KRStringRef extension = state.range(1) ? w.ownExtension.get() : w.builtInExtension.get();
  if (!_JWTypeGetActiveIdentifierForTag(w.db.get(), KRSTR("public.filename-extension"), extension, 0, nullptr))
    state.SkipWithError("the extension has no type");
  benchalloc::measure(state, [&] {
    JWTypeID unit = 0;
    benchmark::DoNotOptimize(
        _JWTypeGetActiveIdentifierForTag(w.db.get(), KRSTR("public.filename-extension"), extension, 0, &unit));
    benchmark::DoNotOptimize(unit);
  });
}
BENCHMARK(BM_ExtensionToIdentifier)
    ->ArgNames({"apps", "own"})
    ->ArgsProduct({{200, 2000, 10000}, {0, 1}})
    ->Threads(1)
    ->Threads(15)
    ->UseRealTime();

// A MIME type to its active identifier, in the letter case the database
// keeps and in another (folded on the stack).
void BM_MIMETypeToIdentifier(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  KRStringRef mimeType = state.range(1) ? KRSTR("Image/JPEG") : KRSTR("image/jpeg");
  if (!_JWTypeGetActiveIdentifierForTag(w.db.get(), KRSTR("public.mime-type"), mimeType, 0, nullptr))
    state.SkipWithError("the MIME type has no type");
  benchalloc::measure(state, [&] {
    JWTypeID unit = 0;
    benchmark::DoNotOptimize(_JWTypeGetActiveIdentifierForTag(w.db.get(), KRSTR("public.mime-type"), mimeType, 0, &unit));
    benchmark::DoNotOptimize(unit);
  });
}
BENCHMARK(BM_MIMETypeToIdentifier)->ArgNames({"apps", "mixed-case"})->ArgsProduct({{200, 2000, 10000}, {0, 1}});

void BM_IdentifierToActiveUnit(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  benchalloc::measure(state, [&] {
    JWTypeID unit = 0;
    benchmark::DoNotOptimize(_JWGetActiveTypeForKRStringIdentifier(w.db.get(), w.identifier.get(), &unit));
    benchmark::DoNotOptimize(unit);
  });
}
BENCHMARK(BM_IdentifierToActiveUnit)->Apply(applications);

// Conformance: a near ancestor, a far one and a unit it does not conform to.
void BM_Conformance(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  const JWTypeID targets[] = {w.image, w.data, w.text};
  const JWTypeID target = targets[state.range(1)];
  benchalloc::measure(state, [&] { benchmark::DoNotOptimize(_JWTypeConformsTo(w.db.get(), w.jpeg, target)); });
}
BENCHMARK(BM_Conformance)->ArgNames({"apps", "target"})->ArgsProduct({{200, 2000, 10000}, {0, 1, 2}});

void BM_DynamicIdentifierForExtension(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  QBContext context{kr::Ref<_QBDatabase>(w.db.get())};
  kr::Ref<KRStringRef> extension = kr::makeString("undeclared-ext");
  benchalloc::measure(state, [&] {
    kr::Ref<KRStringRef> identifier = kr::adopt(_JWTypeCreateDynamicIdentifierForTag(
        &context, KRSTR("public.filename-extension"), extension.get(), KRSTR("public.data")));
    benchmark::DoNotOptimize(identifier.get());
  });
}
BENCHMARK(BM_DynamicIdentifierForExtension)->Apply(applications);

// The type of a regular file by its extension, the node's facts read once
// before (a node that evaluators ask again and again).
void BM_TypeEvaluatorOnCachedNodeFacts(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  static const std::string path = [] {
    const std::string file = (places() / "photo.jpg").string();
    std::ofstream(file) << "x";
    return file;
  }();
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, &error);
  QBContext context{kr::Ref<_QBDatabase>(w.db.get())};
  Quaybell::TypeEvaluator evaluator(*node);
  if (!evaluator.evaluateType(&context, nullptr)) state.SkipWithError("no type");
  benchalloc::measure(state, [&] {
    std::optional<Quaybell::TypeEvaluator::Result> result = evaluator.evaluateType(&context, nullptr);
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_TypeEvaluatorOnCachedNodeFacts)->Apply(applications);

// One read service for the program, serving the store of the world given
// last, as the daemon serves a client: the public calls below map it as a
// client does.
void serve(World& w) {
  static std::atomic<World*> served{nullptr};
  served.store(&w);
  static const std::shared_ptr<Quaybell::MapDB::ReadService> service = [] {
    static kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(
        nullptr, kr::makeString((places() / "types.vxstore").string()).get(), kKRURLPOSIXPathStyle, false));
    Quaybell::MapDB::ReadService::Source source;
    source.status = [] { return 0u; };
    source.store = [] { return Quaybell::MapDB::serveStore(served.load()->db.store(), url.get()); };
    kr::Ref<KRStringRef> name = _QBDefaults::sharedInstance()->serviceNameForConnectionType(kQBConnectionTypeMapDB);
    return Quaybell::MapDB::ReadService::start(std::string(kr::utf8(name.get())), source);
  }();
}

QBSessionKey servedKey() { return _QBDServiceDomain::defaultServiceDomain()->resolvedSessionKey(); }

// Serves the world and drops the client's mapping of another one, once for
// all the threads of a benchmark.
void clientOf(World& w) {
  static std::mutex lock;
  static World* current = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (current == &w) return;
  serve(w);
  _QBReleaseLocalDatabaseEvenIfForced(servedKey());
  current = &w;
}

// A fresh client's first query: the mapping of the store through the read
// service, the schema bound anew, then an extension looked up with empty
// caches and its identifier made.
void BM_FreshClientFirstTypeQuery(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  clientOf(w);
  const QBSessionKey key = servedKey();
  for (auto _ : state) {
    _QBReleaseLocalDatabaseEvenIfForced(key);
    kr::Ref<KRStringRef> identifier =
        kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, w.ownExtension.get(), nullptr));
    if (!identifier || kr::utf8(identifier.get()).find(".doc") == std::string_view::npos)
      state.SkipWithError("the client found no type");
    benchmark::DoNotOptimize(identifier.get());
  }
  _QBReleaseLocalDatabaseEvenIfForced(key);
}
BENCHMARK(BM_FreshClientFirstTypeQuery)->Apply(applications)->Unit(benchmark::kMicrosecond);

// The public calls as a client makes them, the served store mapped once
// before: an extension's preferred identifier (a built-in extension and one
// an application declares; the answer is the only allocation allowed), and
// the conformance of two identifiers (a near ancestor, a far one and one it
// does not conform to).
void BM_PublicPreferredIdentifierForExtension(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  clientOf(w);
  KRStringRef extension = state.range(1) ? w.ownExtension.get() : w.builtInExtension.get();
  KRStringRef first = JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, extension, nullptr);
  if (!first || JWTypeIsDynamic(first)) state.SkipWithError("the extension has no declared type");
  if (first) KRRelease(first);
  benchalloc::measure(state, [&] {
    KRStringRef identifier = JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, extension, nullptr);
    benchmark::DoNotOptimize(identifier);
    if (identifier) KRRelease(identifier);
  });
}
BENCHMARK(BM_PublicPreferredIdentifierForExtension)
    ->ArgNames({"apps", "own"})
    ->ArgsProduct({{200, 2000, 10000}, {0, 1}})
    ->Threads(1)
    ->Threads(15)
    ->UseRealTime();

void BM_PublicConformsTo(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  clientOf(w);
  static const char* const targets[] = {"public.image", "public.data", "public.plain-text"};
  kr::Ref<KRStringRef> target = kr::makeString(targets[state.range(1)]);
  const bool expected = state.range(1) != 2;
  if (bool(JWTypeConformsTo(w.identifier.get(), target.get())) != expected)
    state.SkipWithError("the conformance answer is wrong");
  benchalloc::measure(state, [&] { benchmark::DoNotOptimize(JWTypeConformsTo(w.identifier.get(), target.get())); });
}
BENCHMARK(BM_PublicConformsTo)->ArgNames({"apps", "target"})->ArgsProduct({{200, 2000, 10000}, {0, 1, 2}});

}  // namespace
