// The database process tests start qbd and its clients with a notification
// folder of their own (Support/PrivateNotifyFolder.h): a process reads its
// folder once, so one folder serves the whole program and its children.
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
