// The run-time lookups of the launch road under a platform root of the
// test's own: the Java-runtime loader (missing, partial, whole, not
// trusted), the absent store agent, managed-apps test and graphics library,
// and the usage message.
#include "Log/Sink.h"
#include "base/QBTrustedLibrary.h"
#include "Platform/TestSupport.h"
#include "Support/LogCapture.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchSideFunctions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

using namespace Quaybell::Launch;
namespace fs = std::filesystem;

namespace {

class SideFunctions : public ::testing::Test {
 protected:
  // Lookups are remembered between calls, so they are reset before the root changes. QB_ROOT then
  // redirects the library paths into the temporary directory, and QB_TEST_KETTLERUN_INSTALLED
  // starts out unset so that the test library reports no Java.
  void SetUp() override {
    resetRunTimeLookupsForTesting();
    setenv("QB_ROOT", dir_.path().c_str(), 1);
    setenv("QB_TEST_KETTLERUN_REQUESTS", requests().c_str(), 1);
    unsetenv("QB_TEST_KETTLERUN_INSTALLED");
  }
  // Forgets the lookups again, so that a library loaded from this test's directory does not answer
  // in the next test.
  void TearDown() override {
    resetRunTimeLookupsForTesting();
    unsetenv("QB_ROOT");
    unsetenv("QB_TEST_KETTLERUN_REQUESTS");
    unsetenv("QB_TEST_KETTLERUN_INSTALLED");
    setUsageMessageForTesting({}, {});
  }
  void install(const char* library, mode_t mode = 0755) {
    // relative_path() drops the leading slash. Joining an absolute path with / would discard the
    // temporary directory and point at the real system location.
    const fs::path target = dir_.path() / fs::path(kQBKettlerunFrameworkPath).relative_path();
    fs::create_directories(target.parent_path());
    fs::copy_file(library, target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), mode);
  }
  std::string requests() const { return (dir_.path() / "requests.txt").string(); }
  // Counts one request per line. A file that was never created reads as no lines, so 0 also covers
  // a library that was never called.
  int requestCount() const {
    std::ifstream in(requests());
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  testsupport::TempDir dir_;
};

}  // namespace

TEST_F(SideFunctions, WithoutTheLoaderJavaCountsAsInstalledAndALaterCallTriesAgain) {
  Log::CaptureSink sink;
  EXPECT_FALSE(_QBLoadKettlerunFramework());
  EXPECT_TRUE(qbtest::logged(sink, "Error loading framework"));
  EXPECT_TRUE(_QBIsJavaInstalled());
  // Without a loader the request is dropped quietly, and a null application is accepted.
  _QBRequestRuntimeInstall(nullptr);
  EXPECT_EQ(requestCount(), 0);
  // The library appears between two calls with no reset, so the load that follows succeeds only if
  // the earlier failure was not remembered.
  install(QB_TEST_KETTLERUN_LIBRARY);
  EXPECT_TRUE(_QBLoadKettlerunFramework()) << "a failed open is tried again";
}

// Each library is loaded through a descriptor of its own; the next one
// opened gets the lowest free number, which must not make the loader hand
// back the first library for the second.
TEST_F(SideFunctions, LibrariesOpenedOneAfterTheOtherAreEachTheirOwn) {
  const fs::path folder = dir_.path() / "Libraries";
  fs::create_directories(folder);
  fs::copy_file(QB_TEST_KETTLERUN_PARTIAL_LIBRARY, folder / "first.so");
  fs::copy_file(QB_TEST_KETTLERUN_LIBRARY, folder / "second.so");
  // The path is given as seen from the root: with QB_ROOT set, /Libraries/first.so is the copy in
  // the temporary folder.
  void* first = Quaybell::openTrustedLibrary("/Libraries/first.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(first);
  EXPECT_FALSE(::dlsym(first, "QKRequestRuntimeInstall")) << "the partial library lacks it";
  // The first library stays open during this call, so both handles are live and their comparison
  // means something.
  void* second = Quaybell::openTrustedLibrary("/Libraries/second.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(::dlsym(second, "QKRequestRuntimeInstall")) << "the second library is the whole one";
  ::dlclose(second);
  ::dlclose(first);
}

TEST_F(SideFunctions, AMissingEntryPointFailsTheFirstLoadOnly) {
  install(QB_TEST_KETTLERUN_PARTIAL_LIBRARY);
  Log::CaptureSink sink;
  EXPECT_FALSE(_QBLoadKettlerunFramework());
  EXPECT_TRUE(qbtest::logged(sink, "Error loading symbol "));
  // The first call keeps the opened library even though it reports the missing symbol. The second
  // finds that handle and returns true, so true does not promise that every entry point exists.
  EXPECT_TRUE(_QBLoadKettlerunFramework()) << "the handle stays set";
  // The answer is false here but true with no loader at all, which shows that the library's own
  // function was asked.
  EXPECT_FALSE(_QBIsJavaInstalled()) << "the entry point that is there answers";
  _QBRequestRuntimeInstall(nullptr);
  EXPECT_EQ(requestCount(), 0) << "the missing one is never called";
}

TEST_F(SideFunctions, TheWholeLoaderAnswersAndTakesRequests) {
  install(QB_TEST_KETTLERUN_LIBRARY);
  ASSERT_TRUE(_QBLoadKettlerunFramework());
  EXPECT_FALSE(_QBIsJavaInstalled());
  // Changing the variable without a reset changes the next answer, so the result is asked for anew
  // and not cached.
  setenv("QB_TEST_KETTLERUN_INSTALLED", "1", 1);
  EXPECT_TRUE(_QBIsJavaInstalled());
  fs::create_directories(dir_.path() / "Old.app");
  kr::Ref<FSNode> app = FSNode::nodeWithPath(kr::makeString((dir_.path() / "Old.app").string()).get(), 0, nullptr);
  _QBRequestRuntimeInstall(app.get());
  EXPECT_EQ(requestCount(), 1);
}

TEST_F(SideFunctions, ALoaderOthersMayWriteIsNotLoaded) {
  // This is the same library that loads with mode 0755; write permission for group and others is
  // the only difference. The refusal then has the effect of a missing loader, and Java counts as
  // installed.
  install(QB_TEST_KETTLERUN_LIBRARY, 0777);
  EXPECT_FALSE(_QBLoadKettlerunFramework());
  EXPECT_TRUE(_QBIsJavaInstalled());
}

TEST_F(SideFunctions, AbsentLibrariesAnswerNothing) {
  EXPECT_EQ(PXSCurrentEventTimestamp(), 0u);
  EXPECT_EQ(__KRLookupPictorixFunction("PXSCurrentEventTimestamp"), nullptr);
  EXPECT_FALSE(initZV_ManagedAppsIsAppManagedAtURL(nullptr, KRSTR("com.example.Tool")));
  _SendTillagentEvent(1, KRSTR("/Apps/Tool.app"));  // nothing to call, nothing happens
}

TEST_F(SideFunctions, TheUsageMessageNamesTheProgramExceptTheFileBrowser) {
  struct Case {
    const char* program;
    bool sent;
  };
  for (const Case c : {Case{"Shelfrow", false}, Case{"", false}, Case{"Notes", true}}) {
    SCOPED_TRACE(c.program);
    // The promise is shared with the callback, so it outlives this pass of the loop if a message
    // arrives late from another thread.
    auto sent = std::make_shared<std::promise<std::string>>();
    setUsageMessageForTesting([&] { return c.program; },
                              [sent](const char* domain, const char* signature) {
                                sent->set_value(std::string(domain) + " " + signature);
                              });
    _QBLogAppLaunchMethod();
    // Taking the future after the call loses nothing, since a promise keeps a value that was set
    // earlier.
    std::future<std::string> message = sent->get_future();
    if (c.sent) {
      // Stops the test on a timeout, because get() would otherwise block without end.
      ASSERT_EQ(message.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_EQ(message.get(), "com.orvane.usage.newui.applaunchmethod Notes");
    } else {
      // Silence can only be shown by waiting, so 100 ms without a message counts as not sent.
      EXPECT_EQ(message.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    }
  }
}
