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
//
// _QBUnregisterBundleNode(context or none, node, options, out error) and
// _QBUnregisterBundleURL(context or none, URL, options, out error) →
// Boolean: unregister the bundle unit registered at the node (the URL's node
// made with flags 0) in the given context or one opened on the default
// service domain. A node without a registered unit, or a unit gone before
// its removal, is NO with -10814 and changes nothing; any other failure is
// NO with its status, in the OSStatus domain.
//
// _QBUnregisterContainerizedBundleWithIdentifier(context, identifier, which,
// options, out error) → Boolean: unregisters, with the options, every unit
// bound under the bundle identifier (in the binding map's order) that has an
// application container and is a placeholder (`which` 0 or with
// kQBContainerizedPlaceholders) or is not one (`which` 0 or with
// kQBContainerizedApplications). One failure stops none of the others; YES
// when every removal succeeded (also when none was found), else NO with the
// last failing status.
//
// _QBUnregisterURL(URL) → OSStatus: _QBUnregisterBundleURL without a context,
// with kQBUnregisterUpdateContext; 0 or the error's status.
#pragma once

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"

enum : uint32_t {
  kQBUnregisterNoContextUpdate = 0x1000000,
  kQBUnregisterUpdateContext = 0x2000000,
  kQBUnregisterPluginUnit = 0x20000000,
};

// The selection of _QBUnregisterContainerizedBundleWithIdentifier (0: both).
enum : uint32_t {
  kQBContainerizedPlaceholders = 0x1,
  kQBContainerizedApplications = 0x2,
};

class FSNode;

QB_EXTERN_C_BEGIN

[[nodiscard]] QB_EXPORT OSStatus _QBUnregisterBundle(QBContext* context, uint32_t unit, uint32_t options);
[[nodiscard]] QB_EXPORT Boolean _QBUnregisterBundleNode(QBContext* context, FSNode* node, uint32_t options,
                                                        kr::Ref<const RZError>* outError);
[[nodiscard]] QB_EXPORT Boolean _QBUnregisterBundleURL(QBContext* context, KRURLRef url, uint32_t options,
                                                       kr::Ref<const RZError>* outError);
[[nodiscard]] QB_EXPORT OSStatus _QBUnregisterURL(KRURLRef url);
[[nodiscard]] QB_EXPORT Boolean _QBUnregisterContainerizedBundleWithIdentifier(QBContext* context,
                                                                               KRStringRef identifier, uint32_t which,
                                                                               uint32_t options,
                                                                               kr::Ref<const RZError>* outError);

QB_EXTERN_C_END
