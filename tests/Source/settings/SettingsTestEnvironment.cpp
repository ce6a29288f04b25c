// The settings tests post and watch per-user notifications: each test
// process gets a notification folder of its own, as the database tests do.
// The test process itself keeps no persistent preferences and has a
// platform root of its own, so that nothing here reads or writes the
// preferences of the user running the tests (the processes of the daemon
// tests get their own root and user).
#include "Source/database/PrivateNotifyFolder.cpp"

namespace {

class PrivateSettingsPlaces : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("QBDB_TEST_ROLE")) return;  // a role's places are its test's
    root_ = std::make_unique<testsupport::TempDir>();
    setenv("QB_ROOT", root_->path().c_str(), 1);
    setenv("QB_NO_PERSISTENT_PREFS", "1", 1);
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<testsupport::TempDir> root_;
};

[[maybe_unused]] ::testing::Environment* const gPrivateSettingsPlaces =
    ::testing::AddGlobalTestEnvironment(new PrivateSettingsPlaces);

}  // namespace
