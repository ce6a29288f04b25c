// The registration tests post and watch notifications, in this process and in the
// processes they start, in a notification folder of their own
// (Support/PrivateNotifyFolder.h).
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
