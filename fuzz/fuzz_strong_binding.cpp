// A document's strong-binding attribute from anyone (a downloaded file's
// included): decoded by the binding's codec. The answer is a dictionary of
// version 0 or one of the two damage statuses, never anything else; a
// dictionary that decodes encodes again and decodes to an equal one.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBErrors.h"
#include "binding/QBStrongBinding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quaybell::StrongBinding;
  kr::Ref<KRDictionaryRef> dictionary;
  const OSStatus status = decodeAttribute(data, size, &dictionary);
  check(status == 0 || status == kQBDataErr || status == kQBUnknownVersionErr);
  check((status == 0) == bool(dictionary));
  if (!dictionary) return 0;
  kr::Ref<KRDataRef> encoded = encodeAttribute(dictionary.get(), nullptr);
  if (!encoded) return 0;  // too deep or a value the binary form refuses
  kr::Ref<KRDictionaryRef> again;
  const size_t length = size_t(KRDataGetLength(encoded.get()));
  if (length > kQBStrongBindingMaxAttributeSize) return 0;
  check(decodeAttribute(KRDataGetBytePtr(encoded.get()), length, &again) == 0);
  check(KREqual(dictionary.get(), again.get()));
  return 0;
}
