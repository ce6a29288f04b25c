// The session tests watch named notifications in a folder of their own
// (Support/PrivateNotifyFolder.h), shared with the daemons and applications
// they start.
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
