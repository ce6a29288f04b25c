// PrivateNotifyFolder.h — a notification folder of the test process's own
// for programs whose tests post and watch named notifications, so that other
// test processes running at the same time (and other programs of the
// machine's system instance, as the tests may run as root) cannot post the
// same names into a test's checks. A test that sets its own folder keeps it;
// children started from the program inherit the folder.
//
// A program registers it once, from one of its source files:
//   QB_TEST_PRIVATE_NOTIFY_FOLDER();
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

}  // namespace qbtest

#define QB_TEST_PRIVATE_NOTIFY_FOLDER()                                   \
  [[maybe_unused]] static ::testing::Environment* const gPrivateNotifyFolder = \
      ::testing::AddGlobalTestEnvironment(new ::qbtest::PrivateNotifyFolder)
