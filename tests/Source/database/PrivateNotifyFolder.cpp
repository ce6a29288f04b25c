// The database tests post and watch the database's named notifications, in
// a notification folder of the test program's own.
#include "Support/PrivateNotifyFolder.h"

namespace {

[[maybe_unused]] ::testing::Environment* const gPrivateNotifyFolder = qbtest::registerPrivateNotifyFolder();

}  // namespace
