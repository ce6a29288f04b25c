// The proxies tests start qbd and watch its change notices in a notification
// folder of their own (Support/PrivateNotifyFolder.h).
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
