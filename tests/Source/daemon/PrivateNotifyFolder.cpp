// The daemon tests post and watch named notifications (the language change)
// in a notification folder of their own (Support/PrivateNotifyFolder.h): a
// process reads its folder once, so one folder serves the whole program and
// the daemons it starts.
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
