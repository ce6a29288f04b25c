// QBDDeviceEncryptionService.h — the daemon's side of the device-encryption
// service "encryption" (its table and wire form:
// QBDDeviceEncryptionServiceInterface.h): the device key, the data package,
// the requests' handlers, and the client object the daemon's framework runs.
// A peer without the service's entitlement is refused at connection
// ("connecting pid %d is not entitled to use the device encryption
// service", then "encryption refused a connection from pid <pid> (euid
// <uid>): the process lacks the entitlement"), so it never hears a message.
//
// The package, 34 + n bytes for n bytes of data: revision 3 (16-bit
// big-endian), the AES-256-GCM tag (16 bytes), the IV (16 fresh random
// bytes), the ciphertext (n bytes); no additional data. Encryption of empty
// data makes a package of exactly 34 bytes, and decryption accepts it (it
// gives empty data back). A shorter package or another revision is refused
// with error 259 of RZMochrelErrorDomain before anything is decrypted; a
// package whose tag does not verify gives -26275 (its underlying error
// -4304 of "QBCipherwellWrappingDomain"); no unauthenticated byte is ever
// handed out.
//
// The key: 32 random bytes kept in the keychain (account
// "com.orvane.Quaybell.encr.3", access group "com.orvane.Quaybell.secrets",
// not synchronizable; for the system instance Security keeps it in root's
// folder) and cached for the process under one lock, so two first requests
// never make two keys. Only an item that is not found, or one of length 0
// (deleted first), makes a new key; any other keychain failure fails the
// request with its status and keeps the stored key. A key that could not be
// stored is never used. The key is the service's Daemon::KeychainSecret.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "daemon/QBDDeviceEncryptionServiceInterface.h"
#include "daemon/QBDKeychainCalls.h"
#include "daemon/QBDService.h"

namespace Quaybell::DeviceEncryption {

inline constexpr uint16_t kPackageRevision = 3;
inline constexpr size_t kPackageHeaderSize = 34;  // revision, tag, IV
inline constexpr size_t kKeySize = 32;

using Key = std::array<uint8_t, kKeySize>;

// The package of `plain` under `key` with a fresh IV; none with an
// OSStatus-domain error (the random generator's status, or -10810 with the
// cipher's status underneath).
kr::Ref<KRDataRef> sealPackage(const Key& key, std::span<const uint8_t> plain, kr::Ref<const RZError>* error);
// The data of a package under `key`, checked for length, revision and tag
// first; none with the error described above.
kr::Ref<KRDataRef> openPackage(const Key& key, std::span<const uint8_t> package, kr::Ref<const RZError>* error);

// Installs the calls where the key is kept (null: the keychain) and forgets
// the cached key.
void setKeyStoreForTesting(const Daemon::KeychainCalls* store);

// The device key (cached, else read or made and stored); none with an
// OSStatus-domain error of the keychain's or the random generator's status.
std::optional<Key> persistentKey(kr::Ref<const RZError>* error);

// Encrypts or decrypts with the device key, as the service's requests do.
kr::Ref<KRDataRef> encrypt(KRDataRef data, kr::Ref<const RZError>* error);
kr::Ref<KRDataRef> decrypt(KRDataRef package, kr::Ref<const RZError>* error);

// Whether this process is the daemon instance that holds the device key.
bool isKeyHolder();

// The daemon's side of the service: no state of its own.
class DeviceEncryptionService {
 public:
  // The handlers of the table: the package or data, or the error.
  void encryptData(RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply);
  void decryptData(RZDWQConnection& peer, ServiceArguments arguments, RZDWQReply reply);
  // Whether a new peer may hear the service (the refusal is logged).
  static bool admitsPeer(RZDWQConnection& peer);
};

}  // namespace Quaybell::DeviceEncryption

// An accepted client of the device-encryption service.
class _QBDDeviceEncryptionClient final : public _QBDClient {
  RZ_DECLARE_CLASS(_QBDDeviceEncryptionClient);
  using _QBDClient::_QBDClient;
};
