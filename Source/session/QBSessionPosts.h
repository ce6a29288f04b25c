// QBSessionPosts.h — requests to the session daemon whose reply the caller
// does not wait for.
//
// Each sends exactly the message of its waiting form, on the process's one
// connection: quaybelld handles one connection's messages in the order they
// were sent, so it applies the request before any later request of this
// process, and its reply is only read afterwards (or ignored). A caller that
// goes on without the answer saves one round trip.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRBase.h"
#include "Quaybell/session/QBNotifications.h"
#include "Quaybell/session/QBSessionASN.h"

#include <functional>

namespace Quaybell::Session {

// _QBSendNotification (450), whose reply is ignored anyway: the same
// checks and status.
QB_NODISCARD OSStatus postNotificationWithoutWaiting(QBSessionID session, QBNotificationCode code, const void* data, QBASNRef asn,
                                        double when);

// _QBSetApplicationInformation (510) without asking for the current
// information. The status of what fails before sending comes back at once
// (-13054, -50, -600), as from the waiting form; once sent the answer is 0
// and `applied` (may be empty) hears the daemon's status on the
// connection's reply queue: 0, or -600 as the waiting form gives it.
QB_NODISCARD OSStatus setApplicationInformationWithoutWaiting(QBSessionID session, QBASNRef asn, KRDictionaryRef info,
                                                 std::function<void(OSStatus)> applied);

}  // namespace Quaybell::Session
