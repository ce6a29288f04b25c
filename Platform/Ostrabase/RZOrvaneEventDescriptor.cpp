// Event descriptors (see RZOrvaneEventDescriptor.h).
#include "Ostrabase/RZOrvaneEventDescriptor.h"

#include "Kelvane/KRData.h"
#include "Ostrabase/RZCoder.h"

// Wraps a descriptor type and its bytes in an immutable object. Descriptors come from copied
// bytes, from a raw OVDesc whose data handle is taken over, or from a coder. Decoding ends in the
// same factory as copied bytes, so both treat missing bytes alike.
RZ_REGISTER_CLASS(RZOrvaneEventDescriptor, RZObject);

RZOrvaneEventDescriptor::RZOrvaneEventDescriptor(DescType type, kr::Ref<KRDataRef> data) noexcept
    : type_(type), data_(std::move(data)) {}

RZOrvaneEventDescriptor::~RZOrvaneEventDescriptor() = default;

kr::Ref<const RZOrvaneEventDescriptor> RZOrvaneEventDescriptor::descriptorWithDescriptorType(DescType type,
                                                                                           const void* bytes,
                                                                                           size_t length) {
  // A null pointer makes an empty descriptor whatever length was passed, so KRDataCreate is never
  // told to read from null.
  if (!bytes) length = 0;
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, static_cast<const uint8_t*>(bytes), static_cast<KRIndex>(length)));
  if (!data) return nullptr;
  return kr::Ref<const RZOrvaneEventDescriptor>::adopt(new RZOrvaneEventDescriptor(type, std::move(data)));
}

kr::Ref<const RZOrvaneEventDescriptor> RZOrvaneEventDescriptor::initWithOVDescNoCopy(OVDesc* raw) {
  if (!raw) return nullptr;
  kr::Ref<KRDataRef> data = raw->dataHandle ? kr::adopt(raw->dataHandle) : kr::adopt(KRDataCreate(nullptr, nullptr, 0));
  // The data now belongs to the new object. Clearing the handle keeps the caller from releasing it
  // a second time when it disposes of raw.
  raw->dataHandle = nullptr;
  if (!data) return nullptr;
  return kr::Ref<const RZOrvaneEventDescriptor>::adopt(new RZOrvaneEventDescriptor(raw->descriptorType, std::move(data)));
}

kr::Ref<const RZOrvaneEventDescriptor> RZOrvaneEventDescriptor::coerceToDescriptorType(DescType type) const {
  // Only the identity conversion is supported: the same type returns this object, and any other
  // type gives null.
  if (type == type_) return kr::Ref<const RZOrvaneEventDescriptor>(this);
  return nullptr;
}

// The keys and the integer width must match those read in initWithCoder.
void RZOrvaneEventDescriptor::encodeWithCoder(RZCoder& coder) const {
  coder.encodeInt64(int64_t(type_), KRSTR("type"));
  coder.encodeBytes(KRDataGetBytePtr(data_.get()), size_t(KRDataGetLength(data_.get())), KRSTR("data"));
}

kr::Ref<const RZOrvaneEventDescriptor> RZOrvaneEventDescriptor::initWithCoder(RZCoder& coder) {
  // Checked first so that a missing type is reported as an error and not taken for a decoded
  // number.
  if (!coder.containsValueForKey(KRSTR("type"))) {
    coder.failWithError(
        kr::Error::errorWithDomain(RZMochrelErrorDomain, RZCoderValueNotFoundError, "The descriptor has no type.").get());
    return nullptr;
  }
  const int64_t type = coder.decodeInt64ForKey(KRSTR("type"));
  size_t length = 0;
  const uint8_t* bytes = coder.decodeBytesForKey(KRSTR("data"), &length);
  // One check covers both decodes, and the coder already holds the error, so none is added here.
  if (coder.error()) return nullptr;
  // A type is four characters; anything wider is not one.
  if (type < 0 || type > int64_t(UINT32_MAX)) {
    coder.failWithError(
        kr::Error::errorWithDomain(RZMochrelErrorDomain, RZCoderReadCorruptError, "The descriptor type is not four characters.").get());
    return nullptr;
  }
  // The range was checked on the 64-bit value, before this narrowing. If no bytes were decoded and
  // no error was set, the result is an empty descriptor.
  return descriptorWithDescriptorType(DescType(type), bytes, length);
}
