// QBDaemonServices.h — what the tables ask of the daemon's services, whose
// subsystem (daemon) sits above them and installs these bodies from its QBBodies.h
// (Quaybell::Hooks<DaemonServices>::install). Until then each entry is
// absent: no access, nothing sent, and a registration's completion called
// once with no unit and an error.
//
// Entries:
//   _QBCheckQBDServiceAccessForAuditToken (audit token, service's connection
//     type) → whether the process with that token may look up the service's
//     name; NO for a missing token.
//   _QBDModifyService_removeContainer (container unit): sends
//     removeContainer: to the modify service "modifydb" through its
//     asynchronous proxy (+[_QBDService DWQProxyWithErrorHandler:], no error
//     handler); no reply.
//   _QBDModifyService_registerContainerURL (URL, synchronous, completion):
//     sends registerContainerURL:completionHandler: through the synchronous
//     proxy (synchronous) or the asynchronous one; the reply, or the proxy's
//     error, calls completion(container unit or 0, error or none) once.
//   _QBDModifyService_resetDatabase () → OSStatus: asks the modify service
//     to reset the daemon's database, which it does only for a peer it
//     allows; the reply's status. Absent: nothing is reset.
//   _QBServer_CopySessionLanguages (error out) → in the daemon, the
//     preferred languages of its login session (owned), which the read
//     service hands to a process that cannot see the user's; absent: none,
//     with an error of status -4.
//   _QBSecretManagementDecryptDataSync (encrypted data, error out) → the
//     plain data (owned) that the daemon's device-encryption service gives
//     for it, waiting for the answer. In the daemon itself the data is
//     decrypted in process, never through a request to its own service.
//     Which clients may have data decrypted is the daemon's rule. Absent:
//     none, with an error of status -4.
//   _QBDDeviceIdentifierService_getIdentifier (identifier type, application
//     URL, error out) → the UUID (owned) that the daemon's device-identifier
//     service replies for the application (type 0: for its vendor; 1:
//     advertising), waiting for the reply; none with the proxy's or the
//     service's error. Absent: none, with an error of status -4.
//   _QBDDeviceIdentifierService_clearAllIdentifiersOfType (identifier type):
//     asks the service to forget every identifier of the type; no reply.
//     Absent: nothing is sent.
#pragma once

#include <functional>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/tables/QBContainerData.h"
#include "System/AuditToken.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct DaemonServices {
  using RegistrationCompletion = std::function<void(QBContainerID unit, const RZError* error)>;

  Boolean (*_QBCheckQBDServiceAccessForAuditToken)(const audit_token_t* token, uint32_t connectionType) =
      [](const audit_token_t*, uint32_t) -> Boolean { return false; };
  void (*_QBDModifyService_removeContainer)(QBContainerID unit) = [](QBContainerID) {};
  void (*_QBDModifyService_registerContainerURL)(KRURLRef url, bool synchronous,
                                                 RegistrationCompletion completion) =
      [](KRURLRef, bool, RegistrationCompletion completion) {
        kr::Ref<const RZError> error;
        setHookAbsentError(&error, "_QBDModifyService registerContainerURL:completionHandler:");
        if (completion) completion(0, error.get());
      };
  OSStatus (*_QBDModifyService_resetDatabase)() = []() { return kHookAbsentStatus; };
  KRArrayRef (*_QBServer_CopySessionLanguages)(kr::Ref<const RZError>* error) =
      [](kr::Ref<const RZError>* error) -> KRArrayRef {
    setHookAbsentError(error, "_QBServer_CopySessionLanguages");
    return nullptr;
  };
  KRDataRef (*_QBSecretManagementDecryptDataSync)(KRDataRef data, kr::Ref<const RZError>* error) =
      [](KRDataRef, kr::Ref<const RZError>* error) -> KRDataRef {
    setHookAbsentError(error, "_QBSecretManagementDecryptDataSync");
    return nullptr;
  };
  KRUUIDRef (*_QBDDeviceIdentifierService_getIdentifier)(uint64_t type, KRURLRef applicationURL,
                                                         kr::Ref<const RZError>* error) =
      [](uint64_t, KRURLRef, kr::Ref<const RZError>* error) -> KRUUIDRef {
    setHookAbsentError(error, "_QBDDeviceIdentifierService getIdentifierOfType:forApplicationAtURL:");
    return nullptr;
  };
  void (*_QBDDeviceIdentifierService_clearAllIdentifiersOfType)(uint64_t type) = [](uint64_t) {};
};

inline const DaemonServices& daemonServices() noexcept { return Hooks<DaemonServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::DaemonServices, _QBCheckQBDServiceAccessForAuditToken,
    _QBDModifyService_removeContainer, _QBDModifyService_registerContainerURL, _QBDModifyService_resetDatabase,
    _QBServer_CopySessionLanguages, _QBSecretManagementDecryptDataSync, _QBDDeviceIdentifierService_getIdentifier,
    _QBDDeviceIdentifierService_clearAllIdentifiersOfType);
