// Quarantine properties, the events history, the risk policy, the download
// assessment and the content sniffers. Targets: reading the quarantine of an
// unquarantined file ≤ 3 µs, of a quarantined one with its event ≤ 80 µs;
// quarantining a file with its event (durable) ≤ 3 ms; trimming 11,001 rows
// ≤ 100 ms; _QBGetFileTypeRiskLevel ≤ 300 ns without allocation; an
// assessment from a dictionary ≤ 30 µs, of a file ≤ 60 µs; sniffing ≤ 1 µs
// per KiB.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AllocationCounting.h"
#include "Kelvane/KRData.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Quaybell/security/QBRiskLevel.h"
#include "filesystem/FSNode.h"
#include "security/QBContentSniffing.h"
#include "security/QBDownloadAssessment.h"
#include "security/QBRiskPolicy.h"
#include "security/QuarantineEventDB.h"
#include "Source/types/TypeTestSupport.h"

using namespace Quaybell::security;

namespace {

// A platform root on disk (beside the program, which runs in the build
// folder) holding the effective user's home, for the whole program.
struct Root {
  // The order matters: QB_ROOT is set before the search paths are asked for, because the Library
  // folder they name is to lie under this root.
  Root() {
    std::string pattern = (std::filesystem::current_path() / "qbbench-security.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and pattern
    // holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
    setenv("QB_ROOT", path.c_str(), 1);
    const std::vector<std::string> libraries =
        kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true);
    std::filesystem::create_directories(libraries.front() + "/Preferences");
    std::filesystem::create_directories(path + "/files");
  }
  ~Root() {
    // The error_code overload reports a file system error through its argument; an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // Writes the file under files/ and returns its path. An existing file of that name is
  // overwritten, so a benchmark function that is called again starts from the same content.
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path + "/files/" + name;
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before its path is returned. Binary mode and the string's own length keep zero
    // bytes such as those in kJPEG.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path;
};

// The built-in types in the process's database, a small policy, and the
// process's policy loaded.
struct World {
  World() : db(typestest::defaultSessionKey()) {
    (void)db.loadPellmark();
    context.db = kr::Ref<_QBDatabase>(db.get());
    // Made only after the built-in types are loaded into db, and before the policies are read.
    local = std::make_unique<typestest::LocalDatabaseScope>(db);
    RiskPolicyFiles files;
    // Types and extensions are listed by category. public.jpeg stands under QBRiskCategorySafe,
    // and it is the type that BM_FileTypeRiskLevel asks about.
    files.systemPolicy = root.file("System", R"(<?xml version="1.0"?><plist><dict>
      <key>QBRiskCategoryUnsafeExecutable</key><dict><key>QBRiskCategoryContentTypes</key><array>
      <string>public.executable</string><string>public.shell-script</string></array>
      <key>QBRiskCategoryExtensions</key><array><string>exe</string></array></dict>
      <key>QBRiskCategoryMayContainUnsafeExecutable</key><dict><key>QBRiskCategoryContentTypes</key><array>
      <string>public.archive</string></array></dict>
      <key>QBRiskCategorySafe</key><dict><key>QBRiskCategoryContentTypes</key><array>
      <string>public.jpeg</string></array></dict></dict></plist>)");
    files.typesInfo = typestest::pellmarkInfoPath();
    // Fills this object's own policy, which the assessment benchmarks pass to assessDownload.
    // _QBGetFileTypeRiskLevel takes no policy argument and depends on the process's policy, loaded
    // by the next call.
    loadRiskPolicy(policy, &context, files);
    (void)initializePolicyOnce();
  }
  // Must stay the first member: members are built in declaration order, and this one sets QB_ROOT
  // before the database is made.
  Root root;
  typestest::TypeDatabase db;
  QBContext context;
  // Held by pointer because the scope can be made only in the constructor's body, once db has its
  // types.
  std::unique_ptr<typestest::LocalDatabaseScope> local;
  RiskPolicy policy;
};

// Made at the first call and never deleted, so the database and policies stay valid for whatever
// still uses them while the program ends.
World& world() {
  static World* w = new World;
  return *w;
}

// The length is given because the text contains zero bytes: without it the string would stop at
// the first one and hold 4 bytes, not 14.
const std::string kJPEG("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00", 14);

kr::Ref<FSNode> nodeOf(const std::string& path) {
  return FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
}

void BM_ReadQuarantineOfUnquarantinedFile(benchmark::State& state) {
  // The file and its node are made before the loop, so only the reading is timed.
  kr::Ref<FSNode> node = nodeOf(world().root.file("plain.txt", "x"));
  for (auto _ : state) {
    KRDictionaryRef properties = nullptr;
    // Starts as the opposite of the expected answer, as it does in the next benchmark, where the
    // file is quarantined.
    Boolean quarantined = true;
    benchmark::DoNotOptimize(_QBCopyNodeQuarantineProperties(node.get(), &quarantined, &properties));
    KRRelease(properties);
  }
}
BENCHMARK(BM_ReadQuarantineOfUnquarantinedFile);

void BM_ReadQuarantineWithItsEvent(benchmark::State& state) {
  kr::Ref<FSNode> node = nodeOf(world().root.file("quarantined.zip", "PK"));
  kr::Ref<KRMutableDictionaryRef> given =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(given.get(), kQBQuarantineAgentNameKey, KRSTR("Browser"));
  KRDictionarySetValue(given.get(), kQBQuarantineTypeKey, kQBQuarantineTypeWebDownload);
  // Quarantines the file once, before timing. An error set here, ahead of the loop, makes the loop
  // run no passes.
  if (_QBSetNodeQuarantineProperties(node.get(), true, given.get()) != 0) state.SkipWithError("no quarantine");
  for (auto _ : state) {
    KRDictionaryRef properties = nullptr;
    Boolean quarantined = false;
    benchmark::DoNotOptimize(_QBCopyNodeQuarantineProperties(node.get(), &quarantined, &properties));
    // The copy belongs to the caller, so each pass releases its own; otherwise memory would grow
    // with the iteration count.
    KRRelease(properties);
  }
}
BENCHMARK(BM_ReadQuarantineWithItsEvent);

void BM_QuarantineWithItsEventDurably(benchmark::State& state) {
  kr::Ref<FSNode> node = nodeOf(world().root.file("download.zip", "PK"));
  kr::Ref<KRMutableDictionaryRef> given =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(given.get(), kQBQuarantineAgentNameKey, KRSTR("Browser"));
  KRDictionarySetValue(given.get(), kQBQuarantineTypeKey, kQBQuarantineTypeWebDownload);
  // The same file and the same dictionary serve each pass. The dictionary names an agent and a
  // type but no event identifier.
  for (auto _ : state) benchmark::DoNotOptimize(_QBSetNodeQuarantineProperties(node.get(), true, given.get()));
  state.SetLabel("each with a new event, synchronous writes");
}
BENCHMARK(BM_QuarantineWithItsEventDurably)->Unit(benchmark::kMicrosecond);

// Fills the history to 11000 rows in one transaction.
void fillHistory() {
  // The old file goes first, so each fill starts from an empty history. The QuarantineEventDB
  // opened and closed in the next block has to provide the table, because the raw connection below
  // only inserts.
  std::filesystem::remove(QuarantineEventDB::path());
  { QuarantineEventDB db; (void)db.open(); }
  sqlite3* db = nullptr;
  sqlite3_open(QuarantineEventDB::path().c_str(), &db);
  // Without an explicit transaction SQLite would commit each of the 11,000 inserts separately,
  // which is far slower.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO QBQuarantineEvent (QBQuarantineEventIdentifier, QBQuarantineTimeStamp, "
                     "QBQuarantineAgentName, QBQuarantineDataURLString) VALUES (?, ?, 'Browser', "
                     "'https://example.org/some/long/path/to/a/download.zip')",
                     -1, &s, nullptr);
  for (int i = 0; i < 11000; ++i) {
    // Adding i to a 12-digit number keeps the last group at 12 digits: row 0 ends in 100000000000
    // and row 10,999 in 100000010999. The identifiers are therefore distinct and 36 characters
    // long.
    const std::string id = "00000000-0000-0000-0000-" + std::to_string(100000000000 + i);
    // SQLITE_TRANSIENT makes SQLite take its own copy, since id is gone at the end of the pass
    // while the statement lives on.
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // Time stamps rise by one from 1000 to 11999, so the rows are in order of age and row 0 is the
    // oldest.
    sqlite3_bind_double(s, 2, 1000.0 + i);
    sqlite3_step(s);
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(s);
  }
  // Finalized before the close, because sqlite3_close refuses a connection that still has
  // statements.
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The 11,000 rows of fillHistory and this one event make 11,001. world() runs first, so that
// QB_ROOT names the scratch root before the history file is removed and rebuilt.
void BM_StoreTheEventThatTrims11001Rows(benchmark::State& state) {
  (void)world();
  kr::Ref<KRMutableDictionaryRef> event =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // One fixed identifier is enough, because the history is rebuilt before each store.
  KRDictionarySetValue(event.get(), KRSTR("QBQuarantineEventIdentifier"), KRSTR("trimming-event"));
  for (auto _ : state) {
    state.PauseTiming();
    fillHistory();
    state.ResumeTiming();
    // Made inside the timed part, so opening and closing the database count. It is destroyed at
    // the end of the pass, before the next fill removes the file.
    QuarantineEventDB db;
    benchmark::DoNotOptimize(db.setEventProperties(event.get()));
  }
}
// The count is fixed because each pass needs an untimed refill of 11,000 rows. Left to choose by
// timed work alone, the library could spend far longer on refills than on measuring.
BENCHMARK(BM_StoreTheEventThatTrims11001Rows)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FileTypeRiskLevel(benchmark::State& state) {
  (void)world();
  KRStringRef type = KRSTR("public.jpeg");
  KRStringRef extension = KRSTR("jpg");
  // benchalloc::measure runs the timed loop itself, in place of a loop over state; the two strings
  // are made outside it.
  benchalloc::measure(state, [&] { benchmark::DoNotOptimize(_QBGetFileTypeRiskLevel(type, extension)); });
}
BENCHMARK(BM_FileTypeRiskLevel);

void BM_AssessmentOfADictionary(benchmark::State& state) {
  World& w = world();
  kr::Ref<KRMutableDictionaryRef> input =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The size is passed along with the pointer, so the zero bytes inside kJPEG are kept.
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(kJPEG.data()), KRIndex(kJPEG.size())));
  KRDictionarySetValue(input.get(), KRSTR("QBDownloadInitialDataKey"), data.get());
  KRDictionarySetValue(input.get(), KRSTR("QBDownloadSuggestedFilenameKey"), KRSTR("photo.jpg"));
  KRDictionarySetValue(input.get(), KRSTR("QBDownloadMIMETypeKey"), KRSTR("image/jpeg"));
  // No node is given, so the assessment has only the dictionary to go by: the first bytes, the
  // file name and the MIME type, which agree on JPEG.
  for (auto _ : state) benchmark::DoNotOptimize(assessDownload(&w.context, nullptr, nullptr, input.get(), w.policy));
}
BENCHMARK(BM_AssessmentOfADictionary)->Unit(benchmark::kMicrosecond);

void BM_AssessmentOfAFile(benchmark::State& state) {
  World& w = world();
  const std::string path = w.root.file("photo.jpg", kJPEG);
  for (auto _ : state) {
    // A new node in each pass, unlike in the quarantine benchmarks, so the cost of making it is
    // part of the figure.
    kr::Ref<FSNode> node = nodeOf(path);
    benchmark::DoNotOptimize(assessDownload(&w.context, node.get(), nullptr, nullptr, w.policy));
  }
}
BENCHMARK(BM_AssessmentOfAFile)->Unit(benchmark::kMicrosecond);

// A KiB of plain text with no markup: every scan runs its whole window and
// the text test reads every byte.
std::vector<uint8_t> oneKiBOfText() {
  const std::string sentence = "The quick brown fox jumps over the lazy dog, then tells the cat about it.\n";
  std::vector<uint8_t> buffer;
  while (buffer.size() < 1024) buffer.insert(buffer.end(), sentence.begin(), sentence.end());
  // The sentence is 74 bytes, so the loop stops after 14 copies at 1,036 bytes, and this cuts the
  // text to exactly 1,024.
  buffer.resize(1024);
  // With this zero the buffer is 1,025 bytes. The benchmarks report 1,024 per pass, the text
  // alone.
  buffer.push_back(0);
  return buffer;
}

void BM_SniffOneKiB(benchmark::State& state) {
  const std::vector<uint8_t> buffer = oneKiBOfText();
  benchalloc::measure(state, [&] { benchmark::DoNotOptimize(guessWebMIMEType(buffer)); });
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_SniffOneKiB);

void BM_SniffOneKiBOfXML(benchmark::State& state) {
  std::vector<uint8_t> buffer = oneKiBOfText();
  const std::string declaration = "<?xml version=\"1.0\"?><!-- a comment -->";
  // Overwrites the first 39 bytes and leaves the size as it was, so the closing zero stays last
  // and the plain text resumes in the middle of the first sentence.
  std::copy(declaration.begin(), declaration.end(), buffer.begin());
  benchalloc::measure(state, [&] { benchmark::DoNotOptimize(guessWebMIMETypeForXML(buffer)); });
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_SniffOneKiBOfXML);

}  // namespace
