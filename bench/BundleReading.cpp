// Reading bundles: recognising an executable (a 64 KB ELF image of a fixture
// application, and a universal HXO file) as registration does for every
// bundle it registers, hashing an activity type for advertising, the
// record builder's parses of a fixture application's registration and
// install dictionaries (a 20 KB Info.plist), building and registering its
// record, and the daemon's re-registration of it, among 200 and 10,000
// registered applications, and the registration dictionary of the fixture
// application on disk.
#include "bundlereading/QBAdvertisingHashes.h"
#include "bundlereading/QBBundleRecordBuilder.h"
#include "bundlereading/QBExecutableFormat.h"
#include "bundlereading/QBRegistrationData.h"
#include "bundlereading/QBServerBundleRegistration.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Platform/Security/SigningTestSupport.h"
#include "Log/Log.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/bundlereading/ServerRegistrationSupport.h"
#include "Source/tables/BundleFixtures.h"
#include "Support/BundleFixture.h"
#include "Support/BundleFixtureValues.h"
#include "Support/ExecutableImages.h"

namespace {

namespace img = qbtest::images;

// Measures the stages of registering an application, from recognising its executable to replacing
// its record in a filled store. The inputs come from function-local statics built on first use:
// this scratch folder with its executables, the parsed dictionaries, a signed bundle and one
// database per application count. The dictionaries name this folder as their container, so making
// them makes it too. The two database benchmarks share the stores and take their own record out
// again, which keeps the number of applications equal to the argument from run to run.
struct Fixture {
  std::string dir;
  std::string elf, universal;
  Fixture() {
    std::string pattern = "/var/tmp/qbbench.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    qbtest::BundleFixture app(dir + "/Viewer.app");
    std::string image = img::elf(62, {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // Pads the image to 65,536 bytes; the ELF structures stay at the front, so the file has a
    // realistic size without changing what is recognised.
    image.resize(64 * 1024, '\x90');
    app.info({{"KRBundleExecutable", qbtest::plistString("Viewer")}}).executable("Viewer", image);
    elf = (app.executables() / "Viewer").string();
    img::HXOImage thin;
    thin.commands = {img::buildVersion(1, img::packedVersion(12, 0, 0), img::packedVersion(14, 0, 0))};
    // The second image starts as a copy, so both carry the same build version command and differ
    // only in their CPU fields.
    img::HXOImage arm = thin;
    arm.cpuType = 0x0100000C;
    arm.cpuSubtype = 0;
    universal = dir + "/universal";
    // The CPU pair given for each slice belongs to the image behind it: 0x0100000C and 0 repeat
    // what was just set on arm, so change them together.
    qbtest::writeFixtureFile(universal, img::universal({{0x01000007, 3, img::hxo(thin)}, {0x0100000C, 0, img::hxo(arm)}}));
  }
  ~Fixture() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each iteration fills a new dictionary, so no keys of an earlier round are found there; its
// creation and release are part of the time.
void recognise(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    _QBAddExecutableFormatInfoForPath(path.c_str(), nullptr, d);
    benchmark::DoNotOptimize(d.get());
  }
}

// Target: at most 20 µs.
void BM_ExecutableRecognitionELF(benchmark::State& state) { recognise(state, fixture().elf); }
void BM_ExecutableRecognitionUniversal(benchmark::State& state) { recognise(state, fixture().universal); }

// Target: at most 1 µs.
void BM_AdvertisingHash(benchmark::State& state) {
  KRStringRef type = KRSTR("TEAM000001:com.example.viewer.editing");
  for (auto _ : state) {
    // The hash comes back owned by the caller, so adopt releases it at the end of each iteration
    // and memory does not grow with the iteration count.
    kr::Ref<KRDataRef> hashed = kr::adopt(_QBCreateHashedBytesForAdvertisingFromString(1, type));
    benchmark::DoNotOptimize(hashed.get());
  }
}

// A dictionary parsed from the XML value.
kr::Ref<KRDictionaryRef> dictionaryOf(const qbtest::PlistValue& value) {
  const std::string xml = qbtest::plistDocument(value);
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(xml.data()), static_cast<KRIndex>(xml.size())));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data, kKRPropertyListImmutable, nullptr, nullptr));
  // The null test has to come first, since the type is asked of the object itself. Anything but a
  // dictionary would make the cast below invalid.
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) std::abort();
  // plist drops its reference on return, so the result takes one of its own; adopting the pointer
  // here would release it once too often.
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get())));
}

// A viewer's Info dictionary of about 20 KB as XML: document and URL types,
// type declarations, store keys, an environment and icons.
qbtest::PlistEntries viewerInfoEntries() {
  using namespace qbtest;
  PlistEntries entries = {
      {"KRBundleIdentifier", plistString("com.example.viewer")},
      {"KRBundleName", plistString("Viewer")},
      {"KRBundleDisplayName", plistString("Viewer")},
      {"KRBundleVersion", plistString("1234.5")},
      {"KRBundleShortVersionString", plistString("12.3")},
      {"KRBundleExecutable", plistString("Viewer")},
      {"KRBundlePackageType", plistString("APPL")},
      {"KRBundleSignature", plistString("VIEW")},
      {"QBExecutableSDKVersion", plistString("14.0")},
      {"QBExecutablePlatformKey", plistInteger(1)},
      {"QBMinimumSystemVersion", plistString("12.0")},
      {"QBEnvironment", plistDict({{"LANG", plistString("C")}})},
      {"UIBackgroundModes", plistArray({plistString("audio")})},
      {"KRBundleIconFile", plistString("Viewer.icns")},
      {"artistName", plistString("Example")},
      {"itemName", plistString("Viewer")},
      {"itemId", plistInteger(123456789)},
      {"categories", plistArray({plistString("productivity"), plistString("graphics")})},
      {"RZUserActivityTypes", plistArray({plistString("com.example.viewer.editing")})},
  };
  std::vector<PlistValue> documents, urls, exported;
  // Document type and exported type of one number belong together: for i = 7 the document claims
  // com.example.viewer.doc7, which the export declares with the extension vw7. Changing the
  // identifier in one place only would leave claims of undeclared types.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    documents.push_back(plistDict({{"KRBundleTypeName", plistString("Viewer document " + n)},
                                   {"KRBundleTypeRole", plistString("Editor")},
                                   {"QBItemContentTypes", plistArray({plistString("com.example.viewer.doc" + n)})},
                                   {"KRBundleTypeIconFile", plistString("doc" + n + ".icns")}}));
    exported.push_back(plistDict({{"JWTypeIdentifier", plistString("com.example.viewer.doc" + n)},
                                  {"JWTypeConformsTo", plistArray({plistString("public.data")})},
                                  {"JWTypeTagSpecification",
                                   plistDict({{"public.filename-extension", plistArray({plistString("vw" + n)})}})}}));
  }
  for (int i = 0; i < 4; ++i)
    urls.push_back(plistDict({{"KRBundleURLName", plistString("Viewer scheme " + std::to_string(i))},
                              {"KRBundleURLSchemes", plistArray({plistString("viewer" + std::to_string(i))})}}));
  // Joins the finished XML of the elements into one array, because these lists are built at run
  // time while the other arrays are written out as braced lists.
  const auto arrayOfValues = [](const std::vector<PlistValue>& values) {
    PlistValue array{"<array>"};
    for (const PlistValue& v : values) array.xml += v.xml;
    array.xml += "</array>";
    return array;
  };
  entries.push_back({"KRBundleDocumentTypes", arrayOfValues(documents)});
  entries.push_back({"JWExportedTypeDeclarations", arrayOfValues(exported)});
  entries.push_back({"KRBundleURLTypes", arrayOfValues(urls)});
  return entries;
}

// The viewer's registration dictionary: its Info dictionary with localized
// names in three localizations; and its install dictionary.
struct Dictionaries {
  kr::Ref<KRDictionaryRef> info, install;
  // Size of the XML that info was parsed from, localized names included; reported beside the parse
  // time so that the time can be read against its input.
  size_t xmlBytes = 0;
  Dictionaries() {
    using namespace qbtest;
    PlistEntries entries = viewerInfoEntries();
    // The localized names are added here and not in viewerInfoEntries(), because the bundle on
    // disk writes those entries as its Info.plist and carries its localized names in .lproj
    // folders.
    entries.push_back(
        {"_QBLocalizedStringsDictionary",
         plistDict({{"KRBundleDisplayName",
                     plistDict({{"en", plistString("Viewer")}, {"de", plistString("Betrachter")}, {"fr", plistString("Visionneuse")}})},
                    {"KRBundleName",
                     plistDict({{"en", plistString("Viewer")}, {"de", plistString("Betrachter")}, {"fr", plistString("Visionneuse")}})}})});
    const PlistValue top = plistDict(entries);
    xmlBytes = plistDocument(top).size();
    info = dictionaryOf(top);
    // Calling fixture() here creates the scratch folder if no benchmark has done so yet, so the
    // container path names an existing folder.
    install = dictionaryOf(plistDict({{"Entitlements", plistDict({{"com.orvane.security.app-sandbox", plistBool(true)},
                                                                   {"application-identifier",
                                                                    plistString("ABCDE12345.com.example.viewer")}})},
                                      {"Container", plistString(fixture().dir.c_str())},
                                      {"QBInstallType", plistInteger(1)}}));
  }
};

const Dictionaries& theDictionaries() {
  // Built once, on the first call. Callers fetch it before their loops, so neither making the XML
  // nor parsing it is timed.
  static const Dictionaries dictionaries;
  return dictionaries;
}

// Target: both parses of a 20 KB Info dictionary at most 50 µs.
void BM_RecordBuilderParses(benchmark::State& state) {
  const Dictionaries& dictionaries = theDictionaries();
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->bundleClass = 2;
  request->inoExec = 42;
  for (auto _ : state) {
    // A new builder for each iteration, so that no parse starts from the state the previous one
    // left; the request is only an input and is shared.
    Quaybell::QBBundleRecordBuilder builder;
    // No bookmark is passed and no database is set: this benchmark stops before a record is
    // written.
    builder.setRegistrationInfo(request.get(), nullptr);
    // The install dictionary is parsed only if the Info dictionary was accepted, and a failure of
    // either ends the program, so a parse cut short is never reported as a fast one.
    if (!builder.parseInfoPlist(dictionaries.info) || !builder.parseInstallationInfo(dictionaries.install)) std::abort();
    builder.parseActivityTypesFromDictionary(dictionaries.info);
    builder.parseRZExtensionSDKDefinitionsFromDictionary(dictionaries.info);
    builder.parseCDHashesFromDictionary(dictionaries.info);
    benchmark::DoNotOptimize(builder.state().bundleFlags);
  }
  state.counters["info_plist_bytes"] = static_cast<double>(dictionaries.xmlBytes);
}

// The viewer on disk: its 20 KB Info.plist, InfoPlist.strings in three
// localizations, two plug-ins, icons and a 64 KB ELF executable, signed with
// a key of the benchmark's own trust store.
struct ViewerBundle {
  // Declared first and therefore destroyed last, after the trust store and the URL.
  testsupport::TempDir dir;
  signtest::TestTrustStore trust;
  kr::Ref<KRURLRef> url;
  ViewerBundle() {
    using namespace qbtest;
    BundleFixture app(dir.path() / "Viewer.app");
    std::string image = img::elf(62, {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    image.resize(64 * 1024, '\x90');
    // The eight PkgInfo characters are the package type APPL followed by the signature VIEW,
    // matching the two Info entries.
    app.rawInfo(plistDocument(plistDict(viewerInfoEntries()))).pkgInfo("APPLVIEW").executable("Viewer", image);
    app.resource("Viewer.icns", "icon");
    // Writes icons for even numbers only: doc0.icns to doc38.icns, 20 files for the 40 document
    // types that name one. The odd-numbered types refer to icons that are not in the bundle.
    for (int i = 0; i < 40; i += 2) app.resource("doc" + std::to_string(i) + ".icns", "icon");
    for (const char* localization : {"en", "de", "fr"})
      app.resource(std::string(localization) + ".lproj/InfoPlist.strings",
                   "\"KRBundleDisplayName\" = \"Viewer " + std::string(localization) + "\";\n\"KRBundleName\" = \"V\";\n");
    for (const char* plugin : {"Share", "Preview"})
      app.plugIn(std::string(plugin) + ".appex")
          .info({{"KRBundleIdentifier", plistString(std::string("com.example.viewer.") + plugin)},
                 {"RZExtension", plistDict({{"RZExtensionPointIdentifier", plistString("com.example.point")}})}});
    // Signing comes after the last file is written, because a signature covers the bundle's
    // contents and a later change would no longer match it.
    if (signtest::sign(app.path(), trust.trusted.privateKeyPEM, "TEAM000001") != 0) std::abort();
    url = fixtureURL(app.path(), true);
  }
};

// Target: at most 1 ms for the fixture application's registration dictionary.
void BM_RegistrationDictionary(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the bundle is written and signed only in the first call, before the loop.
  static ViewerBundle viewer;
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->action = kQBRegistrationActionRegisterBundle;
  request->bundleClass = 2;
  for (auto _ : state) {
    kr::Ref<KRDictionaryRef> data = _QBCreateRegistrationData(nullptr, request.get(), viewer.url, nullptr, nullptr);
    if (!data) std::abort();
    // Without code hashes the signature was not taken into account and the time would cover less
    // work, so the result is discarded. SkipWithError does not leave the loop by itself, hence the
    // break.
    if (!KRDictionaryGetValue(data, KRSTR("cdhashes"))) {
      state.SkipWithError("no code hashes");
      break;
    }
    benchmark::DoNotOptimize(data.get());
  }
}

// A database holding count other applications, each bound under its names
// and owning its claims, strings and property lists; one per count.
tablestest::ScratchDatabase& databaseWith(int64_t count) {
  static std::map<int64_t, std::unique_ptr<tablestest::ScratchDatabase>> databases;
  // A reference to the map's own slot, which is null the first time a count is asked for; filling
  // db below therefore stores the database for later calls.
  std::unique_ptr<tablestest::ScratchDatabase>& db = databases[count];
  if (!db) {
    db = std::make_unique<tablestest::ScratchDatabase>();
    tablestest::BundleFactory factory(*db);
    // Names and extensions are numbered, so application 5 is com.example.other5 at
    // /Applications/Other 5.app with the extension other5. None shares the identifier
    // com.example.viewer, which the benchmarks register on top.
    for (int64_t i = 0; i < count; ++i) {
      tablestest::BundleSpec spec;
      spec.identifier = "com.example.other" + std::to_string(i);
      spec.path = "/Applications/Other " + std::to_string(i) + ".app";
      spec.name = "Other " + std::to_string(i);
      spec.extensions = {"other" + std::to_string(i)};
      spec.schemes = {};
      if (!factory.add(spec)) std::abort();
    }
  }
  return *db;
}

// The direct build passes container 0, while the daemon's registration passes the unit of a root
// container in the same database.
kr::Ref<QBRegistrationInfo> trustedApplicationRequest(QBContainerID container) {
  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->action = kQBRegistrationActionRegisterBundle;
  request->bundleClass = 2;
  request->options = kQBRegisterTrusted;
  request->containerUnit = container;
  return request;
}

// Target: at most 200 µs, the same at 200 and 10,000 applications. The
// parses (measured above) and the removal that keeps the store steady are
// not timed.
void BM_BuildAndRegister(benchmark::State& state) {
  Log::setThreshold(Log::Level::Error);  // registration's default-level lines
  const Dictionaries& dictionaries = theDictionaries();
  tablestest::ScratchDatabase& db = databaseWith(state.range(0));
  kr::Ref<QBRegistrationInfo> request = trustedApplicationRequest(0);
  kr::Ref<KRDataRef> bookmark = qbtest::folderBookmark(fixture().dir + "/Viewer.app");
  for (auto _ : state) {
    // The builder belongs to the loop body, so it is made while the clock is stopped but destroyed
    // after the last ResumeTiming: the time covers registerBundleRecord and the builder's
    // destruction.
    state.PauseTiming();
    Quaybell::QBBundleRecordBuilder builder;
    builder.setRegistrationInfo(request.get(), bookmark.get());
    builder.setDatabase(db);
    if (!builder.parseInfoPlist(dictionaries.info) || !builder.parseInstallationInfo(dictionaries.install)) std::abort();
    builder.parseActivityTypesFromDictionary(dictionaries.info);
    builder.parseCDHashesFromDictionary(dictionaries.info);
    state.ResumeTiming();
    const uint32_t unit = builder.registerBundleRecord(nullptr);
    state.PauseTiming();
    // Unit 0 means that nothing was registered and is tested before the removal uses it. Removing
    // the record lets the next iteration meet the same store; otherwise it would find the
    // application already there.
    if (!unit || _QBBundleRemove(db, unit, false) != 0) std::abort();
    state.ResumeTiming();
  }
}

// The daemon registers the same application again: the unit registered for
// it is found through the bundle-name map, removed, and the record parsed,
// built and registered anew. Target: flat in the number of applications.
void BM_ServerReRegistration(benchmark::State& state) {
  // Set here too, since a filtered run may leave out the benchmark above.
  Log::setThreshold(Log::Level::Error);
  const Dictionaries& dictionaries = theDictionaries();
  tablestest::ScratchDatabase& db = databaseWith(state.range(0));
  static std::map<int64_t, QBContainerID> containers;
  // Kept per count like the databases, because a container unit is valid only in the store it was
  // added to. A new entry starts at 0, which stands for not yet added; later runs reuse the unit
  // instead of adding another container.
  QBContainerID& container = containers[state.range(0)];
  if (!container) container = qbtest::addRootContainer(db);
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  kr::Ref<QBRegistrationInfo> request = trustedApplicationRequest(container);
  kr::Ref<KRDataRef> bookmark = qbtest::folderBookmark(fixture().dir + "/Viewer.app");
  uint32_t unit = 0;
  for (auto _ : state) {
    // The first iteration of a run finds no earlier record, because the previous run removed its
    // own; from the second on, each call replaces what the one before registered. unit is
    // overwritten each time and ends as the last record's.
    if (_QBServerItemInfoRegistration(&context, request.get(), bookmark.get(), dictionaries.info,
                                      dictionaries.install, &unit, nullptr, nullptr, nullptr) != 0)
      std::abort();
  }
  // Takes out the one record left by the last iteration, untimed, so that the shared database is
  // back to its count for the next run or benchmark.
  if (_QBBundleRemove(db, unit, false) != 0) std::abort();
}

BENCHMARK(BM_ExecutableRecognitionELF);
BENCHMARK(BM_RegistrationDictionary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordBuilderParses);
// The same work at 200 and at 10,000 applications: the two times side by side show whether the
// cost grows with the store.
BENCHMARK(BM_BuildAndRegister)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerReRegistration)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdvertisingHash);
BENCHMARK(BM_ExecutableRecognitionUniversal);

}  // namespace
