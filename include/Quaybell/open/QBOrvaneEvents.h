// QBOrvaneEvents.h — the open core's services over the inter-application
// event library: the "optc" handlers of every application, optional event
// parameters, and sending an event with the default annotations.
//
// The event library itself (OrvaneEvent/OV.h) is opened at run time; inside
// the library, the OV… functions are wrappers of the same names that answer
// -3296 (or null, 0, false) when it or the function is absent
// (Source/open/QBOrvaneEventsLibrary.h).
#pragma once

#include "OrvaneEvent/OV.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// Installs the security handler and then the event handler of the "optc"
// event ("aevt"/"optc"), system level, reference constant 0. The result is
// the event handler's installation status (-3296 without the library); the
// security handler's is ignored.
QB_NODISCARD QB_EXPORT OSStatus _QBInstallSystemLevelOPTCOrvaneEventHandler(void);

// Adds a parameter that the receiver may ignore: the descriptor under its
// keyword, and the keyword appended to the event's "optk" list. 0 and nothing
// changed for a null parameter or one whose descriptor is of type "null".
QB_NODISCARD QB_EXPORT OSStatus _QBAddOptionalParamToOV(OrvaneEvent* event, const OVKeyDesc* param);

// Annotates and sends the event with no annotations, the sender's audit token
// (null: this process's) and the flag word 0x10000.
QB_NODISCARD QB_EXPORT OSStatus _QBAnnotateAndSendOrvaneEvent(OrvaneEvent* event, const audit_token_t* senderAuditToken);

// Hands the session router (listener registration and target look-ups
// through quaybelld) to the event library a program links itself, as the UI
// agent does to deliver items: the library gets it otherwise only when the
// open core opens the library at its first event call.
QB_EXPORT void _QBRouteLinkedOrvaneEventsLibrary(void);

QB_EXTERN_C_END
