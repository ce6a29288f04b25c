// Decryption of arbitrary packages under a fixed device key: no crash, and
// the only outcomes are the plaintext of a package that verifies (as long as
// the package less its 34-byte header), error 259 of RZMochrelErrorDomain for
// a package that is too short or of another revision, and -26275 for one
// whose tag does not verify. Whatever opens seals again to a package that
// opens to the same bytes.
#include <cstdint>
#include <cstring>
#include <span>

#include "FuzzCheck.h"
#include "daemon/QBDDeviceEncryptionService.h"

namespace DE = Quaybell::DeviceEncryption;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DE::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xa5 ^ i);
  const std::span<const uint8_t> package(data, size);
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> plain = DE::openPackage(key, package, &error);
  if (!plain) {
    check(error);
    const bool refused = KREqual(error->domain(), RZMochrelErrorDomain) && error->code() == 259;
    const bool tampered = KREqual(error->domain(), RZOSStatusErrorDomain) && error->code() == -26275;
    check(refused || tampered);
    check(!refused || size < DE::kPackageHeaderSize || (size >= 2 && (data[0] != 0 || data[1] != 3)));
    return 0;
  }
  check(size >= DE::kPackageHeaderSize && data[0] == 0 && data[1] == 3);
  const size_t length = size_t(KRDataGetLength(plain.get()));
  check(length == size - DE::kPackageHeaderSize);
  const std::span<const uint8_t> bytes(KRDataGetBytePtr(plain.get()), length);
  kr::Ref<KRDataRef> sealed = DE::sealPackage(key, bytes, &error);
  check(sealed);
  kr::Ref<KRDataRef> again = DE::openPackage(
      key, std::span<const uint8_t>(KRDataGetBytePtr(sealed.get()), size_t(KRDataGetLength(sealed.get()))), &error);
  check(again && KRDataGetLength(again.get()) == KRIndex(length) &&
        (length == 0 || std::memcmp(KRDataGetBytePtr(again.get()), bytes.data(), length) == 0));
  return 0;
}
