// QBInit's flag bits, applied in their order, with the daemon's side of the
// reset and the seeded state faked; the functions that do nothing here.
#include "NodeExtrasTestSupport.h"

#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/tables/QBInit.h"
#include "VXStore/VXStore.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBSecurityServices.h"

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// The fakes are lambdas without captures and cannot reach the fixture, so they report here. The
// order of the entries is the order of the calls.
std::vector<std::string> gEvents;

class QBInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gEvents.clear();
    gLogRegistrationErrors = false;
    Quaybell::RegistrationServices registration;
    registration._QBSetDatabaseIsSeeded = [](Boolean seeded) -> OSStatus {
      gEvents.push_back(seeded ? "seeded" : "unseeded");
      return 0;
    };
    Quaybell::DaemonServices daemon;
    daemon._QBDModifyService_resetDatabase = []() -> OSStatus {
      gEvents.push_back(gLogRegistrationErrors ? "reset (logging)" : "reset");
      return 0;
    };
    Quaybell::SecurityServices security;
    security._QBSetIgnoreQuarantine = [](Boolean) { gEvents.push_back("ignore quarantine"); };
    registration_ = std::make_unique<qbtest::ScopedHooks<Quaybell::RegistrationServices>>(registration);
    daemon_ = std::make_unique<qbtest::ScopedHooks<Quaybell::DaemonServices>>(daemon);
    security_ = std::make_unique<qbtest::ScopedHooks<Quaybell::SecurityServices>>(security);
  }
  void TearDown() override {
    security_.reset();
    daemon_.reset();
    registration_.reset();
    gLogRegistrationErrors = false;
    _QBDefaults::sharedInstance()->setHasServer(hadServer_);  // the "no daemon" bit turns it off
  }

 private:
  const bool hadServer_ = _QBDefaults::sharedInstance()->hasServer();
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::RegistrationServices>> registration_;
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::DaemonServices>> daemon_;
  std::unique_ptr<qbtest::ScopedHooks<Quaybell::SecurityServices>> security_;
};

TEST_F(QBInitTest, FlagsApplyInTheirOrder) {
  // A refused flag returns -4 before anything is applied: no event is recorded and logging stays
  // off.
  EXPECT_EQ(QBInit(1), -4);
  EXPECT_TRUE(gEvents.empty());
  EXPECT_FALSE(gLogRegistrationErrors);

  ASSERT_TRUE(_QBDefaults::sharedInstance()->hasServer());
  Log::CaptureSink sink;
  // Every bit but validation and "no daemon": the reset is the daemon's to do.
  EXPECT_EQ(QBInit(0x3B0), 0);
  // The argument 0x3B0 is made of 0x10, 0x20, 0x80, 0x100 and 0x200. The whole list is compared,
  // so an extra, missing or swapped step fails.
  EXPECT_EQ(gEvents, (std::vector<std::string>{"reset (logging)", "unseeded", "seeded", "ignore quarantine"}));
  EXPECT_TRUE(gLogRegistrationErrors);
  // Starting from npos lets the two asserts below catch a missing line. Without them, a missing
  // completion line would still pass the order check, since any index is less than npos.
  size_t begin = std::string::npos, complete = std::string::npos;
  for (size_t i = 0; i < sink.texts().size(); ++i) {
    if (sink.texts()[i].find("Quaybell: Begin database seeding for uid") != std::string::npos) begin = i;
    if (sink.texts()[i].find("Quaybell: Completed database seeding for uid") != std::string::npos) complete = i;
  }
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(complete, std::string::npos);
  EXPECT_LT(begin, complete);

  EXPECT_EQ(QBTerm(), -4);
  EXPECT_EQ(_QBSaveAndRefresh(), -4);
}

// Validation comes first and its failure ends the call.
TEST_F(QBInitTest, ValidationFailureIsReturnedAtOnce) {
  // The store file's node is made once per process, under the data folder
  // of that moment: the test's data folder is one for the whole program
  // (removed when it ends), so that a repeated run finds the same file.
  static testsupport::TempDir dir;
  testsupport::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
  kr::Ref<KRURLRef> url = _QBDefaults::sharedInstance()->databaseStoreFileURL();
  ASSERT_TRUE(url);
  kr::Ref<KRStringRef> pathString = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
  const std::string path(kr::utf8(pathString.get()));
  ASSERT_EQ(path.rfind(dir.path().string(), 0), 0u) << path;

  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "not a store";
  const OSStatus damaged = _QBValidateDatabase(nullptr);
  ASSERT_NE(damaged, 0);
  EXPECT_EQ(QBInit(0x480), damaged);
  EXPECT_TRUE(gEvents.empty());

  tablestest::ScratchDatabase db;
  ASSERT_EQ(_VXStoreWriteToPath(db.store(), path.c_str(), 0600, kVXStoreWriteOptionAtomic), 0);
  EXPECT_EQ(QBInit(0x480), 0);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"seeded"}));
}

}  // namespace
