// The database tests post and watch the database's named notifications in a
// notification folder of their own (Support/PrivateNotifyFolder.h).
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
