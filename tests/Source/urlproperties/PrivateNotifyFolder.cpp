// The urlproperties tests post and watch the show-all-extensions
// notifications in a notification folder of their own.
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
