// The open tests start session daemons and watch their notifications in a
// notification folder of their own (Support/PrivateNotifyFolder.h), so the
// daemons of other test processes cannot reach them.
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
