// Seeding and installed content.
//
// ---- Placeholders and wrappers -----------------------------------------------------
// A placeholder of an application with three localizations, an icon and no
// plug-ins (target: at most 10 ms), and the finalisation of a bundle wrapper
// whose contents are staged already (target: at most 5 ms), both on a
// disk-backed folder (/var/tmp, or QB_BENCH_DIR). Find-or-register and
// registration answer at once from stand-ins, so the time is that of the
// file system work: the temporary folder, the copies, the securities, the
// renames and the link.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Kelvane/KRURL.h"
#include "Quaybell/registration/QBAppPlaceholders.h"
#include "Quaybell/registration/QBBundleWrapperMutation.h"
#include "Source/tables/ScratchDatabase.h"
#include "Support/BundleFixture.h"
#include "base/QBBundleObjects.h"
#include "database/QBDatabaseContext.h"
#include "tables/QBRegistrationServices.h"

namespace {

namespace fs = std::filesystem;
using qbtest::BundleFixture;
using qbtest::plistString;

// A private folder on a disk-backed file system, removed with the object.
class BenchFolder {
 public:
  BenchFolder() {
    const char* base = std::getenv("QB_BENCH_DIR");
    std::string pattern = (fs::path(base && *base ? base : "/var/tmp") / "qbbench-seeding.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = fs::canonical(pattern);
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

kr::Ref<KRURLRef> urlOf(const fs::path& path) {
  return kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, true));
}

// Find-or-register and registration that answer at once, and the bundle
// objects bundle reading installs, for the scope of one benchmark.
class RegistrationStandIns {
 public:
  RegistrationStandIns() {
    Quaybell::RegistrationServices fakes = Quaybell::Hooks<Quaybell::RegistrationServices>::get();
    fakes._QBFindOrRegisterBundleNode = [](QBContext*, FSNode*, QBContainerID, uint32_t, KRDictionaryRef,
                                           QBBundleID* unit, const QBBundleData** data) -> OSStatus {
      if (unit) *unit = 1;
      if (data) *data = nullptr;
      return 0;
    };
    fakes._QBRegisterBundleNode = [](QBContext*, FSNode*, uint32_t, uint32_t, kr::Ref<const RZError>*) -> Boolean {
      return true;
    };
    previous_ = Quaybell::Hooks<Quaybell::RegistrationServices>::install(fakes);
    objects_ = Quaybell::bundleObjects();
    Quaybell::setBundleObjects(
        {[](KRAllocatorRef allocator, KRURLRef url) -> KRTypeRef { return _KRBundleCreateUnique(allocator, url); },
         nullptr});
  }
  ~RegistrationStandIns() {
    Quaybell::Hooks<Quaybell::RegistrationServices>::restore(previous_);
    Quaybell::setBundleObjects(objects_);
  }

 private:
  const Quaybell::RegistrationServices* previous_;
  Quaybell::BundleObjects objects_;
};

void BM_PlaceholderWithThreeLocalizations(benchmark::State& state) {
  BenchFolder folder;
  RegistrationStandIns standIns;
  BundleFixture app(folder.path() / "Notes.app");
  app.info({{"KRBundleIdentifier", plistString("com.example.notes")},
            {"KRBundleName", plistString("Notes")},
            {"KRBundleExecutable", plistString("Notes")}})
      .executable("Notes", std::string(64 * 1024, 'x'));
  for (const char* localization : {"en", "fr", "de"})
    app.resource(std::string(localization) + ".lproj/InfoPlist.strings", "\"KRBundleName\" = \"Notes\";");
  qbtest::writeFixtureFile(app.path() / "Notes.icns", std::string(32 * 1024, 'i'));
  const fs::path destination = folder.path() / "Placeholder.app";
  kr::Ref<KRURLRef> source = urlOf(app.path()), target = urlOf(destination);

  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  ::setenv("TMPDIR", folder.path().c_str(), 1);
  for (auto _ : state) {
    Quaybell::Database::Context scoped(&context);
    if (_QBWriteBundlePlaceholderToURLInternal(scoped, source.get(), target.get()) != 0) {
      state.SkipWithError("the placeholder was not written");
      break;
    }
    state.PauseTiming();
    fs::remove_all(destination);
    state.ResumeTiming();
  }
  ::unsetenv("TMPDIR");
}
BENCHMARK(BM_PlaceholderWithThreeLocalizations)->Unit(benchmark::kMillisecond);

void BM_WrapperFinalisation(benchmark::State& state) {
  BenchFolder folder;
  RegistrationStandIns standIns;
  const fs::path placeholder = folder.path() / "Notes.app", target = folder.path() / "Wrappers";
  BundleFixture(placeholder).info({{"KRBundleName", plistString("Notes")}});
  fs::create_directories(target);
  kr::Ref<KRURLRef> placeholderURL = urlOf(placeholder), targetURL = urlOf(target);
  const QBBundleWrapperContentWriter writer = [](KRURLRef container, kr::Ref<const RZError>*) {
    uint8_t buffer[4096] = {};
    if (!KRURLGetFileSystemRepresentation(container, true, buffer, sizeof buffer)) return kr::Ref<const QBBundleWrapperStagingReceipt>();
    const fs::path bundle = fs::path(reinterpret_cast<const char*>(buffer)) / "Notes.app";
    BundleFixture(bundle).info({{"KRBundleName", plistString("Notes")}}).executable("Notes", std::string(64 * 1024, 'x'));
    return QBBundleWrapperStagingReceipt::initWithWrappedBundleURL(urlOf(bundle).get(), nullptr);
  };
  ::setenv("TMPDIR", folder.path().c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    kr::Ref<QBBundleWrapperCreator> creator =
        QBBundleWrapperCreator::initForTargetDirectoryURL(targetURL.get(), placeholderURL.get());
    if (creator->writeContainerContents(writer)) {
      state.SkipWithError("the contents were not staged");
      break;
    }
    state.ResumeTiming();
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> made = creator->finalizeWithError(&error);
    state.PauseTiming();
    if (!made) {
      state.SkipWithError("the wrapper was not finalized");
      break;
    }
    fs::remove_all(target / "Notes.app");
    creator = nullptr;
    state.ResumeTiming();
  }
  ::unsetenv("TMPDIR");
}
BENCHMARK(BM_WrapperFinalisation)->Unit(benchmark::kMillisecond);

}  // namespace
