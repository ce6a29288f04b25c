// The quaybelld tests start session daemons whose notifications the tools watch:
// a notification folder of the program's own (Support/PrivateNotifyFolder.h)
// keeps the daemons of other test processes from reaching them.
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
