// Bundle wrappers on real folders: best and suggested names, the link rule,
// the move into a folder with ordinals, the creator into a folder and at a
// precise place, the updater, and what every finalisation leaves behind.
// Registration of the result goes to a fake of the node registration.
#include "Quaybell/registration/QBBundleWrapperMutation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/registration/QBBundleWrapperNames.h"
#include "Quaybell/registration/QBBundleWrapperStagingReceipt.h"
#include "Support/BundleFixture.h"
#include "Support/LogCapture.h"
#include "System/Quarantine.h"
#include "filesystem/FSNode.h"
#include "registration/QBBundleWrapperNames.h"
#include "tables/QBRegistrationServices.h"

#include "../../Platform/TestSupport.h"
#include "../tables/ScopedHooks.h"

namespace {

namespace fs = std::filesystem;
using namespace Quaybell;
using namespace Quaybell::BundleWrappers;
using qbtest::BundleFixture;
using qbtest::plistString;

// Exercises bundle wrappers from naming to update on real folders, with only node registration
// faked. A wrapper is made in two steps: writeContainerContents lets a content writer fill a
// staged container and return a receipt for the bundle in it, then finalizeWithError moves the
// result into place and registers it. The test class supplies such writers and remembers the
// container, whose parent is the staging area that has to be gone afterwards. The fake appends to
// a global list and answers from a global status, both reset before each test of the class.
kr::Ref<KRURLRef> urlOf(const fs::path& path, bool directory = true) {
  return kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, kr::makeString(path.string()).get(), kKRURLPOSIXPathStyle, directory));
}

// A null URL, or one without a file system form, gives an empty path, which the tests read as
// failure. Trailing slashes are cut so that a folder's URL compares equal to a plain path, but a
// lone "/" stays.
fs::path pathOf(KRURLRef url) {
  uint8_t buffer[4096] = {};
  if (!url || !KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return {};
  std::string path(reinterpret_cast<const char*>(buffer));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string text(KRStringRef string) { return string ? std::string(kr::utf8(string)) : std::string("(null)"); }

// Domain and code must both match, as the same number can stand for different errors in two
// domains. A null error never matches.
bool isStatus(const RZError* error, KRStringRef domain, int64_t code) {
  return error && error->hasDomain(domain) && error->code() == code;
}

std::vector<std::string> registered;
// 0 lets registration succeed; another value becomes the code of the error the fake hands back.
OSStatus registrationAnswer = 0;

Boolean fakeRegisterNode(QBContext* context, FSNode* node, uint32_t options, uint32_t,
                         kr::Ref<const RZError>* error) {
  kr::Ref<KRStringRef> path = node ? node->pathWithError(nullptr) : nullptr;
  // Recorded before the answer is looked at, so a refused registration is in the list as well.
  registered.push_back(path ? std::string(kr::utf8(path.get())) : "(none)");
  // Checked on each call, so every test that finalises a wrapper also checks how registration is
  // asked for.
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(options, uint32_t(kQBRegisterPublicInterface | kQBRegisterForce)) << "as QBRegisterURL(URL, true)";
  if (registrationAnswer == 0) return true;
  if (error) *error = _QBMakeRZError(RZOSStatusErrorDomain, registrationAnswer, nullptr);
  return false;
}

// A bundle named by display name and name, written where the content writer
// is told to put it.
void writeBundle(const fs::path& folder, const std::string& name, const std::string& displayName = {}) {
  qbtest::PlistEntries info{{"KRBundleIdentifier", plistString("com.example.wrapped")},
                            {"KRBundleName", plistString(name)}};
  // The key is left out and not written empty, so that naming has to fall back on the bundle name.
  if (!displayName.empty()) info.push_back({"KRBundleDisplayName", plistString(displayName)});
  BundleFixture(folder).info(info);
}

class BundleWrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    registered.clear();
    registrationAnswer = 0;
    RegistrationServices fakes = Hooks<RegistrationServices>::get();
    fakes._QBRegisterBundleNode = &fakeRegisterNode;
    hooks_.emplace(fakes);
    // A creator for a target directory is given this folder as existing; removing it is left to
    // the tests that need that.
    fs::create_directories(target());
  }

  fs::path target() const { return root_.path() / "Target"; }

  // A content writer that puts a bundle of the name at the relative place
  // inside the container and remembers the container.
  QBBundleWrapperContentWriter writer(const std::string& relative, const std::string& name,
                                      const std::string& displayName = {}) {
    // The strings are captured by value because the writer runs after this function has returned.
    // The test object is captured by pointer and outlives the writers made in its tests.
    return [this, relative, name, displayName](KRURLRef container, kr::Ref<const RZError>*) {
      // The tests learn the place of the staging area from here, as container_.parent_path(), so
      // it can be read only after the writer has run.
      container_ = pathOf(container);
      const fs::path bundle = container_ / relative;
      writeBundle(bundle, name, displayName);
      return QBBundleWrapperStagingReceipt::initWithWrappedBundleURL(urlOf(bundle).get(), nullptr);
    };
  }

  // A wrapper of an inner bundle made through a creator, for the updater.
  fs::path makeWrapper(const std::string& placeholderName, const std::string& innerName) {
    // The placeholder gives the wrapper its name and the inner bundle keeps its own:
    // makeWrapper("Chosen", "Notes") leaves Chosen.app with Notes.app inside.
    const fs::path placeholder = root_.path() / (placeholderName + ".app");
    writeBundle(placeholder, placeholderName);
    kr::Ref<QBBundleWrapperCreator> creator =
        QBBundleWrapperCreator::initForTargetDirectoryURL(urlOf(target()).get(), urlOf(placeholder).get());
    // A null error is success. EXPECT is used since the function returns a value, so callers have
    // to check the path, which is empty after a failure.
    EXPECT_EQ(creator->writeContainerContents(writer(innerName + ".app", innerName)), nullptr);
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> made = creator->finalizeWithError(&error);
    EXPECT_TRUE(made) << (error ? text(kr::adopt(error->copyDescription()).get()) : "");
    return pathOf(made.get());
  }

  // Expects no error but can still return null, so callers assert the result before they use it.
  static kr::Ref<QBBundleWrapperUpdater> updaterFor(const fs::path& wrapper) {
    kr::Ref<const RZError> error;
    kr::Ref<QBBundleWrapperUpdater> updater =
        QBBundleWrapperUpdater::initForExistingWrapperAtURL(urlOf(wrapper).get(), &error);
    EXPECT_EQ(error, nullptr);
    return updater;
  }

  // hooks_ is declared last and so destroyed first, before the folder the wrappers were made in.
  testsupport::TempDir root_;
  fs::path container_;
  std::optional<qbtest::ScopedHooks<RegistrationServices>> hooks_;
};

// ---- Names -------------------------------------------------------------------------

TEST(BundleWrapperNames, TheBestNameComesFromTheDisplayNameThenTheNameThenTheURL) {
  // The view with the NUL needs its length of 3; made from the literal alone it would end after
  // "A".
  const std::string_view dotted = ".Notes/Daily", name = "Plain", slashes = "//..", empty = "", nul("A\0B", 3);
  const struct {
    // A null pointer means that the name is absent, a pointer to an empty view that it is present
    // but blank. Both have to fall through to the next source.
    const std::string_view* display;
    const std::string_view* name;
    const char* fallback;
    const char* best;
  } cases[] = {
      {&dotted, &name, "Url", "Notes Daily"},  // leading dot dropped, "/" a blank
      {nullptr, &name, "Url", "Plain"},
      {nullptr, nullptr, "Url", "Url"},
      {&slashes, &name, "..Url/x", "Url x"},    // nothing left: the fallback, cleaned the same way
      {&empty, nullptr, "", "Untitled"},         // never an empty file name
      {&nul, nullptr, "Url", "A B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.best);
    EXPECT_EQ(bestFilesystemName(c.display, c.name, c.fallback), c.best);
  }
}

TEST_F(BundleWrappers, TheBestNameOfABundleOnDiskReadsItsInfoDictionary) {
  const fs::path both = root_.path() / "Both.app", named = root_.path() / "Named.app";
  writeBundle(both, "Name", ".Hidden/Display");
  writeBundle(named, "Only Name");
  // A folder without an Info dictionary: only its URL is left to name it, and "Bare.bundle" gives
  // "Bare", without the extension.
  fs::create_directories(root_.path() / "Bare.bundle");
  EXPECT_EQ(text(bestFilesystemNameForBundleAtURL(urlOf(both).get()).get()), "Hidden Display");
  EXPECT_EQ(text(bestFilesystemNameForBundleAtURL(urlOf(named).get()).get()), "Only Name");
  EXPECT_EQ(text(bestFilesystemNameForBundleAtURL(urlOf(root_.path() / "Bare.bundle").get()).get()), "Bare");

  kr::Ref<const RZError> error;
  // The best name with the extension added: ".Hidden/Display" becomes "Hidden Display" and then
  // "Hidden Display.app".
  EXPECT_EQ(text(_QBSuggestedFilesystemNameForWrapperWrappingBundleAtURL(urlOf(both).get(), &error).get()),
            "Hidden Display.app");
  EXPECT_EQ(error, nullptr);
}

TEST(BundleWrapperNames, ASuggestedNameNeedsAFileURLWithARealLastComponent) {
  // The three file URLs end in "..", "." or the root and so name no item. The last one has a good
  // name but is not a file URL. All four must give the same error.
  for (const char* url : {"file:///tmp/..", "file:///tmp/.", "file:///", "https://example.com/App.app"}) {
    SCOPED_TRACE(url);
    // Made from a string because urlOf can produce file URLs only.
    kr::Ref<KRURLRef> bad = kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(url).get(), nullptr));
    kr::Ref<const RZError> error;
    EXPECT_FALSE(_QBSuggestedFilesystemNameForWrapperWrappingBundleAtURL(bad.get(), &error));
    ASSERT_TRUE(isStatus(error.get(), RZOSStatusErrorDomain, kQBParamErr));
    EXPECT_EQ(text(kr::adopt(error->copyDebugDescription()).get()).find("bad input URL") != std::string::npos, true);
  }
}

TEST(BundleWrapperNames, OnlyRelativeLinksBelowWrapperWithoutDotComponentsAreAccepted) {
  // What is accepted has "Wrapper" as its whole first component and at least one real component
  // after it; doubled and trailing slashes do no harm. "Wrapper/a/../b" is refused although it
  // would resolve inside, so the rule looks at the text and not at where the path ends up.
  const struct {
    // A view can carry a NUL inside the target. The last case passes 11 bytes, 8 for "Wrapper/"
    // and 3 for A, NUL and B; without the length it would be read as "Wrapper/A", a link of an
    // accepted form.
    std::string_view target;
    bool accepted;
  } cases[] = {
      {"Wrapper/App.app", true},
      {"Wrapper/Deep/Er/App.app", true},
      {"Wrapper//App.app/", true},
      {"Wrapper", false},
      {"Wrapper/", false},
      {"WrapperX/App.app", false},  // the old prefix test let this through
      {"Wrapper/../../etc", false},
      {"Wrapper/a/../b", false},
      {"Wrapper/./App.app", false},
      {"/Wrapper/App.app", false},
      {"Other/App.app", false},
      {std::string_view("Wrapper/A\0B", 11), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    EXPECT_EQ(wrappedBundleLinkIsAcceptable(c.target), c.accepted);
  }
}

// ---- Ordinals ----------------------------------------------------------------------

TEST_F(BundleWrappers, TheMoveTakesTheFirstFreeOrdinalAndNeverReplaces) {
  // The plain name is tried first and counting starts at 2: with "Base.app" and "Base 2.app" taken
  // the result is "Base 3.app". An empty extension adds no dot, so "Base" is followed by "Base 2".
  const struct {
    const char* extension;
    std::vector<std::string> taken;
    const char* expected;
  } cases[] = {
      {"app", {}, "Base.app"},
      {"app", {"Base.app", "Base 2.app"}, "Base 3.app"},
      {"", {"Base"}, "Base 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    testsupport::TempDir folder;
    // The inner folder shows at the end that the taken item is still the same one and was not
    // replaced.
    for (const std::string& name : c.taken) fs::create_directories(folder.path() / name / "kept");
    // Staged in the destination folder itself, so the move stays on one volume and can be a plain
    // rename.
    const fs::path source = folder.path() / "staged";
    fs::create_directories(source / "content");
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> moved = attemptRenameIntoPlaceWithOrdinals(urlOf(source).get(), urlOf(folder.path()).get(),
                                                                 KRSTR("Base"), kr::makeString(c.extension).get(), &error);
    ASSERT_TRUE(moved);
    EXPECT_EQ(pathOf(moved.get()), folder.path() / c.expected);
    EXPECT_TRUE(fs::exists(folder.path() / c.expected / "content"));
    EXPECT_FALSE(fs::exists(source));
    for (const std::string& name : c.taken) EXPECT_TRUE(fs::exists(folder.path() / name / "kept")) << name;
  }
}

TEST_F(BundleWrappers, AHundredTakenNamesFailWithFileExistsAndOtherFailuresStopAtOnce) {
  testsupport::TempDir folder;
  fs::create_directories(folder.path() / "Base.app");
  // "Base.app" and the numbers 2 to 100 make one hundred taken names, which is as far as the
  // search goes.
  for (int n = 2; n <= 100; ++n) fs::create_directories(folder.path() / ("Base " + std::to_string(n) + ".app"));
  const fs::path source = folder.path() / "staged";
  fs::create_directories(source);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(attemptRenameIntoPlaceWithOrdinals(urlOf(source).get(), urlOf(folder.path()).get(), KRSTR("Base"),
                                                  KRSTR("app"), &error));
  EXPECT_TRUE(isStatus(error.get(), RZPOSIXErrorDomain, kRZPOSIXErrorEEXIST));
  EXPECT_TRUE(fs::exists(source));
  // "Base 101.app" was free, so its absence shows that the search stopped at the limit and did not
  // go one further.
  EXPECT_FALSE(fs::exists(folder.path() / "Base 101.app"));

  // A folder that does not exist: its own error, not a search for a free name.
  EXPECT_FALSE(attemptRenameIntoPlaceWithOrdinals(urlOf(source).get(), urlOf(folder.path() / "missing").get(),
                                                  KRSTR("Base"), KRSTR("app"), &error));
  // error still held EEXIST from the call before. ENOENT here shows that the second call replaced
  // it and did not go on through the ordinals.
  EXPECT_TRUE(isStatus(error.get(), RZPOSIXErrorDomain, kRZPOSIXErrorENOENT));
}

// ---- Creation ----------------------------------------------------------------------

TEST_F(BundleWrappers, ACreatedWrapperHoldsTheBundleAndARelativeLinkAndIsRegistered) {
  const fs::path placeholder = root_.path() / "Notes.app";
  writeBundle(placeholder, "Notes", "My Notes");
  kr::Ref<QBBundleWrapperCreator> creator =
      QBBundleWrapperCreator::initForTargetDirectoryURL(urlOf(target()).get(), urlOf(placeholder).get());
  ASSERT_EQ(creator->writeContainerContents(writer("Payload/Inner.app", "Inner")), nullptr);
  // Taken now, while container_ is fresh, to check after the move that the staging area has gone.
  const fs::path staging = container_.parent_path();
  EXPECT_EQ(container_.filename(), "Wrapper");
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(container_).permissions() & fs::perms::all, fs::perms(0755));

  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> made = creator->finalizeWithError(&error);
  ASSERT_TRUE(made) << (error ? text(kr::adopt(error->copyDescription()).get()) : "");
  // The name comes from the placeholder's display name, "My Notes", which goes before its name
  // "Notes". The inner bundle's name has no part in it.
  const fs::path wrapper = target() / "My Notes.app";
  EXPECT_EQ(pathOf(made.get()), wrapper);
  EXPECT_TRUE(fs::is_symlink(wrapper / "WrappedBundle"));
  // The link is relative to the wrapper, so it still holds after the move out of staging. An
  // absolute one would go on naming the staging area, which is removed.
  EXPECT_EQ(fs::read_symlink(wrapper / "WrappedBundle"), "Wrapper/Payload/Inner.app");
  EXPECT_TRUE(fs::exists(wrapper / "Wrapper/Payload/Inner.app/Contents/Info.plist"));
  EXPECT_FALSE(fs::exists(staging));
  // Compares the whole list: exactly one registration, and with the final path, not the staged
  // one.
  EXPECT_EQ(registered, std::vector<std::string>{wrapper.string()});

  // Once only: the second call fails and moves nothing.
  Log::CaptureSink sink;
  // error was null after the first call, so the EEXIST checked next comes from this one.
  EXPECT_FALSE(creator->finalizeWithError(&error));
  EXPECT_TRUE(isStatus(error.get(), RZPOSIXErrorDomain, kRZPOSIXErrorEEXIST));
  EXPECT_TRUE(qbtest::logged(sink, "Attempt to finalize a wrapper operation twice; this is an error in the calling code"));
  EXPECT_TRUE(fs::exists(wrapper / "WrappedBundle"));
  EXPECT_EQ(registered.size(), 1u);
}

TEST_F(BundleWrappers, CreationTakesTheNextOrdinalWhenTheNameIsTakenAndFailsAfterAHundred) {
  const fs::path placeholder = root_.path() / "Notes.app";
  writeBundle(placeholder, "Notes");
  fs::create_directories(target() / "Notes.app");
  fs::create_directories(target() / "Notes 2.app");
  // Each call makes a new creator, as one creator can be finalised only once. A failure comes back
  // as an empty path.
  auto create = [&](kr::Ref<const RZError>* error) {
    kr::Ref<QBBundleWrapperCreator> creator =
        QBBundleWrapperCreator::initForTargetDirectoryURL(urlOf(target()).get(), urlOf(placeholder).get());
    EXPECT_EQ(creator->writeContainerContents(writer("Inner.app", "Inner")), nullptr);
    return pathOf(creator->finalizeWithError(error).get());
  };
  kr::Ref<const RZError> error;
  // "Notes.app" and "Notes 2.app" are taken, so the third name is used.
  EXPECT_EQ(create(&error), target() / "Notes 3.app");

  // Starts at 4 because the call above made "Notes 3.app". With that one, all hundred names are
  // now taken.
  for (int n = 4; n <= 100; ++n) fs::create_directories(target() / ("Notes " + std::to_string(n) + ".app"));
  EXPECT_EQ(create(&error), fs::path());
  EXPECT_TRUE(isStatus(error.get(), RZPOSIXErrorDomain, kRZPOSIXErrorEEXIST));
  EXPECT_FALSE(fs::exists(container_.parent_path())) << "the staging area is removed";
}

TEST_F(BundleWrappers, AWrappedBundleOutsideTheContainerFailsTheWriteAndTheFinalisation) {
  const fs::path placeholder = root_.path() / "Notes.app", outside = root_.path() / "Outside.app";
  writeBundle(placeholder, "Notes");
  writeBundle(outside, "Outside");
  kr::Ref<QBBundleWrapperCreator> creator =
      QBBundleWrapperCreator::initForTargetDirectoryURL(urlOf(target()).get(), urlOf(placeholder).get());
  Log::CaptureSink sink;
  // The writer itself reports success and hands back a receipt. The failure has to come from the
  // check that the receipt's bundle lies inside the container.
  kr::Ref<const RZError> written = creator->writeContainerContents([&](KRURLRef container, kr::Ref<const RZError>*) {
    container_ = pathOf(container);
    return QBBundleWrapperStagingReceipt::initWithWrappedBundleURL(urlOf(outside).get(), nullptr);
  });
  ASSERT_TRUE(isStatus(written.get(), QBApplicationWorkspaceErrorDomain, 112));
  EXPECT_TRUE(qbtest::logged(sink, "is not contained within provided container URL"));
  kr::Ref<const RZError> error;
  // After a failed write, finalising must repeat the write's error and still clear the staging
  // area, without touching the target or registering anything.
  EXPECT_FALSE(creator->finalizeWithError(&error));
  EXPECT_TRUE(isStatus(error.get(), QBApplicationWorkspaceErrorDomain, 112));
  EXPECT_TRUE(qbtest::logged(sink, "writing container contents has already failed; operation cannot be finalized"));
  EXPECT_FALSE(fs::exists(container_.parent_path()));
  EXPECT_TRUE(fs::is_empty(target()));
  EXPECT_TRUE(registered.empty());
}

TEST_F(BundleWrappers, AWritersOwnErrorStandsAndAnAbandonedCreatorLeavesNothing) {
  const fs::path placeholder = root_.path() / "Notes.app";
  writeBundle(placeholder, "Notes");
  {
    kr::Ref<QBBundleWrapperCreator> creator =
        QBBundleWrapperCreator::initForTargetDirectoryURL(urlOf(target()).get(), urlOf(placeholder).get());
    kr::Ref<const RZError> written = creator->writeContainerContents([&](KRURLRef container, kr::Ref<const RZError>* e) {
      container_ = pathOf(container);
      *e = _QBMakeRZError(RZPOSIXErrorDomain, kRZPOSIXErrorENOSPC, nullptr);
      // An empty receipt together with the error set above is how a writer reports failure. The
      // error must reach the caller unchanged, here and again from finalizeWithError.
      return kr::Ref<const QBBundleWrapperStagingReceipt>();
    });
    EXPECT_TRUE(isStatus(written.get(), RZPOSIXErrorDomain, kRZPOSIXErrorENOSPC));
    kr::Ref<const RZError> error;
    EXPECT_FALSE(creator->finalizeWithError(&error));
    EXPECT_TRUE(isStatus(error.get(), RZPOSIXErrorDomain, kRZPOSIXErrorENOSPC));
  }
  {
    // Never finalised. The end of this block drops the reference, and that alone has to remove the
    // staging area.
    kr::Ref<QBBundleWrapperCreator> abandoned =
        QBBundleWrapperCreator::initForTargetDirectoryURL(urlOf(target()).get(), urlOf(placeholder).get());
    ASSERT_EQ(abandoned->writeContainerContents(writer("Inner.app", "Inner")), nullptr);
    // Makes sure there was something to remove; otherwise the check after the block would prove
    // nothing.
    ASSERT_TRUE(fs::exists(container_));
  }
  EXPECT_FALSE(fs::exists(container_.parent_path()));
  EXPECT_TRUE(fs::is_empty(target()));
}

TEST_F(BundleWrappers, AFailedRegistrationLeavesTheWrapperInPlaceAndAnswersTheError) {
  const fs::path placeholder = root_.path() / "Notes.app";
  writeBundle(placeholder, "Notes");
  // Registration comes after the move, so this failure finds the wrapper already in its place. The
  // call answers with the error and does not undo the move.
  registrationAnswer = kQBUnknownError;
  kr::Ref<QBBundleWrapperCreator> creator =
      QBBundleWrapperCreator::initForTargetDirectoryURL(urlOf(target()).get(), urlOf(placeholder).get());
  ASSERT_EQ(creator->writeContainerContents(writer("Inner.app", "Inner")), nullptr);
  kr::Ref<const RZError> error;
  EXPECT_FALSE(creator->finalizeWithError(&error));
  EXPECT_TRUE(isStatus(error.get(), RZOSStatusErrorDomain, kQBUnknownError));
  EXPECT_TRUE(fs::is_symlink(target() / "Notes.app/WrappedBundle"));
}

TEST_F(BundleWrappers, TheWrappedBundlesQuarantineIsCarriedToTheWrapper) {
  const fs::path placeholder = root_.path() / "Notes.app";
  writeBundle(placeholder, "Notes");
  kr::Ref<QBBundleWrapperCreator> creator =
      QBBundleWrapperCreator::initForTargetDirectoryURL(urlOf(target()).get(), urlOf(placeholder).get());
  // The writer marks the inner bundle before it makes the receipt. The mark is put on that bundle
  // alone, so a mark found on the wrapper has to have been carried over.
  ASSERT_EQ(creator->writeContainerContents([&](KRURLRef container, kr::Ref<const RZError>*) {
    const fs::path bundle = pathOf(container) / "Inner.app";
    writeBundle(bundle, "Inner");
    // Each record from qtn_file_alloc is released with qtn_file_free, here and where the wrapper's
    // mark is read back.
    qtn_file_t record = qtn_file_alloc();
    EXPECT_EQ(qtn_file_set_flags(record, QTN_FLAG_DOWNLOAD), 0);
    EXPECT_EQ(qtn_file_apply_to_path(record, bundle.c_str()), 0);
    qtn_file_free(record);
    return QBBundleWrapperStagingReceipt::initWithWrappedBundleURL(urlOf(bundle).get(), nullptr);
  }),
            nullptr);
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> made = creator->finalizeWithError(&error);
  ASSERT_TRUE(made);
  // A second, empty record, so the flags compared below can only come from the wrapper on disk.
  qtn_file_t read = qtn_file_alloc();
  EXPECT_EQ(qtn_file_init_with_path(read, pathOf(made.get()).c_str()), 0);
  EXPECT_EQ(qtn_file_get_flags(read), uint32_t(QTN_FLAG_DOWNLOAD));
  qtn_file_free(read);
}

TEST_F(BundleWrappers, APreciseCreationSwapsWithWhatIsThereOrMakesThePlace) {
  const fs::path existing = target() / "Fixed.app", fresh = target() / "Fresh.app";
  fs::create_directories(existing / "old-content");
  // The same steps run for an occupied place and for a free one. The path has to come out exactly
  // as asked, with no ordinal, although Fixed.app is already there.
  for (const fs::path& place : {existing, fresh}) {
    SCOPED_TRACE(place.string());
    kr::Ref<QBBundleWrapperCreator> creator = QBBundleWrapperCreator::initTargetingFinalURL(urlOf(place).get());
    ASSERT_EQ(creator->writeContainerContents(writer("Inner.app", "Inner")), nullptr);
    const fs::path staging = container_.parent_path();
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> made = creator->finalizeWithError(&error);
    ASSERT_TRUE(made) << (error ? text(kr::adopt(error->copyDescription()).get()) : "");
    EXPECT_EQ(pathOf(made.get()), place);
    EXPECT_EQ(fs::read_symlink(place / "WrappedBundle"), "Wrapper/Inner.app");
    // This matters for Fixed.app, whose old folder must not be merged with the new contents; for
    // Fresh.app it holds anyway.
    EXPECT_FALSE(fs::exists(place / "old-content"));
    EXPECT_FALSE(fs::exists(staging)) << "the former contents go with the staging area";
  }

  // A place whose folder does not exist: the swap's error, and no empty file
  // is left behind.
  const fs::path nowhere = target() / "missing" / "Fixed.app";
  kr::Ref<QBBundleWrapperCreator> creator = QBBundleWrapperCreator::initTargetingFinalURL(urlOf(nowhere).get());
  kr::Ref<const RZError> written = creator->writeContainerContents(writer("Inner.app", "Inner"));
  kr::Ref<const RZError> error;
  // The parent folder is missing, so the result has nowhere to go. The caller must get an error,
  // and the place must stay empty.
  EXPECT_FALSE(creator->finalizeWithError(&error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(fs::exists(nowhere));
}

// ---- Update ------------------------------------------------------------------------

TEST_F(BundleWrappers, AnUpdaterNeedsALinkThatMeetsTheWrapperRule) {
  const fs::path wrapper = target() / "Broken.app";
  // The wrapped bundle's folder exists, so the missing link is the one thing wrong in the first
  // attempt.
  fs::create_directories(wrapper / "Wrapper/App.app");
  kr::Ref<const RZError> error;
  EXPECT_FALSE(QBBundleWrapperUpdater::initForExistingWrapperAtURL(urlOf(wrapper).get(), &error));
  EXPECT_TRUE(isStatus(error.get(), RZPOSIXErrorDomain, kRZPOSIXErrorENOENT)) << "no link: the read error";

  // One link climbs out with "..", one names another folder, and "WrapperApp.app" merely begins
  // with the same letters, with no slash after "Wrapper".
  for (const char* link : {"Wrapper/../../Elsewhere.app", "Other/App.app", "WrapperApp.app"}) {
    SCOPED_TRACE(link);
    // Clears the link of the round before. In the first round there is none, and remove then
    // returns false without an error.
    fs::remove(wrapper / "WrappedBundle");
    fs::create_symlink(link, wrapper / "WrappedBundle");
    // A new sink for each link, so a message from an earlier round cannot satisfy the check.
    Log::CaptureSink sink;
    EXPECT_FALSE(QBBundleWrapperUpdater::initForExistingWrapperAtURL(urlOf(wrapper).get(), &error));
    EXPECT_TRUE(isStatus(error.get(), RZOSStatusErrorDomain, kQBParamErr));
    EXPECT_TRUE(qbtest::logged(sink, "had unexpected prefix"));
  }
}

TEST_F(BundleWrappers, TheWrappedBundleURLStaysInsideTheWrapper) {
  const fs::path wrapper = makeWrapper("Notes", "Inner");
  ASSERT_FALSE(wrapper.empty());
  kr::Ref<const RZError> error;
  kr::Ref<QBBundleWrapperUpdater> updater = updaterFor(wrapper);
  ASSERT_TRUE(updater);
  EXPECT_EQ(pathOf(updater->wrappedBundleURL().get()), wrapper / "Wrapper/Inner.app");

  // A link inside "Wrapper" that leads out of the wrapper names nothing.
  const fs::path outside = root_.path() / "Outside.app";
  writeBundle(outside, "Outside");
  fs::remove_all(wrapper / "Wrapper/Inner.app");
  // The text of WrappedBundle is still "Wrapper/Inner.app" and meets the rule for links. The
  // escape shows only when the path is resolved, and since the updater was made before this
  // change, the check has to happen at the time of the call.
  fs::create_symlink(outside, wrapper / "Wrapper/Inner.app");
  EXPECT_FALSE(updater->wrappedBundleURL());
}

TEST_F(BundleWrappers, AnUpdateKeepingTheBundlesNameSwapsIntoTheSameWrapper) {
  const fs::path wrapper = makeWrapper("Notes", "Notes");
  ASSERT_EQ(wrapper, target() / "Notes.app");
  kr::Ref<const RZError> error;
  kr::Ref<QBBundleWrapperUpdater> updater = updaterFor(wrapper);
  ASSERT_TRUE(updater);
  // The new bundle goes under "v2", so the old and the new contents have different paths and a
  // leftover of the old ones can be seen.
  ASSERT_EQ(updater->writeContainerContents(writer("v2/Notes.app", "Notes")), nullptr);
  const fs::path staging = container_.parent_path();
  kr::Ref<KRURLRef> made = updater->finalizeWithError(&error);
  ASSERT_TRUE(made) << (error ? text(kr::adopt(error->copyDescription()).get()) : "");
  EXPECT_EQ(pathOf(made.get()), wrapper);
  EXPECT_EQ(fs::read_symlink(wrapper / "WrappedBundle"), "Wrapper/v2/Notes.app");
  // Asked of the same updater after the swap, so it has to answer from the new link and not from
  // what it saw at the start.
  EXPECT_EQ(pathOf(updater->wrappedBundleURL().get()), wrapper / "Wrapper/v2/Notes.app");
  EXPECT_FALSE(fs::exists(wrapper / "Wrapper/Notes.app")) << "the old contents are gone";
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(BundleWrappers, AWrapperNamedAfterItsBundleFollowsARename) {
  const struct {
    bool newNameTaken;
    const char* expected;
  } cases[] = {{false, "Journal.app"}, {true, "Journal 2.app"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Starts each round with an empty target. Otherwise the Journal.app made in the first round
    // would still be there in the second.
    fs::remove_all(target());
    fs::create_directories(target());
    if (c.newNameTaken) fs::create_directories(target() / "Journal.app/kept");
    // Wrapper and inner bundle are both called "Notes", which is what makes the wrapper count as
    // named after its bundle.
    const fs::path wrapper = makeWrapper("Notes", "Notes");
    ASSERT_EQ(wrapper, target() / "Notes.app");
    kr::Ref<const RZError> error;
    kr::Ref<QBBundleWrapperUpdater> updater = updaterFor(wrapper);
    ASSERT_TRUE(updater);
    // The bundle name stays "Notes" and only a display name is added. As that goes first, the best
    // name becomes "Journal", and the wrapper has to follow it.
    ASSERT_EQ(updater->writeContainerContents(writer("Notes.app", "Notes", "Journal")), nullptr);
    kr::Ref<KRURLRef> made = updater->finalizeWithError(&error);
    ASSERT_TRUE(made) << (error ? text(kr::adopt(error->copyDescription()).get()) : "");
    EXPECT_EQ(pathOf(made.get()), target() / c.expected);
    // The wrapper was moved, not copied: nothing may remain under the former name.
    EXPECT_FALSE(fs::exists(wrapper));
    // The updater has to know the new place, with its ordinal if there is one, or this URL would
    // still lead to the former path.
    EXPECT_EQ(pathOf(updater->wrappedBundleURL().get()), target() / c.expected / "Wrapper/Notes.app");
    if (c.newNameTaken) {
      EXPECT_TRUE(fs::exists(target() / "Journal.app/kept"));
    }
  }
}

TEST_F(BundleWrappers, AWrapperWithANameOfItsOwnKeepsItWhenTheBundleIsRenamed) {
  // "Chosen" differs from the inner bundle's "Notes", so the name counts as the wrapper's own.
  const fs::path wrapper = makeWrapper("Chosen", "Notes");
  ASSERT_EQ(wrapper, target() / "Chosen.app");
  kr::Ref<const RZError> error;
  kr::Ref<QBBundleWrapperUpdater> updater = updaterFor(wrapper);
  ASSERT_TRUE(updater);
  // The same new contents as in the test before. Only the wrapper's starting name differs, so that
  // alone decides whether it is renamed.
  ASSERT_EQ(updater->writeContainerContents(writer("Notes.app", "Notes", "Journal")), nullptr);
  EXPECT_EQ(pathOf(updater->finalizeWithError(&error).get()), wrapper);
}

}  // namespace
