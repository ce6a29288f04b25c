// The tables' tests post and watch removal notifications and commit
// databases in a notification folder of their own
// (Support/PrivateNotifyFolder.h).
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
