// The database tests post and watch the database's named notifications. Each
// test process gets a notification folder of its own, so that other test
// processes running at the same time (and other programs of the machine's
// system instance, as these tests run as root) cannot post the same names
// into a test's checks. A test that sets its own folder keeps it.
#include "Platform/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class PrivateNotifyFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("QB_NOTIFY_DIR")) return;
    dir_ = std::make_unique<testsupport::TempDir>();
    setenv("QB_NOTIFY_DIR", (dir_->path() / "notify").c_str(), 1);
  }
  void TearDown() override {
    if (dir_) unsetenv("QB_NOTIFY_DIR");
    dir_.reset();
  }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const gPrivateNotifyFolder =
    ::testing::AddGlobalTestEnvironment(new PrivateNotifyFolder);

}  // namespace
