// QBServiceDataEvent.h — the service data event ("aevt"/"ocon"): data items
// that another process hands to one of this application's services, each put
// on a fresh pasteboard and offered through the service provider the
// application registered with its service controller.
//
// - _QBInstall_ocon_EventHandler installs the handler (system level,
//   reference constant 0) once, for the application framework; it does
//   nothing when the event library or its OVInstallEventHandler is missing.
// - The handler answers -1708 when no item reached a provider that took it,
//   else the status of the walk over the items: 0 when every item went
//   through, or the status of a malformed item after which the walk stopped
//   (-1703, -1701, -41).
// - Items are outside input: a "jwxc" item's property list is at most 16 MiB
//   and must hold a string under "jwx" and data under "data"; an item's data
//   is read only when the library gives its size.
#pragma once

#include "OrvaneEvent/OV.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_EXPORT void _QBInstall_ocon_EventHandler(void);
QB_NODISCARD QB_EXPORT OSErr _QBHandle_ocon_Event(const OrvaneEvent* event, OrvaneEvent* reply, void* refcon);

QB_EXTERN_C_END
