// Application placeholders written from real bundles on disk, in a scratch
// database whose find-or-register and registration are faked: the layout,
// the Info dictionary, localizations, icons (and the names refused), plug-in
// placeholders by subfolder, the failures and what they leave behind, and the
// exported asynchronous form.
#include "Quaybell/registration/QBAppPlaceholders.h"

#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRBundle.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Support/BundleFixture.h"
#include "Support/RunSelf.h"
#include "VXStore/VXArray.h"
#include "base/QBBundleObjects.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "tables/QBRegistrationServices.h"

#include "../../Platform/TestSupport.h"
#include "../tables/BundleFixtures.h"
#include "../tables/ScopedHooks.h"
#include "../tables/ScratchDatabase.h"

namespace {

namespace fs = std::filesystem;
using namespace Quaybell;
using qbtest::BundleFixture;
using qbtest::plistBool;
using qbtest::plistString;

// Every caller here leaves directory at true, even for the plain-file cases, so there the URL
// claims a folder and only the disk says otherwise. The created URL is adopted, so the Ref owns it
// and a temporary lasts just to the end of the full expression that uses it.
kr::Ref<KRURLRef> urlOf(const fs::path& path, bool directory = true) {
  return kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, directory));
}

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with its expected text instead of stopping the test.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the fakes answer and saw.
OSStatus gFindAnswer = 0;
// Borrowed: it points at the fixture's data_ once listIconsAndPlugins has run, and is null
// otherwise, which makes a successful find answer with no bundle data.
const QBBundleData* gFindData = nullptr;
std::vector<std::string> gRegistered;

// Both outputs are written on either path, so a caller never sees stale values: with answer 0 it
// gets unit 0x21 and gFindData, with any other answer unit 0 and null, even if gFindData is set.
OSStatus fakeFindOrRegister(QBContext*, FSNode*, QBContainerID, uint32_t, KRDictionaryRef, QBBundleID* outUnit,
                            const QBBundleData** outData) {
  if (outUnit) *outUnit = gFindAnswer == 0 ? 0x21 : 0;
  if (outData) *outData = gFindAnswer == 0 ? gFindData : nullptr;
  return gFindAnswer;
}

// Registration always succeeds here and only leaves a trace: the node's path goes to gRegistered,
// or "(none)" when there is no node or it yields no path, so the order of calls can be checked
// afterwards.
Boolean fakeRegisterNode(QBContext*, FSNode* node, uint32_t, uint32_t, kr::Ref<const RZError>*) {
  kr::Ref<KRStringRef> path = node ? node->pathWithError(nullptr) : nullptr;
  gRegistered.push_back(path ? std::string(kr::utf8(path.get())) : "(none)");
  return true;
}

// Members are built in declaration order: root_ comes first because tmpdir_ takes its path, and
// db_ precedes context_, which refers to it. They go in reverse, so hooks_ is dropped while the
// database and the folders still exist.
class AppPlaceholders : public ::testing::Test {
 protected:
  // The globals outlive each test, so they are reset first; gFindData in particular would
  // otherwise still point into the previous fixture's data_.
  void SetUp() override {
    gFindAnswer = 0;
    gFindData = nullptr;
    gRegistered.clear();
    // The fakes start as a copy of the installed table, so only the two entries replaced below
    // change and the other services keep their bodies.
    RegistrationServices fakes = Hooks<RegistrationServices>::get();
    fakes._QBFindOrRegisterBundleNode = &fakeFindOrRegister;
    fakes._QBRegisterBundleNode = &fakeRegisterNode;
    hooks_.emplace(fakes);
    // The bundle objects that bundle reading installs in the library.
    previousObjects_ = bundleObjects();
    setBundleObjects({[](KRAllocatorRef allocator, KRURLRef url) -> KRTypeRef {
                        return _KRBundleCreateUnique(allocator, url);
                      },
                      nullptr});
    fs::create_directories(temporaryItems());
    fs::create_directories(destinations());
  }

  // Only the bundle objects need putting back by hand; the registration hooks are held by hooks_
  // and go with the fixture.
  void TearDown() override { setBundleObjects(previousObjects_); }

  // The same folder that TMPDIR names, so a test that finds it empty knows that the writer cleaned
  // up its staging.
  fs::path temporaryItems() const { return root_.path() / "tmp"; }
  fs::path destinations() const { return root_.path() / "Placeholders"; }
  fs::path outside() const { return root_.path() / "secret.icns"; }

  // The application: two localizations with the strings file, one without
  // it, icons of every kind of name, a plug-in and an extension.
  BundleFixture writeApplication() {
    std::ofstream(outside()) << "outside the bundle";
    BundleFixture app(root_.path() / "Apps/Notes.app");
    // The two URL keys are planted so that their absence from the placeholder shows they were
    // removed, not that they were never there.
    app.info({{"KRBundleIdentifier", plistString("com.example.notes")},
              {"KRBundleName", plistString("Notes")},
              {"KRBundleExecutable", plistString("Notes")},
              {"KRBundlePackageType", plistString("APPL")},
              {"KRBundleInfoPlistURL", plistString("file:///somewhere/Info.plist")},
              {"KRBundleRawInfoPlistURL", plistString("file:///somewhere/Info.plist")}})
        .executable("Notes", "binary")
        .resource("en.lproj/InfoPlist.strings", "\"KRBundleName\" = \"Notes\";")
        .resource("fr.lproj/InfoPlist.strings", "\"KRBundleName\" = \"Notes FR\";")
        .resource("Deep.icns", "deep icon");
    // This icon lies beside Contents while Deep.icns lies among the resources, so that both places
    // an icon name is looked up in are exercised.
    qbtest::writeFixtureFile(app.path() / "Notes.icns", "top icon");
    qbtest::writeFixtureFile(app.path() / "Art/Nested.icns", "nested icon");
    fs::create_directories(app.resources() / "de.lproj");
    // The link's own name lies inside the bundle and only its target is outside, so a check on the
    // name alone would let it through.
    fs::create_symlink(outside(), app.path() / "Linked.icns");
    BundleFixture share = app.plugIn("Share.appex");
    share.info({{"KRBundleIdentifier", plistString("com.example.notes.share")}, {"KRBundleName", plistString("Share")}});
    BundleFixture widget = app.extension("Widget.appex");
    widget.info({{"KRBundleIdentifier", plistString("com.example.notes.widget")}, {"KRBundleName", plistString("Widget")}});
    ::chmod(app.path().c_str(), 0750);
    return app;
  }

  // Bundle data that lists the icon names and the two plug-ins, registered
  // at their folders on a mounted volume.
  void listIconsAndPlugins(const BundleFixture& app) {
    tablestest::BundleFactory factory(db_);
    const QBContainerID container = factory.mountedRootContainer();
    // ASSERT_ macros return from the function they stand in, so a failure here ends this helper
    // and not the test that called it; the failure is still recorded.
    ASSERT_NE(container, 0u);
    std::vector<uint32_t> plugins;
    for (const fs::path& plugin : {app.support() / "PlugIns/Share.appex", app.support() / "Extensions/Widget.appex"}) {
      // Zeroed first, so the fields not set below are 0; the bookmark and the container together
      // place the plug-in on the mounted volume.
      QBPluginData data{};
      data.base.bookmark = factory.alias(plugin.string());
      data.base.container = container;
      plugins.push_back(_QBPluginAdd(db_, data));
      ASSERT_NE(plugins.back(), 0u);
    }
    // Held in a Ref of its own because names below stores bare pointers; the string must live
    // until the array has been made.
    kr::Ref<KRStringRef> absolute = kr::makeString(outside().string());
    // Seven names, and the count given to KRArrayCreate must follow if one is added. Notes.icns,
    // Deep.icns and Art/Nested.icns are to be copied; the parent path, the absolute path, the link
    // and the missing file are to be skipped without failing the write.
    const void* names[] = {KRSTR("Notes.icns"),  KRSTR("Deep.icns"), KRSTR("../secret.icns"),
                           absolute.get(),       KRSTR("Linked.icns"),                  KRSTR("Missing.icns"), KRSTR("Art/Nested.icns")};
    kr::Ref<KRArrayRef> icons = kr::adopt(KRArrayCreate(nullptr, names, 7, &kKRTypeArrayCallBacks));
    data_.iconFileNames = _QBDatabaseCreateStringArray(db_, icons.get(), false, nullptr);
    OSStatus status = 0;
    data_.plugins = _VXArrayCreate(db_.store(), plugins.data(), uint32_t(plugins.size()), &status);
    ASSERT_EQ(status, 0);
    // Set last, so if an assertion above ends the helper early, the fake does not hand out
    // half-filled data.
    gFindData = &data_;
  }

  // Runs the synchronous form with the fixture's scratch context, so the status comes straight
  // back and the globals can be read as soon as it returns.
  OSStatus write(const fs::path& source, const fs::path& destination) {
    Database::Context context(&context_);
    return _QBWriteBundlePlaceholderToURLInternal(context, urlOf(source).get(), urlOf(destination).get());
  }

  testsupport::TempDir root_;
  testsupport::ScopedEnv tmpdir_{"TMPDIR", (root_.path() / "tmp").c_str()};
  tablestest::ScratchDatabase db_;
  QBContext context_{kr::Ref<_QBDatabase>(db_.get())};
  QBBundleData data_{};
  BundleObjects previousObjects_{};
  std::optional<qbtest::ScopedHooks<RegistrationServices>> hooks_;
};

TEST_F(AppPlaceholders, APlaceholderHoldsTheMarkedInfoLocalizationsIconsAndPluginPlaceholders) {
  const BundleFixture app = writeApplication();
  listIconsAndPlugins(app);
  const fs::path placeholder = destinations() / "Notes.app";
  ASSERT_EQ(write(app.path(), placeholder), 0);

  // The Info dictionary, binary, marked, without its own locations.
  const std::string bytes = readFile(placeholder / "Info.plist");
  // "bplist" is the magic that opens a binary property list; an XML one would begin with other
  // bytes and fail here, before any parsing.
  ASSERT_EQ(bytes.compare(0, 6, "bplist"), 0);
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  kr::Ref<KRPropertyListRef> info =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
  ASSERT_TRUE(info);
  KRDictionaryRef dictionary = rz::handle<KRDictionaryRef>(info.get());
  // Compared by identity with the boolean constant, so a string or a number that merely means yes
  // would not pass.
  EXPECT_EQ(KRDictionaryGetValue(dictionary, KRSTR("IsPlaceholder")), kKRBooleanTrue);
  EXPECT_FALSE(KRDictionaryGetValue(dictionary, KRSTR("KRBundleInfoPlistURL")));
  EXPECT_FALSE(KRDictionaryGetValue(dictionary, KRSTR("KRBundleRawInfoPlistURL")));
  EXPECT_TRUE(KRDictionaryGetValue(dictionary, KRSTR("KRBundleIdentifier")));

  // Every localization gets its folder; the strings file where the source has it.
  EXPECT_EQ(readFile(placeholder / "fr.lproj/InfoPlist.strings"), "\"KRBundleName\" = \"Notes FR\";");
  EXPECT_TRUE(fs::exists(placeholder / "en.lproj/InfoPlist.strings"));
  EXPECT_TRUE(fs::is_directory(placeholder / "de.lproj"));
  EXPECT_TRUE(fs::is_empty(placeholder / "de.lproj"));

  // Icons inside the bundle (at its top, else among its resources), under
  // their last component; nothing from outside.
  EXPECT_EQ(readFile(placeholder / "Notes.icns"), "top icon");
  EXPECT_EQ(readFile(placeholder / "Deep.icns"), "deep icon");
  EXPECT_EQ(readFile(placeholder / "Nested.icns"), "nested icon");
  // symlink_status does not follow links, so even a dangling link copied into the placeholder
  // would count as present. "secret.icns" stands for two listed names, the parent path and the
  // absolute path, since both have that last component.
  for (const char* refused : {"secret.icns", "Linked.icns", "Missing.icns"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(placeholder / refused))) << refused;

  // No executable; each plug-in in the subfolder it lives in at the source.
  EXPECT_FALSE(fs::exists(placeholder / "Contents"));
  EXPECT_TRUE(fs::exists(placeholder / "PlugIns/Share.appex/Info.plist"));
  EXPECT_TRUE(fs::exists(placeholder / "Extensions/Widget.appex/Info.plist"));
  EXPECT_FALSE(fs::exists(placeholder / "PlugIns/Widget.appex"));

  // The source's security on every item, and the placeholder registered.
  EXPECT_EQ(fs::status(placeholder).permissions() & fs::perms::all, fs::perms(0750));
  // Only the application's folder was given 0750, not the source icon, so finding it on the copied
  // icon shows that the mode comes from the bundle and not from the file copied.
  EXPECT_EQ(fs::status(placeholder / "Notes.icns").permissions() & fs::perms::all, fs::perms(0750));
  ASSERT_FALSE(gRegistered.empty());
  // Only the last entry is compared, so registrations made earlier in the same write would not
  // disturb this check.
  EXPECT_EQ(gRegistered.back(), placeholder.string());
  EXPECT_TRUE(fs::is_empty(temporaryItems())) << "nothing is left in the temporary folder";
}

// kQBStoreMissingErr is an answer the writer carries on from, unlike kQBDataErr in the failure
// cases, which it returns. The icons and plug-ins are listed first, so their absence is due to the
// answer and not to empty data.
TEST_F(AppPlaceholders, AnApplicationThatCannotBeFoundStillGetsAPlaceholderWithoutIconsOrPlugins) {
  const BundleFixture app = writeApplication();
  listIconsAndPlugins(app);
  gFindAnswer = kQBStoreMissingErr;
  const fs::path placeholder = destinations() / "Notes.app";
  ASSERT_EQ(write(app.path(), placeholder), 0);
  EXPECT_TRUE(fs::exists(placeholder / "Info.plist"));
  EXPECT_TRUE(fs::exists(placeholder / "fr.lproj/InfoPlist.strings"));
  EXPECT_FALSE(fs::exists(placeholder / "Notes.icns"));
  EXPECT_FALSE(fs::exists(placeholder / "PlugIns"));
}

TEST_F(AppPlaceholders, FailuresLeaveTheDestinationAndTheTemporaryFolderAsTheyWere) {
  const BundleFixture app = writeApplication();
  std::ofstream(root_.path() / "plain-file") << "not a bundle";
  fs::create_directories(root_.path() / "Folder");
  fs::create_directories(root_.path() / "Lone.appex");
  // The folder inside makes Taken.app non-empty, which is what the ENOTEMPTY case depends on; its
  // survival is checked at the end.
  fs::create_directories(destinations() / "Taken.app/kept");
  const struct {
    const char* name;
    fs::path source, destination;
    OSStatus find;
    OSStatus expected;
  } cases[] = {
      {"a plain file", root_.path() / "plain-file", destinations() / "A.app", 0, -1407},
      {"no destination folder", app.path(), destinations() / "missing/A.app", 0, kQBFileNotFoundErr},
      {"a folder of no bundle class", root_.path() / "Folder", destinations() / "A.app", 0, kQBBundleClassNotRegisteredErr},
      {"an unregistered plug-in", root_.path() / "Lone.appex", destinations() / "A.appex", 0, kQBApplicationNotFoundErr},
      {"find-or-register fails", app.path(), destinations() / "A.app", kQBDataErr, kQBDataErr},
      {"an occupied destination", app.path(), destinations() / "Taken.app", 0,
       _QBGetOSStatusFromPOSIXErrorCode(66 /* ENOTEMPTY */)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gFindAnswer = c.find;
    // Cleared for each case, so that the check below speaks of this write alone.
    gRegistered.clear();
    EXPECT_EQ(write(c.source, c.destination), c.expected);
    EXPECT_TRUE(fs::is_empty(temporaryItems()));
    EXPECT_TRUE(gRegistered.empty());
  }
  // Three of the cases aim at A.app, so one check after the loop covers them all.
  EXPECT_FALSE(fs::exists(destinations() / "A.app"));
  EXPECT_FALSE(fs::exists(destinations() / "A.appex"));
  EXPECT_TRUE(fs::exists(destinations() / "Taken.app/kept"));
}

TEST_F(AppPlaceholders, SubfoldersAreMadePrivateAndAnExistingOneCounts) {
  const fs::path folder = root_.path() / "Staging";
  fs::create_directories(folder);
  kr::Ref<FSNode> node = FSNode::nodeWithPath(kr::makeString(folder.string()).get(), kFSNodeFlagIsDirectory, nullptr);
  ASSERT_TRUE(node);
  kr::Ref<FSNode> made = _QBCreatePlaceholderSubfolder(node.get(), KRSTR("PlugIns"));
  ASSERT_TRUE(made);
  EXPECT_EQ(fs::status(folder / "PlugIns").permissions() & fs::perms::all, fs::perms(0700));
  // The folder is there from the call above, and the second call still gives a node: existing is
  // success, not an error.
  EXPECT_TRUE(_QBCreatePlaceholderSubfolder(node.get(), KRSTR("PlugIns")));
  std::ofstream(folder / "file") << "x";
  // "file" is a regular file, so nothing can be made beneath it and the result is null.
  EXPECT_FALSE(_QBCreatePlaceholderSubfolder(node.get(), KRSTR("file/inner")));
}

// ---- The exported form -------------------------------------------------------------

struct Completion {
  // Guards the results below, which the block may write on another thread while waitForCall is
  // waiting.
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
  bool succeeded = false;
  // Starts at 1, so a status of 0 can only have been written by the block.
  OSStatus status = 1;
  std::string debugDescription;

  // Every block made holds a copy: once the writer has let go of its
  // blocks, no further call can come.
  std::shared_ptr<int> held = std::make_shared<int>(0);
  // held itself accounts for one reference and each living copy of a block adds another: with one
  // block outstanding the count is 2, and it falls to 1 when the last copy is destroyed.
  bool released() const { return held.use_count() == 1; }

  // The block captures this as a bare pointer, so the Completion must outlive every copy; keep
  // does not extend its life, it only makes the copies countable.
  QBPlaceholderCompletion block() {
    return [this, keep = held](Boolean ok, const RZError* error) {
      std::lock_guard<std::mutex> hold(lock);
      ++calls;
      succeeded = ok;
      status = error ? _QBGetOSStatusFromRZError(error) : 0;
      if (error) debugDescription = std::string(kr::utf8(kr::adopt(error->copyDebugDescription()).get()));
      changed.notify_all();
    };
  }
  // The predicate is tested before waiting, so a call that came earlier is not missed; after 30
  // seconds without one the result is false.
  bool waitForCall() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return calls > 0; });
  }
};

// The exported form in a process of its own: writes the placeholder named by
// the environment with find-or-register and registration answering at once,
// waits for the completion and prints what it was called with.
QB_TEST_ROLE_MAIN(placeholderWriter) {
  const char* source = std::getenv("QB_PLACEHOLDER_SOURCE");
  const char* destination = std::getenv("QB_PLACEHOLDER_DESTINATION");
  // Each way to fail has its own exit status, which the parent test reports: 2 for a missing
  // variable, 3 for no completion in time, 4 for a block never let go of.
  if (!source || !destination) return 2;
  RegistrationServices fakes = Hooks<RegistrationServices>::get();
  fakes._QBFindOrRegisterBundleNode = &fakeFindOrRegister;
  fakes._QBRegisterBundleNode = &fakeRegisterNode;
  // Installed without a scoped guard, since this process ends with the role. gFindAnswer and
  // gFindData keep their initial 0 and null here, so the placeholder is written without icons or
  // plug-ins.
  Hooks<RegistrationServices>::install(fakes);
  setBundleObjects({[](KRAllocatorRef allocator, KRURLRef url) -> KRTypeRef {
                      return _KRBundleCreateUnique(allocator, url);
                    },
                    nullptr});
  Completion completion;
  _QBWriteApplicationPlaceholderToURL(urlOf(source).get(), urlOf(destination).get(), 0, completion.block());
  if (!completion.waitForCall()) return 3;
  // The calls are counted once the writer has let go of the completion.
  if (!qbtest::waitUntil([&] { return completion.released(); })) return 4;
  std::lock_guard<std::mutex> hold(completion.lock);
  // The parent searches the output for this exact wording, so the format and the answers in the
  // exported form's test must change together.
  std::printf("succeeded %d status %d calls %d\n", int(completion.succeeded), int(completion.status), completion.calls);
  std::fflush(stdout);
  return 0;
}

TEST_F(AppPlaceholders, BadArgumentsAreAnsweredAtOnceWithParamErr) {
  const BundleFixture app = writeApplication();
  kr::Ref<KRURLRef> source = urlOf(app.path()), destination = urlOf(destinations() / "Notes.app");
  kr::Ref<KRURLRef> web = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("https://example.com/Notes.app"), nullptr));
  const struct {
    const char* name;
    KRURLRef source, destination;
    uint64_t options;
  } cases[] = {
      {"options", source.get(), destination.get(), 1},
      {"no source", nullptr, destination.get(), 0},
      {"no destination", source.get(), nullptr, 0},
      {"not a file URL", web.get(), destination.get(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Completion for each case, so calls is 1 only if this very call answered. No lock or
    // wait is needed to read it, because the answer must come before the function returns.
    Completion completion;
    _QBWriteApplicationPlaceholderToURL(c.source, c.destination, c.options, completion.block());
    EXPECT_EQ(completion.calls, 1) << "called before the call returns";
    EXPECT_FALSE(completion.succeeded);
    EXPECT_EQ(completion.status, kQBParamErr);
    EXPECT_NE(completion.debugDescription.find("invalid input parameters"), std::string::npos);
  }
  // The arguments are otherwise valid, so the missing completion is the only reason for nothing to
  // be written.
  _QBWriteApplicationPlaceholderToURL(source.get(), destination.get(), 0, nullptr);
  EXPECT_FALSE(fs::exists(destinations() / "Notes.app")) << "without a completion nothing is done";
}

TEST_F(AppPlaceholders, TheExportedFormWritesOnItsQueueAndCallsTheCompletionOnce) {
  // The exported form opens the process's own database: it runs in a child
  // without a daemon, so that this process keeps none.
  const BundleFixture app = writeApplication();
  const struct {
    const char* name;
    fs::path source;
    const char* answer;
  } cases[] = {
      {"an application", app.path(), "succeeded 1 status 0 calls 1"},
      {"a plain file", app.support() / "Info.plist", "succeeded 0 status -1407 calls 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one destination, so the first one's placeholder has to go: left there, it
    // would occupy the destination and satisfy the Info.plist check of the second.
    fs::remove_all(destinations() / "Out.app");
    const qbtest::RoleOutcome outcome = qbtest::runSelf(
        {"QB_TEST_ROLE=placeholderWriter", "QB_NO_SERVER=1", "HOME=" + root_.path().string(),
         "TMPDIR=" + temporaryItems().string(), "QB_PLACEHOLDER_SOURCE=" + c.source.string(),
         "QB_PLACEHOLDER_DESTINATION=" + (destinations() / "Out.app").string()});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
    EXPECT_NE(outcome.output.find(c.answer), std::string::npos) << outcome.output;
    // The expectation hangs on the case's name, so renaming "an application" above means changing
    // it here too.
    EXPECT_EQ(fs::exists(destinations() / "Out.app/Info.plist"), std::string(c.name) == "an application");
    EXPECT_TRUE(fs::is_empty(temporaryItems()));
  }
}

}  // namespace
