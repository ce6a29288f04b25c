// QBUnregistration.h — removing a registered bundle or plug-in unit.
//
// _QBUnregisterBundle(context or none, unit, options) → OSStatus:
// - In the daemon, and in a process without one, the unit is removed from
//   the given context's database (one is opened on the default service
//   domain when none is given; its failure is the result). With option
//   kQBUnregisterPluginUnit the unit must be a plug-in unit and goes with
//   _QBPluginUnregister; otherwise it must be a bundle unit and goes with
//   _QBBundleRemove (notifying). A unit that is not in its table gives
//   -9499 and changes nothing. A removal raises the database's sequence
//   number by one and arms the save timer (database and package extensions
//   changed).
// - A client with a daemon (hasServer and not isServer) sends
//   unregisterBundleUnit:options: to the daemon; the result is the reply's
//   status. When it succeeds and the options hold
//   kQBUnregisterUpdateContext without kQBUnregisterNoContextUpdate, the
//   given context is brought up to date from the daemon (the update's
//   failure is the result); with no context the process's mapped database
//   is dropped, so that the next context maps the daemon's again.
#pragma once

#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

enum : uint32_t {
  kQBUnregisterNoContextUpdate = 0x1000000,
  kQBUnregisterUpdateContext = 0x2000000,
  kQBUnregisterPluginUnit = 0x20000000,
};

QB_EXTERN_C_BEGIN

[[nodiscard]] QB_EXPORT OSStatus _QBUnregisterBundle(QBContext* context, uint32_t unit, uint32_t options);

QB_EXTERN_C_END
