// QBSDNotifications.h — how other families of quaybelld post session
// notifications (QBSDNotificationCommands.cpp).
#pragma once

#include "DWQ/DWQBase.h"
#include "Quaybell/session/QBSessionASN.h"

#include <cstddef>
#include <cstdint>

namespace qbsd {

// Sends the event to every subscription that wants it: of `session` (or of
// all sessions of the session's user), for `code`, and for `affected` (the
// packed serial number, 0 for none) when it names applications. `info` may be
// null.
void postNotification(QBSessionID session, int32_t code, double when, uint64_t affected, dwq_object_t info);

// Tests: the number of live subscriptions.
size_t subscriptionCountForTesting();

}  // namespace qbsd
