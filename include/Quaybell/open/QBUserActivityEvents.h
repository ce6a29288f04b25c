// QBUserActivityEvents.h — continuing a user activity: the "optc" event's
// security handler and event handler that every application installs when it
// checks in, and the "GURL" event a web-browsing activity sends to its own
// process with the page URL.
//
// The sender's audit token ("tokn") and the UI agent's token ("acat") are
// read as the event library's receiver stamped them: it replaces any "tokn"
// with the kernel's unless the UI agent sent the event, and any "acat" of
// another sender with that sender's own token, so a forged pair is refused
// (-10004).
#pragma once

#include "OrvaneEvent/OV.h"
#include "Quaybell/base/QBBase.h"

class RZUserActivity;

QB_EXTERN_C_BEGIN

// 0 lets the event through: an unsandboxed sender, one entitled
// "com.orvane.private.stratabase.canopenactivity", or one whose event the UI
// agent let through ("acat"). The status of reading the sender's token when it
// cannot be read; otherwise -10004.
QB_NODISCARD QB_EXPORT OSErr _OPTCEventSecurityHandler(const OrvaneEvent* event, OrvaneEvent* reply, void* refcon);
// Fetches the activity the direct parameter's UUID text names (waiting for
// the fetch) and sends a web-browsing one's "GURL" event. Always 0.
QB_NODISCARD QB_EXPORT OSErr _OPTCEventHandler(const OrvaneEvent* event, OrvaneEvent* reply, void* refcon);

QB_EXTERN_C_END

// Sends this process a "GURL"/"GURL" event whose direct parameter ("utf8") is
// the absolute string of a web-browsing activity's page URL, without waiting
// for a reply. False (and a log line) for another activity, one without a
// page URL, or when the event cannot be made or sent.
QB_EXPORT bool sendGURLOrvaneEvent(const RZUserActivity* activity);
