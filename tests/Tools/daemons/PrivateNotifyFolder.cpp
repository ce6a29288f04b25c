// The daemons these tests start post and watch named notifications (a
// language change ends qbd): a notification folder of the program's own
// (Support/PrivateNotifyFolder.h) keeps other test processes from reaching them.
#include "Support/PrivateNotifyFolder.h"

QB_TEST_PRIVATE_NOTIFY_FOLDER();
