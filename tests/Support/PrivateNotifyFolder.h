// PrivateNotifyFolder.h — a notification folder of the test program's own.
// Test programs that post and watch named notifications register it once
// (from a static object), so that other test processes running at the same
// time, and other programs of the machine's system instance (the tests run as
// root), cannot post the same names into a test's checks. A folder set
// before (QB_NOTIFY_DIR) is kept.
#pragma once

#include "Platform/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace qbtest {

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

// Registers the folder for the program's tests.
inline ::testing::Environment* registerPrivateNotifyFolder() {
  return ::testing::AddGlobalTestEnvironment(new PrivateNotifyFolder);
}

}  // namespace qbtest
