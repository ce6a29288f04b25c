// Trusted signatures. Targets: a bundle's signature computed ≤ 300 µs the
// first time, ≤ 1 µs when it is kept; a known-trusted look-up in the
// database ≤ 30 µs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/security/QBTrustedSignature.h"
#include "Security/SigningKeys.h"
#include "Security/WyrCodeSigner.h"

namespace fs = std::filesystem;

namespace {

// A platform root on disk with a trust store and one signed bundle, for the
// whole program.
struct Root {
  // Builds everything in dependency order: the root folder, the trust store with the public key,
  // the user's Library, then the bundle, which is signed with the matching private key.
  Root() {
    std::string pattern = (fs::current_path() / "qbbench-trust.XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
    setenv("QB_ROOT", path.c_str(), 1);
    const fs::path store = fs::path(path) / "store";
    // The modes are set explicitly here and for the key file, because those given at creation
    // depend on the process's umask.
    fs::create_directories(store);
    ::chmod(store.c_str(), 0755);
    sec::KeyPair key = *sec::generateKeyPair(sec::SigningAlgorithm::ed25519);
    // The temporary stream is closed at the end of this statement, so the whole key is on disk
    // before the mode is set and the store is named in QB_TRUST_STORE.
    std::ofstream(store / "bench.pem") << key.publicKeyPEM;
    ::chmod((store / "bench.pem").c_str(), 0644);
    setenv("QB_TRUST_STORE", store.c_str(), 1);
    const std::vector<std::string> libraries =
        kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true);
    fs::create_directories(libraries.front() + "/Preferences");

    bundle = fs::path(path) / "Users" / "Tool.app";
    fs::create_directories(bundle / "Contents" / "HaldenOS");
    // A real system executable, so there is genuine code to sign. Its new name, Tool, must match
    // KRBundleExecutable in the Info.plist written next.
    fs::copy_file("/bin/sleep", bundle / "Contents" / "HaldenOS" / "Tool");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>KRBundleIdentifier</key><string>com.example.tool</string>"
           "<key>KRBundleExecutable</key><string>Tool</string></dict></plist>\n";
    sec::SigningRequest request;
    request.privateKeyPEM = key.privateKeyPEM;
    // Signing comes last, once the executable and Info.plist are in place; a later change to
    // either would no longer match the signature.
    if (sec::signCode(bundle.string(), request) != 0) std::abort();
    url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(bundle.string()).get(),
                                                  kKRURLPOSIXPathStyle, true));
  }
  ~Root() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
  fs::path bundle;
  kr::Ref<KRURLRef> url;
};

Root& root() {
  // Built at the first call and destroyed at normal program exit, when the destructor removes the
  // folder. The benchmarks share this one bundle and therefore its kept signature.
  static Root r;
  return r;
}

void BM_TrustedSignatureFirst(benchmark::State& state) {
  kr::Ref<const RZError> error;
  (void)_QBTrustedSignature::secret();  // made once per process, not per signature
  for (auto _ : state) {
    // Emptied in each pass, since otherwise only the first would compute a signature and the rest
    // would get the kept one. The clearing itself is part of the time.
    Quaybell::security::clearTrustedSignatureCache();
    auto signature = _QBTrustedSignature::initWithBundleURL(root().url.get(), &error);
    if (!signature) state.SkipWithError("no signature");
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_TrustedSignatureFirst);

void BM_TrustedSignatureKept(benchmark::State& state) {
  kr::Ref<const RZError> error;
  // This untimed call leaves the signature kept for the loop. If it fails, the error is set before
  // the loop and no pass runs.
  if (!_QBTrustedSignature::initWithBundleURL(root().url.get(), &error)) state.SkipWithError("no signature");
  for (auto _ : state) {
    auto signature = _QBTrustedSignature::initWithBundleURL(root().url.get(), &error);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_TrustedSignatureKept);

// The platform's part of a first signature: one architecture's code object
// and signing information (the verification), and an architecture the
// executable lacks.
void BM_CodeDirectoryHashesOfOneArchitecture(benchmark::State& state) {
  // Argument 1 asks for x86_64 and 0 for arm64. The result is not tested, because asking for an
  // architecture the executable lacks is one of the cases measured.
  const char* architecture = state.range(0) ? "x86_64" : "arm64";
  kr::Ref<const RZError> error;
  for (auto _ : state) {
    kr::Ref<KRArrayRef> hashes = _QBTrustedSignature::cdHashesForURL(root().url.get(), architecture, &error);
    benchmark::DoNotOptimize(hashes);
  }
}
BENCHMARK(BM_CodeDirectoryHashesOfOneArchitecture)->Arg(1)->Arg(0);

// The floor of a kept signature: the one stat of the executable that tells
// whether it changed.
void BM_StatOfTheExecutable(benchmark::State& state) {
  const std::string executable = (root().bundle / "Contents" / "HaldenOS" / "Tool").string();
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::stat(executable.c_str(), &st));
}
BENCHMARK(BM_StatOfTheExecutable);

// A look-up among 10,000 stored signatures.
void BM_KnownTrustedLookup(benchmark::State& state) {
  kr::Ref<const RZError> error;
  // Opened before the raw connection below, which only inserts and so relies on the
  // trustedSignatures table being there.
  auto db = _QBTrustedSignatureDatabase::initWithPath(root().path + "/trusted.db", &error);
  if (!db) return state.SkipWithError("no database");
  sqlite3* raw = nullptr;
  if (sqlite3_open((root().path + "/trusted.db").c_str(), &raw) != SQLITE_OK) return state.SkipWithError("no file");
  // One transaction for the 10,000 rows, so that they cost a single commit.
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // OR REPLACE lets the function run again over the same file, as the library does while settling
  // the iteration count, without failing on rows left by the run before.
  sqlite3_prepare_v2(raw, "INSERT OR REPLACE INTO trustedSignatures (trustedSignature, dateAdded) VALUES (?, 0)", -1,
                     &insert, nullptr);
  for (int i = 0; i < 10000; ++i) {
    const std::string row = "0;h;row" + std::to_string(i);
    // SQLite copies the text, because row does not outlive the pass.
    sqlite3_bind_text(insert, 1, row.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  // The rows are committed and this connection is closed before timing, so the look-ups through db
  // see them and meet no open writer.
  sqlite3_close(raw);
  // One of the rows just stored, which run from row0 to row9999, so the look-up measured is one
  // that finds its signature.
  const _QBTrustedSignature wanted = _QBTrustedSignature::withString("0;h;row5000");
  for (auto _ : state) {
    auto known = db->isTrustedSignatureKnown(wanted, &error);
    benchmark::DoNotOptimize(known);
  }
}
BENCHMARK(BM_KnownTrustedLookup);

// The daemon's whole question for a bundle whose signature is kept.
void BM_KnownTrustedBundle(benchmark::State& state) {
  kr::Ref<const RZError> error;
  // The same file as in BM_KnownTrustedLookup, so the 10,000 rows are in it when that benchmark
  // has run before.
  auto db = _QBTrustedSignatureDatabase::initWithPath(root().path + "/trusted.db", &error);
  if (!db) return state.SkipWithError("no database");
  // Computes the signature ahead of the loop, so the passes get the kept one. It is then added to
  // the database, so that the look-up has a row to find.
  auto signature = _QBTrustedSignature::initWithBundleURL(root().url.get(), &error);
  if (!signature) return state.SkipWithError("no signature");
  (void)db->addTrustedSignature(*signature, nullptr, &error);
  for (auto _ : state) {
    auto s = _QBTrustedSignature::initWithBundleURL(root().url.get(), &error);
    // Each pass times both steps together: fetching the kept signature and looking it up.
    auto known = db->isTrustedSignatureKnown(*s, &error);
    benchmark::DoNotOptimize(known);
  }
}
BENCHMARK(BM_KnownTrustedBundle);

}  // namespace
