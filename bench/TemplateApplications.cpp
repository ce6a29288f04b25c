// Template applications: the signature check before a launch of a finalized
// template (target ≤ 200 µs, inside the launch's 1 ms), finalize (≤ 5 ms) and
// the proxy's walk of 32 arguments (≤ 5 µs). The check and finalize read and
// write real files in a scratch root, as a launch does.
//
// Through qbagent (signed as the UI agent, with the application-bundle
// authority): a create (≤ 1 ms) and a list of 100 records (≤ 5 ms), each
// timed inside a client that is this program signed with the creation and
// override entitlements (a process must hold them itself), driven over pipes.
#include "Platform/TestSupport.h"
#include "TemplateApplications/QBTemplateApplicationSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef QB_QBAGENT_PROGRAM
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Quaybell/TemplateApplications/QBTemplateApplicationActions.h"
#include "Quaybell/TemplateApplications/QBTemplateApplicationClient.h"
#include "Source/session/AgentProcess.h"
#include "Support/SpawnSelf.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace Quaybell::TemplateApps;

namespace {

// The scratch root that the benchmarks touching real templates work in. Member order matters:
// `dir` must exist before `root` takes its path, and since members go in reverse, both environment
// overrides are gone before the folder is. The authority hook is state of the whole process, so it
// is set in the constructor and emptied in the destructor.
struct Scratch {
  testsupport::TempDir dir;
  testsupport::ScopedEnv root{"QB_ROOT", dir.path().c_str()};
  testsupport::ScopedEnv home{"HOME", "/home"};
  Scratch() {
    fs::create_directories(dir.path() / "home");
    setAppBundleAuthorityForTesting([] { return true; });
  }
  ~Scratch() {
    // Runs before `dir` is destroyed, so that entries left without owner permissions don't stand
    // in the way of its removal. A directory is changed before the iterator steps into it.
    // Symlinks are skipped because chmod follows them and would change their target, which may lie
    // outside the root.
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
    setAppBundleAuthorityForTesting({});
  }
  // Makes the template object and writes it to disk under the scratch root, without finalizing it.
  // Null means that either step failed, so callers test the result before use.
  kr::Ref<_QBTemplateApplication> created(const std::string& name) {
    auto url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, makeString((dir.path() / name).string()).get(),
                                                       kKRURLPOSIXPathStyle, true));
    kr::Ref<_QBTemplateApplication> app = _QBTemplateApplication::newWithURL(
        url, KRSTR("Note"), KRSTR("com.example.tpl"), KRSTR("com.example.proxy"), nullptr, nullptr, nullptr, nullptr,
        nullptr);
    if (!app || !app->create(nullptr, nullptr)) return nullptr;
    return app;
  }
};

void BM_CheckBeforeLaunchOfFinalizedTemplate(benchmark::State& state) {
  Scratch scratch;
  kr::Ref<_QBTemplateApplication> app = scratch.created("Note.app");
  if (!app || !app->finalize(nullptr, nullptr)) {
    state.SkipWithError("the template could not be finalized");
    return;
  }
  auto parameters = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                        &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRURLRef> url = app->url();
  for (auto _ : state) {
    // Reset on each pass; a refusal hands back an error that this loop owns and releases before it
    // gives up.
    KRErrorRef error = nullptr;
    if (!_QBTemplateApplicationCheckSignatureBeforeLaunch(url, parameters, &error)) {
      KRRelease(error);
      state.SkipWithError("the check refused a finalized template");
      return;
    }
  }
}
BENCHMARK(BM_CheckBeforeLaunchOfFinalizedTemplate)->Unit(benchmark::kMicrosecond);

void BM_Finalize(benchmark::State& state) {
  Scratch scratch;
  kr::Ref<_QBTemplateApplication> app = scratch.created("Note.app");
  if (!app) {
    state.SkipWithError("the template could not be created");
    return;
  }
  // The same template is finalized on each pass, so every pass after the first measures finalizing
  // one that has already been finalized.
  for (auto _ : state) {
    if (!app->finalize(nullptr, nullptr)) {
      state.SkipWithError("finalize failed");
      return;
    }
  }
}
BENCHMARK(BM_Finalize)->Unit(benchmark::kMillisecond);

void BM_ProxyWalkOf32Arguments(benchmark::State& state) {
  // Five entries stand here and the loop below adds "--argument-5" to "--argument-32", 28 more.
  // That makes 33: the program name and the 32 arguments being measured.
  std::vector<std::string> storage = {"proxy", "--bundlepath", "/Users/u/Applications/Note.app", "--bundleidentifier",
                                      "com.example.tpl.0F4C5B0E-7E60-4C55-9C3A-2D5B8E9A1C11"};
  while (storage.size() < 33) storage.push_back("--argument-" + std::to_string(storage.size()));
  std::vector<const char*> argv;
  // The pointers are taken only once `storage` has stopped growing; a later push_back could move
  // the strings and leave them dangling.
  for (const std::string& s : storage) argv.push_back(s.c_str());
  for (auto _ : state) {
    ProxyArguments parsed = parseProxyArguments(int(argv.size()), argv.data(), {});
    benchmark::DoNotOptimize(parsed.arguments.get());
  }
}
BENCHMARK(BM_ProxyWalkOf32Arguments)->Unit(benchmark::kMicrosecond);

#ifdef QB_QBAGENT_PROGRAM
// The client: "create <folder> <index>" creates <folder>/T<index>.app and
// answers the nanoseconds it took; "list" lists and answers the nanoseconds
// and how many records came. Runs before main when asked to.
int64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Without the variable this yields false and the program goes on to main as the benchmark. With
// it, the process serves commands until its standard input ends and then exits from within this
// initializer, so main and the benchmarks don't run in the client.
const bool gClient = [] {
  if (!std::getenv("QB_BENCH_TEMPLATE_CLIENT")) return false;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command, folder, index;
    // Words are split at whitespace, so a folder path must contain none. "create /tmp/x/created 7"
    // makes /tmp/x/created/T7.app; for "list" the last two words stay empty.
    words >> command >> folder >> index;
    // Started after the command is read and parsed, so waiting on the pipe is not part of the
    // answer.
    const auto start = std::chrono::steady_clock::now();
    if (command == "create") {
      auto url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, makeString(folder + "/T" + index + ".app").get(),
                                                         kKRURLPOSIXPathStyle, true));
      KRErrorRef error = nullptr;
      const bool ok = _QBTemplateApplicationCreate(url, KRSTR("T"), KRSTR("com.example.tpl"), KRSTR("com.example.proxy"),
                                                   nullptr, nullptr, nullptr, &error);
      // Takes over the error so that it is released at the end of the block. The answer below is
      // capped at -1: a code of -54 stays -54, while 5, 0 or a missing error gives -1. A caller
      // can thus take any value of 0 or less as a failure.
      auto failure = kr::Ref<const RZError>::adopt(error);
      // A failure answers its status (negative).
      std::cout << (ok ? nanosecondsSince(start) : std::min<int64_t>(failure ? failure->code() : -1, -1)) << std::endl;
    } else if (command == "list") {
      kr::Ref<RZDWQConnection> connection = templateApplicationDWQManagerConnection(nullptr);
      size_t replies = 0;
      if (connection)
        connection->synchronousRemoteObjectProxyWithErrorHandler([](const RZError*) {})
            ->call(kQBTemplateListSelector, {nullptr}, [&](RZDWQArguments) { ++replies; });
      // The flush by endl is needed, as the parent blocks until it has this line and sends nothing
      // more before that. With no connection the count is 0.
      std::cout << nanosecondsSince(start) << " " << replies << std::endl;
    }
  }
  std::_Exit(0);
}();

// qbagent and the signed client, on a service base and root of their own.
struct AgentAndClient {
  Scratch scratch;
  testsupport::TempDir base;
  testsupport::ScopedEnv baseEnv{"QBD_SERVICE_BASE", base.path().c_str()};
  signtest::TestTrustStore trust;
  std::unique_ptr<sessiontest::AgentProcess> agent;
  qbtest::SpawnedSelf client;
  FILE* replies = nullptr;

  AgentAndClient() {
    // Scratch's constructor has just installed a hook that grants the authority in this process.
    // It is emptied here, since in these benchmarks the agent carries the authority as an
    // entitlement in its signature.
    setAppBundleAuthorityForTesting({});
    const fs::path bundle =
        signtest::makeBundle(trust.dir.path(), "QBAgent", "com.orvane.stratabase.uiagent", QB_QBAGENT_PROGRAM);
    if (signtest::sign(bundle, trust.trusted.privateKeyPEM, "ABCDE12345",
                       signtest::entitlements({{"com.orvane.private.isvxuia", kKRBooleanTrue},
                                               {"com.orvane.private.security.appbundle-authority", kKRBooleanTrue}})) != 0)
      return;
    agent = std::make_unique<sessiontest::AgentProcess>(base.path(), std::string(),
                                                        signtest::bundleExecutable(bundle).string());
    const fs::path program = signtest::signedCopyOfThisProgram(
        trust, "Client", "com.example.Client",
        signtest::entitlements({{"com.orvane.private.quaybell.templateapp.creation", kKRBooleanTrue},
                                {"com.orvane.private.quaybell.templateapp.override", kKRBooleanTrue}}));
    // Returning early here, or above when signing fails, leaves `replies` null, which ready()
    // reports as false.
    if (program.empty()) return;
    client = qbtest::spawnSelf({"QB_BENCH_TEMPLATE_CLIENT=1"}, program.string());
    replies = fdopen(client.output, "r");
  }
  ~AgentAndClient() {
    // Order matters: closing the input ends the client's read loop, which makes it exit, and only
    // then can waitpid return. Closing `replies` also closes the descriptor it was opened on.
    if (client.pid > 0) {
      ::close(client.input);
      if (replies) std::fclose(replies);
      ::waitpid(client.pid, nullptr, 0);
    }
  }
  bool ready() const { return agent && replies; }
  // The client's answer to one command.
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    // A short write gives an empty answer, which atoll turns into 0 and the callers treat as a
    // failure.
    if (::write(client.input, line.data(), line.size()) != ssize_t(line.size())) return {};
    char buffer[128];
    return std::fgets(buffer, sizeof buffer, replies) ? std::string(buffer) : std::string();
  }
};

void BM_CreateThroughQbagent(benchmark::State& state) {
  AgentAndClient world;
  if (!world.ready()) return state.SkipWithError("qbagent or the client could not be started");
  const std::string folder = (world.scratch.dir.path() / "created").string();
  fs::create_directories(folder);
  // One untimed create comes first, so start-up costs stay out of the figures. Its name,
  // Twarm.app, can't clash with the numbered ones.
  if (const std::string first = world.ask("create " + folder + " warm"); std::atoll(first.c_str()) <= 0)
    return state.SkipWithError(("the first create failed: " + first).c_str());
  int64_t index = 0;
  for (auto _ : state) {
    // The index gives each create a path of its own. The time reported is the one the client
    // measured, converted from nanoseconds to seconds, so the pipe round trip is left out.
    const int64_t ns = std::atoll(world.ask("create " + folder + " " + std::to_string(index++)).c_str());
    if (ns <= 0) return state.SkipWithError("a create failed");
    state.SetIterationTime(double(ns) / 1e9);
  }
}
BENCHMARK(BM_CreateThroughQbagent)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ListOf100RecordsThroughQbagent(benchmark::State& state) {
  AgentAndClient world;
  if (!world.ready()) return state.SkipWithError("qbagent or the client could not be started");
  // A hundred records, written as finalize writes them (with a hash).
  for (int i = 0; i < 100; ++i) {
    kr::Ref<_QBTemplateApplication> app = world.scratch.created("R" + std::to_string(i) + ".app");
    // Only the first byte varies, from 0 to 99, which is enough to give each record a different
    // hash.
    const uint8_t hash[32] = {uint8_t(i)};
    auto data = kr::adopt(KRDataCreate(nullptr, hash, sizeof hash));
    if (!app || !app->writeToDataVault(app->infoForDataVault(data), nullptr))
      return state.SkipWithError("a record could not be written");
  }
  for (auto _ : state) {
    std::istringstream answer(world.ask("list"));
    int64_t ns = 0;
    size_t replies = 0;
    answer >> ns >> replies;
    // One reply for each of the 100 records and a last one that marks the end. An empty answer
    // leaves the count at 0 and is refused here too.
    if (replies != 101) return state.SkipWithError("the list did not bring the hundred records and its end");
    state.SetIterationTime(double(ns) / 1e9);
  }
}
BENCHMARK(BM_ListOf100RecordsThroughQbagent)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
