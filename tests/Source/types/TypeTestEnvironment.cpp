// The type tests open contexts and run daemon and client processes, which
// post and watch the database's named notifications: in a notification
// folder of the test program's own.
#include "Support/PrivateNotifyFolder.h"

namespace {

QB_TEST_PRIVATE_NOTIFY_FOLDER();

}  // namespace
