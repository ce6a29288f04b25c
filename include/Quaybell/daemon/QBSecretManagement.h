// QBSecretManagement.h — data that must not be readable outside the system,
// encrypted and decrypted by the system daemon's device-encryption service
// with its device key, which never leaves that daemon.
//
// - _QBSecretManagementVersion is the revision of the data package (3).
// - The calls reach the service of the system instance ("encryption",
//   always privileged); only programs holding
//   "com.orvane.private.stratabase.canUseDeviceEncryptionService" are
//   served. A refused or unreachable service reaches the caller as the
//   connection's error: the reply gets (nil, that error) once.
// - _QBSecretManagementDecryptDataSync waits for the answer (at most the
//   service's reply limit) and stores the error through outError when one
//   came, also together with data.
// Thread-safe.
#pragma once

#include <functional>

#include "Kelvane/KRData.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

using QBSecretManagementReply = std::function<void(KRDataRef data, const RZError* error)>;

QB_EXTERN_C_BEGIN

QB_EXPORT int64_t _QBSecretManagementVersion(void);
QB_EXPORT void _QBSecretManagementEncryptData(KRDataRef data, QBSecretManagementReply reply);
QB_EXPORT void _QBSecretManagementDecryptData(KRDataRef package, QBSecretManagementReply reply);
// The plain data (owned), or NULL.
QB_EXPORT KRDataRef _QBSecretManagementDecryptDataSync(KRDataRef package, kr::Ref<const RZError>* outError);

QB_EXTERN_C_END
