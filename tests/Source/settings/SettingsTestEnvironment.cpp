// The settings tests post and watch per-user notifications: each test
// process gets a notification folder of its own, as the database tests do.
#include "Source/database/PrivateNotifyFolder.cpp"
